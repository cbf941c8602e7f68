import re

import numpy as np
import pytest

import _corvane_native as native

CLOCK = "FullReactiveSessionCore.step must be called once per consecutive bar"
OUTSIDE = "bar_index is outside the full prepared market tape"
INVALID_PARAMETERS = "invalid full-contract account or execution parameters"
INVALID_COST_MODEL = "execution cost model contains an invalid non-negative value"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
EXPIRY_REFUSED = "corvane batched tape does not support expiry"
FUNDING_REFUSED = "corvane R1 does not support funding"
LIQUIDATION_REFUSED = ("corvane R2 does not support liquidation semantics; set maintenance_ratio=0.0 or use "
                       "FullReactiveSessionCore")
CODES_SHAPE = "command_codes must have shape (n, 8)"
VALUES_SHAPE = "command_values must have shape (n, 3)"
EXPIRY_LENGTH = "command_expiry must have length n"
NOT_INSTANCE = "'ndarray' object is not an instance of 'ndarray'"
NAN, INF = float("nan"), float("inf")

PLACE, CANCEL, AMEND, REPLACE = 0, 1, 2, 3
BUY, SELL = 1, -1
MARKET, LIMIT = 0, 1


# ---- fixtures ----------------------------------------------------------------------------------------

def market_arrays(opens=(100.0, 101.0, 103.0), highs=(100.0, 102.5, 104.0), lows=(100.0, 100.0, 102.0),
                  closes=(100.0, 101.0, 103.0)):
    """The eight one-symbol market arrays; by default a flat bar at 100, a bar closing at 101 that trades up to
    102.5 and a bar at 103."""
    n_bars = len(closes)
    return [
        np.arange(n_bars, dtype=np.int64) * 60_000_000_000,
        np.array(opens, dtype=np.float64),
        np.array(highs, dtype=np.float64),
        np.array(lows, dtype=np.float64),
        np.array(closes, dtype=np.float64),
        np.full(n_bars, 1000.0),
        np.zeros(n_bars),
        np.zeros(n_bars, dtype=bool),
    ]


# contract_size, leverage, fee_rate, initial_capital, maintenance_ratio, slippage_rate, use_funding
SETTINGS = [1.0, 2.0, 0.001, 10_000.0, 0.0, 0.0, False]


def narrow(action=PLACE, side=BUY, order_type=MARKET, reduce_only=0, order_id=-1, target=-1, amend_mask=0,
           effective_bar=0, qty=1.0, price=0.0, trigger=0.0):
    """One 8-code command as (codes, values)."""
    return [action, side, order_type, reduce_only, order_id, target, amend_mask, effective_bar], [qty, price, trigger]


def batch(*commands):
    """command_codes (n, 8), command_values (n, 3) and command_expiry (n) of one bar."""
    codes = np.array([c[0] for c in commands], dtype=np.int64).reshape(len(commands), 8)
    values = np.array([c[1] for c in commands], dtype=np.float64).reshape(len(commands), 3)
    return codes, values, np.full(len(commands), -1, dtype=np.int64)


EMPTY = batch()


def narrow_tape(n_bars, by_bar=None):
    """command_ptr, codes, values and expiry of a multi-bar tape."""
    by_bar = by_bar or {}
    ptr, listed = [0], []
    for bar in range(n_bars):
        listed.extend(by_bar.get(bar, []))
        ptr.append(len(listed))
    return (np.array(ptr, dtype=np.int64), *batch(*listed))


# Bar 1: a market buy of 2 (id 7) and a limit sell of 1 at 102 (id 8) that both fill; bar 2: a market sell of
# 1 (id 9) that flattens.
ROUND_TRIP = {
    1: [narrow(order_id=7, qty=2.0), narrow(side=SELL, order_type=LIMIT, order_id=8, price=102.0)],
    2: [narrow(side=SELL, order_id=9)],
}


@pytest.fixture
def session():
    return native.ReactiveSessionCore(*market_arrays(), *SETTINGS)


@pytest.fixture
def round_trip():
    return narrow_tape(3, ROUND_TRIP)


# ---- class flags and text signatures -----------------------------------------------------------------

