import contextlib
import math

import numpy as np
import pytest

import _corvane_native as native
from market_fixtures import full_market, market_arrays, session_on

CLOCK = "FullReactiveSessionCore.step must be called once per consecutive bar"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
OUT_OF_RANGE = "out of range integral type conversion attempted"
N_BARS = 8
N_SYMBOLS = 2
CLOSES = [[100.0, 10.0], [101.0, 11.0], [103.0, 12.0], [102.0, 11.5], [105.0, 12.5], [107.0, 13.0], [106.0, 12.0],
          [108.0, 14.0]]

# Market orders fill at the close of the bar whose signal asks for them, moved by the 0.0005 slippage:
# long 2 at 101 x 1.0005 = 101.0505 (bar 1), flat at 105 x 0.9995 = 104.9475 (bar 4), fee 0.001.
LONG_THEN_FLAT = [0.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0]
LONG_TURNOVER = 2 * 101.0505 + 2 * 104.9475
LONG_EQUITY = 10_000.0 + 2 * (104.9475 - 101.0505) - 0.001 * LONG_TURNOVER
FLAT = [0.0] * N_BARS

SCORE_KEYS = ["final_equity", "final_positions", "total_fee", "total_turnover", "total_funding", "fill_count",
              "event_count", "rejected_count", "canceled_count", "max_initial_margin", "max_maintenance_margin",
              "liquidated", "liquidation_bar", "liquidation_reason", "bars"]
HEADER_KEYS = ["strategy_ir_version", "strategy_ir_fingerprint", "strategy_ir_kind", "strategy_ir_command_count",
               "python_callbacks", "boundary_calls"]
PATH_KEYS = ["equity", "positions", "fees", "turnover", "funding", "initial_margin", "maintenance_margin"]
DETAIL_KEYS = ["fill_bar", "fill_order_id", "fill_symbol", "fill_side", "fill_qty", "fill_price", "fill_fee",
               "fill_reason", "fill_ambiguity", "event_bar", "event_kind", "event_status", "event_order_id",
               "event_target_id", "event_symbol", "event_reject_code"]
IR_SCORE_KEYS = SCORE_KEYS + HEADER_KEYS
IR_COMPACT_KEYS = IR_SCORE_KEYS + PATH_KEYS
IR_AUDIT_KEYS = IR_COMPACT_KEYS + DETAIL_KEYS
RUNS = [("run_ir_score", IR_SCORE_KEYS), ("run_ir_compact", IR_COMPACT_KEYS), ("run_ir_audit", IR_AUDIT_KEYS)]

COLUMN_KEYS = ["scenario_id", "status", "final_equity", "total_fee", "total_funding", "turnover", "fill_count",
               "rejected_count", "liquidated", "error"]
BATCH_SCALAR_KEYS = ["scenario_count", "shared_market_copies_per_scenario", "shared_market_bytes",
                     "audit_materialized"]
WORKER_KEYS = ["requested_workers", "actual_workers", "chunk_size"]
FOLD_KEYS = ["fold_id", "warmup_start", "train_start", "train_end", "test_start", "test_end", "execution_bars",
             "market_windows_created", "fold_market_window_bytes", "fold_market_view_bytes", "source_market_bytes",
             "market_view_shared"]
BATCH_KEYS = COLUMN_KEYS + BATCH_SCALAR_KEYS + HEADER_KEYS + WORKER_KEYS
FOLD_BATCH_KEYS = COLUMN_KEYS + BATCH_SCALAR_KEYS + HEADER_KEYS + FOLD_KEYS + WORKER_KEYS
MARKET_BYTES = N_BARS * (48 * N_SYMBOLS + 9)


@pytest.fixture
def prepared():
    return full_market(CLOSES)


def fresh(prepared):
    return session_on(prepared, fee_rate=0.001, leverage=5.0, slippage_rate=0.0005)


def program(kind=0, **kwargs):
    kwargs.setdefault("quantity", 2.0)
    kwargs.setdefault("threshold", 0.5)
    return native.NativeStrategyProgramCore(kind, **kwargs)


