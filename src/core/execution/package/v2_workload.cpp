/*
 * Checks V2 packages against a window in one pass, recording which package each bar submits, then
 * pairs them with an empty command tape; the first broken rule returns its error.
 */
#include "execution/package/v2_workload.hpp"

#include <cstddef>
#include <unordered_set>
#include <utility>

#include "domain/error.hpp"

namespace corvane::execution {

namespace {

constexpr std::int64_t kNoPackage = -1;

}  // namespace

std::expected<PackageV2MarketWorkload, domain::Error> validate_package_v2_workload(
    std::uint64_t window_bars, std::vector<package::PackageV2> packages) {
  if (window_bars < 2 || packages.empty()) return std::unexpected(domain::value_error(kPackageV2WorkloadEmpty));
  // Every bar starts at kNoPackage; bar 0 and the last bar always keep it, since command bars run
  // from 1 to window_bars - 2 (for 5 bars, bars 1 to 3).
  std::vector<std::int64_t> package_by_bar(window_bars, kNoPackage);
  std::unordered_set<std::int64_t> package_ids;
  package_ids.reserve(packages.size());
  for (std::size_t p = 0; p < packages.size(); ++p) {
    const std::uint64_t bar = packages[p].command_bar;
    // Written as bar < window_bars - 1 so that the largest bar cannot wrap around.
    if (bar < 1 || bar >= window_bars - 1) return std::unexpected(domain::value_error(kPackageV2CommandBarOutside));
    if (!package_ids.insert(packages[p].package_id).second) {
      return std::unexpected(domain::value_error(kPackageV2PackageIdRepeated));
    }
    // Checked after the id insert, so a package that both repeats an id and takes a used bar
    // reports the id.
    if (package_by_bar[bar] != kNoPackage) return std::unexpected(domain::value_error(kPackageV2BarTaken));
    package_by_bar[bar] = static_cast<std::int64_t>(p);
  }
  auto tape = domain::new_command_tape(std::vector<std::uint32_t>(window_bars + 1, 0), {});
  if (!tape) return std::unexpected(domain::to_error(tape.error()));
  // The by-value packages are moved into the result, not copied.
  return PackageV2MarketWorkload{std::move(packages), std::move(package_by_bar), std::move(*tape)};
}

}  // namespace corvane::execution
