"""Small markets, command rows and sessions shared by the market and full session tests."""

import numpy as np

import _corvane_native as native

PLACE, CANCEL, REPLACE, AMEND, CANCEL_ALL = 0, 1, 2, 3, 4
BUY, SELL = 1, -1
MARKET, LIMIT, STOP_MARKET, STOP_LIMIT = 0, 1, 2, 3
GTC, IOC, FOK, GTD = 0, 1, 2, 3


def market_arrays(closes, opens=None, volumes=1_000_000.0, funding=0.0, funding_mask=None):
    """The eight constructor arrays of a (n_bars, n_symbols) market: highs and lows bracket open and close."""
    closes = np.atleast_2d(np.asarray(closes, dtype=np.float64).T).T.copy()
    opens = closes.copy() if opens is None else np.atleast_2d(np.asarray(opens, dtype=np.float64).T).T.copy()
    n_bars = closes.shape[0]
    highs = np.maximum(opens, closes) * 1.01
    lows = np.minimum(opens, closes) * 0.99
    mask = np.zeros(n_bars, dtype=bool) if funding_mask is None else np.asarray(funding_mask, dtype=bool)
    return [
        np.arange(n_bars, dtype=np.int64) * 60_000_000_000,
        opens,
        highs,
        lows,
        closes,
        np.full_like(closes, volumes),
        np.full_like(closes, funding),
        mask,
    ]


def full_market(closes, **kwargs):
    return native.FullPreparedMarketCore(*market_arrays(closes, **kwargs))


def account(n_symbols, fee_rate=0.0, leverage=1.0, contract_size=1.0):
    """contract_sizes, leverages and fee_rates for n_symbols symbols."""
    return (
        np.full(n_symbols, contract_size),
        np.full(n_symbols, leverage),
        np.full(n_symbols, fee_rate),
    )


def session_on(prepared, initial_capital=10_000.0, maintenance_ratio=0.0, slippage_rate=0.0, use_funding=False,
               **account_kwargs):
    return native.FullReactiveSessionCore.from_prepared(
        prepared, *account(prepared.symbols, **account_kwargs), initial_capital, maintenance_ratio, slippage_rate,
        use_funding)


def command(action=PLACE, symbol=0, side=BUY, order_type=MARKET, tif=GTC, reduce_only=0, order_id=-1, target=-1,
            parent=-1, group=-1, oco=-1, activation=0, effective_bar=0, qty=1.0, price=0.0, trigger=0.0, expiry=-1):
    """One command as (16 codes, 3 values, expiry)."""
    codes = [action, symbol, side, order_type, tif, reduce_only, order_id, target, parent, group, oco, activation,
             effective_bar, -1, -1, -1]
    return codes, [qty, price, trigger], expiry


def rows(*commands):
    """command_codes (n, 16), command_values (n, 3) and command_expiry (n) of a list of commands."""
    codes = np.array([c[0] for c in commands], dtype=np.int64).reshape(len(commands), 16)
    values = np.array([c[1] for c in commands], dtype=np.float64).reshape(len(commands), 3)
    expiry = np.array([c[2] for c in commands], dtype=np.int64)
    return codes, values, expiry


NO_COMMANDS = rows()


def tape(n_bars, commands_by_bar=None):
    """A LegacyCommandTape (command_ptr, codes, values, expiry) with the given commands at given bars."""
    commands_by_bar = commands_by_bar or {}
    ptr = [0]
    listed = []
    for bar in range(n_bars):
        listed.extend(commands_by_bar.get(bar, []))
        ptr.append(len(listed))
    return (np.array(ptr, dtype=np.int64), *rows(*listed))
