import re
import threading

import numpy as np
import pytest

import _corvane_native as native
from market_fixtures import (AMEND, BUY, CANCEL, LIMIT, NO_COMMANDS, SELL, STOP_LIMIT, STOP_MARKET, account, command,
                             full_market, market_arrays, rows, session_on, tape)

CLOCK = "FullReactiveSessionCore.step must be called once per consecutive bar"
INVALID_PARAMETERS = "invalid full-contract account or execution parameters"
INVALID_COST_MODEL = "execution cost model contains an invalid non-negative value"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


@pytest.fixture
def prepared():
    return full_market([[100.0, 10.0], [101.0, 11.0], [102.0, 12.0], [103.0, 13.0]])


@pytest.fixture
def session(prepared):
    return session_on(prepared)


# ---- class flags and text signatures -----------------------------------------------------------------

def test_session_classes_are_builtins_and_cannot_be_subclassed():
    for cls in (native.FullReactiveSessionCore, native.FullStepResultCore):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_step_result_has_no_constructor_and_an_empty_docstring():
    with pytest.raises(TypeError):
        native.FullStepResultCore()
    assert native.FullStepResultCore.__doc__ == ""


SIGNATURES = [
    ("__init__", "(timestamps_ns, opens, highs, lows, closes, volumes, funding, funding_mask, contract_sizes, "
                 "leverages, fee_rates, initial_capital, maintenance_ratio, slippage_rate, use_funding)"),
    ("from_prepared", "($cls, prepared, contract_sizes, leverages, fee_rates, initial_capital, maintenance_ratio, "
                      "slippage_rate, use_funding)"),
    ("set_event_contract", "($self, contract_code)"),
    ("step", "($self, bar_index, command_codes, command_values, command_expiry)"),
    ("step_typed", "($self, bar_index, command_codes, command_values, command_expiry)"),
    ("set_output_mask", "($self, output_mask)"),
    ("terminal_active_orders", "($self)"),
    ("reset", "($self)"),
    ("order_arena_counters", "($self)"),
    ("release_step_buffer_capacity", "($self, max_capacity)"),
    ("step_buffer_capacities", "($self)"),
    ("margin_recompute_count", "($self)"),
    ("engine_scan_counters", "($self)"),
    ("session_diagnostics", "($self)"),
    ("run_tape_score", "($self, command_ptr, command_codes, command_values, command_expiry)"),
    ("run_tape_compact", "($self, command_ptr, command_codes, command_values, command_expiry)"),
    ("run_tape_audit", "($self, command_ptr, command_codes, command_values, command_expiry)"),
]


