#include "batch/wfo_runtime_class.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/wfo_coordinator.hpp"
#include "batch/wfo_matrix_class.hpp"
#include "batch/wfo_signal_batch_class.hpp"
#include "market/strategy_program.hpp"
#include "market/template.hpp"
#include "output/fragments.hpp"

namespace corvane::batch {

namespace {

using binding::ArrayRef;
using binding::Borrow;
using binding::BoundaryErrorKind;
using binding::Call;
using output::Field;

PyObject* raise_value_error(const std::string& message) {
  return binding::raise(BoundaryErrorKind::ValueError, message.c_str());
}

PyObject* raise_runtime_error(const std::string& message) {
  return binding::raise(BoundaryErrorKind::RuntimeError, message.c_str());
}

// A parameter whose default is None: omitted or None leaves `out` empty.
template <class T>
bool get_optional(Call& call, std::size_t index, std::optional<T>& out) {
  if (call.absent(index)) return true;
  T value{};
  if (!call.get(index, value)) return false;
  out = value;
  return true;
}

// ---- from_template ---------------------------------------------------------------------------------

PyObject* from_template(PyTypeObject*, Call& call) {
  std::shared_ptr<const execution::ExecutionTemplate> execution_template;
  market::ProgramRef program;
  ArrayRef<std::uint32_t> folds;
  std::string_view intent_kind = "strategy_ir_signal_target_v1";
  std::string_view optimizer_schedule = "certified_sequential_v1";
  WfoBudgets budgets{.workers = 1, .max_metric_rows = 1000000, .max_error_rows = 64};
  if (!market::extract_template_argument(call, 0, execution_template) ||
      !market::extract_program_argument(call, 1, program) || !call.get(2, folds, 2) || !call.get(3, intent_kind) ||
      !call.get(4, optimizer_schedule) || !call.get(5, budgets.workers) || !call.get(6, budgets.max_metric_rows) ||
      !call.get(7, budgets.max_error_rows) || !get_optional(call, 8, budgets.max_bars) ||
      !get_optional(call, 9, budgets.max_wall_time_ms) || !get_optional(call, 10, budgets.max_commands) ||
      !get_optional(call, 11, budgets.max_orders) || !get_optional(call, 12, budgets.max_active_orders) ||
      !get_optional(call, 13, budgets.max_fills) || !get_optional(call, 14, budgets.max_audit_rows) ||
      !get_optional(call, 15, budgets.max_native_memory_bytes) || !get_optional(call, 16, budgets.max_workers)) {
    return nullptr;
  }
  // The folds in row-major order of their shape, whatever their memory order.
  std::vector<std::uint32_t> fold_values;
  folds.copy_to(fold_values);
  auto plan = plan_wfo_runtime(WfoPlanArguments{
      .execution_template = std::move(execution_template),
      .program = std::make_shared<const strategy_ir::StrategyProgram>(*program),
      .fold_values = fold_values,
      .fold_rows = static_cast<std::uint64_t>(folds.dim(0)),
      .fold_columns = static_cast<std::uint64_t>(folds.dim(1)),
      .intent_kind = intent_kind,
      .optimizer_schedule = optimizer_schedule,
      .budgets = budgets,
  });
  if (!plan) return raise_value_error(plan.error());
  auto pool = spawn_wfo_worker_pool(std::move(*plan));
  if (!pool) return raise_runtime_error(pool.error());
  return binding::new_object(kNativeWfoRuntimeV2, WfoRuntimeObject{std::shared_ptr<WfoWorkerPool>(std::move(*pool))});
}

// ---- score and audit -------------------------------------------------------------------------------

enum class SignalLayout : std::uint8_t { shared = 0, per_fold = 1 };

bool get_signal_arrays(Call& call, std::size_t ids, std::size_t signals, SignalLayout layout,
                       SignalBatchArrays& out) {
  return call.get(ids, out.candidate_ids, 1) &&
         call.get(signals, out.signals, layout == SignalLayout::shared ? 2 : 3);
}

// The prepared batch, or nullptr with the ValueError set.
std::shared_ptr<const PreparedWfoSignalBatch> prepare(const WfoWorkerPool& pool, const SignalBatchArrays& arrays,
                                                      SignalLayout layout) {
  auto prepared = layout == SignalLayout::shared ? prepare_shared_signal_batch(*pool.plan, arrays)
                                                 : prepare_per_fold_signal_batch(*pool.plan, arrays);
  if (!prepared) {
    raise_value_error(prepared.error());
    return nullptr;
  }
  return std::make_shared<const PreparedWfoSignalBatch>(std::move(*prepared));
}

// Reads candidate_ids, signals and parameters (positions 0, 1 and 2) and prepares them; nullptr with
// the Python error set.
template <SignalLayout L>
std::shared_ptr<const PreparedWfoSignalBatch> prepare_from_call(const WfoRuntimeObject& self, Call& call) {
  SignalBatchArrays arrays;
  if (!get_signal_arrays(call, 0, 1, L, arrays) || !request::get_optional_array(call, 2, 2, arrays.parameters)) {
    return nullptr;
  }
  return prepare(*self.pool, arrays, L);
}

// What an audit call names: the selected candidates and the intent fingerprint it expects.
struct AuditSelection {
  std::vector<std::uint64_t> ids;
  Fingerprint256 expected_intent_fingerprint;
};

// Runs the coordinator with the interpreter lock released, holding its own references to the pool
// and the batch, and wraps the matrix once the lock is back.
PyObject* run_wfo_batch(const WfoRuntimeObject& self, std::shared_ptr<const PreparedWfoSignalBatch> prepared,
                        const std::optional<AuditSelection>& audit) {
  std::shared_ptr<WfoWorkerPool> pool = self.pool;
  auto matrix = binding::without_gil([&] {
    auto scored = audit.has_value()
                      ? audit_wfo_batch(*pool, std::move(prepared), audit->ids, audit->expected_intent_fingerprint)
                      : score_wfo_batch(*pool, std::move(prepared), execution::OutputProfile::score, std::nullopt);
    pool.reset();
    return scored;
  });
  if (!matrix) return raise_value_error(matrix.error());
  return new_native_wfo_metric_matrix_v2_object(std::move(*matrix));
}

template <SignalLayout L>
PyObject* score_arrays(const WfoRuntimeObject& self, Call& call) {
  auto prepared = prepare_from_call<L>(self, call);
  return prepared ? run_wfo_batch(self, std::move(prepared), std::nullopt) : nullptr;
}

PyObject* score_prepared(const WfoRuntimeObject& self, Call& call) {
  SignalBatchRef batch;
  if (!binding::get_object(call, 0, batch, kNativeWfoPreparedSignalBatchV2)) return nullptr;
  return run_wfo_batch(self, batch->batch, std::nullopt);
}

// The selected ids copied out and the expected fingerprint parsed; false with the error set.
bool read_audit_selection(const ArrayRef<std::uint64_t>& selected, std::string_view fingerprint,
                          AuditSelection& out) {
  out.ids = copy_candidate_ids(selected);
  auto parsed = parse_fingerprint_hex(fingerprint);
  if (!parsed) {
    raise_value_error(parsed.error());
    return false;
  }
  out.expected_intent_fingerprint = *parsed;
  return true;
}

template <SignalLayout L>
PyObject* audit_arrays(const WfoRuntimeObject& self, Call& call) {
  SignalBatchArrays arrays;
  ArrayRef<std::uint64_t> selected;
  std::string_view fingerprint;
  if (!get_signal_arrays(call, 0, 1, L, arrays) || !call.get(2, selected, 1) || !call.get(3, fingerprint) ||
      !request::get_optional_array(call, 4, 2, arrays.parameters)) {
    return nullptr;
  }
  auto prepared = prepare(*self.pool, arrays, L);
  if (!prepared) return nullptr;
  AuditSelection audit;
  if (!read_audit_selection(selected, fingerprint, audit)) return nullptr;
  return run_wfo_batch(self, std::move(prepared), audit);
}

PyObject* audit_prepared(const WfoRuntimeObject& self, Call& call) {
  SignalBatchRef batch;
  ArrayRef<std::uint64_t> selected;
  std::string_view fingerprint;
  if (!binding::get_object(call, 0, batch, kNativeWfoPreparedSignalBatchV2) || !call.get(1, selected, 1) ||
      !call.get(2, fingerprint)) {
    return nullptr;
  }
  AuditSelection audit;
  if (!read_audit_selection(selected, fingerprint, audit)) return nullptr;
  return run_wfo_batch(self, batch->batch, audit);
}

template <SignalLayout L>
PyObject* prepare_arrays(const WfoRuntimeObject& self, Call& call) {
  auto prepared = prepare_from_call<L>(self, call);
  return prepared ? new_native_wfo_prepared_signal_batch_v2_object(std::move(prepared)) : nullptr;
}

// ---- lifecycle -------------------------------------------------------------------------------------

PyObject* cancel(const WfoRuntimeObject& self) {
  self.pool->cancel->store(true);
  Py_RETURN_NONE;
}

PyObject* clear_cancellation(const WfoRuntimeObject& self) {
  self.pool->cancel->store(false);
  Py_RETURN_NONE;
}

PyObject* reset(const WfoRuntimeObject& self) {
  auto done = reset_wfo_runtime(*self.pool);
  if (!done) return raise_runtime_error(done.error());
  Py_RETURN_NONE;
}

PyObject* close(const WfoRuntimeObject& self) {
  auto done = close_wfo_runtime(*self.pool);
  if (!done) return raise_runtime_error(done.error());
  Py_RETURN_NONE;
}

// ---- getters and diagnostics -----------------------------------------------------------------------

PyObject* closed(const WfoRuntimeObject& self) { return binding::to_python(self.pool->closed.load()); }

PyObject* plan_fingerprint(const WfoRuntimeObject& self) {
  return binding::to_python(fingerprint_hex(self.pool->plan->fingerprint));
}

PyObject* intent_kind(const WfoRuntimeObject& self) {
  return binding::to_python(wfo_intent_kind_name(self.pool->plan->intent_kind));
}

PyObject* optimizer_schedule(const WfoRuntimeObject& self) {
  return binding::to_python(wfo_optimizer_schedule_name(self.pool->plan->optimizer_schedule));
}

// The runtime's state as diagnostics reports it, read once.
struct WfoRuntimeDiagnostics {
  const WfoPlan& plan;
  WfoCounters counters;
  std::uint64_t worker_generation;
  bool closed;
};

#define WFO_PLAN_VALUE(key, expression) \
  Field<WfoRuntimeDiagnostics> { key, nullptr, [](const WfoRuntimeDiagnostics& d) { return expression; } }
#define WFO_COUNTER(name) \
  Field<WfoRuntimeDiagnostics> { #name, nullptr, [](const WfoRuntimeDiagnostics& d) { return binding::to_python(d.counters.name); } }

constexpr std::array<Field<WfoRuntimeDiagnostics>, 20> kDiagnosticsFields = {
    WFO_PLAN_VALUE("runtime_version", binding::to_python(std::uint64_t{2})),
    WFO_PLAN_VALUE("plan_fingerprint", binding::to_python(fingerprint_hex(d.plan.fingerprint))),
    WFO_PLAN_VALUE("intent_kind", binding::to_python(wfo_intent_kind_name(d.plan.intent_kind))),
    WFO_PLAN_VALUE("optimizer_schedule", binding::to_python(wfo_optimizer_schedule_name(d.plan.optimizer_schedule))),
    WFO_PLAN_VALUE("bars", binding::to_python(wfo_plan_bars(d.plan))),
    WFO_PLAN_VALUE("fold_count", binding::to_python(static_cast<std::uint64_t>(d.plan.folds->size()))),
    WFO_PLAN_VALUE("market_bytes", binding::to_python(wfo_market_bytes(d.plan))),
    WFO_COUNTER(worker_pool_creations),
    WFO_COUNTER(score_batches),
    WFO_COUNTER(audit_batches),
    WFO_COUNTER(completed_tasks),
    WFO_COUNTER(canceled_tasks),
    WFO_COUNTER(poison_recoveries),
    WFO_PLAN_VALUE("worker_generation", binding::to_python(d.worker_generation)),
    WFO_PLAN_VALUE("max_bars", optional_budget_value(d.plan.budgets.max_bars)),
    WFO_PLAN_VALUE("max_wall_time_ms", optional_budget_value(d.plan.budgets.max_wall_time_ms)),
    WFO_PLAN_VALUE("max_native_memory_bytes", optional_budget_value(d.plan.budgets.max_native_memory_bytes)),
    WFO_PLAN_VALUE("max_workers", optional_budget_value(d.plan.budgets.max_workers)),
    WFO_PLAN_VALUE("worker_tasks", worker_tasks_value(d.counters.worker_tasks)),
    WFO_PLAN_VALUE("closed", binding::to_python(d.closed)),
};

#undef WFO_PLAN_VALUE
#undef WFO_COUNTER

PyObject* diagnostics(const WfoRuntimeObject& self) {
  const WfoWorkerPool& pool = *self.pool;
  const WfoRuntimeDiagnostics state{*pool.plan, wfo_counters_snapshot(pool), pool.worker_generation.load(),
                                    pool.closed.load()};
  binding::DictBuilder dict;
  output::write_fields(dict, kDiagnosticsFields, state);
  return dict.finish();
}

}  // namespace

const binding::ClassDef kNativeWfoRuntimeV2 = binding::define_class<WfoRuntimeObject>(
    {.name = "NativeWfoRuntimeV2",
     .module = binding::ModulePart::Module,
     .doc = "Persistent native walk-forward runtime. One instance owns an immutable template, causal fold\n"
            "views and a reusable native worker pool. V2 accepts only bounded strategy-IR signal batches;\n"
            "generic Python callbacks and portfolio or package targets fail at construction rather than\n"
            "silently taking a compatibility path."},
    {binding::class_method<from_template>(
         "from_template($cls, template, program, folds, intent_kind='strategy_ir_signal_target_v1', "
         "optimizer_schedule='certified_sequential_v1', workers=1, max_metric_rows=1000000, max_error_rows=64, "
         "max_bars=None, max_wall_time_ms=None, max_commands=None, max_orders=None, max_active_orders=None, "
         "max_fills=None, max_audit_rows=None, max_native_memory_bytes=None, max_workers=None)\n--\n\n"),
     binding::method<score_arrays<SignalLayout::shared>, Borrow::Shared>(
         "score_shared($self, candidate_ids, signals, parameters=None)\n--\n\n"),
     binding::method<score_arrays<SignalLayout::per_fold>, Borrow::Shared>(
         "score_per_fold($self, candidate_ids, signals, parameters=None)\n--\n\n"),
     binding::method<score_prepared, Borrow::Shared>("score_prepared($self, batch)\n--\n\n"),
     binding::method<audit_arrays<SignalLayout::shared>, Borrow::Shared>(
         "audit_shared($self, candidate_ids, signals, selected_candidate_ids, expected_intent_fingerprint, "
         "parameters=None)\n--\n\n"),
     binding::method<audit_arrays<SignalLayout::per_fold>, Borrow::Shared>(
         "audit_per_fold($self, candidate_ids, signals, selected_candidate_ids, expected_intent_fingerprint, "
         "parameters=None)\n--\n\n"),
     binding::method<audit_prepared, Borrow::Shared>(
         "audit_prepared($self, batch, selected_candidate_ids, expected_intent_fingerprint)\n--\n\n"),
     binding::method<prepare_arrays<SignalLayout::shared>, Borrow::Shared>(
         "prepare_shared($self, candidate_ids, signals, parameters=None)\n--\n\n"),
     binding::method<prepare_arrays<SignalLayout::per_fold>, Borrow::Shared>(
         "prepare_per_fold($self, candidate_ids, signals, parameters=None)\n--\n\n"),
     binding::method<cancel, Borrow::Shared>("cancel($self)\n--\n\n"),
     binding::method<clear_cancellation, Borrow::Shared>("clear_cancellation($self)\n--\n\n"),
     binding::method<reset, Borrow::Shared>("reset($self)\n--\n\n"),
     binding::method<close, Borrow::Shared>("close($self)\n--\n\n"),
     binding::method<diagnostics, Borrow::Shared>("diagnostics($self)\n--\n\n"),
     binding::property<closed, Borrow::Shared>("closed"),
     binding::property<plan_fingerprint, Borrow::Shared>("plan_fingerprint"),
     binding::property<intent_kind, Borrow::Shared>("intent_kind"),
     binding::property<optimizer_schedule, Borrow::Shared>("optimizer_schedule")});

}  // namespace corvane::batch
