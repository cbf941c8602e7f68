// A test-only extension that exercises the binding layer through small functions and classes, so that
// its conventions are checked before (and independently of) the module's own classes.

#include <algorithm>
#include <string_view>
#include <thread>
#include <vector>

#include "binding/binding.hpp"

namespace probe {

using namespace corvane::binding;

// ---- functions ----------------------------------------------------------------------------------

PyObject* convert(Call& call) {
  double f = 0.0;
  std::int64_t i = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  std::string_view text;
  std::vector<double> floats;
  std::vector<std::int64_t> ints;
  if (!call.get(0, f) || !call.get(1, i) || !call.get(2, u8) || !call.get(3, u16) || !call.get(4, u32) ||
      !call.get(5, u64) || !call.get(6, flag) || !call.get(7, text) || !call.get(8, floats) || !call.get(9, ints)) {
    return nullptr;
  }
  return tuple_of(f, i, static_cast<std::int64_t>(u8), static_cast<std::int64_t>(u16), static_cast<std::int64_t>(u32),
                  u64, flag, text, make_list(floats), make_list(ints));
}

PyObject* one(Call& call) { return Py_NewRef(call.object(0)); }

PyObject* keyword_only(Call& call) {
  std::int64_t b = 0, c = 1;
  if (!call.get(0, b) || !call.get(1, c)) return nullptr;
  return tuple_of(b, c);
}

PyObject* optional_none(Call& call) { return to_python(call.absent(0)); }

template <class T>
PyObject* read_array(Call& call, std::size_t index, std::int64_t ndim) {
  ArrayRef<T> array;
  if (!call.get(index, array, static_cast<int>(ndim))) return nullptr;
  std::vector<T> values;
  array.copy_to(values);
  PyObject* list = make_list(values);
  if (ndim == 2 && array.size() > 0) {
    // Element access by (row, column) must agree with the row-major copy.
    const Py_ssize_t columns = array.dim(1);
    for (Py_ssize_t r = 0; r < array.dim(0); ++r) {
      for (Py_ssize_t c = 0; c < columns; ++c) {
        if (array.at(r, c) != values[static_cast<std::size_t>(r * columns + c)]) {
          corvane::binding::fail_internal("at(row, column) disagrees with the row-major copy");
        }
      }
    }
  }
  return tuple_of(list, array.row_major());
}

// borrow(array, kind, ndim): the elements in row-major logical order and whether memory is row-major.
PyObject* borrow(Call& call) {
  std::string_view kind;
  std::int64_t ndim = 1;
  if (!call.get(1, kind) || !call.get(2, ndim)) return nullptr;
  if (kind == "bool") return read_array<bool>(call, 0, ndim);
  if (kind == "float64") return read_array<double>(call, 0, ndim);
  if (kind == "int64") return read_array<std::int64_t>(call, 0, ndim);
  if (kind == "uint8") return read_array<std::uint8_t>(call, 0, ndim);
  if (kind == "uint16") return read_array<std::uint16_t>(call, 0, ndim);
  if (kind == "uint32") return read_array<std::uint32_t>(call, 0, ndim);
  if (kind == "uint64") return read_array<std::uint64_t>(call, 0, ndim);
  return raise(BoundaryErrorKind::ValueError, "unknown kind");
}

template <class T>
PyObject* counting(std::int64_t n) {
  std::vector<T> values;
  for (std::int64_t i = 0; i < n; ++i) values.push_back(static_cast<T>(i));
  return corvane::binding::hand_over(std::move(values));
}

// hand_over(kind, n): a handed-over array of 0..n-1.
PyObject* hand_over_fn(Call& call) {
  std::string_view kind;
  std::int64_t n = 0;
  if (!call.get(0, kind) || !call.get(1, n)) return nullptr;
  if (kind == "bool") {
    std::vector<std::uint8_t> flags;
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
  return raise(BoundaryErrorKind::ValueError, "unknown kind");
}

PyObject* release_on_thread(Call& call) {
  PyRef owned = PyRef::share(call.object(0));
  without_gil([&owned] { std::thread([taken = std::move(owned)] {}).join(); });
  Py_RETURN_NONE;
}

PyObject* noop() { Py_RETURN_NONE; }

PyObject* boundary_error(Call& call) {
  std::int64_t kind = 0;
  if (!call.get(0, kind)) return nullptr;
  return raise(BoundaryError{static_cast<BoundaryErrorKind>(kind), "kind " + std::to_string(kind)});
}

PyObject* domain_error() { return raise(corvane::domain::DomainError{corvane::domain::ResourceLimit{8, "probe"}}); }

// keyed(names): {name: position} for the space-separated names, every key written from one reused
// buffer, then the literal key "last" with the count.
PyObject* keyed(Call& call) {
  std::string_view names;
  if (!call.get(0, names)) return nullptr;
  char buffer[32];
  DictBuilder dict;
  std::int64_t position = 0;
  while (!names.empty()) {
    const std::string_view name = names.substr(0, names.find(' '));
    names.remove_prefix(std::min(names.size(), name.size() + 1));
    if (name.size() >= sizeof buffer) return raise(BoundaryErrorKind::ValueError, "name too long");
    name.copy(buffer, name.size());
    buffer[name.size()] = '\0';
    dict.set(buffer, position++);
  }
  return dict.set("last", position).finish();
}

const FunctionDef kConvert = function<convert>(
    "convert(f=0.0, i=0, u8=0, u16=0, u32=0, u64=0, flag=False, text='', floats=(), ints=())\n--\n\n");
const FunctionDef kOne = function<one>("one(a)\n--\n\n");
const FunctionDef kKeywordOnly = function<keyword_only>("keyword_only(*, b, c=1)\n--\n\n");
const FunctionDef kOptionalNone = function<optional_none>("optional_none(value=None)\n--\n\n");
const FunctionDef kBorrow = function<borrow>("borrow(array, kind, ndim)\n--\n\n");
const FunctionDef kHandOver = function<hand_over_fn>("hand_over(kind, n)\n--\n\n");
const FunctionDef kReleaseOnThread = function<release_on_thread>("release_on_thread(value)\n--\n\n");
const FunctionDef kNoop = function<noop>("noop()\n--\n\n");
const FunctionDef kBoundaryError = function<boundary_error>("boundary_error(kind)\n--\n\n");
const FunctionDef kDomainError = function<domain_error>("domain_error()\n--\n\n");
const FunctionDef kKeyed = function<keyed>("keyed(names)\n--\n\n");

// ---- classes ------------------------------------------------------------------------------------

struct Counter {
  std::int64_t value;
  std::vector<double> history;
};
extern const ClassDef kCounter;

PyObject* counter_new(PyTypeObject*, Call& call) {
  std::int64_t start = 0;
  if (!call.get(0, start)) return nullptr;
  return new_object(kCounter, Counter{start, {}});
}
PyObject* counter_value(const Counter& self) { return to_python(self.value); }
PyObject* counter_add(Counter& self, Call& call) {
  std::int64_t step = 1;
  if (!call.get(0, step)) return nullptr;
  self.value += step;
  self.history.push_back(static_cast<double>(self.value));
  Py_RETURN_NONE;
}
PyObject* counter_run(Counter&, Call& call) { return PyObject_CallNoArgs(call.object(0)); }
PyObject* counter_run_checked(Counter&, Call& call) {
  PyObject* result = PyObject_CallNoArgs(call.object(0));
  if (result == nullptr) resume_internal_failure_from_python();
  return result;
}
PyObject* counter_peek(const Counter&, Call& call) { return PyObject_CallNoArgs(call.object(0)); }
PyObject* counter_history(Counter& self) { return hand_over(std::move(self.history)); }
PyObject* counter_fail(const Counter&) { throw corvane::domain::InternalFailure("probe failure text"); }
PyObject* counter_fail_silently(const Counter&) { throw corvane::domain::InternalFailure(""); }
PyObject* counter_doubled(const Counter& self) {
  const std::int64_t doubled = without_gil([&] { return self.value * 2; });
  return to_python(doubled);
}
PyObject* counter_fail_without_gil(const Counter&) {
  without_gil([] { throw corvane::domain::InternalFailure("failed without the lock"); });
  Py_RETURN_NONE;
}
PyObject* counter_absorb(PyTypeObject*, Call& call) {
  ObjectRef<Counter, Borrow::Exclusive> other;
  if (!get_object(call, 0, other, kCounter)) return nullptr;
  return to_python(other->value);
}

const ClassDef kCounter = define_class<Counter>(
    {.name = "Counter", .module = ModulePart::Builtins, .doc = "Counter(start=0)\n--\n\nA probe counter."},
    {constructor<counter_new>(),
     method<counter_add, Borrow::Exclusive>("add($self, step=1)\n--\n\n"),
     method<counter_run, Borrow::Exclusive>("run($self, callback)\n--\n\n"),
     method<counter_run_checked, Borrow::Exclusive>("run_checked($self, callback)\n--\n\n"),
     method<counter_peek, Borrow::Shared>("peek($self, callback)\n--\n\n"),
     method<counter_history, Borrow::Exclusive>("history($self)\n--\n\n"),
     method<counter_fail, Borrow::Shared>("fail($self)\n--\n\n"),
     method<counter_fail_silently, Borrow::Shared>("fail_silently($self)\n--\n\n"),
     method<counter_doubled, Borrow::Shared>("doubled($self)\n--\n\n"),
     method<counter_fail_without_gil, Borrow::Shared>("fail_without_gil($self)\n--\n\n"),
     class_method<counter_absorb>("absorb($cls, other)\n--\n\n"),
     property<counter_value, Borrow::Shared>("value", "The current value.")});

struct Bound {
  std::int64_t id;
};
extern const ClassDef kBound;
PyObject* bound_make(PyTypeObject*, Call& call) {
  std::int64_t id = 0;
  if (!call.get(0, id)) return nullptr;
  return new_object(kBound, Bound{id});
}
PyObject* bound_id(const Bound& self) { return to_python(self.id); }
const ClassDef kBound = define_class<Bound>(
    {.name = "BoundProbe", .module = ModulePart::Module, .doc = "", .thread_bound = true},
    {class_method<bound_make>("make($cls, id)\n--\n\n"), method<bound_id, Borrow::Shared>("id($self)\n--\n\n")});

struct Frozen {
  double value;
};
extern const ClassDef kFrozen;
PyObject* frozen_make(PyTypeObject*, Call& call) {
  double value = 0.0;
  if (!call.get(0, value)) return nullptr;
  return new_object(kFrozen, Frozen{value});
}
PyObject* frozen_value(const Frozen& self) { return to_python(self.value); }
const ClassDef kFrozen = define_class<Frozen>(
    {.name = "FrozenProbe", .module = ModulePart::Module, .doc = "A frozen probe.", .frozen = true},
    {class_method<frozen_make>("make($cls, value)\n--\n\n"), property<frozen_value, Borrow::None>("value")});

// ---- module -------------------------------------------------------------------------------------

const FunctionDef* const kFunctions[] = {&kConvert, &kOne, &kKeywordOnly, &kOptionalNone, &kBorrow, &kHandOver,
                                         &kReleaseOnThread, &kNoop, &kBoundaryError, &kDomainError, &kKeyed};
const ClassDef* const kClasses[] = {&kCounter, &kBound, &kFrozen};

int exec_probe(PyObject* module) {
  PyObject* failure = internal_failure_type();
  if (failure == nullptr || PyModule_AddObjectRef(module, "InternalFailure", failure) < 0) return -1;
  for (const FunctionDef* def : kFunctions) {
    PyObject* function = new_function(*def, module);
    if (function == nullptr || PyModule_AddObject(module, def->signature->name.c_str(), function) < 0) return -1;
  }
  for (const ClassDef* def : kClasses) {
    PyTypeObject* type = type_object(*def);
    if (type == nullptr || PyModule_AddObjectRef(module, def->spec.name, reinterpret_cast<PyObject*>(type)) < 0) {
      return -1;
    }
  }
  return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_probe)}, {0, nullptr}};
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_corvane_binding_probe", "", 0, nullptr, slots,
                          nullptr, nullptr, nullptr};

}  // namespace probe

PyMODINIT_FUNC PyInit__corvane_binding_probe() { return PyModuleDef_Init(&probe::definition); }
