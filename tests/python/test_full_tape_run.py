import re
import threading

import numpy as np
import pytest

import _corvane_native as native
from market_fixtures import BUY, CANCEL, LIMIT, SELL, STOP_MARKET, command, full_market, rows, session_on, tape

CLOCK = "FullReactiveSessionCore.step must be called once per consecutive bar"
N_BARS = 6
CLOSES = [[100.0, 10.0], [101.0, 11.0], [99.0, 12.0], [103.0, 11.5], [104.0, 12.5], [102.0, 13.0]]

SCORE_KEYS = ["final_equity", "final_positions", "total_fee", "total_turnover", "total_funding", "fill_count",
              "event_count", "rejected_count", "canceled_count", "max_initial_margin", "max_maintenance_margin",
              "liquidated", "liquidation_bar", "liquidation_reason", "bars"]
PATH_KEYS = ["equity", "positions", "fees", "turnover", "funding", "initial_margin", "maintenance_margin"]
DETAIL_KEYS = ["fill_bar", "fill_order_id", "fill_symbol", "fill_side", "fill_qty", "fill_price", "fill_fee",
               "fill_reason", "fill_ambiguity", "event_bar", "event_kind", "event_status", "event_order_id",
               "event_target_id", "event_symbol", "event_reject_code"]
COMPACT_KEYS = PATH_KEYS + SCORE_KEYS
AUDIT_KEYS = PATH_KEYS + DETAIL_KEYS + SCORE_KEYS[2:]
PROFILES = [("run_tape_score", SCORE_KEYS), ("run_tape_compact", COMPACT_KEYS), ("run_tape_audit", AUDIT_KEYS)]


@pytest.fixture
def prepared():
    return full_market(CLOSES)


def fresh(prepared):
    return session_on(prepared, fee_rate=0.0005, leverage=5.0, maintenance_ratio=0.05)


def trading_tape():
    return tape(N_BARS, {
        1: [command(symbol=0, qty=2.0), command(symbol=1, side=SELL, qty=10.0)],
        2: [command(symbol=0, order_type=LIMIT, price=90.0, order_id=5, qty=1.0)],
        3: [command(action=CANCEL, target=5), command(symbol=1, side=BUY, qty=10.0)],
        4: [command(symbol=0, side=SELL, qty=2.0)],
    })


# ---- dictionaries ------------------------------------------------------------------------------------

def test_profile_key_counts():
    assert (len(SCORE_KEYS), len(COMPACT_KEYS), len(AUDIT_KEYS)) == (15, 22, 36)


@pytest.mark.parametrize("method, keys", PROFILES, ids=[p[0] for p in PROFILES])
def test_tape_run_dictionary_keys_in_order(prepared, method, keys):
    result = getattr(fresh(prepared), method)(*trading_tape())
    assert list(result) == keys
    assert result["bars"] == N_BARS


def test_scalars_agree_across_profiles(prepared):
    results = [getattr(fresh(prepared), method)(*trading_tape()) for method, _ in PROFILES]
    for key in SCORE_KEYS[2:]:
        assert results[0][key] == results[1][key] == results[2][key], key
    assert results[0]["final_equity"] == results[1]["final_equity"] == results[2]["equity"][-1]
    assert results[0]["final_positions"] == results[1]["final_positions"] == results[2]["positions"][-2:]


def test_trading_tape_totals(prepared):
    result = fresh(prepared).run_tape_score(*trading_tape())
    # Fills at the close of their bar: 2 x 101 and 10 x 11 at bar 1, 10 x 11.5 at bar 3, 2 x 104 at bar 4.
    turnover = 2 * 101.0 + 10 * 11.0 + 10 * 11.5 + 2 * 104.0
    assert result["total_turnover"] == turnover
    assert result["total_fee"] == pytest.approx(turnover * 0.0005, rel=1e-12)
    assert result["final_equity"] == pytest.approx(10_000.0 + 2 * (104.0 - 101.0) - 10 * (11.5 - 11.0)
                                                   - turnover * 0.0005, rel=1e-12)
    assert result["final_positions"] == [0.0, 0.0]
    assert (result["fill_count"], result["canceled_count"], result["rejected_count"]) == (4, 1, 0)
    assert result["liquidated"] is False and result["liquidation_bar"] == -1


def test_compact_paths_have_one_entry_per_bar(prepared):
    result = fresh(prepared).run_tape_compact(*trading_tape())
    for key in PATH_KEYS:
        assert len(result[key]) == N_BARS * (2 if key == "positions" else 1), key
    assert result["equity"][-1] == result["final_equity"]
    assert result["positions"][2:4] == [2.0, -10.0]
    assert max(result["initial_margin"]) == result["max_initial_margin"]


