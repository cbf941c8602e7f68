#pragma once

// NativePreparedEvaluationRuntimeCore and NativePreparedEvaluationBindingCore: Python binds built
// requests to the runtime under named workloads and scores lists of bindings on its worker pool.

#include <memory>

#include "batch/prepared_eval_runtime.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::batch {

struct PreparedRuntimeObject {
  std::unique_ptr<corvane::batch::PreparedRuntimeHandle> handle;  // releasing it closes the pool unless a batch runs
};

struct PreparedBindingObject {
  corvane::batch::PreparedEvaluationBinding binding;
};

extern const binding::ClassDef kNativePreparedEvaluationBindingCore;
extern const binding::ClassDef kNativePreparedEvaluationRuntimeCore;

}  // namespace corvane::py::batch
