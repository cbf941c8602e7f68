"""Which error wins when a call holds a strided (or misaligned) array and an earlier-ordered fault.

Conversion checks each array's kind, dimensions and dtype; the layout check runs later, at the step
where each class places it, so the earlier check's error wins over the layout one.
"""

import re

import numpy as np
import pytest

import _corvane_native as native
from market_fixtures import market_arrays
from test_fill_replay import worked_example
from test_full_session_ir import CLOSES, N_BARS, fresh, program
from market_fixtures import command, full_market, session_on
import test_request
from request_builders import prepared_market, settings
from test_reactive_session import SETTINGS, batch, narrow
from test_reactive_session import market_arrays as single_market_arrays

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def strided(array):
    """The same values as a non-contiguous view."""
    doubled = np.repeat(np.asarray(array), 2, axis=-1)
    return doubled[..., ::2]


def replaced(arrays, **changes):
    names = ["timestamps_ns", "opens", "highs", "lows", "closes", "volumes", "funding", "funding_mask"]
    out = list(arrays)
    for name, change in changes.items():
        out[names.index(name)] = change(out[names.index(name)])
    return out


def full_market_call(**changes):
    return lambda: native.FullPreparedMarketCore(*replaced(market_arrays([[100.0, 50.0]] * 3), **changes))


def fill_replay_call(**overrides):
    return lambda: native.run_fill_replay_v2_native(**worked_example(**overrides))


def strided_of(name, **others):
    """worked_example's `name` argument made strided, plus the other overrides."""
    return {name: strided(worked_example()[name]), **others}


def reactive_step_call(codes, values, expiry):
    def call():
        session = native.ReactiveSessionCore(*single_market_arrays(), *SETTINGS)
        return session.step(0, codes, values, expiry)
    return call


ONE_CODES, ONE_VALUES, ONE_EXPIRY = batch(narrow())


def full_step_call(codes, values, expiry, method="step"):
    def call():
        session = session_on(full_market([[100.0, 50.0]] * 3))
        return getattr(session, method)(0, codes, values, expiry)
    return call


FULL_CODES = np.array([command()[0]], np.int64)
FULL_VALUES = np.array([command()[1]], np.float64)
FULL_EXPIRY = np.array([-1], np.int64)
MISALIGNED_EXPIRY = np.frombuffer(b"\xff" * 9, dtype=np.int64, offset=1, count=1)


def ir_call(method, *args, **kwargs):
    return lambda: getattr(fresh(full_market(CLOSES)), method)(program(), *args, **kwargs)


SIGNALS = np.ones((2, N_BARS))
CAUSAL = (0, 0, 0, 2, 2, N_BARS)  # fold_id, warmup_start, train_start, train_end, test_start, test_end


def request_market():
    return prepared_market(test_request.BARS)


def strategy_ir_call(build, source, **changes):
    return lambda: build(source(), **changes)


def template_of_market():
    return native.NativeExecutionTemplateCore.from_prepared(request_market(), *settings())


STRIDED_SIGNAL = strided(test_request.signal())


