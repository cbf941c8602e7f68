"""Whole-run requests from Python: the cost of execute_typed() over the native tape run.

1. execute_typed() of a 1,000,000-bar one-symbol command-tape request under the score profile: the
   same market and tape as BM_ScoreSparseMarketOrders of bench/tape_run_bench.cpp (a market order
   every 100 bars, alternating buy and sell), reported in ns per bar next to that benchmark's figure
   when its binary has been built (`make bench`).
2. A runner re-executing a 10,000-bar request 1,000 times, and a 20,000-bar one as often: the
   difference gives the per-bar cost of these runs, and what the 10,000-bar call costs beyond its
   bars is the runner's fixed per-call overhead. A 2-bar request shows that overhead directly.

Run with the project's interpreter: .venv/bin/python bench/request_bench.py
"""

import json
import pathlib
import subprocess
import time

import numpy as np

from _corvane_native import FullPreparedMarketCore, NativeExecutionRequestCore

MINUTE_NS = 60_000_000_000
NO_HANDLE = -1
ROOT = pathlib.Path(__file__).resolve().parent.parent
NATIVE_BENCH = ROOT / "build" / "bench" / "corvane_bench_tape_run_bench"


def sparse_market_order_request(bars):
    index = np.arange(bars, dtype=np.float64)
    closes = (100.0 + 5.0 * np.sin(index * 0.001)).reshape(bars, 1)
    market = FullPreparedMarketCore(
        np.arange(bars, dtype=np.int64) * MINUTE_NS,
        closes.copy(),
        closes + 0.5,
        closes - 0.5,
        closes.copy(),
        np.full((bars, 1), 1e9),
        np.zeros((bars, 1)),
        np.zeros(bars, dtype=bool),
    )
    order_bars = np.arange(1, bars, 100, dtype=np.int64)
    n = len(order_bars)
    codes = np.zeros((n, 16), dtype=np.int64)
    codes[:, 2] = np.where((order_bars // 100) % 2 == 0, 1, -1)  # side
    codes[:, 6] = order_bars  # order handle
    codes[:, 7:11] = NO_HANDLE
    values = np.zeros((n, 3))
    values[:, 0] = 1.0
    counts = np.bincount(order_bars, minlength=bars)
    command_ptr = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    return NativeExecutionRequestCore.from_command_tape(
        market,
        command_ptr,
        codes,
        values,
        np.full(n, -1, dtype=np.int64),
        np.ones(1),
        np.full(1, 5.0),
        np.full(1, 0.0005),
        1e7,
        0.05,
        0.0001,
        False,
    )


def best_of(repeats, function):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter_ns()
        function()
        best = min(best, time.perf_counter_ns() - start)
    return best


def native_ns_per_bar():
    if not NATIVE_BENCH.exists():
        return None
    completed = subprocess.run(
        [str(NATIVE_BENCH), "--benchmark_filter=BM_ScoreSparseMarketOrders$", "--benchmark_format=json"],
        capture_output=True,
        text=True,
        check=True,
    )
    (case,) = json.loads(completed.stdout)["benchmarks"]
    return case["ns_per_bar"] * 1e9  # the counter is an inverted rate, in seconds per bar


def main():
    long_bars = 1_000_000
    long_request = sparse_market_order_request(long_bars)
    output = long_request.execute_typed()
    long_ns = best_of(5, long_request.execute_typed)
    python_per_bar = long_ns / long_bars
    native_per_bar = native_ns_per_bar()
    print(f"execute_typed, {long_bars} bars, score profile, {output.fill_count} fills")
    print(f"  python execute_typed  {python_per_bar:8.2f} ns/bar")
    if native_per_bar is None:
        print("  native tape run       (build with `make bench` to compare)")
    else:
        print(f"  native tape run       {native_per_bar:8.2f} ns/bar   ratio {python_per_bar / native_per_bar:.3f}")

    short_bars, calls = 10_000, 1_000
    per_call_ns = {}
    for bars in (short_bars, 2 * short_bars):
        runner = sparse_market_order_request(bars).new_runner()
        runner.execute_typed()
        per_call_ns[bars] = best_of(3, lambda: [runner.execute_typed() for _ in range(calls)]) / calls
    per_bar_ns = (per_call_ns[2 * short_bars] - per_call_ns[short_bars]) / short_bars
    overhead_ns = per_call_ns[short_bars] - short_bars * per_bar_ns
    print(f"runner.execute_typed, {short_bars} bars, {calls} calls")
    print(f"  per call              {per_call_ns[short_bars] / 1000:8.2f} us ({per_bar_ns:.2f} ns/bar)")
    print(f"  beyond its bars       {overhead_ns / 1000:8.2f} us per call (noisy: a difference of two ms figures)")

    # The fixed cost seen directly: a 2-bar request, whose bars cost well under a microsecond.
    tiny_bars, tiny_calls = 2, 20_000
    runner = sparse_market_order_request(tiny_bars).new_runner()
    tiny_ns = best_of(3, lambda: [runner.execute_typed() for _ in range(tiny_calls)]) / tiny_calls
    print(f"runner.execute_typed, {tiny_bars} bars, {tiny_calls} calls")
    print(f"  per call              {tiny_ns / 1000:8.2f} us, of which bars ~{tiny_bars * python_per_bar / 1000:.2f} us")

if __name__ == "__main__":
    main()
