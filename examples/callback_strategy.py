"""A moving-average crossover written as a Python-callback strategy, run three ways with the same fills.

    python examples/callback_strategy.py

`ReactiveNumericRunnerCore` steps the bars natively and calls the strategy at the bars' closes. The
strategy reads the bar through the context (only the fields its runner declared: here the close, the
equity and the positions) and writes orders into the command buffer. An order written at bar t's close
takes effect at bar t+1: under the default event contract (2) a market order fills at bar t+1's close,
under the next-open contract (3) at bar t+1's open, each moved against the trader by the slippage rate.

The example runs one seeded random walk (50,000 one-minute bars, one symbol) three ways under each
contract and checks that the fills are identical:

- every bar: `run` calls `on_bar_close` at every bar; the strategy builds its averages from the closes it
  reads and trades to a fixed long or short quantity at each crossover (and at the first bar where both
  averages exist);
- sparse: the crossover bars are found with NumPy first, and `run_sparse` wakes `on_wake` only there
  (each wake returns a plan naming the next wake bar); the bars between wakes run natively;
- command tape: the same decisions written up front, each at the bar after its decision, and run as one
  `NativeExecutionRequestCore.from_command_tape` request.

A decision at the last bar would take effect after the market ends: the runner records such a row as
outside the tape and it never fills, which is why the tape has no row for it.
"""

import numpy as np

import _corvane_native as native

BARS = 50_000
MINUTE_NS = 60_000_000_000
FAST, SLOW = 60, 240  # moving-average lengths in bars
QUANTITY = 100.0  # units held long or short
CAPITAL, LEVERAGE, FEE_RATE, SLIPPAGE, MAINTENANCE = 100_000.0, 5.0, 0.0004, 0.0001, 0.05

# What the context may serve, declared when the runner is built.
OPEN, HIGH, LOW, CLOSE, VOLUME = 1, 2, 4, 8, 16  # market_mask bits
EQUITY, AVAILABLE_EQUITY, INITIAL_MARGIN, MAINTENANCE_MARGIN, LIQUIDATED = 1, 2, 4, 8, 16  # account_mask bits
NEXT_CLOSE, NEXT_OPEN = 2, 3  # event contracts
PLACE, MARKET, GTC, NO_HANDLE = 0, 0, 0, -1
AUDIT = 2  # output profile that keeps the fills


def synthetic_market(seed=3):
    rng = np.random.default_rng(seed)
    drift = 0.0002 * np.sin(np.arange(BARS) * 2.0 * np.pi / 5_000.0)
    closes = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, BARS) + drift))[:, None]
    opens = np.vstack([closes[:1], closes[:-1]]) * np.exp(rng.normal(0.0, 0.0003, size=closes.shape))
    highs, lows = np.maximum(opens, closes) * 1.0005, np.minimum(opens, closes) * 0.9995
    timestamps = np.arange(BARS, dtype=np.int64) * MINUTE_NS
    return native.FullPreparedMarketCore(timestamps, opens, highs, lows, closes, np.full_like(closes, 1e6),
                                         np.zeros_like(closes), np.zeros(BARS, dtype=bool)), opens[:, 0], closes[:, 0]


def average(sums, bar, length):
    """The mean of the `length` closes up to `bar` from running sums (sums[i] = closes[0] + ... + closes[i-1]);
    the callback and the NumPy version use this one formula, so they agree to the last bit."""
    return (sums[bar + 1] - sums[bar + 1 - length]) / length


class Crossover:
    """Every-bar strategy: reads each close and keeps running sums; goes long QUANTITY when the fast average
    is above the slow one and short when below, deciding at the first bar where both exist and at every
    crossover after it."""

    def initialize(self, context, out):
        self.sums = [0.0]
        self.side = 0
        self.decisions = []
        try:
            context.open(0)
        except AttributeError as error:  # the runner declared the close only
            self.undeclared = str(error)

    def on_bar_close(self, context, out):
        bar = context.bar_index
        self.sums.append(self.sums[-1] + context.close(0))
        if bar < SLOW - 1:
            return
        fast, slow = average(self.sums, bar, FAST), average(self.sums, bar, SLOW)
        side = (fast > slow) - (fast < slow)
        if side != 0 and side != self.side:
            self.side = side
            held = context.position_qty(0)  # after this bar's fills
            out.market(0, "buy" if side > 0 else "sell", abs(side * QUANTITY - held))
            self.decisions.append(bar)

    def finalize(self, context, out):
        self.final_equity = context.equity


def crossover_decisions(closes):
    """(bar, side) of every crossover, found with NumPy; the strategy decides at these bars' closes."""
    sums = np.concatenate([[0.0], np.cumsum(closes)])
    bars = np.arange(SLOW - 1, len(closes))
    trend = np.sign(average(sums, bars, FAST) - average(sums, bars, SLOW))
    decisions, side = [], 0
    for bar, value in zip(bars, trend):
        if value != 0 and value != side:
            side = int(value)
            decisions.append((int(bar), side))
    return decisions


class WakePlan:
    """A wake plan in its payload form: wake at `next_bar` (None: never again, only finalize)."""

    def __init__(self, next_bar):
        self.next_bar = next_bar

    def as_native_payload(self):
        return {"schema": "corvane-wake-plan-v1", "next_bar": self.next_bar, "next_timestamp_ns": None,
                "on_fill": False, "on_order_event": False, "on_liquidation": False, "on_funding": False,
                "price_crosses": [], "position_thresholds": [], "equity_thresholds": [], "margin_thresholds": []}


