"""Where a strategy program trades its signal under each event contract, and how to keep it causal.

    python examples/signal_timing.py

A signal_target program trades the target of signal[t] in bar t's command slot: at bar t's close under
event_lifecycle_v2_next_bar_close (code 2), at bar t's open under event_lifecycle_v3_next_open (code 3).
signal[0] is never traded, since no run executes a tape's bar-0 commands: the account is first brought to a
target at bar 1, the target of signal[1].

The script shows, and asserts:
1. on a six-bar market whose opens sit 5 below its closes, the bar and price at which each route fills;
2. on a seeded random walk, that a crossover computed from close[t] and passed unshifted fills at open[t]
   under next-open (before close[t] exists: look-ahead), and what that look-ahead is worth; shifting the
   signal by one bar makes it causal;
3. that a Python strategy (ReactiveNumericRunnerCore) deciding the same crossover in on_bar_close fills at
   bar t + 1 (close[t + 1] under next-bar-close, open[t + 1] under next-open), fill for fill the same as the
   shifted program.
"""

import math

import numpy as np

import _corvane_native as native

NEXT_BAR_CLOSE, NEXT_OPEN = 2, 3  # event contract codes
CONTRACTS = {NEXT_BAR_CLOSE: "next_bar_close", NEXT_OPEN: "next_open"}
SIGNAL_TARGET = 0  # program kind: target = +quantity if signal > threshold, -quantity if < -threshold, else 0
AUDIT = 2  # output profile with fills
CAPITAL, LEVERAGE, FEE_RATE = 10_000.0, 5.0, 0.0004
QUANTITY = 10.0  # units held long or short
FAST, SLOW = 2, 8  # crossover lengths in bars
WALK_BARS, WALK_SEED = 2_000, 11
HOUR_NS = 3_600_000_000_000
CLOSE_FIELD, EQUITY_FIELD = 8, 1  # context masks of the callback route


def market(opens, closes, bar_ns=HOUR_NS):
    """One symbol: highs and lows 0.2 % outside the open and close, no funding."""
    opens, closes = np.asarray(opens, dtype=np.float64)[:, None], np.asarray(closes, dtype=np.float64)[:, None]
    n_bars = len(closes)
    return native.FullPreparedMarketCore(
        np.arange(n_bars, dtype=np.int64) * bar_ns, opens, np.maximum(opens, closes) * 1.002,
        np.minimum(opens, closes) * 0.998, closes, np.full_like(closes, 1e6), np.zeros_like(closes),
        np.zeros(n_bars, dtype=bool))


def account():
    return np.ones(1), np.full(1, LEVERAGE), np.full(1, FEE_RATE)


def run_program(prepared, signal, contract):
    """The signal as a strategy program, run under `contract`; the audit output (fills included)."""
    request = native.NativeExecutionRequestCore.from_strategy_ir(
        prepared, native.NativeStrategyProgramCore(SIGNAL_TARGET, quantity=QUANTITY), np.asarray(signal, float),
        *account(), CAPITAL, 0.0, 0.0, False, event_contract_code=contract, output_profile=AUDIT)
    return request.execute_typed()


def run_callback(prepared, strategy, contract):
    """A Python strategy called at every bar's close, run under `contract`; the output columns."""
    runner = native.ReactiveNumericRunnerCore.from_prepared(
        prepared, *account(), qty_step=np.zeros(1), min_qty=np.zeros(1), min_notional=np.zeros(1),
        initial_capital=CAPITAL, maintenance_ratio=0.0, slippage_rate=0.0, use_funding=False,
        market_mask=CLOSE_FIELD, account_mask=EQUITY_FIELD, positions_enabled=True, need_context_fills=False,
        need_context_events=False, need_context_active_orders=False, retain_fills=True, retain_events=False,
        command_initial_capacity=8, command_hard_limit=64)
    runner.set_event_contract(contract)
    return runner.run(strategy).consume()


def shift(signal):
    """The causal form of a close-derived signal: bar t trades what was known at bar t - 1's close."""
    return np.concatenate([[0.0], signal[:-1]])


class BuyAtBar:
    """Buys QUANTITY at market in on_bar_close of one bar."""

    def __init__(self, bar):
        self.bar = bar

    def on_bar_close(self, context, out):
        if context.bar_index == self.bar:
            out.market(0, "buy", QUANTITY)


# ---- 1. fill bars and prices of each route --------------------------------------------------------------


def timing_table():
    closes = [100.0, 110.0, 120.0, 130.0, 140.0, 150.0]
    opens = [close - 5.0 for close in closes]
    prepared = market(opens, closes)
    routes = [
        ("program, signal 0 0 1 1 1 1", lambda c: fills(run_program(prepared, [0, 0, 1, 1, 1, 1], c))),
        ("program, signal 1 0 0 0 0 0", lambda c: fills(run_program(prepared, [1, 0, 0, 0, 0, 0], c))),
        ("callback, buys at bar 2's close", lambda c: fills(run_callback(prepared, BuyAtBar(2), c))),
    ]
    expected = [
        {NEXT_BAR_CLOSE: [(2, closes[2])], NEXT_OPEN: [(2, opens[2])]},
        {NEXT_BAR_CLOSE: [], NEXT_OPEN: []},
        {NEXT_BAR_CLOSE: [(3, closes[3])], NEXT_OPEN: [(3, opens[3])]},
    ]
    print("1. Six bars, close[t] = 100 + 10 t, open[t] = close[t] - 5: where each route fills")
    print(f"   {'route':<34}{'next_bar_close':<20}next_open")
    for (label, run), wanted in zip(routes, expected):
        got = {contract: run(contract) for contract in CONTRACTS}
        assert got == wanted, (label, got)
        cells = [", ".join(f"bar {b} @ {p:.0f}" for b, p in got[c]) or "no fill" for c in CONTRACTS]
        print(f"   {label:<34}{cells[0]:<20}{cells[1]}")
    print("   signal[t] trades in bar t (at its close under next_bar_close, at its open under next_open);")
    print("   signal[0] never trades;")
    print("   a callback's order from bar t's close trades in bar t + 1.\n")


