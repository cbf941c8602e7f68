"""Which error wins when a call holds a strided (or misaligned) array and an earlier-ordered fault.

Conversion checks each array's kind, dimensions and dtype; the layout check runs later, at the step
where each class places it, so the earlier check's error wins over the layout one.
"""

import re

import numpy as np
import pytest

import _corvane_native as native
from market_fixtures import market_arrays

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def strided(array):
    """The same values as a non-contiguous view."""
    doubled = np.repeat(np.asarray(array), 2, axis=0)
    return doubled[::2]


def replaced(arrays, **changes):
    names = ["timestamps_ns", "opens", "highs", "lows", "closes", "volumes", "funding", "funding_mask"]
    out = list(arrays)
    for name, change in changes.items():
        out[names.index(name)] = change(out[names.index(name)])
    return out


def full_market_call(**changes):
    return lambda: native.FullPreparedMarketCore(*replaced(market_arrays([[100.0, 50.0]] * 3), **changes))


CASES = [
    # FullPreparedMarketCore: conversions, then the shape check, then the layout check in copy order.
    pytest.param(full_market_call(opens=strided, funding_mask=lambda m: m.astype(np.int8)), TypeError,
                 "'ndarray' object is not an instance of 'ndarray'", id="full-market-later-dtype"),
    pytest.param(full_market_call(opens=strided, volumes=lambda v: v[:, :1].copy()), ValueError,
                 "full OHLCV/funding arrays must share shape (n_bars, n_symbols)", id="full-market-shape"),
    pytest.param(full_market_call(funding=strided), TypeError, NOT_CONTIGUOUS, id="full-market-layout"),
]


@pytest.mark.parametrize("call, exception, message", CASES)
def test_the_earlier_ordered_check_wins_over_the_layout_check(call, exception, message):
    with pytest.raises(exception, match=re.escape(message)):
        call()
