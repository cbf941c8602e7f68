import math
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from target_fixtures import (
    AUDIT_COUNTER_KEYS,
    BARS,
    CLOSES,
    COLUMNS,
    NOT_AN_ARRAY,
    NOT_CONTIGUOUS,
    PATHS,
    PROFILES,
    RUN_KEYS,
    SYMBOLS,
    TARGETS,
    decision_keys,
    stale_at,
    strided,
    template_of,
)

from _corvane_native import (
    NativeAuditOutputV1,
    NativeCompactOutputV1,
    NativeScoreOutputV1,
    NativeTargetExecutionRequestCore,
)

Core = NativeTargetExecutionRequestCore
SHAPE = "native direct target values must match template (bars, symbols)"
KIND = "unsupported native direct target kind"
POLICY = "unsupported invalid target policy"
PROFILE = "unsupported native execution output profile"
TIMING = "native direct target currently certifies only close_target_v2_same_close"
CONSTRAINTS = "native direct target constraints must be finite and non-negative"
NON_FINITE = "native direct target contains a non-finite value under reject_run policy"
AUDIT_ONLY = "audit detail limit is valid only for audit direct-target output"
OVERFLOW = "out of range integral type conversion attempted"

CONFIG_KEYS = [
    "native_direct_target",
    "native_target_no_order_arena",
    "direct_target_kind",
    "direct_target_timing",
    "direct_target_invalid_target_policy",
    "direct_target_command_count",
    "direct_target_report_trade_count",
]
PER_BAR_KEYS = ["direct_target_rejected_by_bar", "direct_target_reject_code_by_bar"]
EXECUTE_KEYS = {
    "score": RUN_KEYS + CONFIG_KEYS,
    "compact": RUN_KEYS + CONFIG_KEYS + PATHS + PER_BAR_KEYS,
    "audit": RUN_KEYS + CONFIG_KEYS + PATHS + PER_BAR_KEYS + COLUMNS + AUDIT_COUNTER_KEYS
    + decision_keys("direct_target_"),
}
AUDIT_DETAIL_KEYS = (
    ["direct_target_kind", "direct_target_timing", "direct_target_invalid_target_policy"]
    + decision_keys("direct_target_")
    + PER_BAR_KEYS
)


@pytest.fixture(scope="module")
def template():
    return template_of(CLOSES)


def build(template, targets=TARGETS, **arguments):
    return Core.from_template(template, targets, **arguments)


def mask(value=True):
    return np.full((BARS, SYMBOLS), value)


# ---- construction ------------------------------------------------------------------------------------


def test_defaults_build_a_score_request(template):
    request = build(template)
    assert (request.timing, request.target_kind, request.invalid_target_policy, request.output_profile) == (
        0,
        "target_units_v1",
        "reject_run",
        "score",
    )
    assert (request.bars, request.symbols, request.request_version) == (BARS, SYMBOLS, 1)
    assert request.native_target_no_order_arena is True
    assert request.template_fingerprint == template.fingerprint
    assert re.fullmatch("[0-9a-f]{64}", request.fingerprint)


def test_omitted_inputs_equal_their_explicit_defaults(template):
    explicit = build(
        template,
        tradable=mask(True),
        stale=mask(False),
        qty_step=np.zeros(SYMBOLS),
        min_qty=np.zeros(SYMBOLS),
        min_notional=np.zeros(SYMBOLS),
        equity_fraction=np.ones(SYMBOLS),
    )
    assert build(template).fingerprint == explicit.fingerprint
    assert build(template, tradable=None, stale=None, qty_step=None).fingerprint == explicit.fingerprint
    assert build(template, equity_fraction=np.full(SYMBOLS, 0.5)).fingerprint != explicit.fingerprint


