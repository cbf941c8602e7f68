import gc
import os
import re
import sys
import threading

import pytest
from request_builders import market_arrays, prepared_market, round_trip_tape, settings

from _corvane_native import (
    FullPreparedMarketCore,
    NativeAuditOutputV1,
    NativeExecutionRequestCore,
    NativeExecutionRunnerCore,
    NativeExecutionTemplateCore,
    NativeScoreOutputV1,
)

BARS = 30
CLOSED = "native execution runner is closed"
UNSENDABLE = "_corvane_native::NativeExecutionRunnerCore is unsendable, but sent to another thread"
DROPPED = "_corvane_native::NativeExecutionRunnerCore is unsendable, but is being dropped on another thread"
OPEN_KEYS = [
    "request_fingerprint",
    "template_fingerprint",
    "boundary_calls",
    "python_callbacks",
    "full_rebuilds",
    "closed",
    "market_bytes",
    "view_bytes",
    "generation",
    "run_count",
    "explicit_reset_count",
    "session_reset_count",
    "step_fill_buffer_capacity",
    "step_event_buffer_capacity",
    "step_active_order_buffer_capacity",
    "order_arena_slots",
    "order_arena_capacity",
    "order_compactions",
    "terminal_orders_removed",
    "margin_recompute_count",
    "derived_account_cache_hits",
    "derived_account_recomputes",
    "matching_candidate_capacity",
    "lifecycle_candidate_capacity",
    "active_external_alias_count",
    "order_arena_retired_slots",
    "reset_manifest",
    "retained_output_policy",
    "carried_account_reset_allowed",
    "expiry_scan_count",
    "matching_scan_count",
    "relationship_scan_count",
]


@pytest.fixture(scope="module")
def template():
    return NativeExecutionTemplateCore.from_prepared(prepared_market(BARS), *settings())


def make_request(template, profile=0):
    return NativeExecutionRequestCore.from_template_command_tape(template, *round_trip_tape(BARS), output_profile=profile)


@pytest.fixture
def runner(template):
    return make_request(template).new_runner()


def counters(runner):
    d = runner.diagnostics()
    return {key: d[key] for key in ("boundary_calls", "full_rebuilds", "generation", "run_count", "explicit_reset_count")}


def test_fresh_runner_diagnostics(template, runner):
    request = make_request(template)
    d = runner.diagnostics()
    assert list(d) == OPEN_KEYS
    assert d["request_fingerprint"] == request.fingerprint
    assert d["template_fingerprint"] == template.fingerprint
    assert (d["market_bytes"], d["view_bytes"]) == (BARS * 57, BARS * 57)
    assert (d["python_callbacks"], d["closed"], d["carried_account_reset_allowed"]) == (0, False, False)
    assert d["reset_manifest"] == "corvane-native-reset-manifest-v1"
    assert d["retained_output_policy"] == "owned_transfer_no_lease_v1"
    assert counters(runner) == {
        "boundary_calls": 0,
        "full_rebuilds": 0,
        "generation": 0,
        "run_count": 0,
        "explicit_reset_count": 0,
    }


# Each step acts on the runner and gives the counters it leaves.
@pytest.mark.parametrize(
    ("steps", "expected"),
    [
        (["execute_typed"], (1, 0, 1, 1, 0)),
        (["execute_typed", "execute"], (2, 0, 2, 2, 0)),
        (["reset"], (0, 0, 1, 0, 1)),
        (["reset:account_and_orders", "reset:scenario_state"], (0, 0, 2, 0, 2)),
        (["execute_typed", "reset:result_buffers"], (1, 0, 1, 1, 0)),
        (["execute_typed", "reset", "reset:full_rebuild"], (1, 1, 3, 0, 0)),
        (["reset:full_rebuild", "reset:full_rebuild", "execute_typed"], (1, 2, 3, 1, 0)),
    ],
    ids=[
        "one_run",
        "two_runs",
        "default_reset",
        "account_and_scenario_resets",
        "result_buffers_changes_no_counter",
        "full_rebuild_restarts_run_and_reset_counts",
        "runs_after_rebuilds",
    ],
)
def test_counters_by_scope(runner, steps, expected):
    for step in steps:
        if step.startswith("reset:"):
            assert runner.reset(step.split(":", 1)[1]) is None
        elif step == "reset":
            assert runner.reset() is None
        else:
            getattr(runner, step)()
    assert tuple(counters(runner).values()) == expected


def test_runs_are_independent_and_match_a_fresh_execution(template, runner):
    fresh = make_request(template).execute_typed()
    first, second = runner.execute_typed(), runner.execute_typed()
    assert first is not second
    for output in (first, second):
        assert output.final_equity == fresh.final_equity
        assert output.terminal_fingerprint == fresh.terminal_fingerprint
        assert output.fingerprint == fresh.fingerprint
    assert (first.execution_generation, first.runner_run_count) == (1, 1)
    assert (second.execution_generation, second.runner_run_count) == (2, 2)


def test_earlier_outputs_survive_later_runs_and_buffer_resets(template):
    runner = make_request(template, 2).new_runner()
    first = runner.execute_typed()
    qty = first.fill_qty.copy()
    runner.execute_typed()
    runner.reset("result_buffers", 0)
    assert (first.fill_qty == qty).all()


def test_profile_of_the_request_decides_the_output(template):
    runner = make_request(template, 2).new_runner()
    assert type(runner.execute_typed()) is NativeAuditOutputV1
    assert type(make_request(template).new_runner().execute_typed()) is NativeScoreOutputV1
    assert list(runner.execute())[-1] == "event_reject_code"


