"""Building walk-forward fold plans: NativeWfoRuntimeV2.from_template and NativeTargetWfoRuntimeV2.from_template.

Builds plans of 50,000, 200,000 and 1,000,000 causal folds (ids shuffled; 4-bar test windows at varied
starts of a 64-bar market), best of three per size, and prints the build time, the time per fold and,
per runtime, the ratio of the 200,000-fold time to the 50,000-fold time (4 when the build is linear).
Every fold's test window becomes a template of its own, fingerprinted over the window's bars, so the
time per fold grows with the window; the fold id check is one hash-set insertion per fold. The signal
runtime's workers build their per-fold sessions after from_template returns; that time is not counted.
Pass fold counts to run only those:
  .venv/bin/python bench/fold_plan_bench.py 50000 200000
"""

import sys
import time

import numpy as np

import _corvane_native as native

BARS = 64
WINDOW = 4
SIZES = [50_000, 200_000, 1_000_000]


def template():
    closes = 100.0 + np.sin(np.arange(BARS) / 5.0)
    timestamps = np.arange(BARS, dtype=np.int64) * 60_000_000_000
    column = closes.reshape(-1, 1)
    market = native.FullPreparedMarketCore(timestamps, column, column * 1.01, column * 0.99, column,
                                           np.full_like(column, 1e6), np.zeros_like(column), np.zeros(BARS, bool))
    return native.NativeExecutionTemplateCore.from_prepared(market, np.ones(1), np.full(1, 5.0), np.full(1, 0.001),
                                                            10_000.0, 0.0, 0.0, False)


def folds(count, rng):
    """Folds training on [0, start) and testing on [start, start + WINDOW), ids a shuffled permutation."""
    starts = rng.integers(1, BARS - WINDOW + 1, count)
    rows = np.zeros((count, 6), dtype=np.uint32)
    rows[:, 0] = rng.permutation(count)
    rows[:, 3], rows[:, 4], rows[:, 5] = starts, starts, starts + WINDOW
    return rows


def best_of_three(build, plan):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        runtime = build(plan)
        best = min(best, time.perf_counter() - start)
        runtime.close()
        del runtime
    return best


def main(sizes):
    shared = template()
    program = native.NativeStrategyProgramCore(0, quantity=1.0, threshold=0.5)
    runtimes = {
        "NativeWfoRuntimeV2.from_template": lambda plan: native.NativeWfoRuntimeV2.from_template(shared, program, plan),
        "NativeTargetWfoRuntimeV2.from_template": lambda plan: native.NativeTargetWfoRuntimeV2.from_template(shared,
                                                                                                             plan),
    }
    rng = np.random.default_rng(11)
    plans = {size: folds(size, rng) for size in sizes}
    print(f"fold plans of {WINDOW}-bar test windows over {BARS} bars, best of 3 builds")
    for name, build in runtimes.items():
        times = {}
        for size in sizes:
            times[size] = best_of_three(build, plans[size])
            print(f"  {name:<40} {size:>9,} folds {times[size]:8.3f} s {times[size] / size * 1e9:8.0f} ns/fold")
        if 50_000 in times and 200_000 in times:
            print(f"  {name:<40} 200,000 / 50,000 folds: {times[200_000] / times[50_000]:.2f}x")


if __name__ == "__main__":
    main([int(arg) for arg in sys.argv[1:]] or SIZES)
