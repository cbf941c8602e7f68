#pragma once

// Builders of version-2 packages shared by the runner and scenario batch tests.

#include <cstdint>
#include <utility>
#include <vector>

#include "package/v2.hpp"

namespace corvane::package::testing {

// A leg filling `fill_fraction` of its signed quantity.
inline PackageLegV2 v2_leg(std::int64_t order_id, std::uint32_t symbol, double qty, double fill_fraction = 1.0) {
  PackageLegV2 leg;
  leg.order_id = order_id;
  leg.symbol_id = symbol;
  leg.signed_qty = qty;
  leg.fill_fraction = fill_fraction;
  return leg;
}

// A sequential package commanded at `command_bar`, without an expiry.
inline PackageV2 v2_package(std::int64_t package_id, std::uint64_t command_bar, std::vector<PackageLegV2> legs,
                            ResidualRiskPolicy residual = ResidualRiskPolicy::keep) {
  return PackageV2{std::move(legs), package_id, command_bar, -1, PackageV2ExecutionPolicy::sequential, residual};
}

}  // namespace corvane::package::testing
