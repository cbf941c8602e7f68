import math
import re

import numpy as np
import pytest

from _corvane_native import native_package_transaction_preflight

NAN = float("nan")

KEYS = [
    "accepted",
    "rejection_code",
    "rejection_reason",
    "final_state",
    "transitions",
    "reserved_margin",
    "released_margin",
    "package_fee",
    "residual_notional",
    "invariants_pass",
    "atomicity_model",
    "native_contract",
]

# The leg columns in parameter order, with their dtypes.
COLUMNS = [
    ("order_ids", np.int64),
    ("symbol_ids", np.uint32),
    ("signed_qty", np.float64),
    ("prices", np.float64),
    ("initial_margin", np.float64),
    ("fee_rates", np.float64),
    ("source_age_ns", np.int64),
    ("venue_codes", np.uint16),
    ("venue_sequence", np.uint32),
    ("min_qty", np.float64),
    ("min_notional", np.float64),
    ("contract_sizes", np.float64),
]

LENGTH_MESSAGE = "native package preflight arrays must have equal one-dimensional length"
POLICY_MESSAGE = "unsupported package policy"
EQUITY_MESSAGE = "package requires legs and finite non-negative available equity"


def leg(margin=1.0, **fields):
    """A fresh buy of one unit at price 1 that needs `margin` and pays no fee."""
    values = {
        "order_ids": 1,
        "symbol_ids": 0,
        "signed_qty": 1.0,
        "prices": 1.0,
        "initial_margin": margin,
        "fee_rates": 0.0,
        "source_age_ns": 0,
        "venue_codes": 0,
        "venue_sequence": 0,
        "min_qty": 0.0,
        "min_notional": 0.0,
        "contract_sizes": 1.0,
    }
    values.update(fields)
    return values


def package(legs, available_equity=100.0, **overrides):
    args = {"package_id": 7}
    for name, dtype in COLUMNS:
        args[name] = np.array([one[name] for one in legs], dtype=dtype)
    args["available_equity"] = available_equity
    args.update(overrides)
    return args


def run(args):
    return native_package_transaction_preflight(**args)


def test_result_keys_come_in_order_with_their_types():
    result = run(package([leg(1.0), leg(2.0)]))
    assert list(result) == KEYS
    assert result["accepted"].dtype == np.bool_ and result["accepted"].tolist() == [True, True]
    assert result["rejection_code"].dtype == np.uint8 and result["rejection_code"].tolist() == [0, 0]
    assert result["rejection_reason"] == ["ACCEPTED", "ACCEPTED"]
    assert type(result["final_state"]) is int and result["final_state"] == 5
    assert result["transitions"].dtype == np.uint8 and result["transitions"].tolist() == [0, 1, 3, 4, 5, 9]
    for key in ("reserved_margin", "released_margin", "package_fee", "residual_notional"):
        assert type(result[key]) is float, key
    assert result["reserved_margin"] == result["released_margin"] == 3.0
    assert result["invariants_pass"] is True
    for key in ("accepted", "rejection_code", "transitions"):
        assert result[key].flags.writeable and result[key].base is not None, key


@pytest.mark.parametrize("policy", [0, 1, 2, 3])
def test_atomicity_model_and_contract_do_not_depend_on_the_policy(policy):
    result = run(package([leg()], policy=policy))
    assert result["atomicity_model"] == "bar_transaction"
    assert result["native_contract"] == "package-transaction-v1"


def _mismatched(name, dtype):
    return {name: np.zeros(3, dtype=dtype)}


