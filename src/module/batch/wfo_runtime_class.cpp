/*
 * Binds the persistent walk-forward runtime to Python. from_template builds a plan and a worker
 * pool from a template, a strategy program and a folds array, and the instance then scores, audits
 * or prepares signal batches against that pool. Every array-taking call first turns its arrays
 * into a prepared batch for the pool's plan. That batch is either shared across folds, with
 * two-dimensional signals, or per fold, with three. Score and audit calls then run the coordinator
 * without the interpreter lock and wrap the result as a NativeWfoMetricMatrixV2. The pool is held
 * through a shared_ptr, and cancel, reset, close, the getters and diagnostics all act on that same
 * pool.
 */
#include "module/batch/wfo_runtime_class.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/wfo_coordinator.hpp"
#include "module/batch/wfo_arguments.hpp"
#include "module/batch/wfo_matrix_class.hpp"
#include "module/batch/wfo_signal_batch_class.hpp"
#include "module/binding/record.hpp"
#include "module/market/strategy_program.hpp"
#include "module/market/template_class.hpp"

namespace corvane::py::batch {

using corvane::batch::audit_wfo_batch;
using corvane::batch::close_wfo_runtime;
using corvane::batch::kWfoFoldsShape;
using corvane::batch::plan_wfo_runtime;
using corvane::batch::PreparedWfoSignalBatch;
using corvane::batch::reset_wfo_runtime;
using corvane::batch::score_wfo_batch;
using corvane::batch::spawn_wfo_worker_pool;
using corvane::batch::wfo_counters_snapshot;
using corvane::batch::wfo_intent_kind_name;
using corvane::batch::wfo_market_bytes;
using corvane::batch::wfo_optimizer_schedule_name;
using corvane::batch::wfo_plan_bars;
using corvane::batch::WfoBudgets;
using corvane::batch::WfoCounters;
using corvane::batch::WfoPlan;
using corvane::batch::WfoPlanArguments;
using corvane::batch::WfoWorkerPool;

namespace {

using binding::ArrayRef;
using binding::Borrow;

// ---- from_template ---------------------------------------------------------------------------------

struct FromTemplateArgs {
  binding::ObjectRef<market::TemplateObject, Borrow::None> execution_template;
  market::ProgramRef program;
  ArrayRef<std::uint32_t> folds;
  std::string_view intent_kind;
  std::string_view optimizer_schedule;
  // Filled by wfo_budget_parameters, so omitted budgets take the defaults listed there.
  WfoBudgets budgets;
};

// Steps run in the order folds, plan, pool, and each failure returns nullptr before the next step.
// A bad folds array never reaches plan_wfo_runtime, and a failed plan never spawns a pool.
PyObject* from_template(PyTypeObject*, FromTemplateArgs& args) {
  auto folds = read_folds_argument(args.folds, kWfoFoldsShape);
  if (!folds) return nullptr;
  // The program is copy-constructed into a new const shared instance, so the plan keeps its own
  // program separate from the Python program object.
  auto plan = plan_wfo_runtime(WfoPlanArguments{
      .execution_template = args.execution_template->execution_template,
      .program = std::make_shared<const strategy_ir::StrategyProgram>(*args.program),
      .folds = std::move(*folds),
      .intent_kind = args.intent_kind,
      .optimizer_schedule = args.optimizer_schedule,
      .budgets = args.budgets,
  });
  if (!plan) return binding::raise(plan.error());
  auto pool = spawn_wfo_worker_pool(std::move(*plan));
  if (!pool) return binding::raise(pool.error());
  // The pool is moved into a shared_ptr so that run_wfo_batch can take an extra reference of its
  // own while a batch runs.
  return binding::new_object(kNativeWfoRuntimeV2, WfoRuntimeObject{std::shared_ptr<WfoWorkerPool>(std::move(*pool))});
}

// ---- score, audit and prepare ----------------------------------------------------------------------

enum class SignalLayout : std::uint8_t { shared = 0, per_fold = 1 };

// The value sets the ndim the signals argument must have: shared batches are two-dimensional and
// per-fold batches add a third axis.
constexpr int signal_ndim(SignalLayout layout) { return layout == SignalLayout::shared ? 2 : 3; }

std::shared_ptr<const PreparedWfoSignalBatch> prepare(const WfoWorkerPool& pool, SignalBatchArrays& arrays,
                                                      SignalLayout layout) {
  // Both preparers build against the pool's plan. Callers treat an empty pointer as an error
  // already raised and return nullptr at once.
  return layout == SignalLayout::shared ? prepare_shared_signal_batch(*pool.plan, arrays)
                                        : prepare_per_fold_signal_batch(*pool.plan, arrays);
}

// Runs the coordinator with the interpreter lock released, holding its own references to the pool
// and the batch, and wraps the matrix once the lock is back.
PyObject* run_wfo_batch(const WfoRuntimeObject& self, std::shared_ptr<const PreparedWfoSignalBatch> prepared,
                        const std::optional<AuditSelection>& audit) {
  // This reference belongs to the call alone, so the pool stays alive for the lock-free run
  // without relying on the Python object's reference.
  std::shared_ptr<WfoWorkerPool> pool = self.pool;
  auto matrix = binding::without_gil([&] {
    // A selection means audit_wfo_batch reruns its ids against the expected intent fingerprint.
    // Without one, the batch is scored with the score output profile and no selection.
    auto scored = audit.has_value()
                      ? audit_wfo_batch(*pool, std::move(prepared), audit->ids, audit->expected_intent_fingerprint)
                      : score_wfo_batch(*pool, std::move(prepared), execution::OutputProfile::score, std::nullopt);
    // The call's reference is dropped before the lock is taken back, so if it is the last one, the
    // pool is torn down without holding the interpreter lock.
    pool.reset();
    return scored;
  });
  // Coordinator errors are raised only here, once the lock is held again, because raising touches
  // Python state.
  if (!matrix) return binding::raise(matrix.error());
  return new_native_wfo_metric_matrix_v2_object(std::move(*matrix));
}

struct SignalArgs {
  SignalBatchArrays arrays;
};

// Audit calls take the batch arrays plus the ids to rerun and the intent fingerprint they expect.
struct AuditArgs {
  SignalBatchArrays arrays;
  ArrayRef<std::uint64_t> selected_candidate_ids;
  std::string_view expected_intent_fingerprint;
};

using SignalBatchArgRef = binding::ObjectRef<SignalBatchObject, Borrow::None>;

// The prepared forms take an already prepared batch object in place of arrays, so preparation is
// skipped.
struct PreparedArgs {
  SignalBatchArgRef batch;
};

struct AuditPreparedArgs {
  SignalBatchArgRef batch;
  ArrayRef<std::uint64_t> selected_candidate_ids;
  std::string_view expected_intent_fingerprint;
};

template <SignalLayout L>
PyObject* score_arrays(const WfoRuntimeObject& self, SignalArgs& args) {
  // Preparation runs with the interpreter lock still held; only the run inside run_wfo_batch
  // releases it.
  auto prepared = prepare(*self.pool, args.arrays, L);
  return prepared ? run_wfo_batch(self, std::move(prepared), std::nullopt) : nullptr;
}

PyObject* score_prepared(const WfoRuntimeObject& self, PreparedArgs& args) {
  // The batch pointer is shared with the Python batch object, so one prepared batch can be scored
  // again and again without being rebuilt.
  return run_wfo_batch(self, args.batch->batch, std::nullopt);
}

template <SignalLayout L>
PyObject* audit_arrays(const WfoRuntimeObject& self, AuditArgs& args) {
  // Arrays are prepared before the selection is read, so an invalid signal batch is reported ahead
  // of a bad id array or fingerprint.
  auto prepared = prepare(*self.pool, args.arrays, L);
  if (!prepared) return nullptr;
  auto audit = read_audit_selection(args.selected_candidate_ids, args.expected_intent_fingerprint);
  return audit ? run_wfo_batch(self, std::move(prepared), audit) : nullptr;
}

PyObject* audit_prepared(const WfoRuntimeObject& self, AuditPreparedArgs& args) {
  // Only the selection has to be read here; the batch was validated when it was prepared.
  auto audit = read_audit_selection(args.selected_candidate_ids, args.expected_intent_fingerprint);
  return audit ? run_wfo_batch(self, args.batch->batch, audit) : nullptr;
}

template <SignalLayout L>
PyObject* prepare_arrays(const WfoRuntimeObject& self, SignalArgs& args) {
  auto prepared = prepare(*self.pool, args.arrays, L);
  // Instead of running, the batch is handed back to Python for later score_prepared or
  // audit_prepared calls.
  return prepared ? new_native_wfo_prepared_signal_batch_v2_object(std::move(prepared)) : nullptr;
}

// The candidate arrays of the methods over arrays; `parameters` comes last in audits, after the audit's own.
template <auto Arrays, SignalLayout L>
auto candidate_arrays() {
  // candidate_ids must be one-dimensional, and the rank required of signals depends on the layout.
  return binding::group<binding::detail::ArgsOf<Arrays>>(
      {binding::array_arg<Arrays, &SignalBatchArrays::candidate_ids>("candidate_ids", 1),
       binding::array_arg<Arrays, &SignalBatchArrays::signals>("signals", signal_ndim(L))});
}

template <auto Arrays>
auto parameters_arg() {
  // The parameters array is two-dimensional and defaults to None, so callers may leave it out.
  return binding::array_arg<Arrays, &SignalBatchArrays::parameters>("parameters", 2, binding::none);
}

template <SignalLayout L>
binding::Member score_method(const char* name) {
  return binding::method<score_arrays<L>, Borrow::Shared>(
      name, {candidate_arrays<&SignalArgs::arrays, L>(), parameters_arg<&SignalArgs::arrays>()});
}

template <SignalLayout L>
binding::Member prepare_method(const char* name) {
  return binding::method<prepare_arrays<L>, Borrow::Shared>(
      name, {candidate_arrays<&SignalArgs::arrays, L>(), parameters_arg<&SignalArgs::arrays>()});
}

template <SignalLayout L>
binding::Member audit_method(const char* name) {
  // The Python order of an audit's arguments is candidate_ids, signals, selected_candidate_ids,
  // expected_intent_fingerprint, parameters.
  return binding::method<audit_arrays<L>, Borrow::Shared>(
      name, {candidate_arrays<&AuditArgs::arrays, L>(),
             binding::array_arg<&AuditArgs::selected_candidate_ids>("selected_candidate_ids", 1),
             binding::arg<&AuditArgs::expected_intent_fingerprint>("expected_intent_fingerprint"),
             parameters_arg<&AuditArgs::arrays>()});
}

// ---- lifecycle -------------------------------------------------------------------------------------

PyObject* cancel(const WfoRuntimeObject& self) {
  // Only stores true in the pool's atomic cancel flag and returns at once. Because the flag lives
  // on the pool, a batch running on the same pool can observe it.
  self.pool->cancel->store(true);
  Py_RETURN_NONE;
}

PyObject* clear_cancellation(const WfoRuntimeObject& self) {
  // Stores false in the same flag; nothing else here clears it.
  self.pool->cancel->store(false);
  Py_RETURN_NONE;
}

PyObject* reset(const WfoRuntimeObject& self) {
  // Success returns None; a failure from reset_wfo_runtime becomes a Python exception.
  auto done = reset_wfo_runtime(*self.pool);
  if (!done) return binding::raise(done.error());
  Py_RETURN_NONE;
}

PyObject* close(const WfoRuntimeObject& self) {
  // Same shape as reset: errors from close_wfo_runtime are raised, and the closed property reads
  // the pool's flag afterwards.
  auto done = close_wfo_runtime(*self.pool);
  if (!done) return binding::raise(done.error());
  Py_RETURN_NONE;
}

// ---- getters and diagnostics -----------------------------------------------------------------------

PyObject* closed(const WfoRuntimeObject& self) { return binding::to_python(self.pool->closed.load()); }

// Each getter reads the plan through the pool on every access; no value is stored on the Python
// object.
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
  // diagnostics always fills this with 2.
  std::uint64_t runtime_version;
  std::string plan_fingerprint;
  std::string_view intent_kind;
  std::string_view optimizer_schedule;
  std::uint64_t bars;
  std::uint64_t fold_count;
  std::uint64_t market_bytes;
  // Filled from one snapshot call, so all the counter fields in the dictionary come from the same
  // read.
  WfoCounters counters;
  std::uint64_t worker_generation;
  // Only four of the budgets are reported: max_bars, max_wall_time_ms, max_native_memory_bytes and
  // max_workers.
  WfoBudgets budgets;
  bool closed;
};

using Diagnostics = WfoRuntimeDiagnostics;

// Dictionary order follows this table, not the struct. For example, worker_tasks comes from the
// counters but is listed after the budgets.
constexpr std::array kDiagnosticsFields{
    binding::field<&Diagnostics::runtime_version>("runtime_version"),
    binding::field<&Diagnostics::plan_fingerprint>("plan_fingerprint"),
    binding::field<&Diagnostics::intent_kind>("intent_kind"),
    binding::field<&Diagnostics::optimizer_schedule>("optimizer_schedule"),
    binding::field<&Diagnostics::bars>("bars"),
    binding::field<&Diagnostics::fold_count>("fold_count"),
    binding::field<&Diagnostics::market_bytes>("market_bytes"),
    binding::field<&Diagnostics::counters, &WfoCounters::worker_pool_creations>("worker_pool_creations"),
    binding::field<&Diagnostics::counters, &WfoCounters::score_batches>("score_batches"),
    binding::field<&Diagnostics::counters, &WfoCounters::audit_batches>("audit_batches"),
    binding::field<&Diagnostics::counters, &WfoCounters::completed_tasks>("completed_tasks"),
    binding::field<&Diagnostics::counters, &WfoCounters::canceled_tasks>("canceled_tasks"),
    binding::field<&Diagnostics::counters, &WfoCounters::poison_recoveries>("poison_recoveries"),
    binding::field<&Diagnostics::worker_generation>("worker_generation"),
    binding::field<&Diagnostics::budgets, &WfoBudgets::max_bars>("max_bars"),
    binding::field<&Diagnostics::budgets, &WfoBudgets::max_wall_time_ms>("max_wall_time_ms"),
    binding::field<&Diagnostics::budgets, &WfoBudgets::max_native_memory_bytes>("max_native_memory_bytes"),
    binding::field<&Diagnostics::budgets, &WfoBudgets::max_workers>("max_workers"),
    binding::field<&Diagnostics::counters, &WfoCounters::worker_tasks>("worker_tasks"),
    binding::field<&Diagnostics::closed>("closed"),
};

PyObject* diagnostics(const WfoRuntimeObject& self) {
  const WfoWorkerPool& pool = *self.pool;
  const WfoPlan& plan = *pool.plan;
  // This is a positional aggregate, so its values must follow the member order of
  // WfoRuntimeDiagnostics; reordering the struct silently shifts them.
  const Diagnostics state{2,
                          fingerprint_hex(plan.fingerprint),
                          wfo_intent_kind_name(plan.intent_kind),
                          wfo_optimizer_schedule_name(plan.optimizer_schedule),
                          wfo_plan_bars(plan),
                          plan.folds->size(),
                          wfo_market_bytes(plan),
                          wfo_counters_snapshot(pool),
                          pool.worker_generation.load(),
                          plan.budgets,
                          pool.closed.load()};
  // The dictionary is built from the local snapshot, so it stays fixed even if the pool changes
  // afterwards.
  return binding::fields_dict(kDiagnosticsFields, state);
}

}  // namespace

