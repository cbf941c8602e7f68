#pragma once

// The package V2 market workload: many V2 packages over one window, at most one per bar, checked
// once when the request is built and shared, immutable, by every run of it.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "package/v2.hpp"

namespace corvane::execution {

inline constexpr const char* kPackageV2WorkloadEmpty =
    "native package V2 workload requires bars >= 2 and at least one package";
inline constexpr const char* kPackageV2CommandBarOutside =
    "native package V2 command_bar must leave one following bar for reconciliation";
inline constexpr const char* kPackageV2PackageIdRepeated =
    "native package V2 package IDs must be unique within one tape";
inline constexpr const char* kPackageV2BarTaken =
    "native package V2 permits one package per bar; same-bar package bundles require a distinct grouped "
    "reservation contract";

// Kind 6: the packages in input order and, per window bar, the index of the package submitted on it.
struct PackageV2MarketWorkload {
  std::vector<package::PackageV2> packages;
  std::vector<std::int64_t> package_by_bar;  // one per window bar; -1 for none
  domain::CommandTapeV5 tape;                // empty: window bars + 1 zero offsets, no commands
};

// Checks the packages against a window of window_bars bars (the first failure is returned) and
// builds the per-bar index and the empty tape.
std::expected<PackageV2MarketWorkload, domain::Error> validate_package_v2_workload(
    std::uint64_t window_bars, std::vector<package::PackageV2> packages);

}  // namespace corvane::execution
