"""The market-route constructors of NativeExecutionRequestCore and the audits of their runs."""

import math
import re

import numpy as np
import pytest
from market_fixtures import market_arrays
from request_builders import prepared_market, settings
from test_outputs import AS_DICT_KEYS, EXECUTE_KEYS

from _corvane_native import (
    FullPreparedMarketCore,
    NativeAuditOutputV1,
    NativeCompactOutputV1,
    NativeExecutionRequestCore,
    NativeExecutionTemplateCore,
    NativeScoreOutputV1,
)

BARS = 12
SYMBOLS = 2
PROFILE = "unsupported native execution output profile"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
NOT_AN_ARRAY = "'ndarray' object is not an instance of 'ndarray'"
OUT_OF_RANGE = "out of range integral type conversion attempted"
TARGET_SHAPES = "portfolio target market arrays must match template (bars, symbols)"
TARGET_CONTRACT = "native portfolio target market route requires event_lifecycle_v2_next_bar_close"
TARGET_FINITE = "portfolio target tape values must be finite"
TARGET_CONSTRAINTS = "portfolio target market workload has invalid constraints"
PACKAGE_LENGTHS = "native atomic package arrays must be non-empty and equal length"
PACKAGE_CONTRACT = "native atomic package market route requires event_lifecycle_v2_next_bar_close"
PACKAGE_PLAN = "native atomic package workload has invalid immutable plan"
PACKAGE_LEGS = "native atomic package legs must use known symbols and deterministic sequence"
V2_PACKAGE_SHAPE = "native package V2 package arrays have an invalid shape"
V2_LEG_SHAPE = "native package V2 leg arrays must share the declared offset length"
V2_PACKAGE_IDS = "native package V2 package IDs must be unique and fit canonical group IDs"
V2_OFFSETS = "native package V2 offsets must be increasing non-empty leg ranges"
V2_EXECUTION_POLICY = "unsupported package V2 execution policy"
V2_RESIDUAL_POLICY = "unsupported package V2 residual risk policy"
V2_ORDER_IDS = "native package V2 order IDs must be unique non-negative values"
V2_QUANTITY_SOURCE = "unsupported package V2 quantity source"
V2_CONTRACT = "native package V2 market route requires event_lifecycle_v2_next_bar_close"
V2_TOO_SHORT = "native package V2 workload requires bars >= 2 and at least one package"
V2_COMMAND_BAR = "native package V2 command_bar must leave one following bar for reconciliation"
V2_ONE_PER_BAR = (
    "native package V2 permits one package per bar; same-bar package bundles require a distinct grouped "
    "reservation contract"
)

TARGET_DECISION_KEYS = [
    "portfolio_target_decision_count",
    "portfolio_target_rejected_decision_count",
    "portfolio_target_decision_bar",
    "portfolio_target_requested_units",
    "portfolio_target_accepted_units",
    "portfolio_target_rejection_code",
]
PACKAGE_AUDIT_KEYS = [
    "package_command_bar",
    "package_id",
    "package_attempted",
    "package_accepted",
    "package_rejection_code",
    "package_transition_code",
    "package_reserved_margin",
    "package_released_margin",
    "package_fee",
    "package_residual_notional",
]
TARGET_ARRAYS = {
    "portfolio_target_decision_bar": np.int64,
    "portfolio_target_requested_units": np.float64,
    "portfolio_target_accepted_units": np.float64,
    "portfolio_target_rejection_code": np.int64,
}
PACKAGE_ARRAYS = {
    "package_accepted": np.bool_,
    "package_rejection_code": np.int64,
    "package_transition_code": np.int64,
}


# ---- templates: a whole prepared market, and a window of a longer one ---------------------------------


def whole_market_template(event_contract_code=2):
    return NativeExecutionTemplateCore.from_prepared(
        prepared_market(BARS, SYMBOLS), *settings(SYMBOLS), event_contract_code=event_contract_code
    )


def window_template(event_contract_code=2):
    longer = NativeExecutionTemplateCore.from_prepared(
        prepared_market(BARS + 7, SYMBOLS), *settings(SYMBOLS), event_contract_code=event_contract_code
    )
    return longer.window(3, 3 + BARS)


TEMPLATE_BUILDERS = {"prepared": whole_market_template, "window": window_template}


@pytest.fixture(scope="module", params=list(TEMPLATE_BUILDERS))
def templates(request):
    """The template of one variant with the default contract (2) and with the next-open contract (3)."""
    build = TEMPLATE_BUILDERS[request.param]
    return {2: build(), 3: build(event_contract_code=3)}


@pytest.fixture(scope="module")
def template():
    return whole_market_template()


# ---- argument builders ----------------------------------------------------------------------------------


def target_arguments(**changes):
    arguments = {
        "target_units": np.zeros((BARS, SYMBOLS)),
        "tradable": np.ones((BARS, SYMBOLS), dtype=bool),
        "stale": np.zeros((BARS, SYMBOLS), dtype=bool),
        "min_qty": np.zeros(SYMBOLS),
        "min_notional": np.zeros(SYMBOLS),
    }
    arguments.update(changes)
    return arguments


def package_arguments(**changes):
    arguments = {
        "command_bar": 2,
        "package_id": 9,
        "order_ids": np.array([5, 6], dtype=np.int64),
        "symbol_ids": np.array([0, 1], dtype=np.uint32),
        "signed_qty": np.array([2.0, -1.0]),
        "source_age_ns": np.zeros(2, dtype=np.int64),
        "venue_codes": np.zeros(2, dtype=np.uint16),
        "venue_sequence": np.zeros(2, dtype=np.uint32),
        "min_qty": np.zeros(2),
        "min_notional": np.zeros(2),
    }
    arguments.update(changes)
    return arguments


V2_PACKAGE_COLUMNS = ("command_bars", "package_ids", "execution_policies", "residual_policies", "max_staleness_ns")


