/*
 * Registers three Python class methods that build market-route execution requests from an existing
 * template. Each method receives its declared arguments already bound into an argument struct and
 * checks shapes or lengths and array layouts. It then copies the borrowed arrays into owned
 * vectors or leg rows and passes them, with the parsed output profile, to an execution-layer
 * builder. request_object_or_raise turns the builder's result into a Python request object or
 * raises its error. The package V2 route leaves its column checks and record building to
 * package_v2_input.
 */
#include "module/request/market_request.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "execution/output_profile.hpp"
#include "execution/request.hpp"
#include "module/market/template_class.hpp"
#include "module/request/execution_request.hpp"
#include "module/request/package_v2_input.hpp"
#include "package/atomic.hpp"
#include "package/preflight.hpp"

namespace corvane::py::request {

namespace {

using binding::ArrayRef;
using execution::ExecutionTemplate;

// Raised before any array value is read, when a target or mask array is not (bars, symbols) or a
// per-symbol minimum column does not hold one entry per symbol.
inline constexpr const char* kTargetMarketArraysShape =
    "portfolio target market arrays must match template (bars, symbols)";
// Raised when there are no legs, or when any of the eight leg columns differs in length from
// order_ids.
inline constexpr const char* kAtomicPackageArraysLength =
    "native atomic package arrays must be non-empty and equal length";

// Both routes default to the audit profile: their point is the decision record they leave.
constexpr std::uint8_t kAuditProfileCode = 2;

// A (bars, symbols) bool mask as one flag byte per cell, bar-major whatever the memory order.
std::vector<std::uint8_t> mask_of(const ArrayRef<bool>& mask) {
  std::vector<std::uint8_t> flags;
  flags.reserve(mask.size());
  // A row-major (bars, symbols) array already stores its cells bar by bar, so its flat span is
  // copied straight through.
  if (mask.row_major()) {
    for (const bool flag : mask.span()) flags.push_back(flag ? 1 : 0);
    return flags;
  }
  // Any other layout is walked bar by bar through at(), giving the same order: for a 2 by 3
  // column-major mask the flags come out as (0,0), (0,1), (0,2), (1,0), (1,1), (1,2).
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
  // Passed to the builder unchanged; the member declaration defaults it to 1.
  std::int64_t external_id_start;
  // Raw profile code, turned into a profile by parse_output_profile; a code it refuses is raised
  // as that function's error.
  std::uint8_t output_profile;
};

// Compares only the first two dimensions; the arrays it is used on are declared two-dimensional in
// the member table.
template <class T>
bool has_shape(const ArrayRef<T>& array, Py_ssize_t rows, Py_ssize_t columns) {
  return array.dim(0) == rows && array.dim(1) == columns;
}

// Judged from the shapes alone, before any value is read.
bool target_market_shapes_match(const TargetMarketArguments& a) {
  const ExecutionTemplate& value = *a.execution_template;
  // Bars come from the template's window and symbols from its market: a 100-bar window over 5
  // symbols needs target_units, tradable and stale of shape (100, 5), and min_qty and min_notional
  // of length 5.
  const auto bars = static_cast<Py_ssize_t>(execution::window_bar_count(value.window));
  const auto symbols = static_cast<Py_ssize_t>(value.window.market->n_symbols);
  return has_shape(a.target_units, bars, symbols) && has_shape(a.tradable, bars, symbols) &&
         has_shape(a.stale, bars, symbols) && a.min_qty.size() == static_cast<std::size_t>(symbols) &&
         a.min_notional.size() == static_cast<std::size_t>(symbols);
}

// Shapes, then the profile, then the layouts of the arrays as they are copied.
PyObject* from_template_portfolio_target_market(PyTypeObject*, TargetMarketArguments& a) {
  // A shape mismatch is raised as a value error with the message above, before the profile code is
  // looked at.
  if (!target_market_shapes_match(a)) return binding::raise(domain::value_error(kTargetMarketArraysShape));
  auto profile = execution::parse_output_profile(a.output_profile);
  if (!profile) return binding::raise(profile.error());
  // A failed layout check returns nullptr with no raise in this function, unlike the two checks
  // above.
  if (!binding::check_layout(a.target_units, a.tradable, a.stale, a.min_qty, a.min_notional)) return nullptr;
  // The builder receives owned vectors, so the request does not depend on the borrowed Python
  // arrays once this call returns.
  std::vector<double> targets = binding::copy_values(a.target_units);
  std::vector<std::uint8_t> tradable = mask_of(a.tradable);
  std::vector<std::uint8_t> stale = mask_of(a.stale);
  std::vector<double> min_qty = binding::copy_values(a.min_qty);
  std::vector<double> min_notional = binding::copy_values(a.min_notional);
  // The template pointer is moved out of the argument struct; request_object_or_raise wraps a
  // successful request or raises the builder's error.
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
  // The single bar on which all legs are submitted together; it has no default, so the caller must
  // give it.
  std::uint64_t command_bar;
  std::uint64_t package_id;
  AtomicLegArrays legs;
  // Defaults to 0 in the member declaration and goes to the builder unchanged.
  std::int64_t max_staleness_ns;
  std::uint8_t output_profile;
};

bool atomic_leg_lengths_match(const AtomicLegArrays& l) {
  const std::size_t legs = l.order_ids.size();
  // Zero legs is refused as well as any length mismatch: 3 order ids with 2 symbol ids fails here.
  return legs > 0 && l.symbol_ids.size() == legs && l.signed_qty.size() == legs && l.source_age_ns.size() == legs &&
         l.venue_codes.size() == legs && l.venue_sequence.size() == legs && l.min_qty.size() == legs &&
         l.min_notional.size() == legs;
}

// One leg row per leg, in argument order. Price, margin, fee rate and contract size are not inputs of
// this route: the route fills them from the market when the command bar is reached.
std::vector<package::PackageLeg> build_atomic_package_rows(const AtomicLegArrays& l) {
  std::vector<package::PackageLeg> rows;
  rows.reserve(l.order_ids.size());
  // Indexed with Py_ssize_t because at() takes that type; the count comes from order_ids, which
  // the length check has matched to every other column.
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

std::expected<execution::ExecutionRequest, domain::Error> build_atomic_package_request(AtomicPackageArguments& a) {
  // Lengths are checked before any leg is read; the layout check has already run in the caller.
  if (!atomic_leg_lengths_match(a.legs)) return std::unexpected(domain::value_error(kAtomicPackageArraysLength));
  // Rows come first, then the head, which keeps its own copy of the order ids and stores the
  // atomic bar simulation policy as its raw code.
  std::vector<package::PackageLeg> rows = build_atomic_package_rows(a.legs);
  package::AtomicPackageOrders head{
      .order_ids = binding::copy_values(a.legs.order_ids),
      .package_id = a.package_id,
      .policy = static_cast<std::uint8_t>(package::PackagePolicy::atomic_bar_simulation),
  };
  // The profile is parsed only after the rows are built, so a bad profile code is reported only
  // when the leg lengths are valid.
  auto profile = execution::parse_output_profile(a.output_profile);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return execution::new_atomic_package_request(std::move(a.execution_template), *profile, std::move(head),
                                               std::move(rows), a.command_bar, a.max_staleness_ns);
}

PyObject* from_template_package_atomic_market(PyTypeObject*, AtomicPackageArguments& a) {
  AtomicLegArrays& l = a.legs;
  // All eight leg columns pass the layout check, in argument order, before
  // build_atomic_package_request compares their lengths.
  if (!binding::check_layout(l.order_ids, l.symbol_ids, l.signed_qty, l.source_age_ns, l.venue_codes, l.venue_sequence,
                             l.min_qty, l.min_notional)) {
    return nullptr;
  }
  return request_object_or_raise(build_atomic_package_request(a));
}

// ---- from_template_package_market_v2 ----------------------------------------------------------------

std::expected<execution::ExecutionRequest, domain::Error> build_package_v2_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, const PackageV2Arrays& arrays,
    std::uint8_t output_profile) {
  // Column and record checks run before the profile code is parsed, so a malformed tape is
  // reported ahead of a bad profile.
  auto packages = ingest_package_v2_arrays(columns_of(arrays));
  if (!packages) return std::unexpected(std::move(packages.error()));
  auto profile = execution::parse_output_profile(output_profile);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return execution::new_package_v2_request(std::move(execution_template), *profile, std::move(*packages));
}

struct PackageV2Arguments {
  std::shared_ptr<const ExecutionTemplate> execution_template;
  PackageV2Arrays arrays;
  std::uint8_t output_profile;
};

PyObject* from_template_package_market_v2(PyTypeObject*, PackageV2Arguments& a) {
  // The layout of all nineteen columns is checked before columns_of reads them in place.
  if (!check_package_v2_layout(a.arrays)) return nullptr;
  return request_object_or_raise(build_package_v2_request(std::move(a.execution_template), a.arrays, a.output_profile));
}

using binding::arg;
using binding::array_arg;

}  // namespace

// Declares the Python signature: the template, then three two-dimensional and two one-dimensional
// arrays, then two integers defaulting to 1 and to the audit code.
binding::Member portfolio_target_market_member() {
  using A = TargetMarketArguments;
  return binding::class_method<from_template_portfolio_target_market>(
      "from_template_portfolio_target_market",
      {market::template_arg<&A::execution_template>(), array_arg<&A::target_units>("target_units", 2),
       array_arg<&A::tradable>("tradable", 2), array_arg<&A::stale>("stale", 2), array_arg<&A::min_qty>("min_qty", 1),
       array_arg<&A::min_notional>("min_notional", 1), arg<&A::external_id_start>("external_id_start", 1),
       arg<&A::output_profile>("output_profile", kAuditProfileCode)},
      "Build a portfolio target market request. Target acceptance and canonical\n"
      "market commands are resolved natively for every bar. The route covers one\n"
      "narrow case only: V2 next-bar-close, linear quote-settled gross-cross\n"
      "account semantics, target units and all-or-none rebalance acceptance;\n"
      "research allocation stays outside the engine.");
}

// command_bar and package_id carry no default, so they are required; max_staleness_ns defaults to
// 0.
binding::Member package_atomic_market_member() {
  using A = AtomicPackageArguments;
  using L = AtomicLegArrays;
  return binding::class_method<from_template_package_atomic_market>(
      "from_template_package_atomic_market",
      {market::template_arg<&A::execution_template>(), arg<&A::command_bar>("command_bar"),
       arg<&A::package_id>("package_id"), array_arg<&A::legs, &L::order_ids>("order_ids", 1),
       array_arg<&A::legs, &L::symbol_ids>("symbol_ids", 1), array_arg<&A::legs, &L::signed_qty>("signed_qty", 1),
       array_arg<&A::legs, &L::source_age_ns>("source_age_ns", 1),
       array_arg<&A::legs, &L::venue_codes>("venue_codes", 1),
       array_arg<&A::legs, &L::venue_sequence>("venue_sequence", 1), array_arg<&A::legs, &L::min_qty>("min_qty", 1),
       array_arg<&A::legs, &L::min_notional>("min_notional", 1), arg<&A::max_staleness_ns>("max_staleness_ns", 0),
       arg<&A::output_profile>("output_profile", kAuditProfileCode)},
      "Build one natively owned same-bar atomic package request. Its output\n"
      "records a bar-transaction audit; it never claims exchange-native OCO,\n"
      "partial-fill, queue or cross-venue settlement semantics.");
}

// The nineteen column parameters come from package_v2_arrays and sit between the template and
// output_profile in the signature.
binding::Member package_market_v2_member() {
  using A = PackageV2Arguments;
  return binding::class_method<from_template_package_market_v2>(
      "from_template_package_market_v2",
      {market::template_arg<&A::execution_template>(), package_v2_arrays<&A::arrays>(),
       arg<&A::output_profile>("output_profile", kAuditProfileCode)},
      "Build an immutable, bounded same-account package request: one package per\n"
      "command bar, every leg in typed contiguous arrays. fill_fractions are explicit\n"
      "deterministic scenario inputs, not an order-book or liquidity claim; the\n"
      "actual command quantities are computed natively and committed by the shared\n"
      "session.");
}

}  // namespace corvane::py::request
