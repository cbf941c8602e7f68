"""NativePreparedEvaluationRuntimeCore: binding requests under workloads, scoring them on the pool, and the
matrix the scores come back in."""

import math
import re

import numpy as np
import pytest
import test_intrabar_request as intrabar
from gil_probe import long_switch_interval, run_beside_spinner  # noqa: F401 (fixture)
from request_builders import prepared_market, round_trip_tape, settings
from target_fixtures import CLOSES, TARGETS, template_of

import _corvane_native as native

Runtime = native.NativePreparedEvaluationRuntimeCore
Binding = native.NativePreparedEvaluationBindingCore
Matrix = native.NativePreparedEvaluationMatrixCore

CLOSED = "prepared evaluation runtime is closed"
NOT_CERTIFIED = "prepared evaluation request must be a certified native request core"
NO_DETAIL = "InternalInvariantFailure: native prepared request failed without detail"
NO_SLOT = 0xFFFFFFFF
BARS = 40

MATRIX_KEYS = [
    ("candidate_id", np.uint64), ("fold_id", np.uint32), ("scenario_id", np.uint32), ("status", np.uint16),
    ("final_equity", np.float64), ("total_fee", np.float64), ("total_funding", np.float64),
    ("turnover", np.float64), ("total_return", np.float64), ("sharpe", np.float64), ("sortino", np.float64),
    ("max_drawdown", np.float64), ("cagr", np.float64), ("calmar", np.float64), ("omega", np.float64),
    ("profit_factor", np.float64), ("average_gross_exposure", np.float64),
    ("native_metric_contract_version", np.uint16), ("native_metric_annualization_factor", np.float64),
    ("fill_count", np.uint64), ("report_trade_count", np.uint64), ("event_count", np.uint64),
    ("rejected_count", np.uint64), ("canceled_count", np.uint64), ("sample_count", np.uint64),
    ("liquidated", np.bool_), ("request_fingerprint", list), ("terminal_fingerprint", list),
    ("error_slot", np.uint32), ("errors", list),
]
SCORE_COLUMNS = ["candidate_id", "fold_id", "scenario_id", "status", "total_return", "sharpe", "max_drawdown",
                 "profit_factor", "report_trade_count", "error_slot"]


# ---- requests of the four classes ------------------------------------------------------------------


@pytest.fixture(scope="module")
def market():
    return prepared_market(BARS)


@pytest.fixture(scope="module")
def target_template():
    return template_of(CLOSES)


def command_tape_request(market, qty=2.0):
    return native.NativeExecutionRequestCore.from_command_tape(market, *round_trip_tape(BARS, qty), *settings())


def strategy_ir_request(market):
    signal = np.sin(np.arange(BARS, dtype=np.float64) / 3.0)
    return native.NativeExecutionRequestCore.from_strategy_ir(
        market, native.NativeStrategyProgramCore(0), signal, *settings())


def direct_request(template, kind=0, targets=TARGETS):
    return native.NativeTargetExecutionRequestCore.from_template(template, targets, target_kind=kind)


def shared_request(template):
    return native.NativeSharedPortfolioTargetRequestCore.from_template(template, TARGETS)


def failing_request():
    """A direct target whose run fails: a zero close leaves no denominator."""
    return direct_request(template_of([[100.0, 50.0], [0.0, 50.0], [120.0, 40.0], [100.0, 50.0]]))


@pytest.fixture(scope="module")
def requests(market, target_template):
    return {
        "command_tape": command_tape_request(market),
        "strategy_ir": strategy_ir_request(market),
        "target_units": direct_request(target_template),
        "equity_fraction": direct_request(target_template, kind=3, targets=TARGETS / 100.0),
        "shared": shared_request(target_template),
        "intrabar": intrabar.build(),
    }


@pytest.fixture
def runtime():
    runtime = Runtime(workers=2)
    yield runtime
    runtime.close()


# ---- construction, ids and diagnostics -------------------------------------------------------------


