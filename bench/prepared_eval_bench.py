"""Prepared evaluation on the worker pool: jobs per second and speed-up by worker count.

2,000 bindings of five request kinds (a command tape, a strategy program, a direct target, a
shared-portfolio target and an intrabar bracket), each over 50,000 one-symbol bars, scored in one
execute_score call per pool size. Each kind is built once and bound 400 times, so the jobs share
their requests. The best of `--repeat` calls is reported, with the speed-up over one worker.

Run with the project's interpreter: .venv/bin/python bench/prepared_eval_bench.py [--workers 1 2 4 8]
On a shared machine pass only the worker counts you may use (the speed-up needs free cores). For a
stable per-job figure, run two sizes under callgrind and divide the difference in instructions by the
difference in jobs: --workers 1 --repeat 1 --bindings 20, then --bindings 120.
"""

import argparse
import time

import numpy as np

import _corvane_native as native

BARS = 50_000
BINDINGS = 2_000
MINUTE_NS = 60_000_000_000
NO_HANDLE = -1


def market():
    index = np.arange(BARS, dtype=np.float64)
    closes = (100.0 + 5.0 * np.sin(index * 0.001)).reshape(BARS, 1)
    return native.FullPreparedMarketCore(
        np.arange(BARS, dtype=np.int64) * MINUTE_NS, closes.copy(), closes + 0.5, closes - 0.5, closes.copy(),
        np.full((BARS, 1), 1e9), np.zeros((BARS, 1)), np.zeros(BARS, dtype=bool))


def settings():
    return np.ones(1), np.full(1, 5.0), np.full(1, 0.0005), 100_000.0, 0.005, 0.0, False


def command_tape(prepared):
    """A market order every 100 bars, alternating buy and sell."""
    order_bars = np.arange(1, BARS, 100, dtype=np.int64)
    n = len(order_bars)
    codes = np.zeros((n, 16), dtype=np.int64)
    codes[:, 2] = np.where((order_bars // 100) % 2 == 0, 1, -1)
    codes[:, 6] = order_bars
    codes[:, 7:11] = NO_HANDLE
    values = np.zeros((n, 3))
    values[:, 0] = 1.0
    ptr = np.concatenate(([0], np.cumsum(np.bincount(order_bars, minlength=BARS)))).astype(np.int64)
    return native.NativeExecutionRequestCore.from_command_tape(
        prepared, ptr, codes, values, np.full(n, -1, dtype=np.int64), *settings())


def strategy_program(prepared):
    signal = np.sin(np.arange(BARS, dtype=np.float64) / 50.0)
    return native.NativeExecutionRequestCore.from_strategy_ir(
        prepared, native.NativeStrategyProgramCore(0), signal, *settings())


def targets():
    return np.where(np.sin(np.arange(BARS, dtype=np.float64) / 200.0) > 0, 2.0, -1.0).reshape(BARS, 1)


def intrabar(prepared):
    side = np.zeros(BARS, dtype=np.int8)
    side[::500] = 1
    nan = np.full(BARS, np.nan)
    exits = np.zeros(BARS, dtype=bool)
    exits[250::500] = True
    return native.NativeIntrabarRequestCore.from_prepared(
        prepared=prepared, entry_side=side, entry_size=np.ones(BARS), stop_value=nan, take_profit_value=nan,
        trailing_value=nan, exit_long=exits, exit_short=np.zeros(BARS, dtype=bool), level_mode=1,
        initial_capital=100_000.0, leverage=1.0, maintenance_ratio=0.0, margin_buffer=0.0, contract_size=1.0,
        fee_rate=0.0005, slippage_rate=0.0, sizing_mode=1, fixed_notional=0.0, equity_fraction=0.0,
        risk_fraction=0.0, qty_step=0.0, min_qty=0.0, min_notional=0.0, tick_size=0.0, bar_timestamp_semantics=1,
        same_bar_policy=1, take_profit_gap_policy=1, close_on_last_bar=True, output_profile=0)


def requests():
    prepared = market()
    template = native.NativeExecutionTemplateCore.from_prepared(prepared, *settings())
    return [
        (command_tape(prepared), "static_command_tape"),
        (strategy_program(prepared), "strategy_ir"),
        (native.NativeTargetExecutionRequestCore.from_template(template, targets()), "target_units"),
        (native.NativeSharedPortfolioTargetRequestCore.from_template(template, targets()), "shared_portfolio_target"),
        (intrabar(prepared), "single_symbol_intrabar"),
    ]


def score(workers, kinds, repeat, count):
    runtime = native.NativePreparedEvaluationRuntimeCore(workers=workers)
    bindings = [
        runtime.bind(request, workload, candidate_id=i, fold_id=i % 5, estimated_cost=1 + kind)
        for i in range(count)
        for kind, (request, workload) in [(i % len(kinds), kinds[i % len(kinds)])]
    ]
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        matrix = runtime.execute_score(bindings)
        best = min(best, time.perf_counter() - start)
    statuses = matrix.score_columns()[3]
    assert matrix.rows == count and int(statuses.max()) == 0, matrix.errors()
    runtime.close()
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--bindings", type=int, default=BINDINGS, help="fewer for an instruction count under callgrind")
    options = parser.parse_args()
    kinds = requests()
    print(f"prepared evaluation: {options.bindings} bindings of {len(kinds)} kinds over {BARS} bars, best of "
          f"{options.repeat}")
    single = None
    for workers in options.workers:
        seconds = score(workers, kinds, options.repeat, options.bindings)
        if workers == 1:
            single = seconds
        speedup = "" if single is None else f"  speed-up {single / seconds:5.2f}x ({single / seconds / workers:4.2f} per worker)"
        print(f"  workers={workers}: {options.bindings / seconds:9.1f} jobs/s  {seconds * 1e3:9.1f} ms/batch{speedup}")


if __name__ == "__main__":
    main()