CASES = [
    # FullPreparedMarketCore: conversions, then the shape check, then the layout check in copy order.
    pytest.param(full_market_call(opens=strided, funding_mask=lambda m: m.astype(np.int8)), TypeError,
                 "'ndarray' object is not an instance of 'ndarray'", id="full-market-later-dtype"),
    pytest.param(full_market_call(opens=strided, volumes=lambda v: v[:, :1].copy()), ValueError,
                 "full OHLCV/funding arrays must share shape (n_bars, n_symbols)", id="full-market-shape"),
    pytest.param(full_market_call(funding=strided), TypeError, NOT_CONTIGUOUS, id="full-market-layout"),
    # Fill replay: every conversion, then timestamps' layout, the shape check, the layouts of marks,
    # contract sizes and leverages, then each table's layouts before its length check.
    pytest.param(fill_replay_call(**strided_of("timestamps_ns", funding_event_id=np.array([7], np.int64))),
                 TypeError, "'ndarray' object is not an instance of 'ndarray'", id="fill-replay-later-dtype"),
    pytest.param(fill_replay_call(**strided_of("contract_sizes", leverages=np.ones(3))), ValueError,
                 "FillReplay V2 requires marks shaped (n_bars, n_symbols) and one contract/leverage per symbol",
                 id="fill-replay-shape-before-contract-sizes"),
    pytest.param(fill_replay_call(**strided_of("timestamps_ns", leverages=np.ones(3))), TypeError, NOT_CONTIGUOUS,
                 id="fill-replay-timestamps-before-shape"),
    pytest.param(fill_replay_call(**strided_of("fill_fee", funding_rate=np.ones(2))), TypeError, NOT_CONTIGUOUS,
                 id="fill-replay-fill-layout-before-funding-lengths"),
    # ReactiveSessionCore.step: the shape checks, then the layout of the three arrays.
    pytest.param(reactive_step_call(strided(ONE_CODES), np.zeros((2, 3)), ONE_EXPIRY), ValueError,
                 "command_values must have shape (n, 3)", id="reactive-step-shape"),
    pytest.param(reactive_step_call(ONE_CODES, ONE_VALUES, strided(np.full(2, -1, np.int64))), ValueError,
                 "command_expiry must have length n", id="reactive-step-length"),
    pytest.param(reactive_step_call(ONE_CODES, strided(ONE_VALUES), ONE_EXPIRY), TypeError, NOT_CONTIGUOUS,
                 id="reactive-step-layout"),
    # FullReactiveSessionCore.step / step_typed: shapes, then layout.
    pytest.param(full_step_call(strided(FULL_CODES), np.zeros((2, 3)), FULL_EXPIRY), ValueError,
                 "full command_values must have shape (n, 3)", id="full-step-shape"),
    pytest.param(full_step_call(FULL_CODES, strided(FULL_VALUES), np.zeros(2, np.int64), "step_typed"), ValueError,
                 "command_expiry must have length n", id="full-step-typed-length"),
    pytest.param(full_step_call(FULL_CODES, FULL_VALUES, MISALIGNED_EXPIRY), TypeError, NOT_CONTIGUOUS,
                 id="full-step-layout"),
    # Strategy-IR runs: conversions first (a later parameters dtype), then layouts.
    pytest.param(ir_call("run_ir_score", strided(np.ones(N_BARS)), np.ones(4, np.float32)), TypeError,
                 "'ndarray' object is not an instance of 'ndarray'", id="run-ir-later-dtype"),
    # Batch scoring: the signal matrix's shape, its layout, then the parameter matrix's shape and layout.
    pytest.param(ir_call("run_ir_batch_score", strided(np.ones((2, N_BARS + 1)))), ValueError,
                 "native IR signal matrix must have shape (scenarios, prepared_market_bars)", id="batch-signal-shape"),
    pytest.param(ir_call("run_ir_batch_score", strided(SIGNALS), np.ones((3, 4))), TypeError, NOT_CONTIGUOUS,
                 id="batch-signal-layout-before-parameter-shape"),
    pytest.param(ir_call("run_ir_batch_score", SIGNALS, strided(np.ones((3, 4)))), ValueError,
                 "native IR parameter matrix must have shape (scenarios, 4)", id="batch-parameter-shape"),
    pytest.param(ir_call("run_ir_batch_score", strided(SIGNALS), workers="two"), TypeError,
                 "'str' object cannot be interpreted as an integer", id="batch-later-conversion"),
    # Fold batch scoring: signal shape, fold checks, then the signal matrix's layout.
    pytest.param(ir_call("run_ir_fold_batch_score", strided(np.ones((2, N_BARS - 1))), *CAUSAL), ValueError,
                 "native IR fold signal matrix must have shape (scenarios, prepared_market_bars)",
                 id="fold-signal-shape"),
    pytest.param(ir_call("run_ir_fold_batch_score", strided(SIGNALS), 0, 0, 0, 2, 2, N_BARS + 1), ValueError,
                 "fold plan is not causal or exceeds the prepared market tape", id="fold-check-before-layout"),
    pytest.param(ir_call("run_ir_fold_batch_score", strided(SIGNALS), *CAUSAL, parameters=np.ones((3, 4))), TypeError,
                 NOT_CONTIGUOUS, id="fold-signal-layout"),
    # Strategy-IR requests: the settings, contract code and output profile before the signal's layout.
    pytest.param(strategy_ir_call(test_request.from_strategy_ir, request_market, signal=STRIDED_SIGNAL,
                                  output_profile=3), ValueError, test_request.PROFILE, id="ir-request-profile"),
    pytest.param(strategy_ir_call(test_request.from_strategy_ir, request_market, signal=STRIDED_SIGNAL,
                                  event_contract_code=9), ValueError, "unsupported native execution contract code 9",
                 id="ir-request-contract-code"),
    pytest.param(strategy_ir_call(test_request.from_strategy_ir, request_market, signal=STRIDED_SIGNAL,
                                  initial_capital=-1.0), ValueError, test_request.ACCOUNT, id="ir-request-account"),
    pytest.param(strategy_ir_call(test_request.from_template_strategy_ir, template_of_market, signal=STRIDED_SIGNAL,
                                  output_profile=3), ValueError, test_request.PROFILE, id="template-ir-request-profile"),
    pytest.param(strategy_ir_call(test_request.from_template_strategy_ir, template_of_market,
                                  parameters=strided(np.ones(4))), TypeError, NOT_CONTIGUOUS,
                 id="template-ir-request-parameters-layout"),
    pytest.param(fill_replay_call(**strided_of("funding_rate", fill_fee=np.ones(3))), ValueError,
                 "FillReplay V2 fill arrays must have equal length", id="fill-replay-fill-lengths-before-funding"),
]


@pytest.mark.parametrize("call, exception, message", CASES)
def test_the_earlier_ordered_check_wins_over_the_layout_check(call, exception, message):
    with pytest.raises(exception, match=re.escape(message)):
        call()
