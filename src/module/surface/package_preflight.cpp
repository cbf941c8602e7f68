/*
 * Exposes one native call that screens an order package before its margin is reserved. Twelve
 * borrowed leg columns are layout-checked, checked for one common length and zipped into legs. The
 * legs go with the package id, the parsed policy, the staleness limit and the available equity to
 * the package preflight. The result's reject codes are copied as bytes, the result is checked
 * against its invariants at the numeric tolerance, and a fixed field table turns it into a
 * dictionary. A failing step returns null, raising the domain error where one is given, instead of
 * building a dictionary.
 */
#include "module/surface/package_preflight.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "domain/numeric.hpp"
#include "module/binding/binding.hpp"
#include "module/binding/record.hpp"
#include "package/preflight.hpp"

namespace corvane::py::surface {

namespace {

using binding::ArrayRef;

// Raised when any leg column's length differs from that of order_ids.
constexpr const char* kColumnsUnequal = "native package preflight arrays must have equal one-dimensional length";
// Copied unchanged into every output dictionary under atomicity_model, as kPackageContract is
// under native_contract.
constexpr const char* kAtomicityModel = "bar_transaction";
constexpr const char* kPackageContract = "package-transaction-v1";

// The arguments in parameter order; the twelve leg columns stay borrowed read-only while this lives.
struct PackagePreflightArguments {
  // Passed straight to the preflight; it is not a column and is not length-checked.
  std::uint64_t package_id;
  ArrayRef<std::int64_t> order_ids;
  ArrayRef<std::uint32_t> symbol_ids;
  ArrayRef<double> signed_qty;
  ArrayRef<double> prices;
  ArrayRef<double> initial_margin;
  ArrayRef<double> fee_rates;
  ArrayRef<std::int64_t> source_age_ns;
  ArrayRef<std::uint16_t> venue_codes;
  ArrayRef<std::uint32_t> venue_sequence;
  ArrayRef<double> min_qty;
  ArrayRef<double> min_notional;
  ArrayRef<double> contract_sizes;
  // Has no value in the argument table, unlike policy and max_staleness_ns.
  double available_equity;
  // A raw byte, given the value 2 in the argument table; it only becomes a package policy through
  // parse_package_policy, after the legs are built.
  std::uint8_t policy;
  // Given the value 0 in the argument table and passed unchanged to the preflight.
  std::int64_t max_staleness_ns;
};

// Compares every column with the length of order_ids and stops at the first mismatch. Equal
// lengths of 3, 3, …, 2 fail, and twelve empty columns pass with n = 0.
bool columns_have_equal_length(const PackagePreflightArguments& a) {
  const std::size_t n = a.order_ids.size();
  return a.symbol_ids.size() == n && a.signed_qty.size() == n && a.prices.size() == n && a.initial_margin.size() == n &&
         a.fee_rates.size() == n && a.source_age_ns.size() == n && a.venue_codes.size() == n &&
         a.venue_sequence.size() == n && a.min_qty.size() == n && a.min_notional.size() == n &&
         a.contract_sizes.size() == n;
}

// Zips the columns (of one checked length) into legs, index by index.
std::vector<package::PackageLeg> build_package_preflight_rows(const PackagePreflightArguments& a) {
  // n comes from order_ids alone; indexing the other spans with i < n depends on
  // columns_have_equal_length having passed first.
  const std::size_t n = a.order_ids.size();
  const auto order_ids = a.order_ids.span();
  const auto symbol_ids = a.symbol_ids.span();
  const auto signed_qty = a.signed_qty.span();
  const auto prices = a.prices.span();
  const auto initial_margin = a.initial_margin.span();
  const auto fee_rates = a.fee_rates.span();
  const auto source_age_ns = a.source_age_ns.span();
  const auto venue_codes = a.venue_codes.span();
  const auto venue_sequence = a.venue_sequence.span();
  const auto min_qty = a.min_qty.span();
  const auto min_notional = a.min_notional.span();
  const auto contract_sizes = a.contract_sizes.span();
  std::vector<package::PackageLeg> legs;
  // Reserving n up front keeps the n push_back calls from reallocating.
  legs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Designated initializers must follow PackageLeg's declaration order, not the argument order,
    // which is why symbol_id, venue_sequence and venue_code come last here.
    legs.push_back({
        .order_id = order_ids[i],
        .signed_qty = signed_qty[i],
        .price = prices[i],
        .initial_margin = initial_margin[i],
        .fee_rate = fee_rates[i],
        .source_age_ns = source_age_ns[i],
        .min_qty = min_qty[i],
        .min_notional = min_notional[i],
        .contract_size = contract_sizes[i],
        .symbol_id = symbol_ids[i],
        .venue_sequence = venue_sequence[i],
        .venue_code = venue_codes[i],
    });
  }
  return legs;
}

// Keeps the codes' order, so name i describes code i; an empty span gives an empty list.
PyObject* package_reject_code_names(std::span<const package::PackageRejectCode> codes) {
  std::vector<const char*> names;
  names.reserve(codes.size());
  for (const package::PackageRejectCode code : codes) names.push_back(package::package_reject_code_name(code));
  return binding::make_list(names);
}

// The screening of the legs with the codes as bytes and the check of its invariants.
struct PreflightOutput {
  package::PackagePreflightResult result;
  // The enum codes of result narrowed to their byte values, one per entry of
  // result.rejection_code.
  std::vector<std::uint8_t> rejection_code;
  // Computed before result is moved into this struct, while the local result is still whole.
  bool invariants_pass;
};

// Builds a plain field entry that reads one member of the nested result and names the key after
// that member by stringizing it; it is undefined right after the table.
#define CORVANE_RESULT(member) \
  binding::field<&PreflightOutput::result, &package::PackagePreflightResult::member>(#member)

// The take entries hand over vectors from the output, so the output cannot be const at the call.
// rejection_reason reads result.rejection_code, not the taken byte copy, so its names do not
// depend on that copy.
constexpr auto kPreflightFields = std::to_array<binding::GivenField<PreflightOutput>>({
    binding::take_flags<&PreflightOutput::result, &package::PackagePreflightResult::accepted>("accepted"),
    binding::take<&PreflightOutput::rejection_code>("rejection_code"),
    binding::computed<PreflightOutput>(
        "rejection_reason",
        [](const PreflightOutput& output) { return package_reject_code_names(output.result.rejection_code); }),
    CORVANE_RESULT(final_state),
    binding::take<&PreflightOutput::result, &package::PackagePreflightResult::transitions>("transitions"),
    CORVANE_RESULT(reserved_margin),
    CORVANE_RESULT(released_margin),
    CORVANE_RESULT(package_fee),
    CORVANE_RESULT(residual_notional),
    binding::field<&PreflightOutput::invariants_pass>("invariants_pass"),
    binding::constant<PreflightOutput, kAtomicityModel>("atomicity_model"),
    binding::constant<PreflightOutput, kPackageContract>("native_contract"),
});

#undef CORVANE_RESULT

// The length check comes before the legs are built, because building indexes every column up to
// the length of order_ids. An invalid policy byte is therefore reported only after the lengths
// pass.
PyObject* package_transaction_preflight_to_dict(const PackagePreflightArguments& a) {
  if (!columns_have_equal_length(a)) return binding::raise(domain::value_error(kColumnsUnequal));
  const std::vector<package::PackageLeg> legs = build_package_preflight_rows(a);
  const auto policy = package::parse_package_policy(a.policy);
  if (!policy) return binding::raise(policy.error());
  auto decided =
      package::package_transaction_preflight(a.package_id, legs, *policy, a.max_staleness_ns, a.available_equity);
  if (!decided) return binding::raise(decided.error());
  package::PackagePreflightResult& result = *decided;

  // Each reject code becomes its underlying integer value, one byte per code, in the result's
  // order.
  std::vector<std::uint8_t> codes(result.rejection_code.size());
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(result.rejection_code[i]);
  // Runs before the move on the next line, which leaves result no longer usable.
  const bool invariants_pass = package::package_preflight_invariants_hold(result, domain::kTolerance);
  PreflightOutput output{std::move(result), std::move(codes), invariants_pass};  // not const: its columns are taken
  return binding::fields_dict(kPreflightFields, output);
}

// Layout failures return null at once without calling binding::raise here, so no length check or
// preflight runs.
PyObject* native_package_transaction_preflight(PackagePreflightArguments& a) {
  if (!binding::check_layout(a.order_ids, a.symbol_ids, a.signed_qty, a.prices, a.initial_margin, a.fee_rates,
                             a.source_age_ns, a.venue_codes, a.venue_sequence, a.min_qty, a.min_notional,
                             a.contract_sizes)) {
    return nullptr;
  }
  return package_transaction_preflight_to_dict(a);
}

using A = PackagePreflightArguments;

}  // namespace

// The argument table lists the fields in the struct's order, so positional arguments fill
// PackagePreflightArguments member by member.
const binding::FunctionDef kNativePackageTransactionPreflight = binding::function<native_package_transaction_preflight>(
    "native_package_transaction_preflight",
    {binding::arg<&A::package_id>("package_id"), binding::array_arg<&A::order_ids>("order_ids", 1),
     binding::array_arg<&A::symbol_ids>("symbol_ids", 1), binding::array_arg<&A::signed_qty>("signed_qty", 1),
     binding::array_arg<&A::prices>("prices", 1), binding::array_arg<&A::initial_margin>("initial_margin", 1),
     binding::array_arg<&A::fee_rates>("fee_rates", 1), binding::array_arg<&A::source_age_ns>("source_age_ns", 1),
     binding::array_arg<&A::venue_codes>("venue_codes", 1), binding::array_arg<&A::venue_sequence>("venue_sequence", 1),
     binding::array_arg<&A::min_qty>("min_qty", 1), binding::array_arg<&A::min_notional>("min_notional", 1),
     binding::array_arg<&A::contract_sizes>("contract_sizes", 1),
     binding::arg<&A::available_equity>("available_equity"), binding::arg<&A::policy>("policy", 2),
     binding::arg<&A::max_staleness_ns>("max_staleness_ns", 0)},
    "Native form of the deterministic package preflight and reservation contract. Atomicity is a bar-transaction "
    "simulation model and never a claim of venue-native all-or-none execution.");

}  // namespace corvane::py::surface
