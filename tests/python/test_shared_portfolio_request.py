import math
import re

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

from _corvane_native import NativeSharedPortfolioTargetRequestCore, NativeTargetExecutionRequestCore

Core = NativeSharedPortfolioTargetRequestCore
SHAPE = "native shared portfolio targets must match template (bars, symbols)"
KIND = "unsupported native direct target kind"
POLICY = "unsupported invalid target policy"
ADMISSION = "unsupported shared portfolio admission policy"
PROFILE = "unsupported native execution output profile"
TIMING = "native direct target currently certifies only close_target_v2_same_close"
CONSTRAINTS = "native direct target constraints must be finite and non-negative"
NON_FINITE = "native direct target contains a non-finite value under reject_run policy"
AUDIT_ONLY = "audit detail limit is valid only for audit direct-target output"
OVERFLOW = "out of range integral type conversion attempted"
ADMISSION_NAMES = [
    "sequential_legacy",
    "reduce_first_then_increase",
    "pro_rata_to_available_margin",
    "all_or_none_rebalance",
]

CONFIG_KEYS = [
    "native_shared_portfolio_target",
    "native_portfolio_shared_account",
    "native_target_no_order_arena",
    "portfolio_target_kind",
    "portfolio_target_timing",
    "portfolio_invalid_target_policy",
    "portfolio_admission_policy",
    "portfolio_target_command_count",
]
SYMBOL_KEYS = [
    "portfolio_symbol_" + name
    for name in [
        "realized_pnl",
        "unrealized_pnl",
        "mark_to_market_pnl",
        "fee",
        "slippage",
        "funding",
        "liquidation_loss",
        "turnover",
        "final_exposure",
        "final_initial_margin",
    ]
]
PER_BAR_KEYS = ["portfolio_target_rejected_by_bar", "portfolio_target_reject_code_by_bar"]
EXECUTE_KEYS = {
    "score": RUN_KEYS + CONFIG_KEYS,
    "compact": RUN_KEYS + CONFIG_KEYS + PATHS + SYMBOL_KEYS + PER_BAR_KEYS,
    "audit": RUN_KEYS + CONFIG_KEYS + PATHS + SYMBOL_KEYS + PER_BAR_KEYS + COLUMNS + AUDIT_COUNTER_KEYS
    + decision_keys("portfolio_target_"),
}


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
    assert (request.target_kind, request.admission_policy, request.output_profile) == (
        "target_units_v1",
        "sequential_legacy",
        "score",
    )
    assert (request.bars, request.symbols, request.request_version) == (BARS, SYMBOLS, 1)
    assert request.native_target_no_order_arena is True
    assert request.template_fingerprint == template.fingerprint
    assert request.request_bytes == 8 + 8 + 8 * (8 + 2 * 4)
    assert not hasattr(request, "timing") and not hasattr(request, "invalid_target_policy")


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
    assert build(template, tradable=mask(False)).fingerprint != explicit.fingerprint


@pytest.mark.parametrize("code, name", list(enumerate(ADMISSION_NAMES)))
def test_admission_policy_names(template, code, name):
    assert build(template, admission_policy=code).admission_policy == name


def test_admission_policy_enters_only_the_shared_fingerprint(template):
    first, second = build(template, admission_policy=0), build(template, admission_policy=1)
    assert first.fingerprint != second.fingerprint
    assert first.template_fingerprint == second.template_fingerprint
    direct = NativeTargetExecutionRequestCore.from_template(template, TARGETS)
    assert direct.fingerprint not in (first.fingerprint, second.fingerprint)


