#pragma once

// The package V2 request input: flat per-package and per-leg columns, checked and turned into the
// PackageV2 records of a package V2 workload before any run.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "module/binding/binding.hpp"
#include "package/v2.hpp"

namespace corvane::py::request {

inline constexpr const char* kPackageV2PackageShape = "native package V2 package arrays have an invalid shape";
inline constexpr const char* kPackageV2LegShape = "native package V2 leg arrays must share the declared offset length";
inline constexpr const char* kPackageV2PackageIds =
    "native package V2 package IDs must be unique and fit canonical group IDs";
inline constexpr const char* kPackageV2Offsets = "native package V2 offsets must be increasing non-empty leg ranges";
inline constexpr const char* kPackageV2OrderIds = "native package V2 order IDs must be unique non-negative values";
inline constexpr const char* kPackageV2LegOffsetsNotMonotonic =
    "native package V2 scenario leg offsets are not monotonic";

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

// The same nineteen columns as Python arguments, borrowed read-only for the call.
struct PackageV2Arrays {
  binding::ArrayRef<std::uint64_t> command_bars;
  binding::ArrayRef<std::uint64_t> package_ids;
  binding::ArrayRef<std::uint64_t> package_leg_offsets;
  binding::ArrayRef<std::uint8_t> execution_policies;
  binding::ArrayRef<std::uint8_t> residual_policies;
  binding::ArrayRef<std::int64_t> max_staleness_ns;
  binding::ArrayRef<std::int64_t> order_ids;
  binding::ArrayRef<std::uint32_t> symbol_ids;
  binding::ArrayRef<double> signed_qty;
  binding::ArrayRef<std::uint8_t> quantity_sources;
  binding::ArrayRef<std::int64_t> source_legs;
  binding::ArrayRef<double> quantity_ratios;
  binding::ArrayRef<double> fill_fractions;
  binding::ArrayRef<double> qty_step;
  binding::ArrayRef<double> min_qty;
  binding::ArrayRef<double> min_notional;
  binding::ArrayRef<std::int64_t> source_age_ns;
  binding::ArrayRef<std::uint16_t> venue_codes;
  binding::ArrayRef<std::uint32_t> venue_sequence;
};

// The nineteen declared column parameters, in argument order, into the PackageV2Arrays field `Arrays`.
template <auto Arrays>
binding::Param<binding::detail::ArgsOf<Arrays>> package_v2_arrays() {
  using binding::array_arg;
  using P = PackageV2Arrays;
  return binding::group<binding::detail::ArgsOf<Arrays>>({
      array_arg<Arrays, &P::command_bars>("command_bars", 1),
      array_arg<Arrays, &P::package_ids>("package_ids", 1),
      array_arg<Arrays, &P::package_leg_offsets>("package_leg_offsets", 1),
      array_arg<Arrays, &P::execution_policies>("execution_policies", 1),
      array_arg<Arrays, &P::residual_policies>("residual_policies", 1),
      array_arg<Arrays, &P::max_staleness_ns>("max_staleness_ns", 1),
      array_arg<Arrays, &P::order_ids>("order_ids", 1),
      array_arg<Arrays, &P::symbol_ids>("symbol_ids", 1),
      array_arg<Arrays, &P::signed_qty>("signed_qty", 1),
      array_arg<Arrays, &P::quantity_sources>("quantity_sources", 1),
      array_arg<Arrays, &P::source_legs>("source_legs", 1),
      array_arg<Arrays, &P::quantity_ratios>("quantity_ratios", 1),
      array_arg<Arrays, &P::fill_fractions>("fill_fractions", 1),
      array_arg<Arrays, &P::qty_step>("qty_step", 1),
      array_arg<Arrays, &P::min_qty>("min_qty", 1),
      array_arg<Arrays, &P::min_notional>("min_notional", 1),
      array_arg<Arrays, &P::source_age_ns>("source_age_ns", 1),
      array_arg<Arrays, &P::venue_codes>("venue_codes", 1),
      array_arg<Arrays, &P::venue_sequence>("venue_sequence", 1),
  });
}

// The layout step of the nineteen columns, in argument order.
bool check_package_v2_layout(PackageV2Arrays& a);

// The borrowed columns read in place (one-dimensional borrows are contiguous).
PackageV2Columns columns_of(const PackageV2Arrays& a);

// Offsets of one slice of package_leg_offsets made relative to `base` (the slice's first entry), or the
// refusal of an entry below the base.
std::expected<std::vector<std::uint64_t>, domain::Error> relative_leg_offsets(std::span<const std::uint64_t> offsets,
                                                                              std::uint64_t base);

// Checks, in order: the package columns' shape, the leg columns against the last offset, then per
// package its id, its leg range and its two policy codes, and per leg its order id (unique over the
// whole tape) and quantity source. Returns the packages in input order, or the first failure. The
// rules of the market window are the request builder's.
std::expected<std::vector<package::PackageV2>, domain::Error> ingest_package_v2_arrays(const PackageV2Columns& c);

}  // namespace corvane::py::request
