#pragma once

// The market-route constructors of NativeExecutionRequestCore: requests whose workload is a market
// route that the execution layer turns into commands bar by bar while it runs, rather than a tape
// the caller wrote. All three start from an existing template and default to the audit profile.

#include "module/binding/binding.hpp"

namespace corvane::py::request {

// from_template_portfolio_target_market: target units per bar and symbol with tradable and stale
// masks and per-symbol minimums (workload portfolio_target_market_v1).
binding::Member portfolio_target_market_member();

// from_template_package_atomic_market: one package of legs submitted together on one bar
// (workload package_atomic_market_v1).
binding::Member package_atomic_market_member();

// from_template_package_market_v2: a tape of packages, at most one per bar, each with its own
// execution, residual-risk and quantity-source policies (workload package_market_v2).
binding::Member package_market_v2_member();

}  // namespace corvane::py::request
