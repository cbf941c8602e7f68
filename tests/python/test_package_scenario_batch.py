"""NativePackageScenarioBatchCore: column checks in order, per-scenario score columns, and the class surface."""

import re
import threading

import numpy as np
import pytest
from gil_probe import long_switch_interval, run_beside_spinner  # noqa: F401 (fixture)
from market_fixtures import market_arrays

from _corvane_native import (
    FullPreparedMarketCore,
    NativeExecutionRequestCore,
    NativeExecutionTemplateCore,
    NativePackageScenarioBatchCore,
)

Core = NativePackageScenarioBatchCore

SHAPE = "native package V2 scenario batch arrays have an invalid shape"
PACKAGE_RANGE = "native package V2 scenario offsets must select non-empty package ranges"
LEG_RANGE = "native package V2 scenario offsets select an invalid leg range"
NOT_MONOTONIC = "native package V2 scenario leg offsets are not monotonic"
ORDER_IDS = "native package V2 order IDs must be unique non-negative values"
PACKAGE_IDS = "native package V2 package IDs must be unique and fit canonical group IDs"
EXECUTION_POLICY = "unsupported package V2 execution policy"
ROUTE_CONTRACT = "native package V2 market route requires event_lifecycle_v2_next_bar_close"
COMMAND_BAR = "native package V2 command_bar must leave one following bar for reconciliation"
COMPENSATION_OVERFLOW = "package V2 compensation ID overflow"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
NOT_AN_ARRAY = "'ndarray' object is not an instance of 'ndarray'"

U64, I64, U32, U16, U8 = np.uint64, np.int64, np.uint32, np.uint16, np.uint8
PACKAGE_COLUMNS = {"command_bars": U64, "package_ids": U64, "execution_policies": U8, "residual_policies": U8,
                   "max_staleness_ns": I64}
LEG_COLUMNS = {"order_ids": I64, "symbol_ids": U32, "signed_qty": np.float64, "quantity_sources": U8,
               "source_legs": I64, "quantity_ratios": np.float64, "fill_fractions": np.float64,
               "qty_step": np.float64, "min_qty": np.float64, "min_notional": np.float64, "source_age_ns": I64,
               "venue_codes": U16, "venue_sequence": U32}
ARGUMENT_ORDER = ["scenario_package_offsets", "command_bars", "package_ids", "package_leg_offsets",
                  "execution_policies", "residual_policies", "max_staleness_ns", *LEG_COLUMNS]


def package(package_id, command_bar, legs, execution_policy=1, residual_policy=0):
    return dict(package_id=package_id, command_bar=command_bar, legs=legs, execution_policy=execution_policy,
                residual_policy=residual_policy)


def leg(order_id, symbol, qty, fill_fraction=1.0, **fields):
    values = dict(order_ids=order_id, symbol_ids=symbol, signed_qty=qty, quantity_sources=0, source_legs=0,
                  quantity_ratios=0.0, fill_fractions=fill_fraction, qty_step=0.0, min_qty=0.0, min_notional=0.0,
                  source_age_ns=0, venue_codes=0, venue_sequence=0)
    values.update(fields)
    return values


def hedged():
    """Bar 1: buy 2 of symbol 0 of which half fills, hedged by selling twice the fill of symbol 1; the
    residual is kept. Bar 2: sell 1 of symbol 0 and buy 3 of symbol 1 below its minimum notional; the
    sale is unwound at once."""
    return [package(9, 1, [leg(5, 0, 2.0, 0.5), leg(6, 1, 0.0, quantity_sources=2, quantity_ratios=-2.0)]),
            package(10, 2, [leg(7, 0, -1.0), leg(8, 1, 3.0, min_notional=1000.0)], residual_policy=1)]


def refused():
    """One leg below its minimum quantity: the package is refused and nothing trades."""
    return [package(4, 1, [leg(3, 0, 1.0, min_qty=5.0)])]


