#pragma once

// NativePreparedEvaluationRuntimeCore and NativePreparedEvaluationBindingCore: Python binds built
// requests to the runtime under named workloads and scores lists of bindings on its worker pool.

#include <memory>

#include "batch/prepared_eval_runtime.hpp"
#include "binding/binding.hpp"

namespace corvane::batch {

struct PreparedRuntimeObject {
  std::unique_ptr<PreparedRuntimeHandle> handle;  // releasing it closes the pool unless a batch runs
};

struct PreparedBindingObject {
  PreparedEvaluationBinding binding;
};

extern const binding::ClassDef kNativePreparedEvaluationBindingCore;
extern const binding::ClassDef kNativePreparedEvaluationRuntimeCore;

}  // namespace corvane::batch