def test_classes_are_builtins_and_cannot_be_subclassed():
    for cls in (native.ReactiveSessionCore, native.BatchedScoreResultCore):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_score_result_has_no_constructor_no_methods_and_an_empty_docstring():
    with pytest.raises(TypeError):
        native.BatchedScoreResultCore()
    assert native.BatchedScoreResultCore.__doc__ == ""
    assert not [name for name, member in vars(native.BatchedScoreResultCore).items()
                if not name.startswith("__") and callable(member)]


SIGNATURES = [
    ("__init__", "(timestamps_ns, opens, highs, lows, closes, volumes, funding, funding_mask, contract_size, leverage, "
                 "fee_rate, initial_capital, maintenance_ratio, slippage_rate, use_funding)"),
    ("from_prepared", "($cls, prepared, contract_size, leverage, fee_rate, initial_capital, maintenance_ratio, "
                      "slippage_rate, use_funding)"),
    ("step", "($self, bar_index, command_codes, command_values, command_expiry)"),
    ("reset", "($self)"),
    ("run_tape_score", "($self, command_ptr, command_codes, command_values, command_expiry)"),
    ("run_tape_audit", "($self, command_ptr, command_codes, command_values, command_expiry)"),
    ("run_until", "($self, stop_bar, command_ptr, command_codes, command_values, command_expiry, wake_on_fill, "
                  "wake_on_order_event, _wake_on_liquidation)"),
]


