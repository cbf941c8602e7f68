"""NativeIntrabarRequestCore: construction checks in order, getters, and the execute() dictionary."""

import re
import threading

import numpy as np
import pytest
from gil_probe import long_switch_interval, run_beside_spinner  # noqa: F401 (fixture)

import _corvane_native as native

Core = native.NativeIntrabarRequestCore

ONE_SYMBOL = "native intrabar route requires exactly one prepared symbol and intent bars matching the prepared market"
INTENT = "intrabar intent has an invalid shape or value"
ACCOUNT = "intrabar account/execution config is invalid"
SEMANTICS = "intrabar bar_timestamp_semantics must be close or open"
REJECT_AMBIGUOUS = (
    "native intrabar route does not support same_bar_policy=reject_ambiguous; use the Python reference "
    "implementation for diagnostic rejection of ambiguous bars"
)
POLICY = "intrabar same-bar or take-profit gap policy is unsupported"
TOGETHER = "session_id, entry_allowed_at_open, and force_flat_at_open must be supplied together"
SESSION = "intrabar session config is invalid"
PROFILE = "unsupported intrabar output profile"
SESSION_BARS = "intrabar session tape must match prepared market bars"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
OUT_OF_RANGE = "out of range integral type conversion attempted"
NOT_AN_ARRAY = "'ndarray' object is not an instance of 'ndarray'"

# (open, high, low, close) per bar: bar 1 touches both 95 and 105.
BARS = [(100.0, 100.0, 100.0, 100.0), (100.0, 110.0, 90.0, 100.0), (100.0, 100.0, 100.0, 100.0),
        (100.0, 100.0, 100.0, 100.0)]


def prepared(bars=BARS, symbols=1):
    n = len(bars)
    columns = np.array(bars, dtype=np.float64).T
    opens, highs, lows, closes = (np.repeat(c[:, None], symbols, axis=1) for c in columns)
    return native.FullPreparedMarketCore(
        np.arange(n, dtype=np.int64) * 60_000_000_000, opens, highs, lows, closes,
        np.full_like(opens, 1000.0), np.zeros_like(opens), np.zeros(n, dtype=bool))


def arguments(n=len(BARS), **overrides):
    """The 28 required arguments by name (a long at bar 0 with stop 95 and take-profit 105, another long
    at bar 1, closed on the last bar), then any overrides."""
    nan = np.full(n, np.nan)
    side = np.zeros(n, dtype=np.int8)
    side[: min(n, 2)] = 1
    stop = nan.copy()
    take_profit = nan.copy()
    stop[0], take_profit[0] = 95.0, 105.0
    args = dict(
        prepared=prepared(), entry_side=side, entry_size=np.ones(n), stop_value=stop,
        take_profit_value=take_profit, trailing_value=nan.copy(), exit_long=np.zeros(n, dtype=bool),
        exit_short=np.zeros(n, dtype=bool), level_mode=1, initial_capital=10_000.0, leverage=1.0,
        maintenance_ratio=0.0, margin_buffer=0.0, contract_size=1.0, fee_rate=0.0, slippage_rate=0.0,
        sizing_mode=1, fixed_notional=0.0, equity_fraction=0.0, risk_fraction=0.0, qty_step=0.0, min_qty=0.0,
        min_notional=0.0, tick_size=0.0, bar_timestamp_semantics=1, same_bar_policy=1,
        take_profit_gap_policy=1, close_on_last_bar=True)
    args.update(overrides)
    return args


def build(**overrides):
    return Core.from_prepared(**arguments(**overrides))


def sessions(n=len(BARS), ids=None):
    return dict(session_id=np.array(ids if ids is not None else [1] * n, dtype=np.int64),
                entry_allowed_at_open=np.ones(n, dtype=bool), force_flat_at_open=np.zeros(n, dtype=bool))


def empty_intent():
    return dict(entry_side=np.zeros(0, dtype=np.int8), entry_size=np.zeros(0), stop_value=np.zeros(0),
                take_profit_value=np.zeros(0), trailing_value=np.zeros(0), exit_long=np.zeros(0, dtype=bool),
                exit_short=np.zeros(0, dtype=bool))


