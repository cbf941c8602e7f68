"""Sparse wake runs and block-intent runs of ReactiveNumericRunnerCore."""

import inspect
import math
import re
import threading
import time

import numpy as np
import pytest
from gil_probe import long_switch_interval, run_beside_spinner  # noqa: F401 (fixture)
from market_fixtures import market_arrays

import _corvane_native as native

MINUTE = 60_000_000_000
CANCELED = "reactive native execution canceled at a certified bar boundary"
DEADLINE = "reactive native execution deadline exceeded at a certified bar boundary"
NEEDS_ON_WAKE = "numeric sparse strategies must implement on_wake(context, out) -> WakePlanV1"
NEEDS_NEXT_BLOCK = "numeric block strategies must implement next_block(context, start_bar, max_stop_bar, out) -> BlockPlanV1"
WIRE_UNREADABLE = "WakePlanV1.as_native_wire() must return the corvane wake wire v1 tuple"
WAKE_UNTYPED = "numeric sparse on_wake must return WakePlanV1, not None or an untyped mapping"
WAKE_NOT_DICT = "WakePlanV1.as_native_payload() must return a dict"
BLOCK_UNTYPED = "numeric block next_block must return BlockPlanV1, not None or an untyped mapping"
BLOCK_NOT_DICT = "BlockPlanV1.as_native_payload() must return a dict"

FIRST, TIMER, FILL, EVENT, LIQUIDATION, FUNDING = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20
PRICE, POSITION, EQUITY, MARGIN, INVALIDATED = 0x40, 0x80, 0x100, 0x200, 0x400
KIND_INITIALIZE, KIND_FINALIZE, KIND_ON_WAKE, KIND_NEXT_BLOCK = 0, 2, 3, 4


def runner_on(closes, opens=None, funding_mask=None, leverage=10.0, **kwargs):
    """A runner over one symbol (or closes of shape (bars, symbols)) with 10,000 of capital and every view on."""
    prepared = native.FullPreparedMarketCore(*market_arrays(closes, opens=opens, funding_mask=funding_mask))
    n = prepared.symbols
    ones, zeros = np.ones(n), np.zeros(n)
    return native.ReactiveNumericRunnerCore.from_prepared(
        prepared, ones, np.full(n, leverage), zeros, zeros, zeros, zeros, 10_000.0, 0.05, 0.0, False, 31, 31, True,
        True, True, True, True, True, 8, 65536, **kwargs)


def flat(n_bars, price=100.0):
    return [price] * n_bars


# ---- plans -------------------------------------------------------------------------------------------


def wire(next_bar=None, next_timestamp_ns=None, on_fill=False, on_order_event=False, on_liquidation=False,
         on_funding=False, price_crosses=(), position_thresholds=(), equity_thresholds=(), margin_thresholds=()):
    return (next_bar, next_timestamp_ns, on_fill, on_order_event, on_liquidation, on_funding, list(price_crosses),
            list(position_thresholds), list(equity_thresholds), list(margin_thresholds))


WIRE_KEYS = ["next_bar", "next_timestamp_ns", "on_fill", "on_order_event", "on_liquidation", "on_funding",
             "price_crosses", "position_thresholds", "equity_thresholds", "margin_thresholds"]


def payload(**fields):
    return {"schema": "corvane-wake-plan-v1", **dict(zip(WIRE_KEYS, wire(**fields)))}


class WirePlan:
    def __init__(self, value):
        self.value = value

    def as_native_wire(self):
        return self.value


class PayloadPlan:
    def __init__(self, value):
        self.value = value

    def as_native_payload(self):
        return self.value


def block(stop_bar, on_fill=False, on_reject=False, on_margin_change=False):
    return PayloadPlan({"schema": "corvane-block-plan-v1", "stop_bar": stop_bar, "invalidate_on_fill": on_fill,
                        "invalidate_on_reject": on_reject, "invalidate_on_margin_change": on_margin_change})


