#pragma once

#include "binding/functions.hpp"

// native_portfolio_target_preflight: the planning call over one book of portfolio targets.
namespace corvane::surface {

extern const binding::FunctionDef kNativePortfolioTargetPreflight;

}  // namespace corvane::surface
