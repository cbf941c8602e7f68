"""Builders of prepared markets and 16-column command tapes shared by the request tests."""

import numpy as np

from _corvane_native import FullPreparedMarketCore

DAY_NS = 86_400 * 1_000_000_000
NO_HANDLE = -1


def market_arrays(bars, symbols=1, start_price=100.0):
    """Daily bars with a gentle wave per symbol; no funding."""
    timestamps = np.arange(bars, dtype=np.int64) * DAY_NS
    wave = np.sin(np.arange(bars, dtype=np.float64) / 5.0)
    closes = np.empty((bars, symbols), dtype=np.float64)
    for symbol in range(symbols):
        closes[:, symbol] = start_price * (1 + symbol) + wave * (2.0 + symbol)
    opens = closes - 0.25
    highs = np.maximum(opens, closes) + 1.0
    lows = np.minimum(opens, closes) - 1.0
    volumes = np.full((bars, symbols), 1_000_000.0)
    funding = np.zeros((bars, symbols))
    mask = np.zeros(bars, dtype=bool)
    return timestamps, opens, highs, lows, closes, volumes, funding, mask


def prepared_market(bars=50, symbols=1):
    return FullPreparedMarketCore(*market_arrays(bars, symbols))


def settings(symbols=1, fee_rate=0.001):
    """contract_sizes, leverages, fee_rates, initial_capital, maintenance_ratio, slippage_rate, use_funding."""
    return (
        np.ones(symbols),
        np.full(symbols, 5.0),
        np.full(symbols, fee_rate),
        10_000.0,
        0.005,
        0.0,
        False,
    )


def market_order(side, qty, symbol=0):
    codes = [0, symbol, side, 0, 0, 0, NO_HANDLE, NO_HANDLE, NO_HANDLE, NO_HANDLE, NO_HANDLE, 0, 0, 0, 0, 0]
    return codes, [qty, 0.0, 0.0], -1


def command_tape(bars, commands_by_bar):
    """command_ptr, command_codes, command_values, command_expiry from {bar: [(codes, values, expiry)]}."""
    codes, values, expiry, ptr = [], [], [], [0]
    for bar in range(bars):
        for row_codes, row_values, row_expiry in commands_by_bar.get(bar, []):
            codes.append(row_codes)
            values.append(row_values)
            expiry.append(row_expiry)
        ptr.append(len(codes))
    return (
        np.array(ptr, dtype=np.int64),
        np.array(codes, dtype=np.int64).reshape(-1, 16),
        np.array(values, dtype=np.float64).reshape(-1, 3),
        np.array(expiry, dtype=np.int64),
    )


def round_trip_tape(bars, qty=2.0):
    """Buy at bar 2, sell half at bar bars // 2, close the rest at bars - 2."""
    return command_tape(
        bars,
        {
            2: [market_order(1, qty)],
            bars // 2: [market_order(-1, qty / 2)],
            bars - 2: [market_order(-1, qty / 2)],
        },
    )

