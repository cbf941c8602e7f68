#pragma once

#include "module/binding/functions.hpp"

// native_portfolio_target_preflight: the planning call over one book of portfolio targets.
namespace corvane::py::surface {

extern const binding::FunctionDef kNativePortfolioTargetPreflight;

}  // namespace corvane::py::surface