def columns(scenarios):
    """The twenty flat columns of the scenarios, packages and legs end to end."""
    packages = [p for scenario in scenarios for p in scenario]
    legs = [row for p in packages for row in p["legs"]]
    arguments = {
        "scenario_package_offsets": np.cumsum([0] + [len(s) for s in scenarios]).astype(U64),
        "command_bars": np.array([p["command_bar"] for p in packages], dtype=U64),
        "package_ids": np.array([p["package_id"] for p in packages], dtype=U64),
        "package_leg_offsets": np.cumsum([0] + [len(p["legs"]) for p in packages]).astype(U64),
        "execution_policies": np.array([p["execution_policy"] for p in packages], dtype=U8),
        "residual_policies": np.array([p["residual_policy"] for p in packages], dtype=U8),
        "max_staleness_ns": np.full(len(packages), -1, dtype=I64),
    }
    for name, dtype in LEG_COLUMNS.items():
        arguments[name] = np.array([row[name] for row in legs], dtype=dtype)
    return arguments


def with_changes(arguments, **changes):
    changed = dict(arguments)
    for name, values in changes.items():
        dtype = U64 if name.endswith("offsets") else {**PACKAGE_COLUMNS, **LEG_COLUMNS}[name]
        changed[name] = np.array(values, dtype=dtype)
    return changed


# Four bars, two symbols, closes (100, 50), (100, 50), (110, 50), (120, 40); leverage 10, no fees, no
# slippage, maintenance 1%. Market orders fill at their bar's close.
RALLY_CLOSES = [[100.0, 50.0], [100.0, 50.0], [110.0, 50.0], [120.0, 40.0]]


def rally_template(event_contract_code=2, closes=RALLY_CLOSES):
    prepared = FullPreparedMarketCore(*market_arrays(closes))
    return NativeExecutionTemplateCore.from_prepared(
        prepared, np.ones(2), np.full(2, 10.0), np.zeros(2), 10_000.0, 0.01, 0.0, False,
        event_contract_code=event_contract_code)


@pytest.fixture(scope="module")
def rally():
    return rally_template()


# ---- from_template_v2 checks, in order -------------------------------------------------------------

TWO = columns([hedged(), refused()])  # packages 9, 10 | 4; legs 5 6 7 8 | 3

CHECKS = [
    pytest.param(dict(scenario_package_offsets=[0]), SHAPE, id="one_scenario_offset"),
    pytest.param(dict(scenario_package_offsets=[1, 3]), SHAPE, id="scenarios_not_from_zero"),
    pytest.param(dict(scenario_package_offsets=[0, 2]), SHAPE, id="scenarios_not_to_the_package_count"),
    pytest.param(dict(package_leg_offsets=[0, 2, 4]), SHAPE, id="leg_offsets_one_short"),
    pytest.param(dict(package_leg_offsets=[0, 2, 4, 4]), SHAPE, id="leg_offsets_not_to_the_leg_count"),
    pytest.param(dict(command_bars=[1, 2]), SHAPE, id="package_column_short"),
    pytest.param(dict(venue_sequence=[0, 0, 0, 0]), SHAPE, id="leg_column_short"),
    pytest.param(dict(scenario_package_offsets=[0, 2, 2, 3]), PACKAGE_RANGE, id="empty_second_scenario"),
    pytest.param(dict(scenario_package_offsets=[0, 2, 1, 3]), PACKAGE_RANGE, id="scenario_runs_backwards"),
    pytest.param(dict(scenario_package_offsets=[0, 4, 3]), PACKAGE_RANGE, id="scenario_beyond_the_packages"),
    pytest.param(dict(scenario_package_offsets=[0, 1, 2, 3], package_leg_offsets=[0, 2, 2, 5]), LEG_RANGE,
                 id="scenario_without_legs"),
    pytest.param(dict(scenario_package_offsets=[0, 1, 3], package_leg_offsets=[0, 3, 2, 5]), NOT_MONOTONIC,
                 id="leg_offset_below_the_scenario_start"),
    pytest.param(dict(order_ids=[5, 6, 7, 5, 3]), ORDER_IDS, id="order_id_repeated_in_one_scenario"),
    pytest.param(dict(package_ids=[9, 2**63, 4]), PACKAGE_IDS, id="package_id_beyond_group_ids"),
    pytest.param(dict(execution_policies=[1, 1, 7], order_ids=[5, 5, 7, 8, 3]), ORDER_IDS,
                 id="first_failing_scenario_wins"),
    pytest.param(dict(execution_policies=[1, 1, 7]), EXECUTION_POLICY, id="policy_of_the_second_scenario"),
    pytest.param(dict(command_bars=[1, 2, 3]), COMMAND_BAR, id="command_bar_on_the_last_bar"),
]


