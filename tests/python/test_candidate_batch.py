import re

import numpy as np
import pytest

import _corvane_native as native
from market_fixtures import market_arrays
from candidate_fixtures import (
    FIRST,
    LIQUIDATION,
    TIMER,
    STRATEGIES,
    Alone,
    Batch,
    CandidatePayloadPlans,
    CandidateWirePlans,
    batch_runner,
    market,
    payload,
    runner_kwargs,
    single_runner,
    wire,
)

# Keys of a candidate's dictionary that describe its trading; the rest are timings, diagnostics of the
# mode and labels, which differ between a batch and a single sparse run by design.
TRADING_KEYS = [
    "equity", "positions", "fees", "turnover", "funding", "initial_margin", "maintenance_margin",
    "fill_bar", "fill_order_id", "fill_symbol", "fill_side", "fill_qty", "fill_price", "fill_fee", "fill_reason",
    "fill_ambiguity", "event_bar", "event_kind", "event_status", "event_order_id", "event_target_id",
    "event_symbol", "event_reject_code", "command_bar", "command_effective_bar", "command_action",
    "command_symbol", "command_side", "command_order_type", "command_tif", "command_flags", "command_order_id",
    "command_target_id", "command_parent_id", "command_group_id", "command_oco_id", "command_activation",
    "command_qty", "command_price", "command_trigger", "command_accepted", "command_outside_tape",
    "command_invalidated", "callback_kind", "callback_bar", "callback_timestamp_ns", "callback_equity",
    "callback_position_0", "wake_bar", "wake_reason_mask", "terminal_active_order_id", "terminal_active_symbol",
    "terminal_active_side", "terminal_active_order_type", "terminal_active_qty", "terminal_active_price",
    "terminal_active_trigger", "final_positions", "final_equity", "total_fee", "total_turnover", "total_funding",
    "fill_count", "event_count", "rejected_count", "canceled_count", "max_initial_margin",
    "max_maintenance_margin", "liquidated", "liquidation_bar", "liquidation_reason", "bars_processed",
    "command_rows", "command_rows_dropped", "command_rows_quantized",
]

OUTPUT_KEYS = ["candidate_ids", "candidate_error_codes", "batch_callback_count", "batch_callback_bar",
               "batch_callback_candidate_count", "candidate_outputs"]

NOT_WRITABLE = "ReactiveCandidateCommandBatchV1 is only writable during its active strategy callback"
EPHEMERAL = ("ReactiveCandidateBatchContextV1 is ephemeral and is no longer valid; copy primitive values inside "
             "the callback")
NOT_ACTIVE = "candidate_id is not active in this batch callback"
RETURN_PLANS = "numeric candidate batch on_wake_batch must return CandidateWakePlansV1"


def assert_same(actual, expected, key):
    if isinstance(expected, np.ndarray):
        assert actual.dtype == expected.dtype, key
        np.testing.assert_array_equal(actual, expected, err_msg=key)
    else:
        assert actual == expected, key


class Quiet:
    """Every candidate sleeps after its first wake; `act(context, out)` runs inside the first callback."""

    def __init__(self, act=None, plans=None):
        self.act, self.plans = act, plans
        self.contexts = []

    def on_wake_batch(self, context, out):
        self.contexts.append((context, out))
        if self.act is not None:
            self.act(context, out)
        if self.plans is not None:
            return self.plans(context)
        return CandidateWirePlans([(int(c), wire()) for c in context.candidate_ids])


# ---- construction -------------------------------------------------------------------------------


@pytest.mark.parametrize("count", [1, 64], ids=["one", "limit"])
def test_candidate_count_within_the_limit_is_accepted(count):
    prepared, _ = market(4, seed=1)
    assert batch_runner(prepared, count).candidate_count == count