def v2_arguments(**changes):
    """Bar 1: buy 2 of symbol 0 of which half fills, hedged by selling twice the fill of symbol 1; the
    residual is kept. Bar 2: sell 1 of symbol 0 and buy 3 of symbol 1 below its minimum notional; the
    sale is unwound at once. Both packages run sequentially."""
    arguments = {
        "command_bars": np.array([1, 2], dtype=np.uint64),
        "package_ids": np.array([9, 10], dtype=np.uint64),
        "package_leg_offsets": np.array([0, 2, 4], dtype=np.uint64),
        "execution_policies": np.array([1, 1], dtype=np.uint8),
        "residual_policies": np.array([0, 1], dtype=np.uint8),
        "max_staleness_ns": np.array([-1, -1], dtype=np.int64),
        "order_ids": np.array([5, 6, 7, 8], dtype=np.int64),
        "symbol_ids": np.array([0, 1, 0, 1], dtype=np.uint32),
        "signed_qty": np.array([2.0, 0.0, -1.0, 3.0]),
        "quantity_sources": np.array([0, 2, 0, 0], dtype=np.uint8),
        "source_legs": np.zeros(4, dtype=np.int64),
        "quantity_ratios": np.array([0.0, -2.0, 0.0, 0.0]),
        "fill_fractions": np.array([0.5, 1.0, 1.0, 1.0]),
        "qty_step": np.zeros(4),
        "min_qty": np.zeros(4),
        "min_notional": np.array([0.0, 0.0, 0.0, 1000.0]),
        "source_age_ns": np.zeros(4, dtype=np.int64),
        "venue_codes": np.zeros(4, dtype=np.uint16),
        "venue_sequence": np.zeros(4, dtype=np.uint32),
    }
    arguments.update(changes)
    return arguments


def v2_request(template, **changes):
    return NativeExecutionRequestCore.from_template_package_market_v2(template, **v2_arguments(**changes))


def target_request(template, **changes):
    return NativeExecutionRequestCore.from_template_portfolio_target_market(template, **target_arguments(**changes))


def package_request(template, **changes):
    return NativeExecutionRequestCore.from_template_package_atomic_market(template, **package_arguments(**changes))


def with_cell(array, row, column, value):
    changed = array.copy()
    changed[row, column] = value
    return changed


ROUTES = {
    "portfolio_target_market": target_request,
    "package_atomic_market": package_request,
    "package_market_v2": v2_request,
}


# ---- refusals in the order the constructors check ------------------------------------------------------

# (id, changes, contract code of the template, message)
TARGET_REFUSALS = [
    ("targets_extra_symbol", {"target_units": np.zeros((BARS, SYMBOLS + 1))}, 2, TARGET_SHAPES),
    ("targets_extra_bar", {"target_units": np.zeros((BARS + 1, SYMBOLS))}, 2, TARGET_SHAPES),
    ("tradable_extra_symbol", {"tradable": np.ones((BARS, SYMBOLS + 1), dtype=bool)}, 2, TARGET_SHAPES),
    ("stale_short", {"stale": np.zeros((BARS - 1, SYMBOLS), dtype=bool)}, 2, TARGET_SHAPES),
    ("min_qty_per_bar", {"min_qty": np.zeros(BARS)}, 2, TARGET_SHAPES),
    ("min_notional_short", {"min_notional": np.zeros(SYMBOLS - 1)}, 2, TARGET_SHAPES),
    (
        "shape_before_profile_and_values",
        {"tradable": np.ones((BARS, SYMBOLS + 1), dtype=bool), "output_profile": 3,
         "target_units": np.full((BARS, SYMBOLS), math.nan)},
        3,
        TARGET_SHAPES,
    ),
    ("profile_3", {"output_profile": 3}, 2, PROFILE),
    ("profile_255", {"output_profile": 255}, 2, PROFILE),
    ("profile_before_contract", {"output_profile": 3}, 3, PROFILE),
    ("contract_3", {}, 3, TARGET_CONTRACT),
    (
        "contract_before_values",
        {"target_units": np.full((BARS, SYMBOLS), math.nan), "min_qty": np.full(SYMBOLS, -1.0)},
        3,
        TARGET_CONTRACT,
    ),
    ("target_nan", {"target_units": with_cell(np.zeros((BARS, SYMBOLS)), 7, 1, math.nan)}, 2, TARGET_FINITE),
    ("target_inf", {"target_units": with_cell(np.zeros((BARS, SYMBOLS)), 0, 0, -math.inf)}, 2, TARGET_FINITE),
    (
        "values_before_constraints",
        {"target_units": with_cell(np.zeros((BARS, SYMBOLS)), 1, 0, math.nan), "min_qty": np.full(SYMBOLS, -1.0)},
        2,
        TARGET_FINITE,
    ),
    ("min_qty_negative", {"min_qty": np.array([0.0, -1.0])}, 2, TARGET_CONSTRAINTS),
    ("min_notional_nan", {"min_notional": np.array([math.nan, 0.0])}, 2, TARGET_CONSTRAINTS),
    ("min_notional_inf", {"min_notional": np.array([0.0, math.inf])}, 2, TARGET_CONSTRAINTS),
]

SCALARS = ("command_bar", "package_id")

PACKAGE_REFUSALS = [
    ("no_legs", {name: column[:0] for name, column in package_arguments().items() if name not in SCALARS}, 2,
     PACKAGE_LENGTHS),
    ("symbol_ids_short", {"symbol_ids": np.zeros(1, dtype=np.uint32)}, 2, PACKAGE_LENGTHS),
    ("signed_qty_long", {"signed_qty": np.ones(3)}, 2, PACKAGE_LENGTHS),
    ("source_age_short", {"source_age_ns": np.zeros(1, dtype=np.int64)}, 2, PACKAGE_LENGTHS),
    ("venue_codes_short", {"venue_codes": np.zeros(1, dtype=np.uint16)}, 2, PACKAGE_LENGTHS),
    ("venue_sequence_long", {"venue_sequence": np.zeros(3, dtype=np.uint32)}, 2, PACKAGE_LENGTHS),
    ("min_qty_short", {"min_qty": np.zeros(1)}, 2, PACKAGE_LENGTHS),
    ("min_notional_long", {"min_notional": np.zeros(3)}, 2, PACKAGE_LENGTHS),
    (
        "lengths_before_profile_and_plan",
        {"min_notional": np.zeros(1), "output_profile": 3, "command_bar": 0},
        3,
        PACKAGE_LENGTHS,
    ),
    ("profile_3", {"output_profile": 3}, 2, PROFILE),
    ("profile_before_contract", {"output_profile": 7, "command_bar": 0}, 3, PROFILE),
    ("contract_3", {}, 3, PACKAGE_CONTRACT),
    ("contract_before_plan", {"command_bar": 0}, 3, PACKAGE_CONTRACT),
    ("command_bar_0", {"command_bar": 0}, 2, PACKAGE_PLAN),
    ("command_bar_at_bars", {"command_bar": BARS}, 2, PACKAGE_PLAN),
    ("command_bar_far_out", {"command_bar": 2**64 - 1}, 2, PACKAGE_PLAN),
]