@pytest.mark.parametrize(
    "arguments, names",
    [
        ({"target_kind": 4, "invalid_target_policy": 3}, ("pct_equity_transition_v1", "skip_bar", "score")),
        ({"target_kind": 2, "invalid_target_policy": 1, "output_profile": 1},
         ("target_weight_v1", "hold_prior", "compact")),
        ({"target_kind": 1, "invalid_target_policy": 2, "output_profile": 2},
         ("target_notional_v1", "flatten", "audit")),
        ({"target_kind": 3}, ("equity_fraction_v1", "reject_run", "score")),
    ],
)
def test_code_getters_return_names(template, arguments, names):
    request = build(template, **arguments)
    assert (request.target_kind, request.invalid_target_policy, request.output_profile) == names


def test_request_bytes_count_masks_and_floats():
    request = Core.from_template(template_of([[100.0, 50.0]] * 3), np.zeros((3, 2)))
    assert request.request_bytes == 6 + 6 + 8 * (6 + 2 + 2 + 2 + 2)


# Rows in the order the constructor checks them; most rows also break a rule checked later, which
# must not be the one reported.
REFUSALS = [
    ("template", {"template": object()}, TypeError,
     "'object' object is not an instance of 'NativeExecutionTemplateCore'"),
    ("targets dtype", {"targets": TARGETS.astype(np.float32)}, TypeError, NOT_AN_ARRAY),
    ("targets dimensions", {"targets": TARGETS.ravel()}, TypeError, NOT_AN_ARRAY),
    ("code range", {"target_kind": 256}, OverflowError, OVERFLOW),
    ("targets shape", {"targets": np.zeros((BARS, SYMBOLS + 1)), "tradable": np.ones((BARS, 1), bool)},
     ValueError, SHAPE),
    ("tradable shape", {"tradable": mask().T, "stale": mask().T}, ValueError,
     "native direct target tradable mask must match target shape"),
    ("stale shape", {"stale": mask()[:1], "qty_step": np.zeros(1)}, ValueError,
     "native direct target stale mask must match target shape"),
    ("qty_step length", {"qty_step": np.zeros(3), "target_kind": 5}, ValueError,
     "native direct target qty_step length must match template symbols"),
    ("min_qty length", {"min_qty": np.zeros(1)}, ValueError,
     "native direct target min_qty length must match template symbols"),
    ("min_notional length", {"min_notional": np.zeros(3)}, ValueError,
     "native direct target min_notional length must match template symbols"),
    ("equity_fraction length", {"equity_fraction": np.ones(1), "target_kind": 5}, ValueError,
     "native direct target equity_fraction length must match template symbols"),
    ("kind", {"target_kind": 5, "invalid_target_policy": 4}, ValueError, KIND),
    ("policy", {"invalid_target_policy": 4, "output_profile": 3}, ValueError, POLICY),
    ("profile", {"output_profile": 3, "timing": 1}, ValueError, PROFILE),
    ("timing", {"timing": 1, "qty_step": np.full(SYMBOLS, -1.0)}, ValueError, TIMING),
    ("negative constraint", {"qty_step": np.array([0.1, -1.0])}, ValueError, CONSTRAINTS),
    ("nan constraint", {"min_notional": np.array([math.nan, 0.0])}, ValueError, CONSTRAINTS),
    ("infinite fraction", {"equity_fraction": np.array([1.0, math.inf])}, ValueError, CONSTRAINTS),
    ("nan target", {"targets": np.where(TARGETS == 20.0, math.nan, TARGETS)}, ValueError, NON_FINITE),
    ("strided vector", {"min_qty": strided([0.0, 0.0])}, TypeError, NOT_CONTIGUOUS),
]


@pytest.mark.parametrize("changes, error, message", [row[1:] for row in REFUSALS], ids=[row[0] for row in REFUSALS])
def test_from_template_refusals_in_order(template, changes, error, message):
    arguments = {"template": template, "targets": TARGETS, **changes}
    with pytest.raises(error, match=re.escape(message)):
        Core.from_template(**arguments)


