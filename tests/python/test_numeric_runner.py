"""ReactiveNumericRunnerCore: construction, every-bar runs, lifecycle, cancellation and the run output."""

import math
import re
import threading

import numpy as np
import pytest

import _corvane_native as native
from gil_probe import long_switch_interval, run_beside_spinner  # noqa: F401 (fixture)
from market_fixtures import full_market
from runner_fixtures import (AVAILABLE_EQUITY, CLOSE, EQUITY, INITIAL_MARGIN, OnlyBars, Recorder, make_runner,
                             runner_arguments)

RESET_FIRST = "ReactiveNumericRunnerCore must be reset before a second run"
WINDOW = "reactive execution window must satisfy 0 <= start_bar < end_bar <= market bars"
CANCELED = "reactive native execution canceled at a certified bar boundary"
DEADLINE = "reactive native execution deadline exceeded at a certified bar boundary"
EPHEMERAL = "ReactiveContextBufferV1 is ephemeral and is no longer valid; copy primitive values inside the callback"


def trade(side, qty, at_bar=None):
    """An action that trades `qty` at market (only at bar `at_bar` when given)."""

    def action(context, out):
        if at_bar is None or context.bar_index == at_bar:
            out.market(0, side, qty)

    return action


def buy(qty, at_bar=None):
    return trade("buy", qty, at_bar)


def writing(write):
    """An action that writes through `write(out)` and returns None (the writers return order handles)."""

    def action(context, out):
        write(out)

    return action


# ---- construction ---------------------------------------------------------------------------------


def bad_arrays(**overrides):
    return overrides


CONSTRUCTION_REFUSALS = [
    pytest.param(dict(scalar_metrics=True, score_trading_days=0, qty_step=np.zeros(3)[::2]), ValueError,
                 "reactive scalar score needs positive trading_days and bar annualization", id="score-first"),
    pytest.param(dict(scalar_metrics=True, score_bar_annualization=math.nan), ValueError,
                 "reactive scalar score needs positive trading_days and bar annualization", id="score-nan"),
    pytest.param(dict(qty_step=np.array([-0.5, 0.0]), min_qty=np.zeros(2)), ValueError,
                 "reactive numeric instrument arrays must match prepared symbol count", id="length-before-sign"),
    pytest.param(dict(qty_step=np.array([-0.5])), ValueError, "reactive numeric quantity constraints must be >= 0",
                 id="negative-step"),
    pytest.param(dict(initial_capital=0.0), ValueError, "invalid full-contract account or execution parameters",
                 id="session"),
    pytest.param(dict(command_initial_capacity=0), ValueError,
                 "ReactiveCommandBufferV2 requires 0 < initial_capacity <= hard_limit", id="zero-capacity"),
    pytest.param(dict(command_initial_capacity=65, command_hard_limit=64), ValueError,
                 "ReactiveCommandBufferV2 requires 0 < initial_capacity <= hard_limit", id="capacity-above-limit"),
    pytest.param(dict(command_initial_capacity=2**63, command_hard_limit=2**64 - 1), MemoryError,
                 "ReactiveCommandBufferV2 cannot allocate its command rows", id="capacity-beyond-memory"),
    pytest.param(dict(market_mask=256), OverflowError, "out of range integral type conversion attempted",
                 id="mask-overflow"),
]


@pytest.mark.parametrize("overrides, error, message", CONSTRUCTION_REFUSALS)
def test_construction_refusals_in_order(overrides, error, message):
    prepared = full_market([100.0, 101.0])
    with pytest.raises(error, match=re.escape(message)):
        native.ReactiveNumericRunnerCore.from_prepared(**runner_arguments(prepared, **overrides))