# Rows in the order the constructor checks them: the codes come before the masks and constraints here.
REFUSALS = [
    ("template", {"template": 1}, TypeError, "'int' object is not an instance of 'NativeExecutionTemplateCore'"),
    ("targets dtype", {"targets": TARGETS.astype(np.int64)}, TypeError, NOT_AN_ARRAY),
    ("code range", {"admission_policy": 256}, OverflowError, OVERFLOW),
    ("targets shape", {"targets": np.zeros((BARS + 1, SYMBOLS)), "target_kind": 5}, ValueError, SHAPE),
    ("kind", {"target_kind": 5, "tradable": mask().T}, ValueError, KIND),
    ("policy", {"invalid_target_policy": 4, "admission_policy": 4}, ValueError, POLICY),
    ("admission", {"admission_policy": 4, "output_profile": 3}, ValueError, ADMISSION),
    ("profile", {"output_profile": 3, "stale": mask()[:1]}, ValueError, PROFILE),
    ("tradable shape", {"tradable": mask().T, "stale": mask().T}, ValueError,
     "native shared portfolio tradable mask must match target shape"),
    ("stale shape", {"stale": mask()[:1], "qty_step": np.zeros(1)}, ValueError,
     "native shared portfolio stale mask must match target shape"),
    ("qty_step length", {"qty_step": np.zeros(3), "min_qty": np.zeros(3)}, ValueError,
     "native shared portfolio qty_step length must match template symbols"),
    ("min_qty length", {"min_qty": np.zeros(1), "timing": 1}, ValueError,
     "native shared portfolio min_qty length must match template symbols"),
    ("min_notional length", {"min_notional": np.zeros(3)}, ValueError,
     "native shared portfolio min_notional length must match template symbols"),
    ("equity_fraction length", {"equity_fraction": np.ones(1), "timing": 1}, ValueError,
     "native shared portfolio equity_fraction length must match template symbols"),
    ("timing", {"timing": 1, "min_qty": np.full(SYMBOLS, -1.0)}, ValueError, TIMING),
    ("negative constraint", {"min_qty": np.array([0.0, -1.0])}, ValueError, CONSTRAINTS),
    ("nan target", {"targets": np.where(TARGETS == 20.0, math.nan, TARGETS)}, ValueError, NON_FINITE),
    ("strided vector", {"equity_fraction": strided([1.0, 1.0])}, TypeError, NOT_CONTIGUOUS),
]


@pytest.mark.parametrize("changes, error, message", [row[1:] for row in REFUSALS], ids=[row[0] for row in REFUSALS])
def test_from_template_refusals_in_order(template, changes, error, message):
    arguments = {"template": template, "targets": TARGETS, **changes}
    with pytest.raises(error, match=re.escape(message)):
        Core.from_template(**arguments)


def test_mask_of_swapped_axes_names_tradable():
    # Three bars of two symbols: a (symbols, bars) mask has the right cell count but the wrong shape.
    template = template_of([[100.0, 50.0]] * 3)
    with pytest.raises(ValueError, match=re.escape("native shared portfolio tradable mask must match target shape")):
        Core.from_template(template, np.zeros((3, 2)), tradable=np.ones((2, 3), bool))


def test_nan_target_under_hold_prior_is_an_invalid_decision(template):
    targets = TARGETS.copy()
    targets[2, 1] = math.nan
    result = build(template, targets, invalid_target_policy=1, output_profile=2).execute()
    assert result["portfolio_target_decision_symbol"] == [0, 1, 0, 1, 0]
    assert result["portfolio_target_rejection_code"] == [0, 0, 0, 2, 0]
    assert math.isnan(result["portfolio_target_requested_units"][3])


# ---- with_audit_detail_limit ----------------------------------------------------------------------


def test_audit_detail_limit_returns_a_new_request(template):
    audit = build(template, output_profile=2, admission_policy=2)
    before = audit.fingerprint
    limited = audit.with_audit_detail_limit(1)
    assert isinstance(limited, Core)
    assert limited.fingerprint != before and audit.fingerprint == before
    assert limited.admission_policy == "pro_rata_to_available_margin"
    result = limited.execute()
    assert result["portfolio_target_decision_count"] == 4
    assert len(result["portfolio_target_decision_bar"]) == 1
    assert (result["native_workload_audit_retained_rows"], result["native_workload_audit_dropped_rows"]) == (1, 3)


@pytest.mark.parametrize("profile", [0, 1])
def test_audit_detail_limit_needs_an_audit_request(template, profile):
    with pytest.raises(ValueError, match=re.escape(AUDIT_ONLY)):
        build(template, output_profile=profile).with_audit_detail_limit(5)


# ---- execute ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("profile", PROFILES)
def test_execute_key_order(template, profile):
    result = build(template, output_profile=PROFILES[profile]).execute()
    assert list(result) == EXECUTE_KEYS[profile]
    assert len(result) == {"score": 76, "compact": 95, "audit": 122}[profile]


@pytest.fixture(scope="module")
def rollback_result(template):
    return build(template, output_profile=2, admission_policy=3, stale=stale_at(1, 1)).execute()


