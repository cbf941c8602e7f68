"""NativeTargetWfoRuntimeV2 and NativeWfoPreparedTargetBatchV1: plan rules, fold scoring equal to each
target request run alone, audits, budgets, cancellation and the lifecycle."""

import math
import re

import numpy as np
import pytest
from gil_probe import long_switch_interval, run_beside_spinner  # noqa: F401 (fixture)
from target_fixtures import template_of

import _corvane_native as native

Runtime = native.NativeTargetWfoRuntimeV2
Batch = native.NativeWfoPreparedTargetBatchV1

ONE = [[100.0], [101.0], [103.0], [102.0], [105.0], [107.0], [104.0], [108.0]]
TWO = [[100.0, 50.0], [101.0, 49.0], [103.0, 51.0], [102.0, 52.0], [105.0, 50.0], [107.0, 48.0], [104.0, 47.0],
       [108.0, 49.0]]
BARS = 8
FOLDS = np.array([[10, 0, 0, 2, 2, 5], [11, 0, 2, 5, 5, 8]], dtype=np.uint32)
NO_SLOT = 4294967295
ADMISSION = ("native target WFO without admission_policy is single-symbol only; shared-account multi-symbol target "
             "WFO requires an explicit portfolio admission policy")
CONSTRAINTS = "native target WFO constraints do not match the prepared template"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


@pytest.fixture(scope="module")
def one():
    return template_of(ONE)


@pytest.fixture(scope="module")
def two():
    return template_of(TWO)


def ids(*values):
    return np.array(values, dtype=np.uint64)


def targets_for(candidates, symbols):
    """Candidate c holds c + 1 units of every symbol from bar 1 on and is flat at the last bar."""
    values = np.zeros((candidates, BARS, symbols))
    for c in range(candidates):
        values[c, 1:-1, :] = c + 1
    return values


# ---- plan validation and certification -------------------------------------------------------------


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (dict(workers=2), ValueError, "native target WFO V1 is deliberately serial; workers must be 1 until a "
                                      "bounded parallel target scheduler is certified"),
        (dict(folds=np.zeros((0, 6), dtype=np.uint32)), ValueError,
         "native target WFO folds must have shape (fold_count, 6)"),
        (dict(folds=np.zeros((2, 5), dtype=np.uint32)), ValueError,
         "native target WFO folds must have shape (fold_count, 6)"),
        (dict(folds=np.repeat(FOLDS, 2, axis=0)[::2]), TypeError, NOT_CONTIGUOUS),
        (dict(target_kind=5), ValueError, "unsupported native direct target kind"),
        (dict(invalid_target_policy=4), ValueError, "unsupported invalid target policy"),
        (dict(admission_policy=4), ValueError, "unsupported shared portfolio admission policy"),
        (dict(tradable=np.ones((BARS, 2), dtype=bool)), ValueError,
         "native target WFO tradable mask must match template (bars, symbols)"),
        (dict(qty_step=np.zeros(2)), ValueError, "native target WFO qty_step length must match template symbols"),
        (dict(timing=1, folds=np.zeros((1, 6), dtype=np.uint32)), ValueError,
         "native target WFO currently certifies only close_target_v2_same_close"),
        (dict(invalid_target_policy=1), ValueError,
         "native target WFO certifies only invalid_target_policy='reject_run'"),
        (dict(max_bars=BARS - 1), ValueError, "native WFO bar budget exceeded"),
        (dict(qty_step=np.array([-1e-300])), ValueError, CONSTRAINTS),
        (dict(min_qty=np.array([np.nan])), ValueError, CONSTRAINTS),
        (dict(equity_fraction=np.array([np.inf])), ValueError, CONSTRAINTS),
        (dict(folds=np.array([[1, 0, 0, 2, 2, 9]], dtype=np.uint32)), ValueError,
         "fold plan is not causal or exceeds the prepared market tape"),
        (dict(folds=np.array([[1, 0, 0, 2, 2, 4], [1, 0, 2, 4, 4, 6]], dtype=np.uint32)), ValueError,
         "native target WFO fold IDs must be unique"),
    ],
    ids=["serial", "no folds", "five columns", "strided folds", "target kind", "policy code", "admission code",
         "mask shape", "vector length", "timing before folds", "uncertified policy", "bar budget",
         "negative step", "NaN minimum", "infinite fraction", "not causal", "repeated fold id"],
)
def test_from_template_refusals(one, changes, error, message):
    arguments = {"template": one, "folds": FOLDS, **changes}
    with pytest.raises(error, match=re.escape(message)):
        Runtime.from_template(**arguments)


