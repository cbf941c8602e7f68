"""Numeric runners and small strategies shared by the reactive runner tests."""

import numpy as np

import _corvane_native as native
from market_fixtures import full_market

CLOSE = 8
EQUITY, AVAILABLE_EQUITY, INITIAL_MARGIN = 1, 2, 4


def runner_arguments(prepared, **overrides):
    """The from_prepared keyword arguments of a one-symbol-or-more runner, with overrides."""
    n = prepared.symbols
    arguments = dict(
        prepared=prepared,
        contract_sizes=np.ones(n),
        leverages=np.full(n, 10.0),
        fee_rates=np.zeros(n),
        qty_step=np.zeros(n),
        min_qty=np.zeros(n),
        min_notional=np.zeros(n),
        initial_capital=1000.0,
        maintenance_ratio=0.05,
        slippage_rate=0.0,
        use_funding=False,
        market_mask=CLOSE,
        account_mask=EQUITY,
        positions_enabled=True,
        need_context_fills=False,
        need_context_events=False,
        need_context_active_orders=False,
        retain_fills=True,
        retain_events=True,
        command_initial_capacity=8,
        command_hard_limit=64,
    )
    arguments.update(overrides)
    return arguments


def make_runner(closes=(100.0, 101.0, 102.0, 103.0, 104.0), **overrides):
    prepared = full_market(list(closes))
    return native.ReactiveNumericRunnerCore.from_prepared(**runner_arguments(prepared, **overrides))


class Recorder:
    """A strategy that records its calls and runs an optional action per callback kind."""

    def __init__(self, on_initialize=None, on_bar=None, on_finalize=None):
        self.calls = []
        self._actions = {"initialize": on_initialize, "on_bar_close": on_bar, "finalize": on_finalize}

    def _called(self, name, context, out):
        self.calls.append((name, context.bar_index))
        action = self._actions[name]
        return None if action is None else action(context, out)

    def initialize(self, context, out):
        return self._called("initialize", context, out)

    def on_bar_close(self, context, out):
        return self._called("on_bar_close", context, out)

    def finalize(self, context, out):
        return self._called("finalize", context, out)


class OnlyBars:
    """A strategy with only on_bar_close, running `action` when given."""

    def __init__(self, action=None):
        self.action = action

    def on_bar_close(self, context, out):
        if self.action is not None:
            return self.action(context, out)
        return None
