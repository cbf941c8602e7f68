import gc
import re

import numpy as np
import pytest
from request_builders import command_tape, prepared_market, round_trip_tape, settings

from _corvane_native import (
    NativeAuditOutputV1,
    NativeCompactOutputV1,
    NativeExecutionRequestCore,
    NativeExecutionTemplateCore,
    NativeScoreOutputV1,
)

BARS = 30

HEADER_PROPERTIES = [
    "native_result_version",
    "output_version",
    "request_version",
    "protocol_version",
    "fingerprint",
    "template_fingerprint",
    "workload_kind",
    "output_profile",
    "command_count",
    "bars",
    "execution_generation",
    "runner_run_count",
    "output_bytes",
    "contract_bundle_hash",
    "terminal_fingerprint",
    "execution_model_id",
    "runtime_class",
    "account_authority",
    "metric_contract_version",
    "detail_truncated",
    "retained_rows",
    "dropped_rows",
]
TOTALS = [
    "final_equity",
    "final_positions",
    "total_fee",
    "total_turnover",
    "total_funding",
    "fill_count",
    "event_count",
    "rejected_count",
    "canceled_count",
    "max_initial_margin",
    "max_maintenance_margin",
    "liquidated",
    "liquidation_bar",
    "liquidation_reason",
]
PATHS = ["equity", "positions", "fees", "turnover", "funding", "initial_margin", "maintenance_margin"]
COLUMNS = [
    "fill_bar",
    "fill_order_id",
    "fill_symbol",
    "fill_side",
    "fill_qty",
    "fill_price",
    "fill_fee",
    "fill_reason",
    "fill_ambiguity",
    "event_bar",
    "event_kind",
    "event_status",
    "event_order_id",
    "event_target_id",
    "event_symbol",
    "event_reject_code",
]
WORKLOAD_AUDIT = [
    "workload_audit_kind",
    "workload_audit_detail_truncated",
    "workload_audit_retained_rows",
    "workload_audit_dropped_rows",
]
DIRECT_TARGET = ["direct_target_rejected_by_bar", "direct_target_reject_code_by_bar"]

PROPERTIES = {
    NativeScoreOutputV1: HEADER_PROPERTIES + TOTALS + ["metrics"],
    NativeCompactOutputV1: HEADER_PROPERTIES + TOTALS + ["metrics"] + PATHS + DIRECT_TARGET,
    NativeAuditOutputV1: HEADER_PROPERTIES + WORKLOAD_AUDIT + TOTALS + ["metrics"] + PATHS + COLUMNS,
}

HEADER_KEYS = [
    "native_result_version",
    "native_execution_output_version",
    "native_execution_request_version",
    "native_execution_protocol_version",
    "native_execution_request_fingerprint",
    "native_execution_template_fingerprint",
    "native_execution_contract_bundle_hash",
    "native_execution_terminal_fingerprint",
    "native_execution_workload",
    "native_execution_runtime_class",
    "native_execution_account_authority",
    "native_execution_model_id",
    "native_metric_contract_version",
    "native_execution_output_profile",
    "native_execution_command_count",
    "bars",
    "native_execution_generation",
    "native_execution_runner_run_count",
    "native_execution_detail_truncated",
    "native_execution_retained_rows",
    "native_execution_dropped_rows",
    "native_execution_output_bytes",
    "native_execution_buffer_transfer",
    "native_execution_passes",
    "python_callbacks",
    "boundary_calls",
]
METRIC_KEYS = [
    "native_metric_" + name
    for name in [
        "contract_version",
        "return_frequency",
        "annualization_factor",
        "risk_free_rate",
        "variance_ddof",
        "zero_variance_policy",
        "short_run_policy",
        "trade_count_definition",
        "total_return",
        "cagr",
        "mean_return",
        "variance",
        "sharpe",
        "sortino",
        "max_drawdown",
        "calmar",
        "omega",
        "profit_factor",
        "average_gross_exposure",
        "final_equity",
        "turnover",
        "total_fee",
        "total_funding",
        "fill_count",
        "event_count",
        "rejected_count",
        "canceled_count",
        "sample_count",
        "liquidated",
    ]
]
# The metric fragment's contract version keeps the header's position.
SCORE_KEYS = HEADER_KEYS + TOTALS + METRIC_KEYS[1:]
AUDIT_COUNTERS = [
    "native_workload_audit_kind",
    "native_workload_audit_detail_truncated",
    "native_workload_audit_retained_rows",
    "native_workload_audit_dropped_rows",
]
AS_DICT_KEYS = {
    "score": SCORE_KEYS,
    "compact": SCORE_KEYS + PATHS,
    "audit": SCORE_KEYS + PATHS + COLUMNS + AUDIT_COUNTERS,
}
EXECUTE_KEYS = {
    "score": TOTALS + HEADER_KEYS + METRIC_KEYS[1:] + AUDIT_COUNTERS,
    "compact": TOTALS + HEADER_KEYS + METRIC_KEYS[1:] + AUDIT_COUNTERS + PATHS,
    "audit": TOTALS + HEADER_KEYS + METRIC_KEYS[1:] + AUDIT_COUNTERS + PATHS + COLUMNS,
}
PROFILES = {"score": 0, "compact": 1, "audit": 2}
INT64_COLUMNS = {name for name in COLUMNS if name not in ("fill_qty", "fill_price", "fill_fee")}