@pytest.mark.parametrize("overrides", [
    pytest.param(dict(score_trading_days=0, score_bar_annualization=math.nan), id="score-unchecked-when-off"),
    pytest.param(dict(qty_step=np.array([math.nan]), min_qty=np.array([-0.0])), id="nan-and-negative-zero"),
    pytest.param(dict(market_mask=255, command_initial_capacity=64), id="full-mask-equal-capacity"),
    pytest.param(dict(scalar_metrics=True, score_bar_annualization=5e-324), id="subnormal-annualization"),
])
def test_construction_accepts_edge_values(overrides):
    runner = make_runner(**overrides)
    assert runner.run_count == 0 and runner.reset_count == 0
    # The runner so built runs the whole five-bar market; an idle strategy keeps the capital.
    result = runner.run(OnlyBars()).consume()
    assert (result["bars_processed"], result["final_equity"]) == (5, 1000.0)


def test_new_runner_reports_a_fresh_state():
    runner = make_runner()
    diagnostics = runner.session_diagnostics()
    assert len(diagnostics) == 26
    assert list(diagnostics)[:4] == ["reset_manifest", "retained_output_policy", "run_count", "reset_count"]
    assert list(diagnostics)[-4:] == ["scheduled_command_buckets", "poisoned", "last_callback_state_dirty",
                                      "last_callback_staged_rows_discarded"]
    assert (diagnostics["run_count"], diagnostics["scheduled_command_buckets"], diagnostics["poisoned"]) == (0, 0, False)
    assert (runner.last_callback_bar, runner.last_callback_name, runner.poisoned) == (-1, "", False)
    with pytest.raises(TypeError):
        native.ReactiveNumericRunnerCore()
    with pytest.raises(TypeError):
        native.ReactiveCancellationTokenV1()


# ---- one every-bar run, computed by hand ----------------------------------------------------------------


def test_every_bar_run_books_orders_at_the_next_bar():
    # Closes 100..104, leverage 10, no fees: buy 2 at init (filled at bar 1's close, 101), sell 1 at
    # bar 2 (filled at bar 3's close, 103).
    runner = make_runner()
    strategy = Recorder(on_initialize=buy(2.0), on_bar=trade("sell", 1.0, at_bar=2))
    result = runner.run(strategy).consume()
    assert strategy.calls == [("initialize", 0)] + [("on_bar_close", b) for b in range(5)] + [("finalize", 4)]
    assert len(result) == 131 and list(result)[0] == "equity" and list(result)[-1] == "fully_native"
    assert result["equity"].tolist() == [1000.0, 1000.0, 1002.0, 1004.0, 1005.0]
    assert result["positions"].tolist() == [0.0, 2.0, 2.0, 1.0, 1.0]
    assert result["fees"].tolist() == [0.0] * 5
    assert result["turnover"].tolist() == [0.0, 202.0, 0.0, 103.0, 0.0]
    assert result["initial_margin"].tolist() == pytest.approx([0.0, 20.2, 20.4, 10.3, 10.4])
    assert result["fill_bar"].tolist() == [1, 3]
    assert result["fill_order_id"].tolist() == [1, 2]
    assert result["fill_side"].tolist() == [1, -1]
    assert result["fill_qty"].tolist() == [2.0, 1.0]
    assert result["fill_price"].tolist() == [101.0, 103.0]
    assert result["fill_reason"].dtype == np.int64
    assert result["event_bar"].tolist() == [1, 1, 3, 3]
    assert result["event_kind"].tolist() == [0, 4, 0, 4]
    assert result["event_order_id"].tolist() == [1, 1, 2, 2]
    assert result["command_bar"].tolist() == [0, 2]
    assert result["command_effective_bar"].tolist() == [1, 3]
    assert result["command_side"].tolist() == [1, -1]
    assert result["command_order_id"].tolist() == [1, 2]
    assert result["command_accepted"].tolist() == [True, True]
    assert result["command_accepted"].dtype == np.bool_
    assert result["callback_kind"].tolist() == [0, 1, 1, 1, 1, 1, 2]
    assert result["callback_bar"].tolist() == [0, 0, 1, 2, 3, 4, 4]
    assert result["callback_timestamp_ns"].tolist() == [0, 0, 60_000_000_000, 120_000_000_000, 180_000_000_000,
                                                        240_000_000_000, 240_000_000_000]
    assert result["callback_equity"].tolist() == [1000.0, 1000.0, 1000.0, 1002.0, 1004.0, 1005.0, 1005.0]
    assert result["callback_position_0"].tolist() == [0.0, 0.0, 2.0, 2.0, 1.0, 1.0, 1.0]
    assert result["final_positions"].tolist() == [1.0]
    assert (result["final_equity"], result["total_turnover"], result["fill_count"], result["event_count"]) == (
        1005.0, 305.0, 2, 4)
    assert (result["bars_processed"], result["python_callback_calls"], result["command_rows"]) == (5, 7, 2)
    assert (result["command_ingest_bytes"], result["native_cancellation_checks"], result["gil_acquisitions"]) == (
        320, 5, 1)
    assert (result["liquidated"], result["liquidation_bar"], result["runtime_class"]) == (
        False, -1, "numeric_every_bar_v1")
    assert (runner.last_callback_name, runner.last_callback_bar, runner.run_count) == ("finalize", 4, 1)