def test_runtime_ids_increase_and_a_fresh_runtime_reports_zero_counters():
    first, second = Runtime(), Runtime(workers=3)
    assert second.runtime_id == first.runtime_id + 1
    assert (second.generation, second.workers, second.closed) == (1, 3, False)
    assert second.diagnostics() == {
        "runtime": "native_prepared_evaluation_core_v1", "runtime_id": second.runtime_id, "runtime_generation": 1,
        "workers": 3, "closed": False, "active_batches": 0, "worker_pool_creations": 1, "score_batches": 0,
        "native_entry_calls": 0, "failed_rows": 0, "poisoned": False, "poison_recoveries": 0, "canceled": False,
    }


@pytest.mark.parametrize("arguments", [dict(workers=0), dict(max_metric_rows=0), dict(max_error_rows=0)],
                         ids=["workers", "max_metric_rows", "max_error_rows"])
def test_constructor_refuses_a_zero_bound(arguments):
    with pytest.raises(ValueError, match=re.escape("prepared evaluation workers and bounds must be positive")):
        Runtime(**arguments)


def test_constructor_refuses_a_negative_count():
    with pytest.raises(OverflowError):
        Runtime(workers=-1)


def test_class_surface():
    assert Runtime.__text_signature__ == "(workers=1, max_metric_rows=1000000, max_error_rows=64)"
    assert Runtime.bind.__text_signature__ == (
        "($self, request, workload, candidate_id=0, fold_id=0, scenario_id=0, estimated_cost=1)")
    assert Runtime.execute_score.__text_signature__ == "($self, bindings)"
    assert Binding.__doc__ == "Native immutable binding for one candidate/fold/scenario request."
    assert Matrix.__doc__ == "Typed scalar SoA output from a complete prepared evaluation batch."
    assert Matrix.score_columns.__doc__.startswith("Return only the scalar columns needed by hot WFO candidate scoring.")
    for cls in (Binding, Matrix):
        with pytest.raises(TypeError):
            cls()


# ---- bind ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "request_name, workload, error",
    [
        ("command_tape", "static_command_tape", None),
        ("command_tape", "strategy_ir",
         "prepared evaluation workload=strategy_ir cannot bind native request workload=command_tape_v5"),
        ("strategy_ir", "strategy_ir", None),
        ("strategy_ir", "bounded_same_account_package",
         "prepared evaluation workload=bounded_same_account_package cannot bind native request workload=strategy_ir_v1"),
        ("target_units", "target_units", None),
        ("target_units", "target_notional",
         "prepared evaluation workload=target_notional cannot bind direct target kind=target_units_v1"),
        ("equity_fraction", "target_equity_fraction", None),
        ("equity_fraction", "target_weight",
         "prepared evaluation workload=target_weight cannot bind direct target kind=equity_fraction_v1"),
        ("shared", "shared_portfolio_target", None),
        ("shared", "target_units",
         "prepared evaluation workload=target_units cannot bind a shared portfolio target request"),
        ("intrabar", "single_symbol_intrabar", None),
        ("intrabar", "pct_equity_transition",
         "prepared evaluation workload=pct_equity_transition cannot bind an intrabar request"),
    ],
    ids=lambda value: value if isinstance(value, str) and " " not in value else None,
)
def test_each_workload_binds_only_its_request_classes_and_kinds(runtime, requests, request_name, workload, error):
    request = requests[request_name]
    if error is not None:
        with pytest.raises(ValueError, match=re.escape(error)):
            runtime.bind(request, workload)
        return
    binding = runtime.bind(request, workload, candidate_id=5, fold_id=2, scenario_id=1)
    assert type(binding) is Binding
    assert binding.workload == workload
    assert (binding.candidate_id, binding.fold_id, binding.scenario_id) == (5, 2, 1)
    assert binding.request_fingerprint == request.fingerprint
    assert (binding.runtime_id, binding.runtime_generation) == (runtime.runtime_id, runtime.generation)