def signal(values=LONG_THEN_FLAT):
    return np.array(values, dtype=np.float64)


@contextlib.contextmanager
def raises_exactly(kind, message):
    """Expects `kind` whose message (notes aside) is exactly `message`."""
    with pytest.raises(kind) as caught:
        yield caught
    assert str(caught.value) == message


def score_part(result):
    return {key: result[key] for key in SCORE_KEYS}


def no_command_bar(session):
    empty_codes = np.zeros((0, 16), dtype=np.int64)
    empty_values = np.zeros((0, 3), dtype=np.float64)
    return empty_codes, empty_values, np.zeros(0, dtype=np.int64)


# ---- single runs: dictionaries ------------------------------------------------------------------------

def test_key_counts():
    assert (len(IR_SCORE_KEYS), len(IR_COMPACT_KEYS), len(IR_AUDIT_KEYS)) == (21, 28, 44)
    assert (len(BATCH_KEYS), len(FOLD_BATCH_KEYS)) == (23, 35)


@pytest.mark.parametrize("method, keys", RUNS, ids=[r[0] for r in RUNS])
def test_run_dictionary_keys_in_order(prepared, method, keys):
    result = getattr(fresh(prepared), method)(program(), signal())
    assert list(result) == keys


def test_score_dictionary_figures(prepared):
    prog = program()
    result = fresh(prepared).run_ir_score(prog, signal())
    assert result["final_equity"] == pytest.approx(LONG_EQUITY, rel=1e-14)
    assert result["final_positions"] == [0.0, 0.0]
    assert result["total_turnover"] == pytest.approx(LONG_TURNOVER, rel=1e-14)
    assert result["total_fee"] == pytest.approx(0.001 * LONG_TURNOVER, rel=1e-14)
    assert result["total_funding"] == 0.0
    assert (result["fill_count"], result["event_count"], result["rejected_count"], result["canceled_count"]) == \
        (2, 4, 0, 0)
    assert result["max_initial_margin"] == pytest.approx(2 * 103.0 / 5.0, rel=1e-14)
    assert (result["liquidated"], result["liquidation_bar"], result["liquidation_reason"]) == (False, -1, 0)
    assert result["bars"] == N_BARS
    assert [result[key] for key in HEADER_KEYS] == [1, prog.fingerprint, "signal_target", 2, 0, 1]


def test_audit_dictionary_rows(prepared):
    result = fresh(prepared).run_ir_audit(program(), signal())
    assert result["fill_bar"] == [1, 4]
    assert result["fill_side"] == [1, -1]
    assert result["fill_qty"] == [2.0, 2.0]
    assert result["fill_price"] == pytest.approx([101.0505, 104.9475], rel=1e-14)
    assert result["event_bar"] == [1, 1, 4, 4]
    assert all(type(value) is int for value in result["fill_order_id"] + result["event_kind"])
    assert len(result["equity"]) == N_BARS
    assert len(result["positions"]) == N_BARS * N_SYMBOLS
    assert result["positions"][2:4] == [2.0, 0.0]
    assert len(result["final_positions"]) == N_SYMBOLS
    assert result["equity"][-1] == result["final_equity"]


def test_profiles_agree_on_scores(prepared):
    session = fresh(prepared)
    results = []
    for method, _ in RUNS:
        session.reset()
        results.append(getattr(session, method)(program(), signal()))
    assert score_part(results[0]) == score_part(results[1]) == score_part(results[2])
    assert results[1]["equity"] == results[2]["equity"]


def test_parameters_none_and_omitted_use_the_programs_own(prepared):
    prog = program()
    omitted = fresh(prepared).run_ir_score(prog, signal())
    assert fresh(prepared).run_ir_score(prog, signal(), None) == omitted
    assert fresh(prepared).run_ir_score(prog, signal(), parameters=np.array([2.0, 0.5, 0.0, 0.0])) == omitted
    doubled = fresh(prepared).run_ir_score(prog, signal(), parameters=np.array([4.0, 0.5, 0.0, 0.0]))
    assert doubled["total_turnover"] == pytest.approx(2 * LONG_TURNOVER, rel=1e-14)
    assert doubled["strategy_ir_fingerprint"] == prog.fingerprint


