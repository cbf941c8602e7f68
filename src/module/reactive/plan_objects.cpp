/*
 * Reads what a strategy's on_wake or next_block callback returned into the core's WakeWire or
 * BlockPlan, going only through the object's native projection methods. A wake plan is read first
 * from the tuple that as_native_wire returns, and only when that method is absent from the
 * dictionary of as_native_payload, whose schema string is checked before its keys are read one by
 * one. A block plan is read only through its payload, and its stop bar is checked against the
 * block's bounds before the invalidation flags are read. The two method names are interned on
 * first use and kept for the process in file-level slots. Every reader reports failure by
 * returning false with a Python exception set.
 */
#include "module/reactive/plan_objects.hpp"

#include <string>
#include <string_view>

#include "module/binding/binding.hpp"

namespace corvane::py::reactive {

using corvane::reactive::BlockPlan;
using corvane::reactive::check_block_stop_bar;
using corvane::reactive::kBlockPlanSchema;
using corvane::reactive::kBlockSchemaUnsupported;
using corvane::reactive::kWakePlanSchema;
using corvane::reactive::kWakeSchemaUnsupported;
using corvane::reactive::plan_missing_key_message;
using corvane::reactive::WakeWire;

namespace {

// An interned method name, created once per process.
PyObject* method_name(PyObject*& slot, const char* text) {
  // The slot is filled once; the interned str is never released, so it stays valid for every later
  // call in the process.
  if (slot == nullptr) {
    slot = PyUnicode_InternFromString(text);
    if (slot == nullptr) binding::fail_internal_from_python("interning a plan method name");
  }
  return slot;
}

// Calls the plan object's projection method. On failure an internal failure raised inside Python is
// resumed; any other exception stays set for the caller.
PyObject* call_projection(PyObject* returned, const char* name, PyObject*& slot) {
  PyObject* result = PyObject_CallMethodNoArgs(returned, method_name(slot, name));
  if (result == nullptr) binding::resume_internal_failure_from_python();
  return result;
}

bool raise_type_error(const char* message) {
  binding::raise(domain::type_error(message));
  return false;
}

template <class T>
bool read_required_value(PyObject* dictionary, const char* key, T& out) {
  // read_required_key gives a new reference or nullptr with an exception set, so the value is
  // released whether or not the conversion succeeds.
  PyObject* value = read_required_key(dictionary, key);
  if (value == nullptr) return false;
  const bool ok = binding::to_native(value, out);
  Py_DECREF(value);
  return ok;
}

// "schema" must be the str `schema`, else `unsupported` as ValueError.
bool read_schema(PyObject* payload, const char* schema, const char* unsupported) {
  PyObject* value = read_required_key(payload, "schema");
  if (value == nullptr) return false;
  std::string_view text;
  bool ok = binding::to_native(value, text);
  // The text is compared before Py_DECREF, while the str the view was read from is still held.
  if (ok && text != schema) {
    binding::raise(domain::value_error(unsupported));
    ok = false;
  }
  Py_DECREF(value);
  return ok;
}

// Interned names of the two projection methods, shared by the wake and block readers and filled on
// first use.
PyObject* g_as_native_wire = nullptr;
PyObject* g_as_native_payload = nullptr;

}  // namespace

PyObject* read_required_key(PyObject* dictionary, const char* key) {
  PyObject* name = PyUnicode_FromString(key);
  if (name == nullptr) return nullptr;
  // A strong reference at once: comparing keys may run Python code that changes the dictionary.
  PyObject* value = Py_XNewRef(PyDict_GetItemWithError(dictionary, name));
  Py_DECREF(name);
  // A null with no error set means the key is absent and becomes the missing-key ValueError; a
  // null with an error set means the lookup itself failed, and that error is passed on.
  if (value == nullptr && !PyErr_Occurred()) {
    binding::raise(domain::value_error(plan_missing_key_message(key)));
  }
  return value;
}

bool read_optional_int_key(PyObject* dictionary, const char* key, std::optional<std::int64_t>& out) {
  PyObject* name = PyUnicode_FromString(key);
  if (name == nullptr) return false;
  PyObject* value = Py_XNewRef(PyDict_GetItemWithError(dictionary, name));
  Py_DECREF(name);
  // An absent key is not an error: out is reset, and success depends only on whether the lookup
  // raised.
  if (value == nullptr) {
    out.reset();
    return !PyErr_Occurred();
  }
  const bool ok = binding::to_native(value, out);
  Py_DECREF(value);
  return ok;
}

bool read_required_bool_key(PyObject* dictionary, const char* key, bool& out) {
  return read_required_value(dictionary, key, out);
}

bool parse_wake_wire_tuple(PyObject* wire, WakeWire& out) {
  return binding::to_native_items(wire, out.next_bar, out.next_timestamp_ns, out.on_fill, out.on_order_event,
                                  out.on_liquidation, out.on_funding, out.price_crosses, out.position_thresholds,
                                  out.equity_thresholds, out.margin_thresholds);
}

bool parse_wake_payload(PyObject* payload, WakeWire& out) {
  // The && chain stops at the first failing read, which leaves its exception set; fields of out
  // read before it stay written.
  return read_schema(payload, kWakePlanSchema, kWakeSchemaUnsupported) &&
         read_optional_int_key(payload, "next_bar", out.next_bar) &&
         read_optional_int_key(payload, "next_timestamp_ns", out.next_timestamp_ns) &&
         read_required_bool_key(payload, "on_fill", out.on_fill) &&
         read_required_bool_key(payload, "on_order_event", out.on_order_event) &&
         read_required_bool_key(payload, "on_liquidation", out.on_liquidation) &&
         read_required_bool_key(payload, "on_funding", out.on_funding) &&
         read_required_value(payload, "price_crosses", out.price_crosses) &&
         read_required_value(payload, "position_thresholds", out.position_thresholds) &&
         read_required_value(payload, "equity_thresholds", out.equity_thresholds) &&
         read_required_value(payload, "margin_thresholds", out.margin_thresholds);
}

bool read_wake_plan_object(PyObject* returned, WakeWire& out) {
  if (PyObject* wire = call_projection(returned, "as_native_wire", g_as_native_wire)) {
    const bool ok = parse_wake_wire_tuple(wire, out);
    Py_DECREF(wire);
    // An unreadable tuple becomes one TypeError: an internal failure is resumed first, and any
    // other conversion error is cleared and replaced.
    if (ok) return true;
    binding::resume_internal_failure_from_python();
    PyErr_Clear();
    return raise_type_error(kWakeWireUnreadable);
  }
  // Only an object without the wire method falls back to its payload.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  PyObject* payload = call_projection(returned, "as_native_payload", g_as_native_payload);
  // Any failure of the payload call, a missing method included, is replaced by the untyped-return
  // TypeError.
  if (payload == nullptr) {
    PyErr_Clear();
    return raise_type_error(kWakeReturnUntyped);
  }
  const bool ok = PyDict_Check(payload) ? parse_wake_payload(payload, out) : raise_type_error(kWakePayloadNotDict);
  Py_DECREF(payload);
  return ok;
}

bool read_block_plan_object(PyObject* returned, std::uint64_t start_bar, std::uint64_t max_stop_bar, BlockPlan& out) {
  PyObject* payload = call_projection(returned, "as_native_payload", g_as_native_payload);
  if (payload == nullptr) {
    PyErr_Clear();
    return raise_type_error(kBlockReturnUntyped);
  }
  // A non-dict raises the TypeError and sets ok to false, so every later && step is skipped and
  // the payload is still released at the end.
  bool ok = PyDict_Check(payload) || raise_type_error(kBlockPayloadNotDict);
  std::int64_t stop_bar = 0;
  ok = ok && read_schema(payload, kBlockPlanSchema, kBlockSchemaUnsupported) &&
       read_required_value(payload, "stop_bar", stop_bar);
  if (ok) {
    // The signed stop_bar is checked against start_bar and max_stop_bar; on success the checked
    // value goes into out.stop_bar, else the check's error is raised.
    auto stop = check_block_stop_bar(stop_bar, start_bar, max_stop_bar);
    if (stop) {
      out.stop_bar = *stop;
    } else {
      binding::raise(stop.error());
      ok = false;
    }
  }
  // The invalidation flags are read only after the schema, the stop bar and its check have all
  // passed.
  ok = ok && read_required_bool_key(payload, "invalidate_on_fill", out.invalidate_on_fill) &&
       read_required_bool_key(payload, "invalidate_on_reject", out.invalidate_on_reject) &&
       read_required_bool_key(payload, "invalidate_on_margin_change", out.invalidate_on_margin_change);
  Py_DECREF(payload);
  return ok;
}

}  // namespace corvane::py::reactive