U64 = np.uint64
V2_REFUSALS = [
    ("no_package", {**{name: v2_arguments()[name][:0] for name in V2_PACKAGE_COLUMNS},
                    "package_leg_offsets": np.zeros(1, dtype=U64), "order_ids": np.zeros(0, dtype=np.int64)},
     2, V2_PACKAGE_SHAPE),
    ("offsets_not_from_0", {"package_leg_offsets": np.array([1, 2, 4], dtype=U64)}, 2, V2_PACKAGE_SHAPE),
    ("offsets_one_per_package", {"package_leg_offsets": np.array([0, 4], dtype=U64)}, 2, V2_PACKAGE_SHAPE),
    ("command_bars_short", {"command_bars": np.array([1], dtype=U64)}, 2, V2_PACKAGE_SHAPE),
    ("execution_policies_long", {"execution_policies": np.ones(3, dtype=np.uint8)}, 2, V2_PACKAGE_SHAPE),
    ("staleness_short", {"max_staleness_ns": np.zeros(1, dtype=np.int64)}, 2, V2_PACKAGE_SHAPE),
    ("symbol_ids_short", {"symbol_ids": np.zeros(3, dtype=np.uint32)}, 2, V2_LEG_SHAPE),
    ("venue_sequence_long", {"venue_sequence": np.zeros(5, dtype=np.uint32)}, 2, V2_LEG_SHAPE),
    ("last_offset_short", {"package_leg_offsets": np.array([0, 2, 3], dtype=U64)}, 2, V2_LEG_SHAPE),
    (
        "leg_shape_before_package_ids",
        {"fill_fractions": np.ones(3), "package_ids": np.array([2**63, 10], dtype=U64)},
        2,
        V2_LEG_SHAPE,
    ),
    ("package_id_2_pow_63", {"package_ids": np.array([9, 2**63], dtype=U64)}, 2, V2_PACKAGE_IDS),
    ("package_id_repeated", {"package_ids": np.array([9, 9], dtype=U64)}, 2, V2_PACKAGE_IDS),
    (
        "package_id_before_offsets",
        {"package_ids": np.array([2**63, 10], dtype=U64), "package_leg_offsets": np.array([0, 0, 4], dtype=U64)},
        2,
        V2_PACKAGE_IDS,
    ),
    ("first_package_empty", {"package_leg_offsets": np.array([0, 0, 4], dtype=U64)}, 2, V2_OFFSETS),
    ("second_package_empty", {"package_leg_offsets": np.array([0, 4, 4], dtype=U64)}, 2, V2_OFFSETS),
    ("offsets_beyond_legs", {"package_leg_offsets": np.array([0, 5, 4], dtype=U64)}, 2, V2_OFFSETS),
    ("execution_policy_4", {"execution_policies": np.array([1, 4], dtype=np.uint8)}, 2, V2_EXECUTION_POLICY),
    ("residual_policy_2", {"residual_policies": np.array([2, 0], dtype=np.uint8)}, 2, V2_RESIDUAL_POLICY),
    (
        "policies_before_legs",
        {"residual_policies": np.array([2, 0], dtype=np.uint8), "order_ids": np.array([-1, 6, 7, 8])},
        2,
        V2_RESIDUAL_POLICY,
    ),
    ("order_id_negative", {"order_ids": np.array([5, 6, 7, -1])}, 2, V2_ORDER_IDS),
    ("order_id_in_two_packages", {"order_ids": np.array([5, 6, 5, 8])}, 2, V2_ORDER_IDS),
    ("quantity_source_4", {"quantity_sources": np.array([0, 2, 0, 4], dtype=np.uint8)}, 2, V2_QUANTITY_SOURCE),
    (
        "order_id_before_quantity_source",
        {"quantity_sources": np.array([4, 2, 0, 0], dtype=np.uint8), "order_ids": np.array([-5, 6, 7, 8])},
        2,
        V2_ORDER_IDS,
    ),
    (
        "ingest_before_profile",
        {"package_leg_offsets": np.array([0, 4], dtype=U64), "output_profile": 7},
        3,
        V2_PACKAGE_SHAPE,
    ),
    ("profile_3", {"output_profile": 3}, 2, PROFILE),
    ("profile_before_contract", {"output_profile": 3, "command_bars": np.array([0, 1], dtype=U64)}, 3, PROFILE),
    ("contract_3", {}, 3, V2_CONTRACT),
    ("contract_before_workload", {"command_bars": np.array([0, 1], dtype=U64)}, 3, V2_CONTRACT),
    ("command_bar_0", {"command_bars": np.array([0, 1], dtype=U64)}, 2, V2_COMMAND_BAR),
    ("command_bar_without_following_bar", {"command_bars": np.array([1, BARS - 1], dtype=U64)}, 2, V2_COMMAND_BAR),
    ("two_packages_on_one_bar", {"command_bars": np.array([3, 3], dtype=U64)}, 2, V2_ONE_PER_BAR),
]


WORKLOADS = {
    "portfolio_target_market": "portfolio_target_market_v1",
    "package_atomic_market": "package_atomic_market_v1",
    "package_market_v2": "package_market_v2",
}


def refusal_params(cases):
    return [pytest.param(changes, contract, message, id=name) for name, changes, contract, message in cases]


