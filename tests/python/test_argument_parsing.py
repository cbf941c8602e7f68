import contextlib

import numpy as np
import pytest

from _corvane_native import quantize_order_value_v1, quantize_price_v1, quantize_quantity_v1


@contextlib.contextmanager
def raises_exactly(exception, text):
    """Expects `exception` whose message (notes aside) is exactly `text`."""
    with pytest.raises(exception) as caught:
        yield caught
    assert str(caught.value) == text


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(lambda: quantize_price_v1(1.0, 0.5, 1),
                     "quantize_price_v1() missing 1 required positional argument: 'order_type'", id="missing-one"),
        pytest.param(lambda: quantize_price_v1(1.0, 0.5),
                     "quantize_price_v1() missing 2 required positional arguments: 'side' and 'order_type'",
                     id="missing-two"),
        pytest.param(lambda: quantize_price_v1(),
                     "quantize_price_v1() missing 4 required positional arguments: "
                     "'price', 'tick_size', 'side', and 'order_type'", id="missing-all"),
        pytest.param(lambda: quantize_price_v1(1.0, side=1, order_type=1),
                     "quantize_price_v1() missing 1 required positional argument: 'tick_size'",
                     id="missing-between-keywords"),
        pytest.param(lambda: quantize_price_v1(1.0, 0.5, 1, 1, 5),
                     "quantize_price_v1() takes 4 positional arguments but 5 were given", id="too-many-all-required"),
        pytest.param(lambda: quantize_quantity_v1(*range(8)),
                     "quantize_quantity_v1() takes from 3 to 7 positional arguments but 8 were given",
                     id="too-many-with-optional"),
        pytest.param(lambda: quantize_order_value_v1(*range(11)),
                     "quantize_order_value_v1() takes from 6 to 10 positional arguments but 11 were given",
                     id="too-many-order-value"),
        pytest.param(lambda: quantize_price_v1(1.0, 0.5, 1, 1, price=2.0),
                     "quantize_price_v1() got multiple values for argument 'price'", id="multiple-values"),
        pytest.param(lambda: quantize_price_v1(1.0, 0.5, 1, 1, prise=2.0),
                     "quantize_price_v1() got an unexpected keyword argument 'prise'", id="unexpected-keyword"),
        pytest.param(lambda: quantize_price_v1(1.0, 0.5, 1, 1, Price=2.0),
                     "quantize_price_v1() got an unexpected keyword argument 'Price'", id="keywords-are-case-sensitive"),
        pytest.param(lambda: quantize_price_v1(1.0, 0.5, 1, 1, 7, prise=2.0),
                     "quantize_price_v1() takes 4 positional arguments but 5 were given",
                     id="too-many-checked-before-keywords"),
        pytest.param(lambda: quantize_price_v1(1.0, prise=2.0),
                     "quantize_price_v1() got an unexpected keyword argument 'prise'",
                     id="keywords-checked-before-missing"),
        pytest.param(lambda: quantize_price_v1(**{"price": 1.0, "tick_size": 0.5, "side": 1, "order_type": 1, "x": 0}),
                     "quantize_price_v1() got an unexpected keyword argument 'x'", id="unpacked-dict"),
    ],
)
def test_parsing_errors(call, message):
    with raises_exactly(TypeError, message):
        call()


def test_keywords_fill_any_parameter_in_any_order():
    assert quantize_price_v1(order_type=1, side=1, tick_size=0.05, price=100.03) == (100.0, 2000)
    assert quantize_quantity_v1(1.0, 10.0, qty_step=0.1, contract_size=2.0, min_notional=20.0) == (1.0, 10, 0)


def test_keyword_names_built_at_run_time_are_matched():
    name = "".join(["pri", "ce"])
    assert quantize_price_v1(**{name: 100.03, "tick_size": 0.05, "side": 1, "order_type": 1}) == (100.0, 2000)


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 3


class BrokenFloat:
    def __float__(self):
        raise ArithmeticError("no float here")


@pytest.mark.parametrize(
    "value, expected",
    [(100, 100.0), (True, 1.0), (FloatLike(), 2.5), (IndexLike(), 3.0), (np.float64(2.0), 2.0), (np.int64(4), 4.0)],
    ids=["int", "bool", "dunder-float", "dunder-index", "numpy-float", "numpy-int"],
)
def test_float_parameter_accepts_numbers(value, expected):
    assert quantize_price_v1(value, 0.0, 1, 0) == (expected, 0)


@pytest.mark.parametrize(
    "value, expected",
    [(1, 1), (IndexLike(), 3), (np.int64(-1), -1), (True, 1), (-(2**63), -(2**63))],
    ids=["int", "dunder-index", "numpy-int", "bool", "smallest"],
)
def test_integer_parameter_accepts_integers(value, expected):
    # The side selects the rounding of a market order: positive rounds up, otherwise down.
    _, ticks = quantize_price_v1(100.03, 0.05, value, 0)
    assert ticks == (2001 if expected > 0 else 2000)


@pytest.mark.parametrize(
    "kwargs, exception, message, parameter",
    [
        pytest.param({"price": "1.0"}, TypeError, "must be real number, not str", "price", id="str-as-float"),
        pytest.param({"price": None}, TypeError, "must be real number, not NoneType", "price", id="none-as-float"),
        pytest.param({"tick_size": BrokenFloat()}, ArithmeticError, "no float here", "tick_size",
                     id="failing-dunder-float"),
        pytest.param({"side": 1.5}, TypeError, "'float' object cannot be interpreted as an integer", "side",
                     id="float-as-int"),
        pytest.param({"order_type": "1"}, TypeError, "'str' object cannot be interpreted as an integer",
                     "order_type", id="str-as-int"),
        pytest.param({"side": 2**63}, OverflowError, None, "side", id="int-above-i64"),
        pytest.param({"side": -(2**63) - 1}, OverflowError, None, "side", id="int-below-i64"),
    ],
)
def test_failed_conversion_keeps_its_exception_and_gains_a_note(kwargs, exception, message, parameter):
    arguments = {"price": 100.03, "tick_size": 0.05, "side": 1, "order_type": 1, **kwargs}
    with pytest.raises(exception) as caught:
        quantize_price_v1(**arguments)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_conversion_stops_at_the_first_failing_parameter():
    with pytest.raises(TypeError) as caught:
        quantize_order_value_v1("x", "y", 0.1, 0.1, 1, 1)
    assert caught.value.__notes__ == ["while processing 'price'"]


def test_passing_none_for_a_defaulted_float_is_converted_and_fails():
    with pytest.raises(TypeError) as caught:
        quantize_quantity_v1(1.0, 1.0, 0.1, min_qty=None)
    assert caught.value.__notes__ == ["while processing 'min_qty'"]
