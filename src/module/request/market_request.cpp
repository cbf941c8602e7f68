#include "request/market_request.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "execution/output_profile.hpp"
#include "execution/request.hpp"
#include "market/template.hpp"
#include "package/atomic.hpp"
#include "package/preflight.hpp"
#include "request/execution_request.hpp"
#include "request/package_v2_input.hpp"

namespace corvane::request {

namespace {

using binding::ArrayRef;
using binding::BoundaryErrorKind;
using binding::Call;
using execution::ExecutionTemplate;

inline constexpr const char* kTargetMarketArraysShape =
    "portfolio target market arrays must match template (bars, symbols)";
inline constexpr const char* kAtomicPackageArraysLength =
    "native atomic package arrays must be non-empty and equal length";

// Both routes default to the audit profile: their point is the decision record they leave.
constexpr std::uint8_t kAuditProfileCode = 2;

PyObject* raise_value_error(const std::string& message) {
  return binding::raise(BoundaryErrorKind::ValueError, message.c_str());
}

template <class T>
std::vector<T> copy_of(const ArrayRef<T>& array) {
  std::vector<T> values;
  array.copy_to(values);
  return values;
}

// A (bars, symbols) bool mask as one flag byte per cell, bar-major whatever the memory order.
std::vector<std::uint8_t> mask_of(const ArrayRef<bool>& mask) {
  std::vector<std::uint8_t> flags;
  flags.reserve(mask.size());
  if (mask.row_major()) {
    for (const bool flag : mask.span()) flags.push_back(flag ? 1 : 0);
    return flags;
  }
  for (Py_ssize_t bar = 0; bar < mask.dim(0); ++bar) {
    for (Py_ssize_t symbol = 0; symbol < mask.dim(1); ++symbol) flags.push_back(mask.at(bar, symbol) ? 1 : 0);
  }
  return flags;
}

// ---- from_template_portfolio_target_market ---------------------------------------------------------

struct TargetMarketArguments {
  std::shared_ptr<const ExecutionTemplate> execution_template;
  ArrayRef<double> target_units;
  ArrayRef<bool> tradable;
  ArrayRef<bool> stale;
  ArrayRef<double> min_qty;
  ArrayRef<double> min_notional;
  std::int64_t external_id_start = 1;
  std::uint8_t output_profile = kAuditProfileCode;
};

bool extract_target_market_arguments(Call& call, TargetMarketArguments& a) {
  return market::extract_template_argument(call, 0, a.execution_template) && call.get(1, a.target_units, 2) &&
         call.get(2, a.tradable, 2) && call.get(3, a.stale, 2) && call.get(4, a.min_qty, 1) &&
         call.get(5, a.min_notional, 1) && call.get(6, a.external_id_start) && call.get(7, a.output_profile);
}

template <class T>
bool has_shape(const ArrayRef<T>& array, Py_ssize_t rows, Py_ssize_t columns) {
  return array.dim(0) == rows && array.dim(1) == columns;
}

// Judged from the shapes alone, before any value is read.
bool target_market_shapes_match(const TargetMarketArguments& a) {
  const ExecutionTemplate& value = *a.execution_template;
  const auto bars = static_cast<Py_ssize_t>(execution::window_bar_count(value.window));
  const auto symbols = static_cast<Py_ssize_t>(value.window.market->n_symbols);
  return has_shape(a.target_units, bars, symbols) && has_shape(a.tradable, bars, symbols) &&
         has_shape(a.stale, bars, symbols) && a.min_qty.size() == static_cast<std::size_t>(symbols) &&
         a.min_notional.size() == static_cast<std::size_t>(symbols);
}

PyObject* from_template_portfolio_target_market(PyTypeObject*, Call& call) {
  TargetMarketArguments a;
  if (!extract_target_market_arguments(call, a)) return nullptr;
  if (!target_market_shapes_match(a)) return binding::raise(BoundaryErrorKind::ValueError, kTargetMarketArraysShape);
  auto profile = execution::parse_output_profile(a.output_profile);
  if (!profile) return raise_value_error(profile.error());
  std::vector<double> targets = copy_of(a.target_units);
  std::vector<std::uint8_t> tradable = mask_of(a.tradable);
  std::vector<std::uint8_t> stale = mask_of(a.stale);
  std::vector<double> min_qty = copy_of(a.min_qty);
  std::vector<double> min_notional = copy_of(a.min_notional);
  return request_object_or_raise(execution::new_portfolio_target_market_request(
      std::move(a.execution_template), *profile, std::move(targets), std::move(tradable), std::move(stale),
      std::move(min_qty), std::move(min_notional), a.external_id_start));
}

// ---- from_template_package_atomic_market -----------------------------------------------------------

// The eight leg columns, one entry per leg, in argument order.
struct AtomicLegArrays {
  ArrayRef<std::int64_t> order_ids;
  ArrayRef<std::uint32_t> symbol_ids;
  ArrayRef<double> signed_qty;
  ArrayRef<std::int64_t> source_age_ns;
  ArrayRef<std::uint16_t> venue_codes;
  ArrayRef<std::uint32_t> venue_sequence;
  ArrayRef<double> min_qty;
  ArrayRef<double> min_notional;
};

struct AtomicPackageArguments {
  std::shared_ptr<const ExecutionTemplate> execution_template;
  std::uint64_t command_bar = 0;
  std::uint64_t package_id = 0;
  AtomicLegArrays legs;
  std::int64_t max_staleness_ns = 0;
  std::uint8_t output_profile = kAuditProfileCode;
};

bool extract_atomic_package_arguments(Call& call, AtomicPackageArguments& a) {
  AtomicLegArrays& l = a.legs;
  return market::extract_template_argument(call, 0, a.execution_template) && call.get(1, a.command_bar) &&
         call.get(2, a.package_id) && call.get(3, l.order_ids, 1) && call.get(4, l.symbol_ids, 1) &&
         call.get(5, l.signed_qty, 1) && call.get(6, l.source_age_ns, 1) && call.get(7, l.venue_codes, 1) &&
         call.get(8, l.venue_sequence, 1) && call.get(9, l.min_qty, 1) && call.get(10, l.min_notional, 1) &&
         call.get(11, a.max_staleness_ns) && call.get(12, a.output_profile);
}

bool atomic_leg_lengths_match(const AtomicLegArrays& l) {
  const std::size_t legs = l.order_ids.size();
  return legs > 0 && l.symbol_ids.size() == legs && l.signed_qty.size() == legs && l.source_age_ns.size() == legs &&
         l.venue_codes.size() == legs && l.venue_sequence.size() == legs && l.min_qty.size() == legs &&
         l.min_notional.size() == legs;
}

// One leg row per leg, in argument order. Price, margin, fee rate and contract size are not inputs of
// this route: the route fills them from the market when the command bar is reached.
std::vector<package::PackageLeg> build_atomic_package_rows(const AtomicLegArrays& l) {
  std::vector<package::PackageLeg> rows;
  rows.reserve(l.order_ids.size());
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(l.order_ids.size()); ++i) {
    rows.push_back(package::PackageLeg{
        .order_id = l.order_ids.at(i),
        .signed_qty = l.signed_qty.at(i),
        .price = 1.0,
        .initial_margin = 0.0,
        .fee_rate = 0.0,
        .source_age_ns = l.source_age_ns.at(i),
        .min_qty = l.min_qty.at(i),
        .min_notional = l.min_notional.at(i),
        .contract_size = 1.0,
        .symbol_id = l.symbol_ids.at(i),
        .venue_sequence = l.venue_sequence.at(i),
        .venue_code = l.venue_codes.at(i),
    });
  }
  return rows;
}

std::expected<execution::ExecutionRequest, std::string> build_atomic_package_request(AtomicPackageArguments& a) {
  if (!atomic_leg_lengths_match(a.legs)) return std::unexpected(std::string(kAtomicPackageArraysLength));
  std::vector<package::PackageLeg> rows = build_atomic_package_rows(a.legs);
  package::AtomicPackageOrders head{
      .order_ids = copy_of(a.legs.order_ids),
      .package_id = a.package_id,
      .policy = static_cast<std::uint8_t>(package::PackagePolicy::atomic_bar_simulation),
  };
  auto profile = execution::parse_output_profile(a.output_profile);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return execution::new_atomic_package_request(std::move(a.execution_template), *profile, std::move(head),
                                               std::move(rows), a.command_bar, a.max_staleness_ns);
}

PyObject* from_template_package_atomic_market(PyTypeObject*, Call& call) {
  AtomicPackageArguments a;
  if (!extract_atomic_package_arguments(call, a)) return nullptr;
  return request_object_or_raise(build_atomic_package_request(a));
}

// ---- from_template_package_market_v2 ----------------------------------------------------------------

std::expected<execution::ExecutionRequest, std::string> build_package_v2_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, const PackageV2Arrays& arrays,
    std::uint8_t output_profile) {
  auto packages = ingest_package_v2_arrays(columns_of(arrays));
  if (!packages) return std::unexpected(std::move(packages.error()));
  auto profile = execution::parse_output_profile(output_profile);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return execution::new_package_v2_request(std::move(execution_template), *profile, std::move(*packages));
}