def test_program_on_second_symbol(prepared):
    result = fresh(prepared).run_ir_compact(program(symbol_id=1), signal())
    assert result["positions"][2:4] == [0.0, 2.0]
    assert result["fill_count"] == 2


# ---- single runs: failures in the order they are checked ----------------------------------------------

def strided(values):
    doubled = np.repeat(np.asarray(values, dtype=np.float64), 2)
    return doubled[::2]


def nan_at(index):
    values = list(LONG_THEN_FLAT)
    values[index] = math.nan
    return np.array(values)


RUN_FAILURES = [
    pytest.param(lambda: (program(), ), {}, TypeError, "FullReactiveSessionCore.run_ir_score() missing 1 required positional argument: 'signal'",
                 None, id="missing-signal"),
    pytest.param(lambda: (program(), signal(), None, 1), {}, TypeError,
                 "FullReactiveSessionCore.run_ir_score() takes from 2 to 3 positional arguments but 4 were given", None, id="surplus-argument"),
    pytest.param(lambda: (3, signal().astype(np.float32)), {}, TypeError,
                 "'int' object is not an instance of 'NativeStrategyProgramCore'", "program", id="program-first"),
    pytest.param(lambda: (program(), signal().astype(np.float32), np.zeros(3, dtype=np.float32)), {}, TypeError,
                 "'ndarray' object is not an instance of 'ndarray'", "signal", id="signal-float32"),
    pytest.param(lambda: (program(), signal().reshape(2, 4)), {}, TypeError,
                 "'ndarray' object is not an instance of 'ndarray'", "signal", id="signal-2d"),
    pytest.param(lambda: (program(), [0.0] * N_BARS), {}, TypeError,
                 "'list' object is not an instance of 'ndarray'", "signal", id="signal-list"),
    pytest.param(lambda: (program(), signal()), {"parameters": np.zeros(4, dtype=np.float32)}, TypeError,
                 "'ndarray' object is not an instance of 'ndarray'", "parameters", id="parameters-float32"),
    pytest.param(lambda: (program(), strided(LONG_THEN_FLAT)), {}, TypeError, NOT_CONTIGUOUS, "signal",
                 id="signal-strided"),
    pytest.param(lambda: (program(), signal(), strided([1.0, 0.5, 0.0, 0.0])), {}, TypeError, NOT_CONTIGUOUS,
                 "parameters", id="parameters-strided"),
    pytest.param(lambda: (program(symbol_id=N_SYMBOLS), np.zeros(0)), {}, ValueError,
                 "native strategy IR symbol_id is outside prepared market", None, id="symbol-before-compile"),
    pytest.param(lambda: (program(), np.zeros(0)), {}, ValueError,
                 "strategy IR signals and close tape must have the same nonzero length", None, id="empty-signal"),
    pytest.param(lambda: (program(), np.zeros(N_BARS - 1)), {}, ValueError,
                 "strategy IR signals and close tape must have the same nonzero length", None, id="short-signal"),
    pytest.param(lambda: (program(), np.zeros(N_BARS + 1)), {}, ValueError,
                 "strategy IR signals and close tape must have the same nonzero length", None, id="long-signal"),
    pytest.param(lambda: (program(), nan_at(3)), {}, ValueError, "strategy IR market inputs are invalid", None,
                 id="nan-signal"),
    pytest.param(lambda: (program(), signal([0.0, math.inf] + [0.0] * 6)), {}, ValueError, "strategy IR market inputs are invalid",
                 None, id="infinite-signal"),
    pytest.param(lambda: (program(), signal(), np.array([1.0, 0.5, 0.0])), {}, ValueError,
                 "strategy parameter row has an unsupported width", None, id="row-of-three"),
    pytest.param(lambda: (program(), signal(), np.array([1.0, 0.5, 0.0, 0.0, 0.0])), {}, ValueError,
                 "strategy parameter row has an unsupported width", None, id="row-of-five"),
    pytest.param(lambda: (program(), signal(), np.array([1.0, math.nan, 0.0, 0.0])), {}, ValueError,
                 "strategy parameter row must be finite", None, id="row-not-finite"),
    pytest.param(lambda: (program(), signal(), np.array([0.0, 0.5, 0.0, 0.0])), {}, ValueError,
                 "strategy parameters must be finite with quantity > 0 and threshold >= 0", None, id="row-quantity"),
    pytest.param(lambda: (program(3, take_profit_pct=0.1, stop_loss_pct=0.1), signal(),
                          np.array([1.0, 0.5, 0.0, 0.1])), {}, ValueError,
                 "fixed bracket requires positive take-profit and stop-loss percentages", None, id="row-bracket"),
    pytest.param(lambda: (program(1), signal([0.0, 0.5] + [0.0] * 6)), {}, ValueError,
                 "grid_level signal values must be structural integers", None, id="grid-fraction"),
    pytest.param(lambda: (program(3, take_profit_pct=0.1, stop_loss_pct=0.1, max_commands_per_bar=2), signal()), {},
                 ValueError, "strategy IR commands per bar resource limit 2 exceeded", None, id="commands-per-bar"),
]