@pytest.mark.parametrize("member, signature", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_text_signatures(member, signature):
    cls = native.ReactiveSessionCore
    target = cls if member == "__init__" else getattr(cls, member)
    assert target.__text_signature__ == signature
    if member != "__init__":
        assert target.__doc__ is None  # the signature only, no prose


def test_methods_in_table_order_and_no_attributes():
    members = [name for name in vars(native.ReactiveSessionCore) if not name.startswith("__")]
    assert members == ["from_prepared", "step", "reset", "run_tape_score", "run_tape_audit", "run_until"]


SCORE_FIELDS = ["final_equity", "final_position", "total_fee", "total_turnover", "fill_count", "event_count",
                "rejected_count", "canceled_count", "max_initial_margin", "max_maintenance_margin", "bars"]


def test_score_result_fields_in_order_and_read_only(session):
    assert [name for name in vars(native.BatchedScoreResultCore) if not name.startswith("__")] == SCORE_FIELDS
    result = session.run_tape_score(*narrow_tape(3))
    with pytest.raises(AttributeError):
        result.final_equity = 1.0


# ---- construction ------------------------------------------------------------------------------------

def constructor_arguments():
    return market_arrays() + list(SETTINGS)


def changed(index, value):
    arguments = constructor_arguments()
    arguments[index] = value
    return arguments


CONTRACT_SIZE, LEVERAGE, FEE_RATE, CAPITAL, MAINTENANCE, SLIPPAGE, USE_FUNDING = range(8, 15)


def with_changes(**changes):
    arguments = constructor_arguments()
    for name, value in changes.items():
        arguments[globals()[name.upper()]] = value
    return arguments


# Each case may carry two faults: the one reported first is the one named.
CONSTRUCTION_ERRORS = [
    ("two-dimensional closes", changed(4, np.ones((3, 1))), TypeError, NOT_INSTANCE),
    ("int use_funding", changed(USE_FUNDING, 1), TypeError, "'int' object is not an instance of 'bool'"),
    ("str capital", changed(CAPITAL, "1"), TypeError, "must be real number, not str"),
    ("funding before maintenance", with_changes(use_funding=True, maintenance=0.1), ValueError, FUNDING_REFUSED),
    ("funding with zero maintenance", with_changes(use_funding=True), ValueError, FUNDING_REFUSED),
    ("maintenance before parameters", with_changes(maintenance=0.1, contract_size=0.0), ValueError,
     LIQUIDATION_REFUSED),
    ("NaN maintenance", with_changes(maintenance=NAN), ValueError, LIQUIDATION_REFUSED),
    ("zero contract size", with_changes(contract_size=0.0), ValueError, INVALID_PARAMETERS),
    ("zero leverage", with_changes(leverage=0.0), ValueError, INVALID_PARAMETERS),
    ("negative fee rate", with_changes(fee_rate=-0.001), ValueError, INVALID_PARAMETERS),
    ("zero capital", with_changes(capital=0.0), ValueError, INVALID_PARAMETERS),
    ("negative slippage", with_changes(slippage=-0.1), ValueError, INVALID_PARAMETERS),
    ("NaN contract size", with_changes(contract_size=NAN), ValueError, INVALID_PARAMETERS),
    ("infinite leverage", with_changes(leverage=INF), ValueError, INVALID_PARAMETERS),
    ("NaN fee rate", with_changes(fee_rate=NAN), ValueError, INVALID_PARAMETERS),
    ("NaN capital", with_changes(capital=NAN), ValueError, INVALID_PARAMETERS),
    ("infinite capital", with_changes(capital=INF), ValueError, INVALID_PARAMETERS),
    ("NaN contract size before NaN slippage", with_changes(contract_size=NAN, slippage=NAN), ValueError,
     INVALID_PARAMETERS),
    ("NaN slippage", with_changes(slippage=NAN), ValueError, INVALID_COST_MODEL),
    ("infinite slippage", with_changes(slippage=INF), ValueError, INVALID_COST_MODEL),
]


@pytest.mark.parametrize("arguments, error, message", [c[1:] for c in CONSTRUCTION_ERRORS],
                         ids=[c[0] for c in CONSTRUCTION_ERRORS])
def test_constructor_errors_in_order(arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        native.ReactiveSessionCore(*arguments)


FROM_PREPARED_ERRORS = [c for c in CONSTRUCTION_ERRORS if "closes" not in c[0]]


@pytest.mark.parametrize("arguments, error, message", [c[1:] for c in FROM_PREPARED_ERRORS],
                         ids=[c[0] for c in FROM_PREPARED_ERRORS])
def test_from_prepared_errors_in_order(arguments, error, message):
    prepared = native.PreparedMarketCore(*market_arrays())
    with pytest.raises(error, match=re.escape(message)):
        native.ReactiveSessionCore.from_prepared(prepared, *arguments[8:])


def test_market_refusals_pass_through():
    arguments = constructor_arguments()
    arguments[4] = np.ones(2)
    with pytest.raises(ValueError, match=re.escape("full market arrays have inconsistent shapes")):
        native.ReactiveSessionCore(*arguments)


def full_prepared_market():
    return native.FullPreparedMarketCore(*[a.reshape(3, 1) if a.dtype == np.float64 else a for a in market_arrays()])


@pytest.mark.parametrize("prepared, message", [
    (full_prepared_market, "'FullPreparedMarketCore' object is not an instance of 'PreparedMarketCore'"),
    (lambda: None, "'None' is not an instance of 'PreparedMarketCore'"),
    (lambda: "market", "'str' object is not an instance of 'PreparedMarketCore'"),
], ids=["full prepared market", "None", "str"])
def test_from_prepared_takes_only_a_prepared_market(prepared, message):
    with pytest.raises(TypeError, match=re.escape(message)) as raised:
        native.ReactiveSessionCore.from_prepared(prepared(), *SETTINGS)
    assert raised.value.__notes__ == ["while processing 'prepared'"]


def test_conversion_errors_name_the_argument():
    with pytest.raises(TypeError, match=re.escape("'int' object is not an instance of 'bool'")) as raised:
        native.ReactiveSessionCore(*changed(USE_FUNDING, 1))
    assert raised.value.__notes__ == ["while processing 'use_funding'"]


def test_negative_zero_maintenance_is_accepted():
    session = native.ReactiveSessionCore(*with_changes(maintenance=-0.0))
    assert session.step(0, *EMPTY)["equity"] == 10_000.0


def test_sessions_from_one_prepared_market_step_independently():
    prepared = native.PreparedMarketCore(*market_arrays())
    first = native.ReactiveSessionCore.from_prepared(prepared, *SETTINGS)
    second = native.ReactiveSessionCore.from_prepared(prepared=prepared, contract_size=1.0, leverage=2.0,
                                                      fee_rate=0.001, initial_capital=5_000.0, maintenance_ratio=0.0,
                                                      slippage_rate=0.0, use_funding=False)
    first.step(0, *EMPTY)
    first.step(1, *batch(narrow(qty=2.0)))
    assert second.step(0, *EMPTY)["equity"] == 5_000.0
    assert second.step(1, *EMPTY)["position"] == 0.0
    assert first.step(2, *EMPTY)["equity"] == 10_003.798


# ---- step and reset ----------------------------------------------------------------------------------

STEP_KEYS = ["equity", "position", "fee", "turnover", "initial_margin", "maintenance_margin", "fills", "events",
             "active_orders"]


def test_fresh_step_with_no_commands(session):
    assert session.step(0, *EMPTY) == {
        "equity": 10_000.0, "position": 0.0, "fee": 0.0, "turnover": 0.0, "initial_margin": 0.0,
        "maintenance_margin": 0.0, "fills": [], "events": [], "active_orders": [],
    }


def test_steps_over_three_bars(session):
    bar0 = session.step(0, *batch(narrow(side=SELL, order_type=LIMIT, order_id=8, price=110.0)))
    bar1 = session.step(bar_index=1, command_codes=batch(narrow(order_id=7, qty=2.0))[0],
                        command_values=np.array([[2.0, 0.0, 0.0]]), command_expiry=np.array([-1]))
    bar2 = session.step(2, *batch(
        narrow(action=REPLACE, side=SELL, order_type=LIMIT, order_id=9, target=8, price=120.0),
        narrow(action=AMEND, target=9, amend_mask=1, qty=3.0, price=1.0, trigger=1.0),
        narrow(action=CANCEL, target=7),
    ))
    assert list(bar1) == STEP_KEYS
    assert bar0["events"] == [[0, 0, 8, -1]]
    assert bar0["active_orders"] == [[8.0, -1.0, 1.0, 1.0, 110.0, 0.0, 0.0]]
    assert bar1 == {
        "equity": 9_999.798, "position": 2.0, "fee": 0.202, "turnover": 202.0, "initial_margin": 101.0,
        "maintenance_margin": 0.0,
        "fills": [[7.0, 1.0, 2.0, 101.0, 0.202]],
        "events": [[0, 0, 7, -1], [2, 1, 7, -1]],
        "active_orders": [[8.0, -1.0, 1.0, 1.0, 110.0, 0.0, 0.0]],
    }
    # The replacement gives two rows, the amend keeps price and trigger, the cancel of a filled order is rejected.
    assert bar2 == {
        "equity": 10_003.798, "position": 2.0, "fee": 0.0, "turnover": 0.0, "initial_margin": 103.0,
        "maintenance_margin": 0.0,
        "fills": [],
        "events": [[5, 2, 9, 8], [5, 0, 9, 8], [4, 1, -1, 9], [3, 3, -1, 7]],
        "active_orders": [[9.0, -1.0, 1.0, 3.0, 120.0, 0.0, 0.0]],
    }
    assert all(type(v) is int for row in bar2["events"] for v in row)
    assert all(type(v) is float for row in bar1["fills"] + bar1["active_orders"] for v in row)


def test_unknown_action_is_rejected_by_the_engine(session):
    assert session.step(0, *batch(narrow(action=-1, order_id=5)))["events"] == [[3, 3, 5, -1]]


def test_reset_returns_to_the_initial_state(session):
    session.step(0, *EMPTY)
    session.step(1, *batch(narrow(order_id=7, qty=2.0), narrow(side=SELL, order_type=LIMIT, order_id=8,
                                                                 price=110.0)))
    assert session.reset() is None
    assert session.step(0, *EMPTY) == {
        "equity": 10_000.0, "position": 0.0, "fee": 0.0, "turnover": 0.0, "initial_margin": 0.0,
        "maintenance_margin": 0.0, "fills": [], "events": [], "active_orders": [],
    }


def test_bars_must_follow_each_other_until_reset(session):
    with pytest.raises(ValueError, match=re.escape(CLOCK)):
        session.step(1, *EMPTY)
    with pytest.raises(ValueError, match=re.escape(OUTSIDE)):
        session.step(3, *EMPTY)
    for bar in range(3):
        session.step(bar, *EMPTY)
    with pytest.raises(ValueError, match=re.escape(OUTSIDE)):
        session.step(3, *EMPTY)
    session.reset()
    session.step(0, *EMPTY)


ONE = batch(narrow())
STEP_ERRORS = [
    ("codes of 16 columns", (np.zeros((1, 16), dtype=np.int64), ONE[1], ONE[2]), ValueError, CODES_SHAPE),
    ("values with n + 1 rows before a short expiry", (ONE[0], np.ones((2, 3)), ONE[2][:0]), ValueError, VALUES_SHAPE),
    ("values of 2 columns", (ONE[0], np.ones((1, 2)), ONE[2]), ValueError, VALUES_SHAPE),
    ("expiry of 2", (ONE[0], ONE[1], np.array([-1, -1])), ValueError, EXPIRY_LENGTH),
    ("expiry 3", (ONE[0], ONE[1], np.array([3])), ValueError, EXPIRY_REFUSED),
    ("one-dimensional codes", (np.zeros(8, dtype=np.int64), ONE[1], ONE[2]), TypeError, NOT_INSTANCE),
    ("int32 expiry", (ONE[0], ONE[1], np.array([-1], dtype=np.int32)), TypeError, NOT_INSTANCE),
    ("strided values", (ONE[0], np.ones((1, 6))[:, ::2], ONE[2]), TypeError, NOT_CONTIGUOUS),
]


@pytest.mark.parametrize("arrays, error, message", [c[1:] for c in STEP_ERRORS], ids=[c[0] for c in STEP_ERRORS])
def test_step_errors_leave_the_session_where_it_was(session, arrays, error, message):
    with pytest.raises(error, match=re.escape(message)):
        session.step(0, *arrays)
    assert session.step(0, *EMPTY)["equity"] == 10_000.0


def test_negative_bar_index_is_refused_by_the_conversion(session):
    with pytest.raises(OverflowError) as raised:
        session.step(-1, *EMPTY)
    assert raised.value.__notes__ == ["while processing 'bar_index'"]


def test_column_major_command_arrays_step_like_row_major_ones():
    commands = batch(narrow(order_id=7, qty=2.0), narrow(side=SELL, order_type=LIMIT, order_id=8, price=102.0))
    row_major = native.ReactiveSessionCore(*market_arrays(), *SETTINGS)
    column_major = native.ReactiveSessionCore(*market_arrays(), *SETTINGS)
    row_major.step(0, *EMPTY)
    column_major.step(0, *EMPTY)
    codes, values, expiry = commands
    assert not np.asfortranarray(codes).flags.c_contiguous
    assert column_major.step(1, np.asfortranarray(codes), np.asfortranarray(values), expiry) == \
        row_major.step(1, codes, values, expiry)


# ---- run_until ---------------------------------------------------------------------------------------

CHUNK_KEYS = ["start_bar", "stop_bar", "final_equity", "final_position", "total_fee", "total_turnover", "fill_count",
              "event_count", "rejected_count", "canceled_count", "max_initial_margin", "max_maintenance_margin",
              "liquidation_seen", "wake_bar", "wake_kind", "fill_bar", "fill_order_id", "fill_side", "fill_qty",
              "fill_price", "fill_fee", "event_bar", "event_kind", "event_status", "event_order_id",
              "event_target_id"]
INT_COLUMNS = ["wake_bar", "wake_kind", "fill_bar", "fill_order_id", "fill_side", "event_bar", "event_kind",
               "event_status", "event_order_id", "event_target_id"]


def columns(result, names):
    return {name: result[name].tolist() for name in names}


def test_run_until_whole_chunk(session, round_trip):
    result = session.run_until(2, *round_trip, True, True, False)
    assert list(result) == CHUNK_KEYS
    scalars = {key: result[key] for key in CHUNK_KEYS[:13]}
    assert scalars == {
        "start_bar": 0, "stop_bar": 2, "final_equity": 10_002.593, "final_position": 0.0,
        "total_fee": 0.40700000000000003, "total_turnover": 407.0, "fill_count": 3, "event_count": 6,
        "rejected_count": 0, "canceled_count": 0, "max_initial_margin": 50.5, "max_maintenance_margin": 0.0,
        "liquidation_seen": False,
    }
    assert columns(result, CHUNK_KEYS[13:]) == {
        "wake_bar": [1, 1, 1, 1, 1, 1, 2, 2, 2, 2],
        "wake_kind": [0, 0, 1, 1, 1, 1, 0, 1, 1, 2],
        "fill_bar": [1, 1, 2],
        "fill_order_id": [7, 8, 9],
        "fill_side": [1, -1, -1],
        "fill_qty": [2.0, 1.0, 1.0],
        "fill_price": [101.0, 102.0, 103.0],
        "fill_fee": [0.202, 0.10200000000000001, 0.10300000000000001],
        "event_bar": [1, 1, 1, 1, 2, 2],
        "event_kind": [0, 0, 2, 2, 0, 2],
        "event_status": [0, 0, 1, 1, 0, 1],
        "event_order_id": [7, 8, 7, 8, 9, 9],
        "event_target_id": [-1, -1, -1, -1, -1, -1],
    }


def test_run_until_arrays_are_handed_over_one_dimensional(session, round_trip):
    result = session.run_until(2, *round_trip, True, True, False)
    for name in CHUNK_KEYS[13:]:
        array = result[name]
        assert array.ndim == 1
        assert array.dtype == (np.int64 if name in INT_COLUMNS else np.float64)
        assert array.flags.writeable and array.flags.c_contiguous
        assert array.base is not None


WAKE_FLAGS = [
    ("no flag", False, False, [2], [2], 0, 0),
    ("fills only", True, False, [1, 1, 2, 2], [0, 0, 0, 2], 3, 6),
    ("order events only", False, True, [1, 1, 1, 1, 2, 2, 2], [1, 1, 1, 1, 1, 1, 2], 3, 6),
]


@pytest.mark.parametrize("on_fill, on_event, wake_bar, wake_kind, fills, events", [c[1:] for c in WAKE_FLAGS],
                         ids=[c[0] for c in WAKE_FLAGS])
def test_wake_rows_follow_the_flags(session, round_trip, on_fill, on_event, wake_bar, wake_kind, fills, events):
    result = session.run_until(2, *round_trip, on_fill, on_event, False)
    assert result["wake_bar"].tolist() == wake_bar
    assert result["wake_kind"].tolist() == wake_kind
    assert len(result["fill_bar"]) == fills and len(result["event_kind"]) == events
    assert (result["fill_count"], result["event_count"], result["final_equity"]) == (3, 6, 10_002.593)


def test_chunks_continue_from_the_last_stepped_bar(session, round_trip):
    first = session.run_until(0, *round_trip, True, True, False)
    assert (first["start_bar"], first["stop_bar"], first["wake_bar"].tolist(), first["wake_kind"].tolist()) == \
        (0, 0, [0], [2])
    with pytest.raises(ValueError, match=re.escape("run_until must advance to a bar after the previous chunk")):
        session.run_until(0, *round_trip, True, True, False)
    second = session.run_until(1, *round_trip, False, False, False)
    assert (second["start_bar"], second["stop_bar"], second["total_fee"], second["fill_count"]) == \
        (1, 1, 0.30400000000000005, 2)
    third = session.step(2, *EMPTY)
    assert third["position"] == 1.0


def test_run_until_after_a_step_starts_at_the_next_bar(session, round_trip):
    session.step(0, *EMPTY)
    result = session.run_until(2, *round_trip, False, False, False)
    assert (result["start_bar"], result["stop_bar"], result["fill_count"]) == (1, 2, 3)
    with pytest.raises(ValueError, match=re.escape(CLOCK)):
        session.step(2, *EMPTY)


def test_wake_on_liquidation_changes_nothing(round_trip):
    on, off = (native.ReactiveSessionCore(*market_arrays(), *SETTINGS).run_until(2, *round_trip, True, True, flag)
               for flag in (True, False))
    assert {key: on[key] for key in CHUNK_KEYS[:13]} == {key: off[key] for key in CHUNK_KEYS[:13]}
    assert columns(on, CHUNK_KEYS[13:]) == columns(off, CHUNK_KEYS[13:])


def tape_with(ptr=None, codes=None, values=None, expiry=None):
    base = list(narrow_tape(3, ROUND_TRIP))
    for index, value in enumerate((ptr, codes, values, expiry)):
        if value is not None:
            base[index] = value
    return base


TAPE_ERRORS = [
    ("ptr one short before a bad codes shape", tape_with(ptr=np.array([0, 0, 3]), codes=np.zeros((3, 16), np.int64)),
     ValueError, "command_ptr must have length n_bars + 1"),
    ("codes of 16 columns", tape_with(codes=np.zeros((3, 16), np.int64)), ValueError, CODES_SHAPE),
    ("values with n + 1 rows", tape_with(values=np.ones((4, 3))), ValueError, VALUES_SHAPE),
    ("expiry one short", tape_with(expiry=np.array([-1, -1])), ValueError, EXPIRY_LENGTH),
    ("expiry 7", tape_with(expiry=np.array([-1, 7, -1])), ValueError, EXPIRY_REFUSED),
    ("start at one", tape_with(ptr=np.array([1, 1, 2, 3])), ValueError, "command_ptr must start at zero"),
    ("decreasing offsets", tape_with(ptr=np.array([0, 2, 1, 3])), ValueError,
     "command_ptr must be monotonic and bounded by command count"),
    ("offset beyond the count", tape_with(ptr=np.array([0, 4, 4, 4])), ValueError,
     "command_ptr must be monotonic and bounded by command count"),
    ("last offset short", tape_with(ptr=np.array([0, 1, 2, 2])), ValueError,
     "command_ptr last value must equal command count"),
    ("strided ptr", tape_with(ptr=np.array([0, 9, 0, 9, 2, 9, 3, 9])[::2]), TypeError, NOT_CONTIGUOUS),
    ("float ptr", tape_with(ptr=np.array([0.0, 0.0, 2.0, 3.0])), TypeError, NOT_INSTANCE),
]


@pytest.mark.parametrize("tape, error, message", [c[1:] for c in TAPE_ERRORS], ids=[c[0] for c in TAPE_ERRORS])
@pytest.mark.parametrize("entry", ["run_until", "run_tape_score", "run_tape_audit"])
def test_tape_refusals_step_nothing(session, entry, tape, error, message):
    with pytest.raises(error, match=re.escape(message)):
        if entry == "run_until":
            session.run_until(2, *tape, True, True, False)
        else:
            getattr(session, entry)(*tape)
    assert session.step(0, *EMPTY)["equity"] == 10_000.0


def test_run_until_checks_the_tape_before_stop_bar(session, round_trip):
    with pytest.raises(ValueError, match=re.escape("command_ptr must have length n_bars + 1")):
        session.run_until(3, round_trip[0][:3], *round_trip[1:], False, False, False)
    with pytest.raises(ValueError, match=re.escape("stop_bar is outside the prepared market tape")):
        session.run_until(3, *round_trip, False, False, False)


@pytest.mark.parametrize("position, value, error, message", [
    (5, 1, TypeError, "'int' object is not an instance of 'bool'"),
    (7, None, TypeError, "'NoneType' object is not an instance of 'bool'"),
    (0, -1, OverflowError, "can't convert negative int to unsigned"),
], ids=["int wake_on_fill", "None _wake_on_liquidation", "negative stop_bar"])
def test_run_until_conversion_errors(session, round_trip, position, value, error, message):
    arguments = [2, *round_trip, True, True, False]
    arguments[position] = value
    with pytest.raises(error, match=re.escape(message)):
        session.run_until(*arguments)


def test_a_nan_margin_leaves_the_maxima_where_they_were(round_trip):
    session = native.ReactiveSessionCore(*market_arrays(closes=(100.0, 101.0, NAN)), *SETTINGS)
    result = session.run_until(2, *round_trip, False, False, False)
    assert (result["max_initial_margin"], result["max_maintenance_margin"]) == (50.5, 0.0)
    session.reset()
    assert np.isnan(session.run_tape_audit(*round_trip)["initial_margin"][2])


# ---- tape runs ---------------------------------------------------------------------------------------

AUDIT_KEYS = ["equity", "positions", "fees", "turnover", "initial_margin", "maintenance_margin", "fill_bar",
              "fill_order_id", "fill_side", "fill_qty", "fill_price", "fill_fee", "event_bar", "event_kind",
              "event_status", "event_order_id", "event_target_id", "total_fee", "total_turnover", "fill_count",
              "event_count", "rejected_count", "canceled_count", "max_initial_margin", "max_maintenance_margin"]


def score_fields(result):
    return {name: getattr(result, name) for name in SCORE_FIELDS}


def test_score_of_the_round_trip(session, round_trip):
    result = session.run_tape_score(*round_trip)
    assert type(result) is native.BatchedScoreResultCore
    assert score_fields(result) == {
        "final_equity": 10_002.593, "final_position": 0.0, "total_fee": 0.40700000000000003, "total_turnover": 407.0,
        "fill_count": 3, "event_count": 6, "rejected_count": 0, "canceled_count": 0, "max_initial_margin": 50.5,
        "max_maintenance_margin": 0.0, "bars": 3,
    }
    assert [type(getattr(result, name)) for name in SCORE_FIELDS] == [float] * 4 + [int] * 4 + [float] * 2 + [int]


def test_audit_of_the_round_trip(session, round_trip):
    result = session.run_tape_audit(*round_trip)
    assert list(result) == AUDIT_KEYS
    assert columns(result, AUDIT_KEYS[:17]) == {
        "equity": [10_000.0, 10_000.696, 10_002.593],
        "positions": [0.0, 1.0, 0.0],
        "fees": [0.0, 0.30400000000000005, 0.10300000000000001],
        "turnover": [0.0, 304.0, 103.0],
        "initial_margin": [0.0, 50.5, 0.0],
        "maintenance_margin": [0.0, 0.0, 0.0],
        "fill_bar": [1, 1, 2],
        "fill_order_id": [7, 8, 9],
        "fill_side": [1, -1, -1],
        "fill_qty": [2.0, 1.0, 1.0],
        "fill_price": [101.0, 102.0, 103.0],
        "fill_fee": [0.202, 0.10200000000000001, 0.10300000000000001],
        "event_bar": [1, 1, 1, 1, 2, 2],
        "event_kind": [0, 0, 2, 2, 0, 2],
        "event_status": [0, 0, 1, 1, 0, 1],
        "event_order_id": [7, 8, 7, 8, 9, 9],
        "event_target_id": [-1, -1, -1, -1, -1, -1],
    }
    assert {key: result[key] for key in AUDIT_KEYS[17:]} == {
        "total_fee": 0.40700000000000003, "total_turnover": 407.0, "fill_count": 3, "event_count": 6,
        "rejected_count": 0, "canceled_count": 0, "max_initial_margin": 50.5, "max_maintenance_margin": 0.0,
    }
    fees = 0.0
    for fee in result["fees"].tolist():
        fees += fee
    assert fees == result["total_fee"]


def test_empty_tape_keeps_the_capital(session):
    score = session.run_tape_score(*narrow_tape(3))
    assert score_fields(score) == {
        "final_equity": 10_000.0, "final_position": 0.0, "total_fee": 0.0, "total_turnover": 0.0, "fill_count": 0,
        "event_count": 0, "rejected_count": 0, "canceled_count": 0, "max_initial_margin": 0.0,
        "max_maintenance_margin": 0.0, "bars": 3,
    }
    session.reset()
    audit = session.run_tape_audit(*narrow_tape(3))
    assert [len(audit[key]) for key in AUDIT_KEYS[:17]] == [3] * 6 + [0] * 11


def test_a_second_run_needs_a_reset(session, round_trip):
    first = score_fields(session.run_tape_score(*round_trip))
    with pytest.raises(ValueError, match=re.escape(CLOCK)):
        session.run_tape_score(*round_trip)
    with pytest.raises(ValueError, match=re.escape("run_until must advance to a bar after the previous chunk")):
        session.run_until(2, *round_trip, False, False, False)
    session.reset()
    assert score_fields(session.run_tape_score(*round_trip)) == first


def test_a_stepped_session_refuses_a_tape_run(session, round_trip):
    session.step(0, *EMPTY)
    with pytest.raises(ValueError, match=re.escape(CLOCK)):
        session.run_tape_audit(*round_trip)
    assert session.step(1, *EMPTY)["equity"] == 10_000.0
