"""The key order of every result dictionary the module builds, against a recorded snapshot.

Each case builds one kind of dictionary (a route, a profile, a workload audit kind) and flattens its
keys, nested dictionaries included, into one list; `result_key_order.json` holds the expected lists.
Run with CORVANE_RECORD_KEY_ORDER=1 to rewrite the snapshot after an intended change.
"""

import json
import os
from pathlib import Path

import numpy as np
import pytest
import test_candidate_batch as candidates
import test_fill_replay as fill_replay
import test_full_session_ir as ir
import test_full_tape_run as tape_run
import test_intrabar_request as intrabar
import test_market_requests as market
import test_package_preflight as package_preflight
import test_package_scenario_batch as scenarios
import test_portfolio_preflight as portfolio_preflight
import test_reactive_session as reactive
import test_shared_portfolio_request as shared
import test_target_request as target
from market_fixtures import full_market, session_on
from request_builders import prepared_market, round_trip_tape, settings
from runner_fixtures import OnlyBars, make_runner
from target_fixtures import stale_at, template_of

import _corvane_native as native

SNAPSHOT = Path(__file__).with_name("result_key_order.json")
PROFILES = {"score": 0, "compact": 1, "audit": 2}


def flattened_keys(value, prefix=""):
    """Keys in insertion order; a nested dictionary (or the first of a list of them) adds prefixed keys."""
    keys = []
    for key, item in value.items():
        keys.append(prefix + key)
        if isinstance(item, dict):
            keys += flattened_keys(item, prefix + key + ".")
        elif isinstance(item, list) and item and isinstance(item[0], dict):
            keys += flattened_keys(item[0], prefix + key + "[0].")
    return keys


def command_tape_request(profile):
    template = native.NativeExecutionTemplateCore.from_prepared(prepared_market(30), *settings())
    return native.NativeExecutionRequestCore.from_template_command_tape(
        template, *round_trip_tape(30), output_profile=profile)


def rally_template():
    prepared = native.FullPreparedMarketCore(*market.market_arrays(market.RALLY_CLOSES))
    return native.NativeExecutionTemplateCore.from_prepared(
        prepared, np.ones(2), np.full(2, 10.0), np.zeros(2), 10_000.0, 0.01, 0.0, False)


def market_route(build, profile):
    return build(rally_template(), output_profile=profile)


def ir_session():
    return ir.fresh(full_market(ir.CLOSES))


def tape_session():
    return tape_run.fresh(full_market(tape_run.CLOSES))


def reactive_round_trip():
    return reactive.narrow_tape(3, reactive.ROUND_TRIP)


def full_session_step():
    session = session_on(full_market([[100.0, 10.0], [101.0, 11.0]]))
    empty = (np.zeros((0, 16), dtype=np.int64), np.zeros((0, 3)), np.zeros(0, dtype=np.int64))
    return session.step(0, *empty)


def runner_diagnostics():
    runner = command_tape_request(0).new_runner()
    runner.execute_typed()
    return runner.diagnostics()


CASES = {}
for name, profile in PROFILES.items():
    CASES[f"execute_typed_as_dict/{name}"] = lambda p=profile: command_tape_request(p).execute_typed().as_dict()
    CASES[f"execute/command_tape/{name}"] = lambda p=profile: command_tape_request(p).execute()
    CASES[f"run_tape/{name}"] = lambda p=name: getattr(tape_session(), "run_tape_" + p)(*tape_run.trading_tape())
    CASES[f"run_ir/{name}"] = lambda p=name: getattr(ir_session(), "run_ir_" + p)(ir.program(), ir.signal())
    CASES[f"direct_target/{name}"] = lambda p=profile: target.build(
        template_of(target.CLOSES), output_profile=p, stale=stale_at(1, 1)).execute()
    CASES[f"shared_portfolio/{name}"] = lambda p=profile: shared.build(
        template_of(shared.CLOSES), output_profile=p, admission_policy=3, stale=stale_at(1, 1)).execute()
    CASES[f"intrabar/{name}"] = lambda p=profile: intrabar.build(output_profile=p).execute()
    for route, build in (("portfolio_target", market.rally_target_request), ("package_atomic",
                         market.rally_package_request), ("package_v2", market.v2_request)):
        CASES[f"execute/{route}/{name}"] = lambda b=build, p=profile: market_route(b, p).execute()
        CASES[f"execute_typed_as_dict/{route}/{name}"] = (
            lambda b=build, p=profile: market_route(b, p).execute_typed().as_dict())
CASES.update({
    "metrics": lambda: command_tape_request(0).execute_typed().metrics,
    "direct_target_typed/compact": lambda: target.build(template_of(target.CLOSES), output_profile=1)
    .execute_typed().as_dict(),
    "intrabar/audit_with_sessions": lambda: intrabar.build(output_profile=2, **intrabar.sessions()).execute(),
    "run_ir_batch_score": lambda: ir_session().run_ir_batch_score(ir.program(), ir.batch_signals()),
    "run_ir_fold_batch_score": lambda: ir_session().run_ir_fold_batch_score(
        ir.program(), ir.batch_signals(), 0, 0, 1, 3, 3, 7),
    "full_session/step": full_session_step,
    "full_session/session_diagnostics": lambda: tape_session().session_diagnostics(),
    "reactive_session/run_tape_audit": lambda: reactive.native.ReactiveSessionCore(
        *reactive.market_arrays(), *reactive.SETTINGS).run_tape_audit(*reactive_round_trip()),
    "runner/diagnostics": runner_diagnostics,
    "package_scenario_batch": lambda: scenarios.Core.from_template_v2(
        scenarios.rally_template(), **scenarios.columns([scenarios.hedged(), scenarios.refused()])).execute(),
    "fill_replay": lambda: fill_replay.replay(),
    "package_preflight": lambda: package_preflight.run(package_preflight.package([package_preflight.leg()])),
    "portfolio_preflight": lambda: portfolio_preflight.run(portfolio_preflight.book([0.0], [1.0])),
    "semantic_descriptor": native.semantic_descriptor,
    "product_descriptor": native.product_descriptor,
})


def reactive_step():
    session = native.ReactiveSessionCore(*reactive.market_arrays(), *reactive.SETTINGS)
    return session.step(0, *reactive.EMPTY)


CASES["reactive_session/step"] = reactive_step


CASES.update({
    "numeric_runner/session_diagnostics": lambda: make_runner().session_diagnostics(),
    "numeric_runner/run_output": lambda: make_runner().run(OnlyBars()).consume(),
    "candidate_batch/output": lambda: candidates.batch_runner(candidates.market(10, seed=2)[0], 2).run(
        candidates.Quiet()).consume(),
})


def recorded():
    return json.loads(SNAPSHOT.read_text()) if SNAPSHOT.exists() else {}


def test_snapshot_names_every_case():
    if os.environ.get("CORVANE_RECORD_KEY_ORDER"):
        SNAPSHOT.write_text(json.dumps({name: flattened_keys(build()) for name, build in CASES.items()}, indent=1)
                            + "\n")
    assert sorted(recorded()) == sorted(CASES)


@pytest.mark.parametrize("name", list(CASES))
def test_key_order_matches_snapshot(name):
    assert flattened_keys(CASES[name]()) == recorded()[name]
