#pragma once

// NativeSharedPortfolioTargetRequestCore: the Python face of one immutable shared-portfolio target
// request, whose symbols all trade on one account under an admission policy.

#include <memory>

#include "execution/target/shared_run.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::request {

struct SharedPortfolioRequestObject {
  std::shared_ptr<const execution::SharedPortfolioTargetRequest> request;
};

extern const binding::ClassDef kNativeSharedPortfolioTargetRequestCore;

// Wraps a built request into a new Python object.
PyObject* new_native_shared_portfolio_target_request_core_object(
    std::shared_ptr<const execution::SharedPortfolioTargetRequest> request);

}  // namespace corvane::py::request