@pytest.mark.parametrize("changes, message", CHECKS)
def test_construction_checks_in_order(rally, changes, message):
    with pytest.raises(ValueError, match=re.escape(message)) as raised:
        Core.from_template_v2(rally, **with_changes(TWO, **changes))
    assert str(raised.value) == message


def test_batch_without_packages_selects_an_empty_range(rally):
    arguments = columns([[]])
    assert arguments["scenario_package_offsets"].tolist() == [0, 0]
    assert arguments["package_leg_offsets"].tolist() == [0]
    with pytest.raises(ValueError, match=re.escape(PACKAGE_RANGE)):
        Core.from_template_v2(rally, **arguments)


def test_next_open_template_fails_with_the_route_message():
    with pytest.raises(ValueError, match=re.escape(ROUTE_CONTRACT)):
        Core.from_template_v2(rally_template(event_contract_code=3), **TWO)


def test_ids_may_repeat_across_scenarios(rally):
    assert Core.from_template_v2(rally, **columns([hedged(), hedged(), hedged()])).scenario_count == 3


@pytest.mark.parametrize("argument", ARGUMENT_ORDER)
def test_wrong_dtype_is_a_type_error_naming_the_argument(rally, argument):
    arguments = dict(TWO)
    arguments[argument] = arguments[argument].astype(np.float32)
    with pytest.raises(TypeError, match=re.escape(NOT_AN_ARRAY)) as raised:
        Core.from_template_v2(rally, **arguments)
    assert any(argument in note for note in getattr(raised.value, "__notes__", [])), raised.value


def test_argument_errors_come_in_argument_order(rally):
    arguments = dict(TWO)
    arguments["venue_codes"] = arguments["venue_codes"].astype(np.int64)
    arguments["package_ids"] = arguments["package_ids"].reshape(1, -1)
    with pytest.raises(TypeError, match=re.escape(NOT_AN_ARRAY)) as raised:
        Core.from_template_v2(rally, **arguments)
    assert any("package_ids" in note for note in raised.value.__notes__)


@pytest.mark.parametrize("argument", ["scenario_package_offsets", "signed_qty", "venue_sequence"])
def test_strided_views_are_refused_as_not_contiguous(rally, argument):
    arguments = dict(TWO)
    arguments[argument] = np.repeat(arguments[argument], 2)[::2]
    with pytest.raises(TypeError, match=re.escape(NOT_CONTIGUOUS)):
        Core.from_template_v2(rally, **arguments)


def test_wrong_template_class_is_a_type_error(rally):
    message = "'object' object is not an instance of 'NativeExecutionTemplateCore'"
    with pytest.raises(TypeError, match=re.escape(message)):
        Core.from_template_v2(object(), **TWO)


def test_all_arguments_are_required(rally):
    arguments = dict(TWO)
    del arguments["venue_sequence"]
    message = ("NativePackageScenarioBatchCore.from_template_v2() missing 1 required positional argument: "
               "'venue_sequence'")
    with pytest.raises(TypeError, match=re.escape(message)):
        Core.from_template_v2(rally, **arguments)


# ---- execute ------------------------------------------------------------------------------------------

