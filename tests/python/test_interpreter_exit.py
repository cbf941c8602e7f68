"""The process around the module: interpreter exit while a daemon thread is inside a native call, worker
threads that end with their owner, worker counts that cannot be had, plan objects that fail inside
Python, and imports in sub-interpreters."""

import gc
import os
import re
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path

import numpy as np
import pytest
from candidate_fixtures import CandidateWirePlans, WakePlan, batch_runner, market, single_runner, wire
from market_fixtures import session_on
from native_loops import CALLBACK_CALLS, CALLS, FINALIZED_CALLS, FINALIZERS, POLICIES, RELEASED_CALLS
from request_builders import prepared_market, round_trip_tape, settings
from target_fixtures import template_of

import _corvane_native as native

HERE = Path(__file__).resolve().parent
REPEATS = 4
TIMEOUT = 120
IMPOSSIBLE = 2**64 - 1


def child_environment():
    """This process's environment (so a sanitizer run loads the same module), with the suppressions a
    sanitized child needs when the interpreter ends its threads (see forced_unwind.supp)."""
    environment = dict(os.environ)
    if environment.get("CORVANE_SANITIZED"):
        options = [environment.get("ASAN_OPTIONS", ""), f"suppressions={HERE / 'forced_unwind.supp'}"]
        environment["ASAN_OPTIONS"] = ":".join(option for option in options if option)
    return environment


def run_children(*commands):
    """Runs the Python programs side by side, each in a fresh interpreter; their (status, stderr) in order."""
    environment = child_environment()
    children = [subprocess.Popen([sys.executable, *command], cwd=HERE, env=environment, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True) for command in commands]
    ended = []
    for child in children:
        try:
            _, err = child.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            child.kill()
            _, err = child.communicate()
            err = "timed out\n" + err
        ended.append((child.returncode, err))
    return ended


EXIT_CASES = [pytest.param(family, policy, id=f"{family}-{policy}")
              for family in CALLBACK_CALLS for policy in POLICIES]
EXIT_CASES += [pytest.param(family, "released", id=family) for family in RELEASED_CALLS]


@pytest.mark.parametrize("family, policy", EXIT_CASES)
def test_interpreter_exit_with_a_daemon_thread_inside_a_native_call(family, policy):
    ended = run_children(*[["native_loops.py", family, policy]] * REPEATS)
    assert ended == [(0, "")] * REPEATS


def test_every_family_is_covered():
    assert set(CALLS) == set(CALLBACK_CALLS) | set(RELEASED_CALLS)


# ---- objects with finalizers let go of by native code ---------------------------------------------------

FINALIZED_CASES = [pytest.param(family, policy, finalizer, id=f"{family}-{finalizer}-{policy}")
                   for family in FINALIZED_CALLS for finalizer in FINALIZERS for policy in POLICIES]


@pytest.mark.parametrize("family, policy, finalizer", FINALIZED_CASES)
def test_interpreter_exit_while_native_code_lets_go_of_objects_with_finalizers(family, policy, finalizer):
    ended = run_children(*[["native_loops.py", family, policy, finalizer]] * REPEATS)
    assert ended == [(0, "")] * REPEATS


def test_interpreter_exit_while_a_pass_without_the_lock_ends_inside_exit():
    ended = run_children(*[["native_loops.py", "pass_ends_during_exit"]] * REPEATS)
    assert ended == [(0, "")] * REPEATS