def with_value(name, index, value):
    array = arguments()[name].copy()
    array[index] = value
    return {name: array}


REFUSALS = [
    ("prepared market of the old class", lambda: dict(prepared=native.PreparedMarketCore(
        np.arange(4, dtype=np.int64), *(np.full(4, 100.0) for _ in range(6)), np.zeros(4, dtype=bool))),
     TypeError, "'PreparedMarketCore' object is not an instance of 'FullPreparedMarketCore'"),
    ("entry_side of dtype int64", lambda: dict(entry_side=np.ones(4, dtype=np.int64)), TypeError, NOT_AN_ARRAY),
    ("entry_size as a list", lambda: dict(entry_size=[1.0] * 4), TypeError,
     "'list' object is not an instance of 'ndarray'"),
    ("two-dimensional stop_value", lambda: dict(stop_value=np.zeros((4, 1))), TypeError, NOT_AN_ARRAY),
    ("level_mode above 255", lambda: dict(level_mode=300), OverflowError, OUT_OF_RANGE),
    ("strided entry_size", lambda: dict(entry_size=np.ones(8)[::2], entry_side=np.full(4, 2, dtype=np.int8)),
     TypeError, NOT_CONTIGUOUS),
    ("seven empty intent arrays", empty_intent, ValueError, INTENT),
    ("entry side 2", lambda: with_value("entry_side", 1, 2), ValueError, INTENT),
    ("NaN entry size", lambda: with_value("entry_size", 0, np.nan), ValueError, INTENT),
    ("infinite stop", lambda: with_value("stop_value", 2, np.inf), ValueError, INTENT),
    ("negative infinite trailing", lambda: with_value("trailing_value", 2, -np.inf), ValueError, INTENT),
    ("bad level mode before a bad fee", lambda: dict(level_mode=4, fee_rate=-1.0), ValueError, INTENT),
    ("negative fee", lambda: dict(fee_rate=-1.0), ValueError, ACCOUNT),
    ("sizing mode 5", lambda: dict(sizing_mode=5), ValueError, ACCOUNT),
    ("timestamps before same-bar policy", lambda: dict(bar_timestamp_semantics=3, same_bar_policy=6),
     ValueError, SEMANTICS),
    ("reject_ambiguous", lambda: dict(same_bar_policy=6), ValueError, REJECT_AMBIGUOUS),
    ("same-bar policy 0", lambda: dict(same_bar_policy=0), ValueError, POLICY),
    ("same-bar policy 7", lambda: dict(same_bar_policy=7), ValueError, POLICY),
    ("take-profit gap policy 3", lambda: dict(take_profit_gap_policy=3), ValueError, POLICY),
    ("partial session tapes before a bad profile",
     lambda: dict(session_id=np.ones(4, dtype=np.int64), entry_allowed_at_open=np.ones(4, dtype=bool),
                  output_profile=3), ValueError, TOGETHER),
    ("session counter basis 9", lambda: dict(**sessions(), counter_basis=9), ValueError, SESSION),
    ("session quota -5", lambda: dict(**sessions(), max_long_entries_per_session=-5), ValueError, SESSION),
    ("session tapes of unequal length", lambda: {**sessions(), "force_flat_at_open": np.zeros(3, dtype=bool)},
     ValueError, SESSION),
    ("output profile 3", lambda: dict(output_profile=3), ValueError, PROFILE),
    ("output profile 300", lambda: dict(output_profile=300), OverflowError, OUT_OF_RANGE),
    ("two symbols", lambda: dict(prepared=prepared(symbols=2)), ValueError, ONE_SYMBOL),
    ("intent of other length than the market",
     lambda: dict(prepared=prepared(BARS[:3])), ValueError, ONE_SYMBOL),
    ("session tapes of other length than the market", lambda: sessions(n=3), ValueError, SESSION_BARS),
]


