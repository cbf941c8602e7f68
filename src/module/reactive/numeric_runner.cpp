/*
 * Binds the reactive numeric runner to Python and decodes positional arguments from a Call by
 * hand. from_prepared reads 28 arguments in a fixed order, checks the score settings and array
 * layouts, and copies the six per-symbol arrays into owned vectors. It then builds the runner
 * state and wraps its context and command buffers as Python objects held by the runner object.
 * Configuration, reset and run methods take exclusive borrows of the runner, while observers take
 * shared ones. Cancellation goes through one flag object shared by the runner and every token it
 * hands out, so either side can set or clear it.
 */
#include "reactive/runner_classes.hpp"

#include <utility>

#include "engine/session_controls.hpp"
#include "market/prepared_market.hpp"
#include "reactive/buffer_classes.hpp"
#include "reactive/wake_runs.hpp"

namespace corvane::reactive {

namespace {

using binding::ArrayRef;
using binding::Borrow;
using binding::Call;
using binding::DictBuilder;

// Each per-symbol array must be one-dimensional. get_any_layout accepts any memory layout, and
// check_layout validates the six arrays as a set afterwards.
constexpr int kOneDimension = 1;
// Fixed strings that session_diagnostics echoes unchanged under the keys reset_manifest and
// retained_output_policy.
inline constexpr const char* kResetManifest = "corvane-native-reset-manifest-v1";
inline constexpr const char* kRetainedOutputPolicy = "owned_transfer_no_lease_v1";

// ---- construction ---------------------------------------------------------------------------------

// The six per-symbol arrays of from_prepared, in argument order.
struct InstrumentArrays {
  // These are views of the caller's arrays. The runner keeps only the copies made by copy_values,
  // so these views are not held after construction.
  ArrayRef<double> contract_sizes;
  ArrayRef<double> leverages;
  ArrayRef<double> fee_rates;
  ArrayRef<double> qty_step;
  ArrayRef<double> min_qty;
  ArrayRef<double> min_notional;
};

// Copies the viewed values into a new vector through ArrayRef::copy_to, so the result does not
// alias the caller's buffer.
std::vector<double> copy_values(const ArrayRef<double>& array) {
  std::vector<double> values;
  array.copy_to(values);
  return values;
}

// The || chain stops at the first argument that fails to decode, leaves the later ones unread, and
// returns nullptr for the error that getter reported. Index 0 is the prepared market, indices 1 to
// 6 are the per-symbol arrays and indices 7 to 27 are the RunnerSettings fields, in text-signature
// order.
PyObject* from_prepared(PyTypeObject*, Call& call) {
  market::PreparedArgument prepared;
  InstrumentArrays a;
  RunnerSettings s;
  if (!market::extract_prepared_argument(call, 0, prepared) || !call.get_any_layout(1, a.contract_sizes, kOneDimension) ||
      !call.get_any_layout(2, a.leverages, kOneDimension) || !call.get_any_layout(3, a.fee_rates, kOneDimension) ||
      !call.get_any_layout(4, a.qty_step, kOneDimension) || !call.get_any_layout(5, a.min_qty, kOneDimension) ||
      !call.get_any_layout(6, a.min_notional, kOneDimension) || !call.get(7, s.initial_capital) ||
      !call.get(8, s.maintenance_ratio) || !call.get(9, s.slippage_rate) || !call.get(10, s.use_funding) ||
      !call.get(11, s.market_mask) || !call.get(12, s.account_mask) || !call.get(13, s.positions_enabled) ||
      !call.get(14, s.need_context_fills) || !call.get(15, s.need_context_events) ||
      !call.get(16, s.need_context_active_orders) || !call.get(17, s.retain_fills) || !call.get(18, s.retain_events) ||
      !call.get(19, s.command_initial_capacity) || !call.get(20, s.command_hard_limit) ||
      !call.get(21, s.retain_account_paths) || !call.get(22, s.retain_command_rows) ||
      !call.get(23, s.retain_callback_trace) || !call.get(24, s.retain_terminal_active_orders) ||
      !call.get(25, s.scalar_metrics) || !call.get(26, s.score_trading_days) ||
      !call.get(27, s.score_bar_annualization)) {
    return nullptr;
  }
  // Score settings are validated before any array layout, so a bad score setting is reported first
  // even when the arrays are also wrong.
  auto scored = check_scalar_score_settings(s);
  if (!scored) return raise_run_error(scored.error());
  // The arrays' layout is checked after the score settings, in argument order.
  if (!binding::check_layout(a.contract_sizes, a.leverages, a.fee_rates, a.qty_step, a.min_qty, a.min_notional)) {
    return nullptr;
  }
  // Each array is copied before the build, so the runner owns its instrument data and later
  // changes to the caller's arrays cannot reach it.
  InstrumentVectors vectors{copy_values(a.contract_sizes), copy_values(a.leverages), copy_values(a.fee_rates),
                            copy_values(a.qty_step),       copy_values(a.min_qty),   copy_values(a.min_notional)};
  // A build failure is raised through raise_run_error before any Python object has been created.
  auto built = build_numeric_runner_state(prepared->tape, std::move(vectors), s);
  if (!built) return raise_run_error(built.error());
  // PyRef::steal takes ownership of the new reference. If the command buffer or the runner object
  // then fails to be created, the context object is released when this local goes out of scope.
  // The context is moved out of built, so built->context is not used again.
  binding::PyRef context = binding::PyRef::steal(binding::new_object(kReactiveContextBufferV1, std::move(built->context)));
  if (context.get() == nullptr) return nullptr;
  binding::PyRef commands =
      binding::PyRef::steal(binding::new_object(kReactiveCommandBufferV2, std::move(built->commands)));
  if (commands.get() == nullptr) return nullptr;
  // The runner object takes the runner state and both buffer references. It keeps the same context
  // and command objects for its lifetime, and reset borrows them in place.
  return binding::new_object(kReactiveNumericRunnerCore,
                             RunnerObject{std::move(built->runner), std::move(context), std::move(commands)});
}

// ---- configuration ---------------------------------------------------------------------------------

PyObject* set_event_contract(RunnerObject& self, Call& call) {
  std::int64_t code = 0;
  // The contract code is passed as a signed integer without any local range check;
  // set_runner_event_contract decides what is valid.
  if (!call.get(0, code)) return nullptr;
  auto set = set_runner_event_contract(self.state, code);
  if (!set) return raise_run_error(set.error());
  Py_RETURN_NONE;
}

PyObject* set_deadline_ms(RunnerObject& self, Call& call) {
  std::optional<std::uint64_t> deadline_ms;
  // An absent argument leaves deadline_ms empty, and it is passed on as no value rather than as
  // zero. A present argument must decode as an unsigned integer.
  if (!call.absent(0)) {
    std::uint64_t value = 0;
    if (!call.get(0, value)) return nullptr;
    deadline_ms = value;
  }
  auto set = set_runner_deadline_ms(self.state, deadline_ms);
  if (!set) return raise_run_error(set.error());
  Py_RETURN_NONE;
}

PyObject* release_excess_capacity(RunnerObject& self, Call& call) {
  std::uint64_t max_capacity = 0;
  if (!call.get(0, max_capacity)) return nullptr;
  // The release call returns nothing that is checked, so the method returns None whenever
  // max_capacity decodes.
  release_runner_excess_capacity(self.state, max_capacity);
  Py_RETURN_NONE;
}

PyObject* reset(RunnerObject& self) {
  // The context is borrowed exclusively first and the commands inside that borrow, so reset runs
  // only when neither buffer is borrowed elsewhere. A failed borrow or a failed reset comes back
  // as the same expected and is raised as a run error.
  auto reset = detail::with_borrowed<ContextProjection, Borrow::Exclusive>(self.context.get(), [&](ContextProjection& context) {
    return detail::with_borrowed<CommandColumns, Borrow::Exclusive>(
        self.commands.get(), [&](CommandColumns& commands) { return reset_numeric_runner(self.state, context, commands); });
  });
  if (!reset) return raise_run_error(reset.error());
  Py_RETURN_NONE;
}

// ---- cancellation ------------------------------------------------------------------------------------

PyObject* cancellation_token(const RunnerObject& self) {
  // The token is built from the runner's cancel_flag handle, so the token and the runner act on
  // the same flag object.
  return binding::new_object(kReactiveCancellationTokenV1, CancellationToken{self.state.cancel_flag});
}

PyObject* request_cancel(const RunnerObject& self) {
  // Setting and clearing both go through store on the shared flag. request_cancel and a token's
  // cancel have the same effect, and either clear method undoes both.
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
  // run and run_window both pass this driver and differ only in how RunArguments is filled. run
  // leaves start_bar and end_bar at their RunArguments initial values.
  return [](NumericRunner& state, PythonRunHost& host, const RunArguments& arguments) {
    return run_every_bar_mode(state, host, arguments.start_bar, arguments.end_bar, arguments.gil_policy);
  };
}

PyObject* run(RunnerObject& self, Call& call) {
  RunArguments arguments;
  // Argument 0, the strategy object, is passed to run_numeric_mode separately as call.object(0)
  // rather than through RunArguments.
  if (!get_run_arguments(call, false, arguments)) return nullptr;
  return run_numeric_mode(self, call.object(0), arguments, every_bar_driver());
}

PyObject* run_window(RunnerObject& self, Call& call) {
  RunArguments arguments;
  if (!get_run_arguments(call, true, arguments)) return nullptr;
  return run_numeric_mode(self, call.object(0), arguments, every_bar_driver());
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

// Session counters are read once into c, so every counter key describes the same snapshot. The
// three local_step entries report the reserved capacity of the runner's own step columns, not row
// counts, each measured on one column of its group. Keys are added in the order they are set.
PyObject* session_diagnostics(const RunnerObject& self) {
  const NumericRunner& r = self.state;
  const engine::FullSessionCounters c = engine::full_session_counters(r.session);
  const engine::StepColumns& own = r.step_columns;
  return DictBuilder()
      .set("reset_manifest", kResetManifest)
      .set("retained_output_policy", kRetainedOutputPolicy)
      .set("run_count", r.run_count)
      .set("reset_count", r.reset_count)
      .set("session_reset_count", c.session_reset_count)
      .set("derived_account_cache_hits", c.derived_account_cache_hits)
      .set("derived_account_recomputes", c.derived_account_recomputes)
      .set("mark_version", c.versions.mark_version)
      .set("position_version", c.versions.position_version)
      .set("wallet_version", c.versions.wallet_version)
      .set("reservation_version", c.versions.reservation_version)
      .set("fee_version", c.versions.fee_version)
      .set("funding_version", c.versions.funding_version)
      .set("risk_version", c.versions.risk_version)
      .set("instrument_version", c.versions.instrument_version)
      .set("local_step_fill_buffer_capacity", static_cast<std::uint64_t>(own.fills.order_id.capacity()))
      .set("local_step_event_buffer_capacity", static_cast<std::uint64_t>(own.events.kind.capacity()))
      .set("local_step_active_order_buffer_capacity", static_cast<std::uint64_t>(own.orders.order_id.capacity()))
      .set("matching_candidate_capacity", c.matching_candidate_capacity)
      .set("lifecycle_candidate_capacity", c.lifecycle_candidate_capacity)
      .set("active_external_alias_count", c.active_external_alias_count)
      .set("order_arena_retired_slots", c.order_arena_retired_slots)
      .set("scheduled_command_buckets", static_cast<std::uint64_t>(r.scheduled.size()))
      .set("poisoned", r.poisoned)
      .set("last_callback_state_dirty", r.last_callback_state_dirty)
      .set("last_callback_staged_rows_discarded", r.last_callback_staged_rows_discarded)
      .finish();
}

}  // namespace

// Without a window, argument 1 is gil_policy and start_bar and end_bar are left untouched. With a
// window, argument 1 is start_bar, 2 is an optional end_bar and 3 is gil_policy. For example,
// run_window(strategy, 10) sets start_bar to 10 and leaves end_bar as it was in out.
bool get_run_arguments(Call& call, bool windowed, RunArguments& out) {
  if (!windowed) return call.get(1, out.gil_policy);
  if (!call.get(1, out.start_bar)) return false;
  if (!call.absent(2)) {
    std::uint64_t end = 0;
    if (!call.get(2, end)) return false;
    out.end_bar = end;
  }
  return call.get(3, out.gil_policy);
}

// The text after each "--\n\n" follows CPython's text-signature convention, so introspection
// shows, for example, cancel($self). Token methods take shared borrows and only store to or load
// from the flag.
const binding::ClassDef kReactiveCancellationTokenV1 = binding::define_class<CancellationToken>(
    {"ReactiveCancellationTokenV1", binding::ModulePart::Module,
     "A thread-safe cancellation handle for one prepared reactive runner. It owns no market, account, "
     "command or strategy state; it may be kept past a run or reset without being able to change an "
     "earlier result. The runner checks it only at deterministic native bar intervals and stops before "
     "publishing a partial score."},
    {
        binding::method<token_cancel, Borrow::Shared>("cancel($self)\n--\n\n"),
        binding::method<token_clear, Borrow::Shared>("clear($self)\n--\n\n"),
        binding::property<token_canceled, Borrow::Shared>("canceled"),
    });

// Methods that change runner state take exclusive borrows: set_event_contract, set_deadline_ms,
// the six run variants, reset and release_excess_capacity. Readers, request_cancel and
// clear_cancellation take shared borrows and touch only counters or the flag.
const binding::ClassDef kReactiveNumericRunnerCore = binding::define_class<RunnerObject>(
    {"ReactiveNumericRunnerCore", binding::ModulePart::Builtins, nullptr},
    {
        binding::class_method<from_prepared>(
            "from_prepared($cls, prepared, contract_sizes, leverages, fee_rates, qty_step, min_qty, min_notional, "
            "initial_capital, maintenance_ratio, slippage_rate, use_funding, market_mask, account_mask, "
            "positions_enabled, need_context_fills, need_context_events, need_context_active_orders, retain_fills, "
            "retain_events, command_initial_capacity, command_hard_limit, retain_account_paths=True, "
            "retain_command_rows=True, retain_callback_trace=True, retain_terminal_active_orders=True, "
            "scalar_metrics=False, score_trading_days=365, score_bar_annualization=365.0)\n--\n\n"),
        binding::method<set_event_contract, Borrow::Exclusive>("set_event_contract($self, contract_code)\n--\n\n"),
        binding::property<last_callback_name, Borrow::Shared>("last_callback_name"),
        binding::property<last_callback_bar, Borrow::Shared>("last_callback_bar"),
        binding::property<poisoned, Borrow::Shared>("poisoned"),
        binding::property<run_count, Borrow::Shared>("run_count"),
        binding::property<reset_count, Borrow::Shared>("reset_count"),
        binding::method<cancellation_token, Borrow::Shared>(
            "cancellation_token($self)\n--\n\n"
            "An independent, thread-safe token; it neither retains nor exposes account or session state."),
        binding::method<request_cancel, Borrow::Shared>("request_cancel($self)\n--\n\n"),
        binding::method<clear_cancellation, Borrow::Shared>("clear_cancellation($self)\n--\n\n"),
        binding::method<set_deadline_ms, Borrow::Exclusive>(
            "set_deadline_ms($self, deadline_ms=None)\n--\n\n"
            "A native wall-clock deadline for each subsequent run; it starts only after the fresh account and "
            "window have been initialised."),
        binding::method<run, Borrow::Exclusive>("run($self, strategy, gil_policy=\"held_for_session\")\n--\n\n"),
        binding::method<run_window, Borrow::Exclusive>(
            "run_window($self, strategy, start_bar=0, end_bar=None, gil_policy=\"held_for_session\")\n--\n\n"),
        binding::method<run_sparse, Borrow::Exclusive>(
            "run_sparse($self, strategy, gil_policy=\"held_for_session\")\n--\n\n"),
        binding::method<run_sparse_window, Borrow::Exclusive>(
            "run_sparse_window($self, strategy, start_bar=0, end_bar=None, gil_policy=\"held_for_session\")\n--\n\n"),
        binding::method<run_block, Borrow::Exclusive>("run_block($self, strategy, gil_policy=\"held_for_session\")\n--\n\n"),
        binding::method<run_block_window, Borrow::Exclusive>(
            "run_block_window($self, strategy, start_bar=0, end_bar=None, gil_policy=\"held_for_session\")\n--\n\n"),
        binding::method<reset, Borrow::Exclusive>("reset($self)\n--\n\n"),
        binding::method<release_excess_capacity, Borrow::Exclusive>(
            "release_excess_capacity($self, max_capacity)\n--\n\n"),
        binding::method<session_diagnostics, Borrow::Shared>(
            "session_diagnostics($self)\n--\n\n"
            "Scalar metadata for cold-path reuse observability; it never exposes mutable account, command or "
            "scratch buffers."),
    });

}  // namespace corvane::reactive
