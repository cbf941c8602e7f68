"""A two-symbol market, its template and target matrices shared by the target request tests."""

import numpy as np
from market_fixtures import full_market
from test_outputs import COLUMNS, HEADER_KEYS, METRIC_KEYS, PATHS, TOTALS

from _corvane_native import NativeExecutionTemplateCore

# Four bars of two symbols; fee rate 0.001, leverage 1, no slippage, no funding.
CLOSES = [[100.0, 50.0], [110.0, 50.0], [120.0, 40.0], [100.0, 50.0]]
BARS, SYMBOLS = 4, 2
TARGETS = np.array([[10.0, 0.0], [10.0, 20.0], [0.0, 20.0], [5.0, 20.0]])
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
NOT_AN_ARRAY = "'ndarray' object is not an instance of 'ndarray'"
PROFILES = {"score": 0, "compact": 1, "audit": 2}


def template_of(closes, fee_rate=0.001, leverage=1.0, initial_capital=10_000.0):
    market = full_market(closes)
    symbols = market.symbols
    return NativeExecutionTemplateCore.from_prepared(
        market, np.ones(symbols), np.full(symbols, leverage), np.full(symbols, fee_rate), initial_capital, 0.0, 0.0,
        False,
    )


def stale_at(bar, symbol):
    stale = np.zeros((BARS, SYMBOLS), dtype=bool)
    stale[bar, symbol] = True
    return stale


def strided(values):
    """A view of every second element: the right length, but not contiguous."""
    doubled = np.repeat(np.asarray(values, dtype=np.float64), 2)
    return doubled[::2]


# Groups A to C of both execute dictionaries: totals, header, metrics (the metric contract version
# keeps its header position).
RUN_KEYS = TOTALS + HEADER_KEYS + METRIC_KEYS[1:]
AUDIT_COUNTER_KEYS = [
    "native_workload_audit_detail_truncated",
    "native_workload_audit_retained_rows",
    "native_workload_audit_dropped_rows",
    "native_workload_audit_kind",
]


def decision_keys(prefix):
    return [
        prefix + name
        for name in [
            "decision_count",
            "rejected_decision_count",
            "decision_bar",
            "decision_symbol",
            "requested_units",
            "accepted_units",
            "rejection_code",
        ]
    ]