@pytest.mark.parametrize("overrides, error, message", [row[1:] for row in REFUSALS], ids=[row[0] for row in REFUSALS])
def test_from_prepared_refusals_come_in_argument_order(overrides, error, message):
    with pytest.raises(error) as raised:
        build(**overrides())
    assert type(raised.value) is error
    assert str(raised.value) == message


@pytest.mark.parametrize("argument, value, error, message", [
    ("entry_side", np.ones(4, dtype=np.int64), TypeError, NOT_AN_ARRAY),
    ("level_mode", 300, OverflowError, OUT_OF_RANGE),
    ("close_on_last_bar", "yes", TypeError, "'str' object is not an instance of 'bool'"),
    # The interpreter's own conversion error, whose text is its own.
    ("max_short_entries_per_session", 1.5, TypeError, None),
])
def test_conversion_errors_name_their_argument(argument, value, error, message):
    with pytest.raises(error, match=None if message is None else re.escape(message)) as raised:
        build(**{argument: value})
    assert f"while processing '{argument}'" in raised.value.__notes__


# (name, overrides, whether the request carries session rules)
ACCEPTED = [
    ("NaN levels", lambda: with_value("stop_value", 1, np.nan), False),
    ("session rules unchecked without tapes", lambda: dict(counter_basis=9, max_long_entries_per_session=-5), False),
    ("quota -1 with tapes", lambda: dict(**sessions(), max_long_entries_per_session=-1), True),
    ("audit detail limit 0", lambda: dict(audit_detail_limit=0), False),
    ("None session tapes", lambda: dict(session_id=None, entry_allowed_at_open=None, force_flat_at_open=None), False),
    ("numpy bool scalars", lambda: dict(close_on_last_bar=np.bool_(False), cancel_pending_on_session_change=np.True_),
     False),
    ("every argument by position", None, True),
]


@pytest.mark.parametrize("overrides, session", [row[1:] for row in ACCEPTED], ids=[row[0] for row in ACCEPTED])
def test_from_prepared_accepts(overrides, session):
    if overrides is None:
        request = Core.from_prepared(*arguments().values(), 2, 10, *sessions().values(), 1, 1, 1, -1, -1, True, True)
        assert request.output_profile == "audit"
    else:
        request = build(**overrides())
        assert request.output_profile == "compact"
    assert (request.bars, request.session_enabled) == (len(BARS), session)


@pytest.mark.parametrize("overrides, profile, session", [
    ({}, "compact", False),
    ({"output_profile": 0}, "score", False),
    ({"output_profile": 2, **sessions()}, "audit", True),
], ids=["defaults", "score", "audit with sessions"])
def test_getters(overrides, profile, session):
    request = build(**overrides)
    assert request.bars == 4
    assert re.fullmatch("[0-9a-f]{64}", request.fingerprint)
    assert request.output_profile == profile
    assert request.session_enabled is session
    assert request.source_market_bytes == 57 * 4


def test_fingerprint_follows_the_inputs():
    base = build().fingerprint
    assert build().fingerprint == base
    assert build(**with_value("entry_size", 2, 3.0)).fingerprint != base
    assert build(output_profile=2).fingerprint != base
    assert build(audit_detail_limit=7).fingerprint != base
    assert build(**sessions()).fingerprint != base
    assert build(**sessions(), counter_basis=2).fingerprint != build(**sessions()).fingerprint


def test_intent_arrays_are_copied_once_at_construction():
    args = arguments()
    request = Core.from_prepared(**args)
    before = request.execute()
    args["entry_side"][:] = 0
    args["stop_value"][:] = 1.0
    after = request.execute()
    assert after["request_fingerprint"] == before["request_fingerprint"]
    assert after["fill_count"] == before["fill_count"] == 4


