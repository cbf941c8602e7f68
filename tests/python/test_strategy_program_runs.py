"""Strategy programs bring the account to their targets from bar 1 on, on every route that runs them.

No run executes a tape's first-bar commands, so the first bar of a signal only sets the program's first
target; the trade toward it happens at bar 1 and the account ends at the last target.
"""

import numpy as np
import pytest
from market_fixtures import account, full_market, market_arrays, session_on

from _corvane_native import (
    FullPreparedMarketCore,
    NativeExecutionRequestCore,
    NativeExecutionTemplateCore,
    NativeStrategyProgramCore,
    NativeWfoRuntimeV2,
)

SIGNAL_TARGET, DCA_PERIODIC, FIXED_BRACKET = 0, 2, 3
NEXT_BAR_CLOSE, NEXT_OPEN = 2, 3
AUDIT = 2
CAPITAL, FEE_RATE, LEVERAGE = 10_000.0, 0.001, 5.0

# q = 2, thr = 0.5: targets 2, 2, 0, -2. Bar 0 emits nothing, bar 1 buys 2, bars 2 and 3 sell 2 each.
EXAMPLE_PROGRAM = NativeStrategyProgramCore(SIGNAL_TARGET, quantity=2.0, threshold=0.5)
EXAMPLE_SIGNAL = [0.7, 0.6, 0.2, -0.9]
EXAMPLE_CLOSES = [100.0, 101.0, 103.0, 102.0]
# Market orders fill at their bar's price (close or open; the two are equal here) with no slippage.
EXAMPLE_EQUITY = CAPITAL + 2 * (103.0 - 101.0) - FEE_RATE * 2 * (101.0 + 103.0 + 102.0)
EXAMPLE_RUN = {
    "fill_bar": [1, 2, 3],
    "fill_side": [1, -1, -1],
    "fill_qty": [2.0, 2.0, 2.0],
    "positions": [0.0, 2.0, 0.0, -2.0],
    "final_positions": [-2.0],
}


def settings():
    return (*account(1, fee_rate=FEE_RATE, leverage=LEVERAGE), CAPITAL, 0.0, 0.0, False)


def template(closes, contract=NEXT_BAR_CLOSE):
    return NativeExecutionTemplateCore.from_prepared(full_market(closes), *settings(), event_contract_code=contract)


def signal(values):
    return np.asarray(values, dtype=np.float64)


def session_run(program, values, closes):
    session = session_on(full_market(closes), fee_rate=FEE_RATE, leverage=LEVERAGE)
    return session.run_ir_audit(program, signal(values))


def request_run(program, values, closes, contract=NEXT_BAR_CLOSE):
    request = NativeExecutionRequestCore.from_strategy_ir(
        full_market(closes), program, signal(values), *settings(), event_contract_code=contract,
        output_profile=AUDIT)
    output = request.execute_typed()
    return {key: list(getattr(output, key)) for key in EXAMPLE_RUN} | {
        "final_equity": output.final_equity, "command_count": request.command_count}


# ---- the worked example: bar 0 nothing, then buy 2, sell 2, sell 2; the run ends at -2 --------------------


def test_example_in_a_session_trades_at_bars_one_to_three_and_ends_at_the_last_target():
    result = session_run(EXAMPLE_PROGRAM, EXAMPLE_SIGNAL, EXAMPLE_CLOSES)
    assert {key: result[key] for key in EXAMPLE_RUN} == EXAMPLE_RUN
    assert result["fill_price"] == [101.0, 103.0, 102.0]
    assert result["strategy_ir_command_count"] == 3
    assert sorted(set(result["event_bar"])) == [1, 2, 3]
    assert result["final_equity"] == pytest.approx(EXAMPLE_EQUITY, rel=1e-14)


@pytest.mark.parametrize("contract", [NEXT_BAR_CLOSE, NEXT_OPEN], ids=["next_bar_close", "next_open"])
def test_example_as_a_request_trades_at_bars_one_to_three_and_ends_at_the_last_target(contract):
    result = request_run(EXAMPLE_PROGRAM, EXAMPLE_SIGNAL, EXAMPLE_CLOSES, contract)
    assert {key: result[key] for key in EXAMPLE_RUN} == EXAMPLE_RUN
    assert result["command_count"] == 3
    assert result["final_equity"] == pytest.approx(EXAMPLE_EQUITY, rel=1e-14)


def test_example_in_a_walk_forward_fold_matches_its_window_run():
    # Bars 2 to 5 of the market carry the example's closes and signal; the fold tests exactly them.
    closes = [98.0, 99.0, *EXAMPLE_CLOSES, 104.0]
    values = np.array([[1.0, -1.0, *EXAMPLE_SIGNAL, 1.0]])
    runtime = NativeWfoRuntimeV2.from_template(template(closes), EXAMPLE_PROGRAM,
                                               np.array([[4, 0, 0, 2, 2, 6]], dtype=np.uint32))
    matrix = runtime.score_shared(np.array([1], dtype=np.uint64), values)
    runtime.close()
    alone = NativeExecutionRequestCore.from_template_strategy_ir(
        template(closes).window(2, 6), EXAMPLE_PROGRAM, signal(EXAMPLE_SIGNAL), output_profile=AUDIT).execute_typed()
    assert list(alone.fill_bar) == [1, 2, 3] and list(alone.final_positions) == [-2.0]
    assert (list(matrix.status), list(matrix.fill_count)) == ([0], [3])
    assert matrix.final_equity[0] == alone.final_equity == pytest.approx(EXAMPLE_EQUITY, rel=1e-14)
    assert matrix.terminal_fingerprint[0] == alone.terminal_fingerprint


