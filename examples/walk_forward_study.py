"""A walk-forward study: candidates scored over rolling folds, a winner per fold chosen on its training
window, and the winners audited out of sample under the scored batch's intent fingerprint.

    python examples/walk_forward_study.py

The market is a seeded random walk of daily bars whose drift turns slowly (so that trends exist). The
candidates are signal_target strategy programs: flat, always long, always short, and moving-average
crossovers of several lengths, each decided at a bar's close and traded at the next bar's open (the
signal is shifted by one bar and the template uses event_lifecycle_v3_next_open). One more candidate makes
a parameter mistake (a negative quantity, meant to flip a crossover); it is refused row by row, with its
message in the matrix's `errors`, while the other candidates are scored.

The study:
1. One batch of signals is prepared once; its intent fingerprint identifies exactly what is scored.
2. A second runtime, whose folds test the training windows of the walk-forward plan, scores the batch
   in sample; the caller picks each fold's winner by Sharpe ratio (the runtime runs and scores test
   windows only: choosing on the training range is the caller's job).
3. The walk-forward runtime scores every candidate out of sample and prints each row's status.
4. The winners are audited out of sample with the fingerprint recorded at step 1; the audit rows equal
   the scored ones, and a batch prepared from other signals is refused.
"""

import numpy as np

import _corvane_native as native

N_FOLDS = 5
WARMUP, TRAIN, TEST = 200, 360, 90  # bars: the slowest average's length, training and test windows
N_BARS = WARMUP + TRAIN + N_FOLDS * TEST
SEED = 5
DAY_NS = 86_400_000_000_000
CAPITAL, LEVERAGE, FEE_RATE, SLIPPAGE, MAINTENANCE = 100_000.0, 5.0, 0.0005, 0.0001, 0.05
QUANTITY = 500.0  # units per position (about half the capital at the starting price of 100)
NEXT_OPEN = 3  # event contract: the commands of bar t fill at bar t's open
SIGNAL_TARGET = 0
WORKERS = 4
CROSSOVERS = {10: (5, 20), 11: (10, 50), 12: (20, 100), 13: (50, 200)}  # candidate id: (fast, slow)
FLIPPED = 90  # the candidate with the parameter mistake
NO_SLOT = 2**32 - 1  # error_slot of a row without a message
STATUS_NAMES = {0: "completed", 2: "failed_before_run", 5: "liquidated", 7: "cancelled", 8: "not_run",
                9: "run_failed"}


def synthetic_market():
    rng = np.random.default_rng(SEED)
    drift = 0.0015 * np.sin(np.arange(N_BARS) * 2.0 * np.pi / 400.0 + rng.uniform(0.0, 2.0 * np.pi))
    closes = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.015, N_BARS) + drift))
    opens = np.concatenate([[100.0], closes[:-1]]) * np.exp(rng.normal(0.0, 0.003, N_BARS))
    highs = np.maximum(opens, closes) * (1.0 + np.abs(rng.normal(0.0, 0.005, N_BARS)))
    lows = np.minimum(opens, closes) * (1.0 - np.abs(rng.normal(0.0, 0.005, N_BARS)))
    timestamps = np.datetime64("2021-01-01", "ns").astype(np.int64) + np.arange(N_BARS) * DAY_NS
    columns = [column[:, None].copy() for column in (opens, highs, lows, closes)]
    prepared = native.FullPreparedMarketCore(timestamps, *columns, np.full((N_BARS, 1), 1e6), np.zeros((N_BARS, 1)),
                                             np.zeros(N_BARS, dtype=bool))
    return prepared, closes


def moving_average(closes, length):
    sums = np.cumsum(np.concatenate([[0.0], closes]))
    return np.concatenate([np.full(length - 1, np.nan), (sums[length:] - sums[:-length]) / length])


def crossover_side(closes, fast, slow):
    """+1 / -1 where the fast average is above / below the slow one, from close[t] (0 during the warm-up)."""
    return np.nan_to_num(np.sign(moving_average(closes, fast) - moving_average(closes, slow)))


def causal(side):
    """Bar t trades what was known at bar t - 1's close."""
    return np.concatenate([[0.0], side[:-1]])


