import math
import re

import numpy as np
import pytest
from gil_probe import long_switch_interval, run_beside_spinner  # noqa: F401 (fixture)

import _corvane_native
from _corvane_native import run_fill_replay_v2_native

SUMMARY_KEYS = [
    "engine", "canonical_trace_schema", "output_profile",
    "final_cash", "final_equity", "total_realized_pnl", "total_fees", "total_funding", "initial_margin",
    "maintenance_margin", "available_equity", "liquidated", "liquidation_state", "accepted_fill_count",
    "rejected_fill_count", "accepted_funding_count", "rejected_funding_count", "account_fingerprint",
    "trace_fingerprint",
]
PATH_KEYS = [
    "n_bars", "n_symbols", "equity", "cash", "fees_paid", "funding_paid", "initial_margin_path",
    "maintenance_margin_path", "available_equity_path", "liquidation_state_path", "positions", "average_entries",
]
TRACE_COLUMNS = {
    "trace_sequence": np.uint64,
    "trace_bar_index": np.int64,
    "trace_event_timestamp_ns": np.int64,
    "trace_effective_timestamp_ns": np.int64,
    "trace_event_kind": np.uint16,
    "trace_symbol": np.int64,
    "trace_reason_code": np.int32,
    "trace_order_status_code": np.int32,
    "trace_qty": np.float64,
    "trace_price": np.float64,
    "trace_fee": np.float64,
    "trace_cash_before": np.float64,
    "trace_cash_after": np.float64,
    "trace_position_before": np.float64,
    "trace_position_after": np.float64,
    "trace_realized_pnl_before": np.float64,
    "trace_realized_pnl_after": np.float64,
    "trace_initial_margin_before": np.float64,
    "trace_initial_margin_after": np.float64,
    "trace_maintenance_margin_before": np.float64,
    "trace_maintenance_margin_after": np.float64,
    "trace_state_hash_before": np.uint64,
    "trace_state_hash_after": np.uint64,
    "trace_state_hash_before_present": np.bool_,
    "trace_state_hash_after_present": np.bool_,
}
AUDIT_KEYS = [*SUMMARY_KEYS, *PATH_KEYS, "trace_rows", *TRACE_COLUMNS]

FILL_COLUMNS = [
    "fill_bar", "fill_sequence", "fill_event_id", "fill_symbol", "fill_signed_qty", "fill_price", "fill_fee",
]
FUNDING_COLUMNS = ["funding_bar", "funding_sequence", "funding_event_id", "funding_symbol", "funding_rate"]


def fills(*rows):
    """Fill table from (bar, sequence, event_id, symbol, qty, price, fee) rows."""
    columns = list(zip(*rows)) if rows else [()] * 7
    dtypes = [np.int64, np.int64, np.uint64, np.int64, np.float64, np.float64, np.float64]
    return {name: np.array(column, dtype=dtype) for name, column, dtype in zip(FILL_COLUMNS, columns, dtypes)}


def funding(*rows):
    """Funding table from (bar, sequence, event_id, symbol, rate) rows."""
    columns = list(zip(*rows)) if rows else [()] * 5
    dtypes = [np.int64, np.int64, np.uint64, np.int64, np.float64]
    return {name: np.array(column, dtype=dtype) for name, column, dtype in zip(FUNDING_COLUMNS, columns, dtypes)}


def worked_example(**overrides):
    """Two symbols over three bars: a buy, a sell that flips the position, and one funding event."""
    arguments = {
        "timestamps_ns": np.array([10, 20, 30], dtype=np.int64),
        "marks": np.array([[100.0, 50.0], [101.0, 49.0], [99.0, 51.0]]),
        "contract_sizes": np.array([1.0, 1.0]),
        "leverages": np.array([10.0, 10.0]),
        "initial_capital": 1000.0,
        "maintenance_ratio": 0.05,
        **fills((0, 0, 1, 0, 2.0, 100.0, 0.5), (1, 0, 2, 0, -3.0, 101.0, 0.5)),
        **funding((1, 0, 7, 0, 0.001)),
    }
    arguments.update(overrides)
    return arguments


def replay(**overrides):
    return run_fill_replay_v2_native(**worked_example(**overrides))