@pytest.mark.parametrize(
    "count, overrides, error, message",
    [
        (0, {}, ValueError, "candidate_count must be in 1..=64"),
        (65, {}, ValueError, "candidate_count must be in 1..=64"),
        (2, {"scalar_metrics": True, "score_trading_days": 0}, ValueError,
         "reactive scalar score needs positive trading_days and bar annualization"),
        (2, {"scalar_metrics": True, "score_bar_annualization": float("nan")}, ValueError,
         "reactive scalar score needs positive trading_days and bar annualization"),
        (2, {"leverages": np.ones(2)}, ValueError, "reactive numeric instrument arrays must match prepared symbol count"),
        (2, {"min_qty": np.array([-1.0])}, ValueError, "reactive numeric quantity constraints must be >= 0"),
        (2, {"fee_rates": np.zeros(4)[::2]}, TypeError, "The given array is not contiguous or is misaligned."),
    ],
    ids=["zero", "above_limit", "trading_days", "annualization", "length", "negative_min_qty", "strided"],
)
def test_construction_refusals(count, overrides, error, message):
    prepared, _ = market(4, seed=1)
    with pytest.raises(error, match=re.escape(message)):
        batch_runner(prepared, count, **overrides)


def test_runner_has_no_constructor_and_fresh_properties():
    prepared, _ = market(4, seed=1)
    runner = batch_runner(prepared, 3)
    assert (runner.last_callback_bar, runner.last_callback_name) == (-1, "")
    for cls in (native.ReactiveCandidateBatchRunnerCore, native.ReactiveCandidateBatchContextV1,
                native.ReactiveCandidateCommandBatchV1, native.ReactiveCandidateBatchRunOutputV1):
        with pytest.raises(TypeError):
            cls()


# ---- the differential test: each candidate equals its single run -----------------------------------


@pytest.mark.parametrize("seed", [3, 11, 29])
@pytest.mark.parametrize("window", [(0, None), (5, 150)], ids=["whole", "window"])
def test_each_candidate_equals_running_it_alone(seed, window):
    n_bars = 200
    prepared, closes = market(n_bars, seed=seed)
    names = sorted(STRATEGIES)
    specs = [(names[k % len(names)], seed * 100 + k) for k in range(9)]
    start, end = window

    batch = Batch([STRATEGIES[name](s, n_bars) for name, s in specs], closes)
    runner = batch_runner(prepared, len(specs))
    result = runner.run_window(batch, start_bar=start, end_bar=end).consume()
    assert list(result) == OUTPUT_KEYS
    assert result["candidate_error_codes"].tolist() == [0] * len(specs)

    alone_wakes = []
    for k, (name, s) in enumerate(specs):
        alone = single_runner(prepared).run_sparse_window(
            Alone(STRATEGIES[name](s, n_bars), closes), start_bar=start, end_bar=end).consume()
        candidate = result["candidate_outputs"][k]
        assert candidate["runtime_class"] == "numeric_candidate_batch_v1"
        for key in TRADING_KEYS:
            assert_same(candidate[key], alone[key], key)
        alone_wakes.append(set(alone["wake_bar"].tolist()))

    # One callback per bar on which any candidate woke, with exactly the woken candidates.
    expected_calls = sorted({bar for wakes in alone_wakes for bar in wakes})
    assert [bar for bar, _ in batch.calls] == expected_calls
    for bar, ids in batch.calls:
        assert ids == [k for k, wakes in enumerate(alone_wakes) if bar in wakes]
    assert result["batch_callback_bar"].tolist() == expected_calls
    assert result["batch_callback_candidate_count"].tolist() == [len(ids) for _, ids in batch.calls]
    assert result["batch_callback_count"] == len(expected_calls)


def test_sixty_four_candidates_report_in_id_order():
    prepared, closes = market(60, seed=5)
    batch = Batch([STRATEGIES["timer_flip"](k, 60, period=3 + k % 5) for k in range(64)], closes)
    result = batch_runner(prepared, 64).run(batch).consume()
    assert result["candidate_ids"].tolist() == list(range(64))
    assert len(result["candidate_outputs"]) == 64
    assert {out["runtime_class"] for out in result["candidate_outputs"]} == {"numeric_candidate_batch_v1"}
    assert batch.calls[0] == (0, list(range(64)))