@pytest.mark.parametrize(("changes", "contract", "message"), refusal_params(TARGET_REFUSALS))
def test_portfolio_target_market_refusals_in_order(templates, changes, contract, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        target_request(templates[contract], **changes)


@pytest.mark.parametrize(("changes", "contract", "message"), refusal_params(PACKAGE_REFUSALS))
def test_package_atomic_market_refusals_in_order(templates, changes, contract, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        package_request(templates[contract], **changes)


@pytest.mark.parametrize(("changes", "contract", "message"), refusal_params(V2_REFUSALS))
def test_package_market_v2_refusals_in_order(templates, changes, contract, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        v2_request(templates[contract], **changes)


def test_package_market_v2_needs_two_bars(template):
    with pytest.raises(ValueError, match=f"^{re.escape(V2_TOO_SHORT)}$"):
        v2_request(template.window(0, 1))


@pytest.mark.parametrize(
    ("build", "changes", "exception", "argument", "message"),
    [
        (target_request, {"target_units": np.zeros(BARS * SYMBOLS)}, TypeError, "target_units", NOT_AN_ARRAY),
        (target_request, {"target_units": np.zeros((BARS, SYMBOLS), dtype=np.float32)}, TypeError, "target_units",
         NOT_AN_ARRAY),
        (target_request, {"tradable": np.ones((BARS, SYMBOLS), dtype=np.uint8)}, TypeError, "tradable", NOT_AN_ARRAY),
        (target_request, {"stale": np.zeros((2 * BARS, SYMBOLS), dtype=bool)[::2]}, TypeError, "stale",
         NOT_CONTIGUOUS),
        (target_request, {"min_qty": [0.0, 0.0]}, TypeError, "min_qty",
         "'list' object is not an instance of 'ndarray'"),
        # None: the interpreter's own conversion error, whose text is its own.
        (target_request, {"external_id_start": 2**63}, OverflowError, "external_id_start", None),
        (target_request, {"output_profile": 256, "min_qty": np.zeros(5)}, OverflowError, "output_profile",
         OUT_OF_RANGE),
        (package_request, {"command_bar": -1}, OverflowError, "command_bar", None),
        (package_request, {"package_id": -1}, OverflowError, "package_id", None),
        (package_request, {"order_ids": np.array([5, 6], dtype=np.uint64)}, TypeError, "order_ids", NOT_AN_ARRAY),
        (package_request, {"symbol_ids": np.array([0, 1], dtype=np.int64)}, TypeError, "symbol_ids", NOT_AN_ARRAY),
        (package_request, {"venue_codes": np.zeros(2, dtype=np.uint32)}, TypeError, "venue_codes", NOT_AN_ARRAY),
        (package_request, {"signed_qty": np.ones(4)[::2]}, TypeError, "signed_qty", NOT_CONTIGUOUS),
        (package_request, {"max_staleness_ns": 2**63}, OverflowError, "max_staleness_ns", None),
        (package_request, {"output_profile": -1, "order_ids": np.zeros(0, dtype=np.int64)}, OverflowError,
         "output_profile", OUT_OF_RANGE),
        (v2_request, {"package_ids": np.array([9, 10], dtype=np.int64)}, TypeError, "package_ids", NOT_AN_ARRAY),
        (v2_request, {"execution_policies": np.array([1, 1], dtype=np.int64)}, TypeError, "execution_policies",
         NOT_AN_ARRAY),
        (v2_request, {"venue_sequence": np.zeros(8, dtype=np.uint32)[::2]}, TypeError, "venue_sequence",
         NOT_CONTIGUOUS),
        (v2_request, {"output_profile": 256, "order_ids": np.zeros(0, dtype=np.int64)}, OverflowError,
         "output_profile", OUT_OF_RANGE),
    ],
    ids=[
        "targets_one_dimensional",
        "targets_float32",
        "tradable_uint8",
        "stale_strided",
        "min_qty_list",
        "external_id_beyond_int64",
        "profile_overflow_before_shapes",
        "command_bar_negative",
        "package_id_negative",
        "order_ids_uint64",
        "symbol_ids_int64",
        "venue_codes_uint32",
        "signed_qty_strided",
        "staleness_beyond_int64",
        "profile_negative_before_lengths",
        "v2_package_ids_int64",
        "v2_policies_int64",
        "v2_strided_column",
        "v2_profile_overflow_before_ingest",
    ],
)
def test_argument_errors_name_the_argument(template, build, changes, exception, argument, message):
    with pytest.raises(exception, match=None if message is None else re.escape(message)) as raised:
        build(template, **changes)
    assert f"while processing '{argument}'" in raised.value.__notes__


@pytest.mark.parametrize(
    ("build", "changes"),
    [
        (target_request, {"tradable": np.ones((BARS, 2 * SYMBOLS), dtype=bool)[:, ::2]}),
        (package_request, {"venue_sequence": np.zeros(4, dtype=np.uint32)[::2]}),
    ],
    ids=["target_mask", "package_column"],
)
def test_strided_views_are_refused_as_not_contiguous(template, build, changes):
    with pytest.raises(TypeError, match=re.escape(NOT_CONTIGUOUS)):
        build(template, **changes)


@pytest.mark.parametrize("build", list(ROUTES.values()), ids=list(ROUTES))
def test_wrong_template_class_is_a_type_error(build):
    message = "'FullPreparedMarketCore' object is not an instance of 'NativeExecutionTemplateCore'"
    with pytest.raises(TypeError, match=re.escape(message)):
        build(prepared_market(BARS, SYMBOLS))


# ---- getters and fingerprints ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("profile", "name", "limit"),
    [(None, "audit", 250_000), (0, "score", None), (1, "compact", None), (2, "audit", 250_000)],
    ids=["default", "score", "compact", "audit"],
)
@pytest.mark.parametrize("route", list(ROUTES))
def test_getters(templates, route, profile, name, limit):
    changes = {} if profile is None else {"output_profile": profile}
    request = ROUTES[route](templates[2], **changes)
    assert request.workload_kind == WORKLOADS[route]
    assert (request.output_profile, request.audit_detail_row_limit) == (name, limit)
    assert request.command_count == 0
    assert request.bars == BARS
    assert request.template_fingerprint == templates[2].fingerprint
    assert re.fullmatch("[0-9a-f]{64}", request.fingerprint)
    assert (request.request_version, request.protocol_version) == (1, 1)
    assert request.prepared_view_bytes == BARS * (SYMBOLS * 48 + 9)
    assert request.prepared_market_bytes == templates[2].source_market_bytes


TARGET_CHANGES = {
    "target_units": {"target_units": with_cell(np.zeros((BARS, SYMBOLS)), 4, 1, 2.5)},
    "tradable": {"tradable": with_cell(np.ones((BARS, SYMBOLS), dtype=bool), 4, 1, False)},
    "stale": {"stale": with_cell(np.zeros((BARS, SYMBOLS), dtype=bool), 4, 1, True)},
    "min_qty": {"min_qty": np.array([0.0, 0.5])},
    "min_notional": {"min_notional": np.array([10.0, 0.0])},
    "external_id_start": {"external_id_start": 100},
    "output_profile": {"output_profile": 1},
}
PACKAGE_CHANGES = {
    "command_bar": {"command_bar": 3},
    "package_id": {"package_id": 10},
    "order_ids": {"order_ids": np.array([5, 7], dtype=np.int64)},
    "symbol_ids": {"symbol_ids": np.array([1, 0], dtype=np.uint32)},
    "signed_qty": {"signed_qty": np.array([2.0, -1.5])},
    "source_age_ns": {"source_age_ns": np.array([0, 5], dtype=np.int64)},
    "venue_codes": {"venue_codes": np.array([0, 3], dtype=np.uint16)},
    "venue_sequence": {"venue_sequence": np.array([0, 1], dtype=np.uint32)},
    "min_qty": {"min_qty": np.array([0.0, 0.1])},
    "min_notional": {"min_notional": np.array([1.0, 0.0])},
    "max_staleness_ns": {"max_staleness_ns": 1_000},
    "output_profile": {"output_profile": 0},
}


V2_CHANGES = {
    "command_bars": {"command_bars": np.array([1, 3], dtype=U64)},
    "package_ids": {"package_ids": np.array([9, 11], dtype=U64)},
    "package_leg_offsets": {"package_leg_offsets": np.array([0, 1, 4], dtype=U64)},
    "execution_policies": {"execution_policies": np.array([1, 3], dtype=np.uint8)},
    "residual_policies": {"residual_policies": np.array([1, 1], dtype=np.uint8)},
    "max_staleness_ns": {"max_staleness_ns": np.array([-1, 100], dtype=np.int64)},
    "order_ids": {"order_ids": np.array([5, 6, 7, 18])},
    "symbol_ids": {"symbol_ids": np.array([0, 1, 1, 1], dtype=np.uint32)},
    "signed_qty": {"signed_qty": np.array([2.0, 0.0, -1.0, 4.0])},
    "quantity_sources": {"quantity_sources": np.array([0, 1, 0, 0], dtype=np.uint8)},
    "source_legs": {"source_legs": np.array([0, 0, 0, 1], dtype=np.int64)},
    "quantity_ratios": {"quantity_ratios": np.array([0.0, -1.0, 0.0, 0.0])},
    "fill_fractions": {"fill_fractions": np.array([0.5, 1.0, 0.5, 1.0])},
    "qty_step": {"qty_step": np.array([0.0, 0.0, 0.0, 0.5])},
    "min_qty": {"min_qty": np.array([0.0, 0.1, 0.0, 0.0])},
    "min_notional": {"min_notional": np.zeros(4)},
    "source_age_ns": {"source_age_ns": np.array([0, 0, 3, 0], dtype=np.int64)},
    "venue_codes": {"venue_codes": np.array([0, 0, 0, 2], dtype=np.uint16)},
    "venue_sequence": {"venue_sequence": np.array([0, 1, 0, 0], dtype=np.uint32)},
    "output_profile": {"output_profile": 1},
}


@pytest.mark.parametrize(
    ("build", "changes"),
    [pytest.param(target_request, c, id="target-" + n) for n, c in TARGET_CHANGES.items()]
    + [pytest.param(package_request, c, id="package-" + n) for n, c in PACKAGE_CHANGES.items()]
    + [pytest.param(v2_request, c, id="v2-" + n) for n, c in V2_CHANGES.items()],
)
def test_every_argument_enters_the_fingerprint(template, build, changes):
    base = build(template)
    assert build(template).fingerprint == base.fingerprint
    assert build(template, **changes).fingerprint != base.fingerprint


@pytest.mark.parametrize("build", list(ROUTES.values()), ids=list(ROUTES))
def test_fingerprint_follows_the_template_and_the_audit_limit(template, build):
    request = build(template)
    assert build(whole_market_template()).fingerprint == build(whole_market_template()).fingerprint
    assert build(window_template()).fingerprint != build(whole_market_template()).fingerprint
    limited = request.with_audit_detail_limit(3)
    assert limited.fingerprint != request.fingerprint
    assert limited.audit_detail_row_limit == 3
    assert request.with_audit_detail_limit(250_000).fingerprint == request.fingerprint


def test_column_major_target_arrays_read_like_their_row_major_copies(template):
    targets = np.arange(BARS * SYMBOLS, dtype=np.float64).reshape(BARS, SYMBOLS)
    tradable = np.arange(BARS * SYMBOLS).reshape(BARS, SYMBOLS) % 3 != 0
    stale = np.arange(BARS * SYMBOLS).reshape(BARS, SYMBOLS) % 5 == 0
    row_major = target_request(template, target_units=targets, tradable=tradable, stale=stale)
    column_major = target_request(
        template,
        target_units=np.asfortranarray(targets),
        tradable=np.asfortranarray(tradable),
        stale=np.asfortranarray(stale),
    )
    assert np.isfortran(np.asfortranarray(targets))
    assert column_major.fingerprint == row_major.fingerprint


def test_arguments_are_copied_at_construction(template):
    targets = np.zeros((BARS, SYMBOLS))
    request = target_request(template, target_units=targets)
    fingerprint = request.fingerprint
    targets[5, 0] = 4.0
    assert request.fingerprint == fingerprint
    assert target_request(template, target_units=targets).fingerprint != fingerprint


# ---- whole runs --------------------------------------------------------------------------------------------
#
# Four bars, two symbols, closes (100, 50), (100, 50), (110, 50), (120, 40); leverage 10, no fees, no
# slippage. Market orders fill at their bar's close.

RALLY_CLOSES = [[100.0, 50.0], [100.0, 50.0], [110.0, 50.0], [120.0, 40.0]]


@pytest.fixture(scope="module")
def rally():
    prepared = FullPreparedMarketCore(*market_arrays(RALLY_CLOSES))
    return NativeExecutionTemplateCore.from_prepared(
        prepared, np.ones(2), np.full(2, 10.0), np.zeros(2), 10_000.0, 0.01, 0.0, False
    )


# Bar 0's targets are never read; bar 1 opens 2 long and 4 short, bar 2 repeats them (no decision),
# bar 3 closes the long.
RALLY_TARGETS = np.array([[5.0, 5.0], [2.0, -4.0], [2.0, -4.0], [0.0, -4.0]])


def rally_target_request(rally, tradable=None, **changes):
    return NativeExecutionRequestCore.from_template_portfolio_target_market(
        rally,
        RALLY_TARGETS,
        np.ones((4, 2), dtype=bool) if tradable is None else tradable,
        np.zeros((4, 2), dtype=bool),
        np.zeros(2),
        np.zeros(2),
        external_id_start=1000,
        **changes,
    )


def rally_package_request(rally, source_age_ns=(0, 0), **changes):
    """Buys 2 of symbol 0 and sells 1 of symbol 1 on bar 2 as package 9."""
    arguments = package_arguments(source_age_ns=np.array(source_age_ns, dtype=np.int64))
    arguments.update(changes)
    return NativeExecutionRequestCore.from_template_package_atomic_market(rally, **arguments)


RALLY_ROUTES = {
    "portfolio_target_market": rally_target_request,
    "package_atomic_market": rally_package_request,
    "package_market_v2": v2_request,
}

REFUSED_AT_BAR_3 = with_cell(np.ones((4, 2), dtype=bool), 3, 1, False)

TARGET_RUNS = [
    pytest.param(
        None,
        {
            "positions": [0.0, 0.0, 2.0, -4.0, 2.0, -4.0, 0.0, -4.0],
            "equity": [10_000.0, 10_000.0, 10_020.0, 10_080.0],
            "fill_order_id": [1002, 1003, 1006],
            "portfolio_target_decision_count": 2,
            "portfolio_target_rejected_decision_count": 0,
            "portfolio_target_decision_bar": [1, 1, 3, 3],
            "portfolio_target_requested_units": [2.0, -4.0, 0.0, -4.0],
            "portfolio_target_accepted_units": [2.0, -4.0, 0.0, -4.0],
            "portfolio_target_rejection_code": [0, 0, 0, 0],
        },
        id="all_bars_admitted",
    ),
    pytest.param(
        REFUSED_AT_BAR_3,
        {
            "positions": [0.0, 0.0, 2.0, -4.0, 2.0, -4.0, 2.0, -4.0],
            "equity": [10_000.0, 10_000.0, 10_020.0, 10_080.0],
            "fill_order_id": [1002, 1003],
            "portfolio_target_decision_count": 2,
            "portfolio_target_rejected_decision_count": 1,
            "portfolio_target_decision_bar": [1, 1, 3, 3],
            "portfolio_target_requested_units": [2.0, -4.0, 0.0, -4.0],
            "portfolio_target_accepted_units": [2.0, -4.0, 2.0, -4.0],
            "portfolio_target_rejection_code": [0, 0, 7, 1],
        },
        id="bar_3_refused_as_a_whole",
    ),
]


def output_column_bytes(audit):
    """8 bytes per element of the final positions, the paths and the fill and event columns."""
    as_dict = audit.as_dict()
    return 8 * sum(as_dict[key].size for key in AS_DICT_KEYS["audit"] if isinstance(as_dict[key], np.ndarray))


def workload_audit_bytes(audit):
    """The bytes of an audit run's workload audit columns: booleans take one byte, the rest eight."""
    as_dict = audit.as_dict()
    arrays = TARGET_ARRAYS if audit.workload_audit_kind == "portfolio_target_market_v1" else PACKAGE_ARRAYS
    return sum(as_dict[key].nbytes for key in arrays)


@pytest.mark.parametrize(("tradable", "expected"), TARGET_RUNS)
def test_portfolio_target_run_hands_over_its_decision_log(rally, tradable, expected):
    output = rally_target_request(rally, tradable).execute_typed()
    assert type(output) is NativeAuditOutputV1
    assert (output.workload_kind, output.workload_audit_kind, output.command_count) == (
        "portfolio_target_market_v1",
        "portfolio_target_market_v1",
        len(expected["fill_order_id"]),
    )
    assert (output.workload_audit_retained_rows, output.workload_audit_dropped_rows) == (4, 0)
    assert output.workload_audit_detail_truncated is False
    assert output.positions.tolist() == expected["positions"]
    assert output.equity.tolist() == expected["equity"]
    assert output.fill_order_id.tolist() == expected["fill_order_id"]

    as_dict = output.as_dict()
    assert list(as_dict) == AS_DICT_KEYS["audit"] + TARGET_DECISION_KEYS
    assert len(as_dict) == 101
    for key in TARGET_DECISION_KEYS:
        value = as_dict[key]
        if key in TARGET_ARRAYS:
            assert value.dtype == TARGET_ARRAYS[key], key
            assert value.tolist() == expected[key], key
        else:
            assert value == expected[key], key
    # The decision log's arrays were handed over once: every dictionary holds the same objects.
    again = output.as_dict()
    for key in TARGET_ARRAYS:
        assert again[key] is as_dict[key], key
        assert not isinstance(as_dict[key].base, np.ndarray), key
    assert output.output_bytes == output_column_bytes(output) + workload_audit_bytes(output)


PACKAGE_RUNS = [
    pytest.param(
        (0, 0),
        {
            "positions": [0.0, 0.0, 0.0, 0.0, 2.0, -1.0, 2.0, -1.0],
            "fill_order_id": [5, 6],
            "package_command_bar": 2,
            "package_id": 9,
            "package_attempted": True,
            "package_accepted": [True, True],
            "package_rejection_code": [0, 0],
            "package_transition_code": [0, 1, 3, 4, 5, 9],
            # Margined at the bar-2 closes 110 and 50 with leverage 10: 22 + 5.
            "package_reserved_margin": 27.0,
            "package_released_margin": 27.0,
            "package_fee": 0.0,
            "package_residual_notional": 170.0,
        },
        id="admitted",
    ),
    pytest.param(
        (0, 1),
        {
            "positions": [0.0] * 8,
            "fill_order_id": [],
            "package_command_bar": 2,
            "package_id": 9,
            "package_attempted": True,
            "package_accepted": [False, False],
            "package_rejection_code": [7, 2],
            "package_transition_code": [0, 2, 8, 9],
            "package_reserved_margin": 0.0,
            "package_released_margin": 0.0,
            "package_fee": 0.0,
            "package_residual_notional": 0.0,
        },
        id="stale_leg_refuses_the_package",
    ),
]


@pytest.mark.parametrize(("source_age_ns", "expected"), PACKAGE_RUNS)
def test_package_run_hands_over_its_audit(rally, source_age_ns, expected):
    output = rally_package_request(rally, source_age_ns).execute_typed()
    rows = len(expected["package_accepted"]) + len(expected["package_transition_code"])
    assert (output.workload_kind, output.workload_audit_kind, output.command_count) == (
        "package_atomic_market_v1",
        "package_atomic_market_v1",
        len(expected["fill_order_id"]),
    )
    assert (output.workload_audit_retained_rows, output.workload_audit_dropped_rows) == (rows, 0)
    assert output.positions.tolist() == expected["positions"]
    assert output.fill_order_id.tolist() == expected["fill_order_id"]

    as_dict = output.as_dict()
    assert list(as_dict) == AS_DICT_KEYS["audit"] + PACKAGE_AUDIT_KEYS
    assert len(as_dict) == 105
    for key in PACKAGE_AUDIT_KEYS:
        value = as_dict[key]
        if key in PACKAGE_ARRAYS:
            assert value.dtype == PACKAGE_ARRAYS[key], key
            assert value.tolist() == expected[key], key
        else:
            assert type(value) is type(expected[key]) and value == expected[key], key
    assert output.output_bytes == output_column_bytes(output) + workload_audit_bytes(output)
    again = output.as_dict()
    for key in PACKAGE_ARRAYS:
        assert again[key] is as_dict[key], key
        assert not isinstance(as_dict[key].base, np.ndarray), key


UNWIND_ORDER_ID = -(2**63) + 10_000_000
V2_REPORT = {
    "package_v2_package_count": 2,
    "package_v2_accepted_package_count": 2,
    "package_v2_residual_package_count": 2,
    "package_v2_reservation_created_total": 31.0,
    "package_v2_reservation_consumed_total": 31.0,
    "package_v2_reservation_released_total": 0.0,
    "package_v2_package_fee_total": 0.0,
    "package_v2_residual_gross_notional_total": 250.0,
    "package_v2_outstanding_residual_gross_notional_total": 200.0,
    "package_v2_package_id": ([9, 10], np.uint64),
    "package_v2_command_bar": ([1, 2], np.int64),
    "package_v2_policy_code": ([1, 1], np.int64),
    "package_v2_final_state_code": ([11, 10], np.int64),
    "package_v2_reservation_created": ([20.0, 11.0], np.float64),
    "package_v2_reservation_consumed": ([20.0, 11.0], np.float64),
    "package_v2_reservation_released": ([0.0, 0.0], np.float64),
    "package_v2_package_fee": ([0.0, 0.0], np.float64),
    "package_v2_residual_gross_notional": ([100.0, 150.0], np.float64),
    "package_v2_outstanding_residual_gross_notional": ([200.0, 0.0], np.float64),
    "package_v2_leg_package_id": ([9, 9, 10, 10], np.uint64),
    "package_v2_leg_index": ([0, 1, 0, 1], np.int64),
    "package_v2_leg_order_id": ([5, 6, 7, 8], np.int64),
    "package_v2_leg_symbol": ([0, 1, 0, 1], np.int64),
    "package_v2_leg_requested_qty": ([2.0, -2.0, -1.0, 3.0], np.float64),
    "package_v2_leg_filled_qty": ([1.0, -2.0, -1.0, 0.0], np.float64),
    "package_v2_leg_compensation_qty": ([0.0, 0.0, 1.0, 0.0], np.float64),
    "package_v2_leg_accepted": ([True, True, True, False], np.bool_),
    "package_v2_leg_rejection_code": ([0, 0, 0, 5], np.int64),
    "package_v2_residual_package_id": ([9, 10, 10], np.uint64),
    "package_v2_residual_leg_index": ([0, 1, 0], np.int64),
    "package_v2_residual_symbol": ([0, 1, 0], np.int64),
    "package_v2_residual_qty": ([1.0, 3.0, 1.0], np.float64),
    "package_v2_residual_notional": ([100.0, 150.0, 110.0], np.float64),
    "package_v2_residual_reason_code": ([0, 1, 3], np.int64),
    "package_v2_transition_package_id": ([9] * 8 + [10] * 10, np.uint64),
    "package_v2_transition_code": ([0, 1, 3, 4, 5, 7, 11, 13, 0, 1, 3, 4, 5, 7, 8, 9, 10, 13], np.int64),
}


def test_package_v2_run_reports_every_package(rally):
    """Fills at the closes. Bar 1 buys 1 of symbol 0 and sells 2 of symbol 1; bar 2 sells 1 of symbol 0
    and buys it back through the unwind order, whose id carries the top bit."""
    output = v2_request(rally).execute_typed()
    assert (output.workload_kind, output.workload_audit_kind, output.command_count) == (
        "package_market_v2",
        "package_market_v2",
        4,
    )
    assert (output.workload_audit_retained_rows, output.workload_audit_dropped_rows) == (27, 0)
    assert output.positions.tolist() == [0.0, 0.0, 1.0, -2.0, 1.0, -2.0, 1.0, -2.0]
    assert output.equity.tolist() == [10_000.0, 10_000.0, 10_010.0, 10_040.0]
    assert output.fill_order_id.tolist() == [5, 6, 7, UNWIND_ORDER_ID]

    as_dict = output.as_dict()
    assert list(as_dict) == AS_DICT_KEYS["audit"] + list(V2_REPORT)
    assert len(as_dict) == 131
    for key, expected in V2_REPORT.items():
        if isinstance(expected, tuple):
            values, dtype = expected
            assert as_dict[key].dtype == dtype, key
            assert as_dict[key].tolist() == values, key
        else:
            assert type(as_dict[key]) is type(expected) and as_dict[key] == expected, key
    # The report stays native: every dictionary gets its own copies.
    again = output.as_dict()
    for key, expected in V2_REPORT.items():
        if isinstance(expected, tuple):
            assert again[key] is not as_dict[key], key
            assert again[key].tolist() == as_dict[key].tolist(), key
    as_dict["package_v2_leg_filled_qty"][0] = 99.0
    assert output.as_dict()["package_v2_leg_filled_qty"][0] == 1.0
    report_bytes = sum(value.nbytes for key, value in as_dict.items() if key in V2_REPORT and
                       isinstance(value, np.ndarray))
    assert output.output_bytes == output_column_bytes(output) + report_bytes


V2_RESIDUAL_ROWS = [
    "package_v2_residual_package_id",
    "package_v2_residual_leg_index",
    "package_v2_residual_symbol",
    "package_v2_residual_qty",
    "package_v2_residual_notional",
    "package_v2_residual_reason_code",
]


def test_package_v2_report_without_residuals_has_empty_residual_columns(rally):
    """One package on bar 1 filling completely leaves no residual row."""
    arguments = {
        "command_bars": np.array([1], dtype=U64),
        "package_ids": np.array([4], dtype=U64),
        "package_leg_offsets": np.array([0, 1], dtype=U64),
        "execution_policies": np.array([0], dtype=np.uint8),
        "residual_policies": np.array([0], dtype=np.uint8),
        "max_staleness_ns": np.array([-1], dtype=np.int64),
    }
    legs = {name: value[:1] for name, value in v2_arguments().items() if name not in arguments}
    legs["fill_fractions"] = np.ones(1)
    as_dict = v2_request(rally, **arguments, **legs).execute_typed().as_dict()
    assert as_dict["package_v2_residual_package_count"] == 0
    for key in V2_RESIDUAL_ROWS:
        assert as_dict[key].shape == (0,), key
        assert as_dict[key].dtype == V2_REPORT[key][1], key
    assert as_dict["package_v2_leg_filled_qty"].tolist() == [2.0]


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        (rally_target_request, {"limit": 2, "decision": ("portfolio_target_decision_bar", 2), "rows": (2, 2)}),
        (rally_package_request, {"limit": 2, "decision": ("package_transition_code", 0), "rows": (2, 6)}),
        # Package row and both legs of bar 1, then its residual and transition groups are refused.
        (v2_request, {"limit": 3, "decision": ("package_v2_leg_index", 2), "rows": (3, 6)}),
    ],
    ids=list(RALLY_ROUTES),
)
def test_audit_detail_limit_bounds_the_workload_audit(rally, build, expected):
    output = build(rally).with_audit_detail_limit(expected["limit"]).execute_typed()
    key, length = expected["decision"]
    assert (output.workload_audit_retained_rows, output.workload_audit_dropped_rows) == expected["rows"]
    assert output.workload_audit_detail_truncated is True
    assert output.as_dict()["native_workload_audit_detail_truncated"] is True
    assert output.as_dict()[key].size == length


