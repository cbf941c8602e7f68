"""FullReactiveSessionCore from Python over a million bars.

Prints the per-bar time of run_tape_score (tape decoding included) on the same tapes as the C++ tape run
benchmark (bench/tape_run_bench.cpp), and the per-call cost of step and step_typed with no commands.
Run with the project's interpreter: .venv/bin/python bench/full_session_bench.py
"""

import time

import numpy as np

import _corvane_native as native

BARS = 1_000_000
MINUTE_NS = 60_000_000_000


def prepared_market(closes, half_range):
    closes = closes.reshape(BARS, -1)
    return native.FullPreparedMarketCore(
        np.arange(BARS, dtype=np.int64) * MINUTE_NS, closes, closes + half_range, closes - half_range, closes,
        np.full_like(closes, 1e9), np.zeros_like(closes), np.zeros(BARS, dtype=bool))


def session_over(prepared):
    n = prepared.symbols
    return native.FullReactiveSessionCore.from_prepared(
        prepared, np.ones(n), np.full(n, 5.0), np.full(n, 0.0005), 1e7, 0.05, 0.0001, False)


def order_tape(bars_with_orders, sides, order_type, prices):
    """One PLACE of quantity 1 for symbol 0 at each listed bar, ids = bar index."""
    n = len(bars_with_orders)
    codes = np.full((n, 16), -1, dtype=np.int64)
    codes[:, 0] = 0
    codes[:, 1] = 0
    codes[:, 2] = sides
    codes[:, 3] = order_type
    codes[:, 4] = 0
    codes[:, 5] = 0
    codes[:, 6] = bars_with_orders
    codes[:, 11] = 0
    codes[:, 12] = 0
    values = np.zeros((n, 3))
    values[:, 0] = 1.0
    values[:, 1] = prices
    ptr = np.zeros(BARS + 1, dtype=np.int64)
    np.add.at(ptr, bars_with_orders + 1, 1)
    return np.cumsum(ptr), codes, values, np.full(n, -1, dtype=np.int64)


def sparse_market_orders():
    bars = np.arange(BARS, dtype=np.float64)
    prepared = prepared_market(100.0 + 5.0 * np.sin(bars * 0.001), 0.5)
    with_orders = np.arange(1, BARS, 100, dtype=np.int64)
    sides = np.where((with_orders // 100) % 2 == 0, 1, -1)
    return prepared, order_tape(with_orders, sides, 0, 0.0)


def resting_limit_fill_every_bar():
    bars = np.arange(BARS)
    prepared = prepared_market(np.where(bars % 2 == 0, 100.0, 102.0), 0.5)
    with_orders = np.arange(1, BARS, dtype=np.int64)
    even = with_orders % 2 == 0
    return prepared, order_tape(with_orders, np.where(even, -1, 1), 1, np.where(even, 101.8, 100.2))


def best_of(repeats, run):
    best = float("inf")
    result = None
    for _ in range(repeats):
        started = time.perf_counter_ns()
        result = run()
        best = min(best, time.perf_counter_ns() - started)
    return best, result


def bench_tape(name, build):
    prepared, tape = build()
    session = session_over(prepared)

    def run():
        session.reset()
        return session.run_tape_score(*tape)

    elapsed, result = best_of(5, run)
    print(f"run_tape_score {name:<32} {elapsed / BARS:7.1f} ns/bar  ({elapsed / 1e6:7.1f} ms, "
          f"{result['fill_count']} fills)")


def bench_steps(method, mask, calls=200_000):
    prepared = prepared_market(np.full(BARS, 100.0), 0.5)
    session = session_over(prepared)
    session.set_output_mask(mask)
    codes, values, expiry = np.zeros((0, 16), np.int64), np.zeros((0, 3)), np.zeros(0, np.int64)
    step = getattr(session, method)
    best = float("inf")
    for _ in range(3):
        session.reset()
        started = time.perf_counter_ns()
        for bar in range(calls):
            step(bar, codes, values, expiry)
        best = min(best, time.perf_counter_ns() - started)
    print(f"{method:<10} no commands, output mask {mask:>2}: {best / calls / 1000:6.3f} us/call")


def main():
    bench_tape("sparse market orders", sparse_market_orders)
    bench_tape("resting limit fill every bar", resting_limit_fill_every_bar)
    for mask in (15, 0):
        bench_steps("step", mask)
        bench_steps("step_typed", mask)


if __name__ == "__main__":
    main()
