/*
 * Binds the reactive numeric runner to Python through declarative parameter tables. The binding
 * decodes arguments into small structs such as FromPreparedArgs, RunArguments and one-field
 * configuration structs before each method runs, so the methods themselves only validate and
 * delegate. from_prepared checks score settings and array layouts, copies the per-symbol arrays
 * into owned vectors, and builds the runner. It then wraps the runner's context and command
 * buffers in Python objects that the runner object keeps. Run and configuration methods take
 * exclusive borrows, while observers and cancellation take shared ones. session_diagnostics is
 * produced from a constant table of named fields read against one snapshot of session counters.
 */
#include "module/reactive/runner_classes.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "engine/session_controls.hpp"
#include "module/market/prepared_market.hpp"
#include "module/reactive/buffer_classes.hpp"
#include "module/reactive/wake_runs.hpp"

namespace corvane::py::reactive {

using corvane::reactive::build_numeric_runner_state;
using corvane::reactive::check_scalar_score_settings;
using corvane::reactive::CommandColumns;
using corvane::reactive::ContextProjection;
using corvane::reactive::InstrumentVectors;
using corvane::reactive::NumericRunner;
using corvane::reactive::release_runner_excess_capacity;
using corvane::reactive::reset_numeric_runner;
using corvane::reactive::run_every_bar_mode;
using corvane::reactive::RunnerSettings;
using corvane::reactive::set_runner_deadline_ms;
using corvane::reactive::set_runner_event_contract;

namespace {

using binding::ArrayRef;
using binding::Borrow;

// Every per-symbol array_arg declares one dimension; check_layout later validates the six arrays
// together.
constexpr int kOneDimension = 1;
// Fixed strings that session_diagnostics reports unchanged under the keys reset_manifest and
// retained_output_policy.
inline constexpr const char* kResetManifest = "corvane-native-reset-manifest-v1";
inline constexpr const char* kRetainedOutputPolicy = "owned_transfer_no_lease_v1";

// ---- construction ---------------------------------------------------------------------------------

// The six per-symbol arrays of from_prepared, in argument order.
struct InstrumentArrays {
  // These are views of the caller's arrays. from_prepared copies them with binding::copy_values,
  // so the runner does not keep these views.
  ArrayRef<double> contract_sizes;
  ArrayRef<double> leverages;
  ArrayRef<double> fee_rates;
  ArrayRef<double> qty_step;
  ArrayRef<double> min_qty;
  ArrayRef<double> min_notional;
};

// Filled completely by the from_prepared_params table before from_prepared runs, so the prepared
// market, the six arrays and every setting arrive already decoded.
struct FromPreparedArgs {
  market::PreparedArgument prepared;
  InstrumentArrays arrays;
  RunnerSettings settings;
};

// Decoding has already succeeded when this runs, so the only failures left are validation, the
// build, and creation of the Python objects.
PyObject* from_prepared(PyTypeObject*, FromPreparedArgs& args) {
  const RunnerSettings& s = args.settings;
  InstrumentArrays& a = args.arrays;
  // Score settings are validated before any array layout, so a bad score setting is reported first
  // even when the arrays are also wrong.
  auto scored = check_scalar_score_settings(s);
  if (!scored) return binding::raise(scored.error());
  // The arrays' layouts are checked after the score settings, in argument order.
  if (!binding::check_layout(a.contract_sizes, a.leverages, a.fee_rates, a.qty_step, a.min_qty, a.min_notional)) {
    return nullptr;
  }
  // Copying here gives the runner its own instrument data, so later changes to the caller's arrays
  // do not reach it.
  InstrumentVectors vectors{binding::copy_values(a.contract_sizes), binding::copy_values(a.leverages),
                            binding::copy_values(a.fee_rates),      binding::copy_values(a.qty_step),
                            binding::copy_values(a.min_qty),        binding::copy_values(a.min_notional)};
  // A build failure is raised before any Python object exists, so nothing needs to be released on
  // that path.
  auto built = build_numeric_runner_state(args.prepared->tape, std::move(vectors), s);
  if (!built) return binding::raise(built.error());
  // PyRef::steal owns the new reference. If the command buffer or the runner object then fails to
  // be created, this context object is released as the local goes out of scope.
  binding::PyRef context =
      binding::PyRef::steal(binding::new_object(kReactiveContextBufferV1, std::move(built->context)));
  if (context.get() == nullptr) return nullptr;
  binding::PyRef commands =
      binding::PyRef::steal(binding::new_object(kReactiveCommandBufferV2, std::move(built->commands)));
  if (commands.get() == nullptr) return nullptr;
  // The runner object keeps the runner state and both buffer objects for its lifetime; reset later
  // borrows these same objects in place.
  return binding::new_object(kReactiveNumericRunnerCore,
                             RunnerObject{std::move(built->runner), std::move(context), std::move(commands)});
}

// The 28 parameters of from_prepared, in order.
binding::Param<FromPreparedArgs> from_prepared_params() {
  using binding::arg;
  using binding::array_arg;
  using A = FromPreparedArgs;
  using I = InstrumentArrays;
  using S = RunnerSettings;
  // Positions follow this order: the prepared market, the six arrays, then 21 settings, 28 in all.
  // The first 21 entries carry no default and the last seven do. score_trading_days uses
  // std::int64_t{365} so its default is a 64-bit integer rather than an int.
  return binding::group<A>({
      market::prepared_arg<&A::prepared>(),
      array_arg<&A::arrays, &I::contract_sizes>("contract_sizes", kOneDimension),
      array_arg<&A::arrays, &I::leverages>("leverages", kOneDimension),
      array_arg<&A::arrays, &I::fee_rates>("fee_rates", kOneDimension),
      array_arg<&A::arrays, &I::qty_step>("qty_step", kOneDimension),
      array_arg<&A::arrays, &I::min_qty>("min_qty", kOneDimension),
      array_arg<&A::arrays, &I::min_notional>("min_notional", kOneDimension),
      arg<&A::settings, &S::initial_capital>("initial_capital"),
      arg<&A::settings, &S::maintenance_ratio>("maintenance_ratio"),
      arg<&A::settings, &S::slippage_rate>("slippage_rate"),
      arg<&A::settings, &S::use_funding>("use_funding"),
      arg<&A::settings, &S::market_mask>("market_mask"),
      arg<&A::settings, &S::account_mask>("account_mask"),
      arg<&A::settings, &S::positions_enabled>("positions_enabled"),
      arg<&A::settings, &S::need_context_fills>("need_context_fills"),
      arg<&A::settings, &S::need_context_events>("need_context_events"),
      arg<&A::settings, &S::need_context_active_orders>("need_context_active_orders"),
      arg<&A::settings, &S::retain_fills>("retain_fills"),
      arg<&A::settings, &S::retain_events>("retain_events"),
      arg<&A::settings, &S::command_initial_capacity>("command_initial_capacity"),
      arg<&A::settings, &S::command_hard_limit>("command_hard_limit"),
      arg<&A::settings, &S::retain_account_paths>("retain_account_paths", true),
      arg<&A::settings, &S::retain_command_rows>("retain_command_rows", true),
      arg<&A::settings, &S::retain_callback_trace>("retain_callback_trace", true),
      arg<&A::settings, &S::retain_terminal_active_orders>("retain_terminal_active_orders", true),
      arg<&A::settings, &S::scalar_metrics>("scalar_metrics", false),
      arg<&A::settings, &S::score_trading_days>("score_trading_days", std::int64_t{365}),
      arg<&A::settings, &S::score_bar_annualization>("score_bar_annualization", 365.0),
  });
}

// ---- configuration ---------------------------------------------------------------------------------

struct EventContractArgs {
  // Passed unchanged to set_runner_event_contract, which decides whether the code is accepted.
  std::int64_t contract_code;
};

PyObject* set_event_contract(RunnerObject& self, EventContractArgs& args) {
  auto set = set_runner_event_contract(self.state, args.contract_code);
  if (!set) return binding::raise(set.error());
  Py_RETURN_NONE;
}

struct DeadlineArgs {
  // When deadline_ms is omitted, the binding::none default leaves this optional empty, which is
  // passed on as no value rather than as zero.
  std::optional<std::uint64_t> deadline_ms;
};

PyObject* set_deadline_ms(RunnerObject& self, DeadlineArgs& args) {
  auto set = set_runner_deadline_ms(self.state, args.deadline_ms);
  if (!set) return binding::raise(set.error());
  Py_RETURN_NONE;
}

struct CapacityArgs {
  std::uint64_t max_capacity;
};

// The release call returns nothing that is checked, so the method returns None whenever
// max_capacity decodes.
PyObject* release_excess_capacity(RunnerObject& self, CapacityArgs& args) {
  release_runner_excess_capacity(self.state, args.max_capacity);
  Py_RETURN_NONE;
}

PyObject* reset(RunnerObject& self) {
  // The context is borrowed exclusively first and the commands inside that borrow, so reset runs
  // only when neither buffer is borrowed elsewhere. A failed borrow and a failed reset both come
  // back as the same expected and are raised.
  auto reset =
      detail::with_borrowed<ContextProjection, Borrow::Exclusive>(self.context.get(), [&](ContextProjection& context) {
        return detail::with_borrowed<CommandColumns, Borrow::Exclusive>(
            self.commands.get(),
            [&](CommandColumns& commands) { return reset_numeric_runner(self.state, context, commands); });
      });
  if (!reset) return binding::raise(reset.error());
  Py_RETURN_NONE;
}

// ---- cancellation ------------------------------------------------------------------------------------

PyObject* cancellation_token(const RunnerObject& self) {
  // The token is built from the runner's cancel_flag handle, so the token and the runner act on
  // the same flag object.
  return binding::new_object(kReactiveCancellationTokenV1, CancellationToken{self.state.cancel_flag});
}

PyObject* request_cancel(const RunnerObject& self) {
  // request_cancel and a token's cancel both store true on the shared flag, and either clear
  // method stores false. Whichever store comes last decides the state.
  self.state.cancel_flag->store(true);
  Py_RETURN_NONE;
}

PyObject* clear_cancellation(const RunnerObject& self) {
  self.state.cancel_flag->store(false);
  Py_RETURN_NONE;
}

PyObject* token_cancel(const CancellationToken& self) {
  self.flag->store(true);
  Py_RETURN_NONE;
}

PyObject* token_clear(const CancellationToken& self) {
  self.flag->store(false);
  Py_RETURN_NONE;
}

// Reads the current flag with load, so canceled reflects a request made through the runner or
// through any token.
PyObject* token_canceled(const CancellationToken& self) { return binding::to_python(self.flag->load()); }

// ---- runs ------------------------------------------------------------------------------------------

auto every_bar_driver() {
  // Forwards the window and GIL policy from RunArguments to run_every_bar_mode; this is the only
  // driver used in this file.
  return [](NumericRunner& state, PythonRunHost& host, const RunArguments& arguments) {
    return run_every_bar_mode(state, host, arguments.start_bar, arguments.end_bar, arguments.gil_policy);
  };
}

// run and run_window share one body and differ only in parameter table. run leaves start_bar and
// end_bar at the initial values of RunArguments.
PyObject* run(RunnerObject& self, RunArguments& args) { return run_numeric_mode(self, args, every_bar_driver()); }

PyObject* run_window(RunnerObject& self, RunArguments& args) {
  return run_numeric_mode(self, args, every_bar_driver());
}

// ---- observation -----------------------------------------------------------------------------------

PyObject* last_callback_name(const RunnerObject& self) {
  // The stored callback name is viewed as a std::string_view for conversion to a Python string.
  return binding::to_python(std::string_view(self.state.last_callback_name));
}
PyObject* last_callback_bar(const RunnerObject& self) { return binding::to_python(self.state.last_callback_bar); }
PyObject* poisoned(const RunnerObject& self) { return binding::to_python(self.state.poisoned); }
PyObject* run_count(const RunnerObject& self) { return binding::to_python(self.state.run_count); }
PyObject* reset_count(const RunnerObject& self) { return binding::to_python(self.state.reset_count); }

// What the runner shows of itself and of its session, whose counters are read once.
struct RunnerDiagnostics {
  // Holds a reference, not a copy, so this struct must not outlive the runner. session_diagnostics
  // builds it as a temporary for a single fields_dict call.
  const NumericRunner& runner;
  // A snapshot taken once per call, so every counter and version in one dictionary comes from the
  // same read.
  engine::FullSessionCounters counters;
};

// Member is a pointer to a NumericRunner member, converted through binding::value_of rather than
// to_python.
template <auto Member>
PyObject* runner_value(const RunnerDiagnostics& diagnostics) {
  return binding::value_of(diagnostics.runner.*Member);
}

// The capacity the runner's own step column reached through `Path` keeps.
template <auto... Path>
PyObject* step_capacity(const RunnerDiagnostics& diagnostics) {
  return binding::to_python(static_cast<std::uint64_t>((diagnostics.runner.step_columns.*....*Path).capacity()));
}

// Reports the number of entries in the runner's scheduled container as a std::uint64_t.
PyObject* scheduled_command_buckets(const RunnerDiagnostics& diagnostics) {
  return binding::to_python(static_cast<std::uint64_t>(diagnostics.runner.scheduled.size()));
}

// #member turns the member name into the dictionary key, so each key always equals the member it
// reads, and renaming a member renames the key.
#define CORVANE_RUNNER(member) binding::computed<RunnerDiagnostics>(#member, runner_value<&NumericRunner::member>)
#define CORVANE_COUNTER(member) \
  binding::field<&RunnerDiagnostics::counters, &engine::FullSessionCounters::member>(#member)
// Reads through two levels, counters.versions.member, while still using the member name alone as
// the key.
#define CORVANE_VERSION(member)                                                        \
  binding::field<&RunnerDiagnostics::counters, &engine::FullSessionCounters::versions, \
                 &engine::SessionVersions::member>(#member)

// A constant table shared by every call. Each entry names its key and how to read it from a
// RunnerDiagnostics. The two constant entries ignore the runner. Adding a diagnostic key means
// adding an entry here.
constexpr std::array kSessionDiagnosticFields{
    binding::constant<RunnerDiagnostics, kResetManifest>("reset_manifest"),
    binding::constant<RunnerDiagnostics, kRetainedOutputPolicy>("retained_output_policy"),
    CORVANE_RUNNER(run_count),
    CORVANE_RUNNER(reset_count),
    CORVANE_COUNTER(session_reset_count),
    CORVANE_COUNTER(derived_account_cache_hits),
    CORVANE_COUNTER(derived_account_recomputes),
    CORVANE_VERSION(mark_version),
    CORVANE_VERSION(position_version),
    CORVANE_VERSION(wallet_version),
    CORVANE_VERSION(reservation_version),
    CORVANE_VERSION(fee_version),
    CORVANE_VERSION(funding_version),
    CORVANE_VERSION(risk_version),
    CORVANE_VERSION(instrument_version),
    binding::computed<RunnerDiagnostics>("local_step_fill_buffer_capacity",
                                         step_capacity<&engine::StepColumns::fills, &engine::FillColumns::order_id>),
    binding::computed<RunnerDiagnostics>("local_step_event_buffer_capacity",
                                         step_capacity<&engine::StepColumns::events, &engine::EventColumns::kind>),
    binding::computed<RunnerDiagnostics>("local_step_active_order_buffer_capacity",
                                         step_capacity<&engine::StepColumns::orders, &engine::OrderColumns::order_id>),
    CORVANE_COUNTER(matching_candidate_capacity),
    CORVANE_COUNTER(lifecycle_candidate_capacity),
    CORVANE_COUNTER(active_external_alias_count),
    CORVANE_COUNTER(order_arena_retired_slots),
    binding::computed<RunnerDiagnostics>("scheduled_command_buckets", scheduled_command_buckets),
    CORVANE_RUNNER(poisoned),
    CORVANE_RUNNER(last_callback_state_dirty),
    CORVANE_RUNNER(last_callback_staged_rows_discarded),
};

#undef CORVANE_VERSION
#undef CORVANE_COUNTER
#undef CORVANE_RUNNER

// The session counters are read once here and handed to every entry of the table through a single
// RunnerDiagnostics.
PyObject* session_diagnostics(const RunnerObject& self) {
  return binding::fields_dict(kSessionDiagnosticFields,
                              RunnerDiagnostics{self.state, engine::full_session_counters(self.state.session)});
}

}  // namespace

// strategy has no default, and gil_policy falls back to kDefaultGilPolicy; start_bar and end_bar
// are not parameters here, so they keep their RunArguments initial values.
binding::Param<RunArguments> run_params() {
  using A = RunArguments;
  return binding::group<A>(
      {binding::arg<&A::strategy>("strategy"), binding::arg<&A::gil_policy>("gil_policy", kDefaultGilPolicy)});
}

// start_bar defaults to 0 and end_bar to binding::none. For example, run_window(strategy,
// start_bar=10) gives a window that starts at bar 10 with no end_bar given and the default GIL
// policy.
binding::Param<RunArguments> window_run_params() {
  using A = RunArguments;
  return binding::group<A>({binding::arg<&A::strategy>("strategy"),
                            binding::arg<&A::start_bar>("start_bar", std::uint64_t{0}),
                            binding::arg<&A::end_bar>("end_bar", binding::none),
                            binding::arg<&A::gil_policy>("gil_policy", kDefaultGilPolicy)});
}

// The token methods take shared borrows and only store to or load from the flag that the token
// shares with its runner.
const binding::ClassDef kReactiveCancellationTokenV1 = binding::define_class<CancellationToken>(
    {"ReactiveCancellationTokenV1", binding::ModulePart::Module,
     "A thread-safe cancellation handle for one prepared reactive runner. It owns no market, account, "
     "command or strategy state; it may be kept past a run or reset without being able to change an "
     "earlier result. The runner checks it only at deterministic native bar intervals and stops before "
     "publishing a partial score."},
    {
        binding::method<token_cancel, Borrow::Shared>("cancel"),
        binding::method<token_clear, Borrow::Shared>("clear"),
        binding::property<token_canceled, Borrow::Shared>("canceled"),
    });

// Methods that change runner state take exclusive borrows, while readers and the cancellation
// methods take shared ones. The sparse and block run variants reuse run_params and
// window_run_params, so each plain run method takes the same keywords, and so does each windowed
// one.
const binding::ClassDef kReactiveNumericRunnerCore = binding::define_class<RunnerObject>(
    {"ReactiveNumericRunnerCore", binding::ModulePart::Builtins, nullptr},
    {
        binding::class_method<from_prepared>("from_prepared", {from_prepared_params()}),
        binding::method<set_event_contract, Borrow::Exclusive>(
            "set_event_contract", {binding::arg<&EventContractArgs::contract_code>("contract_code")}),
        binding::property<last_callback_name, Borrow::Shared>("last_callback_name"),
        binding::property<last_callback_bar, Borrow::Shared>("last_callback_bar"),
        binding::property<poisoned, Borrow::Shared>("poisoned"),
        binding::property<run_count, Borrow::Shared>("run_count"),
        binding::property<reset_count, Borrow::Shared>("reset_count"),
        binding::method<cancellation_token, Borrow::Shared>(
            "cancellation_token",
            "An independent, thread-safe token; it neither retains nor exposes account or session state."),
        binding::method<request_cancel, Borrow::Shared>("request_cancel"),
        binding::method<clear_cancellation, Borrow::Shared>("clear_cancellation"),
        binding::method<set_deadline_ms, Borrow::Exclusive>(
            "set_deadline_ms", {binding::arg<&DeadlineArgs::deadline_ms>("deadline_ms", binding::none)},
            "A native wall-clock deadline for each subsequent run; it starts only after the fresh account and "
            "window have been initialised."),
        binding::method<run, Borrow::Exclusive>("run", {run_params()}),
        binding::method<run_window, Borrow::Exclusive>("run_window", {window_run_params()}),
        binding::method<run_sparse, Borrow::Exclusive>("run_sparse", {run_params()}),
        binding::method<run_sparse_window, Borrow::Exclusive>("run_sparse_window", {window_run_params()}),
        binding::method<run_block, Borrow::Exclusive>("run_block", {run_params()}),
        binding::method<run_block_window, Borrow::Exclusive>("run_block_window", {window_run_params()}),
        binding::method<reset, Borrow::Exclusive>("reset"),
        binding::method<release_excess_capacity, Borrow::Exclusive>(
            "release_excess_capacity", {binding::arg<&CapacityArgs::max_capacity>("max_capacity")}),
        binding::method<session_diagnostics, Borrow::Shared>(
            "session_diagnostics",
            "Scalar metadata for cold-path reuse observability; it never exposes mutable account, command or "
            "scratch buffers."),
    });

}  // namespace corvane::py::reactive