@pytest.mark.parametrize("member, signature", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_text_signatures(member, signature):
    cls = native.FullReactiveSessionCore
    target = cls if member == "__init__" else getattr(cls, member)
    assert target.__text_signature__ == signature


# ---- construction ------------------------------------------------------------------------------------

def constructor_arguments(closes=((100.0, 10.0), (101.0, 11.0))):
    n_symbols = len(closes[0])
    return market_arrays([list(c) for c in closes]) + list(account(n_symbols)) + [10_000.0, 0.0, 0.0, False]


def changed(index, value):
    arguments = constructor_arguments()
    arguments[index] = value(arguments[index]) if callable(value) else value
    return arguments


CONTRACT_SIZES, LEVERAGES, FEE_RATES, CAPITAL, MAINTENANCE, SLIPPAGE, USE_FUNDING = range(8, 15)
NAN, INF = float("nan"), float("inf")

# Each case may carry two faults: the one reported first is the one named.
CONSTRUCTION_ERRORS = [
    ("float32 contract sizes", changed(CONTRACT_SIZES, lambda a: a.astype(np.float32)), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    ("int use_funding", changed(USE_FUNDING, 1), TypeError, "'int' object is not an instance of 'bool'"),
    ("str capital", changed(CAPITAL, "1"), TypeError, "must be real number, not str"),
    ("market shapes before a zero capital",
     changed(CAPITAL, 0.0)[:2] + [np.zeros((2, 3))] + changed(CAPITAL, 0.0)[3:], ValueError,
     "full OHLCV/funding arrays must share shape (n_bars, n_symbols)"),
    ("strided leverages", changed(LEVERAGES, lambda a: np.ones(4)[::2]), TypeError, NOT_CONTIGUOUS),
    ("one contract size short", changed(CONTRACT_SIZES, np.ones(1)), ValueError, INVALID_PARAMETERS),
    ("empty fee rates", changed(FEE_RATES, np.zeros(0)), ValueError, INVALID_PARAMETERS),
    ("zero leverage", changed(LEVERAGES, np.array([1.0, 0.0])), ValueError, INVALID_PARAMETERS),
    ("negative fee rate", changed(FEE_RATES, np.array([0.0, -0.001])), ValueError, INVALID_PARAMETERS),
    ("zero contract size", changed(CONTRACT_SIZES, np.array([0.0, 1.0])), ValueError, INVALID_PARAMETERS),
    ("zero capital", changed(CAPITAL, 0.0), ValueError, INVALID_PARAMETERS),
    ("negative maintenance ratio", changed(MAINTENANCE, -0.1), ValueError, INVALID_PARAMETERS),
    ("negative slippage", changed(SLIPPAGE, -0.1), ValueError, INVALID_PARAMETERS),
    ("NaN capital", changed(CAPITAL, NAN), ValueError, INVALID_PARAMETERS),
    ("infinite capital", changed(CAPITAL, INF), ValueError, INVALID_PARAMETERS),
    ("NaN maintenance ratio", changed(MAINTENANCE, NAN), ValueError, INVALID_PARAMETERS),
    ("NaN contract size", changed(CONTRACT_SIZES, np.array([NAN, 1.0])), ValueError, INVALID_PARAMETERS),
    ("infinite leverage", changed(LEVERAGES, np.array([1.0, INF])), ValueError, INVALID_PARAMETERS),
    ("NaN fee rate", changed(FEE_RATES, np.array([NAN, 0.0])), ValueError, INVALID_PARAMETERS),
    ("length mismatch before NaN slippage", changed(FEE_RATES, np.zeros(3))[:SLIPPAGE] + [NAN, False],
     ValueError, INVALID_PARAMETERS),
    ("NaN slippage", changed(SLIPPAGE, NAN), ValueError, INVALID_COST_MODEL),
    ("infinite slippage", changed(SLIPPAGE, INF), ValueError, INVALID_COST_MODEL),
]


@pytest.mark.parametrize("arguments, error, message", [c[1:] for c in CONSTRUCTION_ERRORS],
                         ids=[c[0] for c in CONSTRUCTION_ERRORS])
def test_constructor_errors_in_order(arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        native.FullReactiveSessionCore(*arguments)


@pytest.mark.parametrize("arguments, error, message",
                         [c[1:] for c in CONSTRUCTION_ERRORS if "market shapes" not in c[0]],
                         ids=[c[0] for c in CONSTRUCTION_ERRORS if "market shapes" not in c[0]])
def test_from_prepared_errors_in_order(arguments, error, message):
    prepared = native.FullPreparedMarketCore(*constructor_arguments()[:8])
    with pytest.raises(error, match=re.escape(message)):
        native.FullReactiveSessionCore.from_prepared(prepared, *arguments[8:])


def test_conversion_errors_name_the_argument():
    with pytest.raises(TypeError, match=re.escape("'int' object is not an instance of 'bool'")) as raised:
        native.FullReactiveSessionCore(*changed(USE_FUNDING, 1))
    assert raised.value.__notes__ == ["while processing 'use_funding'"]


def test_negative_zero_slippage_is_accepted():
    session = native.FullReactiveSessionCore(*changed(SLIPPAGE, -0.0))
    assert session.event_contract_code == 2


def test_a_session_shares_the_prepared_tape_while_it_lives(prepared):
    session = session_on(prepared)
    assert prepared.reference_count == 2
    del session
    assert prepared.reference_count == 1


# ---- configuration -----------------------------------------------------------------------------------

OUTPUT_MASKS = [
    ("no projection", 0, None, None),
    ("every projection", 15, None, None),
    ("unsupported bit", 16, ValueError, "full output mask contains unsupported bits"),
    ("above one byte", 256, OverflowError, "out of range integral type conversion attempted"),
    ("negative", -1, OverflowError, "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("mask, error, message", [c[1:] for c in OUTPUT_MASKS], ids=[c[0] for c in OUTPUT_MASKS])
def test_set_output_mask_rules(session, mask, error, message):
    if error is None:
        assert session.set_output_mask(mask) is None
    else:
        with pytest.raises(error, match=re.escape(message)):
            session.set_output_mask(mask)
        # The mask in force is unchanged: positions are still projected.
        assert session.step(0, *NO_COMMANDS)["positions"] == [0.0, 0.0]


def test_output_mask_may_change_after_the_start(session):
    session.step(0, *NO_COMMANDS)
    session.set_output_mask(1)
    assert session.step(1, *NO_COMMANDS)["positions"] == [0.0, 0.0]


def started(session):
    session.step(0, *NO_COMMANDS)
    return session


def failed_clock_step(session):
    with pytest.raises(ValueError, match=CLOCK):
        session.step(1, *NO_COMMANDS)
    return session


def reset_after_start(session):
    session.step(0, *NO_COMMANDS)
    session.reset()
    return session


EVENT_CONTRACTS = [
    ("next open on a fresh session", lambda s: s, 3, None),
    ("next bar close on a fresh session", lambda s: s, 2, None),
    ("unsupported code", lambda s: s, 4, "unsupported native-event contract code 4"),
    ("negative code", lambda s: s, -1, "unsupported native-event contract code -1"),
    ("unsupported code after the start", started, 4, "unsupported native-event contract code 4"),
    ("supported code after the start", started, 3, "event contract cannot change after execution has started"),
    ("after a step refused by the clock", failed_clock_step, 3, None),
    ("after reset", reset_after_start, 3, None),
]


@pytest.mark.parametrize("prepare, code, message", [c[1:] for c in EVENT_CONTRACTS],
                         ids=[c[0] for c in EVENT_CONTRACTS])
def test_set_event_contract_rules(session, prepare, code, message):
    session = prepare(session)
    before = session.event_contract_code
    if message is None:
        assert session.set_event_contract(code) is None
        assert session.event_contract_code == code
    else:
        with pytest.raises(ValueError, match=re.escape(message)):
            session.set_event_contract(code)
        assert session.event_contract_code == before


def test_set_event_contract_refuses_a_non_integer(session):
    with pytest.raises(TypeError) as raised:
        session.set_event_contract(2.0)
    assert raised.value.__notes__ == ["while processing 'contract_code'"]


def test_each_accepted_contract_raises_only_the_risk_version(session):
    before = session.session_diagnostics()
    session.set_event_contract(2)
    session.set_event_contract(2)
    after = session.session_diagnostics()
    assert after["risk_version"] == 2
    assert {k: v for k, v in after.items() if k != "risk_version"} == \
        {k: v for k, v in before.items() if k != "risk_version"}


def test_reset_keeps_mask_and_contract_and_flattens_typed_positions(session):
    session.set_event_contract(3)
    session.set_output_mask(1)
    session.step_typed(0, *rows(command(qty=2.0)))
    session.reset()
    assert session.event_contract_code == 3
    result = session.step_typed(0, *NO_COMMANDS)
    assert result.fills is None and result.positions == [0.0, 0.0]
    assert (result.position_delta_begin, result.position_delta_end) == (0, 0)
    assert result.total_fee == 0.0


# ---- buy and hold ------------------------------------------------------------------------------------

def buy_and_hold(contract):
    """Three bars opening at 100, 102, 103 and closing at 100, 104, 110; buy 2 at bar 1."""
    prepared = full_market([[100.0], [104.0], [110.0]], opens=[[100.0], [102.0], [103.0]])
    session = session_on(prepared, fee_rate=0.001, leverage=2.0, maintenance_ratio=0.1)
    session.set_event_contract(contract)
    return [session.step(0, *NO_COMMANDS), session.step(1, *rows(command(qty=2.0))), session.step(2, *NO_COMMANDS)]


# Under contract 2 the market order fills at bar 1's close (104), under contract 3 at its open (102).
# Fee = qty x price x rate; margins at the close: initial = qty x close / leverage, maintenance =
# qty x close x ratio.
BUY_AND_HOLD = [
    (2, 104.0, [10_000.0, 10_000.0 - 2 * 104.0 * 0.001, 10_000.0 - 2 * 104.0 * 0.001 + 2 * (110.0 - 104.0)]),
    (3, 102.0, [10_000.0, 10_000.0 - 2 * 102.0 * 0.001 + 2 * (104.0 - 102.0),
                10_000.0 - 2 * 102.0 * 0.001 + 2 * (104.0 - 102.0) + 2 * (110.0 - 104.0)]),
]


@pytest.mark.parametrize("contract, fill_price, equity", BUY_AND_HOLD, ids=["next bar close", "next open"])
def test_buy_and_hold_figures(contract, fill_price, equity):
    bars = buy_and_hold(contract)
    assert [b["equity"] for b in bars] == pytest.approx(equity, rel=0, abs=1e-9)
    assert [b["fee"] for b in bars] == [0.0, 2 * fill_price * 0.001, 0.0]
    assert [b["turnover"] for b in bars] == [0.0, 2 * fill_price, 0.0]
    assert [b["initial_margin"] for b in bars] == [0.0, 2 * 104.0 / 2.0, 2 * 110.0 / 2.0]
    assert [b["maintenance_margin"] for b in bars] == pytest.approx([0.0, 2 * 104.0 * 0.1, 2 * 110.0 * 0.1],
                                                                   rel=1e-15)
    assert [b["positions"] for b in bars] == [[0.0], [2.0], [2.0]]
    assert bars[1]["fills"] == [[-1.0, 0.0, 1.0, 2.0, fill_price, 2 * fill_price * 0.001]]
    assert bars[1]["events"] == [[0, 0, -1, -1, 0, 0], [4, 1, -1, -1, 0, 0]]
    assert [b["fill_count"] for b in bars] == [0, 1, 0]


def test_step_dictionary_keys_in_order(session):
    assert list(session.step(0, *NO_COMMANDS)) == [
        "equity", "positions", "fee", "turnover", "funding", "initial_margin", "maintenance_margin", "liquidated",
        "liquidation_bar", "liquidation_reason", "fills", "events", "active_orders", "rejected_count",
        "canceled_count", "fill_count", "event_count"]


# ---- step arguments ----------------------------------------------------------------------------------

STEP_ERRORS = [
    ("codes of width 8", 0, (np.zeros((2, 8), np.int64), np.zeros((2, 3)), np.zeros(2, np.int64)),
     ValueError, "full command_codes must have shape (n, 16)"),
    ("values with another row count", 0, (np.zeros((2, 16), np.int64), np.zeros((3, 3)), np.zeros(2, np.int64)),
     ValueError, "full command_values must have shape (n, 3)"),
    ("values of width 4", 0, (np.zeros((2, 16), np.int64), np.zeros((2, 4)), np.zeros(2, np.int64)),
     ValueError, "full command_values must have shape (n, 3)"),
    ("expiry one long", 0, (np.zeros((2, 16), np.int64), np.zeros((2, 3)), np.zeros(3, np.int64)),
     ValueError, "command_expiry must have length n"),
    ("strided codes", 0, (np.zeros((2, 32), np.int64)[:, ::2], np.zeros((2, 3)), np.zeros(2, np.int64)),
     TypeError, NOT_CONTIGUOUS),
    ("float codes", 0, (np.zeros((1, 16)), np.zeros((1, 3)), np.zeros(1, np.int64)),
     TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    ("negative bar", -1, NO_COMMANDS, OverflowError, "negative"),
    ("bar beyond the market", 4, NO_COMMANDS, ValueError, "bar_index is outside the full prepared market tape"),
    ("first bar not 0", 1, NO_COMMANDS, ValueError, CLOCK),
]


@pytest.mark.parametrize("bar, arrays, error, message", [c[1:] for c in STEP_ERRORS], ids=[c[0] for c in STEP_ERRORS])
@pytest.mark.parametrize("method", ["step", "step_typed"])
def test_step_argument_errors(session, method, bar, arrays, error, message):
    with pytest.raises(error, match=re.escape(message)):
        getattr(session, method)(bar, *arrays)
    # Nothing ran: the session still accepts bar 0 and the contract.
    session.set_event_contract(3)
    session.step(0, *NO_COMMANDS)


def test_bars_must_follow_each_other_until_reset(session):
    session.step(0, *NO_COMMANDS)
    with pytest.raises(ValueError, match=CLOCK):
        session.step(0, *NO_COMMANDS)
    session.reset()
    session.step(0, *NO_COMMANDS)


def test_column_major_command_arrays_step_like_row_major_ones(prepared):
    codes, values, expiry = rows(command(symbol=0, qty=2.0), command(symbol=1, side=-1, qty=3.0))
    results = []
    for c, v in ((codes, values), (np.asfortranarray(codes), np.asfortranarray(values))):
        session = session_on(prepared)
        results.append(session.step(0, c, v, expiry))
    assert not np.asfortranarray(codes).flags.c_contiguous
    assert results[0] == results[1]
    assert results[0]["positions"] == [2.0, -3.0]


def test_a_refused_place_becomes_a_rejection_event(session):
    result = session.step(0, *rows(command(qty=0.0)))
    assert result["rejected_count"] == 1
    assert result["events"][0][0] == 7 and result["events"][0][1] == 3


NON_FINITE_ORDERS = [
    ("NaN market quantity", dict(qty=float("nan"))),
    ("infinite market quantity", dict(qty=float("inf"))),
    ("infinite limit price", dict(order_type=LIMIT, price=float("inf"))),
    ("NaN limit price", dict(order_type=LIMIT, price=float("nan"))),
    ("infinite stop trigger", dict(order_type=STOP_MARKET, trigger=float("inf"))),
    ("infinite stop-limit price", dict(order_type=STOP_LIMIT, price=float("inf"), trigger=100.0)),
]


@pytest.mark.parametrize("fields", [c[1] for c in NON_FINITE_ORDERS], ids=[c[0] for c in NON_FINITE_ORDERS])
@pytest.mark.parametrize("method", ["step", "step_typed"])
def test_non_finite_order_values_are_rejected_without_harm(session, method, fields):
    def step(bar, *arrays):
        result = getattr(session, method)(bar, *arrays)
        return result if method == "step" else {"rejected_count": result.rejected_count,
                                                 "positions": result.positions}

    assert step(0, *rows(command(order_id=7, **fields)))["rejected_count"] == 1
    assert session.terminal_active_orders() == []
    # The session is not poisoned: the next bar trades normally.
    assert step(1, *rows(command(qty=1.0)))["positions"][0] == 1.0


def test_amend_keeps_fields_given_non_finite_values(session):
    session.step(0, *rows(command(order_type=LIMIT, price=50.0, order_id=7, qty=3.0)))
    session.step(1, *rows(command(action=AMEND, target=7, order_id=7, qty=float("inf"), price=float("nan"))))
    (order,) = session.terminal_active_orders()
    assert (order[4], order[5]) == (3.0, 50.0)


MASKS = [
    (0, [], [], [], []),
    (1, [2.0, 0.0], [], [], []),
    (15, [2.0, 0.0], [[-1.0, 0.0, 1.0, 2.0, 100.0, 0.0]], [[0, 0, -1, -1, 0, 0], [4, 1, -1, -1, 0, 0]], []),
]


@pytest.mark.parametrize("mask, positions, fills, events, orders", MASKS, ids=["mask 0", "mask 1", "mask 15"])
def test_step_projections_follow_the_mask(session, mask, positions, fills, events, orders):
    session.set_output_mask(mask)
    result = session.step(0, *rows(command(qty=2.0)))
    assert (result["positions"], result["fills"], result["events"], result["active_orders"]) == \
        (positions, fills, events, orders)
    assert (result["fill_count"], result["event_count"]) == (1, 2)


def test_steps_after_a_liquidation_advance_the_clock_without_trading():
    # 90 units bought at 100 with 1,000 of capital; the price falls to 1 at bar 2.
    session = session_on(full_market([[100.0], [100.0], [1.0], [1.0]]), leverage=10.0, maintenance_ratio=0.05,
                         initial_capital=1_000.0)
    session.step(0, *NO_COMMANDS)
    session.step(1, *rows(command(qty=90.0)))
    liquidated = session.step(2, *NO_COMMANDS)
    after = session.step_typed(3, *rows(command(qty=1.0)))
    assert (liquidated["liquidated"], liquidated["liquidation_bar"]) == (True, 2)
    assert (after.liquidated, after.liquidation_bar, after.liquidation_reason) == \
        (True, 2, liquidated["liquidation_reason"])
    assert (after.equity, after.fee, after.initial_margin, after.fill_count, after.event_count) == (0.0, 0.0, 0.0, 0, 0)
    assert (after.positions, after.fills, after.events) == ([0.0], [], [])


# ---- step_typed --------------------------------------------------------------------------------------

def test_typed_projections_are_none_unless_requested(session):
    session.set_output_mask(0)
    result = session.step_typed(0, *rows(command(qty=2.0)))
    assert (result.positions, result.fills, result.events, result.active_orders) == (None, None, None, None)
    assert (result.fill_begin, result.fill_end, result.event_begin, result.event_end) == (0, 1, 0, 2)
    assert (result.position_delta_begin, result.position_delta_end) == (0, 1)


def test_typed_ranges_and_running_totals_follow_each_other(prepared):
    session = session_on(prepared, fee_rate=0.001)
    first = session.step_typed(0, *rows(command(symbol=0, qty=2.0), command(symbol=1, qty=1.0)))
    second = session.step_typed(1, *rows(command(symbol=0, order_type=LIMIT, price=50.0, order_id=9)))
    plain = session.step(2, *rows(command(symbol=1, side=SELL, qty=1.0)))
    third = session.step_typed(3, *rows(command(action=CANCEL, target=9), command(symbol=0, side=SELL, qty=2.0)))

    ranges = [(r.fill_begin, r.fill_end, r.event_begin, r.event_end, r.order_delta_begin, r.order_delta_end,
               r.position_delta_begin, r.position_delta_end) for r in (first, second, third)]
    # Two fills and four events, then one event, then one fill and three events; symbols 0 and 1 move
    # first, then symbol 0 (2 -> 0) and symbol 1 (1 -> 0, moved by the untyped step) against the last typed step.
    assert ranges == [(0, 2, 0, 4, 0, 4, 0, 2), (2, 2, 4, 5, 4, 5, 2, 2), (2, 3, 5, 8, 5, 8, 2, 4)]

    fees = [first.fee, second.fee, third.fee]
    assert first.fee == 2 * 100.0 * 0.001 + 1 * 10.0 * 0.001
    assert third.total_fee == fees[0] + fees[1] + fees[2]
    assert plain["fee"] > 0.0  # a plain step is left out of the typed totals
    assert (third.total_canceled, third.canceled_count) == (1, 1)
    assert third.total_turnover == first.turnover + second.turnover + third.turnover


def test_typed_result_fields_in_order(session):
    result = session.step_typed(0, *NO_COMMANDS)
    fields = [name for name in vars(native.FullStepResultCore) if not name.startswith("_")]
    assert fields == [
        "equity", "fee", "turnover", "funding", "initial_margin", "maintenance_margin", "total_fee",
        "total_turnover", "total_funding", "total_rejected", "total_canceled", "fill_count", "event_count",
        "rejected_count", "canceled_count", "liquidated", "liquidation_bar", "liquidation_reason", "positions",
        "fills", "events", "active_orders", "fill_begin", "fill_end", "event_begin", "event_end",
        "order_delta_begin", "order_delta_end", "position_delta_begin", "position_delta_end"]
    assert (result.equity, result.liquidated, result.liquidation_bar, result.liquidation_reason) == \
        (10_000.0, False, -1, 0)


def test_typed_list_attributes_are_new_lists_on_every_read(session):
    result = session.step_typed(0, *rows(command(qty=2.0)))
    fills = result.fills
    fills.clear()
    assert result.fills == [[-1.0, 0.0, 1.0, 2.0, 100.0, 0.0]]
    assert result.fills is not result.fills
    with pytest.raises(AttributeError):
        result.equity = 1.0


def test_typed_results_are_snapshots(session):
    first = session.step_typed(0, *rows(command(qty=2.0)))
    session.step_typed(1, *rows(command(side=SELL, qty=2.0)))
    assert first.positions == [2.0, 0.0] and first.total_fee == 0.0 and first.fill_end == 1


# ---- counters and diagnostics ------------------------------------------------------------------------

DIAGNOSTIC_KEYS = ["reset_manifest", "retained_output_policy", "session_reset_count", "derived_account_cache_hits",
                   "derived_account_recomputes", "mark_version", "position_version", "wallet_version",
                   "reservation_version", "fee_version", "funding_version", "risk_version", "instrument_version",
                   "matching_candidate_capacity", "lifecycle_candidate_capacity", "active_external_alias_count",
                   "order_arena_retired_slots"]


def test_fresh_session_counters(session):
    assert session.terminal_active_orders() == []
    assert session.order_arena_counters() == (0, 0, 0, 0)
    assert session.margin_recompute_count() == 0
    assert session.engine_scan_counters() == (0, 0, 0)
    diagnostics = session.session_diagnostics()
    assert list(diagnostics) == DIAGNOSTIC_KEYS
    assert diagnostics["reset_manifest"] == "corvane-native-reset-manifest-v1"
    assert diagnostics["retained_output_policy"] == "owned_transfer_no_lease_v1"
    assert all(diagnostics[k] == 0 for k in DIAGNOSTIC_KEYS[2:])


def test_reset_raises_every_version_but_the_reservation_version(session):
    session.reset()
    diagnostics = session.session_diagnostics()
    assert diagnostics["session_reset_count"] == 1
    for key in ("mark_version", "position_version", "wallet_version", "fee_version", "funding_version",
                "risk_version", "instrument_version"):
        assert diagnostics[key] == 1, key
    assert diagnostics["reservation_version"] == 0


def test_each_executed_bar_raises_the_mark_version(session):
    session.step(0, *NO_COMMANDS)
    session.step(1, *NO_COMMANDS)
    with pytest.raises(ValueError, match=CLOCK):
        session.step(3, *NO_COMMANDS)
    assert session.session_diagnostics()["mark_version"] == 2


def test_working_order_is_listed_until_it_is_canceled(session):
    session.step(0, *rows(command(order_type=LIMIT, price=50.0, order_id=7, qty=3.0)))
    assert session.terminal_active_orders() == [[7.0, 0.0, 1.0, 1.0, 3.0, 50.0, 0.0, 0.0, 0.0, -1.0, -1.0, -1.0,
                                                 0.0, 0.0]]
    assert session.order_arena_counters() == (1, 1, 0, 0)
    assert session.session_diagnostics()["active_external_alias_count"] == 1
    session.step(1, *rows(command(action=CANCEL, target=7)))
    assert session.terminal_active_orders() == []
    assert session.order_arena_counters() == (0, 1, 0, 1)


def test_amend_of_a_working_order_shows_in_the_active_orders(session):
    session.step(0, *rows(command(order_type=LIMIT, price=50.0, order_id=7, qty=3.0)))
    session.step(1, *rows(command(action=AMEND, target=7, order_id=7, qty=4.0, price=0.0)))
    (order,) = session.terminal_active_orders()
    assert (order[4], order[5]) == (4.0, 50.0)


def test_release_step_buffer_capacity_gives_back_what_no_row_uses(session):
    session.step(0, *rows(*[command(qty=1.0) for _ in range(5)]))
    session.step(1, *NO_COMMANDS)
    fills, events, orders = session.step_buffer_capacities()
    assert fills >= 5 and events >= 10
    before = session.session_diagnostics()
    session.release_step_buffer_capacity(0)
    assert session.step_buffer_capacities() == (0, 0, 0)
    after = session.session_diagnostics()
    changed_keys = {k for k in DIAGNOSTIC_KEYS if before[k] != after[k]}
    assert changed_keys <= {"matching_candidate_capacity", "lifecycle_candidate_capacity"}
    assert after["matching_candidate_capacity"] == 0
    session.step(2, *rows(*[command(qty=1.0) for _ in range(3)]))
    assert session.step_buffer_capacities()[0] >= 3


def test_release_step_buffer_capacity_refuses_a_negative_capacity(session):
    with pytest.raises(OverflowError) as raised:
        session.release_step_buffer_capacity(-1)
    assert raised.value.__notes__ == ["while processing 'max_capacity'"]


def test_reading_counters_changes_nothing(session):
    session.step(0, *rows(command(qty=1.0)))
    reads = [(session.order_arena_counters(), session.step_buffer_capacities(), session.margin_recompute_count(),
              session.engine_scan_counters(), session.session_diagnostics(), session.terminal_active_orders())
             for _ in range(2)]
    assert reads[0] == reads[1]