def test_multi_symbol_needs_an_admission_policy_and_the_bar_budget_comes_first(two):
    with pytest.raises(ValueError, match=re.escape(ADMISSION)):
        Runtime.from_template(two, FOLDS)
    with pytest.raises(ValueError, match=re.escape("native WFO bar budget exceeded")):
        Runtime.from_template(two, FOLDS, max_bars=BARS - 1)
    assert Runtime.from_template(two, FOLDS, admission_policy=0).diagnostics()["symbols"] == 2


def test_workers_none_is_a_conversion_error(one):
    with pytest.raises(TypeError) as raised:
        Runtime.from_template(one, FOLDS, workers=None)
    assert "while processing 'workers'" in raised.value.__notes__


def test_plan_fingerprint_follows_the_inputs(one):
    base = Runtime.from_template(one, FOLDS).plan_fingerprint
    assert Runtime.from_template(one, FOLDS, min_notional=np.array([-0.0])).plan_fingerprint == base
    assert Runtime.from_template(one, FOLDS, qty_step=np.array([-0.0])).plan_fingerprint == base
    assert Runtime.from_template(one, FOLDS, max_fills=5).plan_fingerprint != base
    assert Runtime.from_template(one, FOLDS, admission_policy=0).plan_fingerprint != base


def test_fortran_ordered_folds_and_masks_read_as_their_c_ordered_copies(one):
    stale = np.zeros((BARS, 1), dtype=bool)
    stale[3, 0] = True
    c_order = Runtime.from_template(one, FOLDS, stale=stale)
    fortran = Runtime.from_template(one, np.asfortranarray(FOLDS), stale=np.asfortranarray(stale))
    assert fortran.plan_fingerprint == c_order.plan_fingerprint


def test_getters_and_fresh_diagnostics(one):
    runtime = Runtime.from_template(one, FOLDS, target_kind=1, max_workers=3)
    assert (runtime.closed, runtime.target_kind, runtime.timing) == (False, "target_notional_v1", 0)
    diagnostics = runtime.diagnostics()
    assert list(diagnostics) == [
        "runtime_version", "plan_fingerprint", "target_kind", "target_timing", "invalid_target_policy", "bars",
        "symbols", "fold_count", "market_bytes", "worker_count", "worker_pool_creations", "score_batches",
        "audit_batches", "completed_tasks", "worker_generation", "max_bars", "max_wall_time_ms",
        "max_native_memory_bytes", "max_workers", "native_target_no_order_arena", "closed"]
    assert diagnostics["plan_fingerprint"] == runtime.plan_fingerprint
    assert (diagnostics["target_timing"], diagnostics["invalid_target_policy"]) == (
        "close_target_v2_same_close", "reject_run")
    assert (diagnostics["bars"], diagnostics["fold_count"], diagnostics["market_bytes"]) == (8, 2, 8 * 7 * 8 + 8)
    assert (diagnostics["score_batches"], diagnostics["completed_tasks"], diagnostics["worker_generation"]) == (0, 0, 1)
    assert (diagnostics["max_bars"], diagnostics["max_workers"]) == (None, 3)


# ---- scoring ---------------------------------------------------------------------------------------


def alone(template, block, fold, admission_policy):
    """The request of one candidate on one fold, executed on its own."""
    start, end = int(fold[4]), int(fold[5])
    window = template.window(start, end)
    symbols = block.shape[1]
    if admission_policy is None:
        request = native.NativeTargetExecutionRequestCore.from_template(
            window, np.ascontiguousarray(block[start:end]), equity_fraction=np.ones(symbols))
    else:
        request = native.NativeSharedPortfolioTargetRequestCore.from_template(
            window, np.ascontiguousarray(block[start:end]), admission_policy=admission_policy,
            equity_fraction=np.ones(symbols))
    return request, request.execute()


@pytest.mark.parametrize("closes, admission_policy", [(ONE, None), (TWO, 0)], ids=["direct", "shared"])
def test_rows_equal_each_target_request_run_on_its_fold_alone(closes, admission_policy):
    template = template_of(closes)
    symbols = len(closes[0])
    runtime = Runtime.from_template(template, FOLDS, admission_policy=admission_policy)
    targets = targets_for(2, symbols)
    result = runtime.score_shared(ids(9, 4), targets).as_dict()
    assert result["candidate_id"].tolist() == [4, 4, 9, 9]
    assert result["fold_id"].tolist() == [10, 11, 10, 11]
    for row in range(4):
        block = targets[1 if result["candidate_id"][row] == 4 else 0]
        request, executed = alone(template, block, FOLDS[row % 2], admission_policy)
        assert result["status"][row] == 0
        assert result["final_equity"][row] == executed["final_equity"]
        assert result["total_fee"][row] == executed["total_fee"]
        assert result["request_fingerprint"][row] == request.fingerprint
        assert result["terminal_fingerprint"][row] == executed["native_execution_terminal_fingerprint"]
    assert result["worker_tasks"] == [4] and result["market_copy_bytes"] == 0 and not result["audit"]
    assert result["candidate_execution_copy_bytes"] == 4 * (10 * 3 * symbols + 8 * 4 * symbols)