KEYS = [
    ("scenario_id", np.uint64), ("final_equity", np.float64), ("total_fee", np.float64),
    ("total_funding", np.float64), ("total_turnover", np.float64), ("fill_count", np.int64),
    ("rejected_count", np.int64), ("liquidated", np.bool_), ("package_count", np.uint64),
    ("accepted_package_count", np.uint64), ("residual_package_count", np.uint64),
    ("residual_gross_notional_total", np.float64), ("outstanding_residual_gross_notional_total", np.float64),
    ("terminal_fingerprint_bytes", np.uint8), ("request_fingerprint_bytes", np.uint8),
    ("fingerprint_width", int), ("worker_count", int), ("native_entry_calls", int), ("market_copy_bytes", int),
]
ARRAY_KEYS = [key for key, kind in KEYS if kind is not int]

# Hedged: +1 of symbol 0 and -2 of symbol 1 from bar 1, the bar 2 sale unwound: equity gains 10 + 10
# on symbol 0 and 20 on symbol 1; turnover 100 + 100 + 110 + 110. Refused: nothing trades; the unexecuted
# leg is a residual that leaves no open exposure.
HEDGED_ROW = [10_040.0, 0.0, 0.0, 420.0, 4, 0, False, 2, 2, 2, 250.0, 200.0]
REFUSED_ROW = [10_000.0, 0.0, 0.0, 0.0, 0, 0, False, 1, 0, 1, 100.0, 0.0]


@pytest.fixture(scope="module")
def batch(rally):
    return Core.from_template_v2(rally, **columns([hedged(), refused(), hedged()]))


def test_execute_keys_types_and_rows(batch):
    result = batch.execute()
    assert list(result) == [key for key, _ in KEYS]
    for key, kind in KEYS:
        if kind is int:
            assert type(result[key]) is int, key
        else:
            assert result[key].dtype == kind and result[key].ndim == 1, key
    assert result["scenario_id"].tolist() == [0, 1, 2]
    rows = [[result[key][s].item() for key, _ in KEYS[1:13]] for s in range(3)]
    assert rows == [HEDGED_ROW, REFUSED_ROW, HEDGED_ROW]
    assert [result[key] for key in ("fingerprint_width", "worker_count", "native_entry_calls",
                                    "market_copy_bytes")] == [32, 1, 1, 0]


def test_liquidated_scenario_reads_true_in_the_bool_column():
    # 200 bought at 100 are wiped out when symbol 0 falls to 40; the bar 2 package meets the liquidated
    # account and is refused.
    crash = rally_template(closes=[[100.0, 50.0], [100.0, 50.0], [40.0, 50.0], [40.0, 50.0]])
    wiped_out = [package(1, 1, [leg(5, 0, 200.0)]), package(2, 2, [leg(6, 0, -1.0)])]
    result = Core.from_template_v2(crash, **columns([refused(), wiped_out])).execute()
    rows = [[result[key][s].item() for key, _ in KEYS[1:13]] for s in range(2)]
    assert rows == [REFUSED_ROW, [0.0, 0.0, 0.0, 20_000.0, 1, 0, True, 2, 1, 0, 0.0, 0.0]]


def one_shot(template, scenario):
    """The scenario as its own score request, run once."""
    arguments = columns([scenario])
    del arguments["scenario_package_offsets"]
    request = NativeExecutionRequestCore.from_template_package_market_v2(template, **arguments, output_profile=0)
    return request, request.execute_typed()


def test_fingerprints_are_32_bytes_per_scenario_and_match_one_shot_runs(rally, batch):
    result = batch.execute()
    terminal, requests = result["terminal_fingerprint_bytes"], result["request_fingerprint_bytes"]
    assert terminal.shape == requests.shape == (96,)
    for s, scenario in enumerate([hedged(), refused(), hedged()]):
        request, output = one_shot(rally, scenario)
        assert bytes(requests[32 * s: 32 * s + 32]).hex() == request.fingerprint, s
        assert bytes(terminal[32 * s: 32 * s + 32]).hex() == output.terminal_fingerprint, s
        assert result["final_equity"][s] == output.final_equity, s
        assert result["fill_count"][s] == output.fill_count, s
    assert bytes(terminal[:32]) == bytes(terminal[64:]) != bytes(terminal[32:64])