def test_worked_example_reproduces_its_fingerprints_and_paths():
    result = replay()
    assert result["account_fingerprint"] == "f867e0428fdddf4a38a120dbcb223e5f"
    assert result["trace_fingerprint"] == "7e48ff172dced03db3a98b8237a4264c"
    assert result["trace_event_kind"].tolist() == [1, 11, 25, 1, 11, 2, 25, 1, 25]
    np.testing.assert_allclose(result["cash"], [999.5, 1001.101, 1001.101])
    np.testing.assert_allclose(result["equity"], [999.5, 1001.101, 1003.101])
    np.testing.assert_allclose(result["available_equity_path"], [979.5, 991.001, 993.201])
    np.testing.assert_allclose(result["positions"], [2, 0, -1, 0, -1, 0])
    assert result["trace_symbol"].tolist() == [-1, 0, -1, -1, 0, 0, -1, -1, -1]
    assert result["engine"].startswith("fill_replay_v2_")
    assert result["canonical_trace_schema"] == "canonical-trace-v2"
    assert (result["accepted_fill_count"], result["accepted_funding_count"]) == (2, 1)
    assert result["liquidated"] is False
    assert result["liquidation_state"] == 0


@pytest.mark.parametrize(
    "profile, name, keys",
    [
        pytest.param(0, "score", SUMMARY_KEYS, id="score-19-keys"),
        pytest.param(1, "compact", [*SUMMARY_KEYS, *PATH_KEYS], id="compact-31-keys"),
        pytest.param(2, "audit", AUDIT_KEYS, id="audit-57-keys"),
    ],
)
def test_output_profiles_have_their_keys_in_order(profile, name, keys):
    result = replay(output_profile=profile)
    assert list(result) == keys
    assert len(result) == {0: 19, 1: 31, 2: 57}[profile]
    assert result["output_profile"] == name


def test_score_profile_builds_no_array():
    result = replay(output_profile=0)
    assert not any(isinstance(value, np.ndarray) for value in result.values())


def test_profiles_agree_on_shared_keys_and_fingerprints():
    score, compact, audit = (replay(output_profile=profile) for profile in (0, 1, 2))
    assert score["trace_fingerprint"] == audit["trace_fingerprint"] == compact["trace_fingerprint"]
    for key in SUMMARY_KEYS[3:]:
        assert score[key] == compact[key] == audit[key], key
    for key in PATH_KEYS[2:]:
        np.testing.assert_array_equal(compact[key], audit[key])


def test_arrays_are_handed_over_without_copying():
    result = replay()
    arrays = {key: value for key, value in result.items() if isinstance(value, np.ndarray)}
    assert len(arrays) == 10 + 25
    for key, array in arrays.items():
        assert array.ndim == 1, key
        assert not array.flags.owndata, key
        assert array.flags.writeable, key
        assert array.base is not None and not isinstance(array.base, np.ndarray), key
        assert type(array.base).__name__ == "NativeVectorOwner", key


def test_array_dtypes_and_lengths():
    result = replay()
    rows = result["trace_rows"]
    assert rows == 9
    for key, dtype in TRACE_COLUMNS.items():
        assert result[key].dtype == dtype, key
        assert len(result[key]) == rows, key
    for key in ["equity", "cash", "fees_paid", "funding_paid", "initial_margin_path", "maintenance_margin_path",
                "available_equity_path"]:
        assert result[key].dtype == np.float64 and len(result[key]) == 3, key
    assert result["liquidation_state_path"].dtype == np.int32
    assert len(result["positions"]) == len(result["average_entries"]) == 3 * 2
    assert np.isnan(result["trace_position_before"][result["trace_symbol"] == -1]).all()
    assert result["trace_state_hash_before_present"].all() and result["trace_state_hash_after_present"].all()
    assert (result["trace_order_status_code"] == -1).all()
    assert result["trace_sequence"].tolist() == list(range(rows))


BAD_SHAPE = "FillReplay V2 requires marks shaped (n_bars, n_symbols) and one contract/leverage per symbol"


