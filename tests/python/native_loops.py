"""One long native call of every entry family, built small enough to repeat in a loop.

`CALLS[family](policy, inside)` builds the objects once and returns a function that makes one call;
`inside` is set while the call runs (from a strategy callback) or, for calls without callbacks, once
a call has returned, so that the next one is under way. Run as a program (family, policy), this module
starts a daemon thread that makes the call over and over, waits until the thread is inside it, and
lets the main thread end: the interpreter then finalises while the thread is in native code.

`FINALIZED_CALLS[family](finalizer)` builds the same kind of call whose Python objects (plans the
strategy returns, or the strategy itself, made afresh for every call) run pure-Python work when they
are freed, from a `__del__` or a `weakref.finalize` callback; as a program: (family, policy, finalizer).
"""

import sys
import threading
import weakref

import numpy as np
from candidate_fixtures import CandidateWirePlans, WakePlan, batch_runner, market, single_runner, wire
from request_builders import prepared_market, round_trip_tape, settings
from target_fixtures import template_of

import _corvane_native as native

BARS = 1500
POLICIES = ["held_for_session", "release_between_callbacks"]


def _runner_call(method, strategy_of, runner_of=single_runner, fresh_strategy=False):
    def build(policy, inside):
        prepared, _ = market(BARS, 3)
        runner = runner_of(prepared)
        strategy = strategy_of(inside)

        def call():
            runner.reset()
            getattr(runner, method)(strategy_of(inside) if fresh_strategy else strategy, gil_policy=policy).consume()

        return call

    return build


def finalizer_work():
    """Pure-Python work, long enough that a thread running it gives up the interpreter lock now and then."""
    total = 0
    for i in range(3000):
        total += i * i
    return total


def finalized(cls, finalizer):
    """A maker of `cls` instances that run finalizer_work when they are freed: by `__del__` ("del") or by a
    `weakref.finalize` callback ("weakref")."""
    if finalizer == "del":
        return type(f"{cls.__name__}WithDel", (cls,), {"__del__": lambda self: finalizer_work()})

    def make(*args):
        made = cls(*args)
        weakref.finalize(made, finalizer_work)
        return made

    return make


class _Strategy:
    plan_type = None  # what the strategy's callback returns

    def __init__(self, inside, plan_type=None):
        self.inside = inside
        self.plan_type = plan_type or self.plan_type


class _EveryBar(_Strategy):
    def on_bar_close(self, context, out):
        self.inside.set()
        if context.bar_index % 50 == 0:
            out.market(0, 1 if context.bar_index % 100 == 0 else -1, 1.0)


class _Sparse(_Strategy):
    plan_type = WakePlan

    def on_wake(self, context, out):
        self.inside.set()
        bar = context.bar_index
        return self.plan_type(wire(next_bar=bar + 7 if bar + 7 < BARS else None))


class _BlockPlan:
    def __init__(self, stop_bar):
        self.stop_bar = stop_bar

    def as_native_payload(self):
        return {"schema": "corvane-block-plan-v1", "stop_bar": self.stop_bar, "invalidate_on_fill": False,
                "invalidate_on_reject": False, "invalidate_on_margin_change": False}


class _Block(_Strategy):
    plan_type = _BlockPlan

    def next_block(self, context, start_bar, max_stop_bar, out):
        self.inside.set()
        return self.plan_type(min(start_bar + 9, max_stop_bar))


class _Candidates(_Strategy):
    plan_type = CandidateWirePlans

    def on_wake_batch(self, context, out):
        self.inside.set()
        bar = context.bar_index
        return self.plan_type(
            [(int(c), wire(next_bar=bar + 5 if bar + 5 < BARS else None)) for c in context.candidate_ids])


def _after_first(call, inside):
    def repeated():
        call()
        inside.set()

    return repeated


def _closes(bars):
    return [100.0 + 5.0 * np.sin(bar / 9.0) + bar * 0.01 for bar in range(bars)]


def _folds(bars, count):
    width = bars // (count + 1)
    return np.array([[f, 0, f * width, (f + 1) * width, (f + 1) * width, (f + 2) * width] for f in range(count)],
                    dtype=np.uint32)


def _wfo(policy, inside):
    runtime = native.NativeWfoRuntimeV2.from_template(
        template_of(_closes(BARS), leverage=5.0), native.NativeStrategyProgramCore(0, quantity=2.0, threshold=0.5),
        _folds(BARS, 3), workers=2)
    candidates = 6
    signals = np.sign(np.sin(np.arange(candidates * BARS, dtype=np.float64) / 11.0)).reshape(candidates, BARS)
    ids = np.arange(candidates, dtype=np.uint64)
    return _after_first(lambda: runtime.score_shared(ids, signals), inside)