def test_consume_gives_the_dictionary_once():
    output = make_runner().run(OnlyBars())
    assert output.consumed is False
    first = output.consume()
    assert output.consumed is True
    first["equity"][0] = -1.0  # writable, owned by the array alone
    with pytest.raises(RuntimeError, match=re.escape("ReactiveNumericRunOutputV1 was already consumed")):
        output.consume()


RETENTION = ["retain_account_paths", "retain_command_rows", "retain_callback_trace", "retain_terminal_active_orders"]
GROUPS = {
    "retain_account_paths": ["equity", "positions", "fees", "turnover", "funding", "initial_margin",
                             "maintenance_margin"],
    "retain_command_rows": ["command_bar", "command_qty", "command_accepted", "command_invalidated"],
    "retain_callback_trace": ["callback_kind", "callback_bar", "callback_equity", "wake_bar"],
    "retain_terminal_active_orders": ["terminal_active_order_id", "terminal_active_qty"],
}


@pytest.mark.parametrize("flag", RETENTION)
def test_retention_flags_empty_their_column_groups(flag):
    def strategy_action(context, out):
        if context.bar_index == 0:
            out.limit(0, "buy", 1.0, 50.0)  # still working at the end

    kept = make_runner().run(OnlyBars(strategy_action)).consume()
    dropped = make_runner(**{flag: False}).run(OnlyBars(strategy_action)).consume()
    for key in GROUPS[flag]:
        if not key.startswith("wake"):
            assert len(kept[key]) > 0, key
        assert len(dropped[key]) == 0, key
    assert dropped["retention_" + flag.removeprefix("retain_")] is False
    assert dropped["final_equity"] == kept["final_equity"]
    assert dropped["final_positions"].tolist() == kept["final_positions"].tolist()


# ---- windows -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("arguments, error, message", [
    pytest.param(dict(start_bar=3, end_bar=3), ValueError, WINDOW, id="empty"),
    pytest.param(dict(end_bar=6), ValueError, WINDOW, id="past-the-market"),
    pytest.param(dict(start_bar=5, gil_policy="nonsense"), ValueError, WINDOW, id="window-before-policy"),
    pytest.param(dict(gil_policy="held-for-session"), ValueError,
                 "gil_policy must be held_for_session or release_between_callbacks", id="policy"),
    pytest.param(dict(start_bar=-1), OverflowError, None, id="negative-start"),
    pytest.param(dict(gil_policy=None), TypeError, "'NoneType' object is not an instance of 'str'", id="policy-none"),
])
def test_window_refusals_leave_the_runner_fresh(arguments, error, message):
    runner = make_runner()
    with pytest.raises(error, match=None if message is None else re.escape(message)) as raised:
        runner.run_window(OnlyBars(), **arguments)
    if error is not ValueError:
        assert raised.value.__notes__ == [f"while processing '{next(iter(arguments))}'"]
    assert runner.run_count == 0
    runner.run(OnlyBars()).consume()