def test_all_or_none_rolls_back_a_bar_with_a_refusal(rollback_result):
    expected = {
        "portfolio_target_kind": "target_units_v1",
        "portfolio_target_timing": 0,
        "portfolio_invalid_target_policy": "reject_run",
        "portfolio_admission_policy": "all_or_none_rebalance",
        "portfolio_target_command_count": 4,
        "native_execution_command_count": 4,
        "native_execution_runtime_class": "cpp_shared_portfolio_runtime_v1",
        "native_execution_account_authority": "cpp_linear_shared_portfolio_close_targets_v2",
        "native_execution_model_id": "close_target_v2_same_close",
        "native_execution_workload": "target_units_v1",
        "portfolio_target_rejected_by_bar": [0, 2, 0, 0],
        "portfolio_target_reject_code_by_bar": [0, 5, 0, 0],
        "native_workload_audit_kind": "shared_portfolio_target_v1",
        "portfolio_target_decision_count": 4,
        "portfolio_target_rejected_decision_count": 2,
        "portfolio_target_decision_bar": [1, 1, 2, 3],
        "portfolio_target_decision_symbol": [0, 1, 1, 0],
        "portfolio_target_requested_units": [10.0, 20.0, 20.0, 5.0],
        "portfolio_target_accepted_units": [0.0, 0.0, 20.0, 5.0],
        "portfolio_target_rejection_code": [5, 5, 0, 0],
        "final_positions": [5.0, 20.0],
        "fill_bar": [2, 3],
        "fill_symbol": [1, 0],
    }
    assert {key: rollback_result[key] for key in expected} == expected


def test_per_symbol_attribution_is_float64_arrays(rollback_result):
    expected = {
        "portfolio_symbol_realized_pnl": [0.0, 0.0],
        "portfolio_symbol_unrealized_pnl": [0.0, 200.0],
        "portfolio_symbol_mark_to_market_pnl": [0.0, 200.0],
        "portfolio_symbol_fee": [0.5, 0.8],
        "portfolio_symbol_slippage": [0.0, 0.0],
        "portfolio_symbol_turnover": [500.0, 800.0],
        "portfolio_symbol_final_exposure": [500.0, 1000.0],
        "portfolio_symbol_final_initial_margin": [500.0, 1000.0],
    }
    for key, values in expected.items():
        array = rollback_result[key]
        assert array.dtype == np.float64 and array.ndim == 1, key
        assert array.flags.owndata is False and not isinstance(array.base, np.ndarray), key
        assert array.tolist() == pytest.approx(values), key


def test_header_counts_every_column(rollback_result):
    # 2 positions, 6 x 4 + 8 path values, the fill and event rows, 5 decision columns of 4 rows, 10 per-symbol
    # columns and 2 per-bar columns.
    fills, events = len(rollback_result["fill_bar"]), len(rollback_result["event_bar"])
    elements = 2 + 32 + 9 * fills + 7 * events + 5 * 4 + 10 * 2 + 2 * 4
    assert rollback_result["native_execution_output_bytes"] == 8 * elements
    assert rollback_result["native_execution_retained_rows"] == fills + events
    assert rollback_result["native_execution_detail_truncated"] is False


def test_score_profile_sets_no_per_symbol_keys(template):
    result = build(template).execute()
    assert not any(key.startswith("portfolio_symbol_") for key in result)
    assert result["portfolio_target_command_count"] == result["native_execution_command_count"]


def test_execute_keeps_no_state(template):
    request = build(template, output_profile=1, admission_policy=1)
    first, second = request.execute(), request.execute()
    assert first["equity"] == second["equity"] and first["portfolio_symbol_fee"] is not second["portfolio_symbol_fee"]


# ---- the class -------------------------------------------------------------------------------------


def test_class_cannot_be_instantiated():
    with pytest.raises(TypeError):
        Core()
    assert Core.__module__ == "builtins" and Core.__name__ == "NativeSharedPortfolioTargetRequestCore"


def test_text_signatures():
    assert Core.from_template.__text_signature__ == (
        "($cls, template, targets, target_kind=0, admission_policy=0, timing=..., invalid_target_policy=0, "
        "tradable=None, stale=None, qty_step=None, min_qty=None, min_notional=None, equity_fraction=None, "
        "output_profile=0)"
    )
    assert Core.with_audit_detail_limit.__text_signature__ == "($self, detail_row_limit)"
    assert Core.execute.__text_signature__ == "($self)"
    assert not hasattr(Core, "execute_typed")


def test_members_in_table_order():
    members = [name for name in vars(Core) if not name.startswith("__")]
    assert members == [
        "from_template", "with_audit_detail_limit", "execute", "request_version", "fingerprint",
        "template_fingerprint", "target_kind", "admission_policy", "output_profile", "bars", "symbols",
        "request_bytes", "native_target_no_order_arena",
    ]