@pytest.mark.parametrize("name, wrong, error, message", [
    ("template", None, TypeError, "'None' is not an instance of 'NativeExecutionTemplateCore'"),
    ("targets", [[1.0]], TypeError, "'list' object is not an instance of 'ndarray'"),
    ("target_kind", -1, OverflowError, OVERFLOW),
    ("tradable", mask().astype(np.int8), TypeError, NOT_AN_ARRAY),
    ("qty_step", np.zeros((SYMBOLS, 1)), TypeError, NOT_AN_ARRAY),
    # The interpreter's own conversion error, whose text is its own.
    ("output_profile", "audit", TypeError, None),
], ids=["template", "targets", "target_kind", "tradable", "qty_step", "output_profile"])
def test_binding_errors_name_the_argument(template, name, wrong, error, message):
    arguments = {"template": template, "targets": TARGETS, name: wrong}
    with pytest.raises(error, match=None if message is None else re.escape(message)) as raised:
        Core.from_template(**arguments)
    assert f"while processing '{name}'" in "".join(getattr(raised.value, "__notes__", []))


@pytest.mark.parametrize(
    "policy, symbols, codes, accepted",
    [
        (1, [0, 1, 0, 1, 0], [0, 0, 0, 2, 0], [10.0, 20.0, 0.0, 20.0, 5.0]),
        (3, [0, 1, 0, 1, 0], [0, 0, 0, 2, 0], [10.0, 20.0, 0.0, 20.0, 5.0]),
        # flattened at bar 2, bought back at bar 3
        (2, [0, 1, 0, 1, 0, 1], [0] * 6, [10.0, 20.0, 0.0, 0.0, 5.0, 20.0]),
    ],
    ids=["hold_prior", "skip_bar", "flatten"],
)
def test_nan_target_under_the_lenient_policies(template, policy, symbols, codes, accepted):
    targets = TARGETS.copy()
    targets[2, 1] = math.nan
    result = build(template, targets, invalid_target_policy=policy, output_profile=2).execute()
    assert result["direct_target_decision_symbol"] == symbols
    assert result["direct_target_rejection_code"] == codes
    assert result["direct_target_accepted_units"] == accepted
    assert result["final_positions"] == [5.0, 20.0]


def test_fortran_ordered_mask_reads_bar_major(template):
    stale = stale_at(1, 1)
    assert build(template, stale=np.asfortranarray(stale)).fingerprint == build(template, stale=stale).fingerprint


# ---- with_audit_detail_limit ----------------------------------------------------------------------


def test_audit_detail_limit_returns_a_new_request(template):
    audit = build(template, output_profile=2)
    before = audit.fingerprint
    limited = audit.with_audit_detail_limit(10)
    assert isinstance(limited, Core) and limited is not audit
    assert limited.fingerprint != before and audit.fingerprint == before
    assert limited.template_fingerprint == audit.template_fingerprint
    assert audit.with_audit_detail_limit(10).fingerprint == limited.fingerprint
    assert audit.with_audit_detail_limit(250000).fingerprint == before


@pytest.mark.parametrize("profile", [0, 1])
def test_audit_detail_limit_needs_an_audit_request(template, profile):
    with pytest.raises(ValueError, match=re.escape(AUDIT_ONLY)):
        build(template, output_profile=profile).with_audit_detail_limit(10)


def test_audit_detail_limit_is_unsigned(template):
    with pytest.raises(OverflowError) as raised:
        build(template, output_profile=2).with_audit_detail_limit(-1)
    assert "while processing 'detail_row_limit'" in "".join(raised.value.__notes__)


def test_audit_detail_limit_bounds_the_decision_rows(template):
    result = build(template, output_profile=2, stale=stale_at(1, 1)).with_audit_detail_limit(2).execute()
    assert result["direct_target_decision_count"] == 5
    assert result["direct_target_decision_bar"] == [1, 1]
    assert result["direct_target_rejection_code"] == [0, 4]
    assert (result["native_workload_audit_detail_truncated"], result["native_workload_audit_retained_rows"],
            result["native_workload_audit_dropped_rows"]) == (True, 2, 3)


