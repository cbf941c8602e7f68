import math
import re

import pytest

from _corvane_native import quantize_order_value_v1, quantize_price_v1, quantize_quantity_v1

NAN = float("nan")
INF = float("inf")
I64_MAX = 9223372036854775807


@pytest.mark.parametrize(
    "args, expected",
    [
        pytest.param((100.03, 0.05, 1, 1), (100.0, 2000), id="limit-buy-rounds-down"),
        pytest.param((100.03, 0.05, -1, 1), (100.05000000000001, 2001), id="limit-sell-rounds-up"),
        pytest.param((100.03, 0.05, -1, 3), (100.05000000000001, 2001), id="stop-limit-sell-rounds-up"),
        pytest.param((100.03, 0.05, 1, 0), (100.05000000000001, 2001), id="market-buy-rounds-up"),
        pytest.param((100.03, 0.05, -1, 0), (100.0, 2000), id="market-sell-rounds-down"),
        pytest.param((100.03, 0.05, 0, 0), (100.0, 2000), id="side-zero-rounds-down"),
        pytest.param((100.03, 0.05, 1, 2), (100.05000000000001, 2001), id="stop-market-buy-rounds-up"),
        pytest.param((5.0, 0.0, 1, 0), (5.0, 0), id="zero-tick-keeps-price"),
        pytest.param((5.0, -0.0, 1, 0), (5.0, 0), id="negative-zero-tick-keeps-price"),
        pytest.param((5e-324, 0.0, 1, 0), (5e-324, 0), id="subnormal-price-accepted"),
        pytest.param((1e300, 1e-300, -1, 0), (1e-300 * float(I64_MAX), I64_MAX), id="tick-count-saturates"),
    ],
)
def test_quantize_price(args, expected):
    assert quantize_price_v1(*args) == expected


@pytest.mark.parametrize(
    "price, tick",
    [(0.0, 0.05), (-1.0, 0.05), (NAN, 0.05), (INF, 0.05), (1.0, -0.05), (1.0, NAN), (1.0, INF)],
    ids=["zero-price", "negative-price", "nan-price", "infinite-price", "negative-tick", "nan-tick", "infinite-tick"],
)
def test_quantize_price_refuses_invalid_values(price, tick):
    with pytest.raises(ValueError, match=re.escape("price/tick_size are invalid")):
        quantize_price_v1(price, tick, 1, 0)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        pytest.param((0.3, 1.0, 0.1), {}, (0.30000000000000004, 3, 0), id="tolerance-lifts-units"),
        pytest.param((0.05, 1.0, 0.1), {}, (0.0, 0, 2), id="rounds-to-zero"),
        pytest.param((0.5, 1.0, 0.1, 0.6), {}, (0.5, 5, 2), id="below-min-qty"),
        pytest.param((2.0, 1.0, 0.5, 0.0, 1.5), {}, (2.0, 4, 3), id="above-max-qty"),
        pytest.param((1.0, 10.0, 0.1, 0.0, 0.0, 20.0), {}, (1.0, 10, 4), id="below-min-notional"),
        pytest.param((1.0, 10.0, 0.1, 0.0, 0.0, 10.0), {}, (1.0, 10, 0), id="notional-equality-passes"),
        pytest.param((1.0, 10.0, 0.1), {"min_notional": 20.0, "contract_size": 2.0}, (1.0, 10, 0),
                     id="contract-size-scales-notional"),
        pytest.param((0.123, 1.0, 0.0), {}, (0.123, 0, 0), id="zero-step-keeps-quantity"),
        pytest.param((1.0, 10.0, 0.1), {"min_qty": -5.0, "max_qty": -1.0, "min_notional": -3.0}, (1.0, 10, 0),
                     id="negative-limits-never-trigger"),
    ],
)
def test_quantize_quantity(args, kwargs, expected):
    assert quantize_quantity_v1(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args",
    [(0.0, 1.0, 0.1), (1.0, 0.0, 0.1), (1.0, 1.0, -0.1), (1.0, 1.0, 0.1, 0.0, 0.0, 0.0, 0.0), (NAN, 1.0, 0.1),
     (1.0, 1.0, 0.1, NAN), (1.0, 1.0, 0.1, 0.0, INF)],
    ids=["zero-qty", "zero-price", "negative-step", "zero-contract-size", "nan-qty", "nan-min-qty", "inf-max-qty"],
)
def test_quantize_quantity_refuses_invalid_values(args):
    with pytest.raises(ValueError, match=re.escape("quantity constraint values are invalid")):
        quantize_quantity_v1(*args)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        pytest.param((100.03, 0.37, 0.05, 0.1, 1, 1), {}, (100.0, 0.30000000000000004, 2000, 3, 0), id="limit-buy"),
        pytest.param((100.03, 0.37, 0.05, 0.1, -1, 0), {"min_notional": 50.0},
                     (100.0, 0.30000000000000004, 2000, 3, 4), id="market-sell-below-notional"),
        pytest.param((0.3, 1.0, 1.0, 0.1, 1, 1), {}, (0.0, 1.0, 0, 10, 1), id="price-rounds-to-zero-ticks"),
        pytest.param((1.0, NAN, 0.1, 0.1, 1, 1), {}, (0.0, 0.0, 0, 0, 1), id="nan-quantity"),
        pytest.param((1.0, 1.0, -0.1, 0.1, 1, 1), {}, (0.0, 0.0, 0, 0, 1), id="negative-tick"),
        pytest.param((1.0, 1.0, 0.1, 0.1, 1, 1), {"contract_size": 0.0}, (0.0, 0.0, 0, 0, 1), id="zero-contract-size"),
        pytest.param((1.0, 2.0, 0.1, 0.5, 1, 0), {"max_qty": 1.0}, (1.0, 2.0, 10, 4, 3), id="above-max-qty"),
    ],
)
def test_quantize_order_value(args, kwargs, expected):
    assert quantize_order_value_v1(*args, **kwargs) == expected


def test_quantize_order_value_never_raises_on_bad_values():
    assert quantize_order_value_v1(-1.0, -1.0, -1.0, -1.0, 0, 0, INF, NAN, NAN, -1.0) == (0.0, 0.0, 0, 0, 1)


def test_results_have_exact_python_types():
    price, ticks = quantize_price_v1(100.03, 0.05, 1, 1)
    assert (type(price), type(ticks)) == (float, int)
    assert [type(v) for v in quantize_quantity_v1(0.3, 1.0, 0.1)] == [float, int, int]
    assert [type(v) for v in quantize_order_value_v1(100.03, 0.37, 0.05, 0.1, 1, 1)] == [float, float, int, int, int]
    assert not math.isnan(price)


@pytest.mark.parametrize(
    "call, parameter",
    [
        pytest.param(lambda: quantize_price_v1(0.0, 0.05, 1.5, 0), "side", id="price"),
        pytest.param(lambda: quantize_quantity_v1(0.0, 1.0, 0.1, contract_size="1"), "contract_size", id="quantity"),
        pytest.param(lambda: quantize_order_value_v1(NAN, 1.0, 0.1, 0.1, 1, None), "order_type", id="order-value"),
    ],
)
def test_argument_conversion_fails_before_any_value_check(call, parameter):
    with pytest.raises(TypeError) as caught:
        call()
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]
