import re
import sys

import numpy as np
import pytest

import _corvane_native as native
from market_fixtures import BUY, command, full_market, market_arrays, session_on, tape

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
NOT_AN_ARRAY = "'ndarray' object is not an instance of 'ndarray'"
NAMES = ["timestamps_ns", "opens", "highs", "lows", "closes", "volumes", "funding", "funding_mask"]


def single_arrays(closes):
    return [a.reshape(-1) if a.ndim == 2 else a for a in market_arrays(closes)]


def two_by_three():
    return market_arrays([[100.0, 10.0], [101.0, 11.0], [102.0, 12.0]])


def replaced(arrays, index, value):
    arrays = list(arrays)
    arrays[index] = value
    return arrays


def big_endian(array):
    return array.astype(array.dtype.newbyteorder(">" if sys.byteorder == "little" else "<"))


# ---- array rules -------------------------------------------------------------------------------------

FULL_ARRAY_RULES = [
    ("float32 prices", 1, lambda a: a.astype(np.float32), TypeError, NOT_AN_ARRAY),
    ("int32 timestamps", 0, lambda a: a.astype(np.int32), TypeError, NOT_AN_ARRAY),
    ("float timestamps", 0, lambda a: a.astype(np.float64), TypeError, NOT_AN_ARRAY),
    ("int mask", 7, lambda a: a.astype(np.int64), TypeError, NOT_AN_ARRAY),
    ("one-dimensional prices", 4, lambda a: a[:, 0].copy(), TypeError, NOT_AN_ARRAY),
    ("two-dimensional timestamps", 0, lambda a: a.reshape(-1, 1), TypeError, NOT_AN_ARRAY),
    ("list instead of array", 2, lambda a: a.tolist(), TypeError, "'list' object is not an instance of 'ndarray'"),
    ("big-endian prices", 3, big_endian, TypeError, NOT_AN_ARRAY),
    ("strided prices", 5, lambda a: np.repeat(a, 2, axis=0)[::2], TypeError, NOT_CONTIGUOUS),
    ("strided timestamps", 0, lambda a: np.repeat(a, 2)[::2], TypeError, NOT_CONTIGUOUS),
    ("strided mask", 7, lambda a: np.repeat(a, 2)[::2], TypeError, NOT_CONTIGUOUS),
]


@pytest.mark.parametrize("index, change, error, message", [r[1:] for r in FULL_ARRAY_RULES],
                         ids=[r[0] for r in FULL_ARRAY_RULES])
def test_full_market_refuses_arrays_of_another_kind_or_layout(index, change, error, message):
    arrays = replaced(two_by_three(), index, change(two_by_three()[index]))
    with pytest.raises(error, match=re.escape(message)) as raised:
        native.FullPreparedMarketCore(*arrays)
    if message == NOT_AN_ARRAY or "list" in message:
        assert raised.value.__notes__ == [f"while processing '{NAMES[index]}'"]


SINGLE_ARRAY_RULES = [
    ("two-dimensional prices", 1, lambda a: a.reshape(-1, 1), TypeError, NOT_AN_ARRAY),
    ("float32 volumes", 5, lambda a: a.astype(np.float32), TypeError, NOT_AN_ARRAY),
    ("big-endian funding", 6, big_endian, TypeError, NOT_AN_ARRAY),
    ("strided closes", 4, lambda a: np.repeat(a, 2)[::2], TypeError, NOT_CONTIGUOUS),
]


@pytest.mark.parametrize("index, change, error, message", [r[1:] for r in SINGLE_ARRAY_RULES],
                         ids=[r[0] for r in SINGLE_ARRAY_RULES])
def test_single_symbol_market_refuses_arrays_of_another_kind_or_layout(index, change, error, message):
    arrays = single_arrays([100.0, 101.0, 102.0])
    with pytest.raises(error, match=re.escape(message)):
        native.PreparedMarketCore(*replaced(arrays, index, change(arrays[index])))