# ---- execute ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("profile", PROFILES)
def test_execute_key_order(template, profile):
    result = build(template, output_profile=PROFILES[profile], stale=stale_at(1, 1)).execute()
    assert list(result) == EXECUTE_KEYS[profile]
    assert len(result) == {"score": 75, "compact": 84, "audit": 111}[profile]


@pytest.fixture(scope="module")
def audit_result(template):
    return build(template, output_profile=2, stale=stale_at(1, 1)).execute()


def test_execute_totals(audit_result):
    expected = {
        "final_equity": 10296.4,
        "final_positions": [5.0, 20.0],
        "total_fee": 3.6,
        "total_turnover": 3600.0,
        "total_funding": 0.0,
        "fill_count": 4,
        "event_count": 5,
        "rejected_count": 1,
        "canceled_count": 0,
        "max_initial_margin": 1500.0,
        "liquidated": False,
        "liquidation_bar": -1,
    }
    assert audit_result["final_positions"] == expected.pop("final_positions")
    assert {key: audit_result[key] for key in expected} == pytest.approx(expected)


def test_execute_header_and_configuration(audit_result):
    expected = {
        "native_result_version": 2,
        "native_execution_workload": "target_units_v1",
        "native_execution_runtime_class": "cpp_direct_runtime_v1",
        "native_execution_account_authority": "cpp_linear_close_targets_v2",
        "native_execution_model_id": "close_target_v2_same_close",
        "native_metric_contract_version": 2,
        "native_execution_output_profile": "audit",
        "native_execution_command_count": 5,
        "bars": 4,
        "native_execution_generation": 0,
        "native_execution_runner_run_count": 1,
        "native_execution_detail_truncated": False,
        "native_execution_retained_rows": 9,
        "native_execution_dropped_rows": 0,
        # 8 x (2 positions + 6 x 4 + 8 path values + 4 x 9 fill + 5 x 7 event + 5 x 5 decisions + 2 x 4 per bar)
        "native_execution_output_bytes": 8 * (2 + 32 + 36 + 35 + 25 + 8),
        "native_direct_target": True,
        "native_target_no_order_arena": True,
        "direct_target_kind": "target_units_v1",
        "direct_target_timing": 0,
        "direct_target_invalid_target_policy": "reject_run",
        "direct_target_command_count": 5,
        "direct_target_report_trade_count": 6,
    }
    assert {key: audit_result[key] for key in expected} == expected
    assert len(audit_result["native_execution_contract_bundle_hash"]) == 32


def test_execute_paths_and_per_bar_columns(audit_result):
    expected = {
        "equity": [10000.0, 9998.9, 10096.9, 10296.4],
        "positions": [0.0, 0.0, 10.0, 0.0, 0.0, 20.0, 5.0, 20.0],
        "fees": [0.0, 1.1, 2.0, 0.5],
        "turnover": [0.0, 1100.0, 2000.0, 500.0],
        "initial_margin": [0.0, 1100.0, 800.0, 1500.0],
        "direct_target_rejected_by_bar": [0, 1, 0, 0],
        "direct_target_reject_code_by_bar": [0, 4, 0, 0],
    }
    for key, values in expected.items():
        assert type(audit_result[key]) is list, key
        assert audit_result[key] == pytest.approx(values), key