@pytest.mark.parametrize("make_args, kwargs, kind, message, parameter", RUN_FAILURES)
def test_run_ir_failures(prepared, make_args, kwargs, kind, message, parameter):
    session = fresh(prepared)
    with raises_exactly(kind, message) as caught:
        session.run_ir_score(*make_args(), **kwargs)
    if parameter is not None:
        assert caught.value.__notes__ == [f"while processing '{parameter}'"]
    # Nothing ran: the session still starts at bar 0.
    assert session.run_ir_score(program(), signal())["final_equity"] == pytest.approx(LONG_EQUITY, rel=1e-14)


def test_second_run_needs_a_reset(prepared):
    session = fresh(prepared)
    first = session.run_ir_score(program(), signal())
    with raises_exactly(ValueError, CLOCK):
        session.run_ir_compact(program(), signal())
    session.reset()
    assert score_part(session.run_ir_score(program(), signal())) == score_part(first)


def test_run_after_a_step_fails_on_its_first_bar(prepared):
    session = fresh(prepared)
    session.step(0, *no_command_bar(session))
    with raises_exactly(ValueError, CLOCK):
        session.run_ir_audit(program(), signal())


def test_audit_rows_are_bounded():
    # Every bar flips between long and short: one fill and two events per bar.
    bars = 90_000
    closes = 100.0 + np.arange(bars, dtype=np.float64) % 7
    session = session_on(full_market(closes), leverage=100.0, initial_capital=1e9)
    flips = np.where(np.arange(bars) % 2 == 0, 1.0, -1.0)
    result = session.run_ir_audit(program(quantity=1.0), flips)
    fills = len(result["fill_bar"])
    events = len(result["event_bar"])
    assert fills + events == 250_000
    assert all(len(result[key]) == fills for key in DETAIL_KEYS[:9])
    assert all(len(result[key]) == events for key in DETAIL_KEYS[9:])
    assert result["fill_count"] + result["event_count"] > 250_000


# ---- batches ------------------------------------------------------------------------------------------

def batch_signals():
    return np.array([FLAT, LONG_THEN_FLAT, LONG_THEN_FLAT, nan_at(2)], dtype=np.float64)


def batch_parameters():
    return np.array([[2.0, 0.5, 0.0, 0.0], [2.0, 0.5, 0.0, 0.0], [4.0, 0.5, 0.0, 0.0], [2.0, 0.5, 0.0, 0.0]])


def test_batch_dictionary_keys_in_order(prepared):
    session = fresh(prepared)
    assert list(session.run_ir_batch_score(program(), batch_signals())) == BATCH_KEYS
    assert list(session.run_ir_fold_batch_score(program(), batch_signals(), 0, 0, 1, 3, 3, 7)) == FOLD_BATCH_KEYS