PyObject* from_template_package_market_v2(PyTypeObject*, Call& call) {
  std::shared_ptr<const ExecutionTemplate> execution_template;
  PackageV2Arrays arrays;
  std::uint8_t output_profile = kAuditProfileCode;
  if (!market::extract_template_argument(call, 0, execution_template) || !extract_package_v2_arrays(call, 1, arrays) ||
      !call.get(20, output_profile)) {
    return nullptr;
  }
  return request_object_or_raise(build_package_v2_request(std::move(execution_template), arrays, output_profile));
}

}  // namespace

binding::Member portfolio_target_market_member() {
  return binding::class_method<from_template_portfolio_target_market>(
      "from_template_portfolio_target_market($cls, template, target_units, tradable, stale, min_qty, "
      "min_notional, external_id_start=1, output_profile=2)\n--\n\n"
      "Build a portfolio target market request. Target acceptance and canonical\n"
      "market commands are resolved natively for every bar. The route covers one\n"
      "narrow case only: V2 next-bar-close, linear quote-settled gross-cross\n"
      "account semantics, target units and all-or-none rebalance acceptance;\n"
      "research allocation stays outside the engine.");
}

binding::Member package_atomic_market_member() {
  return binding::class_method<from_template_package_atomic_market>(
      "from_template_package_atomic_market($cls, template, command_bar, package_id, order_ids, symbol_ids, "
      "signed_qty, source_age_ns, venue_codes, venue_sequence, min_qty, min_notional, max_staleness_ns=0, "
      "output_profile=2)\n--\n\n"
      "Build one natively owned same-bar atomic package request. Its output\n"
      "records a bar-transaction audit; it never claims exchange-native OCO,\n"
      "partial-fill, queue or cross-venue settlement semantics.");
}

binding::Member package_market_v2_member() {
  return binding::class_method<from_template_package_market_v2>(
      "from_template_package_market_v2($cls, template, command_bars, package_ids, package_leg_offsets, "
      "execution_policies, residual_policies, max_staleness_ns, order_ids, symbol_ids, signed_qty, "
      "quantity_sources, source_legs, quantity_ratios, fill_fractions, qty_step, min_qty, min_notional, "
      "source_age_ns, venue_codes, venue_sequence, output_profile=2)\n--\n\n"
      "Build an immutable, bounded same-account package request: one package per\n"
      "command bar, every leg in typed contiguous arrays. fill_fractions are explicit\n"
      "deterministic scenario inputs, not an order-book or liquidity claim; the\n"
      "actual command quantities are computed natively and committed by the shared\n"
      "session.");
}

}  // namespace corvane::request