RUN_KEYS = [
    "output_profile", "final_equity", "final_position", "total_fee", "total_turnover", "total_funding", "fill_count",
    "event_count", "ambiguity_count", "rejected_count", "canceled_count", "liquidated", "liquidation_bar",
    "execution_model_id", "request_fingerprint", "terminal_fingerprint", "native_execution_request_fingerprint",
    "native_execution_terminal_fingerprint", "native_execution_workload", "native_execution_runtime_class",
    "native_execution_account_authority", "native_execution_model_id", "native_execution_metric_contract_version",
    "native_execution_output_profile", "bars", "native_execution_passes", "python_callbacks", "boundary_calls",
]
METRIC_KEYS = ["native_metric_" + name for name in [
    "contract_version", "return_frequency", "annualization_factor", "risk_free_rate", "variance_ddof",
    "zero_variance_policy", "short_run_policy", "trade_count_definition", "total_return", "cagr", "mean_return",
    "variance", "sharpe", "sortino", "max_drawdown", "calmar", "omega", "profit_factor", "average_gross_exposure",
    "final_equity", "turnover", "total_fee", "total_funding", "fill_count", "event_count", "rejected_count",
    "canceled_count", "sample_count", "liquidated"]]
AUDIT_KEYS = ["audit_detail_retained_rows", "audit_detail_dropped_rows", "audit_detail_truncated"]
PATH_KEYS = {"equity": np.float64, "position": np.float64, "average_entry": np.float64, "active_stop": np.float64,
             "active_take_profit": np.float64, "fees": np.float64, "funding": np.float64, "event_flags": np.uint32,
             "initial_margin": np.float64, "maintenance_margin": np.float64}
DETAIL_KEYS = {"fill_bar": np.int64, "fill_sequence": np.int64, "fill_side": np.int8, "fill_qty": np.float64,
               "fill_price": np.float64, "fill_fee": np.float64, "fill_reason": np.int16, "fill_ambiguity": np.bool_,
               "fill_same_bar_policy": np.uint8, "ambiguity_bar": np.int64, "ambiguity_policy": np.uint8}
SESSION_KEYS = ["session_reset_count", "session_forced_exit_count", "entry_window_blocked_count",
                "long_quota_blocked_count", "short_quota_blocked_count", "flat_only_blocked_count",
                "stale_session_signal_count", "reentry_suppressed_count"]


@pytest.mark.parametrize("overrides, paths, session, count", [
    ({"output_profile": 0}, False, False, 72),
    ({"output_profile": 1}, True, False, 82),
    ({"output_profile": 2, **sessions()}, True, True, 90),
], ids=["score", "compact", "audit with sessions"])
def test_execute_keys_come_in_their_order(overrides, paths, session, count):
    result = build(**overrides).execute()
    expected = RUN_KEYS + METRIC_KEYS + AUDIT_KEYS + (list(PATH_KEYS) if paths else []) + list(DETAIL_KEYS)
    expected += ["session_execution_enabled"] + (SESSION_KEYS if session else [])
    assert list(result) == expected
    assert len(result) == count
    assert result["session_execution_enabled"] is session
    for key, dtype in {**(PATH_KEYS if paths else {}), **DETAIL_KEYS}.items():
        array = result[key]
        assert (type(array), array.dtype, array.ndim) == (np.ndarray, np.dtype(dtype), 1), key
    if paths:
        assert all(len(result[key]) == result["bars"] for key in PATH_KEYS)