@pytest.mark.parametrize(
    ("build", "kind", "audit_keys"),
    [
        (rally_target_request, "portfolio_target_market_v1", TARGET_DECISION_KEYS),
        (rally_package_request, "package_atomic_market_v1", PACKAGE_AUDIT_KEYS),
        (v2_request, "package_market_v2", list(V2_REPORT)),
    ],
    ids=list(RALLY_ROUTES),
)
@pytest.mark.parametrize("profile", ["score", "compact", "audit"])
def test_legacy_execute_keys(rally, build, kind, audit_keys, profile):
    request = build(rally, output_profile={"score": 0, "compact": 1, "audit": 2}[profile])
    result = request.execute()
    counters_end = EXECUTE_KEYS[profile].index("native_workload_audit_dropped_rows") + 1
    expected_keys = EXECUTE_KEYS[profile][:counters_end] + audit_keys + EXECUTE_KEYS[profile][counters_end:]
    assert list(result) == expected_keys
    assert result["native_workload_audit_kind"] == kind
    assert result["native_execution_workload"] == kind
    typed = request.execute_typed()
    assert result["native_execution_output_bytes"] == typed.output_bytes
    assert result["native_execution_terminal_fingerprint"] == typed.terminal_fingerprint


@pytest.mark.parametrize(
    ("build", "arrays"),
    [
        (rally_target_request, TARGET_ARRAYS),
        (rally_package_request, PACKAGE_ARRAYS),
        (v2_request, {key: value[1] for key, value in V2_REPORT.items() if isinstance(value, tuple)}),
    ],
    ids=list(RALLY_ROUTES),
)
def test_legacy_execute_copies_the_audit_into_fresh_arrays(rally, build, arrays):
    request = build(rally)
    typed = request.execute_typed().as_dict()
    first, second = request.execute(), request.execute()
    for key, dtype in arrays.items():
        assert isinstance(first[key], np.ndarray) and first[key].dtype == dtype, key
        assert first[key] is not second[key], key
        assert first[key].tolist() == second[key].tolist() == typed[key].tolist(), key
    first[next(iter(arrays))][0] = 0
    assert second[next(iter(arrays))].tolist() == typed[next(iter(arrays))].tolist()