@pytest.fixture(scope="module")
def template():
    return NativeExecutionTemplateCore.from_prepared(prepared_market(BARS), *settings())


def request(template, profile, tape=None):
    return NativeExecutionRequestCore.from_template_command_tape(
        template, *(tape or round_trip_tape(BARS)), output_profile=PROFILES[profile]
    )


@pytest.fixture(scope="module")
def outputs(template):
    return {profile: request(template, profile).execute_typed() for profile in PROFILES}


@pytest.mark.parametrize("output_class", list(PROPERTIES), ids=lambda c: c.__name__)
def test_properties_in_declaration_order(output_class):
    declared = [name for name, value in vars(output_class).items() if type(value).__name__ == "getset_descriptor"]
    assert declared == PROPERTIES[output_class]


@pytest.mark.parametrize("profile", list(PROFILES))
def test_as_dict_key_order(outputs, profile):
    assert list(outputs[profile].as_dict()) == AS_DICT_KEYS[profile]


@pytest.mark.parametrize("profile", list(PROFILES))
def test_every_getter_agrees_with_as_dict(outputs, profile):
    output = outputs[profile]
    as_dict = output.as_dict()
    # header properties are listed in a different order than the keys: pair them by meaning
    pairs = {
        "native_result_version": "native_result_version",
        "output_version": "native_execution_output_version",
        "request_version": "native_execution_request_version",
        "protocol_version": "native_execution_protocol_version",
        "fingerprint": "native_execution_request_fingerprint",
        "template_fingerprint": "native_execution_template_fingerprint",
        "workload_kind": "native_execution_workload",
        "output_profile": "native_execution_output_profile",
        "command_count": "native_execution_command_count",
        "bars": "bars",
        "execution_generation": "native_execution_generation",
        "runner_run_count": "native_execution_runner_run_count",
        "output_bytes": "native_execution_output_bytes",
        "contract_bundle_hash": "native_execution_contract_bundle_hash",
        "terminal_fingerprint": "native_execution_terminal_fingerprint",
        "execution_model_id": "native_execution_model_id",
        "runtime_class": "native_execution_runtime_class",
        "account_authority": "native_execution_account_authority",
        "metric_contract_version": "native_metric_contract_version",
        "detail_truncated": "native_execution_detail_truncated",
        "retained_rows": "native_execution_retained_rows",
        "dropped_rows": "native_execution_dropped_rows",
    }
    assert set(pairs.values()) == set(HEADER_KEYS[:22])
    for prop, key in pairs.items():
        assert getattr(output, prop) == as_dict[key], prop
    for name in TOTALS + (PATHS if profile != "score" else []) + (COLUMNS if profile == "audit" else []):
        value = getattr(output, name)
        if isinstance(value, np.ndarray):
            assert as_dict[name] is value, name
        else:
            assert as_dict[name] == value, name
    assert output.metrics == {key: as_dict[key] for key in METRIC_KEYS}