class Sparse:
    """on_wake records (bar, reasons), writes the orders planned for its bar and returns plan(bar)."""

    def __init__(self, plan=lambda bar: WirePlan(wire()), orders=None, finalize=True):
        self.plan = plan
        self.orders = orders or {}
        self.wakes = []
        self.finalized = []
        if not finalize:
            self.finalize = None

    def on_wake(self, context, out):
        bar = context.bar_index
        self.wakes.append((bar, context.wake_reason_mask))
        for order in self.orders.get(bar, []):
            order(out)
        return self.plan(bar)

    def finalize(self, context, out):
        self.finalized.append(context.bar_index)


class Block:
    """next_block records (bar, start_bar, max_stop_bar, reasons), writes its orders and returns plan(...)."""

    def __init__(self, plan, orders=None):
        self.plan = plan
        self.orders = orders or {}
        self.calls = []
        self.finalized = []

    def next_block(self, context, start_bar, max_stop_bar, out):
        bar = context.bar_index
        self.calls.append((bar, context.wake_reason_mask))
        for order in self.orders.get(bar, []):
            order(out)
        return self.plan(bar, start_bar, max_stop_bar)

    def finalize(self, context, out):
        self.finalized.append(context.bar_index)


def buy(qty=1.0, **kwargs):
    return lambda out: out.market(0, 1, qty, **kwargs)


def sell(qty=1.0, **kwargs):
    return lambda out: out.market(0, -1, qty, **kwargs)


def first_only(plan_at_start, afterwards=None):
    """The plan at the start bar, then `afterwards` (a plan that never wakes by default)."""
    return lambda bar, *rest: plan_at_start if bar == 0 else (afterwards or WirePlan(wire()))


# ---- entry points ------------------------------------------------------------------------------------


RUN_SIGNATURES = [
    ("run_sparse", "run", ["strategy", "gil_policy"]),
    ("run_sparse_window", "run_window", ["strategy", "start_bar", "end_bar", "gil_policy"]),
    ("run_block", "run", ["strategy", "gil_policy"]),
    ("run_block_window", "run_window", ["strategy", "start_bar", "end_bar", "gil_policy"]),
]


@pytest.mark.parametrize("name, every_bar_twin, parameters", RUN_SIGNATURES, ids=[case[0] for case in RUN_SIGNATURES])
def test_run_entries_take_the_parameters_of_their_every_bar_twins(name, every_bar_twin, parameters):
    method = getattr(native.ReactiveNumericRunnerCore, name)
    assert method.__text_signature__ == getattr(native.ReactiveNumericRunnerCore, every_bar_twin).__text_signature__
    assert list(inspect.signature(method).parameters)[1:] == parameters


def test_sparse_run_wakes_at_planned_bars_and_reports_its_columns():
    runner = runner_on(flat(8))
    strategy = Sparse(lambda bar: WirePlan(wire(next_bar=3) if bar == 0 else wire()))
    out = runner.run_sparse(strategy).consume()
    assert strategy.wakes == [(0, FIRST), (3, TIMER)]
    assert strategy.finalized == [7]
    assert out["runtime_class"] == "numeric_sparse_wake_v1"
    assert out["wake_bar"].tolist() == [0, 3]
    assert out["wake_reason_mask"].tolist() == [FIRST, TIMER]
    assert out["callback_kind"].tolist() == [KIND_ON_WAKE, KIND_ON_WAKE, KIND_FINALIZE]
    assert out["bars_processed"] == 8
    assert (out["native_gap_runs"], out["native_gap_bars"]) == (2, 7)
    assert out["python_callback_calls"] == 3
    assert (out["wake_observation_buffer_allocations"], out["wake_observation_refreshes"]) == (2, 8)


