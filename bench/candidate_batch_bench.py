"""Candidate batch against separate runs: 64 candidates x 100,000 bars with sparse timer wakes.

Each candidate trades one market order at every wake and wakes again on its timer. Two cadences:
"staggered" (each candidate its own period of 500 to 1,500 bars, so wakes seldom share a bar) and "shared"
(every candidate every 1,000 bars, as in a parameter sweep of one strategy). The batch runs all 64 in one
pass with one Python call per bar on which any candidate woke; the baseline runs the same 64 strategies one
by one through ReactiveNumericRunnerCore's sparse mode. Prints the cost per candidate-bar of both (best of 3,
interleaved) and their ratio. Run it pinned to one core: `taskset -c 2 .venv/bin/python bench/...`.
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from candidate_fixtures import CandidateWirePlans, WakePlan, batch_runner, market, single_runner, wire  # noqa: E402

N_BARS = 100_000
N_CANDIDATES = 64
CADENCES = {
    "staggered": [500 + (k * 997) % 1001 for k in range(N_CANDIDATES)],
    "shared": [1_000] * N_CANDIDATES,
}
SETTINGS = dict(retain_fills=False, retain_events=False, retain_account_paths=False, retain_command_rows=False,
                retain_callback_trace=False, account_mask=0, positions_enabled=False)


def next_wake(bar, period):
    nxt = bar + period
    return wire(next_bar=nxt if nxt < N_BARS else None)


def side(bar, candidate):
    return 1 if (bar // 1_000 + candidate) % 2 == 0 else -1


class Batch:
    def __init__(self, periods):
        self.periods = periods

    def on_wake_batch(self, context, out):
        bar = context.bar_index
        rows = []
        for candidate in context.candidate_ids.tolist():
            out.writer(candidate).market(0, side(bar, candidate), 1.0 + candidate % 4)
            rows.append((candidate, next_wake(bar, self.periods[candidate])))
        return CandidateWirePlans(rows)


class Alone:
    def __init__(self, candidate, period):
        self.candidate, self.period = candidate, period

    def on_wake(self, context, out):
        bar = context.bar_index
        out.market(0, side(bar, self.candidate), 1.0 + self.candidate % 4)
        return WakePlan(next_wake(bar, self.period))


def timed(run):
    started = time.perf_counter()
    run()
    return time.perf_counter() - started


def main():
    prepared, _ = market(N_BARS, seed=1)
    batch = batch_runner(prepared, N_CANDIDATES, **SETTINGS)
    singles = [single_runner(prepared, **SETTINGS) for _ in range(N_CANDIDATES)]
    candidate_bars = N_BARS * N_CANDIDATES
    for name, periods in CADENCES.items():
        def run_batch():
            batch.reset()
            batch.run(Batch(periods)).consume()

        def run_singles():
            for candidate, (runner, period) in enumerate(zip(singles, periods)):
                runner.reset()
                runner.run_sparse(Alone(candidate, period)).consume()

        # Interleaved, so that both see the same machine load.
        batch_s = singles_s = float("inf")
        for _ in range(3):
            batch_s = min(batch_s, timed(run_batch))
            singles_s = min(singles_s, timed(run_singles))
        print(f"{name} wakes: candidate batch {batch_s * 1e9 / candidate_bars:.1f} ns per candidate-bar "
              f"({batch_s * 1e3:.1f} ms); {N_CANDIDATES} separate sparse runs "
              f"{singles_s * 1e9 / candidate_bars:.1f} ns ({singles_s * 1e3:.1f} ms); "
              f"batch / separate {batch_s / singles_s:.2f}")


if __name__ == "__main__":
    main()