@pytest.mark.parametrize(("profile", "output_class"), [(0, NativeScoreOutputV1), (1, NativeCompactOutputV1)],
                         ids=["score", "compact"])
@pytest.mark.parametrize("build", list(RALLY_ROUTES.values()), ids=list(RALLY_ROUTES))
def test_score_and_compact_runs_share_the_audit_run_totals(rally, build, profile, output_class):
    output = build(rally, output_profile=profile).execute_typed()
    audit = build(rally).execute_typed()
    assert type(output) is output_class
    assert output.workload_kind == audit.workload_kind
    assert output.terminal_fingerprint == audit.terminal_fingerprint
    assert output.final_positions.tolist() == audit.final_positions.tolist()
    assert output.final_equity == audit.final_equity
    assert output.output_bytes == 8 * output.final_positions.size + (
        8 * sum(getattr(output, name).size for name in AS_DICT_KEYS["compact"][len(AS_DICT_KEYS["score"]):])
        if profile == 1 else 0
    )


@pytest.mark.parametrize("build", list(RALLY_ROUTES.values()), ids=list(RALLY_ROUTES))
def test_runner_and_request_runs_agree(rally, build):
    request = build(rally)
    once = request.execute_typed()
    runner = request.new_runner()
    first, second = runner.execute_typed(), runner.execute_typed()
    assert once.terminal_fingerprint == first.terminal_fingerprint == second.terminal_fingerprint
    assert second.runner_run_count == 2
    assert first.as_dict().keys() == once.as_dict().keys()


