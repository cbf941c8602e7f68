#pragma once

// NativeTargetWfoRuntimeV2: the Python face of a serial walk-forward runtime over per-bar target
// matrices: an immutable target plan scored fold by fold on the calling thread.

#include <memory>

#include "batch/target_wfo.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::batch {

// The object's payload: its one reference to the runtime state; a running batch holds another.
struct TargetWfoRuntimeObject {
  std::shared_ptr<corvane::batch::TargetWfoRuntime> runtime;
};

extern const binding::ClassDef kNativeTargetWfoRuntimeV2;

}  // namespace corvane::py::batch
