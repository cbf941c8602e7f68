import enum
import math
import re

import numpy as np
import pytest

import _corvane_native as native

INACTIVE = "ReactiveCommandBufferV2 is only writable during its active strategy callback"
SIZES = "ReactiveCommandBufferV2 requires 0 < initial_capacity <= hard_limit"

Buffer = native.ReactiveCommandBufferV2
Context = native.ReactiveContextBufferV1

ORDER_KEYWORDS = ("order_handle=None, tif=None, reduce_only=False, parent_handle=None, group_handle=None, "
                  "oco_handle=None, activation=None, effective_bar=None")


class Side(enum.Enum):
    BUY = "buy"
    SELL = "SeLL"


class Number(enum.Enum):
    ONE = 1


@pytest.fixture
def buffer():
    return Buffer()


# ---- class surface -----------------------------------------------------------------------------------

COMMAND_SIGNATURES = [
    ("__init__", "(initial_capacity=8, hard_limit=65536)"),
    ("market", f"($self, symbol_id, side, qty, *, {ORDER_KEYWORDS})"),
    ("limit", f"($self, symbol_id, side, qty, price, *, {ORDER_KEYWORDS})"),
    ("stop_market", f"($self, symbol_id, side, qty, trigger_price, *, {ORDER_KEYWORDS})"),
    ("stop_limit", f"($self, symbol_id, side, qty, price, trigger_price, *, {ORDER_KEYWORDS})"),
    ("replace", "($self, target_handle, symbol_id, side, qty, *, order_handle=None, order_type=None, price=None, "
                "trigger_price=None, tif=None, reduce_only=False, parent_handle=None, group_handle=None, "
                "oco_handle=None, activation=None, effective_bar=None)"),
    ("cancel", "($self, target_handle, *, effective_bar=None)"),
    ("cancel_all", "($self, *, symbol_id=..., side=None, order_type=None, parent_handle=None, group_handle=None, "
                   "oco_handle=None, effective_bar=None)"),
    ("amend", "($self, target_handle, *, qty=None, price=None, trigger_price=None, effective_bar=None)"),
]

CONTEXT_METHOD_SIGNATURES = [
    ("has_wake_reason", "($self, reason_mask)"),
    *[(name, "($self, symbol_id)") for name in ("open", "high", "low", "close", "volume", "position_qty")],
    *[(name, "($self, index)") for name in (
        "fill_order_handle", "fill_symbol_id", "fill_side", "fill_qty", "fill_price", "fill_fee",
        "event_kind", "event_status", "event_order_handle", "event_target_handle", "event_symbol_id",
        "event_reject_code", "active_order_handle", "active_order_symbol_id", "active_order_side",
        "active_order_type", "active_order_qty", "active_order_price", "active_order_trigger_price")],
]

CONTEXT_ATTRIBUTES = ["generation", "symbol_count", "bar_index", "timestamp_ns", "wake_reason_mask",
                      "new_fill_count", "new_event_count", "active_order_count", "equity", "available_equity",
                      "initial_margin", "maintenance_margin", "liquidated"]


@pytest.mark.parametrize("member, signature", COMMAND_SIGNATURES, ids=[s[0] for s in COMMAND_SIGNATURES])
def test_command_buffer_text_signatures(member, signature):
    target = Buffer if member == "__init__" else getattr(Buffer, member)
    assert target.__text_signature__ == signature


@pytest.mark.parametrize("member, signature", CONTEXT_METHOD_SIGNATURES, ids=[s[0] for s in CONTEXT_METHOD_SIGNATURES])
def test_context_method_text_signatures(member, signature):
    assert getattr(Context, member).__text_signature__ == signature


def test_command_buffer_members_in_order_with_read_only_attributes(buffer):
    members = [name for name in vars(Buffer) if not name.startswith("__")]
    assert members == ["market", "limit", "stop_market", "stop_limit", "replace", "cancel", "cancel_all", "amend",
                       "length", "capacity", "generation", "growth_count", "high_water_mark"]
    for name in ("length", "capacity", "generation", "growth_count", "high_water_mark"):
        with pytest.raises(AttributeError):
            setattr(buffer, name, 1)
    for hidden in ("hard_limit", "rows", "writer_calls", "active"):
        assert not hasattr(buffer, hidden)