def test_execute_reports_the_bracket_run():
    request = build(output_profile=2)
    result = request.execute()
    scalars = {key: result[key] for key in RUN_KEYS}
    assert scalars == {
        "output_profile": "audit", "final_equity": 9995.0, "final_position": 0.0, "total_fee": 0.0,
        "total_turnover": 395.0, "total_funding": 0.0, "fill_count": 4, "event_count": 4, "ambiguity_count": 1,
        "rejected_count": 0, "canceled_count": 0, "liquidated": False, "liquidation_bar": -1,
        "execution_model_id": "bar_touch_v1", "request_fingerprint": request.fingerprint,
        "terminal_fingerprint": result["terminal_fingerprint"],
        "native_execution_request_fingerprint": request.fingerprint,
        "native_execution_terminal_fingerprint": result["terminal_fingerprint"],
        "native_execution_workload": "intrabar_bracket_v1", "native_execution_runtime_class": "whole_run_native",
        "native_execution_account_authority": "linear_account_v1", "native_execution_model_id": "bar_touch_v1",
        "native_execution_metric_contract_version": 2, "native_execution_output_profile": "audit", "bars": 4,
        "native_execution_passes": 1, "python_callbacks": 0, "boundary_calls": 1,
    }
    assert re.fullmatch("[0-9a-f]{64}", result["terminal_fingerprint"])
    assert result["native_metric_final_equity"] == 9995.0
    assert result["native_metric_return_frequency"] == "daily"
    assert result["native_metric_fill_count"] == 4
    # Entry, the ambiguous bar's stop-loss, the re-entry and the end-of-run close.
    columns = {key: result[key].tolist() for key in DETAIL_KEYS}
    assert columns == {
        "fill_bar": [1, 1, 2, 3], "fill_sequence": [0, 1, 0, 99], "fill_side": [1, -1, 1, -1],
        "fill_qty": [1.0, 1.0, 1.0, 1.0], "fill_price": [100.0, 95.0, 100.0, 100.0], "fill_fee": [0.0] * 4,
        "fill_reason": [1, 5, 1, 8], "fill_ambiguity": [False, True, False, False],
        "fill_same_bar_policy": [1, 1, 1, 1], "ambiguity_bar": [1], "ambiguity_policy": [1],
    }
    assert result["event_flags"].tolist() == [0x0, 0x47, 0x1, 0x0]
    assert result["equity"].tolist() == [10_000.0, 9995.0, 9995.0, 9995.0]
    assert np.isnan(result["active_stop"][0]) and np.isnan(result["active_stop"][1])
    assert result["active_stop"][3] == 0.0
    assert (result["audit_detail_retained_rows"], result["audit_detail_dropped_rows"]) == (5, 0)
    assert result["audit_detail_truncated"] is False


@pytest.mark.parametrize("profile, limit, fills, ambiguities, retained, dropped", [
    (0, 250000, 0, 0, 0, 0),
    (1, 250000, 0, 0, 0, 0),
    (2, 0, 0, 0, 0, 5),
    (2, 3, 2, 1, 3, 2),
    (2, 9, 4, 1, 5, 0),
], ids=["score", "compact", "audit limit 0", "audit limit 3", "audit with room"])
def test_detail_rows_share_one_budget(profile, limit, fills, ambiguities, retained, dropped):
    result = build(output_profile=profile, audit_detail_limit=limit).execute()
    assert (len(result["fill_bar"]), len(result["ambiguity_bar"])) == (fills, ambiguities)
    assert (result["audit_detail_retained_rows"], result["audit_detail_dropped_rows"]) == (retained, dropped)
    assert result["audit_detail_truncated"] is (dropped != 0)
    assert (result["fill_count"], result["ambiguity_count"]) == (4, 1)


def test_session_counters_follow_the_flag():
    args = sessions(ids=[1, 2, 2, 2])
    result = build(output_profile=2, **args).execute()
    assert [result[key] for key in SESSION_KEYS] == [1, 0, 0, 0, 0, 0, 1, 0]
    assert result["fill_bar"].tolist() == [2, 3]


def test_arrays_are_handed_over_without_copying_and_are_new_per_call():
    request = build(output_profile=2)
    first, second = request.execute(), request.execute()
    assert first is not second
    for key in [*PATH_KEYS, *DETAIL_KEYS]:
        array = first[key]
        assert array.flags.owndata is False and array.base is not None, key
        assert array.flags.writeable and array.flags.c_contiguous, key
        assert array is not second[key] and not np.shares_memory(array, second[key]), key
        np.testing.assert_array_equal(array, second[key])
    assert first["terminal_fingerprint"] == second["terminal_fingerprint"]


def test_execute_runs_on_several_threads_at_once():
    request = build(output_profile=2)
    expected = request.execute()["terminal_fingerprint"]
    results = []

    def work():
        for _ in range(20):
            results.append(request.execute()["terminal_fingerprint"])

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 80