@pytest.mark.parametrize(
    "overrides, error, message, note",
    [
        pytest.param({"symbol_ids": np.zeros(2, dtype=np.int64)}, TypeError,
                     "'ndarray' object is not an instance of 'ndarray'", "symbol_ids", id="symbol-ids-int64"),
        pytest.param({"venue_codes": np.zeros(2, dtype=np.uint32)}, TypeError,
                     "'ndarray' object is not an instance of 'ndarray'", "venue_codes", id="venue-codes-uint32"),
        pytest.param({"order_ids": np.zeros(2, dtype=np.uint64)}, TypeError,
                     "'ndarray' object is not an instance of 'ndarray'", "order_ids", id="order-ids-uint64"),
        pytest.param({"prices": np.ones((2, 1))}, TypeError, "'ndarray' object is not an instance of 'ndarray'",
                     "prices", id="prices-2d"),
        pytest.param({"fee_rates": np.zeros(4)[::2]}, TypeError,
                     "The given array is not contiguous or is misaligned.", "fee_rates", id="fee-rates-strided"),
        pytest.param({"policy": 256}, OverflowError, "out of range integral type conversion attempted", "policy",
                     id="policy-256"),
        pytest.param({"package_id": -1}, OverflowError, "can't convert negative int to unsigned", "package_id",
                     id="negative-package-id"),
        pytest.param({"max_staleness_ns": 1.5}, TypeError, "'float' object cannot be interpreted as an integer",
                     "max_staleness_ns", id="float-staleness"),
        pytest.param({"min_qty": np.zeros(3)}, ValueError, LENGTH_MESSAGE, None, id="lengths-differ"),
        pytest.param({"policy": 4}, ValueError, POLICY_MESSAGE, None, id="policy-4"),
        pytest.param({"available_equity": NAN}, ValueError, EQUITY_MESSAGE, None, id="nan-equity"),
        pytest.param({"available_equity": math.inf}, ValueError, EQUITY_MESSAGE, None, id="infinite-equity"),
        pytest.param({"available_equity": -1.0}, ValueError, EQUITY_MESSAGE, None, id="negative-equity"),
    ],
)
def test_refuses_bad_arguments(overrides, error, message, note):
    with pytest.raises(error, match=re.escape(message)) as raised:
        run(package([leg(), leg()], **overrides))
    if note is not None:
        assert raised.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("name, dtype", COLUMNS, ids=[name for name, _ in COLUMNS])
def test_every_column_must_match_the_leg_count(name, dtype):
    with pytest.raises(ValueError, match=re.escape(LENGTH_MESSAGE)):
        run(package([leg(), leg()], **_mismatched(name, dtype)))