def test_fortran_ordered_targets_score_as_their_c_ordered_copy(one):
    runtime = Runtime.from_template(one, FOLDS)
    targets = targets_for(3, 1)
    c_order = runtime.prepare_shared(ids(1, 2, 3), targets)
    fortran = runtime.prepare_shared(ids(1, 2, 3), np.asfortranarray(targets))
    assert fortran.intent_fingerprint == c_order.intent_fingerprint
    assert (runtime.score_prepared(fortran).as_dict()["final_equity"].tolist()
            == runtime.score_prepared(c_order).as_dict()["final_equity"].tolist())


def test_per_fold_targets_give_each_fold_its_own_block(one):
    runtime = Runtime.from_template(one, FOLDS)
    shared = targets_for(1, 1)
    per_fold = np.stack([shared, 2 * shared])
    batch = runtime.prepare_per_fold(ids(7), per_fold)
    assert (batch.rows, batch.bars, batch.symbols, batch.fold_count, batch.per_fold) == (1, 8, 1, 2, True)
    assert batch.intent_ingest_bytes == 8 * (1 + 16)
    rows = runtime.score_prepared(batch).as_dict()
    plain = runtime.score_shared(ids(7), shared).as_dict()
    assert rows["final_equity"][0] == plain["final_equity"][0]
    assert rows["final_equity"][1] != plain["final_equity"][1]


@pytest.mark.parametrize(
    "method, targets, message",
    [
        ("prepare_shared", np.zeros((2, BARS, 1)),
         "native target WFO shared targets must have shape (candidates, prepared_market_bars, symbols)"),
        ("prepare_per_fold", np.zeros((1, 1, BARS, 1)),
         "native target WFO per-fold targets must have shape (folds, candidates, prepared_market_bars, symbols)"),
        ("score_shared", np.full((1, BARS, 1), np.nan),
         "prepared WFO target matrix has an invalid shape or non-finite value"),
    ],
    ids=["shared shape", "per-fold shape", "non-finite"],
)
def test_target_arrays_are_checked(one, method, targets, message):
    runtime = Runtime.from_template(one, FOLDS)
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(runtime, method)(ids(1), targets)


def test_duplicate_candidate_ids_are_refused(one):
    with pytest.raises(ValueError, match=re.escape("prepared WFO target candidate IDs must be unique")):
        Runtime.from_template(one, FOLDS).prepare_shared(ids(3, 3), targets_for(2, 1))


def test_a_run_that_fails_becomes_a_row_with_its_message(one):
    template = template_of([[100.0], [101.0], [102.0], [103.0], [104.0], [105.0], [0.0], [107.0]])
    runtime = Runtime.from_template(template, FOLDS, max_error_rows=1)
    result = runtime.score_shared(ids(5, 6), targets_for(2, 1)).as_dict()
    assert result["status"].tolist() == [0, 9, 0, 9]
    assert result["error_slot"].tolist() == [NO_SLOT, 0, NO_SLOT, NO_SLOT]
    assert len(result["errors"]) == 1 and result["errors_dropped"] == 1
    assert result["errors"][0].startswith("native direct target")


# ---- audits ----------------------------------------------------------------------------------------


def test_audit_checks_fingerprint_then_selection(one):
    runtime = Runtime.from_template(one, FOLDS)
    batch = runtime.prepare_shared(ids(8, 3, 5), targets_for(3, 1))
    cases = [
        (ids(), "0" * 64, "native target WFO audit batch fingerprint differs from the scored prepared intent"),
        (ids(), batch.intent_fingerprint, "native target WFO audit requires at least one selected candidate"),
        (ids(3, 4), batch.intent_fingerprint,
         "native target WFO audit candidate was not present in the scored prepared intent"),
    ]
    for selection, fingerprint, message in cases:
        with pytest.raises(ValueError, match=re.escape(message)):
            runtime.audit_prepared(batch, selection, fingerprint)
    result = runtime.audit_prepared(batch, ids(8, 3, 8), batch.intent_fingerprint).as_dict()
    assert result["candidate_id"].tolist() == [3, 3, 8, 8] and result["audit"]
    arrays = runtime.audit_shared(ids(8, 3, 5), targets_for(3, 1), ids(5), batch.intent_fingerprint).as_dict()
    assert arrays["candidate_id"].tolist() == [5, 5]
    assert runtime.diagnostics()["audit_batches"] == 2


# ---- budgets, cancellation and the lifecycle -------------------------------------------------------