@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")), reason="the sanitizers' own runtime registers exit handlers")
def test_the_module_leaves_nothing_to_be_destroyed_at_exit():
    # Threads may still run native code while the process exits, so no state of the module is torn down
    # then: it registers no exit-time destructor at all (a thread's own lists end with that thread).
    symbols = subprocess.run(["nm", "-D", "--undefined-only", native.__file__], capture_output=True, text=True,
                             check=True).stdout.split()
    assert "__cxa_atexit" not in symbols


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("finalizer", FINALIZERS)
def test_plans_of_a_long_sparse_run_die_as_the_run_goes(finalizer, policy):
    bars = 1_000_000
    counts = {"made": 0, "alive": 0, "most": 0}

    def died():
        counts["alive"] -= 1

    class CountedPlan(WakePlan):
        def __init__(self, plan_wire):
            super().__init__(plan_wire)
            counts["made"] += 1
            counts["alive"] += 1
            counts["most"] = max(counts["most"], counts["alive"])
            if finalizer == "weakref":
                weakref.finalize(self, died)

        if finalizer == "del":
            def __del__(self):
                died()

    class EveryTenBars:
        def on_wake(self, context, out):
            bar = context.bar_index
            return CountedPlan(wire(next_bar=bar + 10 if bar + 10 < bars else None))

    runner = single_runner(market(bars, 5)[0])
    runner.run_sparse(EveryTenBars(), gil_policy=policy).consume()
    assert counts["made"] == bars // 10
    assert counts["most"] <= 2 and counts["alive"] == 0


# ---- worker threads end with their owner ---------------------------------------------------------------


def thread_count():
    return len(os.listdir("/proc/self/task"))


def thread_count_settled_at(expected):
    """The thread count once it reaches `expected`, or as it stands after a few seconds: a joined thread can
    still be listed for a moment, since a join returns a little before the kernel drops the thread."""
    for _ in range(500):
        if thread_count() == expected:
            break
        time.sleep(0.01)
    return thread_count()


CLOSES = [100.0 + bar + (bar % 3) for bar in range(24)]
FOLDS = np.array([[30, 0, 0, 4, 4, 10], [10, 0, 4, 10, 10, 16], [20, 2, 10, 16, 16, 24]], dtype=np.uint32)
IDS = np.array([7, 3], dtype=np.uint64)
SIGNALS = np.array([[0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 1, -1, -1, 0, 1, 1, 0, 0, 1, -1, 1, 1, 0],
                    [1, -1, 1, 1, -1, -1, 1, 0, 1, -1, 1, 1, 0, 1, 1, -1, 0, 0, 1, 1, -1, -1, 0, 1]], dtype=np.float64)


def wfo_runtime(workers=3):
    return native.NativeWfoRuntimeV2.from_template(template_of(CLOSES, leverage=5.0), native.NativeStrategyProgramCore(0),
                                                   FOLDS, workers=workers)


def wfo_lives():
    """Creates, uses, fails, cancels, closes and drops walk-forward runtimes."""
    closed = wfo_runtime()
    closed.score_shared(IDS, SIGNALS)
    closed.reset()
    closed.close()
    dropped = wfo_runtime()
    dropped.score_per_fold(IDS, np.stack([SIGNALS] * 3))
    with pytest.raises(ValueError):
        dropped.score_shared(IDS, SIGNALS[:, :5])
    dropped.cancel()
    dropped.score_shared(IDS, SIGNALS)
    del dropped
    unused = wfo_runtime(workers=5)
    del unused


def target_wfo_lives():
    runtime = native.NativeTargetWfoRuntimeV2.from_template(template_of([[c] for c in CLOSES]), FOLDS)
    runtime.score_shared(IDS, np.ones((2, len(CLOSES), 1)))
    runtime.close()


def prepared_lives():
    """Creates, uses, fails, resets, closes and drops prepared-evaluation runtimes."""
    request = native.NativeExecutionRequestCore.from_command_tape(prepared_market(40), *round_trip_tape(40),
                                                                   *settings())
    closed = native.NativePreparedEvaluationRuntimeCore(workers=3)
    closed.execute_score([closed.bind(request, "static_command_tape", candidate_id=c) for c in range(5)])
    closed.reset()
    closed.close()
    dropped = native.NativePreparedEvaluationRuntimeCore(workers=2)
    binding = dropped.bind(request, "static_command_tape")
    with pytest.raises(RuntimeError):
        native.NativePreparedEvaluationRuntimeCore().execute_score([binding])
    dropped.execute_score([binding])
    del dropped, binding