@pytest.mark.parametrize("profile", list(PROFILES))
def test_header_values(outputs, template, profile):
    output = outputs[profile]
    assert (output.native_result_version, output.output_version, output.request_version, output.protocol_version) == (
        2,
        1,
        1,
        1,
    )
    assert output.output_profile == profile
    assert output.workload_kind == "command_tape_v5"
    assert output.template_fingerprint == template.fingerprint
    assert output.fingerprint == request(template, profile).fingerprint
    assert (output.command_count, output.bars) == (3, BARS)
    assert (output.execution_generation, output.runner_run_count) == (1, 1)
    assert output.runtime_class == "whole_run_native"
    assert output.account_authority == "linear_account_v1"
    assert output.execution_model_id in ("bar_touch_v1", "cost_model_v1")
    assert output.metric_contract_version == 2
    assert re.fullmatch("[0-9a-f]{32}", output.contract_bundle_hash)
    assert re.fullmatch("[0-9a-f]{64}", output.terminal_fingerprint)
    as_dict = output.as_dict()
    assert len(as_dict["native_execution_buffer_transfer"]) == 27
    assert (as_dict["native_execution_passes"], as_dict["python_callbacks"], as_dict["boundary_calls"]) == (1, 0, 1)


def test_profiles_of_one_request_share_totals_and_terminal_fingerprint(outputs):
    score, compact, audit = outputs["score"], outputs["compact"], outputs["audit"]
    for name in TOTALS:
        values = [getattr(output, name) for output in (score, compact, audit)]
        if name == "final_positions":
            np.testing.assert_array_equal(values[0], values[1])
            np.testing.assert_array_equal(values[0], values[2])
        else:
            assert values[0] == values[1] == values[2], name
    assert score.terminal_fingerprint == compact.terminal_fingerprint == audit.terminal_fingerprint
    assert score.metrics == compact.metrics == audit.metrics
    assert score.fill_count == 3
    assert score.final_equity != 10_000.0


def test_metric_record_defaults(outputs):
    metrics = outputs["score"].metrics
    assert metrics["native_metric_contract_version"] == 2
    assert metrics["native_metric_return_frequency"] == "daily"
    assert metrics["native_metric_annualization_factor"] == 365.0
    assert metrics["native_metric_risk_free_rate"] == 0.0
    assert metrics["native_metric_variance_ddof"] == 1
    assert metrics["native_metric_zero_variance_policy"] == "return_zero"
    assert metrics["native_metric_short_run_policy"] == "return_zero"
    assert metrics["native_metric_trade_count_definition"] == "committed_fills"
    assert metrics["native_metric_fill_count"] == outputs["score"].fill_count
    assert metrics["native_metric_final_equity"] == outputs["score"].final_equity


def test_no_liquidation_reads_minus_one(outputs):
    score = outputs["score"]
    assert (score.liquidated, score.liquidation_bar, score.liquidation_reason) == (False, -1, 0)


@pytest.mark.parametrize(
    ("profile", "columns"),
    [("score", 1), ("compact", 1 + 7 * BARS), ("audit", None)],
    ids=["score", "compact", "audit"],
)
def test_output_bytes_count_the_columns(outputs, profile, columns):
    output = outputs[profile]
    if columns is None:
        columns = 1 + 7 * BARS + sum(len(getattr(output, name)) for name in COLUMNS)
    assert output.output_bytes == 8 * columns


def test_arrays_have_their_dtypes_and_lengths(outputs):
    audit = outputs["audit"]
    assert audit.final_positions.dtype == np.float64 and audit.final_positions.shape == (1,)
    for name in PATHS:
        assert getattr(audit, name).dtype == np.float64
        assert getattr(audit, name).shape == (BARS,)
    for name in COLUMNS:
        array = getattr(audit, name)
        assert array.dtype == (np.int64 if name in INT64_COLUMNS else np.float64), name
        assert array.ndim == 1
    assert len(audit.fill_qty) == audit.fill_count == 3
    assert len(audit.event_bar) == audit.event_count


def test_array_properties_return_the_same_object(outputs):
    score, audit = outputs["score"], outputs["audit"]
    assert score.final_positions is score.final_positions
    assert score.as_dict()["final_positions"] is score.final_positions
    assert audit.fill_qty is audit.fill_qty
    assert audit.as_dict()["fill_qty"] is audit.fill_qty
    assert audit.as_dict()["equity"] is audit.equity


def test_metrics_is_a_fresh_dict_on_every_read(outputs):
    score = outputs["score"]
    assert score.metrics is not score.metrics
    assert score.metrics == score.metrics