def candidates(closes, shifted=True):
    """Candidate ids, labels, the (candidates, bars) signal matrix and the (candidates, 4) parameter rows."""
    shift = causal if shifted else (lambda side: side)
    rows = [(1, "flat", np.zeros(N_BARS), QUANTITY), (2, "always long", np.ones(N_BARS), QUANTITY),
            (3, "always short", -np.ones(N_BARS), QUANTITY)]
    rows += [(cid, f"crossover {f}/{s}", shift(crossover_side(closes, f, s)), QUANTITY)
             for cid, (f, s) in CROSSOVERS.items()]
    rows.append((FLIPPED, "crossover 10/50, quantity < 0", shift(crossover_side(closes, 10, 50)), -QUANTITY))
    ids = np.array([row[0] for row in rows], dtype=np.uint64)
    signals = np.array([row[2] for row in rows])
    # A parameter row replaces the program's quantity, threshold, take-profit and stop-loss percentages.
    parameters = np.array([[row[3], 0.0, 0.0, 0.0] for row in rows])
    return ids, {row[0]: row[1] for row in rows}, signals, parameters


def fold_plans():
    """The walk-forward plan and a plan whose test windows are the walk-forward training windows."""
    walk_forward, training = [], []
    for k in range(N_FOLDS):
        train_start = WARMUP + k * TEST
        train_end = test_start = train_start + TRAIN
        warmup = train_start - WARMUP
        fold_id = k + 1
        walk_forward.append([fold_id, warmup, train_start, train_end, test_start, test_start + TEST])
        # Causal too: the warm-up bars stand in as its "training" range, the training window is tested.
        training.append([fold_id, warmup, warmup, train_start, train_start, train_end])
    return np.array(walk_forward, dtype=np.uint32), np.array(training, dtype=np.uint32)


def print_plan(plan):
    print(f"fold plan ({N_BARS:,} daily bars): only [test_start, test_end) is run and scored")
    print("  fold_id  warmup  train_start  train_end  test_start  test_end")
    for row in plan.tolist():
        print("  {:>7}  {:>6}  {:>11}  {:>9}  {:>10}  {:>8}".format(*row))


def rows_by_key(matrix):
    """Row index of every (candidate_id, fold_id)."""
    return {(int(c), int(f)): i for i, (c, f) in enumerate(zip(matrix.candidate_id, matrix.fold_id))}


def select_winners(training, labels):
    """Per fold, the completed candidate with the highest in-sample Sharpe ratio (the caller's rule; not Sortino,
    which is 0.0 for a window without a losing day)."""
    winners = {}
    print("\nin-sample selection (training windows scored as test windows of the second plan), by fold_sharpe")
    for fold_id in sorted(set(training.fold_id.tolist())):
        rows = [i for i in range(len(training.status))
                if training.fold_id[i] == fold_id and training.status[i] == 0]
        best = max(rows, key=lambda i: training.fold_sharpe[i])
        winners[fold_id] = int(training.candidate_id[best])
        print(f"  fold {fold_id}: {labels[winners[fold_id]]:<18} sharpe {training.fold_sharpe[best]:6.2f}  "
              f"return {training.fold_return[best]:+7.2%}")
    return winners


def print_statuses(scored, labels, folds):
    print("\nout-of-sample row statuses (rows are sorted by candidate_id, then fold_id)")
    print((f"  {'candidate':<34}" + "".join(f"fold {f:<3}" for f in folds)).rstrip())
    index = rows_by_key(scored)
    for cid in sorted(labels):
        cells = "".join(f"{int(scored.status[index[cid, f]]):<8}" for f in folds)
        print(f"  {cid:>3} {labels[cid]:<30}{cells}".rstrip())
    print("  codes: " + ", ".join(f"{code} {name}" for code, name in STATUS_NAMES.items()))
    refused = [i for i in range(len(scored.status)) if scored.error_slot[i] != NO_SLOT]
    assert refused and all(scored.status[i] == 2 and scored.candidate_id[i] == FLIPPED for i in refused)
    assert np.isnan(scored.final_equity[refused]).all()
    first = refused[0]
    print(f"  candidate {FLIPPED}, fold {scored.fold_id[first]}: status {scored.status[first]}, "
          f"errors[{scored.error_slot[first]}] = {scored.errors[scored.error_slot[first]]!r}")
    print(f"  ({len(scored.errors)} messages, one per refused row; errors_dropped = {scored.errors_dropped})")
    flat = [index[1, f] for f in folds]
    for column in ("fold_return", "fold_sharpe", "fold_sortino"):
        assert (getattr(scored, column)[flat] == 0.0).all(), column
    print("  the flat candidate scores fold_sharpe and fold_sortino 0.0 on every fold (no returns: return_zero)")