def scoped_batch_lives():
    session = session_on(prepared_market(60), fee_rate=0.001, leverage=5.0)
    signals = np.sign(np.sin(np.arange(4 * 60, dtype=np.float64) / 5.0)).reshape(4, 60)
    session.run_ir_batch_score(native.NativeStrategyProgramCore(0, quantity=2.0), signals, workers=3)
    with pytest.raises(ValueError):
        session.run_ir_batch_score(native.NativeStrategyProgramCore(0, quantity=2.0), signals[:, :7], workers=3)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads are counted in /proc")
@pytest.mark.parametrize("lives", [wfo_lives, target_wfo_lives, prepared_lives, scoped_batch_lives],
                         ids=["wfo", "target_wfo", "prepared", "scoped_batch"])
def test_runtimes_leave_the_thread_count_where_it_started(lives):
    gc.collect()
    before = thread_count()
    for _ in range(15):
        lives()
        gc.collect()
        assert thread_count_settled_at(before) == before


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads are counted in /proc")
def test_two_thousand_workers_start_two_thousand_threads():
    before = thread_count()
    runtime = native.NativePreparedEvaluationRuntimeCore(workers=2000)
    assert thread_count() == before + 2000
    runtime.close()
    assert thread_count_settled_at(before) == before


# ---- worker counts that cannot be had ---------------------------------------------------------------------


@pytest.mark.parametrize("make", [
    lambda: native.NativePreparedEvaluationRuntimeCore(workers=IMPOSSIBLE),
    lambda: wfo_runtime(workers=IMPOSSIBLE),
], ids=["prepared", "wfo"])
def test_a_worker_count_beyond_memory_is_a_memory_error(make):
    before = thread_count()
    with pytest.raises(MemoryError):
        make()
    assert thread_count() == before


REFUSED_THREADS = """
import os, resource, sys
sys.path.insert(0, {here!r})
import test_interpreter_exit as t
before = t.thread_count()
# Room for a handful of thread stacks more than the process maps now, so the system refuses the rest.
size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + 48 * 2**20, resource.RLIM_INFINITY))
try:
    {make}
except BaseException as error:
    print(type(error).__name__, error, sep="|")
print(t.thread_count_settled_at(before) - before)
"""


