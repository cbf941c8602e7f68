"""The boundary conventions, exercised through a test-only module built from the binding layer."""

import contextlib
import gc
import importlib.util
import re
import subprocess
import sys
import textwrap
import threading
import weakref
from collections.abc import Sequence

import numpy as np
import pytest


@contextlib.contextmanager
def raises_exactly(exception, text):
    """Expects `exception` whose message (notes aside) is exactly `text`."""
    with pytest.raises(exception) as caught:
        yield caught
    assert str(caught.value) == text


# ---- parsing ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(lambda p: p.one(), "one() missing 1 required positional argument: 'a'", id="missing-one"),
        pytest.param(lambda p: p.one(1, 2), "one() takes 1 positional arguments but 2 were given",
                     id="too-many-all-required"),
        pytest.param(lambda p: p.keyword_only(1), "keyword_only() takes 0 positional arguments but 1 was given",
                     id="singular-verb"),
        pytest.param(lambda p: p.keyword_only(), "keyword_only() missing 1 required keyword argument: 'b'",
                     id="missing-keyword-only"),
        pytest.param(lambda p: p.one(1, a=2), "one() got multiple values for argument 'a'", id="multiple-values"),
        pytest.param(lambda p: p.keyword_only(b=1, b2=2), "keyword_only() got an unexpected keyword argument 'b2'",
                     id="unexpected-keyword"),
        pytest.param(lambda p: p.Counter(1, 2), "Counter.__new__() takes from 0 to 1 positional arguments but 2 were given",
                     id="constructor-full-name"),
        pytest.param(lambda p: p.Counter(start=1, begin=2), "Counter.__new__() got an unexpected keyword argument 'begin'",
                     id="constructor-keyword-dict"),
        pytest.param(lambda p: p.Counter(1, start=2), "Counter.__new__() got multiple values for argument 'start'",
                     id="constructor-multiple-values"),
        pytest.param(lambda p: p.Counter().add(1, 2), "Counter.add() takes from 0 to 1 positional arguments but 2 were given",
                     id="method-full-name"),
        pytest.param(lambda p: p.Counter.absorb(), "Counter.absorb() missing 1 required positional argument: 'other'",
                     id="class-method-full-name"),
    ],
)
def test_parsing_errors(probe, call, message):
    with raises_exactly(TypeError, message):
        call(probe)


def test_keyword_only_parameters_take_keywords(probe):
    assert probe.keyword_only(b=4) == (4, 1)
    assert probe.keyword_only(c=3, b=4) == (4, 3)


@pytest.mark.parametrize("kwargs, absent", [({}, True), ({"value": None}, True), ({"value": 0}, False)])
def test_none_default_means_absent(probe, kwargs, absent):
    assert probe.optional_none(**kwargs) is absent


