#pragma once

// NativeExecutionRequestCore: the Python face of one immutable, shared execution request.

#include <expected>
#include <memory>
#include <string>

#include "domain/error.hpp"
#include "execution/request.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::request {

struct RequestObject {
  std::shared_ptr<const execution::ExecutionRequest> request;
};

extern const binding::ClassDef kNativeExecutionRequestCore;

// Wraps a built request into a new Python object.
PyObject* new_native_execution_request_core_object(execution::ExecutionRequest request);

// Wraps a built request into a new Python object, or raises its message as ValueError.
PyObject* request_object_or_raise(std::expected<execution::ExecutionRequest, domain::Error> built);

}  // namespace corvane::py::request