@pytest.mark.parametrize(
    "budgets, audit, message",
    [
        (dict(max_metric_rows=3), False, "native target WFO metric row budget exceeded before execution"),
        (dict(max_audit_rows=1), True, "native WFO audit row budget exceeded"),
        (dict(max_native_memory_bytes=8 * 7 * 8 + 8 + 8), False, "native WFO native memory budget exceeded"),
    ],
    ids=["metric rows", "audit rows", "native memory"],
)
def test_budgets_refuse_before_anything_runs(one, budgets, audit, message):
    runtime = Runtime.from_template(one, FOLDS, **budgets)
    batch = runtime.prepare_shared(ids(1, 2), targets_for(2, 1))
    with pytest.raises(ValueError, match=re.escape(message)):
        if audit:
            runtime.audit_prepared(batch, ids(1), batch.intent_fingerprint)
        else:
            runtime.score_prepared(batch)
    assert runtime.diagnostics()["completed_tasks"] == 0


def test_a_zero_wall_time_leaves_every_task_unrun(one):
    runtime = Runtime.from_template(one, FOLDS, max_wall_time_ms=0)
    result = runtime.score_shared(ids(1), targets_for(1, 1)).as_dict()
    assert result["status"].tolist() == [8, 8]
    assert all(math.isnan(value) for value in result["final_equity"])


def test_cancellation_holds_until_cleared(one):
    runtime = Runtime.from_template(one, FOLDS)
    batch = runtime.prepare_shared(ids(1, 2), targets_for(2, 1))
    runtime.cancel()
    result = runtime.score_prepared(batch).as_dict()
    assert result["status"].tolist() == [7] * 4
    assert result["error_slot"].tolist() == [NO_SLOT] * 4
    assert (runtime.diagnostics()["score_batches"], runtime.diagnostics()["completed_tasks"]) == (1, 4)
    runtime.clear_cancellation()
    assert runtime.score_prepared(batch).as_dict()["status"].tolist() == [0] * 4


def test_close_and_reset(one):
    runtime = Runtime.from_template(one, FOLDS)
    batch = runtime.prepare_shared(ids(1), targets_for(1, 1))
    runtime.cancel()
    runtime.reset()
    assert runtime.diagnostics()["worker_generation"] == 2
    assert runtime.score_prepared(batch).as_dict()["status"].tolist() == [0, 0]
    runtime.close()
    runtime.close()
    with pytest.raises(ValueError, match=re.escape("native target WFO runtime is closed")):
        runtime.score_prepared(batch)
    with pytest.raises(RuntimeError, match=re.escape("native target WFO runtime is closed")):
        runtime.reset()
    assert runtime.closed and runtime.diagnostics()["closed"]
    assert runtime.prepare_shared(ids(1), targets_for(1, 1)).rows == 1


def test_score_prepared_accepts_a_batch_of_another_runtime_with_the_same_dimensions(one):
    first = Runtime.from_template(one, FOLDS)
    second = Runtime.from_template(one, FOLDS[:1])
    batch = first.prepare_shared(ids(1), targets_for(1, 1))
    assert second.score_prepared(batch).as_dict()["fold_id"].tolist() == [10]
    per_fold = first.prepare_per_fold(ids(1), np.stack([targets_for(1, 1)] * 2))
    with pytest.raises(ValueError, match=re.escape("prepared per-fold native target batch differs from plan fold count")):
        second.score_prepared(per_fold)


def test_scoring_lets_other_threads_run(long_switch_interval):  # noqa: F811
    bars = 20_000
    closes = (100.0 + np.sin(np.arange(bars) / 50.0)).reshape(bars, 1).tolist()
    runtime = Runtime.from_template(template_of(closes), np.array([[1, 0, 0, 10, 10, bars]], dtype=np.uint32))
    targets = np.zeros((4, bars, 1))
    targets[:, 1:-1:2, :] = 1.0
    matrix, steps = run_beside_spinner(lambda: runtime.score_shared(ids(1, 2, 3, 4), targets))
    assert matrix.as_dict()["status"].tolist() == [0] * 4 and steps > 0


def test_score_prepared_refuses_another_batch_class(one):
    message = "'object' object is not an instance of 'NativeWfoPreparedTargetBatchV1'"
    with pytest.raises(TypeError, match=re.escape(message)) as raised:
        Runtime.from_template(one, FOLDS).score_prepared(object())
    assert "while processing 'batch'" in raised.value.__notes__


def test_class_surface():
    assert Runtime.__doc__.startswith("Typed direct-target WFO runtime. It is intentionally distinct from the\n")
    assert Runtime.score_shared.__text_signature__ == "($self, candidate_ids, targets)"
    assert Runtime.audit_prepared.__text_signature__ == (
        "($self, batch, selected_candidate_ids, expected_intent_fingerprint)")
    for cls in (Runtime, Batch):
        with pytest.raises(TypeError):
            cls()