@pytest.mark.parametrize("end_bar, accepted, buckets", [
    pytest.param(None, False, 0, id="ends-with-the-market"),
    pytest.param(3, True, 1, id="ends-inside-the-market"),
])
def test_rows_of_the_last_bar_wait_in_their_bucket_or_lie_outside_the_tape(end_bar, accepted, buckets):
    runner = make_runner()
    strategy = Recorder(on_finalize=buy(1.0))
    result = runner.run_window(strategy, start_bar=1, end_bar=end_bar, gil_policy="HELD").consume()
    last = (end_bar or 5) - 1
    assert strategy.calls[0] == ("initialize", 1) and strategy.calls[-1] == ("finalize", last)
    assert result["bars_processed"] == last
    assert result["command_accepted"].tolist() == [accepted]
    assert result["command_outside_tape"].tolist() == [not accepted]
    assert result["fill_count"] == 0
    assert runner.session_diagnostics()["scheduled_command_buckets"] == buckets
    runner.reset()
    assert runner.session_diagnostics()["scheduled_command_buckets"] == 0


# ---- lifecycle: reset, event contract, deadline ----------------------------------------------------------


def test_event_contract_three_survives_reset_and_fills_at_the_open():
    opens = [100.0, 110.0, 120.0, 130.0]
    prepared = full_market([105.0, 115.0, 125.0, 135.0], opens=opens)
    runner = native.ReactiveNumericRunnerCore.from_prepared(**runner_arguments(prepared))
    with pytest.raises(ValueError, match=re.escape("unsupported native-event contract code 4")):
        runner.set_event_contract(4)
    risk = runner.session_diagnostics()["risk_version"]
    runner.set_event_contract(3)
    assert runner.session_diagnostics()["risk_version"] == risk + 1
    first = runner.run(OnlyBars(buy(1.0, at_bar=0))).consume()
    assert first["fill_price"].tolist() == [110.0]
    with pytest.raises(ValueError, match=re.escape("event contract cannot change after execution has started")):
        runner.set_event_contract(2)
    runner.reset()
    runner.reset()
    second = runner.run(OnlyBars(buy(1.0, at_bar=0))).consume()
    assert second["fill_price"].tolist() == [110.0]
    assert (runner.run_count, runner.reset_count) == (2, 2)


def test_a_second_run_needs_a_reset():
    runner = make_runner()
    runner.run(OnlyBars()).consume()
    with pytest.raises(RuntimeError, match=re.escape(RESET_FIRST)):
        runner.run(OnlyBars())
    assert runner.run_count == 1
    runner.reset()
    assert (runner.last_callback_bar, runner.last_callback_name) == (-1, "")
    runner.run(OnlyBars()).consume()
    assert (runner.run_count, runner.reset_count) == (2, 1)


def test_deadline_changes_only_on_a_fresh_runner():
    runner = make_runner()
    with pytest.raises(ValueError, match=re.escape("reactive native deadline_ms must be > 0 or None")):
        runner.set_deadline_ms(0)
    runner.set_deadline_ms(1500)
    runner.run(OnlyBars()).consume()
    locked = "ReactiveNumericRunnerCore deadline cannot change during an active run"
    for value in (100, None):
        with pytest.raises(RuntimeError, match=re.escape(locked)):
            runner.set_deadline_ms(value)
    with pytest.raises(OverflowError):
        runner.set_deadline_ms(-1)


