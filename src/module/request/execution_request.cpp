/*
 * Defines NativeExecutionRequestCore, the Python object for one immutable execution request. Four
 * class methods build a request either from a prepared market with account arrays or from an
 * existing template, with either a command tape or a strategy-IR signal. Python buffers are
 * checked and copied while the lock is held, and the building then runs without it.
 * request_object_or_raise wraps each result into a RequestObject that holds a shared pointer.
 * execute and execute_typed run that request once, new_runner opens a runner on the same request,
 * with_audit_detail_limit derives a new request, and the properties read the request or its
 * template.
 */
#include "module/request/execution_request.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/fingerprint.hpp"
#include "engine/market_tape.hpp"
#include "execution/output_profile.hpp"
#include "execution/runner.hpp"
#include "module/market/prepared_market.hpp"
#include "module/market/strategy_program.hpp"
#include "module/market/template_class.hpp"
#include "module/output/legacy_dict.hpp"
#include "module/output/typed_outputs.hpp"
#include "module/request/command_tape_request.hpp"
#include "module/request/execution_runner.hpp"
#include "module/request/market_request.hpp"

namespace corvane::py::request {

namespace {

using binding::Borrow;
using execution::ExecutionRequest;
using execution::ExecutionTemplate;

// The arguments of every request constructor of this class; each declares the ones it takes.
struct RequestArgs {
  // Used only by the two constructors that start from a prepared market; the template constructors
  // use execution_template instead.
  market::PreparedArgument prepared;
  std::shared_ptr<const ExecutionTemplate> execution_template;
  market::ProgramRef program;
  binding::ArrayRef<double> signal;
  market::TapeArguments tape;
  market::AccountArguments account;
  // Empty when the caller passes None, which is the default.
  std::optional<binding::ArrayRef<double>> parameters;
  // Defaults to market::kDefaultEventContractCode.
  std::int64_t event_contract_code;
  // Defaults to 0 and is checked when the request is built.
  std::uint8_t output_profile;
};

// The tape is read in place; the per-symbol settings are copied into the template.
PyObject* from_command_tape(PyTypeObject*, RequestArgs& args) {
  // A failed check has already set the Python exception, so nullptr is returned as it is and
  // nothing has been copied yet.
  if (!market::check_tape_layout(args.tape) || !market::check_account_layout(args.account)) return nullptr;
  const market::AccountArguments& account = args.account;
  // Copies the shared pointer so it can be moved into the template without changing the caller's
  // prepared market.
  std::shared_ptr<const engine::FullMarketTape> market = args.prepared->tape;
  // The three settings arrays are copied while the lock is held, so the build below works only on
  // owned vectors.
  std::vector<double> contract_sizes = binding::copy_values(account.contract_sizes);
  std::vector<double> leverages = binding::copy_values(account.leverages);
  std::vector<double> fee_rates = binding::copy_values(account.fee_rates);
  // A template failure is raised here, before the tape has been decoded.
  auto execution_template = binding::without_gil([&] {
    return market::build_execution_template(std::move(market), std::move(contract_sizes), std::move(leverages),
                                            std::move(fee_rates), account.use_funding, account.initial_capital,
                                            account.maintenance_ratio, account.slippage_rate, args.event_contract_code);
  });
  if (!execution_template) return binding::raise(execution_template.error());
  return request_object_or_raise(
      build_request_from_command_tape(std::move(*execution_template), args.tape, args.output_profile));
}

// Only the tape needs a layout check; market, account and instruments come from the template.
PyObject* from_template_command_tape(PyTypeObject*, RequestArgs& args) {
  if (!market::check_tape_layout(args.tape)) return nullptr;
  return request_object_or_raise(
      build_request_from_command_tape(std::move(args.execution_template), args.tape, args.output_profile));
}

// The settings, contract code and output profile are checked before the signal's layout.
PyObject* from_strategy_ir(PyTypeObject*, RequestArgs& args) {
  if (!market::check_account_layout(args.account)) return nullptr;
  const market::AccountArguments& account = args.account;
  // The instrument table is checked first, then the account model, the contract code and the
  // profile, and the first failure raises without the later checks running.
  auto table =
      execution::new_instrument_table(binding::copy_values(account.contract_sizes),
                                      binding::copy_values(account.leverages), binding::copy_values(account.fee_rates));
  if (!table) return binding::raise(table.error());
  auto account_model = execution::new_account_model(account.use_funding, account.initial_capital,
                                                    account.maintenance_ratio, account.slippage_rate);
  if (!account_model) return binding::raise(account_model.error());
  auto contract = market::parse_contract_code_argument(args.event_contract_code);
  if (!contract) return binding::raise(contract.error());
  auto profile = execution::parse_output_profile(args.output_profile);
  if (!profile) return binding::raise(profile.error());
  if (!binding::check_layout(args.signal, args.parameters)) return nullptr;
  // Stays empty when no parameters were given, and the request is built without a parameter row.
  std::optional<std::vector<double>> parameter_row;
  if (args.parameters) parameter_row = binding::copy_values(*args.parameters);
  std::shared_ptr<const engine::FullMarketTape> market = args.prepared->tape;
  std::vector<double> signal_values = binding::copy_values(args.signal);
  // The signal and parameters are owned copies at this point, so the build reads no Python buffer
  // while the lock is released.
  return request_object_or_raise(binding::without_gil([&] {
    return execution::build_prepared_strategy_ir_request(std::move(market), std::move(*table), *account_model,
                                                         *contract, *args.program, *profile, std::move(signal_values),
                                                         std::move(parameter_row));
  }));
}

// The output profile is checked before the signal's layout.
PyObject* from_template_strategy_ir(PyTypeObject*, RequestArgs& args) {
  // The template supplies the account and contract, so only the profile and the buffers are
  // checked here.
  auto profile = execution::parse_output_profile(args.output_profile);
  if (!profile) return binding::raise(profile.error());
  if (!binding::check_layout(args.signal, args.parameters)) return nullptr;
  std::optional<std::vector<double>> parameter_row;
  if (args.parameters) parameter_row = binding::copy_values(*args.parameters);
  std::vector<double> signal_values = binding::copy_values(args.signal);
  return request_object_or_raise(binding::without_gil([&] {
    return execution::new_strategy_ir_request(std::move(args.execution_template), *profile, *args.program,
                                              std::move(signal_values), std::move(parameter_row));
  }));
}

using binding::arg;
using binding::array_arg;
using binding::Param;
using A = RequestArgs;

// The contract code is checked by each builder that takes it, not here.
Param<A> event_contract_param() {
  return arg<&A::event_contract_code>("event_contract_code", binding::elided(market::kDefaultEventContractCode));
}
// The profile code is declared as an unsigned byte.
Param<A> output_profile_param() { return arg<&A::output_profile>("output_profile", 0); }
// A one-dimensional array, or None by default.
Param<A> parameters_param() { return array_arg<&A::parameters>("parameters", 1, binding::none); }

// ---- running ---------------------------------------------------------------------------------------

template <class Build>
PyObject* execute_once(const RequestObject& self, Build build) {
  // A local copy of the shared pointer keeps the request alive for the pass while the lock is
  // released.
  std::shared_ptr<const ExecutionRequest> request = self.request;
  auto result = binding::without_gil([&] { return execution::execute_request(*request); });
  // The request reference is dropped once the pass is done, before the Python output is built.
  request.reset();
  if (!result) return binding::raise(result.error());
  return build(std::move(*result));
}

// The typed route builds a profile-specific object from the result; execute below builds the
// legacy dictionary from the same kind of result.
PyObject* request_execute_typed(const RequestObject& self) { return execute_once(self, output::typed_output_object); }

PyObject* request_execute(const RequestObject& self) { return execute_once(self, output::execute_result_dict); }

// The runner is given the same shared request, so both objects keep it alive.
PyObject* request_new_runner(const RequestObject& self) {
  return new_native_execution_runner_core_object(self.request);
}

struct DetailLimitArgs {
  std::uint64_t detail_row_limit;
};

// Builds a new request from a copy of this one; self is left unchanged, and a refusal is raised as
// the request error.
PyObject* request_with_audit_detail_limit(const RequestObject& self, DetailLimitArgs& args) {
  return request_object_or_raise(execution::with_audit_detail_limit(*self.request, args.detail_row_limit));
}

// ---- getters ---------------------------------------------------------------------------------------

const ExecutionTemplate& template_of(const RequestObject& self) { return *self.request->execution_template; }

// The version constants are converted to unsigned 64-bit values before being returned.
PyObject* request_version(const RequestObject&) {
  return binding::to_python(static_cast<std::uint64_t>(execution::kRequestVersion));
}
PyObject* protocol_version(const RequestObject&) {
  return binding::to_python(static_cast<std::uint64_t>(execution::kProtocolVersion));
}
// Reads the fingerprint stored in the request as a hex string.
PyObject* request_fingerprint(const RequestObject& self) {
  return binding::to_python(domain::fingerprint_hex(self.request->fingerprint));
}
PyObject* request_template_fingerprint(const RequestObject& self) {
  return binding::to_python(domain::fingerprint_hex(template_of(self).fingerprint));
}
// Maps the workload to its kind and returns that kind's name.
PyObject* request_workload_kind(const RequestObject& self) {
  return binding::to_python(execution::workload_kind_name(execution::workload_kind(self.request->workload)));
}
PyObject* request_output_profile(const RequestObject& self) {
  return binding::to_python(execution::output_profile_name(self.request->output_profile));
}
PyObject* request_audit_detail_row_limit(const RequestObject& self) {
  // None when the request carries no audit detail limit.
  if (!self.request->audit_detail_limit) Py_RETURN_NONE;
  return binding::to_python(*self.request->audit_detail_limit);
}
PyObject* request_command_count(const RequestObject& self) {
  // Counts the commands of the tape embedded in the request's workload.
  return binding::to_python(
      static_cast<std::uint64_t>(execution::embedded_tape(self.request->workload).commands.size()));
}
// Bar count of the template's window, the same count the tape decode is sized by.
PyObject* request_bars(const RequestObject& self) {
  return binding::to_python(execution::window_bar_count(template_of(self).window));
}
// Size of the template's prepared market tape as reported by engine::market_tape_bytes.
PyObject* request_prepared_market_bytes(const RequestObject& self) {
  return binding::to_python(engine::market_tape_bytes(*template_of(self).window.market));
}
PyObject* request_prepared_view_bytes(const RequestObject& self) {
  return binding::to_python(market::template_view_bytes(template_of(self)));
}

}  // namespace

// The request is stored as a shared pointer to const, so neither this object nor any runner opened
// from it can change it.
PyObject* new_native_execution_request_core_object(ExecutionRequest request) {
  return binding::new_object(kNativeExecutionRequestCore,
                             RequestObject{std::make_shared<const ExecutionRequest>(std::move(request))});
}

// A build error is raised through binding::raise and no object is created.
PyObject* request_object_or_raise(std::expected<ExecutionRequest, domain::Error> built) {
  if (!built) return binding::raise(built.error());
  return new_native_execution_request_core_object(std::move(*built));
}

// Every method and property is declared with Borrow::Shared, because none of them changes the
// stored request.
const binding::ClassDef kNativeExecutionRequestCore = binding::define_class<RequestObject>(
    {.name = "NativeExecutionRequestCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Immutable internal ABI-0.5 request. It is intentionally additive to the\n"
            "frozen API-0.4 session classes: old callers keep their array/session\n"
            "signatures, while typed static and IR workloads can reuse one prepared\n"
            "native template and choose either fresh or reusable runner ownership."},
    {binding::class_method<from_command_tape>(
         "from_command_tape",
         {market::prepared_arg<&A::prepared>(), market::tape_arguments<&A::tape>(),
          market::account_arguments<&A::account>(), event_contract_param(), output_profile_param()},
         "Construct a typed request from the legacy flat ABI at the compatibility\n"
         "ingress.  The arrays are translated once to `CommandTapeV5`; the\n"
         "mutable lifecycle/account state is not created until `execute()`."),
     binding::class_method<from_template_command_tape>(
         "from_template_command_tape",
         {market::template_arg<&A::execution_template>(), market::tape_arguments<&A::tape>(), output_profile_param()},
         "Build an immutable command request from an already validated native\n"
         "template. This is the prepared ingress for repeated static runs: market\n"
         "and account/instrument tables are not rebuilt, while the command tape\n"
         "remains part of the request fingerprint."),
     binding::class_method<from_strategy_ir>(
         "from_strategy_ir",
         {market::prepared_arg<&A::prepared>(), market::program_arg<&A::program>(), array_arg<&A::signal>("signal", 1),
          market::account_arguments<&A::account>(), parameters_param(), event_contract_param(), output_profile_param()},
         "Construct a strategy-IR request. The signal and parameter buffers are copied\n"
         "once into immutable native request storage; `execute()` has no Python\n"
         "callback or per-bar boundary."),
     binding::class_method<from_template_strategy_ir>(
         "from_template_strategy_ir",
         {market::template_arg<&A::execution_template>(), market::program_arg<&A::program>(),
          array_arg<&A::signal>("signal", 1), parameters_param(), output_profile_param()},
         "Construct a strategy-IR request on an existing native template. Market,\n"
         "account and instrument ownership is reused from the template; the signal\n"
         "and parameter buffers are copied once into immutable request storage."),
     portfolio_target_market_member(),
     package_atomic_market_member(),
     package_market_v2_member(),
     binding::method<request_execute_typed, Borrow::Shared>(
         "execute_typed",
         "Run the immutable request through the typed output route in one native\n"
         "pass. The result is a score, compact or audit object according to the\n"
         "request profile; no Python dictionary, DataFrame or replay is needed for\n"
         "the execution itself."),
     binding::method<request_execute, Borrow::Shared>(
         "execute",
         "API-0.5 compatibility adapter. The authoritative native result is produced\n"
         "once and then moved into the historical dictionary shape for callers that\n"
         "have not migrated to `execute_typed()`."),
     binding::method<request_new_runner, Borrow::Shared>(
         "new_runner",
         "Open a reusable natively owned runner for repeated independent scenarios.\n"
         "It resets account and orders before every execution and shares no mutable\n"
         "state with this request or other runners."),
     binding::method<request_with_audit_detail_limit, Borrow::Shared>(
         "with_audit_detail_limit", {arg<&DetailLimitArgs::detail_row_limit>("detail_row_limit")},
         "Return a new immutable audit request with a bounded combined fill/event\n"
         "retention budget. This affects only audit artifact retention and is\n"
         "fingerprinted; score/compact requests reject it explicitly."),
     binding::property<request_version, Borrow::Shared>("request_version"),
     binding::property<protocol_version, Borrow::Shared>("protocol_version"),
     binding::property<request_fingerprint, Borrow::Shared>("fingerprint"),
     binding::property<request_template_fingerprint, Borrow::Shared>("template_fingerprint"),
     binding::property<request_workload_kind, Borrow::Shared>("workload_kind"),
     binding::property<request_output_profile, Borrow::Shared>("output_profile"),
     binding::property<request_audit_detail_row_limit, Borrow::Shared>("audit_detail_row_limit"),
     binding::property<request_command_count, Borrow::Shared>("command_count"),
     binding::property<request_bars, Borrow::Shared>("bars"),
     binding::property<request_prepared_market_bytes, Borrow::Shared>("prepared_market_bytes"),
     binding::property<request_prepared_view_bytes, Borrow::Shared>("prepared_view_bytes")});

}  // namespace corvane::py::request
