"""Candidate batch against separate runs: 64 candidates x 100,000 bars with sparse timer wakes.

Each candidate wakes every 500 to 1,500 bars (its own period) and trades one market order. The batch runs all
64 in one pass with one Python call per bar on which any candidate woke; the baseline runs the same 64
strategies one by one through ReactiveNumericRunnerCore's sparse mode. Prints the cost per candidate-bar of
both (best of 3) and their ratio. Run it pinned to one core, e.g. `taskset -c 2 .venv/bin/python bench/...`.
"""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from candidate_fixtures import CandidateWirePlans, WakePlan, batch_runner, market, single_runner, wire  # noqa: E402

N_BARS = 100_000
N_CANDIDATES = 64
PERIODS = [500 + (k * 997) % 1001 for k in range(N_CANDIDATES)]
SETTINGS = dict(retain_fills=False, retain_events=False, retain_account_paths=False, retain_command_rows=False,
                retain_callback_trace=False, account_mask=0, positions_enabled=False)


def next_wake(bar, period):
    nxt = bar + period
    return wire(next_bar=nxt if nxt < N_BARS else None)


class Batch:
    def on_wake_batch(self, context, out):
        bar = context.bar_index
        rows = []
        for candidate in context.candidate_ids.tolist():
            out.writer(candidate).market(0, 1 if bar % 2 == 0 else -1, 1.0)
            rows.append((candidate, next_wake(bar, PERIODS[candidate])))
        return CandidateWirePlans(rows)


class Alone:
    def __init__(self, period):
        self.period = period

    def on_wake(self, context, out):
        bar = context.bar_index
        out.market(0, 1 if bar % 2 == 0 else -1, 1.0)
        return WakePlan(next_wake(bar, self.period))


def best_of(repeats, run):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    prepared, _ = market(N_BARS, seed=1)
    batch = batch_runner(prepared, N_CANDIDATES, **SETTINGS)
    singles = [single_runner(prepared, **SETTINGS) for _ in range(N_CANDIDATES)]

    def run_batch():
        batch.reset()
        batch.run(Batch()).consume()

    def run_singles():
        for runner, period in zip(singles, PERIODS):
            runner.reset()
            runner.run_sparse(Alone(period)).consume()

    candidate_bars = N_BARS * N_CANDIDATES
    # Interleaved, so that both see the same machine load.
    batch_times, singles_times = [], []
    for _ in range(3):
        batch_times.append(best_of(1, run_batch))
        singles_times.append(best_of(1, run_singles))
    batch_s, singles_s = min(batch_times), min(singles_times)
    print(f"candidate batch, {N_CANDIDATES} x {N_BARS} bars: {batch_s * 1e9 / candidate_bars:.1f} ns per candidate-bar"
          f" ({batch_s * 1e3:.1f} ms)")
    print(f"{N_CANDIDATES} separate sparse runs:           {singles_s * 1e9 / candidate_bars:.1f} ns per candidate-bar"
          f" ({singles_s * 1e3:.1f} ms)")
    print(f"batch / separate: {batch_s / singles_s:.2f}")


if __name__ == "__main__":
    main()
