#pragma once

// NativeIntrabarRequestCore: the Python face of one immutable single-symbol intrabar bracket request.

#include <memory>

#include "execution/intrabar/request.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::request {

// The object's payload: one more holder of the shared request. Every member reads it under a shared
// borrow, so several threads may run one object at once.
struct IntrabarRequestObject {
  std::shared_ptr<const execution::intrabar::IntrabarRequest> request;
};

extern const binding::ClassDef kNativeIntrabarRequestCore;

// Wraps a shared request into a new Python object.
PyObject* new_native_intrabar_request_core_object(std::shared_ptr<const execution::intrabar::IntrabarRequest> request);

}  // namespace corvane::py::request
