import gc
import math
import re

import numpy as np
import pytest
from request_builders import prepared_market, settings

from _corvane_native import NativeExecutionTemplateCore

INSTRUMENTS = "native execution instrument table must match normalized market columns"
ACCOUNT = "native execution account model is invalid"
VIEW = "native execution template does not match the prepared market view"
WINDOW = "native execution template window is outside the prepared view"
NOT_AN_ARRAY = "'ndarray' object is not an instance of 'ndarray'"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def build(market, **changes):
    names = [
        "contract_sizes",
        "leverages",
        "fee_rates",
        "initial_capital",
        "maintenance_ratio",
        "slippage_rate",
        "use_funding",
    ]
    arguments = dict(zip(names, settings(2)))
    arguments.update(changes)
    return NativeExecutionTemplateCore.from_prepared(market, **arguments)


@pytest.fixture
def two_symbols():
    return prepared_market(100, 2)


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"leverages": np.ones(1)}, INSTRUMENTS),
        ({"contract_sizes": np.ones(3), "leverages": np.ones(3), "fee_rates": np.zeros(3)}, VIEW),
        ({"contract_sizes": np.ones(0), "leverages": np.ones(0), "fee_rates": np.zeros(0)}, INSTRUMENTS),
        ({"leverages": np.array([1.0, 0.0])}, INSTRUMENTS),
        ({"leverages": np.array([1.0, math.nan])}, INSTRUMENTS),
        ({"fee_rates": np.array([0.0, -0.001])}, INSTRUMENTS),
        ({"contract_sizes": np.array([1.0, math.inf])}, INSTRUMENTS),
        # the instrument table is checked before the account and the contract code
        ({"leverages": np.ones(1), "initial_capital": 0.0, "event_contract_code": 4}, INSTRUMENTS),
        ({"initial_capital": 0.0}, ACCOUNT),
        ({"initial_capital": math.nan}, ACCOUNT),
        ({"maintenance_ratio": -0.1}, ACCOUNT),
        ({"slippage_rate": math.inf}, ACCOUNT),
        # the account is checked before the contract code
        ({"initial_capital": -1.0, "event_contract_code": 4}, ACCOUNT),
        ({"event_contract_code": 4}, "unsupported native execution contract code 4"),
        ({"event_contract_code": -1}, "unsupported native execution contract code -1"),
        # the contract code is checked before the market view
        (
            {
                "contract_sizes": np.ones(3),
                "leverages": np.ones(3),
                "fee_rates": np.zeros(3),
                "event_contract_code": 0,
            },
            "unsupported native execution contract code 0",
        ),
    ],
    ids=[
        "leverages_short",
        "three_instruments_two_symbols",
        "no_instruments",
        "zero_leverage",
        "nan_leverage",
        "negative_fee",
        "infinite_contract_size",
        "instruments_before_account",
        "zero_capital",
        "nan_capital",
        "negative_maintenance",
        "infinite_slippage",
        "account_before_contract",
        "contract_4",
        "contract_negative",
        "contract_before_view",
    ],
)
def test_from_prepared_refusals_in_order(two_symbols, changes, message):
    with pytest.raises(ValueError) as raised:
        build(two_symbols, **changes)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "changes",
    [
        {"fee_rates": np.array([-0.0, 0.0])},
        {"maintenance_ratio": 0.0, "slippage_rate": -0.0},
        {"event_contract_code": 3},
    ],
    ids=["negative_zero_fee", "zero_maintenance_negative_zero_slippage", "next_open_contract"],
)
def test_boundary_settings_build(two_symbols, changes):
    assert build(two_symbols, **changes).bars == 100


@pytest.mark.parametrize(
    ("arguments", "exception", "note", "message"),
    [
        ({"prepared": object()}, TypeError, "prepared",
         "'object' object is not an instance of 'FullPreparedMarketCore'"),
        ({"contract_sizes": np.ones(2, dtype=np.float32)}, TypeError, "contract_sizes", NOT_AN_ARRAY),
        ({"leverages": np.ones((2, 1))}, TypeError, "leverages", NOT_AN_ARRAY),
        ({"fee_rates": np.zeros(4)[::2]}, TypeError, "fee_rates", NOT_CONTIGUOUS),
        # None: the interpreter's own conversion error, whose text is its own.
        ({"initial_capital": "1000"}, TypeError, "initial_capital", None),
        ({"use_funding": 1}, TypeError, "use_funding", "'int' object is not an instance of 'bool'"),
        ({"event_contract_code": 2.0}, TypeError, "event_contract_code", None),
    ],
    ids=["prepared_object", "float32", "two_dimensional", "strided", "capital_str", "funding_int", "code_float"],
)
def test_argument_errors_name_the_argument(two_symbols, arguments, exception, note, message):
    prepared = arguments.pop("prepared", two_symbols)
    with pytest.raises(exception, match=None if message is None else re.escape(message)) as raised:
        build(prepared, **arguments)
    assert f"while processing '{note}'" in raised.value.__notes__