def fills(output):
    """(bar, price) of every fill of a program's audit output or a callback run's columns."""
    columns = output if isinstance(output, dict) else {"fill_bar": output.fill_bar, "fill_price": output.fill_price}
    return list(zip(np.asarray(columns["fill_bar"]).tolist(), np.asarray(columns["fill_price"]).tolist()))


# ---- 2. the look-ahead of an unshifted close-derived signal ---------------------------------------------


def random_walk():
    rng = np.random.default_rng(WALK_SEED)
    closes = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, WALK_BARS)))
    opens = np.concatenate([[100.0], closes[:-1]]) * np.exp(rng.normal(0.0, 0.001, WALK_BARS))
    return opens, closes


def crossover_side(closes):
    """+1 when the FAST-bar mean of `closes` is above the SLOW-bar mean, -1 below, 0 before SLOW bars."""
    if len(closes) < SLOW:
        return 0.0
    return float(np.sign(np.mean(closes[-FAST:]) - np.mean(closes[-SLOW:])))


def look_ahead(opens, closes):
    prepared = market(opens, closes)
    raw = np.array([crossover_side(closes[: t + 1]) for t in range(len(closes))])  # uses close[t]
    causal = shift(raw)
    # The first crossing after the warm-up: its side is known at that bar's close, not before.
    cross = next(t for t in range(SLOW, len(raw)) if raw[t] != raw[t - 1])
    unshifted = run_program(prepared, raw, NEXT_OPEN)
    shifted = run_program(prepared, causal, NEXT_OPEN)
    at = list(np.asarray(unshifted.fill_bar)).index(cross)
    assert unshifted.fill_price[at] == opens[cross], "the unshifted signal fills at the open of its own bar"
    at = list(np.asarray(shifted.fill_bar)).index(cross + 1)
    assert shifted.fill_price[at] == opens[cross + 1], "the shifted signal fills at the next bar's open"

    returns = {(name, c): run_program(prepared, s, c).final_equity / CAPITAL - 1.0
               for name, s in (("unshifted", raw), ("shifted", causal)) for c in CONTRACTS}
    assert returns["unshifted", NEXT_OPEN] > returns["shifted", NEXT_OPEN] + 0.2, "look-ahead profits"

    print(f"2. A {FAST}/{SLOW} crossover on {WALK_BARS:,} bars of a seeded random walk, computed from close[t]")
    side = "long" if raw[cross] > 0 else "short"
    print(f"   bar {cross}: the crossover turns {side} at the close, {closes[cross]:.4f}")
    print(f"   unshifted, next_open: filled at bar {cross}'s open, {opens[cross]:.4f}  <- before that close existed")
    print(f"   shifted,   next_open: filled at bar {cross + 1}'s open, {opens[cross + 1]:.4f}")
    print(f"   {'total return':<24}{'next_bar_close':>16}{'next_open':>12}")
    for name, label in (("unshifted", "signal[t] = side(t)"), ("shifted", "signal[t] = side(t - 1)")):
        print(f"   {label:<24}{returns[name, NEXT_BAR_CLOSE]:>+16.2%}{returns[name, NEXT_OPEN]:>+12.2%}")
    print("   unshifted, next_bar_close: each trade fills at the close that decided it (the fill-at-close habit);")
    print("   unshifted, next_open: each trade fills at the open of the bar whose close decided it (look-ahead).\n")
    return prepared, causal


# ---- 3. the callback route trades at t + 1 ---------------------------------------------------------------


class Crossover:
    """The same crossover decided at each bar's close from the closes seen so far; trades the difference."""

    def __init__(self):
        self.closes = []

    def on_bar_close(self, context, out):
        self.closes.append(context.close(0))
        delta = QUANTITY * crossover_side(np.array(self.closes)) - context.position_qty(0)
        if abs(delta) > 1e-12:
            out.market(0, "buy" if delta > 0 else "sell", abs(delta))


def callback_matches_shifted(prepared, causal):
    print("3. The crossover as a Python strategy (decides in on_bar_close of bar t) vs the shifted program")
    for contract, name in CONTRACTS.items():
        program = run_program(prepared, causal, contract)
        callback = run_callback(prepared, Crossover(), contract)
        assert fills(callback) == fills(program), name
        assert math.isclose(callback["final_equity"], program.final_equity, rel_tol=1e-12), name
        first_bar, first_price = fills(callback)[0]
        field = "close" if contract == NEXT_BAR_CLOSE else "open"
        print(f"   {name:<15} {len(fills(callback))} fills; the first, decided at bar {first_bar - 1}, filled at bar "
              f"{first_bar}'s {field} ({first_price:.4f}); final equity {callback['final_equity']:,.2f} on both")
    print("   same fills, prices and equity: a decision at bar t's close trades at bar t + 1 on both routes.")


def main():
    timing_table()
    prepared, causal = look_ahead(*random_walk())
    callback_matches_shifted(prepared, causal)


if __name__ == "__main__":
    main()
