"""Wake-plan objects, seeded strategies and runner builders shared by the candidate batch tests and bench."""

import numpy as np

import _corvane_native as native

BUY, SELL = 1, -1
FIRST, TIMER, FILL, ORDER_EVENT, LIQUIDATION, PRICE_CROSS = 0x1, 0x2, 0x4, 0x8, 0x10, 0x40


def wire(next_bar=None, next_timestamp_ns=None, on_fill=False, on_order_event=False, on_liquidation=False,
         on_funding=False, price_crosses=(), position_thresholds=(), equity_thresholds=(), margin_thresholds=()):
    """The 10-item wake wire of one plan."""
    return (next_bar, next_timestamp_ns, on_fill, on_order_event, on_liquidation, on_funding, list(price_crosses),
            list(position_thresholds), list(equity_thresholds), list(margin_thresholds))


def payload(plan_wire):
    """The payload dictionary of the same plan."""
    keys = ("next_bar", "next_timestamp_ns", "on_fill", "on_order_event", "on_liquidation", "on_funding",
            "price_crosses", "position_thresholds", "equity_thresholds", "margin_thresholds")
    return {"schema": "corvane-wake-plan-v1", **dict(zip(keys, plan_wire))}


class WakePlan:
    """A single runner's plan in its wire form."""

    def __init__(self, plan_wire):
        self.plan_wire = plan_wire

    def as_native_wire(self):
        return self.plan_wire


class CandidateWirePlans:
    """Candidate plans as typed rows (candidate_id, wire)."""

    def __init__(self, rows):
        self.rows = rows

    def as_native_wire(self):
        return self.rows


class CandidatePayloadPlans:
    """Candidate plans as a dict of payloads; no wire form."""

    def __init__(self, plans):
        self.plans = plans

    def as_native_payload(self):
        return self.plans


def market(n_bars, seed, n_symbols=1):
    """A seeded random-walk market and its closes (n_bars, n_symbols)."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0, 0.01, size=(n_bars, n_symbols))
    closes = 100.0 * np.exp(np.cumsum(steps, axis=0))
    opens = np.vstack([closes[:1], closes[:-1]])
    highs = np.maximum(opens, closes) * (1.0 + rng.uniform(0.0, 0.01, size=closes.shape))
    lows = np.minimum(opens, closes) * (1.0 - rng.uniform(0.0, 0.01, size=closes.shape))
    prepared = native.FullPreparedMarketCore(
        np.arange(n_bars, dtype=np.int64) * 60_000_000_000, opens, highs, lows, closes,
        np.full_like(closes, 1e6), np.zeros_like(closes), np.zeros(n_bars, dtype=bool))
    return prepared, closes


def runner_kwargs(n_symbols, **overrides):
    """Keyword arguments shared by ReactiveNumericRunnerCore and the candidate batch runner."""
    kwargs = dict(
        contract_sizes=np.ones(n_symbols), leverages=np.full(n_symbols, 5.0), fee_rates=np.full(n_symbols, 0.0005),
        qty_step=np.zeros(n_symbols), min_qty=np.zeros(n_symbols), min_notional=np.zeros(n_symbols),
        initial_capital=100_000.0, maintenance_ratio=0.0, slippage_rate=0.0001, use_funding=False,
        market_mask=0, account_mask=1, positions_enabled=True, need_context_fills=False,
        need_context_events=False, need_context_active_orders=False, retain_fills=True, retain_events=True,
        command_initial_capacity=8, command_hard_limit=1024)
    kwargs.update(overrides)
    return kwargs


def batch_runner(prepared, candidate_count, **overrides):
    return native.ReactiveCandidateBatchRunnerCore.from_prepared(
        prepared, candidate_count, **runner_kwargs(prepared.symbols, **overrides))


def single_runner(prepared, **overrides):
    return native.ReactiveNumericRunnerCore.from_prepared(prepared, **runner_kwargs(prepared.symbols, **overrides))


# ---- seeded strategies: decide(bar, close, equity, position, mask, out) -> wire ---------------------


class TimerFlip:
    """Wakes every `period` bars and trades a random side."""

    def __init__(self, seed, n_bars, period=7, qty=1.0):
        self.rng = np.random.default_rng(seed)
        self.n_bars, self.period, self.qty = n_bars, period, qty

    def decide(self, bar, close, equity, position, mask, out):
        side = BUY if self.rng.random() < 0.5 else SELL
        out.market(0, side, self.qty * (1 + int(self.rng.integers(0, 3))))
        nxt = bar + self.period
        return wire(next_bar=nxt if nxt < self.n_bars else None)


class CrossTrader:
    """Buys on an upward cross of a band above the close, sells on a downward cross below it."""

    def __init__(self, seed, n_bars, band=0.01, qty=2.0):
        self.band = band * (1.0 + 0.5 * np.random.default_rng(seed).random())
        self.qty = qty
        self.upper = self.lower = None

    def decide(self, bar, close, equity, position, mask, out):
        if mask & PRICE_CROSS:
            if self.upper is not None and close >= self.upper and position < 4 * self.qty:
                out.market(0, BUY, self.qty)
            elif self.lower is not None and close <= self.lower and position > -4 * self.qty:
                out.market(0, SELL, self.qty)
        self.upper, self.lower = close * (1.0 + self.band), close * (1.0 - self.band)
        return wire(on_fill=True, price_crosses=[(0, self.upper, 1), (0, self.lower, -1)])


class LimitLadder:
    """Rests a limit buy below and a limit sell above the close; re-quotes on fills or a timer."""

    def __init__(self, seed, n_bars, offset=0.01, period=25):
        rng = np.random.default_rng(seed)
        self.offset = offset * (1.0 + rng.random())
        self.period = period + int(rng.integers(0, 10))
        self.n_bars = n_bars

    def decide(self, bar, close, equity, position, mask, out):
        out.cancel_all()
        out.limit(0, BUY, 1.0, close * (1.0 - self.offset))
        out.limit(0, SELL, 1.0, close * (1.0 + self.offset))
        nxt = bar + self.period
        # Half of the seeds also wake on every order event (the re-quotes make one each bar).
        return wire(next_bar=nxt if nxt < self.n_bars else None, on_fill=True, on_order_event=self.period % 2 == 0)


STRATEGIES = {"timer_flip": TimerFlip, "cross_trader": CrossTrader, "limit_ladder": LimitLadder}


class Alone:
    """A seeded strategy run by a single sparse runner."""

    def __init__(self, strategy, closes):
        self.strategy, self.closes = strategy, closes

    def on_wake(self, context, out):
        bar = context.bar_index
        plan_wire = self.strategy.decide(bar, self.closes[bar, 0], context.equity, context.position_qty(0),
                                         context.wake_reason_mask, out)
        return WakePlan(plan_wire)


class Batch:
    """Seeded strategies run as the candidates of one batch; records every batch callback."""

    def __init__(self, strategies, closes):
        self.strategies, self.closes = strategies, closes
        self.calls = []

    def on_wake_batch(self, context, out):
        bar = context.bar_index
        ids, equity, masks = context.candidate_ids, context.equity, context.wake_reason_masks
        positions, n = context.positions_flat, context.symbol_count
        rows = []
        for row, candidate in enumerate(ids.tolist()):
            plan_wire = self.strategies[candidate].decide(bar, self.closes[bar, 0], equity[row], positions[row * n],
                                                          int(masks[row]), out.writer(candidate))
            rows.append((candidate, plan_wire))
        self.calls.append((bar, ids.tolist()))
        return CandidateWirePlans(rows)
