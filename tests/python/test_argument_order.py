"""Which error wins when a call holds a strided (or misaligned) array and an earlier-ordered fault.

Conversion checks each array's kind, dimensions and dtype; the layout check runs later, at the step
where each class places it, so the earlier check's error wins over the layout one.
"""

import re

import numpy as np
import pytest

import _corvane_native as native
from market_fixtures import market_arrays
from test_fill_replay import worked_example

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


def fill_replay_call(**overrides):
    return lambda: native.run_fill_replay_v2_native(**worked_example(**overrides))


def strided_of(name, **others):
    """worked_example's `name` argument made strided, plus the other overrides."""
    return {name: strided(worked_example()[name]), **others}


CASES = [
    # FullPreparedMarketCore: conversions, then the shape check, then the layout check in copy order.
    pytest.param(full_market_call(opens=strided, funding_mask=lambda m: m.astype(np.int8)), TypeError,
                 "'ndarray' object is not an instance of 'ndarray'", id="full-market-later-dtype"),
    pytest.param(full_market_call(opens=strided, volumes=lambda v: v[:, :1].copy()), ValueError,
                 "full OHLCV/funding arrays must share shape (n_bars, n_symbols)", id="full-market-shape"),
    pytest.param(full_market_call(funding=strided), TypeError, NOT_CONTIGUOUS, id="full-market-layout"),
    # Fill replay: every conversion, then timestamps' layout, the shape check, the layouts of marks,
    # contract sizes and leverages, then each table's layouts before its length check.
    pytest.param(fill_replay_call(**strided_of("timestamps_ns", funding_event_id=np.array([7], np.int64))),
                 TypeError, "'ndarray' object is not an instance of 'ndarray'", id="fill-replay-later-dtype"),
    pytest.param(fill_replay_call(**strided_of("contract_sizes", leverages=np.ones(3))), ValueError,
                 "FillReplay V2 requires marks shaped (n_bars, n_symbols) and one contract/leverage per symbol",
                 id="fill-replay-shape-before-contract-sizes"),
    pytest.param(fill_replay_call(**strided_of("timestamps_ns", leverages=np.ones(3))), TypeError, NOT_CONTIGUOUS,
                 id="fill-replay-timestamps-before-shape"),
    pytest.param(fill_replay_call(**strided_of("fill_fee", funding_rate=np.ones(2))), TypeError, NOT_CONTIGUOUS,
                 id="fill-replay-fill-layout-before-funding-lengths"),
    pytest.param(fill_replay_call(**strided_of("funding_rate", fill_fee=np.ones(3))), ValueError,
                 "FillReplay V2 fill arrays must have equal length", id="fill-replay-fill-lengths-before-funding"),
]


@pytest.mark.parametrize("call, exception, message", CASES)
def test_the_earlier_ordered_check_wins_over_the_layout_check(call, exception, message):
    with pytest.raises(exception, match=re.escape(message)):
        call()