def test_deadline_exceeded_fails_the_run_without_poisoning():
    runner = make_runner(closes=[100.0] * 50)
    runner.set_deadline_ms(1)

    def slow(context, out):
        threading.Event().wait(0.002)

    with pytest.raises(RuntimeError, match=re.escape(DEADLINE)):
        runner.run(OnlyBars(slow))
    assert runner.poisoned is False
    with pytest.raises(RuntimeError, match=re.escape(RESET_FIRST)):
        runner.run(OnlyBars())
    runner.reset()
    runner.set_deadline_ms(None)
    assert runner.run(OnlyBars()).consume()["native_deadline_checks"] == 0


# ---- cancellation --------------------------------------------------------------------------------------


def cancel_before_run(runner):
    runner.request_cancel()


def cancel_with_token_before_run(runner):
    runner.cancellation_token().cancel()


@pytest.mark.parametrize("cancel", [cancel_before_run, cancel_with_token_before_run])
def test_cancellation_before_a_run_stops_it_before_any_callback(cancel):
    runner = make_runner()
    cancel(runner)
    strategy = Recorder()
    with pytest.raises(RuntimeError, match=re.escape(CANCELED)):
        runner.run(strategy)
    assert strategy.calls == []
    assert (runner.poisoned, runner.run_count) == (False, 1)
    runner.reset()
    assert runner.cancellation_token().canceled is False
    runner.run(strategy).consume()


@pytest.mark.parametrize("clear", [
    pytest.param(lambda runner, token: runner.clear_cancellation(), id="clear_cancellation"),
    pytest.param(lambda runner, token: token.clear(), id="token-clear"),
])
def test_cleared_cancellation_lets_the_run_go(clear):
    runner = make_runner()
    token = runner.cancellation_token()
    runner.request_cancel()
    assert token.canceled is True
    clear(runner, token)
    assert runner.run(OnlyBars()).consume()["bars_processed"] == 5


def test_token_cancels_a_running_run_from_inside_a_callback():
    runner = make_runner()
    token = runner.cancellation_token()
    seen = []

    def action(context, out):
        seen.append(context.bar_index)
        if context.bar_index == 1:
            with pytest.raises(RuntimeError, match=re.escape("Already mutably borrowed")):
                runner.request_cancel()
            token.cancel()

    with pytest.raises(RuntimeError, match=re.escape(CANCELED)):
        runner.run(OnlyBars(action))
    assert seen == [0, 1]
    assert runner.poisoned is False


# ---- callback failures and re-entrance -----------------------------------------------------------------


class Boom(Exception):
    pass


def raise_after_writing(context, out):
    out.market(0, "buy", 1.0)
    out.market(0, "buy", 1.0)
    if context.bar_index == 1:
        raise Boom("strategy failed")


def return_a_value(context, out):
    out.market(0, "buy", 1.0)
    out.market(0, "buy", 1.0)
    return 0 if context.bar_index == 1 else None


def write_for_a_later_bar(context, out):
    out.market(0, "buy", 1.0)
    out.market(0, "buy", 1.0, effective_bar=context.bar_index + (2 if context.bar_index == 1 else 1))