@pytest.mark.parametrize(
    "overrides, message",
    [
        pytest.param({"timestamps_ns": np.array([10, 20], dtype=np.int64)}, BAD_SHAPE, id="timestamps-vs-bars"),
        pytest.param({"marks": np.zeros((3, 0)), "contract_sizes": np.array([]), "leverages": np.array([])},
                     BAD_SHAPE, id="no-symbols"),
        pytest.param({"contract_sizes": np.array([1.0])}, BAD_SHAPE, id="contract-sizes-length"),
        pytest.param({"leverages": np.array([1.0, 1.0, 1.0])}, BAD_SHAPE, id="leverages-length"),
        pytest.param({"timestamps_ns": np.array([], dtype=np.int64), "marks": np.zeros((0, 2))},
                     "invalid FillReplay V2 market tape", id="no-bars-reach-the-replay"),
        pytest.param({"fill_price": np.array([100.0])}, "FillReplay V2 fill arrays must have equal length",
                     id="fill-lengths"),
        pytest.param({"fill_price": np.array([100.0]), "fill_bar": np.array([-1, 0])},
                     "FillReplay V2 fill arrays must have equal length", id="fill-lengths-before-negative-bar"),
        pytest.param({"fill_bar": np.array([0, -1])}, "FillReplay V2 fill bar_index must be >= 0",
                     id="fill-negative-bar"),
        pytest.param({"fill_bar": np.array([0, -1]), "fill_sequence": np.array([-1, 0])},
                     "FillReplay V2 fill sequence must be >= 0", id="rows-checked-in-order"),
        pytest.param({"fill_sequence": np.array([0, -1]), "fill_symbol": np.array([0, -1])},
                     "FillReplay V2 fill sequence must be >= 0", id="fill-sequence-before-symbol"),
        pytest.param({"fill_symbol": np.array([0, -1])}, "FillReplay V2 fill symbol must be >= 0",
                     id="fill-negative-symbol"),
        pytest.param({"fill_symbol": np.array([0, 4294967296])}, "FillReplay V2 fill symbol must be >= 0",
                     id="fill-symbol-beyond-32-bits"),
        pytest.param({"fill_symbol": np.array([0, 4294967295])}, "invalid FillReplay V2 fill row",
                     id="fill-symbol-beyond-the-market"),
        pytest.param({"fill_symbol": np.array([0, -1]), "funding_rate": np.array([])},
                     "FillReplay V2 fill symbol must be >= 0", id="fill-rows-before-funding-arrays"),
        pytest.param({"funding_rate": np.array([])}, "FillReplay V2 funding arrays must have equal length",
                     id="funding-lengths"),
        pytest.param({"funding_bar": np.array([-1])}, "FillReplay V2 funding bar_index must be >= 0",
                     id="funding-negative-bar"),
        pytest.param({"funding_sequence": np.array([-1])}, "FillReplay V2 funding sequence must be >= 0",
                     id="funding-negative-sequence"),
        pytest.param({"funding_symbol": np.array([4294967296])}, "FillReplay V2 funding symbol must be >= 0",
                     id="funding-symbol-beyond-32-bits"),
        pytest.param({"funding_symbol": np.array([-1]), "funding_phase": 2},
                     "FillReplay V2 funding symbol must be >= 0", id="funding-rows-before-phase"),
        pytest.param({"funding_phase": 2, "output_profile": 7}, "unsupported fill replay funding phase",
                     id="phase-before-profile"),
        pytest.param({"output_profile": 3, "liquidation_fee_rate": -1.0}, "unsupported fill replay output profile",
                     id="profile-before-configuration"),
        pytest.param({"liquidation_fee_rate": math.nan}, "INVALID_FEE", id="nan-fee-rate"),
        pytest.param({"liquidation_fee_rate": math.inf}, "INVALID_FEE", id="infinite-fee-rate"),
        pytest.param({"liquidation_fee_rate": -0.5}, "INVALID_FEE", id="negative-fee-rate"),
        pytest.param({"contract_sizes": np.array([1.0, 0.0])}, "INVALID_ACCOUNT_CONFIG", id="zero-contract-size"),
        pytest.param({"leverages": np.array([10.0, 0.0]), "liquidation_fee_rate": math.nan},
                     "INVALID_ACCOUNT_CONFIG", id="configuration-before-fee-rate"),
        pytest.param({"initial_capital": -1.0}, "INVALID_ACCOUNT_CONFIG", id="negative-capital"),
        pytest.param({"timestamps_ns": np.array([10, 10, 30], dtype=np.int64)}, "invalid FillReplay V2 market tape",
                     id="equal-timestamps"),
        pytest.param({"fill_sequence": np.array([0, 0]), "fill_bar": np.array([1, 1])},
                     "FillReplay V2 fill rows must be strictly sorted by bar_index then sequence", id="unsorted-fills"),
        pytest.param({"fill_event_id": np.array([1, 1], dtype=np.uint64)}, "invalid FillReplay V2 fill row",
                     id="repeated-fill-id"),
        pytest.param({"funding_rate": np.array([math.inf])}, "invalid FillReplay V2 funding row",
                     id="infinite-funding-rate"),
    ],
)
def test_refusals_come_in_their_order(overrides, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        replay(**overrides)


@pytest.mark.parametrize(
    "overrides",
    [
        pytest.param({"liquidation_fee_rate": -0.0}, id="negative-zero-fee-rate"),
        pytest.param({"initial_capital": 0.0, **fills(), **funding()}, id="zero-capital"),
        pytest.param({**fills(), **funding()}, id="empty-tables"),
    ],
)
def test_accepted_edge_inputs(overrides):
    result = replay(**overrides)
    assert result["n_bars"] == 3


def test_empty_tables_mark_every_bar_and_book_nothing():
    result = replay(**fills(), **funding())
    assert result["trace_event_kind"].tolist() == [1, 25] * 3
    assert result["final_cash"] == 1000.0


@pytest.mark.parametrize(
    "overrides, argument, given",
    [
        pytest.param({"marks": np.array([100.0, 50.0, 101.0])}, "marks", "ndarray", id="one-dimensional-marks"),
        pytest.param({"marks": np.ones((3, 2), dtype=np.float32)}, "marks", "ndarray", id="float32-marks"),
        pytest.param({"fill_event_id": np.array([1, 2], dtype=np.int64)}, "fill_event_id", "ndarray",
                     id="int64-fill-ids"),
        pytest.param({"funding_event_id": np.array([7], dtype=np.int64)}, "funding_event_id", "ndarray",
                     id="int64-funding-ids"),
        pytest.param({"fill_bar": np.array([0, 1], dtype=np.uint64)}, "fill_bar", "ndarray", id="uint64-bars"),
        pytest.param({"timestamps_ns": [10, 20, 30]}, "timestamps_ns", "list", id="list-instead-of-array"),
    ],
)
def test_argument_kinds_are_checked_before_anything_else(overrides, argument, given):
    with pytest.raises(TypeError, match=re.escape(f"'{given}' object is not an instance of 'ndarray'")) as raised:
        replay(**overrides, funding_phase=9)
    assert f"while processing '{argument}'" in raised.value.__notes__


@pytest.mark.parametrize("name", ["funding_phase", "output_profile"])
def test_codes_beyond_a_byte_overflow(name):
    with pytest.raises(OverflowError, match=re.escape("out of range integral type conversion attempted")):
        replay(**{name: 256})


def test_strided_arrays_are_refused():
    strided = np.array([10, 0, 20, 0, 30, 0], dtype=np.int64)[::2]
    with pytest.raises(TypeError, match=re.escape("The given array is not contiguous or is misaligned.")):
        replay(timestamps_ns=strided)


def test_column_major_marks_read_in_row_major_order():
    marks = np.asfortranarray(worked_example()["marks"])
    assert not marks.flags.c_contiguous
    assert replay(marks=marks)["trace_fingerprint"] == replay()["trace_fingerprint"]


def test_funding_phase_changes_the_order_and_the_payment():
    before, after = replay(funding_phase=0), replay(funding_phase=1)
    assert before["trace_event_kind"].tolist()[3:7] == [1, 2, 11, 25]
    assert after["trace_event_kind"].tolist()[3:7] == [1, 11, 2, 25]
    assert before["total_funding"] == pytest.approx(2 * 101 * 0.001)
    assert after["total_funding"] == pytest.approx(-101 * 0.001)


def test_rejected_events_are_counted_not_raised():
    result = replay(**funding((0, 0, 7, 0, 0.001), (2, 0, 7, 0, 0.001)))
    assert (result["accepted_funding_count"], result["rejected_funding_count"]) == (1, 1)
    assert result["trace_reason_code"][result["trace_event_kind"] == 5].tolist() == [12]


def test_invariant_checks_flag_controls_the_end_of_bar_check():
    # A funding payment that overflows leaves cash irreconcilable with the totals.
    overflow = {**funding((1, 0, 7, 0, 1e308))}
    with pytest.raises(ValueError, match="^INVARIANT_VIOLATION$"):
        replay(**overflow)
    assert replay(**overflow, invariant_checks=False)["n_bars"] == 3


def test_a_long_sound_replay_keeps_every_fill():
    # Cash rounds a little on every booking; over this many fills the drift passes the tolerance of
    # the final values alone, yet nothing is wrong with the account.
    count = 200_000
    index = np.arange(count)
    result = run_fill_replay_v2_native(
        timestamps_ns=np.arange(count, dtype=np.int64), marks=np.full((count, 1), 100.0),
        contract_sizes=np.array([1.0]), leverages=np.array([10.0]), initial_capital=1e6, maintenance_ratio=0.05,
        fill_bar=index, fill_sequence=np.zeros(count, dtype=np.int64), fill_event_id=index.astype(np.uint64),
        fill_symbol=np.zeros(count, dtype=np.int64), fill_signed_qty=np.where(index % 2 == 0, 1.0, -1.0),
        fill_price=np.full(count, 100.0), fill_fee=np.full(count, 0.01), output_profile=0, **funding())
    assert (result["accepted_fill_count"], result["rejected_fill_count"]) == (count, 0)


def test_terminal_liquidation_is_reported():
    result = run_fill_replay_v2_native(
        timestamps_ns=np.array([1, 2, 3], dtype=np.int64),
        marks=np.array([[100.0], [70.0], [70.0]]),
        contract_sizes=np.array([1.0]),
        leverages=np.array([5.0]),
        initial_capital=100.0,
        maintenance_ratio=0.1,
        **fills((0, 0, 1, 0, 4.0, 100.0, 0.0), (2, 0, 2, 0, 1.0, 70.0, 0.0)),
        **funding(),
    )
    assert result["liquidated"] is True
    assert result["liquidation_state"] == 6
    assert result["liquidation_state_path"].tolist() == [0, 6, 6]
    assert result["trace_event_kind"].tolist()[3:8] == [1, 16, 17, 18, 25]
    assert result["trace_reason_code"][result["trace_event_kind"] == 5].tolist() == [8]


def test_fingerprints_keep_leading_zeros():
    result = replay(output_profile=0)
    for key in ("account_fingerprint", "trace_fingerprint"):
        assert re.fullmatch("[0-9a-f]{32}", result[key]), key


def test_text_signature_and_defaults():
    assert run_fill_replay_v2_native.__text_signature__ == (
        "(timestamps_ns, marks, contract_sizes, leverages, initial_capital, maintenance_ratio, fill_bar, "
        "fill_sequence, fill_event_id, fill_symbol, fill_signed_qty, fill_price, fill_fee, funding_bar, "
        "funding_sequence, funding_event_id, funding_symbol, funding_rate, funding_phase=1, "
        "liquidation_fee_rate=0.0, output_profile=2, invariant_checks=True)"
    )
    assert "linear accounting authority" in run_fill_replay_v2_native.__doc__
    assert run_fill_replay_v2_native.__module__ == "_corvane_native"


def many_fills(count):
    bars = count // 10
    index = np.arange(count)
    marks = 100.0 + np.sin(np.arange(bars) * 0.01)
    cycle = np.array([1.0, 1.5, -2.0, -0.5])
    return {
        "timestamps_ns": np.arange(bars, dtype=np.int64),
        "marks": marks.reshape(bars, 1),
        "contract_sizes": np.array([1.0]),
        "leverages": np.array([20.0]),
        "initial_capital": 1e6,
        "maintenance_ratio": 0.01,
        "fill_bar": index // 10,
        "fill_sequence": index % 10,
        "fill_event_id": index.astype(np.uint64),
        "fill_symbol": np.zeros(count, dtype=np.int64),
        "fill_signed_qty": cycle[index % 4],
        "fill_price": marks[index // 10],
        "fill_fee": 0.0002 * marks[index // 10] * np.abs(cycle[index % 4]),
        **funding(),
    }


def test_replay_lets_other_threads_run_during_the_native_pass(long_switch_interval):
    # The replay must release the interpreter lock around its native pass.
    arguments = many_fills(200_000)
    result, during = run_beside_spinner(lambda: run_fill_replay_v2_native(**arguments, output_profile=0))
    assert result["accepted_fill_count"] == 200_000
    assert during > 0