@pytest.mark.parametrize(
    "closed, request_name, workload, cost, error, message",
    [
        (True, "shared", "nope", 0, RuntimeError, CLOSED),
        (False, "shared", "nope", 0, ValueError, "prepared evaluation estimated_cost must be positive"),
        (False, None, "Target_Units", 1, ValueError, 'unsupported prepared evaluation workload="Target_Units"'),
        (False, "shared", 'tab\there "q"', 1, ValueError,
         'unsupported prepared evaluation workload="tab\\there \\"q\\""'),
        (False, None, "target_units", 1, ValueError, NOT_CERTIFIED),
    ],
    ids=["closed before cost", "cost before workload", "workload is case-sensitive", "workload quoted",
         "not a request"],
)
def test_bind_checks_in_order(requests, closed, request_name, workload, cost, error, message):
    runtime = Runtime()
    if closed:
        runtime.close()
    subject = requests[request_name] if request_name else object()
    with pytest.raises(error, match=re.escape(message)):
        runtime.bind(subject, workload, estimated_cost=cost)
    runtime.close()


@pytest.mark.parametrize(
    "arguments, error, note, message",
    [
        (dict(workload=3), TypeError, "workload", "'int' object is not an instance of 'str'"),
        # None: the interpreter's own conversion error, whose text is its own.
        (dict(candidate_id=-1), OverflowError, "candidate_id", None),
        (dict(fold_id=2**32), OverflowError, "fold_id", "out of range integral type conversion attempted"),
        (dict(scenario_id="0"), TypeError, "scenario_id", None),
        (dict(estimated_cost=2**64), OverflowError, "estimated_cost", None),
    ],
    ids=["workload", "candidate_id", "fold_id", "scenario_id", "estimated_cost"],
)
def test_bind_conversion_errors_name_the_argument(runtime, requests, arguments, error, note, message):
    arguments = {"workload": "shared_portfolio_target", **arguments}
    with pytest.raises(error, match=None if message is None else re.escape(message)) as raised:
        runtime.bind(requests["shared"], **arguments)
    assert f"while processing '{note}'" in raised.value.__notes__


def test_reference_count_rises_with_each_binding_and_falls_when_bindings_and_jobs_go(runtime, market):
    request = command_tape_request(market, qty=3.0)
    first = runtime.bind(request, "static_command_tape")
    assert first.request_reference_count == 2
    second = runtime.bind(request, "static_command_tape", candidate_id=1)
    assert first.request_reference_count == 3
    runtime.execute_score([first, second, first])
    assert first.request_reference_count == 3
    del second
    assert first.request_reference_count == 2


# ---- execute_score ---------------------------------------------------------------------------------


def test_execute_score_over_a_mix_matches_each_request_run_alone(runtime, requests):
    names = ["intrabar", "shared", "command_tape", "equity_fraction", "strategy_ir", "target_units"]
    workloads = {"command_tape": "static_command_tape", "strategy_ir": "strategy_ir",
                 "target_units": "target_units", "equity_fraction": "target_equity_fraction",
                 "shared": "shared_portfolio_target", "intrabar": "single_symbol_intrabar"}
    bindings = [runtime.bind(requests[name], workloads[name], candidate_id=len(names) - i, fold_id=i % 2,
                             estimated_cost=i + 1)
                for i, name in enumerate(names)]
    result = runtime.execute_score(bindings).as_dict()
    by_candidate = dict(zip(result["candidate_id"].tolist(), range(len(names))))
    for i, name in enumerate(names):
        alone = requests[name].execute()
        row = by_candidate[len(names) - i]
        assert result["status"][row] == 0, name
        assert result["fold_id"][row] == i % 2
        assert result["final_equity"][row] == alone["final_equity"], name
        assert result["total_fee"][row] == alone["total_fee"], name
        assert result["sharpe"][row] == alone["native_metric_sharpe"] or (
            math.isnan(result["sharpe"][row]) and math.isnan(alone["native_metric_sharpe"])), name
        assert result["request_fingerprint"][row] == requests[name].fingerprint
        assert result["terminal_fingerprint"][row] == alone["native_execution_terminal_fingerprint"], name
        assert result["native_metric_annualization_factor"][row] == 365.0
    assert result["candidate_id"].tolist() == sorted(result["candidate_id"].tolist())
    assert result["errors"] == []
    diagnostics = runtime.diagnostics()
    assert (diagnostics["score_batches"], diagnostics["native_entry_calls"]) == (1, len(names))