def test_one_bar_window_wakes_every_candidate_once_with_the_first_bit():
    prepared, _ = market(10, seed=2)
    strategy = Quiet()
    result = batch_runner(prepared, 4).run_window(strategy, start_bar=3, end_bar=4).consume()
    assert result["batch_callback_bar"].tolist() == [3]
    assert result["batch_callback_candidate_count"].tolist() == [4]
    for out in result["candidate_outputs"]:
        assert out["wake_reason_mask"].tolist() == [FIRST]
        assert out["bars_processed"] == 1


# ---- failed candidates ---------------------------------------------------------------------------


def test_failed_candidates_keep_their_codes_while_the_rest_continue():
    prepared, closes = market(40, seed=8)
    strategies = [STRATEGIES["timer_flip"](k, 40, period=4) for k in range(5)]

    class Failing(Batch):
        def on_wake_batch(self, context, out):
            plans = super().on_wake_batch(context, out)
            if context.bar_index == 0:
                out.fail_candidate(1, 3)
                out.fail_candidate(3, 1)
                out.fail_candidate(3, 4)  # the last code of a callback wins
            return plans

    batch = Failing(strategies, closes)
    result = batch_runner(prepared, 5).run(batch).consume()
    assert result["candidate_error_codes"].tolist() == [0, 3, 0, 4, 0]
    for k in (1, 3):
        failed = result["candidate_outputs"][k]
        assert failed["wake_bar"].tolist() == [0]
        assert failed["fill_count"] == 0  # the rows written in the failing callback never reached the account
        assert failed["bars_processed"] == 1
    for k in (0, 2, 4):
        assert result["candidate_outputs"][k]["bars_processed"] == 40
        assert result["candidate_outputs"][k]["wake_bar"].tolist() == list(range(0, 40, 4))
    assert all(ids == [0, 2, 4] for bar, ids in batch.calls[1:])


def omit_one(context):
    return CandidateWirePlans([(int(c), wire()) for c in context.candidate_ids if c != 1])


def wire_duplicates(context):
    rows = [(int(c), wire()) for c in context.candidate_ids]
    return CandidateWirePlans([(1, wire(next_bar=-5))] + rows)  # the first row for an id wins


def payload_plans(entries):
    def plans(context):
        return CandidatePayloadPlans({int(c): payload(wire()) for c in context.candidate_ids} | entries)
    return plans


def bad_entry(field, value):
    return payload_plans({1: payload(wire(**{field: [value]}))})


@pytest.mark.parametrize(
    "plans",
    [
        omit_one,
        wire_duplicates,
        lambda context: CandidatePayloadPlans({0: payload(wire()), 2: payload(wire())}),
        payload_plans({1: [("schema", "corvane-wake-plan-v1")]}),
        payload_plans({1: {"schema": "corvane-wake-plan-v1"}}),
        payload_plans({1: payload(wire(next_bar=0))}),
        bad_entry("price_crosses", (2, 100.0, 1)),
        bad_entry("price_crosses", (0, float("nan"), 1)),
        bad_entry("price_crosses", (0, 100.0, 2)),
        bad_entry("position_thresholds", (-1, 1.0, 1)),
        bad_entry("position_thresholds", (0, float("inf"), 1)),
        bad_entry("position_thresholds", (0, 1.0, -2)),
    ],
    ids=["wire_omits", "wire_first_row_wins", "payload_omits", "payload_not_dict", "payload_missing_key",
         "next_bar_not_after", "price_cross_symbol", "price_cross_level", "price_cross_direction",
         "position_symbol", "position_level", "position_direction"],
)
def test_a_refused_or_missing_plan_switches_only_that_candidate_off(plans):
    prepared, _ = market(6, seed=4, n_symbols=2)
    strategy = Quiet(plans=plans)
    result = batch_runner(prepared, 3).run(strategy).consume()
    assert result["candidate_error_codes"].tolist() == [0, 2, 0]
    assert [out["bars_processed"] for out in result["candidate_outputs"]] == [6, 1, 6]


def test_payload_entries_of_candidates_that_did_not_wake_are_ignored():
    prepared, _ = market(6, seed=4)
    strategy = Quiet(plans=lambda context: CandidatePayloadPlans(
        {0: payload(wire()), 1: payload(wire()), 7: "not even a dict"}))
    result = batch_runner(prepared, 2).run(strategy).consume()
    assert result["candidate_error_codes"].tolist() == [0, 0]