@pytest.mark.parametrize("action, error, message", [
    pytest.param(raise_after_writing, Boom, "strategy failed", id="raised"),
    pytest.param(return_a_value, TypeError,
                 "numeric strategy callbacks must write to ReactiveCommandBufferV2 and return None", id="returned"),
    pytest.param(write_for_a_later_bar, ValueError,
                 "this reactive runtime only accepts commands effective on the next bar", id="refused-rows"),
])
def test_a_failed_callback_poisons_the_runner_until_reset(action, error, message):
    runner = make_runner()
    with pytest.raises(error, match=re.escape(message)):
        runner.run(OnlyBars(action))
    diagnostics = runner.session_diagnostics()
    assert runner.poisoned is True
    assert (diagnostics["last_callback_state_dirty"], diagnostics["last_callback_staged_rows_discarded"]) == (True, 2)
    assert (runner.last_callback_name, runner.last_callback_bar) == ("on_bar_close", 1)
    with pytest.raises(RuntimeError, match=re.escape(RESET_FIRST)):
        runner.run(OnlyBars())
    runner.reset()
    assert runner.poisoned is False
    assert runner.run(OnlyBars()).consume()["callback_state_dirty"] is False


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda runner: runner.run_window(OnlyBars(), start_bar=-1), "Already borrowed", id="run_window"),
    pytest.param(lambda runner: runner.reset(), "Already borrowed", id="reset"),
    pytest.param(lambda runner: runner.set_deadline_ms(-1), "Already borrowed", id="set_deadline_ms"),
    pytest.param(lambda runner: runner.run_count, "Already mutably borrowed", id="run_count"),
    pytest.param(lambda runner: runner.session_diagnostics(), "Already mutably borrowed", id="session_diagnostics"),
    pytest.param(lambda runner: runner.cancellation_token(), "Already mutably borrowed", id="cancellation_token"),
])
def test_a_strategy_cannot_use_its_own_runner(call, message):
    runner = make_runner()
    errors = []

    def action(context, out):
        try:
            call(runner)
        except RuntimeError as error:
            errors.append(str(error))

    runner.run(OnlyBars(action)).consume()
    assert errors == [message] * 5


# ---- callback binding ----------------------------------------------------------------------------------


class Pinned(OnlyBars):
    corvane_reactive_callback_binding_v1 = "Run_Stable"


@pytest.mark.parametrize("binding, mode, lookups", [
    pytest.param(None, "dynamic_compatibility_v1", 0, id="absent"),
    pytest.param(True, "run_stable_pinned_v1", 5, id="true"),
    pytest.param(np.bool_(True), "run_stable_pinned_v1", 5, id="numpy-true"),
    pytest.param("PINNED", "run_stable_pinned_v1", 5, id="pinned"),
    pytest.param("dynamic", "dynamic_compatibility_v1", 0, id="dynamic"),
    pytest.param("Compatibility", "dynamic_compatibility_v1", 0, id="compatibility"),
])
def test_callback_binding_modes(binding, mode, lookups):
    strategy = OnlyBars()
    if binding is not None:
        strategy.corvane_reactive_callback_binding_v1 = binding
    result = make_runner().run(strategy).consume()
    assert (result["callback_binding_mode"], result["callback_plan_compile_lookup_count"]) == (mode, lookups)
    # Dynamic lookups: one per callback attempt (initialize, five on_bar_close, finalize).
    assert result["callback_dynamic_lookup_count"] == (0 if lookups else 7)


@pytest.mark.parametrize("value, message", [
    pytest.param(1, "corvane_reactive_callback_binding_v1 must be bool, 'run_stable', or 'dynamic'", id="int"),
    pytest.param("stable", "corvane_reactive_callback_binding_v1 must be 'run_stable' or 'dynamic'", id="text"),
])
def test_callback_binding_refusals_leave_the_runner_fresh(value, message):
    strategy = OnlyBars()
    strategy.corvane_reactive_callback_binding_v1 = value
    runner = make_runner()
    with pytest.raises(ValueError, match=re.escape(message)):
        runner.run(strategy)
    assert runner.run_count == 0


@pytest.mark.parametrize("pinned, calls", [pytest.param(True, 5, id="pinned"), pytest.param(False, 1, id="dynamic")])
def test_pinned_callbacks_ignore_changes_during_the_run(pinned, calls):
    count = 0

    class Strategy:
        corvane_reactive_callback_binding_v1 = pinned

        def on_bar_close(self, context, out):
            nonlocal count
            count += 1
            if "on_bar_close" in Strategy.__dict__:
                del Strategy.on_bar_close

    make_runner().run(Strategy()).consume()
    assert count == calls


# ---- interpreter-lock policies -------------------------------------------------------------------------