def test_arrays_are_handed_over_without_copying_and_are_new_per_call(batch):
    first, second = batch.execute(), batch.execute()
    for key in ARRAY_KEYS:
        array = first[key]
        assert array.flags.owndata is False and array.base is not None, key
        assert array.flags.writeable and array.flags.c_contiguous, key
        assert not np.shares_memory(array, second[key]), key
        np.testing.assert_array_equal(array, second[key])
    first["final_equity"][0] = -1.0
    assert batch.execute()["final_equity"][0] == 10_040.0


def test_run_failure_of_one_scenario_raises_without_columns(rally):
    # A package id too large for the unwind order ids passes construction and fails when compiled.
    overflowing = hedged()
    overflowing[1]["package_id"] = 2**62
    failing = Core.from_template_v2(rally, **columns([refused(), overflowing]))
    with pytest.raises(ValueError, match=re.escape(COMPENSATION_OVERFLOW)):
        failing.execute()


def test_arrays_are_copied_at_construction(rally):
    arguments = columns([hedged()])
    batch = Core.from_template_v2(rally, **arguments)
    before = batch.execute()["final_equity"].tolist()
    arguments["signed_qty"][:] = 0.0
    assert batch.execute()["final_equity"].tolist() == before


def test_execute_runs_on_several_threads_at_once(batch):
    expected = bytes(batch.execute()["terminal_fingerprint_bytes"])
    results = []

    def work():
        for _ in range(20):
            results.append(bytes(batch.execute()["terminal_fingerprint_bytes"]))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 80


def test_execute_lets_other_threads_run_during_the_native_pass(long_switch_interval):
    # Execute must release the interpreter lock around the run.
    bars = 2_000
    wave = 100.0 + np.sin(np.arange(bars) * 0.01)
    template = rally_template(closes=np.stack([wave, wave / 2.0], axis=1))
    scenario = [package(p, 1 + 2 * p, [leg(2 * p, 0, 1.0), leg(2 * p + 1, 1, -2.0)]) for p in range(200)]
    batch = Core.from_template_v2(template, **columns([scenario] * 20))
    # The pass takes a few milliseconds, in which a busy machine may not schedule the spinner at all; a
    # pass that kept the lock would show no step in any attempt.
    for _ in range(5):
        result, during = run_beside_spinner(batch.execute)
        if during > 0:
            break
    assert result["fill_count"].tolist() == [400] * 20
    assert during > 0


# ---- class surface ------------------------------------------------------------------------------------


def test_class_surface(batch):
    assert (Core.__module__, Core.__name__, Core.__bases__) == ("builtins", "NativePackageScenarioBatchCore",
                                                                (object,))
    assert Core.from_template_v2.__text_signature__ == (
        "($cls, template, scenario_package_offsets, command_bars, package_ids, package_leg_offsets, "
        "execution_policies, residual_policies, max_staleness_ns, order_ids, symbol_ids, signed_qty, "
        "quantity_sources, source_legs, quantity_ratios, fill_fractions, qty_step, min_qty, min_notional, "
        "source_age_ns, venue_codes, venue_sequence)")
    assert Core.execute.__text_signature__ == "($self)"
    assert "one entry into native code" in Core.execute.__doc__
    assert "audit rerun" in Core.execute.__doc__
    assert "Score-only" in Core.__doc__ and "audit profile" in Core.__doc__
    assert isinstance(Core.scenario_count, type(NativeExecutionRequestCore.bars))
    assert batch.scenario_count == 3
    with pytest.raises(AttributeError):
        batch.scenario_count = 1
    with pytest.raises(TypeError, match="cannot create"):
        Core()
    with pytest.raises(TypeError):
        type("Sub", (Core,), {})