def test_rows_effective_after_the_next_bar_switch_the_candidate_off():
    prepared, _ = market(6, seed=4)

    def act(context, out):
        out.writer(0).market(0, 1, 1.0, effective_bar=3)
        out.writer(1).market(0, 1, 1.0)

    result = batch_runner(prepared, 2).run(Quiet(act=act)).consume()
    assert result["candidate_error_codes"].tolist() == [2, 0]
    assert result["candidate_outputs"][1]["fill_count"] == 1
    assert result["candidate_outputs"][0]["fill_count"] == 0


# ---- the command batch and the context -------------------------------------------------------------


def test_command_batch_checks_inside_the_callback():
    prepared, _ = market(6, seed=4)
    seen = {}

    def act(context, out):
        for name, call in [
            ("negative", lambda: out.writer(-1)),
            ("not_woken", lambda: out.writer(5)),
            ("code_zero", lambda: out.fail_candidate(0, 0)),
            ("code_five", lambda: out.fail_candidate(0, 5)),
            ("id_before_code", lambda: out.fail_candidate(9, 7)),
        ]:
            with pytest.raises(ValueError) as raised:
                call()
            seen[name] = str(raised.value)
        seen["same_writer"] = out.writer(1) is out.writer(1)
        seen["writer_type"] = type(out.writer(0)).__name__

    batch_runner(prepared, 2).run(Quiet(act=act)).consume()
    assert seen == {"negative": "candidate_id must be >= 0", "not_woken": NOT_ACTIVE,
                    "code_zero": "candidate error code must be 1..4", "code_five": "candidate error code must be 1..4",
                    "id_before_code": NOT_ACTIVE, "same_writer": True, "writer_type": "ReactiveCommandBufferV2"}


def test_only_woken_candidates_are_in_the_context():
    prepared, closes = market(30, seed=6, n_symbols=2)
    seen = []

    class FiveOnly:
        def on_wake_batch(self, context, out):
            ids = context.candidate_ids.tolist()
            if context.bar_index == 10:
                seen.append((ids, context.candidate_count, context.positions_flat.tolist(),
                             context.position_qty(5, 1), context.wake_reason_masks.tolist(),
                             context.timestamp_ns, context.symbol_count))
                with pytest.raises(ValueError, match=re.escape(NOT_ACTIVE)):
                    context.position_qty(4, 0)
                with pytest.raises(ValueError, match=re.escape("symbol_id is outside the prepared market")):
                    context.position_qty(5, 2)
            if context.bar_index == 0:
                out.writer(5).market(1, 1, 3.0)
            return CandidateWirePlans([(c, wire(next_bar=10 if c == 5 and context.bar_index == 0 else None))
                                       for c in ids])

    batch_runner(prepared, 10).run(FiveOnly()).consume()
    assert seen == [([5], 1, [0.0, 3.0], 3.0, [TIMER], 10 * 60_000_000_000, 2)]


def test_context_and_command_batch_refuse_after_the_callback():
    prepared, _ = market(6, seed=4)
    strategy = Quiet()
    batch_runner(prepared, 2).run(strategy).consume()
    context, out = strategy.contexts[0]
    for name in ("bar_index", "timestamp_ns", "candidate_count", "candidate_ids", "equity", "positions_flat",
                 "fill_counts", "event_counts", "wake_reason_masks"):
        with pytest.raises(RuntimeError, match=re.escape(EPHEMERAL)):
            getattr(context, name)
    with pytest.raises(RuntimeError, match=re.escape(EPHEMERAL)):
        context.position_qty(0, 0)
    assert (context.generation, context.symbol_count) == (1, 1)
    for call in (lambda: out.writer(0), lambda: out.writer(-1), lambda: out.fail_candidate(0, 1)):
        with pytest.raises(RuntimeError, match=re.escape(NOT_WRITABLE)):
            call()


def test_arrays_taken_inside_the_callback_stay_valid():
    prepared, _ = market(6, seed=4)
    kept = []
    batch_runner(prepared, 3).run(Quiet(act=lambda context, out: kept.append(context.equity))).consume()
    np.testing.assert_array_equal(kept[0], np.full(3, 100_000.0))