@pytest.mark.parametrize("policy, label, releases", [
    pytest.param("held_for_session", "held_for_session", False, id="held"),
    pytest.param("Release", "release_between_callbacks", True, id="release"),
])
def test_gil_policies(long_switch_interval, policy, label, releases):  # noqa: F811
    runner = make_runner(closes=[100.0] * 50_000, retain_account_paths=False, retain_callback_trace=False)
    result, steps = run_beside_spinner(lambda: runner.run(OnlyBars(), gil_policy=policy).consume())
    assert result["gil_policy"] == label
    assert result["gil_acquisitions"] == (result["python_callback_calls"] + 1 if releases else 1)
    assert (steps > 0) is releases


# ---- context reads -------------------------------------------------------------------------------------


def test_context_reads_are_counted_declared_and_ephemeral():
    prepared = full_market([[100.0, 50.0], [101.0, 51.0]])
    runner = native.ReactiveNumericRunnerCore.from_prepared(
        **runner_arguments(prepared, market_mask=CLOSE, account_mask=EQUITY | AVAILABLE_EQUITY))
    kept = []
    seen = []

    def action(context, out):
        kept.append(context)
        seen.append((context.close(0), context.close(1), context.equity, context.available_equity))
        for read, error, message in [
            (lambda: context.open(0), AttributeError, "strategy did not declare market field open"),
            (lambda: context.initial_margin, AttributeError, "strategy did not declare account field initial_margin"),
            (lambda: context.close(2), ValueError, "symbol_id is outside the prepared market"),
        ]:
            with pytest.raises(error, match=re.escape(message)):
                read()
        with pytest.raises(OverflowError):
            context.close(-1)

    result = runner.run(OnlyBars(action)).consume()
    assert seen == [(100.0, 50.0, 1000.0, 1000.0), (101.0, 51.0, 1000.0, 1000.0)]
    assert result["context_getter_calls"] == 2 * 7
    with pytest.raises(RuntimeError, match=re.escape(EPHEMERAL)):
        kept[0].close(0)
    with pytest.raises(RuntimeError, match=re.escape(EPHEMERAL)):
        kept[0].open(0)
    assert kept[0] is kept[1] and kept[0].generation == 2


def test_context_carries_fills_and_positions_when_declared():
    runner = make_runner(need_context_fills=True, account_mask=EQUITY | INITIAL_MARGIN)
    seen = []

    def action(context, out):
        if context.bar_index == 0:
            out.market(0, "buy", 2.0)
        seen.append((context.new_fill_count, context.position_qty(0), context.initial_margin))

    result = runner.run(OnlyBars(action)).consume()
    assert seen == [(0, 0.0, 0.0), (1, 2.0, 20.2), (0, 2.0, 20.4), (0, 2.0, 20.6), (0, 2.0, 20.8)]
    assert result["context_copy_bytes"] == 5 * 8 + 48


# ---- command ingestion --------------------------------------------------------------------------------


@pytest.mark.parametrize("limits, write, accepted, qty, quantized", [
    pytest.param(dict(qty_step=np.array([0.25])), lambda out: out.market(0, "buy", 1.26), True, 1.25, 1,
                 id="rounded-down"),
    pytest.param(dict(qty_step=np.array([0.5])), lambda out: out.market(0, "buy", 1.0000000000004), True, 1.0, 0,
                 id="within-tolerance"),
    pytest.param(dict(qty_step=np.array([0.5])), lambda out: out.market(0, "buy", 0.2), False, 0.2, 0,
                 id="floored-to-zero"),
    pytest.param(dict(min_qty=np.array([0.6])), lambda out: out.market(0, "buy", 0.5), False, 0.5, 0,
                 id="below-min-qty"),
    pytest.param(dict(min_notional=np.array([1.0])), lambda out: out.limit(0, "buy", 0.01, 100.0), True, 0.01, 0,
                 id="notional-at-minimum"),
    pytest.param(dict(min_notional=np.array([1.01])), lambda out: out.limit(0, "buy", 0.01, 100.0), False, 0.01,
                 0, id="notional-below-minimum"),
    pytest.param(dict(min_notional=np.array([101.0])), lambda out: out.market(0, "buy", 1.0), True, 1.0, 0,
                 id="market-valued-at-effective-bar"),
    pytest.param(dict(), lambda out: out.cancel(99), True, math.nan, 0, id="cancel-unchecked"),
])
def test_ingestion_quantises_and_filters_new_orders(limits, write, accepted, qty, quantized):
    runner = make_runner(**limits)
    strategy = Recorder(on_initialize=writing(write))
    result = runner.run(strategy).consume()
    assert result["command_accepted"].tolist() == [accepted]
    assert result["command_qty"].tolist() == pytest.approx([qty], nan_ok=True)
    assert (result["command_rows_quantized"], result["command_rows_dropped"]) == (
        quantized, 0 if accepted else 1)
    assert result["command_ingest_bytes"] == (160 if accepted else 0)