def test_fortran_ordered_prices_give_the_same_tape_as_row_major_ones():
    closes = [[100.0, 10.0], [101.0, 12.0], [103.0, 11.0], [104.0, 13.0]]
    c_arrays = market_arrays(closes)
    f_arrays = [np.asfortranarray(a) if a.ndim == 2 else a for a in c_arrays]
    assert f_arrays[4].flags.f_contiguous and not f_arrays[4].flags.c_contiguous
    run = tape(4, {1: [command(symbol=0, qty=2.0), command(symbol=1, qty=3.0)]})
    results = [session_on(native.FullPreparedMarketCore(*a)).run_tape_compact(*run) for a in (c_arrays, f_arrays)]
    assert results[0] == results[1]
    # Both orders fill at the close of bar 1 (101 and 12) and are marked at the last close (104 and 13).
    assert results[0]["equity"][-1] == 10_000.0 + 2 * 3.0 + 3 * 1.0


def test_empty_arrays_pass_the_layout_check_and_fail_for_want_of_bars():
    empty = [np.zeros(0, np.int64)] + [np.zeros((0, 2))[:, ::-1] for _ in range(6)] + [np.zeros(0, bool)]
    with pytest.raises(ValueError, match=re.escape("full market tape must contain bars and symbols")):
        native.FullPreparedMarketCore(*empty)


# ---- construction errors -----------------------------------------------------------------------------

def shape_of_one_changed():
    arrays = two_by_three()
    arrays[2] = np.zeros((3, 3))
    return arrays


def first_dimension_differs():
    arrays = two_by_three()
    return [arrays[0]] + [np.zeros((4, 2)) for _ in range(6)] + [arrays[7]]


def no_symbols():
    arrays = two_by_three()
    return [arrays[0]] + [np.zeros((3, 0)) for _ in range(6)] + [arrays[7]]


def short_mask():
    return replaced(two_by_three(), 7, np.zeros(2, bool))


def no_bars():
    return [np.zeros(0, np.int64)] + [np.zeros((0, 2)) for _ in range(6)] + [np.zeros(0, bool)]


FULL_CONSTRUCTION_ERRORS = [
    ("one value array of another shape", shape_of_one_changed,
     "full OHLCV/funding arrays must share shape (n_bars, n_symbols)"),
    ("value arrays longer than the timestamps", first_dimension_differs,
     "full market arrays have inconsistent shapes"),
    ("no symbols", no_symbols, "full market tape must contain bars and symbols"),
    ("no bars", no_bars, "full market tape must contain bars and symbols"),
    ("funding mask one short", short_mask, "full market arrays have inconsistent shapes"),
]


@pytest.mark.parametrize("build, message", [r[1:] for r in FULL_CONSTRUCTION_ERRORS],
                         ids=[r[0] for r in FULL_CONSTRUCTION_ERRORS])