def test_rows_come_out_sorted_by_candidate_fold_and_scenario(runtime, requests):
    request = requests["target_units"]
    keys = [(2, 0, 0, 5), (1, 0, 0, 9), (1, 0, 0, 5), (1, 1, 0, 1), (0, 3, 2, 2), (0, 3, 1, 7)]
    bindings = [runtime.bind(request, "target_units", candidate_id=c, fold_id=f, scenario_id=s, estimated_cost=cost)
                for c, f, s, cost in keys]
    matrix = runtime.execute_score(bindings)
    candidate, fold, scenario, status = matrix.score_columns()[:4]
    assert list(zip(candidate.tolist(), fold.tolist(), scenario.tolist())) == sorted(
        (c, f, s) for c, f, s, _ in keys)
    assert status.tolist() == [0] * len(keys)


def test_failed_rows_keep_a_bounded_error_list_in_row_order(requests):
    runtime = Runtime(workers=2, max_error_rows=1)
    failing = failing_request()
    bindings = [runtime.bind(failing, "target_units", candidate_id=c) for c in (7, 3, 9)]
    bindings.append(runtime.bind(requests["target_units"], "target_units", candidate_id=5))
    matrix = runtime.execute_score(bindings)
    result = matrix.as_dict()
    assert result["candidate_id"].tolist() == [3, 5, 7, 9]
    assert result["status"].tolist() == [2, 0, 2, 2]
    assert result["error_slot"].tolist() == [0, NO_SLOT, NO_SLOT, NO_SLOT]
    assert len(matrix.errors()) == 1 and matrix.errors()[0].startswith("native direct target")
    assert result["errors"] == matrix.errors()
    failed = result["status"] == 2
    assert np.isnan(result["final_equity"][failed]).all()
    assert (result["fill_count"][failed] == 0).all()
    assert (result["native_metric_contract_version"][failed] == 0).all()
    assert [result["terminal_fingerprint"][i] for i in (0, 2, 3)] == ["", "", ""]
    assert runtime.diagnostics()["failed_rows"] == 3
    runtime.close()


def test_cancellation_answers_every_job_as_cancelled_until_reset(runtime, requests):
    binding = runtime.bind(requests["shared"], "shared_portfolio_target")
    runtime.cancel()
    for _ in range(2):
        result = runtime.execute_score([binding, binding]).as_dict()
        assert result["status"].tolist() == [1, 1]
        assert result["error_slot"].tolist() == [NO_SLOT, NO_SLOT]
        assert np.isnan(result["sharpe"]).all() and result["errors"] == []
        assert result["request_fingerprint"] == [binding.request_fingerprint] * 2
    diagnostics = runtime.diagnostics()
    assert diagnostics["canceled"] and diagnostics["native_entry_calls"] == 0 and diagnostics["failed_rows"] == 0
    runtime.reset()
    assert not runtime.diagnostics()["canceled"]
    fresh = runtime.bind(requests["shared"], "shared_portfolio_target")
    assert runtime.execute_score([fresh]).as_dict()["status"].tolist() == [0]


def test_bindings_are_refused_after_reset_and_on_another_runtime(runtime, requests):
    old = runtime.bind(requests["intrabar"], "single_symbol_intrabar")
    runtime.reset()
    assert runtime.generation == 2
    with pytest.raises(RuntimeError,
                       match=re.escape("prepared evaluation binding belongs to an earlier runtime generation")):
        runtime.execute_score([old])
    assert runtime.diagnostics()["active_batches"] == 0
    fresh = runtime.bind(requests["intrabar"], "single_symbol_intrabar")
    assert fresh.runtime_generation == 2
    assert runtime.execute_score([fresh]).rows == 1
    other = Runtime()
    with pytest.raises(RuntimeError, match=re.escape("prepared evaluation binding belongs to a different runtime")):
        other.execute_score([fresh])
    other.close()


