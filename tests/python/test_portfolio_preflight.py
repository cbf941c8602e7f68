import math
import re

import numpy as np
import pytest

from _corvane_native import native_portfolio_target_preflight

NAN = float("nan")

KEYS = [
    "requested_units",
    "accepted_units",
    "delta_qty",
    "traded_notional",
    "fees",
    "slippage",
    "initial_margin",
    "rejection_code",
    "rejection_reason",
    "available_equity_after",
    "policy",
    "invariants_pass",
    "native_contract",
]
FLOAT_KEYS = KEYS[:7]

REQUIRED = [
    "previous_units",
    "requested_units",
    "prices",
    "equity",
    "contract_sizes",
    "leverages",
    "fee_rates",
    "slippage_rates",
    "tradable",
    "stale",
    "min_qty",
    "min_notional",
]


def book(previous, requested, equity=100.0, **overrides):
    """Keyword arguments for a book of unit contracts at price 1, leverage 1, no costs, no minimums."""
    n = len(previous)
    args = {
        "previous_units": np.array(previous, dtype=np.float64),
        "requested_units": np.array(requested, dtype=np.float64),
        "prices": np.ones(n),
        "equity": equity,
        "contract_sizes": np.ones(n),
        "leverages": np.ones(n),
        "fee_rates": np.zeros(n),
        "slippage_rates": np.zeros(n),
        "tradable": np.ones(n, dtype=bool),
        "stale": np.zeros(n, dtype=bool),
        "min_qty": np.zeros(n),
        "min_notional": np.zeros(n),
    }
    args.update(overrides)
    return args


def run(args):
    return native_portfolio_target_preflight(**args)


def test_result_keys_come_in_order_with_their_types():
    result = run(book([1.0, 2.0], [3.0, 0.0]))
    assert list(result) == KEYS
    for key in FLOAT_KEYS:
        array = result[key]
        assert isinstance(array, np.ndarray) and array.dtype == np.float64 and array.shape == (2,), key
        assert array.flags.writeable and array.base is not None, key
    assert result["rejection_code"].dtype == np.uint8 and result["rejection_code"].shape == (2,)
    assert result["rejection_reason"] == ["ACCEPTED", "ACCEPTED"]
    assert type(result["available_equity_after"]) is float
    assert type(result["policy"]) is int
    assert result["invariants_pass"] is True
    assert result["native_contract"] == "portfolio-target-execution-v1"


def test_result_reports_moves_costs_and_margin():
    args = book(
        [2.0, 4.0],
        [5.0, NAN],
        equity=1000.0,
        prices=np.array([10.0, 3.0]),
        contract_sizes=np.array([2.0, 1.0]),
        leverages=np.array([4.0, 2.0]),
        fee_rates=np.array([0.01, 0.5]),
        slippage_rates=np.array([0.02, 0.5]),
        reserved_margin=10.0,
    )
    result = run(args)
    np.testing.assert_array_equal(result["requested_units"], [5.0, NAN])
    np.testing.assert_array_equal(result["accepted_units"], [5.0, 4.0])
    np.testing.assert_array_equal(result["delta_qty"], [3.0, 0.0])
    np.testing.assert_array_equal(result["traded_notional"], [60.0, 0.0])
    np.testing.assert_array_equal(result["fees"], [0.6, 0.0])
    np.testing.assert_array_equal(result["slippage"], [1.2, 0.0])
    np.testing.assert_array_equal(result["initial_margin"], [25.0, 6.0])
    assert result["rejection_code"].tolist() == [0, 3]
    assert result["rejection_reason"] == ["ACCEPTED", "INVALID_TARGET"]
    assert result["available_equity_after"] == 1000.0 - 10.0 - 31.0 - 0.6 - 1.2


def test_input_arrays_are_left_untouched():
    args = book([1.0, 2.0], [3.0, 0.0])
    before = {key: value.copy() for key, value in args.items() if isinstance(value, np.ndarray)}
    result = run(args)
    result["requested_units"][0] = 99.0
    for key, value in before.items():
        np.testing.assert_array_equal(args[key], value, err_msg=key)


def _strided(n):
    return np.ones(2 * n)[::2]