# ---- a constant signal holds its position from bar 1 of every window and fold ------------------------------

RAMP = [100.0 + bar + (bar % 3) for bar in range(12)]
LONG = NativeStrategyProgramCore(SIGNAL_TARGET, quantity=2.0)


def opened_at_bar_one(start, end):
    """Equity of buying 2 at bar 1 of the window [start, end) and holding to its last bar."""
    entry = RAMP[start + 1]
    return CAPITAL + 2 * (RAMP[end - 1] - entry) - FEE_RATE * 2 * entry


@pytest.mark.parametrize("contract", [NEXT_BAR_CLOSE, NEXT_OPEN], ids=["next_bar_close", "next_open"])
@pytest.mark.parametrize("start, end", [(0, 12), (0, 2), (3, 9), (5, 12), (10, 12)])
def test_constant_signal_opens_at_bar_one_of_any_window(start, end, contract):
    output = NativeExecutionRequestCore.from_template_strategy_ir(
        template(RAMP, contract).window(start, end), LONG, np.ones(end - start), output_profile=AUDIT).execute_typed()
    assert list(output.fill_bar) == [1]
    assert list(output.positions) == [0.0] + [2.0] * (end - start - 1)
    assert output.final_equity == pytest.approx(opened_at_bar_one(start, end), rel=1e-14)


def test_constant_signal_opens_at_bar_one_in_every_fold():
    folds = [[1, 0, 0, 2, 2, 5], [2, 0, 2, 5, 5, 9], [3, 1, 3, 9, 9, 12], [4, 0, 0, 1, 1, 12]]
    runtime = NativeWfoRuntimeV2.from_template(template(RAMP), LONG, np.array(folds, dtype=np.uint32))
    matrix = runtime.score_shared(np.array([1], dtype=np.uint64), np.ones((1, len(RAMP))))
    runtime.close()
    assert list(matrix.fold_id) == [1, 2, 3, 4]
    assert list(matrix.fill_count) == [1, 1, 1, 1]
    expected = [opened_at_bar_one(start, end) for *_, start, end in folds]
    assert list(matrix.final_equity) == pytest.approx(expected, rel=1e-14)


def test_constant_signal_in_a_session_fold_batch_opens_at_bar_one():
    session = session_on(full_market(RAMP), fee_rate=FEE_RATE, leverage=LEVERAGE)
    result = session.run_ir_fold_batch_score(LONG, np.ones((2, len(RAMP))), 7, 0, 0, 3, 3, 8)
    assert result["fill_count"].tolist() == [1, 1]
    assert result["final_equity"].tolist() == pytest.approx([opened_at_bar_one(3, 8)] * 2, rel=1e-14)


# ---- averaging and brackets ----------------------------------------------------------------------------------


def test_periodic_averaging_ends_at_its_last_target():
    # Targets 1, 1, 2, 2, 3, -1, 0 (a level every second bar, then a flip, then flat).
    program = NativeStrategyProgramCore(DCA_PERIODIC, dca_period=2, max_levels=3)
    result = session_run(program, [1, 1, 1, 1, 1, -1, 0], [100.0] * 7)
    assert result["fill_bar"] == [1, 2, 4, 5, 6]
    assert result["fill_side"] == [1, 1, 1, -1, 1]
    assert result["fill_qty"] == [1.0, 1.0, 1.0, 4.0, 1.0]
    assert result["positions"] == [0.0, 1.0, 2.0, 2.0, 3.0, -1.0, 0.0]
    assert result["final_positions"] == [0.0]


def test_fixed_bracket_opens_its_first_bracket_at_bar_one_on_that_bars_close():
    # Entry at bar 1's close of 101: take-profit 1.02 x 101 = 103.02, stop 0.98 x 101 = 98.98 (bars span 1 %
    # either side). Bar 2 opens at 102 and reaches 104 x 1.01, so the take-profit fills at its own price.
    program = NativeStrategyProgramCore(FIXED_BRACKET, take_profit_pct=0.02, stop_loss_pct=0.02)
    prepared = FullPreparedMarketCore(*market_arrays([100.0, 101.0, 104.0], opens=[100.0, 101.0, 102.0]))
    session = session_on(prepared, fee_rate=FEE_RATE, leverage=LEVERAGE)
    result = session.run_ir_audit(program, signal([1, 1, 1]))
    assert result["strategy_ir_command_count"] == 3
    assert result["fill_bar"] == [1, 2]
    assert result["fill_side"] == [1, -1]
    assert result["fill_price"] == [101.0, (1.0 + 0.02) * 101.0]
    assert result["positions"] == [0.0, 1.0, 0.0]


# ---- a program whose first target is 0 compiles and runs exactly as it always has ---------------------------


def test_program_flat_on_its_first_bar_keeps_its_request_and_run_digests():
    closes = [100.0, 101.0, 103.0, 102.0, 99.0, 104.0]
    request = NativeExecutionRequestCore.from_strategy_ir(
        full_market(closes), EXAMPLE_PROGRAM, signal([0.2, 0.7, 0.6, -0.9, 0.1, 1.0]), *settings())
    output = request.execute_typed()
    assert request.command_count == 4
    assert request.fingerprint == "3b628466f23341b1aada8222442c411ff30085cd2a860f7473897a888614c648"
    assert output.terminal_fingerprint == "0918779982ed56f0405485c5f3bd3ebaa12c7caa4703eb779dc6493bdff77704"
