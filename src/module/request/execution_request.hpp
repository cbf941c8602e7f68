#pragma once

// NativeExecutionRequestCore: the Python face of one immutable, shared execution request.

#include <memory>

#include "binding/binding.hpp"
#include "execution/request.hpp"

namespace corvane::request {

struct RequestObject {
  std::shared_ptr<const execution::ExecutionRequest> request;
};

extern const binding::ClassDef kNativeExecutionRequestCore;

// Wraps a built request into a new Python object.
PyObject* new_native_execution_request_core_object(execution::ExecutionRequest request);

}  // namespace corvane::request
