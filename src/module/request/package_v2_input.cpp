/*
 * Checks the nineteen package V2 columns and converts them into PackageV2 records. Callers first
 * run check_package_v2_layout on the borrowed arrays, then view them as spans through columns_of.
 * They then call ingest_package_v2_arrays, which checks shapes, ids, offsets and policy codes and
 * builds the records. relative_leg_offsets rebases a slice of leg offsets so that a subset of
 * packages can be ingested as a tape of its own.
 */
#include "module/request/package_v2_input.hpp"

#include <cstddef>
#include <limits>
#include <set>
#include <utility>

namespace corvane::py::request {

namespace {

// n >= 1 demands at least one package; the offsets' size test runs before front(), so front() is
// never read from an empty span.
bool package_shape_holds(const PackageV2Columns& c) {
  const std::size_t n = c.package_ids.size();
  return n >= 1 && c.command_bars.size() == n && c.execution_policies.size() == n && c.residual_policies.size() == n &&
         c.max_staleness_ns.size() == n && c.package_leg_offsets.size() == n + 1 && c.package_leg_offsets.front() == 0;
}

// back() is read only after package_shape_holds has passed in ingest_package_v2_arrays, so the
// offsets are known to be non-empty.
bool leg_shape_holds(const PackageV2Columns& c) {
  const std::size_t legs = c.order_ids.size();
  return c.symbol_ids.size() == legs && c.signed_qty.size() == legs && c.quantity_sources.size() == legs &&
         c.source_legs.size() == legs && c.quantity_ratios.size() == legs && c.fill_fractions.size() == legs &&
         c.qty_step.size() == legs && c.min_qty.size() == legs && c.min_notional.size() == legs &&
         c.source_age_ns.size() == legs && c.venue_codes.size() == legs && c.venue_sequence.size() == legs &&
         c.package_leg_offsets.back() == legs;
}

}  // namespace

std::expected<std::vector<package::PackageV2>, domain::Error> ingest_package_v2_arrays(const PackageV2Columns& c) {
  if (!package_shape_holds(c)) return std::unexpected(domain::value_error(kPackageV2PackageShape));
  if (!leg_shape_holds(c)) return std::unexpected(domain::value_error(kPackageV2LegShape));

  // Package ids arrive unsigned but are stored signed; any id above the largest int64 value, such
  // as 2^63, is refused, so the cast never changes the value.
  constexpr auto kLargestGroupId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t leg_count = c.order_ids.size();
  // Both sets span the whole call, so an order id reused in a later package is refused.
  std::set<std::int64_t> package_ids;
  std::set<std::int64_t> order_ids;
  std::vector<package::PackageV2> packages;
  packages.reserve(c.package_ids.size());
  for (std::size_t p = 0; p < c.package_ids.size(); ++p) {
    const std::uint64_t raw_id = c.package_ids[p];
    if (raw_id > kLargestGroupId || !package_ids.insert(static_cast<std::int64_t>(raw_id)).second) {
      return std::unexpected(domain::value_error(kPackageV2PackageIds));
    }
    const std::uint64_t begin = c.package_leg_offsets[p];
    const std::uint64_t end = c.package_leg_offsets[p + 1];
    // Each package must own at least one leg within the leg count: offsets [0, 2, 2] make the
    // second package empty, and it fails here.
    if (end <= begin || end > leg_count) return std::unexpected(domain::value_error(kPackageV2Offsets));
    // Policy codes are parsed per package, and the first refusal is returned as it is.
    const auto execution_policy = package::parse_package_v2_execution_policy(c.execution_policies[p]);
    if (!execution_policy) return std::unexpected(std::move(execution_policy.error()));
    const auto residual_policy = package::parse_residual_risk_policy(c.residual_policies[p]);
    if (!residual_policy) return std::unexpected(std::move(residual_policy.error()));

    package::PackageV2 record{{},
                              static_cast<std::int64_t>(raw_id),
                              c.command_bars[p],
                              c.max_staleness_ns[p],
                              *execution_policy,
                              *residual_policy};
    record.legs.reserve(static_cast<std::size_t>(end - begin));
    for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
      // Negative and repeated order ids fail with the same message.
      if (c.order_ids[i] < 0 || !order_ids.insert(c.order_ids[i]).second) {
        return std::unexpected(domain::value_error(kPackageV2OrderIds));
      }
      const auto source = package::parse_quantity_source(c.quantity_sources[i]);
      if (!source) return std::unexpected(std::move(source.error()));
      record.legs.push_back(package::PackageLegV2{
          .order_id = c.order_ids[i],
          .signed_qty = c.signed_qty[i],
          .source_leg = c.source_legs[i],
          .quantity_ratio = c.quantity_ratios[i],
          .fill_fraction = c.fill_fractions[i],
          .qty_step = c.qty_step[i],
          .min_qty = c.min_qty[i],
          .min_notional = c.min_notional[i],
          .source_age_ns = c.source_age_ns[i],
          .symbol_id = c.symbol_ids[i],
          .venue_sequence = c.venue_sequence[i],
          .venue_code = c.venue_codes[i],
          .quantity_source = *source,
      });
    }
    packages.push_back(std::move(record));
  }
  return packages;
}

// Checks the nineteen arrays in argument order.
bool check_package_v2_layout(PackageV2Arrays& a) {
  return binding::check_layout(a.command_bars, a.package_ids, a.package_leg_offsets, a.execution_policies,
                               a.residual_policies, a.max_staleness_ns, a.order_ids, a.symbol_ids, a.signed_qty,
                               a.quantity_sources, a.source_legs, a.quantity_ratios, a.fill_fractions, a.qty_step,
                               a.min_qty, a.min_notional, a.source_age_ns, a.venue_codes, a.venue_sequence);
}

PackageV2Columns columns_of(const PackageV2Arrays& a) {
  return PackageV2Columns{
      a.command_bars.span(),       a.package_ids.span(),       a.package_leg_offsets.span(),
      a.execution_policies.span(), a.residual_policies.span(), a.max_staleness_ns.span(),
      a.order_ids.span(),          a.symbol_ids.span(),        a.signed_qty.span(),
      a.quantity_sources.span(),   a.source_legs.span(),       a.quantity_ratios.span(),
      a.fill_fractions.span(),     a.qty_step.span(),          a.min_qty.span(),
      a.min_notional.span(),       a.source_age_ns.span(),     a.venue_codes.span(),
      a.venue_sequence.span(),
  };
}

// Each entry is compared with base before the subtraction, so the unsigned subtraction never
// wraps: [2, 5, 6] with base 2 gives [0, 3, 4].
std::expected<std::vector<std::uint64_t>, domain::Error> relative_leg_offsets(std::span<const std::uint64_t> offsets,
                                                                              std::uint64_t base) {
  std::vector<std::uint64_t> relative;
  relative.reserve(offsets.size());
  for (const std::uint64_t offset : offsets) {
    if (offset < base) return std::unexpected(domain::value_error(kPackageV2LegOffsetsNotMonotonic));
    relative.push_back(offset - base);
  }
  return relative;
}

}  // namespace corvane::py::request