def test_execute_fill_event_and_decision_columns(audit_result):
    expected = {
        "fill_bar": [1, 2, 2, 3],
        "fill_symbol": [0, 0, 1, 0],
        "fill_side": [1, -1, 1, 1],
        "fill_qty": [10.0, 10.0, 20.0, 5.0],
        "fill_price": [110.0, 120.0, 40.0, 100.0],
        "event_bar": [1, 1, 2, 2, 3],
        "event_symbol": [0, 1, 0, 1, 0],
        "event_reject_code": [0, 4, 0, 0, 0],
        "native_workload_audit_kind": "direct_target_v1",
        "native_workload_audit_retained_rows": 5,
        "direct_target_decision_count": 5,
        "direct_target_rejected_decision_count": 1,
        "direct_target_decision_bar": [1, 1, 2, 2, 3],
        "direct_target_decision_symbol": [0, 1, 0, 1, 0],
        "direct_target_requested_units": [10.0, 20.0, 0.0, 20.0, 5.0],
        "direct_target_accepted_units": [10.0, 0.0, 0.0, 20.0, 5.0],
        "direct_target_rejection_code": [0, 4, 0, 0, 0],
    }
    assert {key: audit_result[key] for key in expected} == expected


def test_two_refusals_in_one_bar_keep_the_higher_symbols_code(template):
    tradable = mask(True)
    tradable[1, 0] = False
    result = build(template, output_profile=1, tradable=tradable, stale=stale_at(1, 1)).execute()
    assert result["direct_target_rejected_by_bar"] == [0, 2, 0, 0]
    assert result["direct_target_reject_code_by_bar"] == [0, 4, 0, 0]


def test_execute_refuses_a_run_that_fails(template):
    market_template = template_of([[100.0, 50.0], [0.0, 50.0], [120.0, 40.0], [100.0, 50.0]])
    message = "native direct target requires finite positive close and finite high/low/funding"
    with pytest.raises(ValueError, match=re.escape(message)):
        build(market_template).execute()


def test_runs_of_one_request_on_several_threads_agree(template):
    request = build(template, output_profile=1, stale=stale_at(1, 1))
    expected = request.execute()
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: request.execute(), range(8)))
    assert all(result == expected for result in results)


def test_execute_runs_afresh_each_call(template):
    request = build(template, output_profile=1)
    first, second = request.execute(), request.execute()
    assert first == second and first is not second


# ---- execute_typed ---------------------------------------------------------------------------------


@pytest.mark.parametrize("profile, output_class", [(0, NativeScoreOutputV1), (1, NativeCompactOutputV1),
                                                   (2, NativeAuditOutputV1)])
def test_typed_output_matches_the_dictionary(template, profile, output_class):
    request = build(template, output_profile=profile, stale=stale_at(1, 1))
    output, result = request.execute_typed(), request.execute()
    assert type(output) is output_class
    assert output.fingerprint == result["native_execution_request_fingerprint"] == request.fingerprint
    for key in ["final_equity", "total_fee", "fill_count", "runtime_class", "account_authority", "output_bytes",
                "workload_kind", "execution_model_id", "retained_rows", "bars", "command_count"]:
        dict_key = {"runtime_class": "native_execution_runtime_class",
                    "account_authority": "native_execution_account_authority",
                    "output_bytes": "native_execution_output_bytes", "workload_kind": "native_execution_workload",
                    "execution_model_id": "native_execution_model_id",
                    "retained_rows": "native_execution_retained_rows",
                    "command_count": "native_execution_command_count"}.get(key, key)
        assert getattr(output, key) == result[dict_key], key
    assert output.final_positions.tolist() == result["final_positions"]


def test_score_output_has_no_per_bar_pair(template):
    assert "direct_target_rejected_by_bar" not in build(template).execute_typed().as_dict()


def test_compact_output_carries_the_per_bar_pair(template):
    output = build(template, output_profile=1, stale=stale_at(1, 1)).execute_typed()
    assert output.direct_target_rejected_by_bar.tolist() == [0, 1, 0, 0]
    assert output.direct_target_reject_code_by_bar.tolist() == [0, 4, 0, 0]
    assert output.direct_target_rejected_by_bar.dtype == np.int64
    assert list(output.as_dict())[-2:] == ["direct_target_rejected_by_bar", "direct_target_reject_code_by_bar"]
    assert len(output.as_dict()) == 77


