"""Strategy-IR runs through FullReactiveSessionCore.

Prints the per-bar time of one run_ir_score over 100,000 bars, then the per-scenario-bar time of
run_ir_batch_score over 32 scenarios with 1, 4 and as many workers as the machine has cores.
Run with the project's interpreter: .venv/bin/python bench/ir_batch_bench.py
"""

import os
import time

import numpy as np

import _corvane_native as native

BARS = 100_000
SCENARIOS = 32
MINUTE_NS = 60_000_000_000


def random_walk_market(bars=BARS):
    """One symbol of minute bars drifting as a random walk around 100 (the walk-forward bench shares it)."""
    rng = np.random.default_rng(3)
    closes = (100.0 + np.cumsum(rng.normal(0.0, 0.1, bars))).reshape(bars, 1)
    return native.FullPreparedMarketCore(
        np.arange(bars, dtype=np.int64) * MINUTE_NS, closes, closes + 0.05, closes - 0.05, closes,
        np.full_like(closes, 1e9), np.zeros_like(closes), np.zeros(bars, dtype=bool))


# Contract sizes, leverages and fee rates of the one symbol, then capital, maintenance ratio, slippage
# and funding.
ACCOUNT = (np.ones(1), np.full(1, 5.0), np.full(1, 0.0005), 1e6, 0.01, 0.0001, False)


def session():
    return native.FullReactiveSessionCore.from_prepared(random_walk_market(), *ACCOUNT)


def main():
    rng = np.random.default_rng(5)
    # Slow-moving signals: a position change every few hundred bars.
    signals = np.sign(np.sin(np.arange(BARS) / rng.uniform(50.0, 500.0, (SCENARIOS, 1))))
    program = native.NativeStrategyProgramCore(0, quantity=1.0, threshold=0.5)
    live = session()

    start = time.perf_counter()
    live.run_ir_score(program, signals[0].copy())
    print(f"run_ir_score: {(time.perf_counter() - start) / BARS * 1e9:.1f} ns/bar")

    for workers in sorted({1, 4, os.cpu_count() or 1}):
        start = time.perf_counter()
        live.run_ir_batch_score(program, signals, workers=workers)
        elapsed = time.perf_counter() - start
        print(f"run_ir_batch_score workers={workers}: {elapsed / (BARS * SCENARIOS) * 1e9:.1f} ns/scenario-bar")


if __name__ == "__main__":
    main()
