// A test-only extension that exercises the binding layer through small functions and classes, so that
// its conventions are checked before (and independently of) the module's own classes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "module/binding/binding.hpp"

namespace probe {

using namespace corvane::py::binding;

// ---- functions ----------------------------------------------------------------------------------

struct ConvertArgs {
  // ConvertArgs is filled from the keyword arguments declared in kConvert, each of which has a
  // default, so convert() with no arguments returns all ten defaults.
  double f;
  std::int64_t i;
  std::uint8_t u8;
  std::uint16_t u16;
  std::uint32_t u32;
  std::uint64_t u64;
  bool flag;
  std::string_view text;
  std::vector<double> floats;
  std::vector<std::int64_t> ints;
};
PyObject* convert(ConvertArgs& a) {
  // The tuple keeps field order; u8, u16 and u32 are widened to int64 before tuple_of, while u64
  // is passed unwidened so its full unsigned range reaches Python.
  return tuple_of(a.f, a.i, static_cast<std::int64_t>(a.u8), static_cast<std::int64_t>(a.u16),
                  static_cast<std::int64_t>(a.u32), a.u64, a.flag, a.text, make_list(a.floats), make_list(a.ints));
}

struct OneArgs {
  PyObject* a;
};
// Py_NewRef gives the caller a new strong reference, so the result is the very object that was
// passed in.
PyObject* one(OneArgs& args) { return Py_NewRef(args.a); }

struct KeywordOnlyArgs {
  std::int64_t b;
  std::int64_t c;
};
PyObject* keyword_only_fn(KeywordOnlyArgs& args) { return tuple_of(args.b, args.c); }

struct OptionalNoneArgs {
  std::optional<double> value;
};
// True exactly when no value reached the optional field, which is what the `none` default in
// kOptionalNone leaves when the argument is omitted.
PyObject* optional_none(OptionalNoneArgs& args) { return to_python(!args.value.has_value()); }

// The rendered defaults: every declared default kind in one signature.
struct DefaultsArgs {
  double capital;
  double tiny;
  std::int64_t limit;
  std::uint8_t code;
  bool flag;
  std::string_view scope;
  std::optional<std::int64_t> handle;
  std::int64_t shown_none;
  std::int64_t elided_value;
};
PyObject* defaults(DefaultsArgs& a) {
  // An empty handle is reported as -99, so that slot of the tuple is always an integer.
  return tuple_of(a.capital, a.tiny, a.limit, static_cast<std::int64_t>(a.code), a.flag, a.scope,
                  a.handle.has_value() ? *a.handle : std::int64_t{-99}, a.shown_none, a.elided_value);
}

struct FloatTextArgs {
  double value;
};
PyObject* float_text(FloatTextArgs& args) {
  const std::string text = python_float_text(args.value);
  // The length is passed explicitly and the bytes are copied into the new str, so the local string
  // can be destroyed on return.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

struct QuantityLimits {
  double min_qty;
  double max_qty;
};
struct NestedArgs {
  double qty;
  // kNested reaches min_qty and max_qty through a two-member path, so the caller sees them as flat
  // parameters beside qty.
  QuantityLimits limits;
};
PyObject* nested(NestedArgs& args) { return tuple_of(args.qty, args.limits.min_qty, args.limits.max_qty); }

// layout_order(first, second, count): both arrays converted (kind, ndim, dtype) before either layout
// step; then the count is checked against the first array's length before the layouts are.
struct LayoutOrderArgs {
  ArrayRef<double> first;
  ArrayRef<std::int64_t> second;
  std::int64_t count;
  std::optional<ArrayRef<double>> extra;
};
PyObject* layout_order(LayoutOrderArgs& args) {
  // This check comes before check_layout, so a wrong count is reported even when a layout would
  // also fail.
  if (args.count != static_cast<std::int64_t>(args.first.size())) {
    return raise(corvane::domain::value_error("count must equal len(first)"));
  }
  // A false result is passed on as nullptr, so check_layout must have set the Python exception
  // itself.
  if (!check_layout(args.first, args.second, args.extra)) return nullptr;
  std::vector<double> values;
  args.first.copy_to(values);
  // The second element tells whether the optional 2-D `extra` array was given.
  return tuple_of(make_list(values), args.extra.has_value());
}

// Reads an array without its layout step: a broken assumption of the face.
struct UncheckedArgs {
  ArrayRef<double> values;
};
PyObject* read_unchecked(UncheckedArgs& args) { return to_python(args.values.at(0)); }

template <class T>
PyObject* read_array(PyObject* object, std::int64_t ndim) {
  ArrayRef<T> array;
  if (!array.convert(object, static_cast<int>(ndim), "array") || !check_layout(array)) {
    // With no exception pending there is nothing to annotate, so nullptr is passed on unchanged.
    if (!PyErr_Occurred()) return nullptr;
    // The raised exception is taken only to test for `__notes__`. It is restored before
    // add_processing_note, so an error already noted by convert or check_layout does not get a
    // second "array" note.
    PyObject* raised = PyErr_GetRaisedException();
    const bool noted = PyObject_HasAttrString(raised, "__notes__");
    PyErr_SetRaisedException(raised);
    if (!noted) add_processing_note("array");
    return nullptr;
  }
  std::vector<T> values;
  array.copy_to(values);
  PyObject* list = make_list(values);
  // One-dimensional and empty arrays skip the cross-check, so dim(1) is read only for non-empty
  // 2-D input.
  if (ndim == 2 && array.size() > 0) {
    // Element access by (row, column) must agree with the row-major copy.
    const Py_ssize_t columns = array.dim(1);
    for (Py_ssize_t r = 0; r < array.dim(0); ++r) {
      for (Py_ssize_t c = 0; c < columns; ++c) {
        // Row-major index: in a 2×3 array, element (1, 2) is compared with values[1*3+2] =
        // values[5].
        if (array.at(r, c) != values[static_cast<std::size_t>(r * columns + c)]) {
          corvane::py::binding::fail_internal("at(row, column) disagrees with the row-major copy");
        }
      }
    }
  }
  return tuple_of(list, array.row_major());
}

// borrow(array, kind, ndim): the elements in row-major logical order and whether memory is row-major.
struct BorrowArgs {
  PyObject* array;
  std::string_view kind;
  std::int64_t ndim;
};
PyObject* borrow(BorrowArgs& args) {
  const std::string_view kind = args.kind;
  // The kind string picks the element type, and the accepted set differs from hand_over_fn's:
  // "bool" is here, the signed 8/16/32-bit kinds are not. Any other string raises
  // value_error("unknown kind").
  if (kind == "bool") return read_array<bool>(args.array, args.ndim);
  if (kind == "float64") return read_array<double>(args.array, args.ndim);
  if (kind == "int64") return read_array<std::int64_t>(args.array, args.ndim);
  if (kind == "uint8") return read_array<std::uint8_t>(args.array, args.ndim);
  if (kind == "uint16") return read_array<std::uint16_t>(args.array, args.ndim);
  if (kind == "uint32") return read_array<std::uint32_t>(args.array, args.ndim);
  if (kind == "uint64") return read_array<std::uint64_t>(args.array, args.ndim);
  return raise(corvane::domain::value_error("unknown kind"));
}

template <class T>
PyObject* counting(std::int64_t n) {
  std::vector<T> values;
  // Elements are 0..n-1 cast to T, so n ≤ 0 gives an empty array. Values past T's range follow the
  // conversion rules: for uint8 with n = 300, i = 255 gives 255 and i = 256 gives 0.
  for (std::int64_t i = 0; i < n; ++i) values.push_back(static_cast<T>(i));
  // The vector is moved into hand_over, so its buffer is not copied by this function.
  return corvane::py::binding::hand_over(std::move(values));
}

// hand_over(kind, n): a handed-over array of 0..n-1.
struct HandOverArgs {
  std::string_view kind;
  std::int64_t n;
};
PyObject* hand_over_fn(HandOverArgs& args) {
  const std::string_view kind = args.kind;
  const std::int64_t n = args.n;
  if (kind == "bool") {
    std::vector<std::uint8_t> flags;
    // Bools are built as alternating 0/1 bytes: n = 4 gives 0, 1, 0, 1.
    for (std::int64_t i = 0; i < n; ++i) flags.push_back(static_cast<std::uint8_t>(i % 2));
    return hand_over_bools(std::move(flags));
  }
  if (kind == "int8") return counting<std::int8_t>(n);
  if (kind == "uint8") return counting<std::uint8_t>(n);
  if (kind == "int16") return counting<std::int16_t>(n);
  if (kind == "uint16") return counting<std::uint16_t>(n);
  if (kind == "int32") return counting<std::int32_t>(n);
  if (kind == "uint32") return counting<std::uint32_t>(n);
  if (kind == "int64") return counting<std::int64_t>(n);
  if (kind == "uint64") return counting<std::uint64_t>(n);
  if (kind == "float64") return counting<double>(n);
  return raise(corvane::domain::value_error("unknown kind"));
}

struct ValueArgs {
  PyObject* value;
};
PyObject* release_on_thread(ValueArgs& args) {
  // `owned` holds its own reference to the argument, so it can outlive this frame's use of args.
  PyRef owned = PyRef::share(args.value);
  // The PyRef is moved into the thread's lambda. The thread is joined inside without_gil, so the
  // holder's destructor runs on another thread while this call is inside without_gil.
  without_gil([&owned] { std::thread([taken = std::move(owned)] {}).join(); });
  Py_RETURN_NONE;
}

PyObject* noop() { Py_RETURN_NONE; }

// drop_in_destructor(make, after): what make() returns is held by a reference holder that goes out of
// scope, then after() is called. The holder's destructor must not release it (a finalizer would run
// inside a destructor); the entry releases it on the way out.
struct DropArgs {
  PyObject* make;
  PyObject* after;
};
PyObject* drop_in_destructor(DropArgs& args) {
  {
    PyRef made = PyRef::steal(PyObject_CallNoArgs(args.make));
    // A failing make() returns nullptr with its exception set; stealing nullptr and returning
    // nullptr passes that exception on.
    if (made.get() == nullptr) return nullptr;
  }
  PyRef after = PyRef::steal(PyObject_CallNoArgs(args.after));
  if (after.get() == nullptr) return nullptr;
  Py_RETURN_NONE;
}

// drop_then_fail(make): an internal failure unwinds the call while it holds what make() returns.
PyObject* drop_then_fail(ValueArgs& args) {
  PyRef made = PyRef::steal(PyObject_CallNoArgs(args.value));
  if (made.get() == nullptr) return nullptr;
  // The throw unwinds through `made` while it still holds make()'s result.
  throw corvane::domain::InternalFailure("failed while holding a reference");
}

// sleep_at_exit(ms): the process's exit, after the interpreter has finalised and the exit handlers
// registered after this call have run, lasts `ms` milliseconds longer, for threads still running then.
std::atomic<std::int64_t> g_exit_sleep_ms{0};
void sleep_at_exit_handler() { std::this_thread::sleep_for(std::chrono::milliseconds(g_exit_sleep_ms.load())); }
struct MillisecondsArgs {
  std::int64_t ms;
};
PyObject* sleep_at_exit(MillisecondsArgs& args) {
  // Each call registers one more handler, and every handler reads the latest value: calls with 50
  // and then 20 register two handlers that sleep 20 ms each, 40 ms in total.
  g_exit_sleep_ms.store(args.ms);
  // std::atexit returns nonzero when it cannot register the handler, and that case is raised as
  // runtime_error.
  if (std::atexit(sleep_at_exit_handler) != 0) return raise(corvane::domain::runtime_error("atexit refused"));
  Py_RETURN_NONE;
}

struct KindArgs {
  std::int64_t kind;
};
PyObject* boundary_error(KindArgs& args) {
  const std::int64_t kind = args.kind;
  // The integer is cast to ErrorKind without a range check, and the message names it: kind = 3
  // gives "kind 3".
  return raise(corvane::domain::Error{static_cast<corvane::domain::ErrorKind>(kind), "kind " + std::to_string(kind)});
}

// reported_error(text): a callback's KeyError(text) is already set; the reported error carries it unchanged.
struct ReportedArgs {
  std::string_view text;
};
PyObject* reported_error(ReportedArgs& args) {
  // std::string makes a null-terminated copy, since a string_view need not end in '\0'. The
  // KeyError must be pending before raise(reported_error()) runs.
  PyErr_SetString(PyExc_KeyError, std::string(args.text).c_str());
  return raise(corvane::domain::reported_error());
}

// A DomainError carrying a ResourceLimit exercises the path for domain errors, as distinct from
// the Error kinds used by boundary_error.
PyObject* domain_error() { return raise(corvane::domain::DomainError{corvane::domain::ResourceLimit{8, "probe"}}); }

// keyed(names): {name: position} for the space-separated names, every key written from one reused
// buffer, then the literal key "last" with the count.
struct KeyedArgs {
  std::string_view names;
};
PyObject* keyed(KeyedArgs& args) {
  // Example: "a bc" yields {"a": 0, "bc": 1, "last": 2}. Two spaces in a row yield an empty name
  // between them.
  std::string_view names = args.names;
  char buffer[32];
  DictBuilder dict;
  std::int64_t position = 0;
  while (!names.empty()) {
    // find returns npos for the last name, and substr then takes the whole remainder.
    const std::string_view name = names.substr(0, names.find(' '));
    // The min stops remove_prefix from passing the end when the last name has no trailing space:
    // for "bc" it removes 2, not 3.
    names.remove_prefix(std::min(names.size(), name.size() + 1));
    // The buffer needs one byte for the terminator, so names up to 31 characters fit and 32 or
    // more raise value_error.
    if (name.size() >= sizeof buffer) return raise(corvane::domain::value_error("name too long"));
    // The buffer is overwritten by the next name, so each key must no longer depend on it once
    // dict.set returns.
    name.copy(buffer, name.size());
    buffer[name.size()] = '\0';
    dict.set(buffer, position++);
  }
  // "last" is set after the loop with the final count, which is 0 for an empty `names`.
  return dict.set("last", position).finish();
}

const FunctionDef kConvert = function<convert>(
    "convert", {arg<&ConvertArgs::f>("f", 0.0), arg<&ConvertArgs::i>("i", 0), arg<&ConvertArgs::u8>("u8", 0),
                arg<&ConvertArgs::u16>("u16", 0), arg<&ConvertArgs::u32>("u32", 0), arg<&ConvertArgs::u64>("u64", 0),
                arg<&ConvertArgs::flag>("flag", false), arg<&ConvertArgs::text>("text", ""),
                arg<&ConvertArgs::floats>("floats", empty), arg<&ConvertArgs::ints>("ints", empty)});
const FunctionDef kOne = function<one>("one", {arg<&OneArgs::a>("a")});
// The keyword_only marker comes first, so both b and c are keyword-only: b is required and c
// defaults to 1.
const FunctionDef kKeywordOnly = function<keyword_only_fn>(
    "keyword_only",
    {corvane::py::binding::keyword_only, arg<&KeywordOnlyArgs::b>("b"), arg<&KeywordOnlyArgs::c>("c", 1)});
const FunctionDef kOptionalNone =
    function<optional_none>("optional_none", {arg<&OptionalNoneArgs::value>("value", none)});
// capital, tiny, limit and code may be passed by position. Everything after the keyword_only
// marker can only be passed by keyword.
const FunctionDef kDefaults = function<defaults>(
    "defaults", {arg<&DefaultsArgs::capital>("capital", 1e6), arg<&DefaultsArgs::tiny>("tiny", 1e-5),
                 arg<&DefaultsArgs::limit>("limit", std::int64_t{250000}), arg<&DefaultsArgs::code>("code", 2),
                 corvane::py::binding::keyword_only, arg<&DefaultsArgs::flag>("flag", true),
                 arg<&DefaultsArgs::scope>("scope", "score"), arg<&DefaultsArgs::handle>("handle", none),
                 arg<&DefaultsArgs::shown_none>("shown_none", none_as(std::int64_t{7})),
                 arg<&DefaultsArgs::elided_value>("elided_value", elided(std::int64_t{-1}))});
const FunctionDef kFloatText = function<float_text>("float_text", {arg<&FloatTextArgs::value>("value")});
// Two member pointers address fields of the nested QuantityLimits, so min_qty and max_qty bind
// into args.limits.
const FunctionDef kNested = function<nested>(
    "nested", {arg<&NestedArgs::qty>("qty"), arg<&NestedArgs::limits, &QuantityLimits::min_qty>("min_qty", 0.0),
               arg<&NestedArgs::limits, &QuantityLimits::max_qty>("max_qty", 1.5)});
// first and second are 1-D. extra is an optional 2-D array that defaults to none and arrives as an
// empty std::optional.
const FunctionDef kLayoutOrder = function<layout_order>(
    "layout_order", {array_arg<&LayoutOrderArgs::first>("first", 1), array_arg<&LayoutOrderArgs::second>("second", 1),
                     arg<&LayoutOrderArgs::count>("count"), array_arg<&LayoutOrderArgs::extra>("extra", 2, none)});
const FunctionDef kReadUnchecked =
    function<read_unchecked>("read_unchecked", {array_arg<&UncheckedArgs::values>("values", 1)});
const FunctionDef kBorrow = function<borrow>(
    "borrow", {arg<&BorrowArgs::array>("array"), arg<&BorrowArgs::kind>("kind"), arg<&BorrowArgs::ndim>("ndim")});
const FunctionDef kHandOver =
    function<hand_over_fn>("hand_over", {arg<&HandOverArgs::kind>("kind"), arg<&HandOverArgs::n>("n")});
const FunctionDef kReleaseOnThread =
    function<release_on_thread>("release_on_thread", {arg<&ValueArgs::value>("value")});
const FunctionDef kNoop = function<noop>("noop");
const FunctionDef kDropInDestructor =
    function<drop_in_destructor>("drop_in_destructor", {arg<&DropArgs::make>("make"), arg<&DropArgs::after>("after")});
// ValueArgs is reused here, and its field is exposed to Python under the name "make".
const FunctionDef kDropThenFail = function<drop_then_fail>("drop_then_fail", {arg<&ValueArgs::value>("make")});
const FunctionDef kSleepAtExit = function<sleep_at_exit>("sleep_at_exit", {arg<&MillisecondsArgs::ms>("ms")});
const FunctionDef kBoundaryError = function<boundary_error>("boundary_error", {arg<&KindArgs::kind>("kind")});
const FunctionDef kReportedError = function<reported_error>("reported_error", {arg<&ReportedArgs::text>("text")});
const FunctionDef kDomainError = function<domain_error>("domain_error");
const FunctionDef kKeyed = function<keyed>("keyed", {arg<&KeyedArgs::names>("names")});

// ---- classes ------------------------------------------------------------------------------------

struct Counter {
  std::int64_t value;
  std::vector<double> history;
};
// The forward declaration lets counter_new name kCounter before the definition below. kBound and
// kFrozen use the same pattern.
extern const ClassDef kCounter;

struct StartArgs {
  std::int64_t start;
};
// Each new Counter starts with the given value and an empty history.
PyObject* counter_new(PyTypeObject*, StartArgs& args) { return new_object(kCounter, Counter{args.start, {}}); }
PyObject* counter_value(const Counter& self) { return to_python(self.value); }
struct StepArgs {
  std::int64_t step;
};
// add mutates the counter and is therefore registered with Borrow::Exclusive. The history records
// the value after each step as a double.
PyObject* counter_add(Counter& self, StepArgs& args) {
  self.value += args.step;
  self.history.push_back(static_cast<double>(self.value));
  Py_RETURN_NONE;
}
struct CallbackArgs {
  PyObject* callback;
};
// run returns the callback's result or its nullptr unchanged. run_checked below instead calls
// resume_internal_failure_from_python when the callback fails.
PyObject* counter_run(Counter&, CallbackArgs& args) { return PyObject_CallNoArgs(args.callback); }
PyObject* counter_run_checked(Counter&, CallbackArgs& args) {
  PyObject* result = PyObject_CallNoArgs(args.callback);
  if (result == nullptr) resume_internal_failure_from_python();
  return result;
}
// peek runs the callback while the counter is only borrowed as Shared.
PyObject* counter_peek(const Counter&, CallbackArgs& args) { return PyObject_CallNoArgs(args.callback); }
// The history vector is moved out. A second call hands over whatever the moved-from vector holds,
// plus any values added since.
PyObject* counter_history(Counter& self) { return hand_over(std::move(self.history)); }
PyObject* counter_fail(const Counter&) { throw corvane::domain::InternalFailure("probe failure text"); }
// Same as fail, but with an empty message.
PyObject* counter_fail_silently(const Counter&) { throw corvane::domain::InternalFailure(""); }
PyObject* counter_doubled(const Counter& self) {
  // The lambda captures self by reference and reads value inside without_gil. The result is
  // converted only after the lambda returns.
  const std::int64_t doubled = without_gil([&] { return self.value * 2; });
  return to_python(doubled);
}
PyObject* counter_fail_without_gil(const Counter&) {
  // The exception is thrown from inside the without_gil lambda, so it must cross that call before
  // reaching the entry.
  without_gil([] { throw corvane::domain::InternalFailure("failed without the lock"); });
  Py_RETURN_NONE;
}
struct AbsorbArgs {
  ObjectRef<Counter, Borrow::Exclusive> other;
};
// absorb is a class method, and `other` must be a Counter borrowed exclusively for the call; it
// returns that counter's value.
PyObject* counter_absorb(PyTypeObject*, AbsorbArgs& args) { return to_python(args.other->value); }

const ClassDef kCounter = define_class<Counter>(
    {.name = "Counter", .module = ModulePart::Builtins, .doc = "A probe counter."},
    {constructor<counter_new>({arg<&StartArgs::start>("start", 0)}),
     method<counter_add, Borrow::Exclusive>("add", {arg<&StepArgs::step>("step", 1)}),
     method<counter_run, Borrow::Exclusive>("run", {arg<&CallbackArgs::callback>("callback")}),
     method<counter_run_checked, Borrow::Exclusive>("run_checked", {arg<&CallbackArgs::callback>("callback")}),
     method<counter_peek, Borrow::Shared>("peek", {arg<&CallbackArgs::callback>("callback")}),
     method<counter_history, Borrow::Exclusive>("history"), method<counter_fail, Borrow::Shared>("fail"),
     method<counter_fail_silently, Borrow::Shared>("fail_silently"),
     method<counter_doubled, Borrow::Shared>("doubled", "Twice the value, computed without the interpreter lock."),
     method<counter_fail_without_gil, Borrow::Shared>("fail_without_gil"),
     class_method<counter_absorb>("absorb", {object_arg<&AbsorbArgs::other>("other", kCounter)}),
     property<counter_value, Borrow::Shared>("value", "The current value.")});

struct Bound {
  std::int64_t id;
};
extern const ClassDef kBound;
struct IdArgs {
  std::int64_t id;
};
PyObject* bound_make(PyTypeObject*, IdArgs& args) { return new_object(kBound, Bound{args.id}); }
PyObject* bound_id(const Bound& self) { return to_python(self.id); }
// BoundProbe differs from Counter by `thread_bound = true` and by being placed in
// ModulePart::Module.
const ClassDef kBound = define_class<Bound>(
    {.name = "BoundProbe", .module = ModulePart::Module, .doc = "", .thread_bound = true},
    {class_method<bound_make>("make", {arg<&IdArgs::id>("id")}), method<bound_id, Borrow::Shared>("id")});

struct Frozen {
  double value;
};
extern const ClassDef kFrozen;
struct FrozenArgs {
  double value;
};
PyObject* frozen_make(PyTypeObject*, FrozenArgs& args) { return new_object(kFrozen, Frozen{args.value}); }
PyObject* frozen_value(const Frozen& self) { return to_python(self.value); }
// A frozen class whose property reads its value with Borrow::None.
const ClassDef kFrozen = define_class<Frozen>(
    {.name = "FrozenProbe", .module = ModulePart::Module, .doc = "A frozen probe.", .frozen = true},
    {class_method<frozen_make>("make", {arg<&FrozenArgs::value>("value")}),
     property<frozen_value, Borrow::None>("value")});

// ---- module -------------------------------------------------------------------------------------

const FunctionDef* const kFunctions[] = {
    &kConvert,      &kOne,           &kKeywordOnly,   &kOptionalNone, &kDefaults,      &kFloatText,
    &kNested,       &kLayoutOrder,   &kReadUnchecked, &kBorrow,       &kHandOver,      &kReleaseOnThread,
    &kNoop,         &kBoundaryError, &kDomainError,   &kKeyed,        &kReportedError, &kDropInDestructor,
    &kDropThenFail, &kSleepAtExit};
const ClassDef* const kClasses[] = {&kCounter, &kBound, &kFrozen};

int exec_probe(PyObject* module) {
  PyObject* failure = internal_failure_type();
  // PyModule_AddObjectRef adds its own reference, so the one returned by internal_failure_type is
  // left with its owner.
  if (failure == nullptr || PyModule_AddObjectRef(module, "InternalFailure", failure) < 0) return -1;
  for (const FunctionDef* def : kFunctions) {
    PyObject* function = new_function(*def, module);
    // Functions are added under their signature names. PyModule_AddObject takes over
    // new_function's reference on success.
    if (function == nullptr || PyModule_AddObject(module, def->signature->name.c_str(), function) < 0) return -1;
  }
  for (const ClassDef* def : kClasses) {
    PyTypeObject* type = type_object(*def);
    // Types are added under their spec names, for example "BoundProbe".
    if (type == nullptr || PyModule_AddObjectRef(module, def->spec.name, reinterpret_cast<PyObject*>(type)) < 0) {
      return -1;
    }
  }
  // Reaching here means every object was added. Any earlier -1 leaves the module partly filled,
  // and creation fails.
  return 0;
}

// Multi-phase initialisation: exec_probe runs as the exec slot, and {0, nullptr} ends the array.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_probe)}, {0, nullptr}};
// An m_size of 0 gives the module no per-module state.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_corvane_binding_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace probe

// PyModuleDef_Init only returns the definition; exec_probe fills the module later. The function
// name must match "_corvane_binding_probe".
PyMODINIT_FUNC PyInit__corvane_binding_probe() { return PyModuleDef_Init(&probe::definition); }
