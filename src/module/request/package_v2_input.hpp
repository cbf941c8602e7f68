#pragma once

// The package V2 request input: flat per-package and per-leg columns, checked and turned into the
// PackageV2 records of a package V2 workload before any run.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "package/v2.hpp"

namespace corvane::request {

inline constexpr const char* kPackageV2PackageShape = "native package V2 package arrays have an invalid shape";
inline constexpr const char* kPackageV2LegShape = "native package V2 leg arrays must share the declared offset length";
inline constexpr const char* kPackageV2PackageIds = "native package V2 package IDs must be unique and fit canonical group IDs";
inline constexpr const char* kPackageV2Offsets = "native package V2 offsets must be increasing non-empty leg ranges";
inline constexpr const char* kPackageV2OrderIds = "native package V2 order IDs must be unique non-negative values";

// The nineteen columns, read in place: the package columns with the leg offsets (packages + 1
// entries starting at 0), then the leg columns.
struct PackageV2Columns {
  std::span<const std::uint64_t> command_bars;
  std::span<const std::uint64_t> package_ids;
  std::span<const std::uint64_t> package_leg_offsets;
  std::span<const std::uint8_t> execution_policies;
  std::span<const std::uint8_t> residual_policies;
  std::span<const std::int64_t> max_staleness_ns;
  std::span<const std::int64_t> order_ids;
  std::span<const std::uint32_t> symbol_ids;
  std::span<const double> signed_qty;
  std::span<const std::uint8_t> quantity_sources;
  std::span<const std::int64_t> source_legs;
  std::span<const double> quantity_ratios;
  std::span<const double> fill_fractions;
  std::span<const double> qty_step;
  std::span<const double> min_qty;
  std::span<const double> min_notional;
  std::span<const std::int64_t> source_age_ns;
  std::span<const std::uint16_t> venue_codes;
  std::span<const std::uint32_t> venue_sequence;
};

// Checks, in order: the package columns' shape, the leg columns against the last offset, then per
// package its id, its leg range and its two policy codes, and per leg its order id (unique over the
// whole tape) and quantity source. Returns the packages in input order, or the first failure. The
// rules of the market window are the request builder's.
std::expected<std::vector<package::PackageV2>, std::string> ingest_package_v2_arrays(const PackageV2Columns& c);

}  // namespace corvane::request