@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")), reason="the sanitizer maps more than any limit")
@pytest.mark.parametrize("make, error, prefix", [
    ("t.native.NativePreparedEvaluationRuntimeCore(workers=64)", "ValueError",
     "failed to create prepared evaluation worker: "),
    ("t.wfo_runtime(workers=64)", "RuntimeError", "failed to start native WFO worker: "),
], ids=["prepared", "wfo"])
def test_a_refused_thread_names_the_workers_started_and_stops_them(make, error, prefix):
    done = subprocess.run([sys.executable, "-c", REFUSED_THREADS.format(here=str(HERE), make=make)], cwd=HERE,
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert (done.returncode, done.stderr) == (0, "")
    raised, left = done.stdout.splitlines()
    kind, message = raised.split("|", 1)
    assert kind == error
    match = re.fullmatch(re.escape(prefix) + r".+ \((\d+) of 64 workers started, all stopped\)", message)
    assert match is not None, message
    assert int(match.group(1)) < 64
    assert left == "0"


# ---- plan objects that fail inside Python -----------------------------------------------------------------


def internal_failure_type():
    """The module's internal-failure exception, as raised for a runner used on another thread."""
    runner = native.NativeExecutionRequestCore.from_command_tape(prepared_market(10), *round_trip_tape(10),
                                                                  *settings()).new_runner()
    caught = []

    def use():
        try:
            runner.closed
        except BaseException as error:  # the internal-failure exception is not an Exception
            caught.append(type(error))

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    return caught[0]


InternalFailure = internal_failure_type()
CONTEXT_GONE = "ReactiveContextBufferV1 is ephemeral and is no longer valid; copy primitive values inside the callback"
INACTIVE = "ReactiveCommandBufferV2 is only writable during its active strategy callback"


class FailingPlan:
    """A plan whose projection (wire or payload) raises the internal failure."""

    def __init__(self, method):
        setattr(self, method, self.fail)

    def fail(self):
        raise InternalFailure("plan failed")


class Keeps:
    """Keeps the buffers of its callback and returns `returned()`; raises the internal failure itself
    when `returned` is None."""

    def __init__(self, returned):
        self.returned = returned
        self.kept = None

    def _called(self, context, out):
        self.kept = (context, out)
        if self.returned is None:
            raise InternalFailure("plan failed")
        return self.returned()

    def on_wake(self, context, out):
        return self._called(context, out)

    def next_block(self, context, start_bar, max_stop_bar, out):
        return self._called(context, out)


@pytest.mark.parametrize("method, returned", [
    ("run_sparse", None),
    ("run_sparse", lambda: FailingPlan("as_native_wire")),
    ("run_sparse", lambda: FailingPlan("as_native_payload")),
    ("run_block", None),
    ("run_block", lambda: FailingPlan("as_native_payload")),
], ids=["on_wake", "wake_wire", "wake_payload", "next_block", "block_payload"])
@pytest.mark.parametrize("policy", POLICIES)
def test_an_internal_failure_of_a_plan_ends_the_run_like_the_callbacks(method, returned, policy, capfd):
    runner = single_runner(market(20, 2)[0])
    strategy = Keeps(returned)
    with pytest.raises(InternalFailure, match=re.escape("plan failed")):
        getattr(runner, method)(strategy, gil_policy=policy)
    capfd.readouterr()
    assert runner.poisoned is True
    context, out = strategy.kept
    with pytest.raises(RuntimeError, match=re.escape(CONTEXT_GONE)):
        context.bar_index
    with pytest.raises(RuntimeError, match=re.escape(INACTIVE)):
        out.market(0, 1, 1.0)


class KeepsBatch:
    def __init__(self, returned):
        self.returned = returned
        self.kept = None

    def on_wake_batch(self, context, out):
        self.kept = (context, out, [out.writer(int(c)) for c in context.candidate_ids])
        if self.returned is None:
            raise InternalFailure("plan failed")
        return self.returned(context)


@pytest.mark.parametrize("returned", [
    None,
    lambda context: FailingPlan("as_native_wire"),
    lambda context: FailingPlan("as_native_payload"),
    lambda context: CandidateWirePlans([(FailingId(), wire())]),
], ids=["on_wake_batch", "wire", "payload", "wire_row"])
def test_an_internal_failure_of_candidate_plans_deactivates_every_writer(returned, capfd):
    runner = batch_runner(market(20, 2)[0], 3)
    strategy = KeepsBatch(returned)
    with pytest.raises(InternalFailure, match=re.escape("plan failed")):
        runner.run(strategy)
    capfd.readouterr()
    context, out, writers = strategy.kept
    assert len(writers) == 3
    for writer in writers:
        with pytest.raises(RuntimeError, match=re.escape(INACTIVE)):
            writer.market(0, 1, 1.0)


class FailingId:
    """A candidate id whose reading raises the internal failure."""

    def __index__(self):
        raise InternalFailure("plan failed")


# ---- sub-interpreters ----------------------------------------------------------------------------------------

SUBINTERPRETER = """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
interpreter = interpreters.create()
interpreters.run_string(interpreter, '''
import os
try:
    import _corvane_native
except ImportError as error:
    os.write(1, ("ImportError: " + str(error) + "\\\\n").encode())
else:
    os.write(1, b"imported\\\\n")
''')
interpreters.destroy(interpreter)
import _corvane_native
print("main", _corvane_native.__name__)
"""


def test_an_import_in_a_sub_interpreter_is_refused():
    done = subprocess.run([sys.executable, "-c", SUBINTERPRETER], capture_output=True, text=True, timeout=TIMEOUT)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == ("ImportError: module _corvane_native does not support loading in subinterpreters\n"
                           "main _corvane_native\n")