def test_arrays_are_owned_by_their_buffer_owner_and_outlive_the_output(template):
    output = request(template, "audit").execute_typed()
    positions, qty, reason, equity = output.final_positions, output.fill_qty, output.fill_reason, output.equity
    expected = (positions.copy(), qty.copy(), reason.copy(), equity.copy())
    for array in (positions, qty, reason, equity):
        assert array.base is not None
        assert array.base is not output
        assert not isinstance(array.base, np.ndarray)
        assert array.flags.writeable and array.flags.c_contiguous
    del output
    gc.collect()
    for array, copy in zip((positions, qty, reason, equity), expected):
        np.testing.assert_array_equal(array, copy)


def test_writing_through_one_reference_is_seen_by_all(template):
    output = request(template, "compact").execute_typed()
    output.equity[0] = -1.0
    assert output.as_dict()["equity"][0] == -1.0


def test_audit_without_fills_has_empty_columns(template):
    output = request(template, "audit", command_tape(BARS, {})).execute_typed()
    for name in COLUMNS:
        array = getattr(output, name)
        assert array.shape == (0,)
        assert array.dtype == (np.int64 if name in INT64_COLUMNS else np.float64)
    assert output.fill_count == 0
    assert output.metrics["native_metric_fill_count"] == 0
    assert output.output_bytes == 8 * (1 + 7 * BARS)


def test_audit_workload_audit_of_a_tape_is_none(outputs):
    audit = outputs["audit"]
    assert (
        audit.workload_audit_kind,
        audit.workload_audit_detail_truncated,
        audit.workload_audit_retained_rows,
        audit.workload_audit_dropped_rows,
    ) == ("none", False, 0, 0)
    as_dict = audit.as_dict()
    assert [as_dict[key] for key in AUDIT_COUNTERS] == ["none", False, 0, 0]
    assert (audit.retained_rows, audit.dropped_rows, audit.detail_truncated) == (
        audit.fill_count + audit.event_count,
        0,
        False,
    )


def test_audit_detail_limit_truncates_retained_rows(template):
    limited = request(template, "audit").with_audit_detail_limit(2).execute_typed()
    assert limited.retained_rows == 2
    assert limited.dropped_rows == limited.fill_count + limited.event_count - 2
    assert limited.detail_truncated is True
    assert len(limited.fill_qty) + len(limited.event_bar) == 2
    assert limited.workload_audit_detail_truncated is False


def test_compact_output_has_no_direct_target_arrays(outputs):
    compact = outputs["compact"]
    assert compact.direct_target_rejected_by_bar is None
    assert compact.direct_target_reject_code_by_bar is None
    assert len(compact.as_dict()) == 75


@pytest.mark.parametrize(("profile", "count"), [("score", 68), ("compact", 75), ("audit", 95)])
def test_as_dict_key_counts(outputs, profile, count):
    assert len(outputs[profile].as_dict()) == count


@pytest.mark.parametrize("profile", list(PROFILES))
def test_legacy_execute_keys(template, outputs, profile):
    result = request(template, profile).execute()
    assert list(result) == EXECUTE_KEYS[profile]
    typed = outputs[profile]
    assert result["final_positions"] == typed.final_positions.tolist()
    assert result["final_equity"] == typed.final_equity
    assert result["native_execution_terminal_fingerprint"] == typed.terminal_fingerprint
    assert result["native_execution_output_bytes"] == typed.output_bytes
    for name in (PATHS if profile != "score" else []) + (COLUMNS if profile == "audit" else []):
        assert isinstance(result[name], list)
        assert result[name] == getattr(typed, name).tolist(), name
    assert result["native_workload_audit_kind"] == "none"


def test_output_classes_cannot_be_built_or_changed(outputs):
    for output_class in PROPERTIES:
        with pytest.raises(TypeError):
            output_class()
        assert output_class.__module__ == "_corvane_native"
    with pytest.raises(AttributeError):
        outputs["score"].final_equity = 1.0


def test_docstrings():
    assert NativeScoreOutputV1.__doc__.startswith("Typed score result for ABI-0.5 requests.")
    assert NativeCompactOutputV1.__doc__ is None
    assert NativeAuditOutputV1.__doc__.endswith("It is the only native route that retains detail by default.")
    assert NativeAuditOutputV1.as_dict.__text_signature__ == "($self)"