# ---- plan-return errors and a raising callback --------------------------------------------------------


class NoWire:
    def __init__(self, result):
        self.result = result

    def as_native_payload(self):
        return self.result


class RaisingWire:
    def __init__(self, error):
        self.error = error

    def as_native_wire(self):
        raise self.error


@pytest.mark.parametrize(
    "returned, message",
    [
        (None, RETURN_PLANS),
        (NoWire([]), "CandidateWakePlansV1.as_native_payload() must return a dict"),
        (RaisingWire(ValueError("boom")), RETURN_PLANS),
        (CandidateWirePlans("not rows"), "CandidateWakePlansV1.as_native_wire() must return typed candidate wake rows"),
        (CandidateWirePlans([(0, wire())] + [[1, wire()]]),
         "CandidateWakePlansV1.as_native_wire() must return typed candidate wake rows"),
        (CandidateWirePlans([(0, wire()), (1, wire()), (9, (1, 2))]),
         "CandidateWakePlansV1.as_native_wire() must return typed candidate wake rows"),
    ],
    ids=["none", "payload_list", "wire_raises", "wire_str", "wire_list_row", "malformed_row_of_sleeper"],
)
def test_unusable_plans_fail_the_run_and_close_every_buffer(returned, message):
    prepared, _ = market(6, seed=4)
    strategy = Quiet(plans=lambda context: returned)
    runner = batch_runner(prepared, 2)
    with pytest.raises(TypeError, match=re.escape(message)):
        runner.run(strategy)
    context, out = strategy.contexts[0]
    with pytest.raises(RuntimeError, match=re.escape(EPHEMERAL)):
        context.equity
    with pytest.raises(RuntimeError, match=re.escape(NOT_WRITABLE)):
        out.writer(0)
    with pytest.raises(RuntimeError, match=re.escape("ReactiveCandidateBatchRunnerCore must be reset before a second run")):
        runner.run(strategy)


def test_callback_exception_ends_the_run_unchanged():
    prepared, _ = market(6, seed=4)
    writers = []

    def act(context, out):
        writers.append(out.writer(0))
        raise KeyError("strategy bug")

    with pytest.raises(KeyError, match="strategy bug"):
        batch_runner(prepared, 2).run(Quiet(act=act))
    with pytest.raises(RuntimeError, match=re.escape(
            "ReactiveCommandBufferV2 is only writable during its active strategy callback")):
        writers[0].market(0, 1, 1.0)


def test_strategy_without_on_wake_batch_is_refused():
    prepared, _ = market(6, seed=4)
    with pytest.raises(TypeError, match=re.escape(
            "numeric candidate batch strategies must implement on_wake_batch(context_batch, out_batch) -> "
            "CandidateWakePlansV1")):
        batch_runner(prepared, 2).run(object())


# ---- lifecycle ----------------------------------------------------------------------------------


def test_consume_once():
    prepared, _ = market(6, seed=4)
    output = batch_runner(prepared, 2).run(Quiet())
    assert output.consumed is False
    output.consume()
    assert output.consumed is True
    with pytest.raises(RuntimeError, match=re.escape("ReactiveCandidateBatchRunOutputV1 was already consumed")):
        output.consume()


def test_reset_allows_a_second_run_with_fresh_sessions():
    prepared, closes = market(30, seed=9)
    runner = batch_runner(prepared, 3)

    def strategies():
        return Batch([STRATEGIES["timer_flip"](k, 30) for k in range(3)], closes)

    first = runner.run(strategies()).consume()
    assert (runner.last_callback_name, runner.last_callback_bar) == ("on_wake_batch", first["batch_callback_bar"][-1])
    with pytest.raises(RuntimeError, match=re.escape("ReactiveCandidateBatchRunnerCore must be reset before a second run")):
        runner.run(strategies())
    runner.reset()
    assert (runner.last_callback_name, runner.last_callback_bar) == ("", -1)
    second = runner.run(strategies()).consume()
    for a, b in zip(first["candidate_outputs"], second["candidate_outputs"]):
        np.testing.assert_array_equal(a["equity"], b["equity"])