@pytest.mark.parametrize(
    "overrides, error, message, note",
    [
        pytest.param({"policy": 4}, ValueError, "unsupported portfolio margin allocation policy", None,
                     id="policy-4"),
        pytest.param({"policy": 255}, ValueError, "unsupported portfolio margin allocation policy", None,
                     id="policy-255"),
        pytest.param({"policy": 256}, OverflowError, "out of range integral type conversion attempted", "policy",
                     id="policy-256"),
        pytest.param({"policy": -1}, OverflowError, "out of range integral type conversion attempted", "policy",
                     id="policy-negative"),
        pytest.param({"tradable": np.ones(2, dtype=np.int8)}, TypeError,
                     "'ndarray' object is not an instance of 'ndarray'", "tradable", id="tradable-int8"),
        pytest.param({"stale": np.zeros(2)}, TypeError, "'ndarray' object is not an instance of 'ndarray'", "stale",
                     id="stale-float64"),
        pytest.param({"prices": np.ones(2, dtype=np.float32)}, TypeError,
                     "'ndarray' object is not an instance of 'ndarray'", "prices", id="prices-float32"),
        pytest.param({"previous_units": np.ones((2, 1))}, TypeError,
                     "'ndarray' object is not an instance of 'ndarray'", "previous_units", id="previous-2d"),
        pytest.param({"min_qty": [0.0, 0.0]}, TypeError, "'list' object is not an instance of 'ndarray'", "min_qty",
                     id="min-qty-list"),
        pytest.param({"leverages": _strided(2)}, TypeError, "The given array is not contiguous or is misaligned.",
                     "leverages", id="leverages-strided"),
        pytest.param({"equity": "100"}, TypeError, "must be real number, not str", "equity", id="equity-str"),
        pytest.param({"requested_units": np.ones(3)}, ValueError,
                     "portfolio target vectors must be non-empty and equal length", None, id="lengths-differ"),
        pytest.param({"equity": 0.0}, ValueError, "portfolio target equity/reserved margin is invalid", None,
                     id="zero-equity"),
        pytest.param({"equity": math.inf}, ValueError, "portfolio target equity/reserved margin is invalid", None,
                     id="infinite-equity"),
        pytest.param({"reserved_margin": -1.0}, ValueError, "portfolio target equity/reserved margin is invalid",
                     None, id="negative-reserved"),
        pytest.param({"reserved_margin": NAN}, ValueError, "portfolio target equity/reserved margin is invalid",
                     None, id="nan-reserved"),
        pytest.param({"reserved_margin": math.inf}, ValueError, "portfolio target equity/reserved margin is invalid",
                     None, id="infinite-reserved"),
        pytest.param({"leverages": np.array([1.0, 0.0])}, ValueError, "portfolio target constraints are invalid",
                     None, id="zero-leverage"),
        pytest.param({"previous_units": np.array([NAN, 0.0])}, ValueError, "portfolio target constraints are invalid",
                     None, id="nan-previous"),
        pytest.param({"slippage_rates": np.array([0.0, -0.1])}, ValueError,
                     "portfolio target constraints are invalid", None, id="negative-slippage"),
    ],
)
def test_refuses_bad_arguments(overrides, error, message, note):
    with pytest.raises(error, match=re.escape(message)) as raised:
        run(book([1.0, 2.0], [1.0, 2.0], **overrides))
    if note is not None:
        assert raised.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "overrides, error, message",
    [
        pytest.param({"policy": 4, "requested_units": np.ones(3), "equity": -1.0}, ValueError,
                     "unsupported portfolio margin allocation policy", id="policy-before-lengths"),
        pytest.param({"stale": np.zeros(2, dtype=np.int8), "policy": 4}, TypeError,
                     "'ndarray' object is not an instance of 'ndarray'", id="dtype-before-policy"),
        pytest.param({"requested_units": np.ones(3), "equity": -1.0}, ValueError,
                     "portfolio target vectors must be non-empty and equal length", id="lengths-before-equity"),
        pytest.param({"equity": -1.0, "leverages": np.zeros(2)}, ValueError,
                     "portfolio target equity/reserved margin is invalid", id="equity-before-constraints"),
    ],
)
def test_reports_the_first_failing_check(overrides, error, message):
    with pytest.raises(error, match=re.escape(message)):
        run(book([1.0, 2.0], [1.0, 2.0], **overrides))


def test_twelve_empty_arrays_are_refused_by_length():
    with pytest.raises(ValueError, match=re.escape("portfolio target vectors must be non-empty and equal length")):
        run(book([], []))


def test_empty_array_is_borrowed_whatever_its_layout():
    with pytest.raises(ValueError, match=re.escape("portfolio target vectors must be non-empty and equal length")):
        run(book([1.0], [1.0], min_qty=np.ones(4)[::2][:0]))


def test_missing_arguments_are_named_in_order():
    expected = (
        "native_portfolio_target_preflight() missing 12 required positional arguments: "
        + ", ".join(f"'{name}'" for name in REQUIRED[:-1])
        + f", and '{REQUIRED[-1]}'"
    )
    with pytest.raises(TypeError, match=re.escape(expected)):
        native_portfolio_target_preflight()