def _target_wfo(policy, inside):
    runtime = native.NativeTargetWfoRuntimeV2.from_template(template_of([[c] for c in _closes(BARS)]),
                                                            _folds(BARS, 3))
    candidates = 4
    targets = np.zeros((candidates, BARS, 1))
    for c in range(candidates):
        targets[c, :, 0] = np.round(np.sin(np.arange(BARS) / (7.0 + c)) * (c + 1))
    ids = np.arange(candidates, dtype=np.uint64)
    return _after_first(lambda: runtime.score_shared(ids, targets), inside)


def _prepared(policy, inside):
    runtime = native.NativePreparedEvaluationRuntimeCore(workers=2)
    request = native.NativeExecutionRequestCore.from_command_tape(
        prepared_market(BARS), *round_trip_tape(BARS), *settings())
    bindings = [runtime.bind(request, "static_command_tape", candidate_id=c) for c in range(8)]
    return _after_first(lambda: runtime.execute_score(bindings), inside)


def _execute_typed(policy, inside):
    signal = np.sin(np.arange(BARS, dtype=np.float64) / 3.0)
    request = native.NativeExecutionRequestCore.from_strategy_ir(
        prepared_market(BARS), native.NativeStrategyProgramCore(0), signal, *settings())
    return _after_first(lambda: request.execute_typed(), inside)


# The families whose calls run Python callbacks take either interpreter-lock policy; the others always
# release the lock around their native pass and take none.
CALLBACK_CALLS = {
    "numeric_run": _runner_call("run", _EveryBar),
    "numeric_run_sparse": _runner_call("run_sparse", _Sparse),
    "numeric_run_block": _runner_call("run_block", _Block),
    "candidate_batch_run": _runner_call("run", _Candidates, lambda prepared: batch_runner(prepared, 4)),
}
RELEASED_CALLS = {
    "wfo_score_shared": _wfo,
    "target_wfo_score_shared": _target_wfo,
    "prepared_execute_score": _prepared,
    "request_execute_typed": _execute_typed,
}
CALLS = {**CALLBACK_CALLS, **RELEASED_CALLS}


def _batch_of_four(prepared):
    return batch_runner(prepared, 4)


def _plans_with(strategy_type, plan_type, method, runner_of=single_runner):
    return lambda finalizer: _runner_call(
        method, lambda inside: strategy_type(inside, finalized(plan_type, finalizer)), runner_of)


def _fresh_strategies(finalizer):
    strategy_type = finalized(_EveryBar, finalizer)
    return _runner_call("run", strategy_type, fresh_strategy=True)


# Calls in which native code lets go of objects with finalizers: the plans each callback returns, or
# the strategy (a fresh one every call). Each takes either interpreter-lock policy.
FINALIZED_CALLS = {
    "sparse_plan": _plans_with(_Sparse, WakePlan, "run_sparse"),
    "block_plan": _plans_with(_Block, _BlockPlan, "run_block"),
    "candidate_plans": _plans_with(_Candidates, CandidateWirePlans, "run", _batch_of_four),
    "strategy": _fresh_strategies,
}
FINALIZERS = ["del", "weakref"]


EXIT_SLEEP_MS = 3000
LONG_PASS_BARS = 2_000_000


class _OneWake(_Strategy):
    def on_wake(self, context, out):
        self.inside.set()
        return WakePlan(wire())


def pass_ends_during_exit():
    """A daemon thread's pass without the interpreter lock (a sparse run of one wake over 2,000,000 bars, a
    few tenths of a second) ends while the main thread is inside exit(): the exit is held open by a
    handler registered before the module makes any state of its own, so that any such state torn down at
    exit would be gone when the thread, ended on the way back into the interpreter, unwinds."""
    from conftest import load_probe

    load_probe().sleep_at_exit(EXIT_SLEEP_MS)
    inside = threading.Event()
    runner = single_runner(market(LONG_PASS_BARS, 3)[0])

    def loop():
        while True:
            runner.reset()
            runner.run_sparse(_OneWake(inside), gil_policy="release_between_callbacks").consume()

    threading.Thread(target=loop, daemon=True).start()
    inside.wait()


def main(family, policy, finalizer=None):
    inside = threading.Event()
    call = (FINALIZED_CALLS[family](finalizer) if finalizer else CALLS[family])(policy, inside)

    def loop():
        while True:
            call()

    threading.Thread(target=loop, daemon=True).start()
    inside.wait()
    # The main thread ends here, with the daemon thread inside the call.


if __name__ == "__main__":
    if sys.argv[1:] == ["pass_ends_during_exit"]:
        pass_ends_during_exit()
    else:
        main(*sys.argv[1:])