def test_batch_scores_on_the_small_market(prepared):
    prog = program()
    result = fresh(prepared).run_ir_batch_score(prog, batch_signals(), batch_parameters(), workers=3)
    columns = {key: result[key] for key in COLUMN_KEYS}
    assert {key: value.dtype.name for key, value in columns.items() if key != "error"} == {
        "scenario_id": "uint32", "status": "uint16", "final_equity": "float64", "total_fee": "float64",
        "total_funding": "float64", "turnover": "float64", "fill_count": "uint64", "rejected_count": "uint64",
        "liquidated": "bool"}
    assert result["scenario_id"].tolist() == [0, 1, 2, 3]
    assert result["status"].tolist() == [0, 0, 0, 1]
    np.testing.assert_allclose(result["final_equity"][:3],
                               [10_000.0, LONG_EQUITY, 10_000.0 + 2 * (LONG_EQUITY - 10_000.0)], rtol=1e-14)
    np.testing.assert_allclose(result["turnover"][:3], [0.0, LONG_TURNOVER, 2 * LONG_TURNOVER], rtol=1e-14)
    np.testing.assert_allclose(result["total_fee"][:3], [0.0, 0.001 * LONG_TURNOVER, 0.002 * LONG_TURNOVER],
                               rtol=1e-14)
    assert np.isnan(result["final_equity"][3]) and np.isnan(result["total_fee"][3])
    assert np.isnan(result["total_funding"][3]) and np.isnan(result["turnover"][3])
    assert result["total_funding"][:3].tolist() == [0.0, 0.0, 0.0]
    assert result["fill_count"].tolist() == [0, 2, 2, 0]
    assert result["rejected_count"].tolist() == [0, 0, 0, 0]
    assert result["liquidated"].tolist() == [False] * 4
    assert result["error"] == [None, None, None, "native strategy IR signal must be finite"]
    assert [result[key] for key in BATCH_SCALAR_KEYS] == [4, 0, MARKET_BYTES, False]
    assert [result[key] for key in HEADER_KEYS] == [1, prog.fingerprint, "signal_target", 0, 0, 1]
    assert [result[key] for key in WORKER_KEYS] == [3, 3, 256]
    assert result["shared_market_bytes"] == prepared.prepared_bytes


def test_batch_rows_equal_single_runs(prepared):
    result = fresh(prepared).run_ir_batch_score(program(), batch_signals()[:3], batch_parameters()[:3])
    for i in range(3):
        single = fresh(prepared).run_ir_score(program(), batch_signals()[i], batch_parameters()[i])
        assert result["final_equity"][i] == single["final_equity"]
        assert result["total_fee"][i] == single["total_fee"]
        assert result["turnover"][i] == single["total_turnover"]
        assert result["fill_count"][i] == single["fill_count"]


def many_scenarios(count=11):
    rng = np.random.default_rng(7)
    signals = rng.choice([-1.0, 0.0, 1.0], size=(count, N_BARS))
    signals[4, 5] = math.nan
    parameters = np.column_stack([1.0 + np.arange(count) % 3, np.full(count, 0.5), np.zeros(count), np.zeros(count)])
    return signals, parameters


FLOAT_COLUMNS = ["final_equity", "total_fee", "total_funding", "turnover"]


def assert_same_columns(result, reference):
    """Every column equal, NaN matching NaN."""
    for key in COLUMN_KEYS:
        if key in FLOAT_COLUMNS:
            np.testing.assert_array_equal(result[key], reference[key])
        elif key == "error":
            assert result[key] == reference[key]
        else:
            assert result[key].tolist() == reference[key].tolist(), key


@pytest.mark.parametrize("workers, chunk_size", [(2, 256), (3, 1), (4, 2), (11, 3), (64, 256)],
                         ids=lambda value: str(value))
