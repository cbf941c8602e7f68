"""Sparse wake runs from Python: the cost of a quiet bar and of a wake-up.

Over one 1,000,000-bar, one-symbol market (runs interleaved, best of 5 each, since the figures of a
wake are small differences of whole runs):
1. the native tape run of an empty command tape (NativeExecutionRequestCore, score profile): the
   engine's own quiet bar;
2. run_sparse with a plan that never wakes: one wake-up, then one native gap over every other bar, so
   its time per bar is the quiet bar of a sparse run;
3. run_sparse with a timer every 1,000 bars (1,000 wake-ups), per bar;
4. run_sparse with a timer every bar: its time per bar beyond run 2 is the cost of one wake
   (projection, the on_wake and as_native_wire calls, wire reading, plan check, ingestion);
5. run with an on_bar_close that returns at once: its time per bar beyond run 2 is the cost of an
   every-bar callback.

On a loaded machine the wake figure is a small difference of two noisy totals: count instructions
instead (valgrind --tool=callgrind over shorter markets) for a stable comparison.

Run with the project's interpreter: .venv/bin/python bench/wake_run_bench.py
"""

import time

import numpy as np

from _corvane_native import FullPreparedMarketCore, NativeExecutionRequestCore, ReactiveNumericRunnerCore

BARS = 1_000_000
EVERY = 1_000
MINUTE_NS = 60_000_000_000
# Empty row lists as the empty tuple, which Python shares, so that a plan allocates only its own tuple.
QUIET_WIRE = (None, None, False, False, False, False, (), (), (), ())


def market():
    closes = (100.0 + (np.arange(BARS) % 17) * 0.01).reshape(BARS, 1)
    return FullPreparedMarketCore(np.arange(BARS, dtype=np.int64) * MINUTE_NS, closes.copy(), closes + 0.5,
                                  closes - 0.5, closes.copy(), np.full((BARS, 1), 1e9), np.zeros((BARS, 1)),
                                  np.zeros(BARS, dtype=bool))


def runner(prepared):
    one, zero = np.ones(1), np.zeros(1)
    return ReactiveNumericRunnerCore.from_prepared(
        prepared, one, np.full(1, 5.0), zero, zero, zero, zero, 1e7, 0.05, 0.0, False, 8, 1, True, False, False,
        False, False, False, 8, 65536, retain_account_paths=False, retain_command_rows=False,
        retain_callback_trace=False, retain_terminal_active_orders=False)


class Plan:
    __slots__ = ("wire",)

    def __init__(self, wire):
        self.wire = wire

    def as_native_wire(self):
        return self.wire


QUIET = Plan(QUIET_WIRE)


class NeverAgain:
    corvane_reactive_callback_binding_v1 = True

    def on_wake(self, context, out):
        return QUIET


class Timer:
    """Its own plan object: each wake replaces the wire it returns, so a wake allocates only that tuple."""

    corvane_reactive_callback_binding_v1 = True
    __slots__ = ("every", "wire")

    def __init__(self, every):
        self.every = every

    def on_wake(self, context, out):
        next_bar = context.bar_index + self.every
        self.wire = (next_bar, None, False, False, False, False, (), (), (), ()) if next_bar < BARS else QUIET_WIRE
        return self

    def as_native_wire(self):
        return self.wire


class EveryBar:
    corvane_reactive_callback_binding_v1 = True

    def on_bar_close(self, context, out):
        return None


def best_times(runs, rounds=5):
    """The best time of each run, the runs interleaved round after round so that drift hits them alike."""
    best = [float("inf")] * len(runs)
    for _ in range(rounds):
        for i, run in enumerate(runs):
            started = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - started)
    return best


def main():
    prepared = market()
    request = NativeExecutionRequestCore.from_command_tape(
        prepared, np.zeros(BARS + 1, dtype=np.int64), np.zeros((0, 16), dtype=np.int64), np.zeros((0, 3)),
        np.zeros(0, dtype=np.int64), np.ones(1), np.full(1, 5.0), np.zeros(1), 1e7, 0.05, 0.0, False)
    reactive = runner(prepared)

    def fresh(method, strategy):
        def run():
            reactive.reset()
            getattr(reactive, method)(strategy).consume()
        return run

    tape, quiet, sparse, dense, every = best_times([
        request.execute_typed, fresh("run_sparse", NeverAgain()), fresh("run_sparse", Timer(EVERY)),
        fresh("run_sparse", Timer(1)), fresh("run", EveryBar())])
    tape, quiet, sparse, dense, every = (t / BARS for t in (tape, quiet, sparse, dense, every))
    # Per wake and per callback: beyond the quiet bar, measured where every bar wakes or calls back, so
    # that the figure is not a small difference of two large totals.
    per_wake = dense - quiet
    per_callback = every - quiet
    print(f"native tape run, quiet bar:             {tape * 1e9:8.1f} ns")
    print(f"sparse run, quiet bar:                  {quiet * 1e9:8.1f} ns  ({quiet / tape:.2f}x the tape run)")
    print(f"sparse run, a wake every {EVERY} bars:     {sparse * 1e9:8.1f} ns per bar")
    print(f"sparse run, one wake beyond a quiet bar: {per_wake * 1e9:8.1f} ns")
    print(f"every-bar run, one callback beyond it:  {per_callback * 1e9:8.1f} ns  (wake / callback = "
          f"{per_wake / per_callback:.2f}x)")

if __name__ == "__main__":
    main()