// The template and program arguments must be the native core classes named here, and the prepared
// methods accept only NativeWfoPreparedSignalBatchV2 objects.
const binding::ClassDef kNativeWfoRuntimeV2 = binding::define_class<WfoRuntimeObject>(
    {.name = "NativeWfoRuntimeV2",
     .module = binding::ModulePart::Module,
     .doc = "Persistent native walk-forward runtime. One instance owns an immutable template, causal fold\n"
            "views and a reusable native worker pool. V2 accepts only bounded strategy-IR signal batches;\n"
            "generic Python callbacks and portfolio or package targets fail at construction rather than\n"
            "silently taking a compatibility path."},
    {binding::class_method<from_template>(
         "from_template",
         {binding::object_arg<&FromTemplateArgs::execution_template>("template", market::kNativeExecutionTemplateCore),
          binding::object_arg<&FromTemplateArgs::program>("program", market::kNativeStrategyProgramCore),
          binding::array_arg<&FromTemplateArgs::folds>("folds", 2),
          binding::arg<&FromTemplateArgs::intent_kind>("intent_kind", "strategy_ir_signal_target_v1"),
          binding::arg<&FromTemplateArgs::optimizer_schedule>("optimizer_schedule", "certified_sequential_v1"),
          wfo_budget_parameters<&FromTemplateArgs::budgets>()}),
     score_method<SignalLayout::shared>("score_shared"), score_method<SignalLayout::per_fold>("score_per_fold"),
     binding::method<score_prepared, Borrow::Shared>(
         "score_prepared", {binding::object_arg<&PreparedArgs::batch>("batch", kNativeWfoPreparedSignalBatchV2)}),
     audit_method<SignalLayout::shared>("audit_shared"), audit_method<SignalLayout::per_fold>("audit_per_fold"),
     binding::method<audit_prepared, Borrow::Shared>(
         "audit_prepared",
         {binding::object_arg<&AuditPreparedArgs::batch>("batch", kNativeWfoPreparedSignalBatchV2),
          binding::array_arg<&AuditPreparedArgs::selected_candidate_ids>("selected_candidate_ids", 1),
          binding::arg<&AuditPreparedArgs::expected_intent_fingerprint>("expected_intent_fingerprint")}),
     prepare_method<SignalLayout::shared>("prepare_shared"), prepare_method<SignalLayout::per_fold>("prepare_per_fold"),
     binding::method<cancel, Borrow::Shared>("cancel"),
     binding::method<clear_cancellation, Borrow::Shared>("clear_cancellation"),
     binding::method<reset, Borrow::Shared>("reset"), binding::method<close, Borrow::Shared>("close"),
     binding::method<diagnostics, Borrow::Shared>("diagnostics"), binding::property<closed, Borrow::Shared>("closed"),
     binding::property<plan_fingerprint, Borrow::Shared>("plan_fingerprint"),
     binding::property<intent_kind, Borrow::Shared>("intent_kind"),
     binding::property<optimizer_schedule, Borrow::Shared>("optimizer_schedule")});

}  // namespace corvane::py::batch