# ---- streaming score -----------------------------------------------------------------------------------


def test_streaming_score_on_a_hand_computed_path():
    # Buy 2 at bar 1's close (101) and hold: equity 1000, 1000, 1002, 1004, 1006 within one day.
    runner = make_runner(scalar_metrics=True, retain_account_paths=False)
    result = runner.run(Recorder(on_initialize=buy(2.0))).consume()
    equity = [1000.0, 1000.0, 1002.0, 1004.0, 1006.0]
    returns = [0.0] + [equity[i] / equity[i - 1] - 1 for i in range(1, 5)]
    mean = m2 = 0.0
    for count, r in enumerate(returns, start=1):
        new_mean = mean + (r - mean) / count
        m2 += (r - new_mean) * (r - mean)
        mean = new_mean
    sharpe = math.sqrt(365.0) * (mean / math.sqrt(m2 / 4))
    wins = [r for r in returns if r > 0]
    avg_win = sum(wins) / len(wins) * 100
    assert result["score_metrics_present"] is True
    assert result["equity"].size == 0
    assert result["score_final_equity"] == 1006.0
    assert result["score_total_return_pct"] == pytest.approx(0.6)
    assert result["score_cagr_pct"] == pytest.approx(0.6)  # the span is under a day: CAGR is the return
    assert result["score_sharpe"] == pytest.approx(sharpe)
    assert result["score_sortino"] == math.inf and result["score_omega"] == math.inf
    assert result["score_max_drawdown_pct"] == 0.0 and result["score_calmar"] == 0.0
    assert result["score_long_hitrate_pct"] == 75.0 and result["score_short_hitrate_pct"] == 0.0
    assert result["score_avg_win_pct"] == pytest.approx(avg_win)
    assert result["score_expectancy_pct"] == pytest.approx(0.375 * avg_win)
    assert result["score_num_trades"] == 2
    assert result["score_max_initial_margin"] == pytest.approx(20.8)


def test_score_is_zero_without_scalar_metrics():
    result = make_runner().run(OnlyBars()).consume()
    score_keys = [key for key in result if key.startswith("score_") and key != "score_metrics_present"]
    assert len(score_keys) == 21
    assert result["score_metrics_present"] is False
    assert all(result[key] == 0 for key in score_keys)


# ---- capacity trimming ---------------------------------------------------------------------------------


def test_release_excess_capacity_after_reset():
    runner = make_runner(need_context_fills=True, need_context_active_orders=True)
    runner.run(OnlyBars(writing(lambda out: out.limit(0, "buy", 1.0, 50.0)))).consume()
    runner.reset()
    runner.release_excess_capacity(0)
    diagnostics = runner.session_diagnostics()
    for key in ["local_step_fill_buffer_capacity", "local_step_event_buffer_capacity",
                "local_step_active_order_buffer_capacity", "matching_candidate_capacity",
                "lifecycle_candidate_capacity", "scheduled_command_buckets"]:
        assert diagnostics[key] == 0, key
