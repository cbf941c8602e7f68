#include "request/execution_runner.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "engine/market_tape.hpp"
#include "engine/session.hpp"
#include "engine/session_controls.hpp"
#include "execution/fingerprint.hpp"
#include "market/prepared_market.hpp"
#include "market/template.hpp"
#include "output/legacy_dict.hpp"
#include "output/typed_outputs.hpp"

namespace corvane::request {

namespace {

using binding::Borrow;
using binding::BoundaryErrorKind;

constexpr std::uint64_t kCounterLimit = std::numeric_limits<std::uint64_t>::max();

constexpr const char* kRunnerClosed = "native execution runner is closed";
constexpr const char* kRunnerUnavailable = "native execution runner is unavailable";
constexpr const char* kBoundaryCallOverflow = "boundary call overflow";
constexpr const char* kFullRebuildOverflow = "full rebuild count overflow";
constexpr const char* kAccountOnlyUnsupported =
    "account_only reset is unsupported for full native execution; use account_and_orders";
constexpr const char* kUnknownResetScope =
    "reset scope must be account_and_orders, scenario_state, result_buffers, or full_rebuild";
constexpr const char* kResetManifest = "corvane-native-reset-manifest-v1";
constexpr const char* kRetainedOutputPolicy = "owned_transfer_no_lease_v1";

PyObject* raise_value_error(const std::string& message) {
  return binding::raise(BoundaryErrorKind::ValueError, message.c_str());
}
PyObject* raise_runtime_error(const char* message) { return binding::raise(BoundaryErrorKind::RuntimeError, message); }

// One native pass on the runner's session. The runner leaves its slot for the pass and comes back
// whatever the outcome, unless the pass ends in an internal failure.
template <class Build>
PyObject* run_execution_runner(RunnerObject& self, Build build) {
  if (self.closed) return raise_runtime_error(kRunnerClosed);
  if (!self.runner) return raise_runtime_error(kRunnerUnavailable);
  execution::ExecutionRunner runner = std::move(*self.runner);
  self.runner.reset();
  const execution::ExecutionRequest& request = *self.request;
  auto result = binding::without_gil([&] { return execution::run_typed_request(runner, request); });
  self.runner = std::move(runner);
  if (self.boundary_calls == kCounterLimit) return raise_runtime_error(kBoundaryCallOverflow);
  ++self.boundary_calls;
  if (!result) return raise_value_error(result.error());
  return build(std::move(*result));
}

PyObject* runner_execute(RunnerObject& self) { return run_execution_runner(self, output::execute_result_dict); }

PyObject* runner_execute_typed(RunnerObject& self) {
  return run_execution_runner(self, output::typed_output_object);
}

PyObject* reset_account_and_orders(RunnerObject& self) {
  if (!self.runner) return raise_runtime_error(kRunnerUnavailable);
  auto reset = execution::reset_execution_runner(*self.runner);
  if (!reset) return raise_value_error(reset.error());
  Py_RETURN_NONE;
}

PyObject* reset_result_buffers(RunnerObject& self, std::uint64_t max_capacity) {
  if (!self.runner) return raise_runtime_error(kRunnerUnavailable);
  engine::shrink_step_buffers(self.runner->session, static_cast<std::size_t>(max_capacity));
  Py_RETURN_NONE;
}

PyObject* reset_full_rebuild(RunnerObject& self) {
  if (!self.runner) return raise_runtime_error(kRunnerUnavailable);
  if (self.runner->generation == kCounterLimit) return raise_runtime_error(execution::kRunnerGenerationOverflow);
  auto rebuilt = execution::rebuild_execution_runner(self.request->execution_template, self.runner->generation + 1);
  if (!rebuilt) return raise_value_error(rebuilt.error());
  self.runner = std::move(*rebuilt);
  if (self.full_rebuilds == kCounterLimit) return raise_runtime_error(kFullRebuildOverflow);
  ++self.full_rebuilds;
  Py_RETURN_NONE;
}

struct ResetArgs {
  std::string_view scope;
  std::uint64_t max_capacity;
};

PyObject* runner_reset(RunnerObject& self, ResetArgs& args) {
  const std::string_view scope = args.scope;
  const std::uint64_t max_capacity = args.max_capacity;
  if (self.closed) return raise_runtime_error(kRunnerClosed);
  if (scope == "account_and_orders" || scope == "scenario_state") return reset_account_and_orders(self);
  if (scope == "result_buffers") return reset_result_buffers(self, max_capacity);
  if (scope == "full_rebuild") return reset_full_rebuild(self);
  if (scope == "account_only") return binding::raise(BoundaryErrorKind::NotImplementedError, kAccountOnlyUnsupported);
  return binding::raise(BoundaryErrorKind::ValueError, kUnknownResetScope);
}

PyObject* runner_close(RunnerObject& self) {
  self.runner.reset();
  self.closed = true;
  Py_RETURN_NONE;
}

PyObject* runner_closed(const RunnerObject& self) { return binding::to_python(self.closed); }

// Keys 9 to 32: the runner's counters and its session's as they stand.
void write_session_diagnostics(binding::DictBuilder& dict, const execution::ExecutionRunner& runner) {
  const engine::FullSessionCounters c = engine::full_session_counters(runner.session);
  dict.set("generation", runner.generation)
      .set("run_count", runner.run_count)
      .set("explicit_reset_count", runner.reset_count)
      .set("session_reset_count", c.session_reset_count)
      .set("step_fill_buffer_capacity", c.step_fill_buffer_capacity)
      .set("step_event_buffer_capacity", c.step_event_buffer_capacity)
      .set("step_active_order_buffer_capacity", c.step_active_order_buffer_capacity)
      .set("order_arena_slots", c.order_arena_slots)
      .set("order_arena_capacity", c.order_arena_capacity)
      .set("order_compactions", c.order_compactions)
      .set("terminal_orders_removed", c.terminal_orders_removed)
      .set("margin_recompute_count", c.margin_recompute_count)
      .set("derived_account_cache_hits", c.derived_account_cache_hits)
      .set("derived_account_recomputes", c.derived_account_recomputes)
      .set("matching_candidate_capacity", c.matching_candidate_capacity)
      .set("lifecycle_candidate_capacity", c.lifecycle_candidate_capacity)
      .set("active_external_alias_count", c.active_external_alias_count)
      .set("order_arena_retired_slots", c.order_arena_retired_slots)
      .set("reset_manifest", kResetManifest)
      .set("retained_output_policy", kRetainedOutputPolicy)
      .set("carried_account_reset_allowed", false)
      .set("expiry_scan_count", c.expiry_scan_count)
      .set("matching_scan_count", c.matching_scan_count)
      .set("relationship_scan_count", c.relationship_scan_count);
}

PyObject* runner_diagnostics(const RunnerObject& self) {
  const execution::ExecutionTemplate& execution_template = *self.request->execution_template;
  binding::DictBuilder dict;
  dict.set("request_fingerprint", execution::fingerprint_hex(self.request->fingerprint))
      .set("template_fingerprint", execution::fingerprint_hex(execution_template.fingerprint))
      .set("boundary_calls", self.boundary_calls)
      .set("python_callbacks", std::uint64_t{0})
      .set("full_rebuilds", self.full_rebuilds)
      .set("closed", self.closed)
      .set("market_bytes", engine::market_tape_bytes(*execution_template.window.market))
      .set("view_bytes", market::template_view_bytes(execution_template));
  if (self.runner) write_session_diagnostics(dict, *self.runner);
  return dict.finish();
}

}  // namespace

PyObject* new_native_execution_runner_core_object(std::shared_ptr<const execution::ExecutionRequest> request) {
  auto runner = execution::rebuild_execution_runner(request->execution_template, 0);
  if (!runner) return raise_value_error(runner.error());
  return binding::new_object(kNativeExecutionRunnerCore,
                             RunnerObject{std::move(request), std::move(*runner), 0, 0, false});
}

const binding::ClassDef kNativeExecutionRunnerCore = binding::define_class<RunnerObject>(
    {.name = "NativeExecutionRunnerCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Mutable, non-thread-shareable native scenario runner. It owns one `FullSession`\n"
            "and one immutable request template; every execution begins from a\n"
            "deterministic account and order reset.",
     .thread_bound = true},
    {binding::method<runner_execute, Borrow::Exclusive>(
         "execute($self)\n--\n\n"
         "Explicit legacy cold-path adaptation for clients still expecting the historical\n"
         "dictionary surface."),
     binding::method<runner_execute_typed, Borrow::Exclusive>(
         "execute_typed($self)\n--\n\n"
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
     binding::method<runner_close, Borrow::Exclusive>("close($self)\n--\n\n"),
     binding::method<runner_diagnostics, Borrow::Shared>(
         "diagnostics($self)\n--\n\n"
         "Cold-path observability; never materialised by `execute_typed()`."),
     binding::property<runner_closed, Borrow::Shared>("closed")});

}  // namespace corvane::request
