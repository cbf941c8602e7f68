"""ReactiveNumericRunnerCore every-bar runs over a million bars with a strategy that returns at once.

Prints, best of three, the run time per bar and the native overhead per callback bar: the run time minus
the time of the same number of bare calls of the strategy's on_bar_close with the same two arguments
(made from C by map(), so the baseline carries no Python loop). Runs with every retention off (the
runner's own cost) and with the default retention (account paths and callback trace kept), under both
callback bindings and both interpreter-lock policies.

Instruction counts and native allocations per bar come from runs of two lengths under valgrind: the
difference of the totals divided by the difference of bars, for --once (a pinned run without retention)
and for --baseline (the same market and bare calls, no run); their difference is the runner's own cost.
Allocations are memcheck's "total heap usage" (Python's small objects come from its own allocator and
are not counted there):
    valgrind --tool=callgrind .venv/bin/python bench/numeric_runner_bench.py --bars 20000 --once
    valgrind --tool=memcheck .venv/bin/python bench/numeric_runner_bench.py --bars 40000 --baseline
Run with the project's interpreter: .venv/bin/python bench/numeric_runner_bench.py
"""

import argparse
import collections
import itertools
import time

import numpy as np

import _corvane_native as native

MINUTE_NS = 60_000_000_000


def prepared_market(bars):
    closes = (100.0 + np.sin(np.arange(bars) * 0.001)).reshape(bars, 1)
    return native.FullPreparedMarketCore(
        np.arange(bars, dtype=np.int64) * MINUTE_NS, closes, closes + 0.5, closes - 0.5, closes,
        np.full_like(closes, 1e9), np.zeros_like(closes), np.zeros(bars, dtype=bool))


def runner_over(prepared, retain):
    return native.ReactiveNumericRunnerCore.from_prepared(
        prepared, np.ones(1), np.full(1, 5.0), np.full(1, 0.0005), np.zeros(1), np.zeros(1), np.zeros(1),
        1e6, 0.05, 0.0, False, 8, 1, True, False, False, False, False, False, 8, 1024,
        retain_account_paths=retain, retain_command_rows=retain, retain_callback_trace=retain,
        retain_terminal_active_orders=retain)


class Dynamic:
    def on_bar_close(self, context, out):
        return None


class Pinned(Dynamic):
    corvane_reactive_callback_binding_v1 = True


def best_of(repeats, work):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def bare_calls(strategy, bars):
    """The same number of on_bar_close calls with two arguments, made from C."""
    method = strategy.on_bar_close
    collections.deque(map(method, itertools.repeat(None, bars), itertools.repeat(None, bars)), maxlen=0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bars", type=int, default=1_000_000)
    parser.add_argument("--once", action="store_true", help="one pinned run without retention (for valgrind)")
    parser.add_argument("--baseline", action="store_true",
                        help="the market and the bare calls of --once without the run (for valgrind)")
    options = parser.parse_args()
    bars = options.bars
    prepared = prepared_market(bars)
    if options.once or options.baseline:
        runner = runner_over(prepared, False)
        if options.once:
            runner.run(Pinned()).consume()
        else:
            bare_calls(Pinned(), bars)
        return
    repeats = 3
    baseline = {kind: best_of(repeats, lambda kind=kind: bare_calls(kind(), bars)) for kind in (Dynamic, Pinned)}
    print(f"bars: {bars}; bare on_bar_close calls: {baseline[Dynamic] / bars * 1e9:.1f} ns per call")
    for retain in (False, True):
        for kind in (Pinned, Dynamic):
            for policy in ("held_for_session", "release_between_callbacks"):
                runner = runner_over(prepared, retain)
                result = {}

                def one_run(runner=runner, kind=kind, policy=policy):
                    runner.reset()
                    result.update(runner.run(kind(), gil_policy=policy).consume())

                elapsed = best_of(repeats, one_run)
                assert result["python_callback_calls"] == bars
                per_bar = elapsed / bars * 1e9
                overhead = (elapsed - baseline[kind]) / bars * 1e9
                print(f"retention {'on ' if retain else 'off'} {kind.__name__:7s} {policy:26s} "
                      f"run {per_bar:7.1f} ns/bar  native overhead {overhead:6.1f} ns/bar  "
                      f"engine {result['engine_ns'] / bars:5.1f} ns/bar")


if __name__ == "__main__":
    main()