class SparseCrossover:
    """Sparse strategy: woken at bar 0 (the start) and then only at the precomputed crossover bars."""

    def __init__(self, decisions):
        self.sides = dict(decisions)
        self.wake_bars = sorted(self.sides)
        self.next = 0

    def on_wake(self, context, out):
        bar = context.bar_index
        if bar in self.sides:
            side = self.sides[bar]
            out.market(0, "buy" if side > 0 else "sell", abs(side * QUANTITY - context.position_qty(0)))
            self.next += 1
        later = self.wake_bars[self.next] if self.next < len(self.wake_bars) else None
        return WakePlan(later)


def runner_for(market, contract):
    runner = native.ReactiveNumericRunnerCore.from_prepared(
        market, contract_sizes=np.ones(1), leverages=np.full(1, LEVERAGE), fee_rates=np.full(1, FEE_RATE),
        qty_step=np.zeros(1), min_qty=np.zeros(1), min_notional=np.zeros(1), initial_capital=CAPITAL,
        maintenance_ratio=MAINTENANCE, slippage_rate=SLIPPAGE, use_funding=False,
        market_mask=CLOSE, account_mask=EQUITY, positions_enabled=True,
        need_context_fills=False, need_context_events=False, need_context_active_orders=False,
        retain_fills=True, retain_events=False, command_initial_capacity=8, command_hard_limit=64)
    runner.set_event_contract(contract)  # only on a fresh runner; it survives reset()
    return runner


def tape_run(market, decisions, contract):
    """The decisions as a 16-column command tape: a decision at bar t is listed at bar t+1."""
    by_bar, held = {}, 0.0
    for bar, side in decisions:
        target = side * QUANTITY
        if bar + 1 < BARS:
            by_bar[bar + 1] = [PLACE, 0, side, MARKET, GTC, 0, NO_HANDLE, NO_HANDLE, NO_HANDLE, NO_HANDLE,
                               NO_HANDLE, 0, 0, -1, -1, -1], [abs(target - held), 0.0, 0.0]
        held = target
    listed = [by_bar[bar] for bar in sorted(by_bar)]
    ptr = np.searchsorted(sorted(by_bar), np.arange(BARS + 1), side="left").astype(np.int64)
    codes = np.array([c for c, _ in listed], dtype=np.int64).reshape(-1, 16)
    values = np.array([v for _, v in listed], dtype=np.float64).reshape(-1, 3)
    request = native.NativeExecutionRequestCore.from_command_tape(
        market, ptr, codes, values, np.full(len(listed), -1, dtype=np.int64), np.ones(1), np.full(1, LEVERAGE),
        np.full(1, FEE_RATE), CAPITAL, MAINTENANCE, SLIPPAGE, False, event_contract_code=contract,
        output_profile=AUDIT)
    return request.execute_typed()


def fills(bars, sides, qtys, prices):
    return np.column_stack([np.asarray(bars, dtype=np.float64), sides, qtys, prices])


def main():
    market, opens, closes = synthetic_market()
    decisions = crossover_decisions(closes)
    for contract, name, reference in [(NEXT_CLOSE, "next close", closes), (NEXT_OPEN, "next open", opens)]:
        strategy = Crossover()
        every = runner_for(market, contract).run(strategy).consume()
        sparse = runner_for(market, contract).run_sparse(SparseCrossover(decisions)).consume()
        tape = tape_run(market, decisions, contract)

        assert strategy.decisions == [bar for bar, _ in decisions]
        fill_rows = fills(every["fill_bar"], every["fill_side"], every["fill_qty"], every["fill_price"])
        assert np.array_equal(fill_rows, fills(sparse["fill_bar"], sparse["fill_side"], sparse["fill_qty"],
                                               sparse["fill_price"]))
        assert np.array_equal(fill_rows, fills(tape.fill_bar, tape.fill_side, tape.fill_qty, tape.fill_price))
        assert every["final_equity"] == sparse["final_equity"] == tape.final_equity == strategy.final_equity
        # Timing: the decision at bar t fills at bar t+1's reference price, moved by the slippage.
        decided = np.array([bar for bar, _ in decisions if bar + 1 < BARS])
        filled = every["fill_bar"]
        assert np.array_equal(filled, decided + 1)
        assert np.allclose(every["fill_price"], reference[filled] * (1 + every["fill_side"] * SLIPPAGE),
                           rtol=1e-15, atol=0.0)

        first, side = decisions[0]
        print(f"event contract {contract} ({name}): {len(decisions)} decisions, {len(filled)} fills, identical "
              f"in all three runs")
        print(f"  first decision at bar {first:,} ({'buy' if side > 0 else 'sell'} at close {closes[first]:.4f}) "
              f"filled at bar {filled[0]:,} at {every['fill_price'][0]:.4f} = bar {filled[0]:,}'s "
              f"{name.split()[1]} {reference[filled[0]]:.4f} x (1 {'+' if side > 0 else '-'} {SLIPPAGE})")
        print(f"  every bar: {every['python_callback_calls']:,} callbacks, final equity {every['final_equity']:,.2f}")
        print(f"  sparse:    {sparse['python_callback_calls']:,} callbacks (bar 0 and each decision bar), "
              f"native_gap_bars {sparse['native_gap_bars']:,}, final equity {sparse['final_equity']:,.2f}")
        print(f"  tape:      {tape.command_count:,} commands, no callback, final equity {tape.final_equity:,.2f}")
    print(f"an undeclared read raises AttributeError: {strategy.undeclared!r}")


if __name__ == "__main__":
    main()