def test_positional_call_matches_keyword_call():
    args = book([1.0, -2.0], [3.0, 0.0], reserved_margin=5.0, policy=3)
    positional = [args[name] for name in REQUIRED] + [5.0, 3]
    by_position = native_portfolio_target_preflight(*positional)
    by_keyword = run(args)
    assert by_position["accepted_units"].tolist() == by_keyword["accepted_units"].tolist()
    assert by_position["policy"] == by_keyword["policy"] == 3


def test_text_signature_lists_defaults():
    assert native_portfolio_target_preflight.__text_signature__ == (
        "(previous_units, requested_units, prices, equity, contract_sizes, leverages, fee_rates, slippage_rates, "
        "tradable, stale, min_qty, min_notional, reserved_margin=0.0, policy=0)"
    )
    assert "planning call" in native_portfolio_target_preflight.__doc__


# One symbol per screening outcome, then a target too large for what the others leave.
SCREENING_BOOK = dict(
    previous=[0.0] * 7,
    requested=[10.0, 10.0, 10.0, NAN, 0.5, 2.0, 95.0],
    overrides=dict(
        tradable=np.array([True, False, True, True, True, True, True]),
        stale=np.array([False, False, True, False, False, False, False]),
        min_qty=np.array([0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0]),
        min_notional=np.array([0.0, 0.0, 0.0, 0.0, 0.0, 5.0, 0.0]),
    ),
)


@pytest.mark.parametrize(
    "policy, codes, reasons",
    [
        pytest.param(0, [0, 1, 2, 3, 4, 5, 6],
                     ["ACCEPTED", "NON_TRADABLE", "STALE_PRICE", "INVALID_TARGET", "MIN_QTY", "MIN_NOTIONAL",
                      "POST_COST_MARGIN"], id="sequential"),
        pytest.param(2, [7, 1, 2, 3, 4, 5, 7],
                     ["ATOMIC_ROLLBACK", "NON_TRADABLE", "STALE_PRICE", "INVALID_TARGET", "MIN_QTY", "MIN_NOTIONAL",
                      "ATOMIC_ROLLBACK"], id="all-or-none"),
    ],
)
def test_rejection_codes_and_reasons_agree_symbol_by_symbol(policy, codes, reasons):
    args = book(SCREENING_BOOK["previous"], SCREENING_BOOK["requested"], policy=policy,
                **SCREENING_BOOK["overrides"])
    result = run(args)
    assert result["rejection_code"].tolist() == codes
    assert result["rejection_reason"] == reasons
    accepted = [10.0 if code == 0 else 0.0 for code in codes]
    assert result["accepted_units"].tolist() == accepted


@pytest.mark.parametrize(
    "policy, accepted, codes",
    [
        pytest.param(0, [0.0, 0.0, 20.0], [6, 6, 0], id="sequential-by-symbol"),
        pytest.param(1, [40.0, 40.0, 20.0], [6, 6, 0], id="pro-rata-after-reductions"),
        pytest.param(2, [0.0, 0.0, 80.0], [7, 7, 7], id="all-or-none-target"),
        pytest.param(3, [60.0, 0.0, 20.0], [0, 6, 0], id="reductions-first-sequential"),
    ],
)
def test_each_margin_allocation_policy_admits_its_own_way(policy, accepted, codes):
    result = run(book([0.0, 0.0, 80.0], [60.0, 60.0, 20.0], policy=policy))
    assert result["accepted_units"].tolist() == accepted
    assert result["rejection_code"].tolist() == codes
    assert result["policy"] == policy


def test_policy_defaults_to_sequential_by_symbol():
    assert run(book([0.0, 0.0, 80.0], [60.0, 60.0, 20.0]))["policy"] == 0


@pytest.mark.parametrize(
    "reserved, accepted, code",
    [
        pytest.param(5e-13, 1.0, 0, id="within-tolerance"),
        pytest.param(2e-12, 0.0, 6, id="beyond-tolerance"),
    ],
)
def test_margin_admission_allows_the_tolerance(reserved, accepted, code):
    result = run(book([0.0], [1.0], equity=1.0, reserved_margin=reserved))
    assert result["accepted_units"].tolist() == [accepted]
    assert result["rejection_code"].tolist() == [code]


@pytest.mark.parametrize(
    "previous, reserved, expected",
    [
        pytest.param([100.0], 0.0, True, id="book-at-the-equity"),
        pytest.param([150.0], 0.0, False, id="book-above-the-equity"),
    ],
)
def test_invariants_pass_needs_non_negative_equity_left(previous, reserved, expected):
    result = run(book(previous, previous, reserved_margin=reserved))
    assert result["invariants_pass"] is expected


def test_any_non_zero_flag_byte_counts_as_true():
    flags = np.array([2, 0], dtype=np.uint8).view(np.bool_)
    result = run(book([0.0, 0.0], [1.0, 1.0], tradable=flags))
    assert result["rejection_reason"] == ["ACCEPTED", "NON_TRADABLE"]