@pytest.mark.parametrize(
    "overrides, message",
    [
        pytest.param({"min_qty": np.zeros(3), "policy": 9}, LENGTH_MESSAGE, id="lengths-before-policy"),
        pytest.param({"policy": 9, "available_equity": NAN}, POLICY_MESSAGE, id="policy-before-equity"),
    ],
)
def test_reports_the_first_failing_check(overrides, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        run(package([leg(), leg()], **overrides))


def test_twelve_empty_arrays_pass_the_length_check_and_are_refused_as_legless():
    with pytest.raises(ValueError, match=re.escape(EQUITY_MESSAGE)):
        run(package([]))


def test_negative_zero_equity_is_accepted():
    result = run(package([leg(0.0)], available_equity=-0.0))
    assert result["accepted"].tolist() == [True]


def test_missing_arguments_are_named_in_order():
    names = ["package_id"] + [name for name, _ in COLUMNS] + ["available_equity"]
    expected = (
        "native_package_transaction_preflight() missing 14 required positional arguments: "
        + ", ".join(f"'{name}'" for name in names[:-1])
        + f", and '{names[-1]}'"
    )
    with pytest.raises(TypeError, match=re.escape(expected)):
        native_package_transaction_preflight()


def test_text_signature_lists_defaults():
    assert native_package_transaction_preflight.__text_signature__ == (
        "(package_id, order_ids, symbol_ids, signed_qty, prices, initial_margin, fee_rates, source_age_ns, "
        "venue_codes, venue_sequence, min_qty, min_notional, contract_sizes, available_equity, policy=2, "
        "max_staleness_ns=0)"
    )
    assert "bar-transaction" in native_package_transaction_preflight.__doc__


@pytest.mark.parametrize(
    "legs, equity, policy, accepted, reasons, final_state, transitions",
    [
        pytest.param([leg(60.0), leg(50.0), leg(30.0)], 100.0, 0, [True, False, True],
                     ["ACCEPTED", "POST_COST_MARGIN", "ACCEPTED"], 6, [0, 1, 3, 4, 6, 9], id="sequential"),
        pytest.param([leg(60.0), leg(50.0), leg(30.0)], 100.0, 1, [True, False, True],
                     ["ACCEPTED", "POST_COST_MARGIN", "ACCEPTED"], 6, [0, 1, 3, 4, 6, 9], id="policy-1-as-0"),
        pytest.param([leg(60.0), leg(50.0)], 100.0, 2, [False, False], ["ATOMIC_ROLLBACK", "ATOMIC_ROLLBACK"], 7,
                     [0, 2, 8], id="atomic-rollback"),
        pytest.param([leg(1.0), leg(signed_qty=0.0), leg(1.0)], 100.0, 2, [False, False, False],
                     ["SIBLING_PREFLIGHT_REJECTED", "INVALID_LEG", "SIBLING_PREFLIGHT_REJECTED"], 7, [0, 2, 8],
                     id="atomic-sibling"),
        pytest.param([leg(1.0, source_age_ns=5), leg(1.0), leg(signed_qty=NAN)], 100.0, 3, [False, False, False],
                     ["STALE_MARKET", "PRIMARY_REJECTED", "PRIMARY_REJECTED"], 7, [0, 2, 8], id="primary-rejected"),
        pytest.param([leg(1.0), leg(200.0)], 100.0, 3, [True, False], ["ACCEPTED", "POST_COST_MARGIN"], 6,
                     [0, 1, 3, 4, 6, 7, 9], id="primary-admitted"),
        pytest.param([leg(1.0, min_qty=2.0), leg(1.0, min_notional=2.0)], 100.0, 0, [False, False],
                     ["MIN_QTY", "MIN_NOTIONAL"], 7, [0, 2, 8], id="minimums"),
    ],
)
def test_legs_are_admitted_under_their_policy(legs, equity, policy, accepted, reasons, final_state, transitions):
    result = run(package(legs, available_equity=equity, policy=policy))
    assert result["accepted"].tolist() == accepted
    assert result["rejection_reason"] == reasons
    codes = result["rejection_code"].tolist()
    assert all((code == 0) == flag for code, flag in zip(codes, accepted))
    assert all((code == 0) == (reason == "ACCEPTED") for code, reason in zip(codes, reasons))
    assert result["final_state"] == final_state
    assert result["transitions"].tolist() == transitions
    assert result["invariants_pass"] is True


def test_policy_defaults_to_the_atomic_bar_transaction():
    result = run(package([leg(60.0), leg(50.0)]))
    assert result["rejection_reason"] == ["ATOMIC_ROLLBACK", "ATOMIC_ROLLBACK"]


@pytest.mark.parametrize(
    "overrides, reason",
    [
        pytest.param({}, "STALE_MARKET", id="default-limit-0"),
        pytest.param({"max_staleness_ns": 10}, "ACCEPTED", id="age-at-limit"),
        pytest.param({"max_staleness_ns": 9}, "STALE_MARKET", id="age-above-limit"),
        pytest.param({"max_staleness_ns": -1}, "ACCEPTED", id="negative-limit-disables"),
    ],
)
def test_staleness_limit_applies_to_every_leg(overrides, reason):
    result = run(package([leg(source_age_ns=10)], **overrides))
    assert result["rejection_reason"] == [reason]


def test_sums_cover_the_admitted_legs_only():
    legs = [
        leg(5.0, signed_qty=2.0, prices=10.0, contract_sizes=3.0, fee_rates=0.25),
        leg(1000.0),
        leg(4.0, signed_qty=-3.0, prices=5.0, contract_sizes=2.0, fee_rates=0.5),
    ]
    result = run(package(legs, policy=0))
    assert result["accepted"].tolist() == [True, False, True]
    assert result["reserved_margin"] == result["released_margin"] == 9.0
    assert result["package_fee"] == 30.0
    assert result["residual_notional"] == 30.0


def test_nothing_admitted_reports_zero_sums_with_their_signs():
    result = run(package([leg(signed_qty=0.0)], policy=0))
    assert math.copysign(1.0, result["reserved_margin"]) == 1.0
    assert math.copysign(1.0, result["released_margin"]) == 1.0
    assert math.copysign(1.0, result["package_fee"]) == -1.0
    assert math.copysign(1.0, result["residual_notional"]) == -1.0


def test_leg_identifiers_are_carried_without_checks():
    legs = [leg(order_ids=-5, symbol_ids=2**32 - 1, venue_codes=2**16 - 1, venue_sequence=3), leg(venue_sequence=1)]
    result = run(package(legs, package_id=2**64 - 1))
    assert result["accepted"].tolist() == [True, True]
