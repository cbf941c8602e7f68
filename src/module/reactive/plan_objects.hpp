#pragma once

// Reading the plan objects that sparse and block strategies return. The runner never looks at a plan
// object's attributes: it asks the object for its native projection (the wake wire tuple of
// `as_native_wire()`, else the dictionary of `as_native_payload()`) and reads that into the core's
// `WakeWire` or `BlockPlan`. Each reader returns false with the Python exception set.

#include <cstdint>
#include <optional>

#include "module/binding/python.hpp"
#include "reactive/wake_plan.hpp"

namespace corvane::py::reactive {

inline constexpr const char* kWakeWireUnreadable =
    "WakePlanV1.as_native_wire() must return the corvane wake wire v1 tuple";
inline constexpr const char* kWakeReturnUntyped =
    "numeric sparse on_wake must return WakePlanV1, not None or an untyped mapping";
inline constexpr const char* kWakePayloadNotDict = "WakePlanV1.as_native_payload() must return a dict";
inline constexpr const char* kBlockReturnUntyped =
    "numeric block next_block must return BlockPlanV1, not None or an untyped mapping";
inline constexpr const char* kBlockPayloadNotDict = "BlockPlanV1.as_native_payload() must return a dict";

// A new reference to `dictionary[key]`; ValueError "reactive plan is missing {key}" when absent, and a
// failure of the lookup itself passed on.
PyObject* read_required_key(PyObject* dictionary, const char* key);

// A missing key or None gives no value; else the interpreter's integer conversion.
bool read_optional_int_key(PyObject* dictionary, const char* key, std::optional<std::int64_t>& out);

// A required key holding a Python bool (or a NumPy bool scalar).
bool read_required_bool_key(PyObject* dictionary, const char* key, bool& out);

// The ten wire fields, in order, from a tuple of exactly ten items.
bool parse_wake_wire_tuple(PyObject* wire, corvane::reactive::WakeWire& out);

// The eleven keys of a wake plan payload, schema first.
bool parse_wake_payload(PyObject* payload, corvane::reactive::WakeWire& out);

// The plan object an on_wake callback returned, read through its wire or else its payload; the wire
// reading's failures become one TypeError. The values still need `validate_wake_plan`.
bool read_wake_plan_object(PyObject* returned, corvane::reactive::WakeWire& out);

// The block plan a next_block callback returned for the block starting at `start_bar`, read and
// checked (start_bar < stop_bar <= max_stop_bar).
bool read_block_plan_object(PyObject* returned, std::uint64_t start_bar, std::uint64_t max_stop_bar,
                            corvane::reactive::BlockPlan& out);

}  // namespace corvane::py::reactive