def test_batch_results_do_not_depend_on_threads(prepared, workers, chunk_size):
    signals, parameters = many_scenarios()
    session = fresh(prepared)
    reference = session.run_ir_batch_score(program(), signals, parameters, workers=1)
    result = session.run_ir_batch_score(program(), signals, parameters, workers=workers, chunk_size=chunk_size)
    assert_same_columns(result, reference)
    assert result["status"].tolist().count(1) == 1
    assert result["actual_workers"] == min(workers, 11)
    folded = session.run_ir_fold_batch_score(program(), signals, 0, 0, 1, 2, 2, 8, parameters, workers=workers,
                                             chunk_size=chunk_size)
    assert_same_columns(folded, session.run_ir_fold_batch_score(program(), signals, 0, 0, 1, 2, 2, 8, parameters))


def test_batch_fortran_order_reads_like_c_order(prepared):
    signals, parameters = many_scenarios()
    session = fresh(prepared)
    assert_same_columns(
        session.run_ir_batch_score(program(), np.asfortranarray(signals), np.asfortranarray(parameters)),
        session.run_ir_batch_score(program(), signals, parameters))


def test_batch_fail_fast_fails_on_the_first_bad_scenario(prepared):
    with raises_exactly(ValueError, "native strategy IR signal must be finite"):
        fresh(prepared).run_ir_batch_score(program(), batch_signals(), fail_fast=True)
    parameters = batch_parameters()
    parameters[1, 0] = math.inf
    with raises_exactly(ValueError, "native strategy IR parameters have an unsupported shape"):
        fresh(prepared).run_ir_batch_score(program(), batch_signals(), parameters, workers=2, fail_fast=True)
    result = fresh(prepared).run_ir_batch_score(program(), batch_signals(), parameters)
    assert result["status"].tolist() == [0, 1, 0, 1]
    assert result["error"][1] == "native strategy IR parameters have an unsupported shape"


def test_batch_rows_of_failed_runs(prepared):
    # Timestamps that go back in time are refused by every run, not by binding.
    arrays = market_arrays(CLOSES)
    arrays[0] = arrays[0][::-1].copy()
    session = fresh(native.FullPreparedMarketCore(*arrays))
    result = session.run_ir_batch_score(program(), batch_signals(), workers=2)
    assert result["status"].tolist() == [2, 2, 2, 1]
    assert result["error"] == ["native metric timestamps must be monotonic"] * 3 + [
        "native strategy IR signal must be finite"]
    assert np.isnan(result["final_equity"]).all()
    assert result["fill_count"].tolist() == [0, 0, 0, 0]
    with raises_exactly(ValueError, "native strategy IR signal must be finite"):
        session.run_ir_batch_score(program(), batch_signals(), fail_fast=True)
    with raises_exactly(ValueError, "native metric timestamps must be monotonic"):
        session.run_ir_batch_score(program(), batch_signals()[:3], fail_fast=True)


def test_batch_of_no_scenarios(prepared):
    result = fresh(prepared).run_ir_batch_score(program(), np.zeros((0, N_BARS)), workers=4, chunk_size=1)
    assert all(len(result[key]) == 0 for key in COLUMN_KEYS)
    assert result["error"] == []
    assert (result["scenario_count"], result["requested_workers"], result["actual_workers"]) == (0, 4, 1)


def test_batch_reports_requested_and_actual_workers(prepared):
    result = fresh(prepared).run_ir_batch_score(program(), batch_signals()[:3], workers=8, chunk_size=5)
    assert [result[key] for key in WORKER_KEYS] == [8, 3, 5]


def test_batch_leaves_the_session_as_it_was(prepared):
    session = fresh(prepared)
    reference = fresh(prepared).run_ir_batch_score(program(), batch_signals())
    session.step(0, *no_command_bar(session))
    session.step(1, *no_command_bar(session))
    counters = session.order_arena_counters()
    assert_same_columns(session.run_ir_batch_score(program(), batch_signals()), reference)
    assert session.order_arena_counters() == counters
    # The session's clock did not move: its next bar is still 2.
    assert session.step(2, *no_command_bar(session))["equity"] == 10_000.0


