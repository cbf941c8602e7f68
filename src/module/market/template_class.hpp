#pragma once

// NativeExecutionTemplateCore: the Python face of a shared, immutable execution template.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "engine/market_tape.hpp"
#include "execution/template.hpp"
#include "module/binding/binding.hpp"
#include "module/market/prepared_market.hpp"

namespace corvane::py::market {

// The object's payload: one more holder of the shared template.
struct TemplateObject {
  std::shared_ptr<const execution::ExecutionTemplate> execution_template;
};

extern const binding::ClassDef kNativeExecutionTemplateCore;

// The seven instrument and account arguments that templates, full sessions and requests built from a
// prepared market take, in argument order.
struct AccountArguments {
  binding::ArrayRef<double> contract_sizes;
  binding::ArrayRef<double> leverages;
  binding::ArrayRef<double> fee_rates;
  double initial_capital;
  double maintenance_ratio;
  double slippage_rate;
  bool use_funding;
};

// The seven declared parameters into the AccountArguments reached by `Account`.
template <auto... Account>
binding::Param<binding::detail::ArgsOf<Account...>> account_arguments() {
  using binding::arg;
  using binding::array_arg;
  using C = AccountArguments;
  return binding::group<binding::detail::ArgsOf<Account...>>({
      array_arg<Account..., &C::contract_sizes>("contract_sizes", 1),
      array_arg<Account..., &C::leverages>("leverages", 1),
      array_arg<Account..., &C::fee_rates>("fee_rates", 1),
      arg<Account..., &C::initial_capital>("initial_capital"),
      arg<Account..., &C::maintenance_ratio>("maintenance_ratio"),
      arg<Account..., &C::slippage_rate>("slippage_rate"),
      arg<Account..., &C::use_funding>("use_funding"),
  });
}

// The layout step of the three per-symbol arrays, in argument order.
bool check_account_layout(AccountArguments& account);

// The default `event_contract_code` of the constructors that take one (next-bar-close matching).
inline constexpr std::int64_t kDefaultEventContractCode =
    static_cast<std::int64_t>(execution::EventContractCode::event_lifecycle_v2_next_bar_close);

// The declared `template` parameter's converter: an instance of NativeExecutionTemplateCore, read without
// a borrow (a template is never changed); false with the TypeError set otherwise.
bool to_template(PyObject* value, std::shared_ptr<const execution::ExecutionTemplate>& out);
template <auto... Path>
binding::Param<binding::detail::ArgsOf<Path...>> template_arg() {
  return binding::arg_via<to_template, Path...>("template");
}

// The event contract code as Python passes it (signed): 2 or 3, else the refusal naming the code
// with its sign.
std::expected<execution::EventContractCode, domain::Error> parse_contract_code_argument(std::int64_t code);

// Bytes of market data the template's window covers: per bar one timestamp, one funding flag and six
// float columns per symbol.
std::uint64_t template_view_bytes(const execution::ExecutionTemplate& value);

// A template over all bars of `market`. Checks, in order: instrument table, account model, event
// contract code, then the template against the market. Takes over the market reference and vectors.
std::expected<std::shared_ptr<const execution::ExecutionTemplate>, domain::Error> build_execution_template(
    std::shared_ptr<const engine::FullMarketTape> market, std::vector<double> contract_sizes,
    std::vector<double> leverages, std::vector<double> fee_rates, bool use_funding, double initial_capital,
    double maintenance_ratio, double slippage_rate, std::int64_t event_contract_code);

// Wraps a shared template into a new Python object.
PyObject* new_native_execution_template_core_object(std::shared_ptr<const execution::ExecutionTemplate> value);

}  // namespace corvane::py::market
