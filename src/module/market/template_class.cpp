/*
 * Builds immutable execution templates and exposes them as NativeExecutionTemplateCore objects
 * that each hold one shared_ptr. `from_prepared` copies the three per-symbol account arrays while
 * the interpreter lock is held. It then builds a template over all bars of the prepared market
 * with the lock released. `window` derives a new template over a bar range in the same unlocked
 * way, and wraps it in a fresh object. The properties read the window, the shared market, the
 * fingerprint, and the use counts of the market and template pointers. Other faces reuse
 * to_template, the argument helpers and build_execution_template.
 */
#include "module/market/template_class.hpp"

#include <utility>

#include "domain/fingerprint.hpp"
#include "module/market/prepared_market.hpp"

namespace corvane::py::market {

namespace {

using binding::Borrow;
using execution::ExecutionTemplate;

struct FromPreparedArgs {
  PreparedArgument prepared;
  AccountArguments account;
  std::int64_t event_contract_code;
};

// The layout check must come first because copy_to reads the arrays. The copies are made before
// the lock is released, so the lambda touches no Python object. The market pointer is copied out
// of the prepared object, so the template keeps its own reference to the market.
PyObject* template_from_prepared(PyTypeObject*, FromPreparedArgs& args) {
  AccountArguments& account = args.account;
  if (!check_account_layout(account)) return nullptr;
  std::vector<double> sizes;
  std::vector<double> levers;
  std::vector<double> fees;
  account.contract_sizes.copy_to(sizes);
  account.leverages.copy_to(levers);
  account.fee_rates.copy_to(fees);
  std::shared_ptr<const engine::FullMarketTape> market = args.prepared->tape;
  auto built = binding::without_gil([&] {
    return build_execution_template(std::move(market), std::move(sizes), std::move(levers), std::move(fees),
                                    account.use_funding, account.initial_capital, account.maintenance_ratio,
                                    account.slippage_rate, args.event_contract_code);
  });
  if (!built) return binding::raise(built.error());
  return new_native_execution_template_core_object(std::move(*built));
}

struct WindowArgs {
  std::uint64_t start;
  std::uint64_t end;
};

// The shared template is read without the lock. The new window gets its own shared_ptr, and any
// error from the window call is raised with no object made.
PyObject* template_window(const TemplateObject& self, WindowArgs& args) {
  auto window = binding::without_gil(
      [&] { return execution::window_execution_template(*self.execution_template, args.start, args.end); });
  if (!window) return binding::raise(window.error());
  return new_native_execution_template_core_object(std::make_shared<const ExecutionTemplate>(std::move(*window)));
}

PyObject* template_bars(const TemplateObject& self) {
  return binding::to_python(execution::window_bar_count(self.execution_template->window));
}

PyObject* template_symbols(const TemplateObject& self) {
  return binding::to_python(self.execution_template->window.market->n_symbols);
}

PyObject* view_bytes_property(const TemplateObject& self) {
  return binding::to_python(template_view_bytes(*self.execution_template));
}

PyObject* template_source_market_bytes(const TemplateObject& self) {
  return binding::to_python(engine::market_tape_bytes(*self.execution_template->window.market));
}

PyObject* template_fingerprint(const TemplateObject& self) {
  return binding::to_python(domain::fingerprint_hex(self.execution_template->fingerprint));
}

// The count includes the reference held by this template's window, and by any other template or
// holder sharing the same market.
PyObject* template_market_reference_count(const TemplateObject& self) {
  return binding::to_python(static_cast<std::uint64_t>(self.execution_template->window.market.use_count()));
}

// The count includes this object's own reference, so it is at least 1.
PyObject* template_reference_count(const TemplateObject& self) {
  return binding::to_python(static_cast<std::uint64_t>(self.execution_template.use_count()));
}

}  // namespace

// Non-negative codes go straight to the parser. For a negative code the magnitude is computed in
// unsigned arithmetic, so INT64_MIN gives 9223372036854775808 without overflow. A '-' is then
// inserted before the message's last digits, where the magnitude is expected to end the message.
// For example, -7 gives magnitude 7, and the minus goes one character from the end.
std::expected<execution::EventContractCode, domain::Error> parse_contract_code_argument(std::int64_t code) {
  if (code >= 0) return execution::parse_event_contract_code(static_cast<std::uint64_t>(code));
  // The refusal shows the code as Python gave it, sign included.
  const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(code);
  std::string message = execution::unsupported_execution_contract_code_message(magnitude);
  message.insert(message.size() - std::to_string(magnitude).size(), 1, '-');
  return std::unexpected(domain::value_error(std::move(message)));
}

// Each bar costs 48 bytes per symbol plus 9. For example, 100 bars of 3 symbols give 100 × (3 × 48
// + 9) = 15300 bytes.
std::uint64_t template_view_bytes(const ExecutionTemplate& value) {
  return execution::window_bar_count(value.window) * (value.window.market->n_symbols * 48 + 9);
}

std::expected<std::shared_ptr<const ExecutionTemplate>, domain::Error> build_execution_template(
    std::shared_ptr<const engine::FullMarketTape> market, std::vector<double> contract_sizes,
    std::vector<double> leverages, std::vector<double> fee_rates, bool use_funding, double initial_capital,
    double maintenance_ratio, double slippage_rate, std::int64_t event_contract_code) {
  auto instruments =
      execution::new_instrument_table(std::move(contract_sizes), std::move(leverages), std::move(fee_rates));
  if (!instruments) return std::unexpected(std::move(instruments.error()));
  auto account = execution::new_account_model(use_funding, initial_capital, maintenance_ratio, slippage_rate);
  if (!account) return std::unexpected(std::move(account.error()));
  auto contract = parse_contract_code_argument(event_contract_code);
  if (!contract) return std::unexpected(std::move(contract.error()));
  // The bar count is read here because `market` is moved into the next call; reading it afterwards
  // would dereference a moved-from pointer.
  const std::uint64_t bars = market->n_bars;
  // The window runs from bar 0 to n_bars, so it covers the whole market.
  auto built =
      execution::compute_template_fingerprint(std::move(market), 0, bars, std::move(*instruments), *account, *contract);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::make_shared<const ExecutionTemplate>(std::move(*built));
}

bool check_account_layout(AccountArguments& account) {
  return binding::check_layout(account.contract_sizes, account.leverages, account.fee_rates);
}

// No borrow is taken because the template is only read. The shared_ptr copy in `out` keeps the
// template alive after the Python object goes away.
bool to_template(PyObject* value, std::shared_ptr<const ExecutionTemplate>& out) {
  binding::ObjectRef<TemplateObject, Borrow::None> object;
  if (!object.borrow(value, kNativeExecutionTemplateCore)) return false;
  out = object->execution_template;
  return true;
}

PyObject* new_native_execution_template_core_object(std::shared_ptr<const ExecutionTemplate> value) {
  return binding::new_object(kNativeExecutionTemplateCore, TemplateObject{std::move(value)});
}

const binding::ClassDef kNativeExecutionTemplateCore = binding::define_class<TemplateObject>(
    {.name = "NativeExecutionTemplateCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Immutable execution template: a window of a shared prepared market with its instrument table,\n"
            "account model, event contract and content fingerprint. Requests and runtimes share it instead\n"
            "of re-reading market arrays."},
    {binding::class_method<template_from_prepared>(
         "from_prepared", {prepared_arg<&FromPreparedArgs::prepared>(), account_arguments<&FromPreparedArgs::account>(),
                           binding::arg<&FromPreparedArgs::event_contract_code>(
                               "event_contract_code", binding::elided(kDefaultEventContractCode))}),
     binding::method<template_window, Borrow::Shared>(
         "window", {binding::arg<&WindowArgs::start>("start"), binding::arg<&WindowArgs::end>("end")},
         "Return a zero-copy market window with a fresh local bar clock. The new template has no\n"
         "mutable account or order state and cannot carry a prior fold's positions or orders into the\n"
         "next fold."),
     binding::property<template_bars, Borrow::Shared>("bars"),
     binding::property<template_symbols, Borrow::Shared>("symbols"),
     binding::property<view_bytes_property, Borrow::Shared>("view_bytes"),
     binding::property<template_source_market_bytes, Borrow::Shared>("source_market_bytes"),
     binding::property<template_fingerprint, Borrow::Shared>("fingerprint"),
     binding::property<template_market_reference_count, Borrow::Shared>("market_reference_count"),
     binding::property<template_reference_count, Borrow::Shared>("template_reference_count")});

}  // namespace corvane::py::market