# ---- conversion ---------------------------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Sequenceish:
    """A sequence that is neither list nor tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


Sequence.register(Sequenceish)


class ClearsItsList:
    """A float-like item whose conversion empties the list that holds it."""

    def __init__(self, items):
        self.items = items

    def __float__(self):
        self.items.clear()
        return 1.0


def list_emptied_by_its_first_item():
    items = [0.0, 2.0, 3.0]
    items[0] = ClearsItsList(items)
    return items


@pytest.mark.parametrize(
    "kwargs, position, expected",
    [
        pytest.param({"f": 2}, 0, 2.0, id="float-from-int"),
        pytest.param({"i": Index(-7)}, 1, -7, id="int-from-index"),
        pytest.param({"u8": 255}, 2, 255, id="u8-max"),
        pytest.param({"u16": 65535}, 3, 65535, id="u16-max"),
        pytest.param({"u32": 2**32 - 1}, 4, 2**32 - 1, id="u32-max"),
        pytest.param({"u64": 2**64 - 1}, 5, 2**64 - 1, id="u64-max"),
        pytest.param({"u64": Index(5)}, 5, 5, id="u64-from-index"),
        pytest.param({"flag": True}, 6, True, id="bool-true"),
        pytest.param({"flag": np.True_}, 6, True, id="numpy-true"),
        pytest.param({"flag": np.False_}, 6, False, id="numpy-false"),
        pytest.param({"text": "héllo"}, 7, "héllo", id="str"),
        pytest.param({"floats": (1, 2.5)}, 8, [1.0, 2.5], id="tuple-of-floats"),
        pytest.param({"ints": range(3)}, 9, [0, 1, 2], id="range-of-ints"),
        pytest.param({"ints": Sequenceish([4, 5])}, 9, [4, 5], id="registered-sequence"),
        pytest.param({"ints": []}, 9, [], id="empty-list"),
        pytest.param({"floats": list_emptied_by_its_first_item()}, 8, [1.0], id="list-changed-while-converted"),
    ],
)
def test_conversion_accepts(probe, kwargs, position, expected):
    result = probe.convert(**kwargs)[position]
    assert result == expected
    assert type(result) is type(expected)


OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "kwargs, exception, message",
    [
        pytest.param({"f": "1"}, TypeError, "must be real number, not str", id="float-from-str"),
        pytest.param({"i": 1.0}, TypeError, "'float' object cannot be interpreted as an integer", id="int-from-float"),
        pytest.param({"i": 2**63}, OverflowError, None, id="int-too-large"),
        pytest.param({"u8": 256}, OverflowError, OUT_OF_RANGE, id="u8-too-large"),
        pytest.param({"u8": -1}, OverflowError, OUT_OF_RANGE, id="u8-negative"),
        pytest.param({"u16": 65536}, OverflowError, OUT_OF_RANGE, id="u16-too-large"),
        pytest.param({"u32": 2**32}, OverflowError, OUT_OF_RANGE, id="u32-too-large"),
        pytest.param({"u32": -(2**40)}, OverflowError, OUT_OF_RANGE, id="u32-negative"),
        pytest.param({"u64": -1}, OverflowError, None, id="u64-negative"),
        pytest.param({"u64": 2**64}, OverflowError, None, id="u64-too-large"),
        pytest.param({"u64": 1.0}, TypeError, None, id="u64-from-float"),
        pytest.param({"flag": 1}, TypeError, "'int' object is not an instance of 'bool'", id="bool-from-int"),
        pytest.param({"flag": 0}, TypeError, "'int' object is not an instance of 'bool'", id="bool-from-zero"),
        pytest.param({"flag": None}, TypeError, "'NoneType' object is not an instance of 'bool'", id="bool-from-none"),
        pytest.param({"flag": np.array(True)}, TypeError, "'ndarray' object is not an instance of 'bool'",
                     id="bool-from-0d-array"),
        pytest.param({"text": b"x"}, TypeError, "'bytes' object is not an instance of 'str'", id="str-from-bytes"),
        pytest.param({"floats": "12"}, TypeError, "a str is not accepted where a list of values is expected",
                     id="list-from-str"),
        pytest.param({"floats": 3}, TypeError, "'int' object is not an instance of 'Sequence'", id="list-from-int"),
        pytest.param({"floats": {1.0}}, TypeError, "'set' object is not an instance of 'Sequence'", id="list-from-set"),
        pytest.param({"floats": np.zeros(2)}, TypeError, "'ndarray' object is not an instance of 'Sequence'",
                     id="list-from-ndarray"),
        pytest.param({"floats": [1.0, "x"]}, TypeError, "must be real number, not str", id="list-bad-item"),
        pytest.param({"ints": [1, 2**63]}, OverflowError, None, id="list-item-overflow"),
    ],
)
def test_conversion_refuses_with_note(probe, kwargs, exception, message):
    with pytest.raises(exception) as caught:
        probe.convert(**kwargs)
    if message is not None:
        assert str(caught.value) == message
    (parameter,) = kwargs
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]


# ---- arrays -------------------------------------------------------------------------------------

ACCEPTED_PAIRS = [("bool", 1), ("bool", 2), ("float64", 1), ("float64", 2), ("float64", 3), ("float64", 4),
                  ("int64", 1), ("int64", 2), ("uint8", 1), ("uint16", 1), ("uint32", 1), ("uint32", 2), ("uint64", 1)]


@pytest.mark.parametrize("kind, ndim", ACCEPTED_PAIRS, ids=[f"{k}-{n}d" for k, n in ACCEPTED_PAIRS])
def test_array_of_declared_dtype_and_ndim_is_read_row_major(probe, kind, ndim):
    array = (np.arange(2 * 3**(ndim - 1)) % 2 if kind == "bool" else np.arange(2 * 3**(ndim - 1))).astype(kind)
    array = array.reshape((2,) + (3,) * (ndim - 1))
    values, row_major = probe.borrow(array, kind, ndim)
    assert values == array.ravel().tolist()
    assert row_major is True


@pytest.mark.parametrize(
    "array, kind, ndim",
    [
        pytest.param(np.zeros(3, np.float32), "float64", 1, id="float32-for-float64"),
        pytest.param(np.zeros(3, np.int64), "float64", 1, id="int64-for-float64"),
        pytest.param(np.zeros(3, ">f8"), "float64", 1, id="big-endian-float64"),
        pytest.param(np.zeros(3, ">i8"), "int64", 1, id="big-endian-int64"),
        pytest.param(np.zeros(3), "float64", 2, id="1d-for-2d"),
        pytest.param(np.zeros((3, 1)), "float64", 1, id="2d-for-1d"),
        pytest.param(np.zeros(3, np.int32), "int64", 1, id="int32-for-int64"),
        pytest.param(np.zeros(3, np.uint64), "int64", 1, id="uint64-for-int64"),
        pytest.param(np.zeros(3, np.int8), "bool", 1, id="int8-for-bool"),
    ],
)
def test_array_of_other_dtype_or_ndim_is_refused(probe, array, kind, ndim):
    with pytest.raises(TypeError) as caught:
        probe.borrow(array, kind, ndim)
    assert str(caught.value) == "'ndarray' object is not an instance of 'ndarray'"
    assert caught.value.__notes__ == ["while processing 'array'"]


@pytest.mark.parametrize("value, name", [([1.0, 2.0], "list"), (None, "NoneType"), (np.float64(1.0), "float64")])
def test_non_array_is_refused(probe, value, name):
    with raises_exactly(TypeError, f"'{name}' object is not an instance of 'ndarray'"):
        probe.borrow(value, "float64", 1)


@pytest.mark.parametrize(
    "array",
    [
        pytest.param(np.arange(6.0)[::2], id="strided-1d"),
        pytest.param(np.arange(12.0).reshape(3, 4)[:, ::2], id="strided-columns"),
        pytest.param(np.frombuffer(b"\0" * 33, dtype=np.float64, offset=1, count=4), id="misaligned"),
    ],
)
def test_non_contiguous_or_misaligned_array_is_refused(probe, array):
    with pytest.raises(TypeError) as caught:
        probe.borrow(array, "float64", array.ndim)
    assert str(caught.value) == "The given array is not contiguous or is misaligned."
    assert caught.value.__notes__ == ["while processing 'array'"]


@pytest.mark.parametrize(
    "array",
    [pytest.param(np.zeros(0), id="empty"), pytest.param(np.zeros((0, 4))[:, ::2], id="empty-strided")],
)
def test_empty_array_is_accepted_whatever_its_flags(probe, array):
    assert probe.borrow(array, "float64", array.ndim)[0] == []


def test_fortran_ordered_array_reads_like_its_c_ordered_copy(probe):
    c_order = np.arange(12.0).reshape(3, 4)
    f_order = np.asfortranarray(c_order)
    values, row_major = probe.borrow(f_order, "float64", 2)
    assert values == probe.borrow(c_order, "float64", 2)[0] == c_order.ravel().tolist()
    assert row_major is False


def test_read_only_array_and_subclass_are_accepted(probe):
    array = np.arange(3.0)
    array.flags.writeable = False
    assert probe.borrow(array, "float64", 1)[0] == [0.0, 1.0, 2.0]
    assert probe.borrow(np.arange(3.0).view(np.ma.MaskedArray), "float64", 1)[0] == [0.0, 1.0, 2.0]


def test_array_argument_is_not_written(probe):
    array = np.arange(4.0)
    probe.borrow(array, "float64", 1)
    assert array.tolist() == [0.0, 1.0, 2.0, 3.0]


HANDED_KINDS = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float64"]


@pytest.mark.parametrize("kind", HANDED_KINDS)
def test_handed_over_vector_becomes_writeable_1d_array_owned_by_its_base(probe, kind):
    array = probe.hand_over(kind, 5)
    assert array.dtype == np.dtype(kind)
    assert array.shape == (5,)
    assert array.strides == (array.itemsize,)
    assert array.flags.writeable and array.flags.c_contiguous
    assert type(array.base).__name__ == "NativeVectorOwner"
    expected = [i % 2 for i in range(5)] if kind == "bool" else list(range(5))
    assert array.tolist() == expected


def test_empty_vector_hands_over_an_empty_array(probe):
    array = probe.hand_over("float64", 0)
    assert array.shape == (0,)
    assert type(array.base).__name__ == "NativeVectorOwner"


def test_result_array_outlives_the_object_that_produced_it(probe):
    counter = probe.Counter(1)
    counter.add(2)
    counter.add(3)
    history = counter.history()
    del counter
    gc.collect()
    assert history.tolist() == [3.0, 6.0]
    view = history[1:]
    del history
    gc.collect()
    assert view.tolist() == [6.0]


def test_vector_owner_cannot_be_made_from_python(probe):
    owner_type = type(probe.hand_over("float64", 1).base)
    with pytest.raises(TypeError):
        owner_type()


# ---- classes ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, module",
    [("Counter", "builtins"), ("BoundProbe", "_corvane_native"), ("FrozenProbe", "_corvane_native")],
)
def test_class_module_part_and_name(probe, name, module):
    cls = getattr(probe, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == (module, name, name)
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize("name", ["Counter", "BoundProbe", "FrozenProbe"])
def test_class_cannot_be_subclassed(probe, name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(probe, name),), {})


@pytest.mark.parametrize("name", ["BoundProbe", "FrozenProbe"])
def test_class_without_constructor_cannot_be_instantiated(probe, name):
    with pytest.raises(TypeError):
        getattr(probe, name)()


def test_objects_have_no_dict_and_no_weak_references(probe):
    counter = probe.Counter()
    with pytest.raises(AttributeError):
        counter.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(counter)


def test_class_and_member_text_signatures(probe):
    assert probe.Counter.__text_signature__ == "(start=0)"
    assert probe.Counter.__doc__ == "A probe counter."
    assert probe.Counter.add.__text_signature__ == "($self, step=1)"
    assert probe.Counter.history.__text_signature__ == "($self)"
    assert probe.Counter.history.__doc__ is None
    assert probe.Counter.doubled.__text_signature__ == "($self)"
    assert probe.Counter.doubled.__doc__ == "Twice the value, computed without the interpreter lock."
    assert probe.noop.__text_signature__ == "()"
    assert probe.Counter.absorb.__text_signature__ == "($cls, other)"
    assert probe.Counter.value.__doc__ == "The current value."
    assert probe.BoundProbe.__doc__ == ""


def test_constructor_method_and_property(probe):
    counter = probe.Counter(start=5)
    counter.add()
    counter.add(step=3)
    assert counter.value == 9
    assert probe.FrozenProbe.make(2.5).value == 2.5


@pytest.mark.parametrize("action", [lambda c: setattr(c, "value", 1), lambda c: delattr(c, "value")],
                         ids=["assign", "delete"])
def test_property_is_read_only(probe, action):
    with pytest.raises(AttributeError):
        action(probe.Counter())


def test_class_objects_are_created_once(probe):
    assert type(probe.Counter()) is probe.Counter
    assert type(probe.Counter.absorb(probe.Counter())) is int


# ---- borrows ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "outer, inner, message",
    [
        pytest.param("run", lambda c: c.value, "Already mutably borrowed", id="read-during-exclusive"),
        pytest.param("run", lambda c: c.add(), "Already borrowed", id="write-during-exclusive"),
        pytest.param("peek", lambda c: c.add(), "Already borrowed", id="write-during-shared"),
    ],
)
def test_conflicting_borrow_fails_at_once(probe, outer, inner, message):
    counter = probe.Counter()
    with raises_exactly(RuntimeError, message):
        getattr(counter, outer)(lambda: inner(counter))
    counter.add()  # every borrow was released, also on failure
    assert counter.value == 1


def test_shared_borrows_coexist(probe):
    counter = probe.Counter(4)
    assert counter.peek(lambda: counter.peek(lambda: counter.value)) == 4


def test_borrowed_argument_error_carries_the_note(probe):
    counter = probe.Counter()
    with raises_exactly(RuntimeError, "Already borrowed") as caught:
        counter.peek(lambda: probe.Counter.absorb(counter))
    assert caught.value.__notes__ == ["while processing 'other'"]


@pytest.mark.parametrize(
    "value, message",
    [(None, "'None' is not an instance of 'Counter'"), (1, "'int' object is not an instance of 'Counter'"),
     ("x", "'str' object is not an instance of 'Counter'")],
)
def test_argument_of_another_type_is_refused(probe, value, message):
    with raises_exactly(TypeError, message) as caught:
        probe.Counter.absorb(value)
    assert caught.value.__notes__ == ["while processing 'other'"]


def test_frozen_object_is_read_during_any_use(probe):
    frozen = probe.FrozenProbe.make(1.5)
    counter = probe.Counter()
    assert counter.run(lambda: frozen.value) == 1.5


# ---- failures, threads and the interpreter lock --------------------------------------------------


def test_internal_failure_is_a_base_exception_carrying_its_text(probe):
    assert issubclass(probe.InternalFailure, BaseException)
    assert not issubclass(probe.InternalFailure, Exception)
    counter = probe.Counter()
    with raises_exactly(probe.InternalFailure, "probe failure text"):
        counter.fail()
    with raises_exactly(probe.InternalFailure, "native code failed without a failure text"):
        counter.fail_silently()
    counter.add()  # the shared borrow was released by the failure


def test_internal_failure_raised_in_a_callback_is_resumed_natively(probe, capfd):
    counter = probe.Counter()

    def callback():
        raise probe.InternalFailure("deep failure")

    with raises_exactly(probe.InternalFailure, "deep failure"):
        counter.run_checked(callback)
    err = capfd.readouterr().err
    assert "a native internal failure was raised inside a Python callback" in err
    assert "deep failure" in err


def test_ordinary_callback_error_passes_through_unchanged(probe, capfd):
    def callback():
        raise KeyError("plain")

    with pytest.raises(KeyError):
        probe.Counter().run_checked(callback)
    assert capfd.readouterr().err == ""


def test_work_without_the_interpreter_lock(probe):
    counter = probe.Counter(21)
    assert counter.doubled() == 42
    with raises_exactly(probe.InternalFailure, "failed without the lock"):
        counter.fail_without_gil()
    assert counter.doubled() == 42


@pytest.mark.parametrize(
    "next_entry",
    [pytest.param(lambda probe, counter: probe.noop(), id="function-call"),
     pytest.param(lambda probe, counter: counter.clear(), id="object-release")],
)
def test_reference_given_up_without_the_lock_is_released_by_the_next_entry(probe, next_entry):
    class Payload:
        pass

    payload = Payload()
    alive = weakref.ref(payload)
    counter = [probe.Counter()]
    probe.release_on_thread(payload)
    del payload
    assert alive() is not None  # the released reference is queued, not dropped
    next_entry(probe, counter)
    assert alive() is None


class Finalized:
    def __init__(self, events):
        self.events = events

    def __del__(self):
        self.events.append("finalized")


class Plain:
    pass


def finalized_by(finalizer, events):
    """An object that appends "finalized" to `events` when it is freed: from `__del__` or a weakref callback."""
    if finalizer == "del":
        return Finalized(events)
    made = Plain()
    weakref.finalize(made, events.append, "finalized")
    return made


@pytest.mark.parametrize("finalizer", ["del", "weakref"])
def test_a_reference_dropped_by_a_destructor_is_released_when_the_entry_ends(probe, finalizer):
    # A finalizer never runs inside the holder's destructor, but the entry does not return before it ran.
    events = []
    probe.drop_in_destructor(lambda: finalized_by(finalizer, events), lambda: events.append("after"))
    assert events == ["after", "finalized"]


def test_a_finalizer_runs_on_the_thread_that_let_go_of_the_object(probe):
    ran_on = []
    dropped, go_on = threading.Event(), threading.Event()

    def make():
        made = Plain()
        weakref.finalize(made, lambda: ran_on.append(threading.get_ident()))
        return made

    def after():
        dropped.set()
        go_on.wait(10)

    worker = threading.Thread(target=probe.drop_in_destructor, args=(make, after))
    worker.start()
    assert dropped.wait(10)
    probe.noop()  # another thread's entry passes its safe points while the worker's reference waits
    go_on.set()
    worker.join()
    assert ran_on == [worker.ident]


def test_a_reference_held_by_a_failing_call_is_released_when_the_entry_ends(probe):
    events = []
    with raises_exactly(probe.InternalFailure, "failed while holding a reference"):
        probe.drop_then_fail(lambda: Finalized(events))
    assert events == ["finalized"]


@pytest.mark.parametrize(
    "kind, exception",
    [(0, TypeError), (1, ValueError), (2, RuntimeError), (3, AttributeError), (4, NotImplementedError),
     (5, MemoryError), (6, OverflowError)],
)
def test_boundary_error_kinds(probe, kind, exception):
    with raises_exactly(exception, f"kind {kind}") as caught:
        probe.boundary_error(kind)
    assert type(caught.value) is exception


def test_internal_error_kind_raises_the_internal_failure_with_its_text(probe):
    with pytest.raises(probe.InternalFailure, match=re.escape("kind 7")):
        probe.boundary_error(7)


def test_reported_error_leaves_the_pending_exception_unchanged(probe):
    with pytest.raises(KeyError) as caught:
        probe.reported_error("from the callback")
    assert type(caught.value) is KeyError
    assert caught.value.args == ("from the callback",)


def test_reported_error_without_a_pending_exception_is_an_internal_failure(probe):
    with pytest.raises(probe.InternalFailure,
                       match=re.escape("a native error was reported as raised, but no exception is set")):
        probe.boundary_error(8)


def test_domain_error_becomes_value_error_with_its_text(probe):
    with raises_exactly(ValueError, "probe resource limit 8 exceeded"):
        probe.domain_error()


# ---- result dictionaries ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "calls",
    [
        pytest.param(["alpha beta gamma"], id="one-call"),
        pytest.param(["alpha beta", "gamma delta epsilon", "beta alpha"], id="buffer-reused-across-calls"),
    ],
)
def test_dictionary_keys_keep_their_text_and_order(probe, calls):
    for names in calls:
        result = probe.keyed(names)
        expected = {name: position for position, name in enumerate(names.split())}
        expected["last"] = len(expected)
        assert list(result.items()) == list(expected.items())
        assert all(sys.intern(key) is key for key in result)


def run_on_thread(function):
    outcome = []

    def target():
        try:
            outcome.append(("ok", function()))
        except BaseException as error:  # noqa: BLE001 - the internal failure is a BaseException
            outcome.append((type(error).__name__, str(error)))

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return outcome[0]


REFUSED_NUMPY_SCRIPT = textwrap.dedent("""
    import ctypes, importlib.util, sys, types
    import numpy as np

    # A C interface table that reports an ABI version newer than any build: the import check refuses it.
    version = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: 0x7FFFFFFF)
    table = (ctypes.c_void_p * 512)()
    table[0] = ctypes.cast(version, ctypes.c_void_p).value
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    fake = types.ModuleType("numpy._core._multiarray_umath")
    fake._ARRAY_API = new_capsule(ctypes.addressof(table), None, None)
    sys.modules["numpy._core._multiarray_umath"] = fake

    spec = importlib.util.spec_from_file_location("_corvane_binding_probe", sys.argv[1])
    probe = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(probe)
    for _ in range(2):
        try:
            probe.borrow(np.zeros(1), "float64", 1)
        except BaseException as error:
            print(type(error).__name__, str(error), sep="|")