@pytest.mark.parametrize(
    ("scope", "exception", "message"),
    [
        ("account_only", NotImplementedError, "account_only reset is unsupported for full native execution; use account_and_orders"),
        ("ACCOUNT_AND_ORDERS", ValueError, "reset scope must be account_and_orders, scenario_state, result_buffers, or full_rebuild"),
        ("everything", ValueError, "reset scope must be account_and_orders, scenario_state, result_buffers, or full_rebuild"),
    ],
    ids=["account_only", "upper_case", "unknown"],
)
def test_unsupported_reset_scopes(runner, scope, exception, message):
    with pytest.raises(exception) as raised:
        runner.reset(scope)
    assert str(raised.value) == message
    assert counters(runner)["generation"] == 0


@pytest.mark.parametrize(
    ("arguments", "exception", "note", "message"),
    [
        ({"scope": 1}, TypeError, "scope", "'int' object is not an instance of 'str'"),
        # None: the interpreter's own conversion error, whose text is its own.
        ({"scope": "result_buffers", "max_capacity": -1}, OverflowError, "max_capacity", None),
        ({"max_capacity": "big"}, TypeError, "max_capacity", None),
    ],
    ids=["scope_int", "capacity_negative", "capacity_str"],
)
def test_reset_argument_errors(runner, arguments, exception, note, message):
    with pytest.raises(exception, match=None if message is None else re.escape(message)) as raised:
        runner.reset(**arguments)
    assert f"while processing '{note}'" in raised.value.__notes__


def test_failed_run_counts_as_a_boundary_call_and_keeps_the_runner():
    arrays = list(market_arrays(BARS))
    arrays[4] = arrays[4].copy()
    arrays[4][5, 0] = float("nan")  # a close the run cannot value
    market = FullPreparedMarketCore(*arrays)
    runner = NativeExecutionRequestCore.from_command_tape(market, *round_trip_tape(BARS), *settings()).new_runner()
    with pytest.raises(ValueError, match=re.escape("native metric observation must be finite and non-negative")):
        runner.execute_typed()
    assert counters(runner) == {
        "boundary_calls": 1,
        "full_rebuilds": 0,
        "generation": 1,
        "run_count": 0,
        "explicit_reset_count": 0,
    }
    assert runner.reset() is None
    runner.close()
    with pytest.raises(RuntimeError, match=re.escape(CLOSED)):
        runner.execute_typed()
    assert runner.diagnostics()["boundary_calls"] == 1


def test_closed_runner_refuses_work(runner):
    runner.execute_typed()
    assert runner.close() is None
    assert runner.close() is None
    assert runner.closed is True
    for call in (runner.execute_typed, runner.execute, runner.reset, lambda: runner.reset("no_such_scope")):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == CLOSED
    diagnostics = runner.diagnostics()
    assert list(diagnostics) == OPEN_KEYS[:8]
    assert (diagnostics["closed"], diagnostics["boundary_calls"]) == (True, 1)


def test_runner_outlives_its_request(template):
    runner = make_request(template).new_runner()
    gc.collect()
    assert runner.execute_typed().fill_count == 3


def test_runner_shares_no_state_with_other_runners(template):
    request = make_request(template)
    first, second = request.new_runner(), request.new_runner()
    first.execute_typed()
    first.reset("full_rebuild")
    assert counters(second) == {
        "boundary_calls": 0,
        "full_rebuilds": 0,
        "generation": 0,
        "run_count": 0,
        "explicit_reset_count": 0,
    }


def call_on_other_thread(function):
    caught = []

    def target():
        try:
            function()
        except BaseException as error:  # the internal-failure exception is not an Exception
            caught.append(error)

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return caught


@pytest.mark.parametrize(
    "use",
    [
        lambda r: r.execute_typed(),
        lambda r: r.execute(),
        lambda r: r.reset(),
        lambda r: r.close(),
        lambda r: r.diagnostics(),
        lambda r: r.closed,
    ],
    ids=["execute_typed", "execute", "reset", "close", "diagnostics", "closed"],
)
def test_use_from_another_thread_is_refused(runner, use):
    caught = call_on_other_thread(lambda: use(runner))
    assert len(caught) == 1
    assert not isinstance(caught[0], Exception)
    assert str(caught[0]) == UNSENDABLE
    assert runner.closed is False
    assert counters(runner)["boundary_calls"] == 0


def test_thread_check_comes_before_the_borrow(runner):
    # A refused call from another thread neither takes nor leaves a borrow behind.
    call_on_other_thread(lambda: runner.execute_typed())
    runner.execute_typed()
    assert counters(runner)["run_count"] == 1


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_release_on_another_thread_reports_and_frees_the_runner(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(str(report.exc_value)))
    bars = 1_000_000  # about 60 MB of market, held only by the runner once the builders are gone
    gc.collect()
    before = resident_bytes()
    big_template = NativeExecutionTemplateCore.from_prepared(prepared_market(bars), *settings())
    holder = [NativeExecutionRequestCore.from_template_command_tape(big_template, *round_trip_tape(bars)).new_runner()]
    del big_template
    held = resident_bytes()
    call_on_other_thread(lambda: holder.pop())
    assert reports == [DROPPED]
    if os.environ.get("CORVANE_SANITIZED"):
        return  # the sanitizer's allocator keeps freed memory in quarantine, so the process does not shrink
    assert held - before > 40_000_000
    assert resident_bytes() - before < 20_000_000


def test_class_has_no_constructor_and_fixed_text_signatures():
    with pytest.raises(TypeError):
        NativeExecutionRunnerCore()
    assert NativeExecutionRunnerCore.reset.__text_signature__ == '($self, scope="account_and_orders", max_capacity=0)'
    assert NativeExecutionRequestCore.new_runner.__text_signature__ == "($self)"