def test_package_legs_outside_the_market_end_the_run(rally):
    request = rally_package_request(rally, symbol_ids=np.array([0, 2], dtype=np.uint32))
    with pytest.raises(ValueError, match=f"^{re.escape(PACKAGE_LEGS)}$"):
        request.execute_typed()
    with pytest.raises(ValueError, match=f"^{re.escape(PACKAGE_LEGS)}$"):
        request.execute()


def test_docstrings_and_text_signatures():
    target = NativeExecutionRequestCore.from_template_portfolio_target_market
    package = NativeExecutionRequestCore.from_template_package_atomic_market
    assert target.__text_signature__ == (
        "($cls, template, target_units, tradable, stale, min_qty, min_notional, external_id_start=1, "
        "output_profile=2)"
    )
    assert package.__text_signature__ == (
        "($cls, template, command_bar, package_id, order_ids, symbol_ids, signed_qty, source_age_ns, "
        "venue_codes, venue_sequence, min_qty, min_notional, max_staleness_ns=0, output_profile=2)"
    )
    assert NativeExecutionRequestCore.from_template_package_market_v2.__text_signature__ == (
        "($cls, template, command_bars, package_ids, package_leg_offsets, execution_policies, residual_policies, "
        "max_staleness_ns, order_ids, symbol_ids, signed_qty, quantity_sources, source_legs, quantity_ratios, "
        "fill_fractions, qty_step, min_qty, min_notional, source_age_ns, venue_codes, venue_sequence, "
        "output_profile=2)"
    )
    assert "all-or-none rebalance acceptance" in target.__doc__
    assert "never claims exchange-native OCO" in package.__doc__
    assert "fill_fractions are explicit" in NativeExecutionRequestCore.from_template_package_market_v2.__doc__
    names = [name for name in vars(NativeExecutionRequestCore) if name.startswith("from_")]
    assert names == [
        "from_command_tape",
        "from_template_command_tape",
        "from_strategy_ir",
        "from_template_strategy_ir",
        "from_template_portfolio_target_market",
        "from_template_package_atomic_market",
        "from_template_package_market_v2",
    ]