def test_context_members_in_order_without_constructor_and_with_empty_docstring():
    members = [name for name in vars(Context) if not name.startswith("__")]
    expected_methods = [name for name, _ in CONTEXT_METHOD_SIGNATURES]
    assert [m for m in members if m in CONTEXT_ATTRIBUTES] == CONTEXT_ATTRIBUTES
    assert [m for m in members if m not in CONTEXT_ATTRIBUTES] == expected_methods
    assert Context.__doc__ == ""
    with pytest.raises(TypeError, match="cannot create"):
        Context()
    assert (Context.__module__, Buffer.__module__) == ("builtins", "builtins")


# ---- construction ------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, capacity", [
    ((), {}, 8),
    ((10, 10), {}, 10),
    ((), {"hard_limit": 1, "initial_capacity": 1}, 1),
    ((np.uint64(3),), {}, 3),
], ids=["defaults", "equal_sizes", "keywords", "numpy_integer"])
def test_new_buffer_is_empty_with_its_initial_capacity(args, kwargs, capacity):
    buffer = Buffer(*args, **kwargs)
    assert (buffer.length, buffer.capacity, buffer.generation, buffer.growth_count, buffer.high_water_mark) == (
        0, capacity, 0, 0, 0)


@pytest.mark.parametrize("args, error, message", [
    ((0, 10), ValueError, SIZES),
    ((11, 10), ValueError, SIZES),
    ((0, 0), ValueError, SIZES),
    ((-1, 10), OverflowError, "while processing 'initial_capacity'"),
    ((1.0, 10), TypeError, "while processing 'initial_capacity'"),
    ((1, 2**64), OverflowError, "while processing 'hard_limit'"),
], ids=["zero_capacity", "capacity_above_limit", "both_zero", "negative", "float", "limit_too_large"])
def test_constructor_refuses_bad_sizes(args, error, message):
    with pytest.raises(error) as caught:
        Buffer(*args)
    if error is ValueError:
        assert str(caught.value) == message
    else:
        assert caught.value.__notes__ == [message]


@pytest.mark.parametrize("capacity", [2**62, 2**64 - 1], ids=["beyond_addressable", "largest"])
def test_unaddressable_capacity_is_a_memory_error(capacity):
    with pytest.raises(MemoryError):
        Buffer(capacity, capacity)


# ---- writes outside a callback -------------------------------------------------------------------------

# Well-formed writes, each refused only because a buffer made from Python is never active.
WELL_FORMED = [
    ("market", (0, 1, 1.0), {}),
    ("market_every_keyword", (0, "SELL", 2), dict(order_handle=0, tif="ioc", reduce_only=True, parent_handle=1,
                                                  group_handle=2, oco_handle=3, activation="ON_PARENT_FIRST_FILL",
                                                  effective_bar=5)),
    ("market_none_keywords", (0, -1, 1.0), dict(order_handle=None, tif=None, parent_handle=None, group_handle=None,
                                                oco_handle=None, activation=None, effective_bar=None)),
    ("market_enum_side", (0, Side.BUY, 1.0), {}),
    ("market_enum_side_mixed_case", (0, Side.SELL, 1.0), {}),
    ("market_numpy_bool", (0, 1, 1.0), dict(reduce_only=np.bool_(True))),
    ("market_zero_qty_checked_natively", (0, 1, 0.0), {}),
    ("market_negative_symbol_checked_natively", (-1, 1, 1.0), {}),
    ("market_integer_qty", (0, 1, 3), {}),
    ("limit", (0, "buy", 1.0, 100.0), dict(tif=3)),
    ("limit_smallest_price", (0, "buy", 1.0, 5e-324), {}),
    ("stop_market", (1, "sell", 1.0, 90.0), {}),
    ("stop_limit", (1, "sell", 1.0, 89.0, 90.0), dict(activation=2)),
    ("replace_limit_without_price", (7, 0, "buy", 1.0), dict(order_type="limit")),
    ("replace_every_keyword", (7, 0, 1, 1.0), dict(order_handle=9, order_type=3, price=1.0, trigger_price=-5.0,
                                                   tif="FOK", reduce_only=False, activation="immediate")),
    ("cancel", (3,), {}),
    ("cancel_with_bar", (3,), dict(effective_bar=4)),
    ("cancel_all", (), {}),
    ("cancel_all_any_side_and_type", (), dict(symbol_id=0, side=0, order_type=-1)),
    ("cancel_all_named", (), dict(side="sell", order_type="stop_market", parent_handle=1)),
    ("amend_qty", (3,), dict(qty=-1.0)),
    ("amend_price", (3,), dict(price=math.nan)),
    ("amend_trigger", (3,), dict(trigger_price=1.0)),
]


