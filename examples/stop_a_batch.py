"""Stopping a long walk-forward batch with Ctrl-C.

    python examples/stop_a_batch.py

A walk-forward batch (`NativeWfoRuntimeV2.score_prepared`) runs natively on the runtime's worker threads
with the interpreter lock released. The interpreter handles Ctrl-C (SIGINT) only between bytecodes of the
main thread, so a batch called from the main thread runs to its end first: the KeyboardInterrupt comes
when the call returns, before its matrix is assigned, so the work is lost. The remedy is to run the batch in a
worker thread and wait for it from the main thread; Ctrl-C then interrupts the wait at once, and the
handler calls the runtime's `cancel()`. The workers finish the task they hold and take no more; every task
not yet started comes back as a row of status 7 (cancelled) with NaN metrics.

The example shows both, on a seeded random walk of 20,000 one-minute bars: 200 momentum candidates
(the sign of the move over the last k bars, k = 1..200) scored over 501 rolling folds: 100,200 tasks,
several seconds of work for four workers. It presses Ctrl-C itself: a timer thread sends SIGINT to the
process, as a terminal does. (`signal.raise_signal` or `_thread.interrupt_main()` called from another
thread would not wake a main thread blocked in `join()`; a process-directed SIGINT does.)

1. An 8-candidate batch in the main thread, Ctrl-C after 0.1 s: the interrupt arrives only when every
   task has run.
2. The full batch in a worker thread, Ctrl-C after 0.5 s: `cancel()` ends it within milliseconds; the
   rows that ran keep their scores, the rest are status 7.
3. The cancellation stays set: the next batch is all status 7 until `clear_cancellation()` (or `reset()`).
"""

import os
import signal
import threading
import time

import numpy as np

import _corvane_native as native

BARS = 20_000
MINUTE_NS = 60_000_000_000
TRAIN, TEST, STEP = 5_000, 5_000, 20  # rolling folds: train bars, test bars, start-to-start distance
LOOKBACKS = np.arange(1, 201)  # one candidate per momentum lookback, in bars
SMALL_BATCH = 8  # candidates of the main-thread batch in step 1
WORKERS = 4
QUANTITY = 1.0  # units held long or short
CAPITAL, LEVERAGE, FEE_RATE, SLIPPAGE, MAINTENANCE = 100_000.0, 5.0, 0.0004, 0.0001, 0.05
CTRL_C_IN_MAIN_THREAD_AFTER = 0.1  # seconds
CTRL_C_IN_WORKER_THREAD_AFTER = 0.5  # seconds
OK, CANCELLED = 0, 7  # row statuses


def synthetic_market(seed=11):
    rng = np.random.default_rng(seed)
    closes = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, BARS)))[:, None]
    opens = np.vstack([closes[:1], closes[:-1]])
    highs, lows = np.maximum(opens, closes) * 1.0005, np.minimum(opens, closes) * 0.9995
    timestamps = np.arange(BARS, dtype=np.int64) * MINUTE_NS
    market = native.FullPreparedMarketCore(timestamps, opens, highs, lows, closes, np.full_like(closes, 1e6),
                                           np.zeros_like(closes), np.zeros(BARS, dtype=bool))
    return market, closes[:, 0]


def rolling_folds():
    """(fold_id, warm-up start, train start, train end, test start, test end) per fold, as uint32. A task
    runs the candidate on its fold's test range alone; the other bounds only have to be causal."""
    starts = range(0, BARS - TRAIN - TEST + 1, STEP)
    return np.array([[i + 1, 0, s, s + TRAIN, s + TRAIN, s + TRAIN + TEST] for i, s in enumerate(starts)],
                    dtype=np.uint32)


def momentum_signals(closes):
    """Row k-1: the sign of the move over the k bars before each bar. A signal at bar t is the target the
    account trades to at bar t, so it may use closes up to bar t-1 only."""
    signals = np.zeros((len(LOOKBACKS), BARS))
    for row, k in enumerate(LOOKBACKS):
        signals[row, k + 1:] = np.sign(closes[k:-1] - closes[:-k - 1])
    return signals


def send_ctrl_c_after(seconds):
    """What a terminal does on Ctrl-C: SIGINT to the process, which the main thread handles."""
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def statuses(matrix):
    values, counts = np.unique(np.asarray(matrix.status), return_counts=True)
    return {int(v): int(c) for v, c in zip(values, counts)}