def test_audit_output_carries_the_decision_log(template):
    output = build(template, output_profile=2, stale=stale_at(1, 1)).execute_typed()
    assert (output.workload_audit_kind, output.workload_audit_retained_rows, output.workload_audit_dropped_rows,
            output.workload_audit_detail_truncated) == ("direct_target_v1", 5, 0, False)
    as_dict = output.as_dict()
    assert list(as_dict)[-len(AUDIT_DETAIL_KEYS):] == AUDIT_DETAIL_KEYS
    assert len(as_dict) == 107
    expected = {
        "direct_target_kind": "target_units_v1",
        "direct_target_timing": 0,
        "direct_target_invalid_target_policy": "reject_run",
        "direct_target_decision_count": 5,
        "direct_target_rejected_decision_count": 1,
    }
    assert {key: as_dict[key] for key in expected} == expected
    dtypes = {"direct_target_decision_bar": np.int64, "direct_target_decision_symbol": np.int64,
              "direct_target_requested_units": np.float64, "direct_target_accepted_units": np.float64,
              "direct_target_rejection_code": np.int64, "direct_target_rejected_by_bar": np.int64,
              "direct_target_reject_code_by_bar": np.int64}
    for key, dtype in dtypes.items():
        assert as_dict[key].dtype == dtype, key
    assert as_dict["direct_target_rejection_code"].tolist() == [0, 4, 0, 0, 0]
    assert as_dict["direct_target_decision_symbol"].tolist() == [0, 1, 0, 1, 0]


def test_typed_arrays_are_handed_over_without_copying(template):
    output = build(template, output_profile=2).execute_typed()
    as_dict = output.as_dict()
    for key in ["final_positions", "equity", "fill_qty"] + AUDIT_DETAIL_KEYS[5:]:
        array = as_dict[key]
        assert array.flags.owndata is False and array.base is not None, key
        assert not isinstance(array.base, np.ndarray), key
        assert array.flags.writeable and array.flags.c_contiguous, key
    assert output.as_dict()["direct_target_decision_bar"] is as_dict["direct_target_decision_bar"]


def test_audit_limit_truncation_reaches_the_typed_output(template):
    output = build(template, output_profile=2).with_audit_detail_limit(1).execute_typed()
    assert (output.workload_audit_retained_rows, output.workload_audit_dropped_rows) == (1, 3)
    assert output.workload_audit_detail_truncated is True
    assert output.as_dict()["direct_target_decision_bar"].tolist() == [1]


# ---- the class -------------------------------------------------------------------------------------


def test_class_cannot_be_instantiated():
    with pytest.raises(TypeError):
        Core()
    assert Core.__module__ == "builtins" and Core.__name__ == "NativeTargetExecutionRequestCore"


def test_text_signatures_and_docstrings():
    assert Core.from_template.__text_signature__ == (
        "($cls, template, targets, target_kind=0, timing=..., invalid_target_policy=0, tradable=None, stale=None, "
        "qty_step=None, min_qty=None, min_notional=None, equity_fraction=None, output_profile=0)"
    )
    assert Core.with_audit_detail_limit.__text_signature__ == "($self, detail_row_limit)"
    assert Core.execute_typed.__text_signature__ == "($self)"
    assert Core.execute.__text_signature__ == "($self)"
    assert Core.execute.__doc__.splitlines()[-2:] == [
        "Explicit cold-path dictionary adaptation after the authoritative direct",
        "target pass. The adapter never reconstructs fills or reruns execution.",
    ]


def test_members_in_table_order():
    members = [name for name in vars(Core) if not name.startswith("__")]
    assert members == [
        "from_template", "with_audit_detail_limit", "execute_typed", "execute", "request_version", "fingerprint",
        "template_fingerprint", "target_kind", "timing", "invalid_target_policy", "output_profile", "bars",
        "symbols", "request_bytes", "native_target_no_order_arena",
    ]