def method_name(case_name):
    for name in ("stop_market", "stop_limit", "cancel_all", "cancel", "market", "limit", "replace", "amend"):
        if case_name.startswith(name):
            return name
    raise AssertionError(case_name)


@pytest.mark.parametrize("name, args, kwargs", WELL_FORMED, ids=[w[0] for w in WELL_FORMED])
def test_well_formed_write_on_an_inactive_buffer_raises_the_inactive_error(buffer, name, args, kwargs):
    with pytest.raises(RuntimeError, match=re.escape(INACTIVE)):
        getattr(buffer, method_name(name))(*args, **kwargs)
    assert (buffer.length, buffer.capacity, buffer.generation, buffer.growth_count) == (0, 8, 0, 0)


# Refusals that come before the activity check, in the order the write checks them.
REFUSED = [
    ("limit_zero_price", "limit", (0, 1, 1.0, 0.0), {}, ValueError, "LIMIT requires price > 0"),
    ("limit_nan_price_before_side", "limit", (0, "short", 1.0, math.nan), {}, ValueError, "LIMIT requires price > 0"),
    ("limit_infinite_price", "limit", (0, 1, 1.0, math.inf), {}, ValueError, "LIMIT requires price > 0"),
    ("stop_market_negative_trigger", "stop_market", (0, 1, 1.0, -1.0), {}, ValueError,
     "STOP_MARKET requires trigger_price > 0"),
    ("stop_limit_bad_trigger", "stop_limit", (0, 1, 1.0, 1.0, 0.0), {}, ValueError,
     "STOP_LIMIT requires price and trigger_price > 0"),
    ("stop_limit_bad_price", "stop_limit", (0, 1, 1.0, -0.0, 1.0), {}, ValueError,
     "STOP_LIMIT requires price and trigger_price > 0"),
    ("amend_without_values", "amend", (3,), {}, ValueError, "AMEND requires qty, price, or trigger_price"),
    ("amend_with_none_values", "amend", (3,), dict(qty=None, price=None), ValueError,
     "AMEND requires qty, price, or trigger_price"),
    ("market_side_zero", "market", (0, 0, 1.0), {}, ValueError, "side must be a supported numeric code or string"),
    ("market_side_none", "market", (0, None, 1.0), {}, ValueError, "side must be a supported numeric code or string"),
    ("market_side_float", "market", (0, 1.0, 1.0), {}, ValueError, "side must be a supported numeric code or string"),
    ("market_side_int_enum_value", "market", (0, Number.ONE, 1.0), {}, ValueError,
     "side must be a supported numeric code or string"),
    ("market_side_huge", "market", (0, 2**70, 1.0), {}, ValueError, "side must be a supported numeric code or string"),
    ("market_side_short", "market", (0, "short", 1.0), {}, ValueError, 'unsupported side="short"'),
    ("market_side_padded", "market", (0, "Buy ", 1.0), {}, ValueError, 'unsupported side="Buy "'),
    ("market_side_quote", "market", (0, 'b"\\\n', 1.0), {}, ValueError, 'unsupported side="b\\"\\\\\\n"'),
    ("market_tif_day", "market", (0, 1, 1.0), dict(tif="day"), ValueError, 'unsupported tif="day"'),
    ("market_tif_four", "market", (0, 1, 1.0), dict(tif=4), ValueError,
     "tif must be a supported numeric code or string"),
    ("market_side_before_tif", "market", (0, "x", 1.0), dict(tif="y"), ValueError, 'unsupported side="x"'),
    ("market_activation_three", "market", (0, 1, 1.0), dict(activation=3), ValueError,
     "activation must be a supported numeric code or string"),
    ("market_negative_handle", "market", (0, 1, 1.0), dict(order_handle=-1), ValueError,
     "order_handle must be >= 0"),
    ("replace_order_type_any", "replace", (1, 0, 1, 1.0), dict(order_type=-1), ValueError,
     "order_type must be a supported numeric code or string"),
    ("replace_order_type_name", "replace", (1, 0, 1, 1.0), dict(order_type="stop"), ValueError,
     'unsupported order_type="stop"'),
    ("replace_negative_handle", "replace", (1, 0, 1, 1.0), dict(order_handle=-5), ValueError,
     "order_handle must be >= 0"),
    ("cancel_all_side_two", "cancel_all", (), dict(side=2), ValueError,
     "side must be a supported numeric code or string"),
    ("cancel_all_order_type_minus_two", "cancel_all", (), dict(order_type=-2), ValueError,
     "order_type must be a supported numeric code or string"),
]