def ctrl_c_in_the_main_thread(runtime, batch):
    """Step 1: the interrupt waits for the native call to return."""
    tasks = batch.rows * runtime.diagnostics()["fold_count"]
    before = runtime.diagnostics()["completed_tasks"]
    matrix = None
    ctrl_c = send_ctrl_c_after(CTRL_C_IN_MAIN_THREAD_AFTER)
    started = time.perf_counter()
    try:
        matrix = runtime.score_prepared(batch)
        ctrl_c.join()  # reached only if the batch ended before Ctrl-C (the assertion below then fails)
    except KeyboardInterrupt:
        seen_after = time.perf_counter() - started
    ran = runtime.diagnostics()["completed_tasks"] - before
    print(f"1. main thread: {batch.rows} candidates x {tasks // batch.rows} folds = {tasks:,} tasks; Ctrl-C at "
          f"{CTRL_C_IN_MAIN_THREAD_AFTER:.1f} s seen at {seen_after:.2f} s, after {ran:,} of {tasks:,} tasks ran; "
          f"matrix lost: {matrix is None}")
    assert ran == tasks and seen_after > CTRL_C_IN_MAIN_THREAD_AFTER


def ctrl_c_with_the_batch_in_a_worker_thread(runtime, batch):
    """Step 2: the main thread only waits, so Ctrl-C reaches it at once and cancels the batch."""
    tasks = batch.rows * runtime.diagnostics()["fold_count"]
    outcome = {}
    worker = threading.Thread(target=lambda: outcome.setdefault("matrix", runtime.score_prepared(batch)))
    send_ctrl_c_after(CTRL_C_IN_WORKER_THREAD_AFTER)
    started = time.perf_counter()
    worker.start()
    try:
        worker.join()
    except KeyboardInterrupt:
        cancelled_at = time.perf_counter()
        runtime.cancel()
        worker.join()
    stopped_at = time.perf_counter()
    matrix = outcome["matrix"]
    counts = statuses(matrix)
    print(f"2. worker thread: {tasks:,} tasks on {WORKERS} workers; Ctrl-C at {cancelled_at - started:.2f} s, "
          f"batch returned {1000 * (stopped_at - cancelled_at):.1f} ms after cancel()")
    print(f"   row statuses {counts}: {counts.get(OK, 0):,} tasks ran and kept their scores, "
          f"{counts.get(CANCELLED, 0):,} never started")
    cancelled = np.asarray(matrix.status) == CANCELLED
    assert len(matrix.status) == tasks and set(counts) <= {OK, CANCELLED} and cancelled.any()
    assert np.isnan(np.asarray(matrix.final_equity)[cancelled]).all()
    assert not np.isnan(np.asarray(matrix.final_equity)[~cancelled]).any()
    assert stopped_at - cancelled_at < 1.0


def cancellation_stays_set(runtime, batch):
    """Step 3: a cancelled runtime answers every later batch with cancelled rows until it is cleared."""
    after_cancel = statuses(runtime.score_prepared(batch))
    runtime.clear_cancellation()
    after_clear = statuses(runtime.score_prepared(batch))
    print(f"3. next batch while cancelled: {after_cancel}; after clear_cancellation(): {after_clear}")
    assert set(after_cancel) == {CANCELLED} and set(after_clear) == {OK}


def main():
    market, closes = synthetic_market()
    template = native.NativeExecutionTemplateCore.from_prepared(
        market, np.ones(1), np.full(1, LEVERAGE), np.full(1, FEE_RATE), CAPITAL, MAINTENANCE, SLIPPAGE, False)
    program = native.NativeStrategyProgramCore(0, quantity=QUANTITY)  # signal_target: trade to the signal's side
    runtime = native.NativeWfoRuntimeV2.from_template(template, program, rolling_folds(), workers=WORKERS)
    candidate_ids = LOOKBACKS.astype(np.uint64)
    signals = momentum_signals(closes)
    full = runtime.prepare_shared(candidate_ids, signals)
    small = runtime.prepare_shared(candidate_ids[:SMALL_BATCH], signals[:SMALL_BATCH])
    try:
        ctrl_c_in_the_main_thread(runtime, small)
        ctrl_c_with_the_batch_in_a_worker_thread(runtime, full)
        cancellation_stays_set(runtime, small)
    finally:
        runtime.close()


if __name__ == "__main__":
    main()
