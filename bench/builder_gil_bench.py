"""How long each request builder holds the interpreter lock on a 1,000,000-bar one-symbol market.

A second thread steps as fast as it can and records the longest gap between two of its steps while a
builder runs: with a long switch interval it only steps when the lock is given up, so that gap is the
longest stretch the builder held the lock. Printed next to the builder's whole wall time (best of 3).

Run with the project's interpreter: .venv/bin/python bench/builder_gil_bench.py
"""

import sys
import threading
import time

import numpy as np

import _corvane_native as native

BARS = 1_000_000
MINUTE_NS = 60_000_000_000
NO_HANDLE = -1


def prepared_market():
    index = np.arange(BARS, dtype=np.float64)
    closes = (100.0 + 5.0 * np.sin(index * 0.001)).reshape(BARS, 1)
    return native.FullPreparedMarketCore(
        np.arange(BARS, dtype=np.int64) * MINUTE_NS, closes.copy(), closes + 0.5, closes - 0.5, closes.copy(),
        np.full((BARS, 1), 1e9), np.zeros((BARS, 1)), np.zeros(BARS, dtype=bool))


def sparse_tape():
    """A market order every 100 bars, alternating side."""
    bars = np.arange(1, BARS, 100)
    codes = np.zeros((len(bars), 16), dtype=np.int64)
    codes[:, 2] = np.where(np.arange(len(bars)) % 2 == 0, 1, -1)
    codes[:, 6:11] = NO_HANDLE
    values = np.zeros((len(bars), 3))
    values[:, 0] = 1.0
    ptr = np.searchsorted(bars, np.arange(BARS + 1), side="left").astype(np.int64)
    return ptr, codes, values, np.full(len(bars), -1, dtype=np.int64)


SETTINGS = (np.ones(1), np.full(1, 5.0), np.full(1, 0.0004), 1e6, 0.005, 0.0, False)


def longest_hold(call):
    """(longest lock hold in ms, wall ms) of one call."""
    state = {"stop": False, "last": 0.0, "gap": 0.0}

    def spin():
        state["last"] = time.perf_counter()
        while True:
            now = time.perf_counter()
            state["gap"] = max(state["gap"], now - state["last"])
            state["last"] = now
            if state["stop"]:
                break
            time.sleep(0)

    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.01)
    state["gap"] = 0.0
    start = time.perf_counter()
    call()
    wall = time.perf_counter() - start
    # The spinner's step after the call closes a gap the call held to its end.
    state["stop"] = True
    spinner.join()
    return state["gap"] * 1e3, wall * 1e3


def main():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    prepared = prepared_market()
    template = native.NativeExecutionTemplateCore.from_prepared(prepared, *SETTINGS)
    tape = sparse_tape()
    nan = np.full(BARS, np.nan)
    side = np.zeros(BARS, dtype=np.int8)
    side[::100] = 1
    intrabar = dict(
        prepared=prepared, entry_side=side, entry_size=np.ones(BARS), stop_value=nan, take_profit_value=nan,
        trailing_value=nan, exit_long=np.zeros(BARS, dtype=bool), exit_short=np.zeros(BARS, dtype=bool),
        level_mode=1, initial_capital=10_000.0, leverage=1.0, maintenance_ratio=0.0, margin_buffer=0.0,
        contract_size=1.0, fee_rate=0.0, slippage_rate=0.0, sizing_mode=1, fixed_notional=0.0,
        equity_fraction=0.0, risk_fraction=0.0, qty_step=0.0, min_qty=0.0, min_notional=0.0, tick_size=0.0,
        bar_timestamp_semantics=1, same_bar_policy=1, take_profit_gap_policy=1, close_on_last_bar=True)
    session = native.FullReactiveSessionCore.from_prepared(prepared, *SETTINGS)
    program = native.NativeStrategyProgramCore(0, quantity=1.0, threshold=0.5)
    signals = np.sign(np.sin(np.arange(BARS) * 0.01)).reshape(1, BARS)
    calls = [
        ("(no native call: sleep 0.1 s, the probe's floor)", lambda: time.sleep(0.1)),
        ("NativeExecutionTemplateCore.from_prepared",
         lambda: native.NativeExecutionTemplateCore.from_prepared(prepared, *SETTINGS)),
        ("NativeExecutionTemplateCore.window", lambda: template.window(1, BARS)),
        ("NativeExecutionRequestCore.from_command_tape",
         lambda: native.NativeExecutionRequestCore.from_command_tape(prepared, *tape, *SETTINGS)),
        ("NativeIntrabarRequestCore.from_prepared", lambda: native.NativeIntrabarRequestCore.from_prepared(**intrabar)),
        ("FullReactiveSessionCore.run_ir_batch_score", lambda: session.run_ir_batch_score(program, signals)),
    ]
    print(f"{'call (1,000,000 bars, 1 symbol)':48s} {'lock held ms':>12s} {'wall ms':>9s}")
    for name, call in calls:
        figures = sorted(longest_hold(call) for _ in range(3))
        hold, wall = figures[1][0], min(f[1] for f in figures)
        print(f"{name:48s} {hold:12.1f} {wall:9.1f}")
    sys.setswitchinterval(previous)


if __name__ == "__main__":
    main()