@pytest.mark.parametrize("name, method, args, kwargs, error, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_argument_checks_come_before_the_activity_check(buffer, name, method, args, kwargs, error, message):
    with pytest.raises(error) as caught:
        getattr(buffer, method)(*args, **kwargs)
    assert str(caught.value) == message


# Arguments that do not convert, reported by the conversion with a note naming the argument.
# The last column is the message where the binding layer words it; None where the interpreter's own
# conversion error passes through with its own text.
NOT_CONVERTED = [
    ("reduce_only_none", "market", (0, 1, 1.0), dict(reduce_only=None), TypeError, "reduce_only",
     "'NoneType' object is not an instance of 'bool'"),
    ("reduce_only_int", "market", (0, 1, 1.0), dict(reduce_only=1), TypeError, "reduce_only",
     "'int' object is not an instance of 'bool'"),
    ("qty_str", "market", (0, 1, "1"), {}, TypeError, "qty", None),
    ("symbol_float", "market", (0.0, 1, 1.0), {}, TypeError, "symbol_id", None),
    ("symbol_huge", "market", (2**63, 1, 1.0), {}, OverflowError, "symbol_id", None),
    ("handle_str", "limit", (0, 1, 1.0, 1.0), dict(order_handle="1"), TypeError, "order_handle", None),
    ("price_before_side_code", "limit", (0, "short", 1.0, "1"), {}, TypeError, "price", None),
    ("effective_bar_float", "stop_market", (0, 1, 1.0, 1.0), dict(effective_bar=1.5), TypeError, "effective_bar",
     None),
    ("replace_reduce_only_none", "replace", (1, 0, 1, 1.0), dict(reduce_only=None), TypeError, "reduce_only",
     "'NoneType' object is not an instance of 'bool'"),
    ("replace_price_str", "replace", (1, 0, 1, 1.0), dict(price="2"), TypeError, "price", None),
    ("cancel_target_none", "cancel", (None,), {}, TypeError, "target_handle", None),
    ("cancel_all_symbol_none", "cancel_all", (), dict(symbol_id=None), TypeError, "symbol_id", None),
    ("amend_qty_str", "amend", (1,), dict(qty="1"), TypeError, "qty", None),
]


@pytest.mark.parametrize("name, method, args, kwargs, error, parameter, message", NOT_CONVERTED,
                         ids=[n[0] for n in NOT_CONVERTED])
def test_unconvertible_arguments_are_refused_naming_the_argument(buffer, name, method, args, kwargs, error, parameter,
                                                                 message):
    with pytest.raises(error, match=None if message is None else re.escape(message)) as caught:
        getattr(buffer, method)(*args, **kwargs)
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]


@pytest.mark.parametrize("method, args, message", [
    ("market", (0, 1), "ReactiveCommandBufferV2.market() missing 1 required positional argument: 'qty'"),
    # order_handle is keyword-only
    ("market", (0, 1, 1.0, 5), "ReactiveCommandBufferV2.market() takes 3 positional arguments but 4 were given"),
    ("cancel_all", (0,), "ReactiveCommandBufferV2.cancel_all() takes 0 positional arguments but 1 was given"),
], ids=["missing_qty", "positional_order_handle", "positional_symbol_id"])
def test_missing_and_positional_keyword_arguments_are_refused(buffer, method, args, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        getattr(buffer, method)(*args)


def test_a_write_holds_the_exclusive_borrow_while_converting(buffer):
    class ReadsLengthOnConversion:
        def __float__(self):
            return float(buffer.length)

    with pytest.raises(RuntimeError) as caught:
        buffer.market(0, 1, ReadsLengthOnConversion())
    assert str(caught.value) == "Already mutably borrowed"
    assert caught.value.__notes__ == ["while processing 'qty'"]
    assert buffer.length == 0  # the borrow was released


def test_index_objects_convert_as_integers(buffer):
    class Index:
        def __index__(self):
            return 2

    with pytest.raises(RuntimeError, match=re.escape(INACTIVE)):
        buffer.market(Index(), 1, Index(), order_handle=Index(), tif=Index(), effective_bar=Index())
