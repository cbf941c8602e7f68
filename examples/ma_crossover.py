"""A moving-average crossover with protective stops, run as one command tape.

    python examples/ma_crossover.py                  # a synthetic market: 3 symbols, 100,000 one-minute bars
    python examples/ma_crossover.py BTC.csv ETH.csv  # your own bars: one CSV per symbol, same timestamps

A CSV has a header row naming its columns: timestamp (ISO-8601, or epoch seconds, milliseconds or
nanoseconds), open, high, low, close, volume, and optionally funding (the rate charged at that bar; bars
with a non-zero rate are funding bars).

The strategy decides at each bar's close from the closes so far and acts at the next bar's open: when the
fast average crosses above the slow one it goes long (below: short) with a fixed notional, and places a
stop-market exit a few percent away that becomes active once the entry has filled. Every decision is
written into a command tape up front, and the whole tape runs natively in one call: an immutable request
built from the tape under the compact output profile, whose per-bar results come back as NumPy arrays.

The daily figures group the equity by the UTC calendar days of the bars' own timestamps, whatever the bar
size: a day's return runs from the previous day's last equity (the initial capital before the first day)
to its own last equity, and the Sharpe ratio of those returns is annualised with 365 days a year.
"""

import csv
import sys

import numpy as np

import _corvane_native as native

FAST, SLOW = 240, 1440  # moving-average lengths in bars
STOP = 0.03  # protective stop distance from the entry signal's close
NOTIONAL = 20_000.0  # per position
CAPITAL = 100_000.0
FEE_RATE, SLIPPAGE, LEVERAGE, MAINTENANCE = 0.0004, 0.0001, 5.0, 0.05
MINUTE_NS = 60_000_000_000
DAY_NS = 86_400_000_000_000
DAYS_PER_YEAR = 365

COMPACT = 1  # output profile: totals plus per-bar equity, positions and margins
PLACE, CANCEL = 0, 1
MARKET, STOP_MARKET = 0, 2
ON_PARENT_FULL_FILL = 2
NEXT_OPEN = 3  # event contract: a market order fills at the open of the bar it takes effect in


def synthetic_market(n_bars=100_000, n_symbols=3, seed=7):
    """Seeded random walks whose drift turns slowly (so that trends exist), with funding every 480 bars."""
    rng = np.random.default_rng(seed)
    phase = rng.uniform(0.0, 2.0 * np.pi, size=n_symbols)
    drift = 0.00003 * np.sin(np.arange(n_bars)[:, None] * 2.0 * np.pi / 20_000.0 + phase)
    returns = rng.normal(0.0, 0.0012, size=(n_bars, n_symbols)) + drift
    closes = 100.0 * np.exp(np.cumsum(returns, axis=0))
    opens = np.vstack([closes[:1], closes[:-1]]) * np.exp(rng.normal(0.0, 0.0002, size=closes.shape))
    wick = np.abs(rng.normal(0.0, 0.0008, size=(2, n_bars, n_symbols)))
    highs = np.maximum(opens, closes) * (1.0 + wick[0])
    lows = np.minimum(opens, closes) * (1.0 - wick[1])
    volumes = rng.uniform(500.0, 5_000.0, size=closes.shape)
    funding_mask = np.arange(n_bars) % 480 == 479
    funding = np.where(funding_mask[:, None], rng.normal(0.0001, 0.0001, size=closes.shape), 0.0)
    timestamps = np.datetime64("2024-01-01T00:00", "ns").astype(np.int64) + np.arange(n_bars) * MINUTE_NS
    return timestamps, opens, highs, lows, closes, volumes, funding, funding_mask


def epoch_ns(values):
    try:
        numbers = np.array(values, dtype=np.int64)
    except ValueError:
        return np.array(values, dtype="datetime64[ns]").astype(np.int64)
    scale = 10**9 if numbers[0] < 10**11 else 10**6 if numbers[0] < 10**14 else 1
    return numbers * scale


def csv_market(paths):
    """One symbol per file; every file must list the same timestamps."""
    columns = []
    for path in paths:
        with open(path, newline="") as file:
            table = list(csv.DictReader(file))
        rename = {name: name.strip().lower() for name in table[0]}
        rows = [{rename[k]: v for k, v in row.items()} for row in table]
        time_key = next(k for k in ("timestamp", "time", "date", "datetime") if k in rows[0])
        columns.append({
            "timestamps": epoch_ns([r[time_key] for r in rows]),
            **{k: np.array([float(r[k]) for r in rows]) for k in ("open", "high", "low", "close", "volume")},
            "funding": np.array([float(r.get("funding") or 0.0) for r in rows]),
        })
    timestamps = columns[0]["timestamps"]
    if any(len(c["timestamps"]) != len(timestamps) or (c["timestamps"] != timestamps).any() for c in columns):
        sys.exit("every CSV must list the same timestamps")
    stack = {k: np.column_stack([c[k] for c in columns]) for k in ("open", "high", "low", "close", "volume", "funding")}
    funding_mask = (stack["funding"] != 0.0).any(axis=1)
    return (timestamps, stack["open"], stack["high"], stack["low"], stack["close"], stack["volume"],
            stack["funding"], funding_mask)


def moving_average(closes, length):
    """Trailing mean over `length` bars, NaN until there are enough bars."""
    sums = np.cumsum(np.vstack([np.zeros((1, closes.shape[1])), closes]), axis=0)
    averages = (sums[length:] - sums[:-length]) / length
    return np.vstack([np.full((length - 1, closes.shape[1]), np.nan), averages])