def test_audit_columns_have_one_entry_per_row(prepared):
    result = fresh(prepared).run_tape_audit(*trading_tape())
    for key in DETAIL_KEYS:
        count = result["fill_count"] if key.startswith("fill") else result["event_count"]
        assert len(result[key]) == count, key
    assert result["fill_bar"] == [1, 1, 3, 4]
    assert result["fill_side"] == [1, -1, 1, -1]
    assert result["fill_price"] == [101.0, 11.0, 11.5, 104.0]
    assert 1 in result["event_kind"]  # the cancellation


def test_empty_tape_on_a_fresh_session(prepared):
    result = fresh(prepared).run_tape_score(*tape(N_BARS))
    assert result["final_equity"] == 10_000.0
    assert (result["fill_count"], result["event_count"], result["bars"]) == (0, 0, N_BARS)


def test_audit_keeps_at_most_250000_detail_rows():
    n_bars = 100_001
    prepared = full_market(np.full((n_bars, 1), 100.0))
    # Every order gives one fill and two events: 300000 rows for 100000 orders.
    side = np.where(np.arange(n_bars) % 2 == 1, BUY, SELL)
    codes, values, expiry = rows(command(qty=1.0))
    codes = np.repeat(codes, n_bars - 1, axis=0)
    codes[:, 2] = side[1:]
    values = np.repeat(values, n_bars - 1, axis=0)
    expiry = np.repeat(expiry, n_bars - 1)
    ptr = np.concatenate([[0, 0], np.arange(1, n_bars)]).astype(np.int64)
    result = session_on(prepared).run_tape_audit(ptr, codes, values, expiry)
    assert (result["fill_count"], result["event_count"]) == (100_000, 200_000)
    assert len(result["fill_bar"]) + len(result["event_bar"]) == 250_000
    # A bar's fills come before its events, so fills reach further than events.
    assert len(result["fill_bar"]) == 83_334 and len(result["event_bar"]) == 166_666


# ---- session state -----------------------------------------------------------------------------------

def test_a_second_run_needs_a_reset(prepared):
    session = fresh(prepared)
    first = session.run_tape_score(*trading_tape())
    with pytest.raises(ValueError, match=re.escape(CLOCK)):
        session.run_tape_score(*trading_tape())
    session.reset()
    assert session.run_tape_score(*trading_tape()) == first


def test_a_stepped_session_refuses_a_tape_run(prepared):
    session = fresh(prepared)
    session.step(0, *rows())
    with pytest.raises(ValueError, match=re.escape(CLOCK)):
        session.run_tape_compact(*trading_tape())


def test_a_tape_run_leaves_the_typed_state_alone(prepared):
    session = fresh(prepared)
    session.run_tape_score(*trading_tape())
    session.reset()
    result = session.step_typed(0, *rows())
    assert (result.fill_begin, result.event_begin, result.total_fee) == (0, 0, 0.0)


def test_column_major_tape_runs_like_row_major(prepared):
    ptr, codes, values, expiry = trading_tape()
    row_major = fresh(prepared).run_tape_audit(ptr, codes, values, expiry)
    column_major = fresh(prepared).run_tape_audit(ptr, np.asfortranarray(codes), np.asfortranarray(values), expiry)
    assert column_major == row_major


def test_a_run_that_liquidates_reports_it_and_reset_restores_the_account():
    prepared = full_market([[100.0], [100.0], [1.0], [1.0]])
    session = session_on(prepared, leverage=10.0, maintenance_ratio=0.05, initial_capital=1_000.0)
    result = session.run_tape_score(*tape(4, {1: [command(qty=90.0)]}))
    assert result["liquidated"] is True and result["liquidation_bar"] == 2
    session.reset()
    assert session.run_tape_score(*tape(4))["final_equity"] == 1_000.0


# ---- tape decoding -----------------------------------------------------------------------------------

def arrays(ptr, *commands, codes_width=16, values_width=3, expiry_delta=0):
    codes, values, expiry = rows(*commands)
    codes = np.zeros((len(commands), codes_width), np.int64) if codes_width != 16 else codes
    values = np.zeros((len(commands), values_width)) if values_width != 3 else values
    expiry = np.zeros(len(commands) + expiry_delta, np.int64) if expiry_delta else expiry
    return np.array(ptr, dtype=np.int64), codes, values, expiry


ONE = [0, 0, 1, 1, 1, 1, 1]  # one command at bar 1
TWO = [0, 0, 2, 2, 2, 2, 2]  # two commands at bar 1