def audit_winners(walk_forward, batch, fingerprint, scored, winners, labels, closes, parameters, ids):
    selected = np.array(sorted(set(winners.values())), dtype=np.uint64)
    audited = walk_forward.audit_prepared(batch, selected, fingerprint)
    assert audited.audit and audited.intent_fingerprint == fingerprint
    audit_index, score_index = rows_by_key(audited), rows_by_key(scored)
    print("\nout-of-sample audit of each fold's winner")
    print("  fold  test window  winner               return   sharpe  sortino  drawdown  fills")
    growth = 1.0
    for fold_id, cid in sorted(winners.items()):
        row, same = audit_index[cid, fold_id], score_index[cid, fold_id]
        assert audited.final_equity[row] == scored.final_equity[same]
        assert audited.terminal_fingerprint[row] == scored.terminal_fingerprint[same]
        growth *= 1.0 + audited.fold_return[row]
        start = WARMUP + (fold_id - 1) * TEST + TRAIN
        window = f"[{start}, {start + TEST})"
        print(f"  {fold_id:>4}  {window:<12} {labels[cid]:<18} {audited.fold_return[row]:+8.2%}"
              f"  {audited.fold_sharpe[row]:7.2f}  {audited.fold_sortino[row]:7.2f}  {audited.max_drawdown[row]:8.2%}"
              f"  {audited.fill_count[row]:>5}")
    print(f"  chained out-of-sample return (each fold starts from {CAPITAL:,.0f}): {growth - 1.0:+.2%}")
    print("  audit rows equal the scored rows (final equity and terminal fingerprint)")

    # A batch prepared from other signals (here: the crossovers left unshifted) is not the batch selected on.
    other = walk_forward.prepare_shared(ids, candidates(closes, shifted=False)[2], parameters)
    try:
        walk_forward.audit_prepared(other, selected, fingerprint)
    except ValueError as error:
        print(f"  auditing a batch of other signals under the recorded fingerprint: ValueError: {error}")
    else:
        raise AssertionError("a batch of other signals was audited")


def main():
    prepared, closes = synthetic_market()
    template = native.NativeExecutionTemplateCore.from_prepared(
        prepared, np.ones(1), np.full(1, LEVERAGE), np.full(1, FEE_RATE), CAPITAL, MAINTENANCE, SLIPPAGE, False,
        event_contract_code=NEXT_OPEN)
    program = native.NativeStrategyProgramCore(SIGNAL_TARGET)
    plan, training_plan = fold_plans()
    print_plan(plan)

    walk_forward = native.NativeWfoRuntimeV2.from_template(template, program, plan, workers=WORKERS)
    in_sample = native.NativeWfoRuntimeV2.from_template(template, program, training_plan, workers=WORKERS)
    ids, labels, signals, parameters = candidates(closes)
    batch = walk_forward.prepare_shared(ids, signals, parameters)
    fingerprint = batch.intent_fingerprint  # record it with the selection
    print(f"\n{batch.rows} candidates prepared once; intent fingerprint {fingerprint[:16]}...")

    training = in_sample.score_prepared(batch)
    assert training.intent_fingerprint == fingerprint
    winners = select_winners(training, labels)

    scored = walk_forward.score_prepared(batch)
    assert scored.intent_fingerprint == fingerprint and scored.plan_fingerprint == walk_forward.plan_fingerprint
    print_statuses(scored, labels, [int(f) for f in plan[:, 0]])

    audit_winners(walk_forward, batch, fingerprint, scored, winners, labels, closes, parameters, ids)
    walk_forward.close()
    in_sample.close()


if __name__ == "__main__":
    main()