def crossover_tape(closes):
    """The command tape: per bar, the commands that take effect at that bar (decided at the previous close)."""
    n_bars, n_symbols = closes.shape
    trend = np.nan_to_num(np.sign(moving_average(closes, FAST) - moving_average(closes, SLOW)))
    commands_by_bar = [[] for _ in range(n_bars)]
    next_id = 1
    for symbol in range(n_symbols):
        stop_id, held, held_qty = -1, 0, 0.0
        for bar in np.flatnonzero(np.diff(trend[:, symbol]) != 0) + 1:
            side = int(trend[bar, symbol])
            if side == 0 or side == held or bar + 1 >= n_bars:
                continue
            qty = round(NOTIONAL / closes[bar, symbol], 3)
            act = commands_by_bar[bar + 1]
            if held:
                # Drop the old stop (refused harmlessly if it already fired) and close what is left.
                act.append(row(CANCEL, symbol, target=stop_id))
                act.append(row(PLACE, symbol, side=side, qty=held_qty, reduce_only=1))
            entry_id, stop_id = next_id, next_id + 1
            next_id += 2
            act.append(row(PLACE, symbol, side=side, qty=qty, order_id=entry_id))
            act.append(row(PLACE, symbol, side=-side, order_type=STOP_MARKET, qty=qty, reduce_only=1,
                           order_id=stop_id, parent=entry_id, activation=ON_PARENT_FULL_FILL,
                           trigger=closes[bar, symbol] * (1.0 - side * STOP)))
            held, held_qty = side, qty
    listed = [c for bar in commands_by_bar for c in bar]
    ptr = np.concatenate([[0], np.cumsum([len(bar) for bar in commands_by_bar])]).astype(np.int64)
    codes = np.array([c[0] for c in listed], dtype=np.int64).reshape(-1, 16)
    values = np.array([c[1] for c in listed], dtype=np.float64).reshape(-1, 3)
    return ptr, codes, values, np.full(len(listed), -1, dtype=np.int64)


def row(action, symbol, side=1, order_type=MARKET, qty=0.0, reduce_only=0, order_id=-1, target=-1, parent=-1,
        activation=0, trigger=0.0):
    """One command: 16 codes (action, symbol, side, type, tif, reduce-only, order, target, parent, group, oco,
    activation, effective bar, 3 spare) and the values (quantity, price, trigger)."""
    codes = [action, symbol, side, order_type, 0, reduce_only, order_id, target, parent, -1, -1, activation, 0,
             -1, -1, -1]
    return codes, [qty, 0.0, trigger]


def daily_returns(equity, timestamps):
    """Returns from one UTC calendar day's last equity to the next, the first from the initial capital."""
    days = timestamps // DAY_NS
    last_of_day = np.flatnonzero(np.append(days[1:] != days[:-1], True))
    day_ends = np.concatenate([[CAPITAL], equity[last_of_day]])
    return np.diff(day_ends) / day_ends[:-1]


def report(result, timestamps, n_symbols):
    equity = np.asarray(result.equity)
    daily = daily_returns(equity, timestamps)
    volatile = len(daily) > 1 and daily.std() > 0
    sharpe = daily.mean() / daily.std(ddof=1) * np.sqrt(DAYS_PER_YEAR) if volatile else 0.0
    drawdown = 1.0 - equity / np.maximum.accumulate(np.maximum(equity, CAPITAL))
    positions = np.asarray(result.positions).reshape(-1, n_symbols)
    span_days = (timestamps[-1] - timestamps[0]) / DAY_NS
    print(f"bars                {result.bars:>14,} ({span_days:.1f} days, {n_symbols} symbols)")
    print(f"final equity        {result.final_equity:>14,.2f}")
    print(f"total return        {result.final_equity / CAPITAL - 1.0:>14.2%}")
    print(f"fees                {result.total_fee:>14,.2f}")
    print(f"funding             {result.total_funding:>14,.2f}")
    print(f"turnover            {result.total_turnover:>14,.2f}")
    print(f"fills               {result.fill_count:>14,}")
    print(f"rejected / canceled {result.rejected_count:>7,} / {result.canceled_count:,}")
    print(f"max drawdown        {drawdown.max():>14.2%}")
    print(f"sharpe (daily, 365) {sharpe:>14.2f} (returns of {len(daily):,} UTC calendar days)")
    print(f"time in market      {(np.abs(positions) > 0).any(axis=1).mean():>14.2%}")
    print(f"max initial margin  {result.max_initial_margin:>14,.2f}")
    print(f"liquidated          {result.liquidated!s:>14}")


def run(market):
    """Writes the tape for the market's closes and runs it; returns the compact output."""
    prepared = native.FullPreparedMarketCore(*market)
    n = prepared.symbols
    tape = crossover_tape(market[4])
    request = native.NativeExecutionRequestCore.from_command_tape(
        prepared, *tape, np.ones(n), np.full(n, LEVERAGE), np.full(n, FEE_RATE), CAPITAL, MAINTENANCE, SLIPPAGE, True,
        event_contract_code=NEXT_OPEN, output_profile=COMPACT)
    print(f"{len(tape[1]):,} commands over {prepared.bars:,} bars")
    return request.execute_typed()


def main(paths):
    market = csv_market(paths) if paths else synthetic_market()
    report(run(market), market[0], market[4].shape[1])


if __name__ == "__main__":
    main(sys.argv[1:])