def test_not_contiguous_array_message(two_symbols):
    with pytest.raises(TypeError, match=re.escape("The given array is not contiguous or is misaligned.")):
        build(two_symbols, fee_rates=np.zeros(4)[::2])


def test_sizes_of_template_and_window(two_symbols):
    template = build(two_symbols)
    assert (template.bars, template.symbols, template.view_bytes, template.source_market_bytes) == (
        100,
        2,
        10_500,
        10_500,
    )
    window = template.window(10, 30)
    assert (window.bars, window.symbols, window.view_bytes, window.source_market_bytes) == (20, 2, 2_100, 10_500)


@pytest.mark.parametrize(
    ("start", "end"),
    [(5, 5), (0, 101), (30, 10), (100, 101)],
    ids=["empty", "past_end", "reversed", "start_at_end"],
)
def test_window_outside_the_view_is_refused(two_symbols, start, end):
    with pytest.raises(ValueError) as raised:
        build(two_symbols).window(start, end)
    assert str(raised.value) == WINDOW


def test_window_refuses_negative_bounds(two_symbols):
    with pytest.raises(OverflowError):
        build(two_symbols).window(-1, 10)


def test_whole_window_has_the_parent_fingerprint(two_symbols):
    template = build(two_symbols)
    assert template.window(0, template.bars).fingerprint == template.fingerprint
    assert template.window(0, 50).fingerprint != template.fingerprint


def test_window_of_a_window_counts_from_the_inner_start(two_symbols):
    template = build(two_symbols)
    nested = template.window(10, 60).window(5, 15)
    assert nested.bars == 10
    assert nested.fingerprint == template.window(15, 25).fingerprint
    with pytest.raises(ValueError, match=re.escape(WINDOW)):
        template.window(10, 60).window(0, 51)


@pytest.mark.parametrize(
    "changes",
    [{"use_funding": True}, {"fee_rates": np.array([0.001, 0.002])}, {"event_contract_code": 3}],
    ids=["use_funding", "one_fee_rate", "event_contract"],
)
def test_fingerprint_covers_settings(two_symbols, changes):
    base = build(two_symbols)
    changed = build(two_symbols, **changes)
    assert re.fullmatch("[0-9a-f]{64}", base.fingerprint)
    assert changed.fingerprint != base.fingerprint
    assert build(two_symbols).fingerprint == base.fingerprint


def test_reference_counts_follow_holders(two_symbols):
    template = build(two_symbols)
    assert template.template_reference_count == 1
    assert template.market_reference_count == two_symbols.reference_count == 2
    window = template.window(10, 20)
    assert window.template_reference_count == 1
    assert template.template_reference_count == 1
    assert template.market_reference_count == window.market_reference_count == 3
    del window
    gc.collect()
    assert template.market_reference_count == 2


def test_window_outlives_its_parent(two_symbols):
    window = build(two_symbols).window(10, 20)
    gc.collect()
    assert window.bars == 10
    assert window.market_reference_count == two_symbols.reference_count == 2


def test_class_has_no_constructor_and_read_only_attributes(two_symbols):
    with pytest.raises(TypeError):
        NativeExecutionTemplateCore()
    template = build(two_symbols)
    with pytest.raises(AttributeError):
        template.bars = 3


def test_text_signatures():
    assert NativeExecutionTemplateCore.from_prepared.__text_signature__ == (
        "($cls, prepared, contract_sizes, leverages, fee_rates, initial_capital, maintenance_ratio, "
        "slippage_rate, use_funding, event_contract_code=...)"
    )
    assert NativeExecutionTemplateCore.window.__text_signature__ == "($self, start, end)"
