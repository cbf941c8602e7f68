"""NativeWfoRuntimeV2, its prepared signal batches and NativeWfoMetricMatrixV2."""

import gc
import math
import os
import re
import threading
import time

import numpy as np
import pytest
from gil_probe import long_switch_interval, run_beside_spinner  # noqa: F401
from target_fixtures import NOT_CONTIGUOUS, template_of

from _corvane_native import (
    NativeExecutionRequestCore,
    NativeStrategyProgramCore,
    NativeWfoMetricMatrixV2,
    NativeWfoPreparedSignalBatchV2,
    NativeWfoRuntimeV2,
)

# Twenty-four bars of one symbol drifting up with a small ripple; leverage 5, fee rate 0.001.
CLOSES = [100.0 + bar + (bar % 3) for bar in range(24)]
BARS = len(CLOSES)
TEMPLATE = template_of(CLOSES, leverage=5.0)
PROGRAM = NativeStrategyProgramCore(0, quantity=2.0, threshold=0.5)
# Three causal folds listed with their ids out of order; (fold_id, warmup, train start, train end, test start, test end).
FOLDS = [[30, 0, 0, 4, 4, 10], [10, 0, 4, 10, 10, 16], [20, 2, 10, 16, 16, 24]]
FOLD_IDS = [10, 20, 30]
MARKET_BYTES = 8 * (BARS + 6 * BARS) + BARS

IDS = np.array([7, 3, 5], dtype=np.uint64)
SIGNALS = np.array([
    [0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 1, -1, -1, 0, 1, 1, 0, 0, 1, -1, 1, 1, 0],
    [0.0] * BARS,
    [1, -1, 1, 1, -1, -1, 1, 0, 1, -1, 1, 1, 0, 1, 1, -1, 0, 0, 1, 1, -1, -1, 0, 1],
], dtype=np.float64)
# Candidate 5's quantity of 0 cannot bind to any fold.
PARAMETERS = np.array([[2.0, 0.5, 0.0, 0.0], [1.0, 0.5, 0.0, 0.0], [0.0, 0.5, 0.0, 0.0]])
BAD_PARAMETERS = "strategy parameters must be finite with quantity > 0 and threshold >= 0"
ZERO_FINGERPRINT = "0" * 64
NO_SLOT = 4294967295

MATRIX_KEYS = [
    "candidate_id", "fold_id", "scenario_id", "status", "final_equity", "fold_return", "fold_sharpe",
    "fold_sortino", "max_drawdown", "turnover", "total_fee", "total_funding", "fill_rate", "fill_count",
    "rejected_count", "liquidated", "request_fingerprint", "terminal_fingerprint", "error_slot", "errors",
    "errors_dropped", "plan_fingerprint", "intent_fingerprint", "audit", "worker_count", "active_worker_count",
    "worker_tasks", "market_copy_bytes", "candidate_execution_copy_bytes", "intent_ingest_bytes",
    "worker_pool_creations", "worker_pool_batches", "poison_recoveries",
]
FLOAT_COLUMNS = ["final_equity", "fold_return", "fold_sharpe", "fold_sortino", "max_drawdown", "turnover",
                 "total_fee", "total_funding", "fill_rate"]
DIAGNOSTIC_KEYS = [
    "runtime_version", "plan_fingerprint", "intent_kind", "optimizer_schedule", "bars", "fold_count",
    "market_bytes", "worker_pool_creations", "score_batches", "audit_batches", "completed_tasks", "canceled_tasks",
    "poison_recoveries", "worker_generation", "max_bars", "max_wall_time_ms", "max_native_memory_bytes",
    "max_workers", "worker_tasks", "closed",
]
CLOSED = "native WFO runtime is closed"
BUSY = "native WFO runtime cannot reset/close while a score batch is active"
NOT_AN_ARRAY = "'ndarray' object is not an instance of 'ndarray'"


def folds_array(folds=FOLDS):
    return np.array(folds, dtype=np.uint32)


def runtime(workers=2, folds=None, **kwargs):
    return NativeWfoRuntimeV2.from_template(
        TEMPLATE, PROGRAM, folds_array() if folds is None else folds, workers=workers, **kwargs)


@pytest.fixture
def wfo():
    opened = runtime()
    yield opened
    opened.close()


def rows_of(matrix):
    """The row columns of a matrix as a dict of plain lists (NaN kept as NaN)."""
    data = matrix.as_dict()
    return {key: list(data[key]) for key in MATRIX_KEYS[:19]}


def same_rows(a, b):
    for key in MATRIX_KEYS[:19]:
        left, right = list(a.as_dict()[key]), list(b.as_dict()[key])
        if key in FLOAT_COLUMNS:
            assert np.array_equal(np.array(left), np.array(right), equal_nan=True), key
        else:
            assert left == right, key


# ---- construction --------------------------------------------------------------------------------------


def swapped_ids():
    folds = [row[:] for row in FOLDS]
    folds[2][0] = folds[0][0]
    return folds


