"""Time per fill of run_fill_replay_v2_native over one million fills, by output profile.

Run with the module installed: `.venv/bin/python bench/fill_replay_bench.py`.
"""

import time

import numpy as np

from _corvane_native import run_fill_replay_v2_native

FILLS = 1_000_000
FILLS_PER_BAR = 10
SYMBOLS = 2


def arguments(funding_every_bar):
    bars = FILLS // FILLS_PER_BAR
    index = np.arange(FILLS)
    bar = index // FILLS_PER_BAR
    symbol = index % SYMBOLS
    marks = 100.0 * (np.arange(SYMBOLS) + 1) + 5.0 * np.sin(np.arange(bars)[:, None] * 0.01 + np.arange(SYMBOLS))
    # Per symbol, cycles of +1, +1.5, -2, -0.5 keep the positions bounded.
    cycle = np.array([1.0, 1.5, -2.0, -0.5])
    step = index // SYMBOLS
    qty = cycle[step % 4] * (1.0 + ((step // 4) % 3) * 0.25)
    price = marks[bar, symbol] * 1.0005
    funding_bars = np.arange(bars) if funding_every_bar else np.array([], dtype=np.int64)
    return {
        "timestamps_ns": np.arange(bars, dtype=np.int64) * 60_000_000_000,
        "marks": marks,
        "contract_sizes": np.ones(SYMBOLS),
        "leverages": np.full(SYMBOLS, 20.0),
        "initial_capital": 1e6,
        "maintenance_ratio": 0.01,
        "fill_bar": bar.astype(np.int64),
        "fill_sequence": (index % FILLS_PER_BAR).astype(np.int64),
        "fill_event_id": index.astype(np.uint64),
        "fill_symbol": symbol.astype(np.int64),
        "fill_signed_qty": qty,
        "fill_price": price,
        "fill_fee": 0.0002 * price * np.abs(qty),
        "funding_bar": funding_bars.astype(np.int64),
        "funding_sequence": np.zeros(len(funding_bars), dtype=np.int64),
        "funding_event_id": funding_bars.astype(np.uint64),
        "funding_symbol": (funding_bars % SYMBOLS).astype(np.int64),
        "funding_rate": np.full(len(funding_bars), 0.0001),
    }


def main():
    print(f"{'case':44} {'ms/call':>9} {'ns/fill':>9}")
    for funding_every_bar in (False, True):
        prepared = arguments(funding_every_bar)
        for profile, name in ((0, "score"), (1, "compact"), (2, "audit")):
            best = float("inf")
            for _ in range(3):
                start = time.perf_counter()
                result = run_fill_replay_v2_native(**prepared, output_profile=profile)
                best = min(best, time.perf_counter() - start)
            assert result["accepted_fill_count"] == FILLS
            label = f"{name}, {'funding every bar' if funding_every_bar else 'no funding'}"
            print(f"{label:44} {best * 1e3:9.1f} {best / FILLS * 1e9:9.0f}")


if __name__ == "__main__":
    main()