DECODER_ERRORS = [
    ("codes of width 8", arrays(ONE, command(), codes_width=8), "invalid full tape shapes"),
    ("values of width 4", arrays(ONE, command(), values_width=4), "invalid full tape shapes"),
    ("expiry one short", arrays(ONE, command(), expiry_delta=-1), "invalid full tape shapes"),
    ("ptr one short", arrays(ONE[:-1], command()), "command_ptr length does not match bars"),
    ("first offset not 0", arrays([1, 1, 1, 1, 1, 1, 1], command()), "legacy command offsets are not bounded"),
    ("last offset not n", arrays([0, 0, 1, 1, 1, 1, 1], command(), command()),
     "legacy command offsets are not bounded"),
    ("decreasing offset", arrays([0, 2, 1, 3, 3, 3, 3], command(), command(), command()),
     "invalid command offset 1 at bar 2"),
    ("offset above n", arrays([0, 4, 1, 3, 3, 3, 3], command(), command(), command()),
     "invalid command offset 4 at bar 1"),
    ("action 9", arrays(ONE, command(action=9)), "invalid action code 9"),
    ("side 0", arrays(ONE, command(side=0)), "invalid side code 0"),
    ("order type -1", arrays(ONE, command(order_type=-1)), "invalid order_type code -1"),
    ("tif 4", arrays(ONE, command(tif=4)), "invalid time_in_force code 4"),
    ("activation 3", arrays(ONE, command(activation=3)), "invalid activation code 3"),
    ("symbol equal to the symbol count", arrays(ONE, command(symbol=2)),
     "invalid command 0: symbol is outside prepared market"),
    ("NaN quantity", arrays(ONE, command(qty=float("nan"))), "invalid command 0: quantity must be finite and positive"),
    ("limit without price in row 1", arrays(TWO, command(), command(order_type=LIMIT, price=0.0)),
     "invalid command 1: order price or trigger is invalid"),
    ("stop without trigger", arrays(ONE, command(order_type=STOP_MARKET, trigger=float("inf"))),
     "invalid command 0: order price or trigger is invalid"),
    ("expiry above 32 bits", arrays(ONE, command(expiry=4294967296)),
     "invalid command 0: expiry bar exceeds ABI 0.5 range"),
]


@pytest.mark.parametrize("tape_arrays, message", [c[1:] for c in DECODER_ERRORS], ids=[c[0] for c in DECODER_ERRORS])
@pytest.mark.parametrize("method", [p[0] for p in PROFILES])
def test_decoder_messages_surface_as_value_errors(prepared, method, tape_arrays, message):
    session = fresh(prepared)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        getattr(session, method)(*tape_arrays)
    # Nothing ran: the session is still fresh.
    session.set_event_contract(3)
    assert session.run_tape_score(*tape(N_BARS))["final_equity"] == 10_000.0


DECODER_ACCEPTS = [
    ("cancel ignores side, order type and quantity",
     arrays(ONE, command(action=CANCEL, side=0, order_type=9, qty=float("nan"), target=3))),
    ("market order without price", arrays(ONE, command(price=0.0))),
    ("no symbol", arrays(ONE, command(action=CANCEL, symbol=-1, target=3))),
    ("negative effective bar", arrays(ONE, command(effective_bar=-5))),
    ("largest expiry", arrays(ONE, command(order_type=LIMIT, price=50.0, expiry=4294967295))),
]


@pytest.mark.parametrize("tape_arrays", [c[1] for c in DECODER_ACCEPTS], ids=[c[0] for c in DECODER_ACCEPTS])
def test_decoder_accepts(prepared, tape_arrays):
    assert fresh(prepared).run_tape_score(*tape_arrays)["bars"] == N_BARS


def test_tape_array_kinds_are_checked_by_conversion(prepared):
    ptr, codes, values, expiry = trading_tape()
    with pytest.raises(TypeError, match=re.escape("'ndarray' object is not an instance of 'ndarray'")) as raised:
        fresh(prepared).run_tape_score(ptr.astype(np.int32), codes, values, expiry)
    assert raised.value.__notes__ == ["while processing 'command_ptr'"]
    with pytest.raises(TypeError, match=re.escape("The given array is not contiguous or is misaligned.")):
        fresh(prepared).run_tape_score(np.repeat(ptr, 2)[::2], codes, values, expiry)


# ---- borrows -----------------------------------------------------------------------------------------

def test_other_calls_fail_at_once_while_a_run_holds_the_session():
    n_bars = 1_000_000
    prepared = full_market(np.full((n_bars, 1), 100.0))
    session = session_on(prepared)
    run = tape(n_bars)
    results = []
    errors = set()
    worker = threading.Thread(target=lambda: results.append(session.run_tape_score(*run)))
    worker.start()
    while worker.is_alive():
        # A reader takes a shared borrow, set_output_mask the exclusive one; neither changes the run.
        for call in (session.session_diagnostics, lambda: session.set_output_mask(15)):
            try:
                call()
            except RuntimeError as error:
                errors.add(str(error))
    worker.join()
    assert results[0]["bars"] == n_bars
    assert errors == {"Already mutably borrowed", "Already borrowed"}