def test_execute_lets_other_threads_run_during_the_native_pass(long_switch_interval):
    # Execute must release the interpreter lock around the run.
    n = 300_000
    prices = 100.0 + np.sin(np.arange(n) * 0.01)
    bars = np.stack([prices, prices + 1.0, prices - 1.0, prices], axis=1)
    side = np.where(np.arange(n) % 7 == 0, 1, -1).astype(np.int8)
    request = build(n=n, prepared=prepared(bars), entry_side=side, entry_size=np.full(n, 0.5),
                    stop_value=np.full(n, np.nan), take_profit_value=np.full(n, np.nan),
                    trailing_value=np.full(n, 2.0), level_mode=2, output_profile=0)
    result, during = run_beside_spinner(request.execute)
    assert result["bars"] == n and result["fill_count"] > 0
    assert during > 0


def _long_at_bar_zero(stop, take_profit):
    side = np.zeros(4, dtype=np.int8)
    side[0] = 1
    stops, take_profits = np.full(4, np.nan), np.full(4, np.nan)
    stops[0], take_profits[0] = stop, take_profit
    return dict(entry_side=side, entry_size=np.ones(4), stop_value=stops, take_profit_value=take_profits)


NEGATIVE_EQUITY = [
    pytest.param(dict(prepared=prepared([(100.0,) * 4, (100.0,) * 4, (70.0,) * 4, (70.0,) * 4]),
                      entry_size=np.full(4, 500.0), leverage=10.0, stop_value=np.full(4, np.nan),
                      take_profit_value=np.full(4, np.nan), close_on_last_bar=False), id="no-maintenance-ratio"),
    pytest.param(dict(prepared=prepared([(100.0,) * 4, (100.0, 130.0, 60.0, 100.0), (100.0,) * 4, (100.0,) * 4]),
                      **_long_at_bar_zero(95.0, 105.0), sizing_mode=3, equity_fraction=5.0, leverage=5.0,
                      slippage_rate=0.2), id="equity-fraction-sizing-on-a-wide-bar"),
    pytest.param(dict(entry_size=np.full(4, 50.0), fee_rate=5.0, leverage=10.0), id="large-fee-rate"),
]


@pytest.mark.parametrize("overrides", NEGATIVE_EQUITY)
def test_negative_equity_ends_the_call_with_a_value_error(overrides):
    with pytest.raises(ValueError, match=re.escape(
            "intrabar accounting must yield valid metric observations: native metric observation must be finite "
            "and non-negative")):
        build(**overrides).execute()


def test_class_surface():
    assert Core.from_prepared.__text_signature__ == (
        "($cls, prepared, entry_side, entry_size, stop_value, take_profit_value, trailing_value, exit_long, "
        "exit_short, level_mode, initial_capital, leverage, maintenance_ratio, margin_buffer, contract_size, "
        "fee_rate, slippage_rate, sizing_mode, fixed_notional, equity_fraction, risk_fraction, qty_step, min_qty, "
        "min_notional, tick_size, bar_timestamp_semantics, same_bar_policy, take_profit_gap_policy, "
        "close_on_last_bar, output_profile=1, audit_detail_limit=250000, session_id=None, "
        "entry_allowed_at_open=None, force_flat_at_open=None, entry_position_policy=1, counter_basis=1, "
        "protective_reentry_policy=1, max_long_entries_per_session=..., max_short_entries_per_session=..., "
        "cancel_pending_on_session_change=True, suppress_entry_on_force_flat_bar=True)")
    assert Core.from_prepared.__doc__ is None
    assert Core.execute.__text_signature__ == "($self)"
    assert Core.execute.__doc__ is None
    assert "single-symbol intrabar bracket" in Core.__doc__
    for name in ["bars", "fingerprint", "output_profile", "session_enabled", "source_market_bytes"]:
        assert isinstance(getattr(Core, name), type(Core.bars)), name
    with pytest.raises(TypeError, match="cannot create"):
        Core()
    with pytest.raises(AttributeError):
        build().bars = 5
