"""Builders fingerprint a whole market window; other Python threads must run meanwhile."""

import numpy as np
import pytest
from gil_probe import long_switch_interval, run_beside_spinner  # noqa: F401 (fixture)
from request_builders import command_tape, market_order, prepared_market, settings

import _corvane_native as native

BARS = 300_000


@pytest.fixture(scope="module")
def prepared():
    return prepared_market(BARS)


@pytest.fixture(scope="module")
def execution_template(prepared):
    return native.NativeExecutionTemplateCore.from_prepared(prepared, *settings())


def template_from_prepared(prepared, execution_template):
    return lambda: native.NativeExecutionTemplateCore.from_prepared(prepared, *settings())


def template_window(prepared, execution_template):
    return lambda: execution_template.window(1, BARS)


def busy_tape():
    """A market order on every bar, so fingerprinting the tape takes long enough to be seen."""
    codes, values, expiry = market_order(1, 1.0)
    return (
        np.arange(BARS + 1, dtype=np.int64),
        np.tile(np.array(codes, dtype=np.int64), (BARS, 1)),
        np.tile(np.array(values, dtype=np.float64), (BARS, 1)),
        np.full(BARS, expiry, dtype=np.int64),
    )


def request_from_command_tape(prepared, execution_template):
    tape = command_tape(BARS, {2: [market_order(1, 1.0)]})
    return lambda: native.NativeExecutionRequestCore.from_command_tape(prepared, *tape, *settings())


def request_from_template_command_tape(prepared, execution_template):
    tape = busy_tape()
    return lambda: native.NativeExecutionRequestCore.from_template_command_tape(execution_template, *tape)


@pytest.mark.parametrize(
    "make_call",
    [template_from_prepared, template_window, request_from_command_tape, request_from_template_command_tape],
    ids=lambda f: f.__name__,
)
def test_builder_lets_other_threads_run_while_it_fingerprints(long_switch_interval, prepared, execution_template,
                                                               make_call):
    call = make_call(prepared, execution_template)
    result, during = run_beside_spinner(call)
    assert result is not None
    assert during > 0