def test_full_market_construction_errors(build, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        native.FullPreparedMarketCore(*build())


SINGLE_CONSTRUCTION_ERRORS = [
    ("empty", lambda a: [np.zeros(0, np.int64)] + [np.zeros(0) for _ in range(6)] + [np.zeros(0, bool)],
     "full market tape must contain bars and symbols"),
    ("closes one short", lambda a: replaced(a, 4, a[4][:-1].copy()), "full market arrays have inconsistent shapes"),
    ("mask one long", lambda a: replaced(a, 7, np.zeros(4, bool)), "full market arrays have inconsistent shapes"),
]


@pytest.mark.parametrize("change, message", [r[1:] for r in SINGLE_CONSTRUCTION_ERRORS],
                         ids=[r[0] for r in SINGLE_CONSTRUCTION_ERRORS])
def test_single_symbol_market_construction_errors(change, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        native.PreparedMarketCore(*change(single_arrays([100.0, 101.0, 102.0])))


def test_a_missing_argument_is_a_type_error():
    message = "FullPreparedMarketCore.__new__() missing 1 required positional argument: 'funding_mask'"
    with pytest.raises(TypeError, match=re.escape(message)):
        native.FullPreparedMarketCore(*two_by_three()[:7])


def test_arguments_may_be_passed_by_keyword():
    prepared = native.FullPreparedMarketCore(**dict(zip(NAMES, two_by_three())))
    assert (prepared.bars, prepared.symbols) == (3, 2)


# ---- attributes --------------------------------------------------------------------------------------

PREPARED_BYTES = [
    ("one bar, one symbol", [[100.0]], 1, 1, 57),
    ("three bars, two symbols", [[1.0, 2.0], [1.0, 2.0], [1.0, 2.0]], 3, 2, 315),
    ("four bars, three symbols", np.ones((4, 3)), 4, 3, 4 * (48 * 3 + 9)),
]


@pytest.mark.parametrize("closes, bars, symbols, prepared_bytes", [r[1:] for r in PREPARED_BYTES],
                         ids=[r[0] for r in PREPARED_BYTES])
def test_prepared_bytes_count_the_native_tape(closes, bars, symbols, prepared_bytes):
    prepared = full_market(closes)
    assert (prepared.bars, prepared.symbols, prepared.prepared_bytes) == (bars, symbols, prepared_bytes)


def test_reference_count_follows_the_sessions_sharing_the_tape():
    prepared = full_market([[100.0, 10.0], [101.0, 11.0]])
    assert prepared.reference_count == 1
    first = session_on(prepared)
    second = session_on(prepared)
    assert prepared.reference_count == 3
    del first
    assert prepared.reference_count == 2
    del second
    assert prepared.reference_count == 1


def test_attributes_are_read_only():
    prepared = full_market([[100.0]])
    with pytest.raises(AttributeError):
        prepared.bars = 2


def test_single_symbol_market_has_no_attributes():
    prepared = native.PreparedMarketCore(*single_arrays([100.0, 101.0]))
    assert not hasattr(prepared, "bars")
    assert not hasattr(prepared, "__dict__")


def test_changing_the_callers_arrays_afterwards_does_not_change_the_tape():
    arrays = market_arrays([[100.0], [101.0], [102.0]])
    prepared = native.FullPreparedMarketCore(*arrays)
    run = tape(3, {1: [command(side=BUY, qty=1.0)]})
    before = session_on(prepared).run_tape_compact(*run)
    for a in arrays[1:7]:
        a[...] = 5.0
    assert session_on(prepared).run_tape_compact(*run) == before


def test_from_prepared_takes_only_a_full_prepared_market():
    single = native.PreparedMarketCore(*single_arrays([100.0, 101.0]))
    with pytest.raises(TypeError, match=re.escape("'PreparedMarketCore' object is not an instance of "
                                                  "'FullPreparedMarketCore'")) as raised:
        native.FullReactiveSessionCore.from_prepared(single, *np.ones((3, 1)), 1.0, 0.0, 0.0, False)
    assert raised.value.__notes__ == ["while processing 'prepared'"]
    with pytest.raises(TypeError, match=re.escape("'None' is not an instance of 'FullPreparedMarketCore'")):
        native.FullReactiveSessionCore.from_prepared(None, *np.ones((3, 1)), 1.0, 0.0, 0.0, False)


# ---- class flags -------------------------------------------------------------------------------------

CLASSES = [
    ("PreparedMarketCore", "(timestamps_ns, opens, highs, lows, closes, volumes, funding, funding_mask)"),
    ("FullPreparedMarketCore", "(timestamps_ns, opens, highs, lows, closes, volumes, funding, funding_mask)"),
]


@pytest.mark.parametrize("name, signature", CLASSES, ids=[c[0] for c in CLASSES])
def test_market_class_flags_and_signature(name, signature):
    cls = getattr(native, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__text_signature__ == signature
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