def test_sparse_window_starts_and_finalizes_inside_the_window():
    runner = runner_on(flat(8))
    strategy = Sparse(lambda bar: WirePlan(wire(next_bar=bar + 1) if bar < 4 else wire()))
    runner.run_sparse_window(strategy, start_bar=2, end_bar=6)
    assert strategy.wakes == [(2, FIRST), (3, TIMER), (4, TIMER)]
    assert strategy.finalized == [5]


def test_one_bar_window_wakes_once_then_finalizes():
    runner = runner_on(flat(4))
    strategy = Sparse()
    out = runner.run_sparse_window(strategy, 2, 3).consume()
    assert strategy.wakes == [(2, FIRST)]
    assert strategy.finalized == [2]
    assert out["native_gap_runs"] == 0


# ---- wake plans in both forms ------------------------------------------------------------------------

# Plans returned at the start bar (0) of a six-bar, one-symbol market; the same fields through the wire
# and through the payload give the same message.
PLAN_REFUSALS = [
    ("next_bar negative", dict(next_bar=-1), "wake next_bar must be >= 0"),
    ("next_bar at the callback bar", dict(next_bar=0),
     "wake next_bar must be after the callback bar and inside the prepared market"),
    ("next_bar at the bar count", dict(next_bar=6),
     "wake next_bar must be after the callback bar and inside the prepared market"),
    ("next_bar reported before the timestamp", dict(next_bar=-1, next_timestamp_ns=5), "wake next_bar must be >= 0"),
    ("timestamp between bars", dict(next_timestamp_ns=MINUTE // 2),
     "reactive wake timestamp must match an exact prepared market bar"),
    ("timestamp of the callback bar", dict(next_timestamp_ns=0), "wake next_timestamp_ns must be after the callback bar"),
    ("price-cross symbol", dict(price_crosses=[(1, 1.5, 1)]), "price-cross symbol_id is outside the prepared market"),
    ("price-cross level", dict(price_crosses=[(0, math.inf, 1)]), "price-cross level must be finite"),
    ("price-cross direction", dict(price_crosses=[(0, 1.5, 2)]), "price-cross direction must be -1, 0, or 1"),
    ("position-threshold level", dict(position_thresholds=[(0, math.nan, 0)]), "position-threshold level must be finite"),
    ("equity-threshold level", dict(equity_thresholds=[(math.inf, 1)]), "equity-threshold level must be finite"),
    ("equity-threshold direction", dict(equity_thresholds=[(1.0, 3)]), "equity-threshold direction must be -1, 0, or 1"),
    ("margin metric", dict(margin_thresholds=[(3, 1.0, 1)]), "margin threshold requires metric 0..2 and a finite level"),
    ("margin level", dict(margin_thresholds=[(0, math.nan, 1)]), "margin threshold requires metric 0..2 and a finite level"),
    ("margin direction", dict(margin_thresholds=[(1, 1.0, -2)]), "margin-threshold direction must be -1, 0, or 1"),
    ("first bad row wins", dict(price_crosses=[(0, 1.0, 1), (0, math.nan, 1), (0, 1.0, 9)]),
     "price-cross level must be finite"),
    ("price rows before equity rows", dict(price_crosses=[(0, 1.0, 9)], equity_thresholds=[(math.nan, 1)]),
     "price-cross direction must be -1, 0, or 1"),
]


@pytest.mark.parametrize("form", ["wire", "payload"])
@pytest.mark.parametrize("name, fields, message", PLAN_REFUSALS, ids=[case[0] for case in PLAN_REFUSALS])
def test_plan_checks_refuse_with_the_same_message_in_both_forms(form, name, fields, message):
    runner = runner_on(flat(6))
    plan = WirePlan(wire(**fields)) if form == "wire" else PayloadPlan(payload(**fields))
    with pytest.raises(ValueError, match=re.escape(message)):
        runner.run_sparse(Sparse(lambda bar: plan))
    assert runner.poisoned


def without(key, **fields):
    value = payload(**fields)
    del value[key]
    return value


class RaisingWire:
    def as_native_wire(self):
        raise KeyError("wire failed")


class RaisingPayload:
    def as_native_payload(self):
        raise RuntimeError("payload failed")


# What the strategy returns, and the error of reading it.
READING_REFUSALS = [
    ("payload without on_funding", PayloadPlan(without("on_funding")), ValueError, "reactive plan is missing on_funding"),
    ("payload without schema", PayloadPlan(without("schema", next_bar=-1)), ValueError, "reactive plan is missing schema"),
    ("payload of another schema", PayloadPlan({**payload(), "schema": "corvane-wake-plan-v2"}), ValueError,
     "unsupported reactive wake plan schema"),
    ("payload schema not a str", PayloadPlan({**payload(), "schema": 1}), TypeError, "'int' object is not an instance of 'str'"),
    ("payload row as a list", PayloadPlan(payload(price_crosses=[[0, 1.0, 1]])), TypeError,
     "'list' object is not an instance of 'tuple'"),
    ("payload row of two items", PayloadPlan(payload(price_crosses=[(0, 1.0)])), ValueError, "tuple has 2 items, expected 3"),
    ("payload direction as a float", PayloadPlan(payload(price_crosses=[(0, 1.0, 1.0)])), TypeError, "integer"),
    ("payload flag as an int", PayloadPlan({**payload(), "on_fill": 1}), TypeError, "'int' object is not an instance of 'bool'"),
    ("payload rows as a str", PayloadPlan({**payload(), "equity_thresholds": "rows"}), TypeError,
     "a str is not accepted where a list of values is expected"),
    ("payload not a dict", PayloadPlan([("schema", "corvane-wake-plan-v1")]), TypeError, WAKE_NOT_DICT),
    ("payload raising", RaisingPayload(), TypeError, WAKE_UNTYPED),
    ("wire of nine items", WirePlan(wire()[:9]), TypeError, WIRE_UNREADABLE),
    ("wire as a list", WirePlan(list(wire())), TypeError, WIRE_UNREADABLE),
    ("wire with a list row", WirePlan(wire(price_crosses=[[0, 1.0, 1]])), TypeError, WIRE_UNREADABLE),
    ("wire with an int flag", WirePlan(wire()[:2] + (1,) + wire()[3:]), TypeError, WIRE_UNREADABLE),
    ("wire raising passes its error on", RaisingWire(), KeyError, "wire failed"),
    ("None", None, TypeError, WAKE_UNTYPED),
    ("plain dict", payload(), TypeError, WAKE_UNTYPED),
]


@pytest.mark.parametrize("name, returned, error, message", READING_REFUSALS, ids=[case[0] for case in READING_REFUSALS])
def test_plan_reading_refusals_poison_the_runner(name, returned, error, message):
    runner = runner_on(flat(6))
    with pytest.raises(error, match=re.escape(message)):
        runner.run_sparse(Sparse(lambda bar: returned))
    assert runner.poisoned


@pytest.mark.parametrize("returned", [
    PayloadPlan({"schema": "corvane-wake-plan-v1", "next_bar": None, "on_fill": False, "on_order_event": False,
                 "on_liquidation": False, "on_funding": False, "price_crosses": [], "position_thresholds": [],
                 "equity_thresholds": [], "margin_thresholds": [], "ignored": object()}),
    PayloadPlan({**payload(equity_thresholds=[(100, 0)]), "schema": "corvane-wake-plan-v1"}),
    WirePlan(tuple(wire(price_crosses=[(np.int64(0), np.float32(1.5), True)]))),
    WirePlan(wire()[:2] + (np.bool_(False),) + wire()[3:]),
], ids=["payload empty plan with extra key", "payload int level", "wire numpy scalars", "wire numpy bool"])
def test_accepted_plans(returned):
    runner = runner_on(flat(6))
    strategy = Sparse(lambda bar: returned)
    runner.run_sparse(strategy).consume()
    assert strategy.wakes == [(0, FIRST)]


# ---- wake reasons ------------------------------------------------------------------------------------

# (name, closes, opens, funding_mask, orders by bar, plan at the start bar, wakes)
REASONS = [
    ("timer", flat(6), None, None, {}, wire(next_bar=4), [(0, FIRST), (4, TIMER)]),
    ("timestamp", flat(6), None, None, {}, wire(next_timestamp_ns=2 * MINUTE), [(0, FIRST), (2, TIMER)]),
    ("both timers, the earlier wakes", flat(6), None, None, {}, wire(next_bar=4, next_timestamp_ns=2 * MINUTE),
     [(0, FIRST), (2, TIMER)]),
    ("own fill at the next bar", flat(6), None, None, {0: [buy()]}, wire(on_fill=True), [(0, FIRST), (1, FILL)]),
    ("fill and timer together", flat(6), None, None, {0: [buy()]}, wire(next_bar=1, on_fill=True),
     [(0, FIRST), (1, TIMER | FILL)]),
    ("order event", flat(6), None, None, {0: [buy()]}, wire(on_order_event=True), [(0, FIRST), (1, EVENT)]),
    ("funding bar", flat(6), None, [0, 0, 0, 1, 0, 0], {}, wire(on_funding=True), [(0, FIRST), (3, FUNDING)]),
    ("price cross upward", [100, 100, 100, 100, 110, 110], None, None, {}, wire(price_crosses=[(0, 105.0, 1)]),
     [(0, FIRST), (4, PRICE)]),
    ("price cross downward only", [100, 100, 100, 100, 110, 90], None, None, {}, wire(price_crosses=[(0, 105.0, -1)]),
     [(0, FIRST), (5, PRICE)]),
    ("price level at the previous close never crosses", flat(6), None, None, {}, wire(price_crosses=[(0, 100.0, 0)]),
     [(0, FIRST)]),
    ("position threshold", flat(6), None, None, {0: [buy(2.0)]}, wire(position_thresholds=[(0, 1.5, 1)]),
     [(0, FIRST), (1, POSITION)]),
    ("equity threshold", [100, 100, 100, 90, 90, 90], None, None, {0: [buy(1.0)]}, wire(equity_thresholds=[(9995.0, -1)]),
     [(0, FIRST), (3, EQUITY)]),
    ("initial margin threshold", flat(6), None, None, {0: [buy(1.0)]}, wire(margin_thresholds=[(0, 5.0, 1)]),
     [(0, FIRST), (1, MARGIN)]),
    ("free margin threshold", flat(6), None, None, {0: [buy(10.0)]}, wire(margin_thresholds=[(2, 9950.0, -1)]),
     [(0, FIRST), (1, MARGIN)]),
]


@pytest.mark.parametrize("name, closes, opens, funding_mask, orders, plan, wakes", REASONS,
                         ids=[case[0] for case in REASONS])
def test_wake_reasons(name, closes, opens, funding_mask, orders, plan, wakes):
    runner = runner_on(closes, opens=opens, funding_mask=funding_mask)
    strategy = Sparse(first_only(WirePlan(plan)), orders)
    out = runner.run_sparse(strategy).consume()
    assert strategy.wakes == wakes
    assert list(zip(out["wake_bar"].tolist(), out["wake_reason_mask"].tolist())) == wakes


def test_a_plan_is_replaced_whole_at_every_wake():
    runner = runner_on([100, 100, 100, 100, 110, 110])
    plans = {0: wire(next_bar=1, price_crosses=[(0, 105.0, 1)]), 1: wire(next_bar=2)}
    strategy = Sparse(lambda bar: WirePlan(plans.get(bar, wire())))
    runner.run_sparse(strategy)
    assert strategy.wakes == [(0, FIRST), (1, TIMER), (2, TIMER)]


def test_duplicate_timestamps_wake_at_the_first_carrying_bar_after_the_callback():
    arrays = market_arrays(flat(6))
    arrays[0] = np.array([0, MINUTE, MINUTE, MINUTE, 2 * MINUTE, 3 * MINUTE], dtype=np.int64)
    prepared = native.FullPreparedMarketCore(*arrays)
    runner = native.ReactiveNumericRunnerCore.from_prepared(
        prepared, np.ones(1), np.full(1, 10.0), np.zeros(1), np.zeros(1), np.zeros(1), np.zeros(1), 10_000.0, 0.05, 0.0,
        False, 31, 31, True, True, True, True, True, True, 8, 65536)
    # Bars 1 to 3 carry the same timestamp: each plan wakes at the next of them, and the plan set at bar 3,
    # where only earlier bars carry it, is refused.
    strategy = Sparse(lambda bar: WirePlan(wire(next_timestamp_ns=MINUTE)))
    with pytest.raises(ValueError, match=re.escape("wake next_timestamp_ns must be after the callback bar")):
        runner.run_sparse(strategy)
    assert strategy.wakes == [(0, FIRST), (1, TIMER), (2, TIMER), (3, TIMER)]


# ---- liquidation ---------------------------------------------------------------------------------------

# A short of 900 at 100 is liquidated when the close jumps to 150 at bar 2.
LIQUIDATING = [100, 100, 150, 150, 150, 150]


@pytest.mark.parametrize("on_liquidation, wakes", [(True, [(0, FIRST), (2, LIQUIDATION)]), (False, [(0, FIRST)])],
                         ids=["woken", "not asked"])
def test_liquidation_ends_the_callbacks_without_finalize(on_liquidation, wakes):
    runner = runner_on(LIQUIDATING)
    strategy = Sparse(lambda bar: WirePlan(wire(on_liquidation=on_liquidation)), {0: [sell(900.0)]})
    out = runner.run_sparse(strategy).consume()
    assert strategy.wakes == wakes
    assert strategy.finalized == []
    assert out["liquidated"] is True
    assert out["bars_processed"] == 3


# ---- refusals that do not poison -----------------------------------------------------------------------


class NoCallbacks:
    pass


@pytest.mark.parametrize("method, message", [("run_sparse", NEEDS_ON_WAKE), ("run_block", NEEDS_NEXT_BLOCK)])
def test_strategies_without_the_mode_callback_are_refused_without_poisoning(method, message):
    runner = runner_on(flat(6))
    with pytest.raises(TypeError, match=re.escape(message)):
        getattr(runner, method)(NoCallbacks())
    assert not runner.poisoned
    assert runner.last_callback_name == ""
    runner.reset()
    strategy = Sparse()
    runner.run_sparse(strategy)
    assert strategy.wakes == [(0, FIRST)]


# ---- gaps: interpreter lock, cancellation, deadline ----------------------------------------------------

LONG = 1_000_000


@pytest.fixture(scope="module")
def long_runner_market():
    return native.FullPreparedMarketCore(*market_arrays(np.full(LONG, 100.0)))


def long_runner(prepared):
    return native.ReactiveNumericRunnerCore.from_prepared(
        prepared, np.ones(1), np.full(1, 10.0), np.zeros(1), np.zeros(1), np.zeros(1), np.zeros(1), 10_000.0, 0.05, 0.0,
        False, 31, 31, True, False, False, False, False, False, 8, 65536, retain_account_paths=False)


@pytest.mark.parametrize("policy, released", [("release_between_callbacks", True), ("held_for_session", False)])
def test_gaps_run_without_the_interpreter_lock_under_the_release_policy(long_switch_interval, long_runner_market,
                                                                         policy, released):
    runner = long_runner(long_runner_market)
    output, during = run_beside_spinner(lambda: runner.run_sparse(Sparse(), gil_policy=policy))
    out = output.consume()
    assert (during > 0) == released
    # on_wake and finalize: one acquisition per callback and one for the run under the release policy.
    assert out["gil_acquisitions"] == (3 if released else 1)
    assert out["native_gap_bars"] == LONG - 1


def test_cancellation_from_another_thread_is_seen_inside_a_gap(long_runner_market):
    runner = long_runner(long_runner_market)
    token = runner.cancellation_token()
    woken = threading.Event()

    def cancel_when_woken():
        woken.wait(10)
        token.cancel()

    canceller = threading.Thread(target=cancel_when_woken)
    canceller.start()

    def plan(bar):
        # The canceller may run during this pause or while the gap has given up the interpreter lock; the
        # gap checks the flag every 64 bars and when it ends, so either way the run stops inside the gap.
        woken.set()
        time.sleep(0.01)
        return WirePlan(wire())

    try:
        with pytest.raises(RuntimeError, match=re.escape(CANCELED)):
            runner.run_sparse(Sparse(plan, finalize=False), gil_policy="release")
    finally:
        canceller.join()
    assert not runner.poisoned


def test_cancellation_from_a_callback_stops_the_next_gap():
    runner = runner_on(flat(300))
    token = runner.cancellation_token()

    def plan(bar):
        token.cancel()
        return WirePlan(wire())

    with pytest.raises(RuntimeError, match=re.escape(CANCELED)):
        runner.run_sparse(Sparse(plan))
    assert not runner.poisoned
    runner.reset()
    assert not token.canceled


def test_an_expired_deadline_stops_the_gap_without_poisoning():
    runner = runner_on(flat(300))
    runner.set_deadline_ms(1)

    def plan(bar):
        time.sleep(0.005)
        return WirePlan(wire())

    with pytest.raises(RuntimeError, match=re.escape(DEADLINE)):
        runner.run_sparse(Sparse(plan))
    assert not runner.poisoned


def test_gaps_poll_cancellation_every_64_bars_and_at_their_end():
    runner = runner_on(flat(200))
    out = runner.run_sparse(Sparse()).consume()
    # The checked start bar, then one 199-bar gap checked before its bars 1, 65, 129 and 193.
    assert out["native_cancellation_checks"] == 5
    assert out["native_deadline_checks"] == 0
    runner.reset()
    runner.set_deadline_ms(60_000)
    out = runner.run_sparse(Sparse()).consume()
    # The deadline is also checked once when the gap ends.
    assert out["native_deadline_checks"] == 6


# ---- block intents -------------------------------------------------------------------------------------


def test_block_run_calls_next_block_per_block_and_reports_its_columns():
    runner = runner_on(flat(6))
    strategy = Block(lambda bar, start, stop: block(min(start + 2, stop)))
    out = runner.run_block(strategy).consume()
    assert strategy.calls == [(0, FIRST), (2, TIMER), (4, TIMER)]
    assert strategy.finalized == [5]
    assert out["runtime_class"] == "numeric_block_intent_v1"
    assert out["callback_kind"].tolist() == [KIND_NEXT_BLOCK] * 3 + [KIND_FINALIZE]
    assert out["wake_bar"].tolist() == [0, 2, 4]
    assert out["bars_processed"] == 6


# (name, closes, orders by bar, plan rule, calls, command_invalidated)
BLOCKS = [
    ("one-bar blocks", flat(5), {}, lambda bar, start, stop: block(start + 1),
     [(0, FIRST), (1, TIMER), (2, TIMER), (3, TIMER)], []),
    ("one block to the end", flat(5), {}, lambda bar, start, stop: block(stop), [(0, FIRST)], []),
    ("fill invalidates", flat(5), {0: [buy(effective_bar=1), buy(effective_bar=3)]},
     lambda bar, start, stop: block(stop if bar == 0 else start + 1, on_fill=True),
     [(0, FIRST), (1, INVALIDATED), (2, TIMER), (3, TIMER)], [False, True]),
    ("fill at the block's last bar", flat(5), {0: [buy(effective_bar=2)]},
     lambda bar, start, stop: block(start + 2 if bar == 0 else stop, on_fill=True),
     [(0, FIRST), (2, INVALIDATED | TIMER)], [False]),
    ("reject invalidates", flat(5), {0: [buy(2000.0, effective_bar=1), buy(effective_bar=3)]},
     lambda bar, start, stop: block(stop, on_reject=True), [(0, FIRST), (1, INVALIDATED)], [False, True]),
    ("margin change invalidates", flat(5), {0: [buy(effective_bar=2), buy(effective_bar=4)]},
     lambda bar, start, stop: block(stop, on_margin_change=True), [(0, FIRST), (2, INVALIDATED)], [False, True]),
    ("fill without the flag", flat(5), {0: [buy(effective_bar=1), buy(effective_bar=3)]},
     lambda bar, start, stop: block(stop), [(0, FIRST)], [False, False]),
]


@pytest.mark.parametrize("name, closes, orders, plan, calls, invalidated", BLOCKS, ids=[case[0] for case in BLOCKS])
def test_block_intents_and_their_invalidation(name, closes, orders, plan, calls, invalidated):
    runner = runner_on(closes)
    strategy = Block(plan, orders)
    out = runner.run_block(strategy).consume()
    assert strategy.calls == calls
    assert out["command_invalidated"].tolist() == invalidated


BLOCK_REFUSALS = [
    ("stop at the start bar", lambda bar, start, stop: block(start), {}, ValueError,
     "block stop_bar must satisfy 1 < stop_bar <= 6"),
    ("stop past the window", lambda bar, start, stop: block(stop + 1), {}, ValueError,
     "block stop_bar must satisfy 1 < stop_bar <= 6"),
    ("order at the stop bar", lambda bar, start, stop: block(3), {0: [buy(effective_bar=3)]}, ValueError,
     "block command effective_bar=3 is outside [1, 3)"),
    ("order at the callback bar", lambda bar, start, stop: block(3), {0: [buy(effective_bar=0)]}, ValueError,
     "reactive command effective_bar must be after its callback bar"),
    ("another schema", lambda bar, start, stop: PayloadPlan({**block(3).value, "schema": "corvane-wake-plan-v1"}), {},
     ValueError, "unsupported reactive block plan schema"),
    ("missing key", lambda bar, start, stop: PayloadPlan({k: v for k, v in block(3).value.items()
                                                          if k != "invalidate_on_reject"}), {},
     ValueError, "reactive plan is missing invalidate_on_reject"),
    ("None", lambda bar, start, stop: None, {}, TypeError, BLOCK_UNTYPED),
    ("a wake plan wire", lambda bar, start, stop: WirePlan(wire()), {}, TypeError, BLOCK_UNTYPED),
    ("payload not a dict", lambda bar, start, stop: PayloadPlan(["stop_bar"]), {}, TypeError, BLOCK_NOT_DICT),
]


@pytest.mark.parametrize("name, plan, orders, error, message", BLOCK_REFUSALS, ids=[case[0] for case in BLOCK_REFUSALS])
def test_block_plan_refusals_poison_the_runner(name, plan, orders, error, message):
    runner = runner_on(flat(6))
    with pytest.raises(error, match=re.escape(message)):
        runner.run_block(Block(plan, orders))
    assert runner.poisoned


def test_liquidation_inside_a_block_ends_the_run_without_finalize():
    runner = runner_on(LIQUIDATING)
    strategy = Block(lambda bar, start, stop: block(stop), {0: [sell(900.0)]})
    out = runner.run_block(strategy).consume()
    assert strategy.calls == [(0, FIRST)]
    assert strategy.finalized == []
    assert out["liquidated"] is True
    assert out["bars_processed"] == 3


def test_block_window_of_one_bar_only_finalizes():
    runner = runner_on(flat(6))
    strategy = Block(lambda bar, start, stop: block(stop))
    runner.run_block_window(strategy, 3, 4)
    assert strategy.calls == []
    assert strategy.finalized == [3]