REFUSALS = [
    ("empty folds", {"folds": np.zeros((0, 6), dtype=np.uint32)}, ValueError,
     "native WFO folds must have shape (fold_count, 6)"),
    ("five columns", {"folds": np.zeros((2, 5), dtype=np.uint32)}, ValueError,
     "native WFO folds must have shape (fold_count, 6)"),
    ("seven columns", {"folds": np.zeros((2, 7), dtype=np.uint32)}, ValueError,
     "native WFO folds must have shape (fold_count, 6)"),
    ("strided folds", {"folds": np.repeat(folds_array(), 2, axis=1)[:, ::2]}, TypeError, NOT_CONTIGUOUS),
    ("strided folds of the wrong shape", {"folds": np.repeat(folds_array(), 2, axis=1)[:, :10:2]}, ValueError,
     "native WFO folds must have shape (fold_count, 6)"),
    ("unknown intent before the budgets", {"intent_kind": "callbacks", "workers": 0}, ValueError,
     "unknown native WFO prepared intent kind"),
    ("unknown schedule", {"optimizer_schedule": "random"}, ValueError,
     "native WFO optimizer schedule must be certified_sequential_v1, throughput_batch_v1, or fixed_matrix_v1"),
    ("program outside the market", {"program": NativeStrategyProgramCore(0, symbol_id=1)}, ValueError,
     "strategy program symbol is outside prepared market"),
    ("zero budget before the intent", {"workers": 0, "intent_kind": "target_units"}, ValueError,
     "native WFO runtime budget values must be > 0"),
    ("zero error rows", {"max_error_rows": 0}, ValueError, "native WFO runtime budget values must be > 0"),
    ("workers over max_workers", {"workers": 3, "max_workers": 2}, ValueError,
     "native WFO workers exceed max_workers budget"),
    ("alias of an uncertified intent", {"intent_kind": " Target_Units\t"}, ValueError,
     "native WFO intent 'target_units_v2' is not certified in Phase 65; use the explicit compatibility route"),
    ("bars over max_bars", {"max_bars": BARS - 1}, ValueError, "native WFO bar budget exceeded"),
    ("market over memory", {"max_native_memory_bytes": MARKET_BYTES - 1}, ValueError,
     "native WFO native memory budget exceeded"),
    ("test end past the market", {"folds": folds_array([[1, 0, 0, 4, 4, BARS + 1]])}, ValueError,
     "fold plan is not causal or exceeds the prepared market tape"),
    ("empty training range", {"folds": folds_array([[1, 0, 4, 4, 4, 8]])}, ValueError,
     "fold plan is not causal or exceeds the prepared market tape"),
    ("repeated fold id", {"folds": folds_array(swapped_ids())}, ValueError, "native WFO fold IDs must be unique"),
    ("repeated id on a non-causal fold", {"folds": folds_array([[1, 0, 0, 4, 4, 8], [1, 0, 0, 4, 6, 6]])},
     ValueError, "fold plan is not causal or exceeds the prepared market tape"),
]


