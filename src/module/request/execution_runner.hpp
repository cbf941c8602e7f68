#pragma once

// NativeExecutionRunnerCore: one reusable session for repeated runs of one request, bound to the
// thread that opened it.

#include <cstdint>
#include <memory>
#include <optional>

#include "execution/request.hpp"
#include "execution/runner.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::request {

struct RunnerObject {
  // The request this runner executes; immutable, so it is shared rather than copied.
  std::shared_ptr<const execution::ExecutionRequest> request;
  // Empty once closed, while a run is in progress, and after a run that failed internally.
  std::optional<execution::ExecutionRunner> runner;
  std::uint64_t boundary_calls;
  std::uint64_t full_rebuilds;
  bool closed;
};

extern const binding::ClassDef kNativeExecutionRunnerCore;

// Opens a runner over the request's template (a fresh session), bound to the calling thread; raises
// ValueError with the session's message when it cannot be built.
PyObject* new_native_execution_runner_core_object(std::shared_ptr<const execution::ExecutionRequest> request);

}  // namespace corvane::py::request
