/*
 * Exposes the portfolio target planning call over one book. The policy byte is parsed first and
 * eleven borrowed arrays are layout-checked next. The arrays, equity, reserved margin and raw
 * policy byte are then bundled into target inputs for the portfolio preflight. The result's reject
 * codes are copied as bytes and named, the result is checked against its invariants at the numeric
 * tolerance, and a field table moves its columns into a dictionary. Each array reaches the
 * preflight as a span of its own length.
 */
#include "module/surface/portfolio_preflight.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "domain/numeric.hpp"
#include "module/binding/binding.hpp"
#include "module/binding/record.hpp"
#include "portfolio/preflight.hpp"

namespace corvane::py::surface {

namespace {

using binding::ArrayRef;

// Copied unchanged into every output dictionary under native_contract.
constexpr const char* kPortfolioContract = "portfolio-target-execution-v1";

// The arguments in parameter order; the arrays stay borrowed read-only while this lives.
struct PortfolioPreflightArguments {
  ArrayRef<double> previous_units;
  ArrayRef<double> requested_units;
  ArrayRef<double> prices;
  // A scalar between the array arguments; its place here matches the argument table's order.
  double equity;
  ArrayRef<double> contract_sizes;
  ArrayRef<double> leverages;
  ArrayRef<double> fee_rates;
  ArrayRef<double> slippage_rates;
  // Declared as bool but read through flag_bytes, as is stale.
  ArrayRef<bool> tradable;
  ArrayRef<bool> stale;
  ArrayRef<double> min_qty;
  ArrayRef<double> min_notional;
  // Given the value 0.0 in the argument table and passed unchanged to the preflight.
  double reserved_margin;
  // Stays the raw byte: the parsed policy only validates it, and this byte is what the inputs and
  // the output's policy field carry.
  std::uint8_t policy;
};

// NumPy keeps one byte per bool; read as bytes, so that any non-zero byte counts as true.
std::span<const std::uint8_t> flag_bytes(const ArrayRef<bool>& flags) {
  // Views the same memory without copying, with one byte per element, so the span's length equals
  // the array's element count.
  return {reinterpret_cast<const std::uint8_t*>(flags.span().data()), flags.size()};
}

// Casts each byte back to the reject code enum before naming it; name i describes code i.
PyObject* portfolio_reject_code_names(std::span<const std::uint8_t> codes) {
  std::vector<const char*> names;
  names.reserve(codes.size());
  for (const std::uint8_t code : codes) {
    names.push_back(portfolio::portfolio_reject_code_name(static_cast<portfolio::PortfolioRejectCode>(code)));
  }
  return binding::make_list(names);
}

// The planned book with the codes as bytes, the policy asked for and the check of its invariants.
struct PreflightOutput {
  portfolio::PortfolioPreflightResult result;
  std::vector<std::uint8_t> rejection_code;
  binding::PyRef rejection_reason;  // the codes' names, made before the codes are handed over
  std::uint8_t policy;
  bool invariants_pass;
};

// Builds a take entry that moves one vector member of the nested result into the dictionary under
// that member's own name.
#define CORVANE_TAKE(member) \
  binding::take<&PreflightOutput::result, &portfolio::PortfolioPreflightResult::member>(#member)

// Seven result columns and the code bytes are taken, so their vectors leave the output.
// available_equity_after, policy and invariants_pass are read in place.
constexpr auto kPreflightFields = std::to_array<binding::GivenField<PreflightOutput>>({
    CORVANE_TAKE(requested_units),
    CORVANE_TAKE(accepted_units),
    CORVANE_TAKE(delta_qty),
    CORVANE_TAKE(traded_notional),
    CORVANE_TAKE(fees),
    CORVANE_TAKE(slippage),
    CORVANE_TAKE(initial_margin),
    binding::take<&PreflightOutput::rejection_code>("rejection_code"),
    binding::field<&PreflightOutput::rejection_reason>("rejection_reason"),
    binding::field<&PreflightOutput::result, &portfolio::PortfolioPreflightResult::available_equity_after>(
        "available_equity_after"),
    binding::field<&PreflightOutput::policy>("policy"),
    binding::field<&PreflightOutput::invariants_pass>("invariants_pass"),
    binding::constant<PreflightOutput, kPortfolioContract>("native_contract"),
});

#undef CORVANE_TAKE

// The braced list must follow PortfolioTargetInputs' member order, which puts the three scalars
// last, not where equity sits among the arguments.
PyObject* portfolio_target_preflight_to_dict(const PortfolioPreflightArguments& a) {
  const portfolio::PortfolioTargetInputs inputs{a.previous_units.span(), a.requested_units.span(),
                                                a.prices.span(),         a.contract_sizes.span(),
                                                a.leverages.span(),      a.fee_rates.span(),
                                                a.slippage_rates.span(), flag_bytes(a.tradable),
                                                flag_bytes(a.stale),     a.min_qty.span(),
                                                a.min_notional.span(),   a.equity,
                                                a.reserved_margin,       a.policy};
  auto planned = portfolio::portfolio_target_preflight(inputs);
  if (!planned) return binding::raise(planned.error());
  portfolio::PortfolioPreflightResult& result = *planned;

  // The codes are copied out of the result so that they, and not the result, back both the name
  // list and the bytes column.
  std::vector<std::uint8_t> codes = portfolio::copy_portfolio_reject_codes(result);
  // steal takes over the new list's reference, so the PyRef releases it when PreflightOutput is
  // destroyed.
  binding::PyRef names = binding::PyRef::steal(portfolio_reject_code_names(codes));
  // A null list returns null before any output is built.
  if (names.get() == nullptr) return nullptr;
  // Checked on the whole result, before the next line moves it.
  const bool invariants_pass = portfolio::portfolio_preflight_invariants_hold(result, domain::kTolerance);
  // Not const: its columns are taken.
  PreflightOutput output{std::move(result), std::move(codes), std::move(names), a.policy, invariants_pass};
  return binding::fields_dict(kPreflightFields, output);
}

// The policy code is checked before any array is looked at.
PyObject* native_portfolio_target_preflight(PortfolioPreflightArguments& a) {
  // An invalid policy byte fails here even when the arrays are badly laid out, since check_layout
  // has not run yet.
  if (const auto policy = portfolio::parse_margin_allocation_policy(a.policy); !policy) {
    return binding::raise(policy.error());
  }
  // Failure returns null without calling binding::raise here.
  if (!binding::check_layout(a.previous_units, a.requested_units, a.prices, a.contract_sizes, a.leverages, a.fee_rates,
                             a.slippage_rates, a.tradable, a.stale, a.min_qty, a.min_notional)) {
    return nullptr;
  }
  return portfolio_target_preflight_to_dict(a);
}

using A = PortfolioPreflightArguments;

}  // namespace

// Positional arguments fill the struct in this table's order, so equity is the fourth argument.
const binding::FunctionDef kNativePortfolioTargetPreflight = binding::function<native_portfolio_target_preflight>(
    "native_portfolio_target_preflight",
    {binding::array_arg<&A::previous_units>("previous_units", 1),
     binding::array_arg<&A::requested_units>("requested_units", 1), binding::array_arg<&A::prices>("prices", 1),
     binding::arg<&A::equity>("equity"), binding::array_arg<&A::contract_sizes>("contract_sizes", 1),
     binding::array_arg<&A::leverages>("leverages", 1), binding::array_arg<&A::fee_rates>("fee_rates", 1),
     binding::array_arg<&A::slippage_rates>("slippage_rates", 1), binding::array_arg<&A::tradable>("tradable", 1),
     binding::array_arg<&A::stale>("stale", 1), binding::array_arg<&A::min_qty>("min_qty", 1),
     binding::array_arg<&A::min_notional>("min_notional", 1), binding::arg<&A::reserved_margin>("reserved_margin", 0.0),
     binding::arg<&A::policy>("policy", 0)},
    "Native form of the frozen portfolio target preflight. This is a planning call only: accepted deltas must "
    "still travel through the canonical event engine to receive fills, fees and lifecycle.");

}  // namespace corvane::py::surface
