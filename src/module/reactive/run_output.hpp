#pragma once

// ReactiveNumericRunOutputV1: the one-shot output of a numeric run. It holds the run's payload until
// consume() hands its column buffers to NumPy without copying and returns the run's dictionary once.
// consume_run_output is also what a candidate batch output applies to each candidate's payload.

#include <optional>

#include "domain/error.hpp"
#include "module/binding/classes.hpp"
#include "reactive/run_payload.hpp"

namespace corvane::py::reactive {

inline constexpr const char* kRunOutputConsumed = "ReactiveNumericRunOutputV1 was already consumed";

// The payload slot of one output object: empty once consumed.
struct RunOutputSlot {
  std::optional<corvane::reactive::NumericRunPayload> payload;
};

extern const binding::ClassDef kReactiveNumericRunOutputV1;

// A new output object holding `payload`; nullptr with MemoryError set when it cannot be allocated.
PyObject* new_run_output_object(corvane::reactive::NumericRunPayload&& payload);

// Takes the payload out of `slot` (so the slot is empty whatever follows) and builds the run's
// dictionary of 131 keys; RuntimeError when the slot was already empty.
PyObject* consume_run_output(std::optional<corvane::reactive::NumericRunPayload>& slot);

}  // namespace corvane::py::reactive