@pytest.mark.parametrize("window", [(3, 3), (0, 7), (5, 2)], ids=["empty", "past_end", "reversed"])
def test_bad_windows_are_refused_before_the_run_starts(window):
    prepared, _ = market(6, seed=4)
    runner = batch_runner(prepared, 2)
    with pytest.raises(ValueError, match=re.escape(
            "reactive execution window must satisfy 0 <= start_bar < end_bar <= market bars")):
        runner.run_window(Quiet(), start_bar=window[0], end_bar=window[1])
    runner.run(Quiet()).consume()


def test_cancellation_deadline_and_event_contract_settings():
    prepared, _ = market(6, seed=4)
    runner = batch_runner(prepared, 2)
    with pytest.raises(ValueError, match=re.escape("reactive native deadline_ms must be > 0 or None")):
        runner.set_deadline_ms(0)
    runner.set_deadline_ms(None)
    with pytest.raises(ValueError, match=re.escape("unsupported native-event contract code 1")):
        runner.set_event_contract(1)
    runner.set_event_contract(3)

    runner.request_cancel()
    with pytest.raises(RuntimeError, match=re.escape("reactive native execution canceled at a certified bar boundary")):
        runner.run(Quiet())
    with pytest.raises(RuntimeError, match=re.escape(
            "ReactiveCandidateBatchRunnerCore deadline cannot change during an active run")):
        runner.set_deadline_ms(5)
    runner.reset()  # also lifts the cancellation
    result = runner.run(Quiet()).consume()
    assert [out["bars_processed"] for out in result["candidate_outputs"]] == [6, 6]
    with pytest.raises(ValueError, match=re.escape("event contract cannot change after execution has started")):
        runner.set_event_contract(2)
    runner.reset()
    runner.request_cancel()
    runner.clear_cancellation()
    runner.run(Quiet()).consume()


def test_runner_refuses_its_own_methods_during_a_run():
    prepared, _ = market(6, seed=4)
    runner = batch_runner(prepared, 2)
    seen = []

    def act(context, out):
        for call in (lambda: runner.candidate_count, runner.request_cancel, runner.reset):
            with pytest.raises(RuntimeError) as raised:
                call()
            seen.append(str(raised.value))

    runner.run(Quiet(act=act)).consume()
    assert seen == ["Already mutably borrowed", "Already mutably borrowed", "Already borrowed"]


def test_release_policy_counts_lock_acquisitions():
    prepared, closes = market(20, seed=7)
    batch = Batch([STRATEGIES["timer_flip"](k, 20, period=5) for k in range(2)], closes)
    result = batch_runner(prepared, 2).run(batch, gil_policy="release").consume()
    for out in result["candidate_outputs"]:
        assert out["gil_policy"] == "release_between_callbacks"
        assert out["gil_acquisitions"] == out["python_callback_calls"] + 1


def test_liquidated_candidate_is_called_at_its_bar_and_stepped_no_more():
    # Candidate 0 holds 5x leverage into a 30% fall; candidate 1 stays flat.
    closes = [100.0, 100.0, 100.0, 70.0, 70.0, 70.0]
    prepared = native.FullPreparedMarketCore(*market_arrays(closes))
    calls = []

    class Leveraged:
        def on_wake_batch(self, context, out):
            calls.append((context.bar_index, context.candidate_ids.tolist(), context.wake_reason_masks.tolist()))
            if context.bar_index == 0:
                out.writer(0).market(0, 1, 4_900.0)
            return CandidateWirePlans([(int(c), wire(on_liquidation=True)) for c in context.candidate_ids])

    result = batch_runner(prepared, 2, maintenance_ratio=0.05, leverages=np.full(1, 5.0), fee_rates=np.zeros(1),
                          slippage_rate=0.0, initial_capital=100_000.0).run(Leveraged()).consume()
    liquidated = result["candidate_outputs"][0]
    assert liquidated["liquidated"] is True
    bar = liquidated["liquidation_bar"]
    assert calls[-1] == (bar, [0], [LIQUIDATION])
    assert liquidated["bars_processed"] == bar + 1
    assert result["candidate_outputs"][1]["bars_processed"] == len(closes)
    assert result["candidate_error_codes"].tolist() == [0, 0]