@pytest.mark.parametrize(
    "bindings, error, message",
    [
        ([], ValueError, "prepared evaluation requires at least one binding"),
        (3, RuntimeError, "runtime budget exceeded: 3 metric rows requested, limit=2"),
    ],
    ids=["empty", "over the metric row budget"],
)
def test_execute_score_refuses_empty_and_oversized_batches(requests, bindings, error, message):
    runtime = Runtime(max_metric_rows=2)
    if bindings == 3:
        bindings = [runtime.bind(requests["shared"], "shared_portfolio_target")] * 3
    with pytest.raises(error, match=re.escape(message)):
        runtime.execute_score(bindings)
    assert runtime.diagnostics()["score_batches"] == 0
    runtime.close()


@pytest.mark.parametrize(
    "bindings, message",
    [
        ("abc", None),
        (5, "'int' object is not an instance of 'Sequence'"),
        ([object()], "'object' object is not an instance of 'NativePreparedEvaluationBindingCore'"),
    ],
    ids=["str", "not a sequence", "wrong element"],
)
def test_execute_score_conversion_errors_name_bindings(runtime, bindings, message):
    with pytest.raises(TypeError, match=None if message is None else re.escape(message)) as raised:
        runtime.execute_score(bindings)
    assert "while processing 'bindings'" in raised.value.__notes__


def test_closed_runtime_refuses_work_but_answers_getters(requests):
    runtime = Runtime(workers=2)
    binding = runtime.bind(requests["shared"], "shared_portfolio_target")
    runtime.close()
    runtime.close()
    for call in (lambda: runtime.execute_score([binding]), runtime.reset,
                 lambda: runtime.bind(requests["shared"], "shared_portfolio_target")):
        with pytest.raises(RuntimeError, match=re.escape(CLOSED)):
            call()
    runtime.cancel()
    assert runtime.closed and runtime.diagnostics()["canceled"]
    assert binding.workload == "shared_portfolio_target"


def test_execute_score_lets_other_threads_run_during_the_batch(long_switch_interval, market):  # noqa: F811
    runtime = Runtime(workers=1)
    long_request = native.NativeExecutionRequestCore.from_command_tape(
        prepared_market(20_000), *round_trip_tape(20_000), *settings())
    bindings = [runtime.bind(long_request, "static_command_tape", candidate_id=c) for c in range(8)]
    matrix, steps = run_beside_spinner(lambda: runtime.execute_score(bindings))
    assert matrix.rows == 8 and steps > 0
    runtime.close()


# ---- the matrix ------------------------------------------------------------------------------------


def test_matrix_columns_keys_and_dtypes(runtime, requests):
    binding = runtime.bind(requests["command_tape"], "static_command_tape", candidate_id=4)
    matrix = runtime.execute_score([binding, binding])
    first, second = matrix.as_dict(), matrix.as_dict()
    assert list(first) == [key for key, _ in MATRIX_KEYS]
    for key, kind in MATRIX_KEYS:
        if kind is list:
            assert isinstance(first[key], list), key
        else:
            assert first[key].dtype == kind and first[key].shape == (2,), key
    first["final_equity"][0] = -1.0
    assert second["final_equity"][0] != -1.0
    assert matrix.as_dict()["final_equity"][0] == second["final_equity"][0]
    columns = matrix.score_columns()
    assert len(columns) == len(SCORE_COLUMNS)
    for key, column in zip(SCORE_COLUMNS, columns):
        assert column.dtype == second[key].dtype and column.tolist() == second[key].tolist(), key
    assert matrix.rows == 2 and matrix.errors() == []
    assert second["report_trade_count"].tolist() == second["event_count"].tolist()