""")


def test_refused_numpy_interface_is_an_internal_failure_on_every_use(probe):
    done = subprocess.run([sys.executable, "-c", REFUSED_NUMPY_SCRIPT, probe.__file__], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # the reason is the failure's text, not a print
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]
    kind, text = lines[0].split("|")
    assert kind == "NativeInternalFailure"
    assert text.startswith("NumPy C interface unavailable: module compiled against ABI version ")
    assert text.endswith(" but this version of numpy is 0x7fffffff")


def test_thread_bound_object_fails_on_another_thread(probe):
    bound = probe.BoundProbe.make(7)
    assert bound.id() == 7
    assert run_on_thread(bound.id) == (
        "NativeInternalFailure", "_corvane_native::BoundProbe is unsendable, but sent to another thread")
    assert bound.id() == 7


def test_thread_bound_object_released_on_another_thread_is_reported(probe, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report.exc_value))
    holder = [probe.BoundProbe.make(1)]
    run_on_thread(holder.clear)
    assert [(type(e), str(e)) for e in reports] == [
        (RuntimeError, "_corvane_native::BoundProbe is unsendable, but is being dropped on another thread")]


def test_objects_of_other_classes_work_on_any_thread(probe):
    counter = probe.Counter(3)
    assert run_on_thread(lambda: counter.value) == ("ok", 3)


def test_second_module_object_reuses_the_type_objects(probe):
    spec = importlib.util.spec_from_file_location("_corvane_binding_probe", probe.__file__)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not probe
    assert second.Counter is probe.Counter
    assert second.InternalFailure is probe.InternalFailure


# ---- declared parameters ------------------------------------------------------------------------


def test_declared_defaults_render_in_python_spelling(probe):
    assert probe.defaults.__text_signature__ == (
        "(capital=1000000.0, tiny=1e-05, limit=250000, code=2, *, flag=True, scope='score', handle=None, "
        "shown_none=None, elided_value=...)"
    )
    assert probe.convert.__text_signature__ == (
        "(f=0.0, i=0, u8=0, u16=0, u32=0, u64=0, flag=False, text='', floats=(), ints=())"
    )


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        pytest.param({}, (1e6, 1e-5, 250000, 2, True, "score", -99, 7, -1), id="all-omitted"),
        pytest.param({"handle": None, "shown_none": None}, (1e6, 1e-5, 250000, 2, True, "score", -99, 7, -1),
                     id="none-counts-as-omitted"),
        pytest.param({"capital": 5, "handle": 3, "shown_none": 4, "elided_value": 5, "scope": "audit"},
                     (5.0, 1e-5, 250000, 2, True, "audit", 3, 4, 5), id="given"),
    ],
)
def test_declared_defaults_are_applied_when_omitted(probe, kwargs, expected):
    assert probe.defaults(**kwargs) == expected


@pytest.mark.parametrize(
    "value",
    [0.0, -0.0, 1.0, 1e6, 1e15, 1e16, 1.5e16, 123456789.125, 0.0001, 0.00012, 1e-5, 2.5e-7, 1e-12, 0.1, 1 / 3,
     -2.5, 5e-324, 1.7976931348623157e308, float("inf"), float("-inf"), float("nan")],
)
def test_float_defaults_render_like_repr(probe, value):
    assert probe.float_text(value) == repr(value)


def test_member_path_fills_a_nested_record(probe):
    assert probe.nested.__text_signature__ == "(qty, min_qty=0.0, max_qty=1.5)"
    assert probe.nested(2.0, max_qty=3) == (2.0, 0.0, 3.0)


STRIDED = np.arange(8.0)[::2]


@pytest.mark.parametrize(
    "args, exception, message, note",
    [
        pytest.param((STRIDED, np.zeros(4), 4), TypeError, "'ndarray' object is not an instance of 'ndarray'",
                     "second", id="later-dtype-before-layout"),
        pytest.param((STRIDED, np.zeros(4, np.int64), 3), ValueError, "count must equal len(first)", None,
                     id="value-check-before-layout"),
        pytest.param((STRIDED, np.zeros(4, np.int64), 4), TypeError,
                     "The given array is not contiguous or is misaligned.", "first", id="layout-step"),
        pytest.param((np.zeros(4), np.zeros(8, np.int64)[::2], 4), TypeError,
                     "The given array is not contiguous or is misaligned.", "second", id="layout-in-declared-order"),
    ],
)
def test_conversion_checks_kind_and_dtype_before_the_layout_step(probe, args, exception, message, note):
    with raises_exactly(exception, message) as caught:
        probe.layout_order(*args)
    assert getattr(caught.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def test_absent_optional_array_passes_the_layout_step(probe):
    assert probe.layout_order(np.arange(2.0), np.zeros(1, np.int64), 2) == ([0.0, 1.0], False)
    assert probe.layout_order(np.arange(2.0), np.zeros(1, np.int64), 2, extra=np.zeros((1, 1)))[1] is True
    with raises_exactly(TypeError, "The given array is not contiguous or is misaligned.") as caught:
        probe.layout_order(np.arange(2.0), np.zeros(1, np.int64), 2, extra=np.zeros((2, 4))[:, ::2])
    assert caught.value.__notes__ == ["while processing 'extra'"]


def test_reading_an_array_before_its_layout_step_is_an_internal_failure(probe):
    with pytest.raises(probe.InternalFailure, match="read before its layout step: values"):
        probe.read_unchecked(np.arange(3.0))