@pytest.mark.parametrize(
    "binding, mode, compile_lookups",
    [(None, "dynamic_compatibility_v1", 0), (True, "run_stable_pinned_v1", 1), ("DYNAMIC", "dynamic_compatibility_v1", 0)],
    ids=["absent", "pinned", "dynamic_text"],
)
def test_callback_binding_modes(binding, mode, compile_lookups):
    prepared, closes = market(30, seed=12)
    batch = Batch([STRATEGIES["timer_flip"](k, 30, period=4) for k in range(2)], closes)
    if binding is not None:
        batch.corvane_reactive_callback_binding_v1 = binding
    result = batch_runner(prepared, 2).run(batch).consume()
    for out in result["candidate_outputs"]:
        assert out["callback_binding_mode"] == mode
        assert out["callback_plan_compile_lookup_count"] == compile_lookups
        expected_dynamic = out["python_callback_calls"] if compile_lookups == 0 else 0
        assert out["callback_dynamic_lookup_count"] == expected_dynamic


def test_event_contract_applies_to_every_candidate_like_a_single_runner():
    prepared, closes = market(60, seed=13)
    batch = Batch([STRATEGIES["timer_flip"](k, 60, period=3) for k in range(3)], closes)
    runner = batch_runner(prepared, 3)
    runner.set_event_contract(3)
    result = runner.run(batch).consume()
    for k, candidate in enumerate(result["candidate_outputs"]):
        single = single_runner(prepared)
        single.set_event_contract(3)
        alone = single.run_sparse(Alone(STRATEGIES["timer_flip"](k, 60, period=3), closes)).consume()
        for key in ("fill_bar", "fill_price", "equity", "final_equity"):
            assert_same(candidate[key], alone[key], key)


@pytest.mark.parametrize(
    "path, signature",
    [
        ("ReactiveCandidateBatchRunnerCore.from_prepared",
         "($cls, prepared, candidate_count, contract_sizes, leverages, fee_rates, qty_step, min_qty, min_notional, "
         "initial_capital, maintenance_ratio, slippage_rate, use_funding, market_mask, account_mask, positions_enabled, "
         "need_context_fills, need_context_events, need_context_active_orders, retain_fills, retain_events, "
         "command_initial_capacity, command_hard_limit, retain_account_paths=True, retain_command_rows=True, "
         "retain_callback_trace=True, retain_terminal_active_orders=True, scalar_metrics=False, "
         "score_trading_days=365, score_bar_annualization=365.0)"),
        ("ReactiveCandidateBatchRunnerCore.run", "($self, strategy, gil_policy='held_for_session')"),
        ("ReactiveCandidateBatchRunnerCore.run_window",
         "($self, strategy, start_bar=0, end_bar=None, gil_policy='held_for_session')"),
        ("ReactiveCandidateBatchRunnerCore.set_deadline_ms", "($self, deadline_ms=None)"),
        ("ReactiveCandidateBatchRunnerCore.set_event_contract", "($self, contract_code)"),
        ("ReactiveCandidateCommandBatchV1.writer", "($self, candidate_id)"),
        ("ReactiveCandidateCommandBatchV1.fail_candidate", "($self, candidate_id, code)"),
        ("ReactiveCandidateBatchContextV1.position_qty", "($self, candidate_id, symbol_id)"),
        ("ReactiveCandidateBatchRunOutputV1.consume", "($self)"),
    ],
    ids=lambda value: value.split(".")[-1] if value.startswith("Reactive") else None,
)
def test_text_signatures(path, signature):
    cls, member = path.split(".")
    assert getattr(getattr(native, cls), member).__text_signature__ == signature


def test_class_modules():
    assert [getattr(native, name).__module__ for name in (
        "ReactiveCandidateBatchRunnerCore", "ReactiveCandidateBatchContextV1", "ReactiveCandidateCommandBatchV1",
        "ReactiveCandidateBatchRunOutputV1")] == ["builtins", "builtins", "builtins", "_corvane_native"]
