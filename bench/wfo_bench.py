"""Walk-forward scoring through NativeWfoRuntimeV2.

Scores 64 candidates over 8 folds of a 50,000-bar market (every fold tests 5,555 bars) with 1, 2, 4
and 8 workers, best of three batches each, and prints tasks per second, the speed-up over one worker
the CPU time per task (all threads) and whether every row column equals the one-worker matrix. Pass worker counts to run only those:
  .venv/bin/python bench/wfo_bench.py 1 2 4
"""

import os

# NumPy's BLAS threads would spin beside the workers and take the cores they are measured on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import resource  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import _corvane_native as native  # noqa: E402
from ir_batch_bench import ACCOUNT, random_walk_market  # noqa: E402

BARS = 50_000
CANDIDATES = 64
FOLDS = 8
SEGMENT = BARS // (FOLDS + 1)
ROW_COLUMNS = ["candidate_id", "fold_id", "status", "final_equity", "fold_return", "fold_sharpe", "fold_sortino",
               "max_drawdown", "turnover", "total_fee", "total_funding", "fill_rate", "fill_count",
               "rejected_count", "liquidated", "request_fingerprint", "terminal_fingerprint", "error_slot"]


def template():
    return native.NativeExecutionTemplateCore.from_prepared(random_walk_market(BARS), *ACCOUNT)


def folds():
    """Anchored walk-forward: fold k trains on segment k and tests on segment k + 1."""
    rows = [[k, 0, k * SEGMENT, (k + 1) * SEGMENT, (k + 1) * SEGMENT, (k + 2) * SEGMENT] for k in range(FOLDS)]
    return np.array(rows, dtype=np.uint32)


def cpu_seconds():
    """User and system time of every thread of the process: unlike wall time, other loads on the machine
    barely move it, so its growth with the worker count shows contention inside the pool."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def rows_of(matrix):
    data = matrix.as_dict()
    return {key: np.asarray(data[key]) for key in ROW_COLUMNS}


def same(a, b):
    return all(np.array_equal(a[key], b[key], equal_nan=a[key].dtype.kind == "f") for key in ROW_COLUMNS)


def main(worker_counts):
    rng = np.random.default_rng(5)
    # Slow-moving signals: a position change every few hundred bars.
    signals = np.sign(np.sin(np.arange(BARS) / rng.uniform(50.0, 500.0, (CANDIDATES, 1))))
    ids = np.arange(CANDIDATES, dtype=np.uint64)
    program = native.NativeStrategyProgramCore(0, quantity=1.0, threshold=0.5)
    shared_template = template()
    tasks = CANDIDATES * FOLDS
    print(f"{CANDIDATES} candidates x {FOLDS} folds ({tasks} tasks of {SEGMENT} bars) over {BARS} bars")
    reference = None
    base_rate = None
    for workers in worker_counts:
        runtime = native.NativeWfoRuntimeV2.from_template(shared_template, program, folds(), workers=workers)
        batch = runtime.prepare_shared(ids, signals)
        best = float("inf")
        cpu = float("inf")
        for _ in range(3):
            start, start_cpu = time.perf_counter(), cpu_seconds()
            matrix = runtime.score_prepared(batch)
            best = min(best, time.perf_counter() - start)
            cpu = min(cpu, cpu_seconds() - start_cpu)
        rows = rows_of(matrix)
        if reference is None:
            reference = rows
        rate = tasks / best
        base_rate = base_rate or (rate if workers == worker_counts[0] else None)
        speed_up = rate / base_rate if base_rate else float("nan")
        completed = int(np.count_nonzero(rows["status"] == 0))
        print(f"workers={workers}: {best * 1e3:8.1f} ms  {rate:8.1f} tasks/s  speed-up {speed_up:4.2f}x "
              f"({speed_up / workers:4.2f} per worker)  cpu {cpu / tasks * 1e6:6.1f} us/task  completed {completed}/{tasks}  "
              f"identical to workers={worker_counts[0]}: {same(rows, reference)}")
        runtime.close()


if __name__ == "__main__":
    main([int(arg) for arg in sys.argv[1:]] or [1, 2, 4, 8])
