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
import target_fixtures
import test_intrabar_request as intrabar
import test_portfolio_preflight as portfolio_preflight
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


def target_market_call(target_units, output_profile=2):
    bars = test_request.BARS
    return lambda: native.NativeExecutionRequestCore.from_template_portfolio_target_market(
        template_of_market(), target_units, np.ones((bars, 1), bool), np.zeros((bars, 1), bool), np.zeros(1),
        np.zeros(1), output_profile=output_profile)


STRIDED_TARGETS = np.zeros((test_request.BARS, 2))[:, ::2]


def target_call(cls, targets=target_fixtures.TARGETS, **kwargs):
    return lambda: getattr(native, cls).from_template(target_fixtures.template_of(target_fixtures.CLOSES), targets,
                                                      **kwargs)


STRIDED_TARGET_MATRIX = strided(target_fixtures.TARGETS)
TARGET_CLASSES = ["NativeTargetExecutionRequestCore", "NativeSharedPortfolioTargetRequestCore"]
TARGET_PREFIXES = {"NativeTargetExecutionRequestCore": "native direct target",
                   "NativeSharedPortfolioTargetRequestCore": "native shared portfolio"}


def target_cases(cls):
    prefix = TARGET_PREFIXES[cls]
    short = "direct" if cls.endswith("ExecutionRequestCore") else "shared"
    targets_message = ("native direct target values must match template (bars, symbols)" if short == "direct"
                       else "native shared portfolio targets must match template (bars, symbols)")
    return [
        pytest.param(target_call(cls, strided(np.zeros((5, 2))), tradable=strided(np.ones((4, 2), bool))),
                     ValueError, targets_message, id=f"{short}-target-shape"),
        pytest.param(target_call(cls, qty_step=strided(np.zeros(3))), ValueError,
                     f"{prefix} qty_step length must match template symbols", id=f"{short}-constraint-length"),
        pytest.param(target_call(cls, stale=strided(np.zeros((3, 2), bool))), ValueError,
                     f"{prefix} stale mask must match target shape", id=f"{short}-mask-shape"),
        pytest.param(target_call(cls, tradable=strided(np.ones((4, 2), bool)), min_qty=np.zeros(3)), TypeError,
                     NOT_CONTIGUOUS, id=f"{short}-mask-layout-before-constraint-length"),
    ]


def intrabar_call(**overrides):
    return lambda: intrabar.build(**overrides)


INTRABAR_N = len(intrabar.BARS)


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
    # Direct and shared-portfolio target requests: each array's shape or length before its layout.
    *target_cases("NativeTargetExecutionRequestCore"),
    *target_cases("NativeSharedPortfolioTargetRequestCore"),
    pytest.param(target_call("NativeTargetExecutionRequestCore", STRIDED_TARGET_MATRIX, output_profile=3), TypeError,
                 NOT_CONTIGUOUS, id="direct-target-layout-before-codes"),
    # Intrabar requests: every conversion, the intent layouts, the builders, then the session tapes'
    # all-or-none check before their layouts.
    pytest.param(intrabar_call(entry_size=strided(np.ones(INTRABAR_N)),
                               entry_allowed_at_open=np.ones(INTRABAR_N, np.int8)), TypeError,
                 "'ndarray' object is not an instance of 'ndarray'", id="intrabar-later-dtype"),
    pytest.param(intrabar_call(session_id=strided(np.zeros(INTRABAR_N, np.int64)),
                               entry_allowed_at_open=np.ones(INTRABAR_N, bool)), ValueError,
                 "session_id, entry_allowed_at_open, and force_flat_at_open must be supplied together",
                 id="intrabar-session-tapes-together"),
    pytest.param(intrabar_call(exit_short=strided(np.zeros(INTRABAR_N, bool)), level_mode=9), TypeError,
                 NOT_CONTIGUOUS, id="intrabar-intent-layout-before-level-mode"),
    # Portfolio target preflight: the policy code before any array's layout.
    pytest.param(lambda: portfolio_preflight.run(portfolio_preflight.book(
        [0.0, 0.0], [1.0, 1.0], prices=strided(np.array([100.0, 100.0])), policy=9)), ValueError,
                 "unsupported portfolio margin allocation policy", id="portfolio-preflight-policy"),
    # Portfolio target market route: shapes, the output profile, then the layouts.
    pytest.param(target_market_call(np.zeros((test_request.BARS + 1, 2))[:, ::2]), ValueError,
                 "portfolio target market arrays must match template (bars, symbols)", id="target-market-shape"),
    pytest.param(target_market_call(STRIDED_TARGETS, output_profile=3), ValueError, test_request.PROFILE,
                 id="target-market-profile"),
    pytest.param(target_market_call(STRIDED_TARGETS), TypeError, NOT_CONTIGUOUS, id="target-market-layout"),
    pytest.param(fill_replay_call(**strided_of("funding_rate", fill_fee=np.ones(3))), ValueError,
                 "FillReplay V2 fill arrays must have equal length", id="fill-replay-fill-lengths-before-funding"),
]


@pytest.mark.parametrize("call, exception, message", CASES)
def test_the_earlier_ordered_check_wins_over_the_layout_check(call, exception, message):
    with pytest.raises(exception, match=re.escape(message)):
        call()
