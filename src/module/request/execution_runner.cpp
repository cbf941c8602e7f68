/*
 * Defines NativeExecutionRunnerCore, a mutable Python object that owns one reusable execution
 * runner built from a shared request's template. Its execute methods move the runner out of its
 * slot for one pass without the lock, put it back, count the pass and convert the result. reset
 * dispatches on a scope string to an account and order reset, a buffer shrink or a full rebuild.
 * close drops the runner and marks the object closed, after which execute and reset refuse.
 * diagnostics always reports the object's own fields and adds the session's counters only while a
 * runner exists.
 */
#include "module/request/execution_runner.hpp"

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "domain/fingerprint.hpp"
#include "engine/market_tape.hpp"
#include "engine/session.hpp"
#include "engine/session_controls.hpp"
#include "module/market/prepared_market.hpp"
#include "module/market/template_class.hpp"
#include "module/output/fragments.hpp"
#include "module/output/legacy_dict.hpp"
#include "module/output/typed_outputs.hpp"

namespace corvane::py::request {

namespace {

using binding::Borrow;

// Both object counters refuse to go past this value instead of wrapping back to 0.
constexpr std::uint64_t kCounterLimit = std::numeric_limits<std::uint64_t>::max();

constexpr const char* kRunnerClosed = "native execution runner is closed";
constexpr const char* kRunnerUnavailable = "native execution runner is unavailable";
constexpr const char* kBoundaryCallOverflow = "boundary call overflow";
constexpr const char* kFullRebuildOverflow = "full rebuild count overflow";
constexpr const char* kAccountOnlyUnsupported =
    "account_only reset is unsupported for full native execution; use account_and_orders";
constexpr const char* kUnknownResetScope =
    "reset scope must be account_and_orders, scenario_state, result_buffers, or full_rebuild";

// One native pass on the runner's session. The runner leaves its slot for the pass and comes back
// whatever the outcome, unless the pass ends in an internal failure.
template <class Build>
PyObject* run_execution_runner(RunnerObject& self, Build build) {
  // Closed is checked before availability, so after close() the closed message is the one raised.
  if (self.closed) return binding::raise(domain::runtime_error(kRunnerClosed));
  if (!self.runner) return binding::raise(domain::runtime_error(kRunnerUnavailable));
  // While the pass runs the slot is empty, so anything reaching this object in the meantime finds
  // it unavailable.
  execution::ExecutionRunner runner = std::move(*self.runner);
  self.runner.reset();
  const execution::ExecutionRequest& request = *self.request;
  auto result = binding::without_gil([&] { return execution::run_typed_request(runner, request); });
  // The runner is put back before any error is raised, so a failed pass or a counter overflow
  // still leaves it usable.
  self.runner = std::move(runner);
  // The count includes failed passes; on overflow the pass result is discarded.
  if (self.boundary_calls == kCounterLimit) return binding::raise(domain::runtime_error(kBoundaryCallOverflow));
  ++self.boundary_calls;
  if (!result) return binding::raise(result.error());
  return build(std::move(*result));
}

PyObject* runner_execute(RunnerObject& self) { return run_execution_runner(self, output::execute_result_dict); }

PyObject* runner_execute_typed(RunnerObject& self) { return run_execution_runner(self, output::typed_output_object); }

// Serves both the account_and_orders and scenario_state scopes; runner_reset checks the closed
// flag before calling it.
PyObject* reset_account_and_orders(RunnerObject& self) {
  if (!self.runner) return binding::raise(domain::runtime_error(kRunnerUnavailable));
  auto reset = execution::reset_execution_runner(*self.runner);
  if (!reset) return binding::raise(reset.error());
  Py_RETURN_NONE;
}

PyObject* reset_result_buffers(RunnerObject& self, std::uint64_t max_capacity) {
  if (!self.runner) return binding::raise(domain::runtime_error(kRunnerUnavailable));
  // max_capacity comes from reset()'s argument, which defaults to 0.
  engine::shrink_step_buffers(self.runner->session, static_cast<std::size_t>(max_capacity));
  Py_RETURN_NONE;
}

PyObject* reset_full_rebuild(RunnerObject& self) {
  if (!self.runner) return binding::raise(domain::runtime_error(kRunnerUnavailable));
  // The new runner gets the next generation, so a runner at generation 4 is rebuilt as 5; at the
  // limit nothing is rebuilt.
  if (self.runner->generation == kCounterLimit)
    return binding::raise(domain::runtime_error(execution::kRunnerGenerationOverflow));
  auto rebuilt = execution::rebuild_execution_runner(self.request->execution_template, self.runner->generation + 1);
  if (!rebuilt) return binding::raise(rebuilt.error());
  // The old runner is replaced only when the rebuild succeeds; a failed rebuild leaves it in
  // place.
  self.runner = std::move(*rebuilt);
  // When this check raises, the rebuilt runner is already in the slot but the count does not
  // change.
  if (self.full_rebuilds == kCounterLimit) return binding::raise(domain::runtime_error(kFullRebuildOverflow));
  ++self.full_rebuilds;
  Py_RETURN_NONE;
}

struct ResetArgs {
  std::string_view scope;
  std::uint64_t max_capacity;
};

// scope defaults to account_and_orders and max_capacity to 0.
PyObject* runner_reset(RunnerObject& self, ResetArgs& args) {
  const std::string_view scope = args.scope;
  const std::uint64_t max_capacity = args.max_capacity;
  // Every scope is refused on a closed runner, even an unknown one.
  if (self.closed) return binding::raise(domain::runtime_error(kRunnerClosed));
  if (scope == "account_and_orders" || scope == "scenario_state") return reset_account_and_orders(self);
  if (scope == "result_buffers") return reset_result_buffers(self, max_capacity);
  if (scope == "full_rebuild") return reset_full_rebuild(self);
  // account_only raises NotImplementedError and every other unknown scope raises ValueError.
  if (scope == "account_only") return binding::raise(domain::not_implemented_error(kAccountOnlyUnsupported));
  return binding::raise(domain::value_error(kUnknownResetScope));
}

// Calling close again only repeats the same steps; after it, execute and reset raise the closed
// error.
PyObject* runner_close(RunnerObject& self) {
  self.runner.reset();
  self.closed = true;
  Py_RETURN_NONE;
}

PyObject* runner_closed(const RunnerObject& self) { return binding::to_python(self.closed); }

// Keys 9 to 32: the runner's counters and its session's as they stand.
// What a runner shows of its session: its own counters, then the session's.
struct SessionDiagnostics {
  std::uint64_t generation;
  std::uint64_t run_count;
  std::uint64_t explicit_reset_count;
  // A copy of the session's counters taken when the diagnostics are asked for.
  engine::FullSessionCounters counters;
};

// Reported as False, in line with reset() refusing account_only.
constexpr bool kCarriedAccountResetAllowed = false;

// Each use adds a field whose key is the counter member's own name.
#define CORVANE_COUNTER(member) \
  binding::field<&SessionDiagnostics::counters, &engine::FullSessionCounters::member>(#member)

// Keys are written in array order, so the three constants sit between the session counters and the
// three scan counts.
constexpr std::array kSessionDiagnosticFields{
    binding::field<&SessionDiagnostics::generation>("generation"),
    binding::field<&SessionDiagnostics::run_count>("run_count"),
    binding::field<&SessionDiagnostics::explicit_reset_count>("explicit_reset_count"),
    CORVANE_COUNTER(session_reset_count),
    CORVANE_COUNTER(step_fill_buffer_capacity),
    CORVANE_COUNTER(step_event_buffer_capacity),
    CORVANE_COUNTER(step_active_order_buffer_capacity),
    CORVANE_COUNTER(order_arena_slots),
    CORVANE_COUNTER(order_arena_capacity),
    CORVANE_COUNTER(order_compactions),
    CORVANE_COUNTER(terminal_orders_removed),
    CORVANE_COUNTER(margin_recompute_count),
    CORVANE_COUNTER(derived_account_cache_hits),
    CORVANE_COUNTER(derived_account_recomputes),
    CORVANE_COUNTER(matching_candidate_capacity),
    CORVANE_COUNTER(lifecycle_candidate_capacity),
    CORVANE_COUNTER(active_external_alias_count),
    CORVANE_COUNTER(order_arena_retired_slots),
    binding::constant<SessionDiagnostics, output::kResetManifest>("reset_manifest"),
    binding::constant<SessionDiagnostics, output::kRetainedOutputPolicy>("retained_output_policy"),
    binding::constant<SessionDiagnostics, kCarriedAccountResetAllowed>("carried_account_reset_allowed"),
    CORVANE_COUNTER(expiry_scan_count),
    CORVANE_COUNTER(matching_scan_count),
    CORVANE_COUNTER(relationship_scan_count),
};

#undef CORVANE_COUNTER

// Fills keys 9 to 32 from the runner's own counters and a fresh snapshot of its session's.
void write_session_diagnostics(binding::DictBuilder& dict, const execution::ExecutionRunner& runner) {
  const SessionDiagnostics diagnostics{runner.generation, runner.run_count, runner.reset_count,
                                       engine::full_session_counters(runner.session)};
  binding::set_fields(dict, kSessionDiagnosticFields, diagnostics);
}

// Reported as python_callbacks; this runner makes no Python calls during a pass.
constexpr std::uint64_t kNoCallbacks = 0;

// The eight keys every diagnostics dictionary has, written first.
constexpr std::array kRunnerDiagnosticFields{
    binding::computed<RunnerObject>(
        "request_fingerprint",
        [](const RunnerObject& self) { return binding::value_of(domain::fingerprint_hex(self.request->fingerprint)); }),
    binding::computed<RunnerObject>("template_fingerprint",
                                    [](const RunnerObject& self) {
                                      return binding::value_of(
                                          domain::fingerprint_hex(self.request->execution_template->fingerprint));
                                    }),
    binding::field<&RunnerObject::boundary_calls>("boundary_calls"),
    binding::constant<RunnerObject, kNoCallbacks>("python_callbacks"),
    binding::field<&RunnerObject::full_rebuilds>("full_rebuilds"),
    binding::field<&RunnerObject::closed>("closed"),
    binding::computed<RunnerObject>("market_bytes",
                                    [](const RunnerObject& self) {
                                      return binding::to_python(
                                          engine::market_tape_bytes(*self.request->execution_template->window.market));
                                    }),
    binding::computed<RunnerObject>("view_bytes",
                                    [](const RunnerObject& self) {
                                      return binding::to_python(
                                          market::template_view_bytes(*self.request->execution_template));
                                    }),
};

PyObject* runner_diagnostics(const RunnerObject& self) {
  binding::DictBuilder dict;
  binding::set_fields(dict, kRunnerDiagnosticFields, self);
  // A closed runner, whose slot is empty, yields only the first eight keys.
  if (self.runner) write_session_diagnostics(dict, *self.runner);
  return dict.finish();
}

}  // namespace

// The first runner is built from the request's template at generation 0, with both counters at 0
// and the object open.
PyObject* new_native_execution_runner_core_object(std::shared_ptr<const execution::ExecutionRequest> request) {
  auto runner = execution::rebuild_execution_runner(request->execution_template, 0);
  if (!runner) return binding::raise(runner.error());
  return binding::new_object(kNativeExecutionRunnerCore,
                             RunnerObject{std::move(request), std::move(*runner), 0, 0, false});
}

// Methods that change the runner borrow the object exclusively, while diagnostics and closed only
// borrow it shared.
const binding::ClassDef kNativeExecutionRunnerCore = binding::define_class<RunnerObject>(
    {.name = "NativeExecutionRunnerCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Mutable, non-thread-shareable native scenario runner. It owns one `FullSession`\n"
            "and one immutable request template; every execution begins from a\n"
            "deterministic account and order reset.",
     .thread_bound = true},
    {binding::method<runner_execute, Borrow::Exclusive>(
         "execute",
         "Explicit legacy cold-path adaptation for clients still expecting the historical\n"
         "dictionary surface."),
     binding::method<runner_execute_typed, Borrow::Exclusive>(
         "execute_typed",
         "Execute once and return the profile-specific typed column output. The Python\n"
         "boundary is one detached call with no callback and no result replay."),
     binding::method<runner_reset, Borrow::Exclusive>(
         "reset",
         {binding::arg<&ResetArgs::scope>("scope", binding::double_quoted("account_and_orders")),
          binding::arg<&ResetArgs::max_capacity>("max_capacity", 0)},
         "Reset the runner. `account_only` is refused: keeping order and lifecycle state\n"
         "while resetting the account would create an ambiguous scenario. Result buffers\n"
         "are already detached into their output owners, so releasing scratch capacity\n"
         "(`result_buffers`) cannot invalidate past results."),
     binding::method<runner_close, Borrow::Exclusive>("close"),
     binding::method<runner_diagnostics, Borrow::Shared>(
         "diagnostics", "Cold-path observability; never materialised by `execute_typed()`."),
     binding::property<runner_closed, Borrow::Shared>("closed")});

}  // namespace corvane::py::request