@pytest.mark.parametrize("overrides, error, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_from_template_refuses_in_order(overrides, error, message):
    arguments = {"template": TEMPLATE, "program": PROGRAM, "folds": folds_array(), "workers": 2, **overrides}
    with pytest.raises(error, match=re.escape(message)):
        NativeWfoRuntimeV2.from_template(**arguments)


@pytest.mark.parametrize(
    "overrides, exception, note, message",
    [
        # None: the interpreter's own conversion error, whose text is its own.
        ({"workers": None}, TypeError, "workers", None),
        ({"intent_kind": None}, TypeError, "intent_kind", "'NoneType' object is not an instance of 'str'"),
        ({"workers": -1}, OverflowError, "workers", None),
        ({"max_workers": 65536}, OverflowError, "max_workers", "out of range integral type conversion attempted"),
        ({"folds": np.zeros((1, 6), dtype=np.int64)}, TypeError, "folds", NOT_AN_ARRAY),
        ({"folds": np.zeros(6, dtype=np.uint32)}, TypeError, "folds", NOT_AN_ARRAY),
        ({"template": PROGRAM}, TypeError, "template",
         "'NativeStrategyProgramCore' object is not an instance of 'NativeExecutionTemplateCore'"),
    ],
    ids=["workers None", "intent None", "negative workers", "max_workers above 16 bits", "int64 folds",
         "one-dimensional folds", "program as template"],
)
def test_argument_conversion_errors_name_the_argument(overrides, exception, note, message):
    arguments = {"template": TEMPLATE, "program": PROGRAM, "folds": folds_array(), **overrides}
    with pytest.raises(exception, match=None if message is None else re.escape(message)) as raised:
        NativeWfoRuntimeV2.from_template(**arguments)
    assert f"while processing '{note}'" in "".join(getattr(raised.value, "__notes__", []))


@pytest.mark.parametrize(
    "overrides, expected",
    [
        ({"folds": folds_array([[1, 3, 3, 5, 5, BARS]])}, {"fold_count": 1, "bars": BARS}),
        ({"workers": 3, "max_workers": 3}, {"max_workers": 3, "worker_tasks": [0, 0, 0]}),
        ({"max_native_memory_bytes": MARKET_BYTES, "max_bars": BARS},
         {"max_native_memory_bytes": MARKET_BYTES, "max_bars": BARS, "market_bytes": MARKET_BYTES}),
        ({"max_workers": None, "max_bars": None}, {"max_workers": None, "max_bars": None}),
    ],
    ids=["test end at the last bar with touching ranges", "max_workers equal", "budgets equal", "None budgets"],
)
def test_from_template_accepts_boundaries(overrides, expected):
    opened = runtime(**overrides)
    diagnostics = opened.diagnostics()
    opened.close()
    assert {key: diagnostics[key] for key in expected} == expected


def test_names_are_trimmed_lower_cased_and_reported_canonically():
    opened = runtime(intent_kind="  Signal_TARGET \n", optimizer_schedule=" FIXED_matrix_v1")
    assert (opened.intent_kind, opened.optimizer_schedule) == ("strategy_ir_signal_target_v1", "fixed_matrix_v1")


def test_every_argument_may_be_given_by_position():
    opened = NativeWfoRuntimeV2.from_template(
        TEMPLATE, PROGRAM, folds_array(), "strategy_ir_signal_target_v1", "throughput_batch_v1", 2, 100, 8, BARS,
        60_000, 1_000, 1_000, 1_000, 1_000, 100, 10**9, 4)
    diagnostics = opened.diagnostics()
    assert (diagnostics["max_bars"], diagnostics["max_wall_time_ms"], diagnostics["max_native_memory_bytes"],
            diagnostics["max_workers"]) == (BARS, 60_000, 10**9, 4)
    assert opened.optimizer_schedule == "throughput_batch_v1"


# ---- fingerprints ---------------------------------------------------------------------------------------


def test_plan_fingerprint_follows_the_schedule_and_not_the_fold_memory_order():
    reference = runtime().plan_fingerprint
    assert re.fullmatch("[0-9a-f]{64}", reference)
    assert runtime().plan_fingerprint == reference
    assert runtime(folds=np.asfortranarray(folds_array())).plan_fingerprint == reference
    assert runtime(optimizer_schedule="fixed_matrix_v1").plan_fingerprint != reference
    assert runtime(max_bars=BARS).plan_fingerprint != reference


def test_fortran_ordered_inputs_read_as_their_row_major_copies(wfo):
    c_order = wfo.prepare_shared(IDS, SIGNALS, PARAMETERS)
    fortran = wfo.prepare_shared(IDS, np.asfortranarray(SIGNALS), np.asfortranarray(PARAMETERS))
    assert fortran.intent_fingerprint == c_order.intent_fingerprint
    cube = np.stack([SIGNALS, -SIGNALS, SIGNALS[::-1].copy()])
    assert (wfo.prepare_per_fold(IDS, np.asfortranarray(cube)).intent_fingerprint
            == wfo.prepare_per_fold(IDS, cube).intent_fingerprint)
    same_rows(wfo.score_shared(IDS, np.asfortranarray(SIGNALS), np.asfortranarray(PARAMETERS)),
              wfo.score_shared(IDS, SIGNALS, PARAMETERS))


def test_intent_fingerprint_covers_values_order_and_layout(wfo):
    reference = wfo.prepare_shared(IDS, SIGNALS).intent_fingerprint
    signed_zeros = np.where(SIGNALS == 0.0, -0.0, SIGNALS)
    assert wfo.prepare_shared(IDS, signed_zeros).intent_fingerprint == reference
    assert wfo.prepare_shared(IDS[[1, 0, 2]], SIGNALS[[1, 0, 2]]).intent_fingerprint != reference
    assert wfo.prepare_shared(IDS, SIGNALS, PARAMETERS).intent_fingerprint != reference
    one_fold = runtime(folds=folds_array(FOLDS[:1]))
    assert (one_fold.prepare_shared(IDS, SIGNALS).intent_fingerprint
            != one_fold.prepare_per_fold(IDS, SIGNALS[np.newaxis]).intent_fingerprint)


def test_prepared_batch_reports_its_dimensions_and_ingest_bytes():
    hundred = template_of([100.0 + bar % 7 for bar in range(100)], leverage=5.0)
    opened = NativeWfoRuntimeV2.from_template(hundred, PROGRAM, folds_array([[1, 0, 0, 40, 40, 70],
                                                                             [2, 0, 30, 70, 70, 100]]))
    signals = np.ones((3, 100))
    shared = opened.prepare_shared(IDS, signals)
    assert (shared.rows, shared.bars, shared.per_fold, shared.intent_ingest_bytes) == (3, 100, False, 2424)
    assert opened.prepare_shared(IDS, signals, PARAMETERS).intent_ingest_bytes == 2520
    per_fold = opened.prepare_per_fold(IDS, np.stack([signals, signals]))
    assert (per_fold.per_fold, per_fold.intent_ingest_bytes) == (True, 4824)
    assert not hasattr(shared, "fold_count")
    with pytest.raises(AttributeError):
        shared.rows = 4


PREPARE_REFUSALS = [
    ("shared signals of the wrong width", "prepare_shared", (IDS, SIGNALS[:, :-1].copy()), ValueError,
     "native WFO shared signal matrix must have shape (candidates, prepared_market_bars)"),
    ("shared signals for fewer candidates", "prepare_shared", (IDS, SIGNALS[:2]), ValueError,
     "native WFO shared signal matrix must have shape (candidates, prepared_market_bars)"),
    ("per-fold cube of two folds", "prepare_per_fold", (IDS, np.stack([SIGNALS, SIGNALS])), ValueError,
     "native WFO per-fold signal cube must have shape (folds, candidates, prepared_market_bars)"),
    ("three parameters", "prepare_shared", (IDS, SIGNALS, PARAMETERS[:, :3].copy()), ValueError,
     "native WFO parameter matrix must have shape (candidates, 4)"),
    ("non-finite parameter", "prepare_shared", (IDS, SIGNALS, np.where(PARAMETERS == 0.5, np.nan, PARAMETERS)),
     ValueError, "prepared WFO parameter matrix must have shape (candidates, 4) and be finite"),
    ("no candidates", "prepare_shared", (IDS[:0], SIGNALS[:0]), ValueError,
     "prepared WFO signal batch dimensions must be non-zero"),
    ("non-finite signal", "prepare_shared", (IDS, np.where(SIGNALS == 1.0, np.inf, SIGNALS)), ValueError,
     "prepared WFO signal matrix has an invalid shape or non-finite value"),
    ("repeated candidate", "prepare_shared", (np.array([4, 9, 4], dtype=np.uint64), SIGNALS), ValueError,
     "prepared WFO candidate IDs must be unique"),
    ("strided signals", "prepare_shared", (IDS, np.repeat(SIGNALS, 2, axis=1)[:, ::2]), TypeError, NOT_CONTIGUOUS),
    ("signals of one dimension", "prepare_shared", (IDS, SIGNALS[0]), TypeError, NOT_AN_ARRAY),
]


@pytest.mark.parametrize("method, arguments, error, message", [r[1:] for r in PREPARE_REFUSALS],
                         ids=[r[0] for r in PREPARE_REFUSALS])
def test_prepare_refusals(wfo, method, arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        getattr(wfo, method)(*arguments)


# ---- scoring --------------------------------------------------------------------------------------------


def test_rows_statuses_and_sort_order(wfo):
    matrix = wfo.score_shared(IDS, SIGNALS, PARAMETERS)
    assert list(matrix.candidate_id) == [3, 3, 3, 5, 5, 5, 7, 7, 7]
    assert list(matrix.fold_id) == FOLD_IDS * 3
    assert list(matrix.scenario_id) == [0] * 9
    assert list(matrix.status) == [0, 0, 0, 2, 2, 2, 0, 0, 0]
    assert matrix.errors == [BAD_PARAMETERS] * 3
    assert list(matrix.error_slot) == [NO_SLOT] * 3 + [0, 1, 2] + [NO_SLOT] * 3
    assert matrix.errors_dropped == 0
    failed = slice(3, 6)
    for column in FLOAT_COLUMNS:
        assert all(math.isnan(value) for value in getattr(matrix, column)[failed]), column
        assert not any(math.isnan(value) for value in getattr(matrix, column)[:3]), column
    assert matrix.request_fingerprint[3:6] == [ZERO_FINGERPRINT] * 3
    assert ZERO_FINGERPRINT not in matrix.request_fingerprint[6:]
    assert list(matrix.fill_rate[:3]) == [1.0, 1.0, 1.0], "a flat candidate submits nothing and fills at rate 1"
    assert list(matrix.liquidated) == [False] * 9
    assert (matrix.audit, matrix.worker_count, matrix.active_worker_count) == (False, 2, 2)
    assert (matrix.market_copy_bytes, matrix.candidate_execution_copy_bytes) == (0, 0)
    assert matrix.intent_ingest_bytes == 8 * (3 + 3 * BARS + 12)
    assert (matrix.worker_pool_creations, matrix.worker_pool_batches, matrix.poison_recoveries) == (1, 1, 0)
    assert sum(matrix.worker_tasks) == 9 and len(matrix.worker_tasks) == 2
    assert matrix.plan_fingerprint == wfo.plan_fingerprint


def test_matrix_dtypes_dict_and_fresh_columns(wfo):
    matrix = wfo.score_shared(IDS, SIGNALS)
    dtypes = {"candidate_id": np.uint64, "fold_id": np.uint32, "scenario_id": np.uint32, "status": np.uint16,
              "fill_count": np.uint64, "rejected_count": np.uint64, "liquidated": np.bool_, "error_slot": np.uint32,
              **{column: np.float64 for column in FLOAT_COLUMNS}}
    for column, dtype in dtypes.items():
        assert getattr(matrix, column).dtype == dtype, column
    data = matrix.as_dict()
    assert list(data) == MATRIX_KEYS
    assert isinstance(data["worker_tasks"], list) and isinstance(data["request_fingerprint"], list)
    first = matrix.final_equity
    first[:] = 0.0
    assert matrix.final_equity[0] != 0.0 and data["final_equity"][0] != 0.0
    assert type(matrix).__module__ == "_corvane_native"
    with pytest.raises(AttributeError):
        matrix.audit = True
    assert NativeWfoMetricMatrixV2.as_dict.__doc__.startswith("Explicit cold-path conversion for pandas/Optuna")


@pytest.mark.parametrize("layout", ["shared", "per_fold"])
def test_matrices_are_identical_for_one_and_four_workers(layout):
    signals = SIGNALS if layout == "shared" else np.stack([SIGNALS, -SIGNALS, SIGNALS[:, ::-1].copy()])
    method = f"score_{layout}"
    one = getattr(runtime(workers=1), method)(IDS, signals, PARAMETERS)
    four = getattr(runtime(workers=4), method)(IDS, signals, PARAMETERS)
    same_rows(one, four)
    assert one.errors == four.errors
    assert (one.active_worker_count, four.active_worker_count) == (1, 4)


# Sixty candidates with ids out of list order and signals of differing activity, so the workers' queue
# (costliest first) is not the matrix's row order; with refused rows, every fourth has a quantity of 0.
MANY_IDS = np.array([(i * 37) % 101 for i in range(60)], dtype=np.uint64)
MANY_SIGNALS = np.array([[0.0 if (bar + i) % (i % 5 + 2) == 0 else 1.0 for bar in range(BARS)] for i in range(60)])
NAN_IN_FOLD_10 = CLOSES[:12] + [math.nan] + CLOSES[13:]
RUN_FAILED = "native metric observation must be finite and non-negative"
ERROR_KINDS = {
    "refused parameter rows": (True, False),
    "a run failure on one fold": (False, True),
    "both": (True, True),
}


def failing_runtime(nan_fold, workers, max_error_rows):
    template = template_of(NAN_IN_FOLD_10 if nan_fold else CLOSES, leverage=5.0)
    return NativeWfoRuntimeV2.from_template(template, PROGRAM, folds_array(), workers=workers,
                                            max_error_rows=max_error_rows)


def expect_first_failing_rows_keep_their_messages(matrix, max_error_rows):
    kept = 0
    failing = 0
    for status, slot in zip(matrix.status, matrix.error_slot):
        if status not in (2, 9):
            assert slot == NO_SLOT
            continue
        failing += 1
        if kept < max_error_rows:
            assert slot == kept
            assert matrix.errors[kept] == (BAD_PARAMETERS if status == 2 else RUN_FAILED)
            kept += 1
        else:
            assert slot == NO_SLOT
    assert len(matrix.errors) == kept
    assert matrix.errors_dropped == failing - kept
    return failing


@pytest.mark.parametrize("max_error_rows", [1, 5, 1000], ids=lambda n: f"max_error_rows={n}")
@pytest.mark.parametrize("refused_rows, nan_fold", ERROR_KINDS.values(), ids=ERROR_KINDS.keys())
def test_the_error_table_is_the_same_for_every_worker_count_and_run(refused_rows, nan_fold, max_error_rows):
    parameters = np.tile([2.0, 0.5, 0.0, 0.0], (len(MANY_IDS), 1))
    if refused_rows:
        parameters[::4, 0] = 0.0
    selected = MANY_IDS[::3].copy()
    reference_runtime = failing_runtime(nan_fold, 1, max_error_rows)
    batch = reference_runtime.prepare_shared(MANY_IDS, MANY_SIGNALS, parameters)
    reference = reference_runtime.score_prepared(batch)
    reference_audit = reference_runtime.audit_prepared(batch, selected, batch.intent_fingerprint)
    failing = expect_first_failing_rows_keep_their_messages(reference, max_error_rows)
    assert failing > (0 if max_error_rows == 1000 else max_error_rows), "the table must overflow"
    expect_first_failing_rows_keep_their_messages(reference_audit, max_error_rows)
    for workers in [1, 2, 4, 8]:
        runtime_of_workers = failing_runtime(nan_fold, workers, max_error_rows)
        for _ in range(10):
            for matrix, expected in [(runtime_of_workers.score_prepared(batch), reference),
                                     (runtime_of_workers.audit_prepared(batch, selected, batch.intent_fingerprint),
                                      reference_audit)]:
                same_rows(matrix, expected)
                assert (matrix.errors, matrix.errors_dropped) == (expected.errors, expected.errors_dropped)
        runtime_of_workers.close()


def test_score_prepared_equals_the_one_shot_score(wfo):
    batch = wfo.prepare_shared(IDS, SIGNALS, PARAMETERS)
    same_rows(wfo.score_prepared(batch), wfo.score_shared(IDS, SIGNALS, PARAMETERS))
    assert wfo.score_prepared(batch).intent_fingerprint == batch.intent_fingerprint


def test_a_fold_row_equals_the_candidate_run_on_the_fold_window_alone(wfo):
    matrix = wfo.score_shared(IDS, SIGNALS)
    for fold_id, _, _, _, start, end in FOLDS:
        row = [i for i in range(9) if matrix.candidate_id[i] == 7 and matrix.fold_id[i] == fold_id][0]
        alone = NativeExecutionRequestCore.from_template_strategy_ir(
            TEMPLATE.window(start, end), PROGRAM, SIGNALS[0, start:end].copy()).execute_typed()
        assert matrix.final_equity[row] == alone.final_equity
        assert matrix.total_fee[row] == alone.total_fee
        assert matrix.fill_count[row] == alone.fill_count
        assert matrix.fold_return[row] == alone.metrics["native_metric_total_return"]
        assert matrix.max_drawdown[row] == alone.metrics["native_metric_max_drawdown"]
        assert matrix.terminal_fingerprint[row] == alone.terminal_fingerprint


def test_score_releases_the_interpreter_lock(long_switch_interval):  # noqa: F811
    wide = template_of([100.0 + bar % 11 for bar in range(4000)], leverage=5.0)
    opened = NativeWfoRuntimeV2.from_template(wide, PROGRAM, folds_array([[1, 0, 0, 10, 10, 4000]]))
    signals = np.tile(np.array([1.0, 1.0, -1.0, 0.0]), (16, 1000))
    matrix, during = run_beside_spinner(lambda: opened.score_shared(np.arange(16, dtype=np.uint64), signals))
    assert len(matrix.status) == 16
    assert during > 0


# ---- budgets, cancellation ------------------------------------------------------------------------------


BUDGET_CASES = [
    ("rows over the budget", {"max_metric_rows": 8}, "native WFO metric row budget exceeded before execution"),
    ("market and intent over memory", {"max_native_memory_bytes": MARKET_BYTES + 8 * (3 + 3 * BARS) - 1},
     "native WFO native memory budget exceeded"),
]


@pytest.mark.parametrize("budgets, message", [c[1:] for c in BUDGET_CASES], ids=[c[0] for c in BUDGET_CASES])
def test_budget_overruns_refuse_the_batch_before_it_runs(budgets, message):
    opened = runtime(**budgets)
    with pytest.raises(ValueError, match=re.escape(message)):
        opened.score_shared(IDS, SIGNALS)
    assert opened.diagnostics()["score_batches"] == 0


def test_per_task_budgets_and_zero_wall_time_give_status_eight():
    matrix = runtime(max_commands=0).score_shared(IDS, SIGNALS)
    assert list(matrix.status) == [0, 0, 0, 8, 8, 8, 8, 8, 8], "the flat candidate has no command to count"
    assert matrix.errors == []
    timed_out = runtime(max_wall_time_ms=0).score_shared(IDS, SIGNALS)
    assert list(timed_out.status) == [8] * 9
    assert list(runtime(max_wall_time_ms=2**64 - 1).score_shared(IDS, SIGNALS).status) == [0] * 9


def test_audit_row_budget_applies_to_audits_only():
    opened = runtime(max_audit_rows=2)
    batch = opened.prepare_shared(IDS, SIGNALS)
    assert len(opened.score_prepared(batch).status) == 9
    with pytest.raises(ValueError, match="native WFO audit row budget exceeded"):
        opened.audit_prepared(batch, np.array([7], dtype=np.uint64), batch.intent_fingerprint)


def test_cancellation_rows_until_cleared(wfo):
    wfo.cancel()
    for _ in range(2):
        matrix = wfo.score_shared(IDS, SIGNALS)
        assert list(matrix.status) == [7] * 9
        assert all(math.isnan(value) for value in matrix.final_equity)
        assert list(matrix.error_slot) == [NO_SLOT] * 9
        assert matrix.terminal_fingerprint == [ZERO_FINGERPRINT] * 9
    assert wfo.diagnostics()["canceled_tasks"] == 4
    wfo.clear_cancellation()
    assert list(wfo.score_shared(IDS, SIGNALS).status) == [0] * 9
    wfo.cancel()
    wfo.reset()
    assert list(wfo.score_shared(IDS, SIGNALS).status) == [0] * 9
    assert wfo.diagnostics()["worker_generation"] == 2


# ---- audits ---------------------------------------------------------------------------------------------


def test_audit_reruns_selected_candidates_under_the_audit_profile(wfo):
    batch = wfo.prepare_shared(IDS, SIGNALS)
    scored = wfo.score_prepared(batch)
    audited = wfo.audit_prepared(batch, np.array([7, 7], dtype=np.uint64), batch.intent_fingerprint.upper())
    assert audited.audit
    assert list(audited.candidate_id) == [7, 7, 7]
    assert list(audited.final_equity) == list(scored.final_equity[6:])
    assert audited.terminal_fingerprint == scored.terminal_fingerprint[6:]
    assert not set(audited.request_fingerprint) & set(scored.request_fingerprint)
    one_shot = wfo.audit_shared(IDS, SIGNALS, np.array([3], dtype=np.uint64), batch.intent_fingerprint)
    assert list(one_shot.candidate_id) == [3, 3, 3]
    diagnostics = wfo.diagnostics()
    assert (diagnostics["score_batches"], diagnostics["audit_batches"]) == (1, 2)


def other_fingerprint(text):
    return ("1" if text[0] != "1" else "2") + text[1:]


AUDIT_REFUSALS = [
    ("another fingerprint", [7], other_fingerprint, ValueError,
     "native WFO audit batch fingerprint differs from the scored prepared intent"),
    ("no candidate", [], None, ValueError, "native WFO audit requires at least one selected candidate"),
    ("unknown candidate", [7, 8], None, ValueError,
     "native WFO audit candidate was not present in the scored prepared intent"),
    ("short fingerprint", [7], lambda text: text[:63], ValueError,
     "native WFO fingerprint must contain exactly 64 hexadecimal characters"),
    ("non-hex fingerprint", [7], lambda text: "g" + text[1:], ValueError, "native WFO fingerprint is not hexadecimal"),
    ("non-ASCII fingerprint", [7], lambda text: "é" + text[1:], ValueError,
     "native WFO fingerprint must contain exactly 64 hexadecimal characters"),
]


@pytest.mark.parametrize("selected, change, error, message", [r[1:] for r in AUDIT_REFUSALS],
                         ids=[r[0] for r in AUDIT_REFUSALS])
def test_audits_require_the_scored_intent_fingerprint(wfo, selected, change, error, message):
    batch = wfo.prepare_shared(IDS, SIGNALS)
    fingerprint = change(batch.intent_fingerprint) if change else batch.intent_fingerprint
    with pytest.raises(error, match=re.escape(message)):
        wfo.audit_prepared(batch, np.array(selected, dtype=np.uint64), fingerprint)
    with pytest.raises(error, match=re.escape(message)):
        wfo.audit_shared(IDS, SIGNALS, np.array(selected, dtype=np.uint64), fingerprint)


STRIDED_IDS = np.repeat(np.array([7, 3], dtype=np.uint64), 2)[::2]


def test_audit_checks_come_in_order_preparation_then_selection_layout_then_fingerprint(wfo):
    shape = "native WFO shared signal matrix must have shape (candidates, prepared_market_bars)"
    with pytest.raises(ValueError, match=re.escape(shape)):
        wfo.audit_shared(IDS, SIGNALS[:2].copy(), STRIDED_IDS, "x")
    with pytest.raises(TypeError, match=re.escape(NOT_CONTIGUOUS)) as raised:
        wfo.audit_shared(IDS, SIGNALS, STRIDED_IDS, "x")
    assert "while processing 'selected_candidate_ids'" in "".join(raised.value.__notes__)
    fingerprint = "native WFO fingerprint must contain exactly 64 hexadecimal characters"
    with pytest.raises(ValueError, match=re.escape(fingerprint)):
        wfo.audit_shared(IDS, SIGNALS, np.array([7], dtype=np.uint64), "x")
    batch = wfo.prepare_shared(IDS, SIGNALS)
    with pytest.raises(ValueError, match=re.escape("native WFO audit requires at least one selected candidate")):
        wfo.audit_prepared(batch, np.zeros(0, dtype=np.uint64), batch.intent_fingerprint)


def test_audit_of_another_runtimes_batch_with_the_same_plan_shape():
    batch = runtime().prepare_shared(IDS, SIGNALS)
    audited = runtime(workers=1).audit_prepared(batch, np.array([5], dtype=np.uint64), batch.intent_fingerprint)
    assert list(audited.candidate_id) == [5, 5, 5]


def test_a_batch_of_other_bars_is_refused():
    other = NativeWfoRuntimeV2.from_template(template_of(CLOSES[:20], leverage=5.0), PROGRAM,
                                             folds_array([[1, 0, 0, 4, 4, 20]]))
    batch = other.prepare_shared(IDS, SIGNALS[:, :20].copy())
    with pytest.raises(ValueError, match="prepared WFO signal bars differ from the immutable native WFO plan"):
        runtime().score_prepared(batch)
    with pytest.raises(TypeError,
                       match=re.escape("'ndarray' object is not an instance of 'NativeWfoPreparedSignalBatchV2'")):
        runtime().score_prepared(SIGNALS)


# ---- lifecycle ------------------------------------------------------------------------------------------


def test_closed_and_reset_refusals_with_their_exception_types():
    opened = runtime()
    batch = opened.prepare_shared(IDS, SIGNALS)
    fingerprint, schedule = opened.plan_fingerprint, opened.optimizer_schedule
    opened.close()
    opened.close()
    assert opened.closed
    with pytest.raises(ValueError, match=re.escape(CLOSED)):
        opened.score_shared(IDS, SIGNALS)
    with pytest.raises(ValueError, match=re.escape(CLOSED)):
        opened.score_prepared(batch)
    with pytest.raises(ValueError, match=re.escape(CLOSED)):
        opened.audit_prepared(batch, np.array([7], dtype=np.uint64), batch.intent_fingerprint)
    with pytest.raises(ValueError,
                       match=re.escape("native WFO audit batch fingerprint differs from the scored prepared intent")):
        opened.audit_prepared(batch, np.array([7], dtype=np.uint64), other_fingerprint(batch.intent_fingerprint))
    with pytest.raises(RuntimeError, match=re.escape(CLOSED)):
        opened.reset()
    opened.cancel()
    assert opened.prepare_shared(IDS, SIGNALS).intent_fingerprint == batch.intent_fingerprint
    assert (opened.plan_fingerprint, opened.optimizer_schedule) == (fingerprint, schedule)
    diagnostics = opened.diagnostics()
    assert diagnostics["closed"] is True
    assert diagnostics["completed_tasks"] == 0


def test_reset_close_and_a_second_batch_are_refused_while_a_batch_runs():
    wide = template_of([100.0 + bar % 11 for bar in range(20_000)], leverage=5.0)
    opened = NativeWfoRuntimeV2.from_template(wide, PROGRAM, folds_array([[1, 0, 0, 10, 10, 20_000]]), workers=1)
    ids = np.arange(128, dtype=np.uint64)
    signals = np.tile(np.array([1.0, 1.0, -1.0, 0.0]), (128, 5000))
    outcome = {}
    scoring = threading.Thread(target=lambda: outcome.setdefault("matrix", opened.score_shared(ids, signals)))
    scoring.start()
    # The batch is counted once it holds the runtime; a cancel below ends it after the running task.
    while opened.diagnostics()["score_batches"] == 0:
        time.sleep(0)
    try:
        with pytest.raises(RuntimeError, match=re.escape(BUSY)):
            opened.reset()
        with pytest.raises(RuntimeError, match=re.escape(BUSY)):
            opened.close()
        with pytest.raises(ValueError, match="native WFO runtime already has an active score batch"):
            opened.score_shared(ids[:1], signals[:1])
    finally:
        opened.cancel()
        scoring.join()
    assert not opened.closed
    assert 7 in set(outcome["matrix"].status), "the cancel stopped the running batch"
    opened.close()


def test_diagnostics_keys_and_counters(wfo):
    wfo.score_shared(IDS, SIGNALS)
    diagnostics = wfo.diagnostics()
    assert list(diagnostics) == DIAGNOSTIC_KEYS
    assert diagnostics["runtime_version"] == 2
    assert (diagnostics["bars"], diagnostics["fold_count"], diagnostics["market_bytes"]) == (BARS, 3, MARKET_BYTES)
    assert (diagnostics["score_batches"], diagnostics["completed_tasks"]) == (1, 9)
    assert len(diagnostics["worker_tasks"]) == 2 and sum(diagnostics["worker_tasks"]) == 9
    assert (diagnostics["max_bars"], diagnostics["max_workers"], diagnostics["closed"]) == (None, None, False)


def worker_thread_names():
    return sorted(open(f"/proc/self/task/{task}/comm").read().strip() for task in os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="thread names are read from /proc")
def test_worker_threads_are_named_and_end_with_the_runtime():
    before = worker_thread_names()
    opened = runtime(workers=13)
    opened.score_shared(IDS, SIGNALS)
    started = [name for name in worker_thread_names() if name.startswith("corvane-wfo-")]
    assert sorted(started) == sorted(f"corvane-wfo-{i}" for i in range(13))
    del opened
    gc.collect()
    assert worker_thread_names() == before, "releasing the runtime joins its workers"


def test_text_signatures():
    assert NativeWfoRuntimeV2.from_template.__text_signature__ == (
        "($cls, template, program, folds, intent_kind='strategy_ir_signal_target_v1', "
        "optimizer_schedule='certified_sequential_v1', workers=1, max_metric_rows=1000000, max_error_rows=64, "
        "max_bars=None, max_wall_time_ms=None, max_commands=None, max_orders=None, max_active_orders=None, "
        "max_fills=None, max_audit_rows=None, max_native_memory_bytes=None, max_workers=None)")
    signatures = {
        "score_shared": "($self, candidate_ids, signals, parameters=None)",
        "score_per_fold": "($self, candidate_ids, signals, parameters=None)",
        "score_prepared": "($self, batch)",
        "audit_shared": "($self, candidate_ids, signals, selected_candidate_ids, expected_intent_fingerprint, "
                        "parameters=None)",
        "audit_per_fold": "($self, candidate_ids, signals, selected_candidate_ids, expected_intent_fingerprint, "
                          "parameters=None)",
        "audit_prepared": "($self, batch, selected_candidate_ids, expected_intent_fingerprint)",
        "prepare_shared": "($self, candidate_ids, signals, parameters=None)",
        "prepare_per_fold": "($self, candidate_ids, signals, parameters=None)",
        "cancel": "($self)", "clear_cancellation": "($self)", "reset": "($self)", "close": "($self)",
        "diagnostics": "($self)",
    }
    for name, signature in signatures.items():
        assert getattr(NativeWfoRuntimeV2, name).__text_signature__ == signature, name
    for cls in (NativeWfoRuntimeV2, NativeWfoPreparedSignalBatchV2, NativeWfoMetricMatrixV2):
        assert cls.__module__ == "_corvane_native"