BATCH_FAILURES = [
    pytest.param(lambda: (program(), signal()), {}, TypeError, "'ndarray' object is not an instance of 'ndarray'",
                 "signals", id="signals-1d"),
    pytest.param(lambda: (program(), batch_signals().astype(np.float32)), {}, TypeError,
                 "'ndarray' object is not an instance of 'ndarray'", "signals", id="signals-float32"),
    pytest.param(lambda: (program(), batch_signals()), {"parameters": batch_parameters()[0]}, TypeError,
                 "'ndarray' object is not an instance of 'ndarray'", "parameters", id="parameters-1d"),
    pytest.param(lambda: (program(), batch_signals()), {"workers": -1}, OverflowError, "can't convert negative int to unsigned",
                 "workers",
                 id="workers-negative"),
    pytest.param(lambda: (program(), batch_signals()), {"chunk_size": 1.5}, TypeError,
                 "'float' object cannot be interpreted as an integer", "chunk_size", id="chunk-size-float"),
    pytest.param(lambda: (program(), batch_signals()), {"fail_fast": 1}, TypeError,
                 "'int' object is not an instance of 'bool'", "fail_fast", id="fail-fast-int"),
    pytest.param(lambda: (program(), np.zeros((4, N_BARS + 1))), {"workers": 0}, ValueError,
                 "native IR signal matrix must have shape (scenarios, prepared_market_bars)", None,
                 id="signals-shape-first"),
    pytest.param(lambda: (program(), np.zeros((16, N_BARS))[::4]), {}, TypeError, NOT_CONTIGUOUS, "signals",
                 id="signals-strided"),
    pytest.param(lambda: (program(), batch_signals(), np.zeros((4, 3))), {}, ValueError,
                 "native IR parameter matrix must have shape (scenarios, 4)", None, id="parameters-width"),
    pytest.param(lambda: (program(), batch_signals(), np.zeros((5, 4))), {}, ValueError,
                 "native IR parameter matrix must have shape (scenarios, 4)", None, id="parameters-rows"),
    pytest.param(lambda: (program(symbol_id=N_SYMBOLS), batch_signals()), {"workers": 0}, ValueError,
                 "strategy program symbol is outside prepared market", None, id="symbol-outside"),
    pytest.param(lambda: (program(), batch_signals()), {"workers": 0}, ValueError,
                 "batch workers and chunk_size must be > 0", None, id="workers-zero"),
    pytest.param(lambda: (program(), batch_signals()), {"chunk_size": 0}, ValueError,
                 "batch workers and chunk_size must be > 0", None, id="chunk-size-zero"),
    pytest.param(lambda: (program(), np.zeros((0, N_BARS))), {"workers": 0}, ValueError,
                 "batch workers and chunk_size must be > 0", None, id="workers-zero-without-scenarios"),
]


@pytest.mark.parametrize("make_args, kwargs, kind, message, parameter", BATCH_FAILURES)
def test_batch_failures(prepared, make_args, kwargs, kind, message, parameter):
    with raises_exactly(kind, message) as caught:
        fresh(prepared).run_ir_batch_score(*make_args(), **kwargs)
    if parameter is not None:
        assert caught.value.__notes__ == [f"while processing '{parameter}'"]


# ---- fold batches -------------------------------------------------------------------------------------

