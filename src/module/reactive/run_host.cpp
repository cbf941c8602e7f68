#include "module/reactive/run_host.hpp"

#include <string>
#include <string_view>

#include "domain/text.hpp"
#include "module/reactive/buffer_classes.hpp"
#include "platform/monotonic_clock.hpp"
#include "reactive/run_counters.hpp"

namespace corvane::py::reactive {

using corvane::reactive::add_elapsed_ns_saturating;
using corvane::reactive::add_saturating;
using corvane::reactive::CallbackKind;
using corvane::reactive::CallbackPlan;
using corvane::reactive::CallOutcome;
using corvane::reactive::NumericRunPayload;

namespace {

// The callback names as interned str objects, made once for the process.
PyObject* callback_name_object(CallbackKind kind) {
  static std::array<PyObject*, 5> names{};
  PyObject*& name = names[static_cast<std::size_t>(kind)];
  if (name == nullptr) name = PyUnicode_InternFromString(callback_name(kind));
  return name;
}

// The attribute `name` of `object`: a new reference, nullptr without an error when it is absent, or
// nullptr with the error set when the lookup failed otherwise.
PyObject* optional_attribute(PyObject* object, PyObject* name) {
  PyObject* value = PyObject_GetAttr(object, name);
  if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return value;
}

constexpr CallbackKind kPinOrder[] = {CallbackKind::Initialize, CallbackKind::OnBarClose, CallbackKind::OnWake,
                                      CallbackKind::NextBlock, CallbackKind::Finalize};

// The binding attribute's value: pinned or not, or the refusal of its type or text.
std::expected<bool, domain::Error> parse_binding(PyObject* value) {
  bool flag = false;
  if (PyBool_Check(value) || binding::is_numpy_bool_scalar(value)) {
    if (!binding::to_native(value, flag)) return std::unexpected(domain::reported_error());
    return flag;
  }
  if (!PyUnicode_Check(value)) return std::unexpected(domain::value_error(kBindingType));
  std::string_view text;
  if (!binding::to_native(value, text)) return std::unexpected(domain::reported_error());
  const std::string lowered = domain::ascii_lower(text);
  if (lowered == "run_stable" || lowered == "pinned") return true;
  if (lowered == "dynamic" || lowered == "compatibility") return false;
  return std::unexpected(domain::value_error(kBindingText));
}

}  // namespace

std::expected<bool, domain::Error> read_callback_binding(PyObject* strategy) {
  PyObject* name = PyUnicode_InternFromString(kBindingAttribute);
  if (name == nullptr) return std::unexpected(domain::reported_error());
  PyObject* value = optional_attribute(strategy, name);
  Py_DECREF(name);
  if (value == nullptr) {
    if (PyErr_Occurred() != nullptr) return std::unexpected(domain::reported_error());
    return false;
  }
  auto pinned = parse_binding(value);
  Py_DECREF(value);
  return pinned;
}

std::expected<CallbackPlan, domain::Error> PythonRunHost::bind_callbacks() {
  auto pinned = read_callback_binding(strategy_);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  if (!*pinned) return CallbackPlan{false, 0};
  for (CallbackKind kind : kPinOrder) {
    PyObject* callback = optional_attribute(strategy_, callback_name_object(kind));
    if (callback == nullptr && PyErr_Occurred() != nullptr) return std::unexpected(domain::reported_error());
    pinned_callbacks_[static_cast<std::size_t>(kind)] = binding::PyRef::steal(callback);
  }
  pinned_ = true;
  return CallbackPlan{true, 5};
}

std::expected<bool, domain::Error> PythonRunHost::lookup(CallbackKind kind, NumericRunPayload& payload) {
  if (pinned_) {
    current_ = binding::PyRef::share(pinned_callbacks_[static_cast<std::size_t>(kind)].get());
    return current_.get() != nullptr;
  }
  const platform::MonotonicInstant started = platform::monotonic_now();
  current_ = binding::PyRef::steal(optional_attribute(strategy_, callback_name_object(kind)));
  add_elapsed_ns_saturating(payload.callback_lookup_ns, started);
  add_saturating(payload.callback_dynamic_lookup_count, 1);
  if (current_.get() == nullptr && PyErr_Occurred() != nullptr) return std::unexpected(domain::reported_error());
  return current_.get() != nullptr;
}

CallOutcome PythonRunHost::call(CallbackKind) {
  // Each callback is a safe point of the run: what the run let go of since the last one (a plan
  // object, a looked-up callable) is released here, before the strategy runs again.
  binding::release_deferred();
  PyObject* args[] = {context_, commands_};
  PyObject* result = PyObject_Vectorcall(current_.get(), args, 2, nullptr);
  if (result == nullptr) return CallOutcome::Failed;
  const bool none = result == Py_None;
  Py_DECREF(result);
  return none ? CallOutcome::ReturnedNone : CallOutcome::ReturnedOther;
}

}  // namespace corvane::py::reactive