def test_fold_batch_scores_only_the_test_window(prepared):
    signals = np.array([LONG_THEN_FLAT, [0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0], LONG_THEN_FLAT])
    signals[0, 1] = math.nan  # before the test window: never read
    signals[2, 6] = math.nan  # inside it: fails the scenario
    result = fresh(prepared).run_ir_fold_batch_score(program(), signals, 9, 0, 1, 2, 3, 7, workers=2)
    assert [result[key] for key in FOLD_KEYS] == [9, 0, 1, 2, 3, 7, 4, 0, 0, 4 * (48 * N_SYMBOLS + 9),
                                                  MARKET_BYTES, True]
    assert result["shared_market_bytes"] == result["source_market_bytes"]
    assert result["status"].tolist() == [0, 0, 1]
    assert result["error"] == [None, None, "native strategy IR signal must be finite"]
    # Each scenario equals a run on a market holding only the window's bars, with the signal cut to them.
    window = fresh(full_market(CLOSES[3:7]))
    for i in range(2):
        single = window.run_ir_score(program(), signals[i, 3:7].copy())
        window.reset()
        assert result["final_equity"][i] == single["final_equity"]
        assert result["fill_count"][i] == single["fill_count"]
    # Scenario 1 buys at bar 4 (window bar 1) and sells at bar 5: 2 x (107 x 0.9995 - 105 x 1.0005).
    bought, sold = 105.0 * 1.0005, 107.0 * 0.9995
    assert result["final_equity"][1] == pytest.approx(10_000.0 + 2 * (sold - bought) - 0.002 * (sold + bought),
                                                      rel=1e-14)


def test_fold_test_end_may_reach_the_last_bar(prepared):
    result = fresh(prepared).run_ir_fold_batch_score(program(), batch_signals(), 0, 0, 0, 1, 1, N_BARS)
    assert result["execution_bars"] == N_BARS - 1


FOLD_FAILURES = [
    pytest.param((0, 0, 1, 3, 3, N_BARS + 1), {}, ValueError,
                 "fold plan is not causal or exceeds the prepared market tape", None, id="test-end-beyond"),
    pytest.param((0, 0, 1, 3, 5, 5), {}, ValueError, "fold plan is not causal or exceeds the prepared market tape",
                 None, id="empty-test"),
    pytest.param((0, 0, 1, 4, 3, 6), {}, ValueError, "fold plan is not causal or exceeds the prepared market tape",
                 None, id="train-end-after-test-start"),
    pytest.param((0, 0, 2, 2, 3, 6), {}, ValueError, "fold plan is not causal or exceeds the prepared market tape",
                 None, id="empty-train"),
    pytest.param((0, 2, 1, 3, 3, 6), {}, ValueError, "fold plan is not causal or exceeds the prepared market tape",
                 None, id="warmup-after-train-start"),
    pytest.param((-1, 0, 1, 3, 3, 6), {}, OverflowError, OUT_OF_RANGE, "fold_id", id="fold-id-negative"),
    pytest.param((0, 0, 1, 3, 3, 2 ** 32), {}, OverflowError, OUT_OF_RANGE, "test_end", id="test-end-too-large"),
    pytest.param((0, 0, 1, 3, 3, 6), {"parameters": np.zeros((4, 5))}, ValueError,
                 "native IR fold parameter matrix must have shape (scenarios, 4)", None, id="parameters-shape"),
    pytest.param((0, 0, 1, 3, 3, 6), {"chunk_size": 0}, ValueError, "batch workers and chunk_size must be > 0",
                 None, id="chunk-size-zero"),
]


@pytest.mark.parametrize("fold, kwargs, kind, message, parameter", FOLD_FAILURES)
def test_fold_batch_failures(prepared, fold, kwargs, kind, message, parameter):
    with raises_exactly(kind, message) as caught:
        fresh(prepared).run_ir_fold_batch_score(program(), batch_signals(), *fold, **kwargs)
    if parameter is not None:
        assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_fold_signal_shape_is_checked_before_the_fold(prepared):
    with raises_exactly(ValueError, "native IR fold signal matrix must have shape (scenarios, prepared_market_bars)"):
        fresh(prepared).run_ir_fold_batch_score(program(), np.zeros((2, N_BARS - 1)), 0, 0, 1, 3, 3, N_BARS + 5)
    with raises_exactly(ValueError, "fold plan is not causal or exceeds the prepared market tape"):
        fresh(prepared).run_ir_fold_batch_score(program(), batch_signals(), 0, 0, 1, 3, 3, N_BARS + 1,
                                                parameters=np.zeros((1, 4)))
