/*
 * Exposes a serial direct-target walk-forward runtime to Python. from_template reads an execution
 * template, a fold table, target options, bar-by-symbol masks, per-symbol constraints and budgets
 * into a TargetWfoPlan, then wraps a TargetWfoRuntime that holds it. The score, audit and prepare
 * methods come in shared and per-fold variants that first turn NumPy target arrays into a prepared
 * batch, and score_prepared and audit_prepared reuse a batch object instead. Every run goes
 * through run_target_batch with the interpreter lock released and returns a metric matrix object.
 * cancel, reset, close and the getters act on the same shared runtime.
 */
#include "module/batch/target_wfo_runtime_class.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/batch/target_wfo_batch_class.hpp"
#include "module/batch/wfo_arguments.hpp"
#include "module/batch/wfo_matrix_class.hpp"
#include "module/binding/record.hpp"
#include "module/market/template_class.hpp"
#include "module/request/target_inputs.hpp"

namespace corvane::py::batch {

using corvane::batch::audit_target_wfo_batch;
using corvane::batch::build_target_wfo_plan;
using corvane::batch::close_target_wfo_runtime;
using corvane::batch::PreparedWfoTargetBatch;
using corvane::batch::reset_target_wfo_runtime;
using corvane::batch::score_target_wfo_batch;
using corvane::batch::target_wfo_market_bytes;
using corvane::batch::target_wfo_plan_bars;
using corvane::batch::target_wfo_plan_symbols;
using corvane::batch::TargetWfoCounters;
using corvane::batch::TargetWfoPlan;
using corvane::batch::TargetWfoPlanInputs;
using corvane::batch::TargetWfoRuntime;
using corvane::batch::WfoBudgets;

namespace {

using binding::ArrayRef;
using binding::Borrow;

// Raised by from_template, before any argument array is read, whenever the budgets ask for a
// worker count other than 1.
inline constexpr const char* kTargetWfoSerialOnly =
    "native target WFO V1 is deliberately serial; workers must be 1 until a bounded parallel target scheduler is "
    "certified";
// Passed to read_folds_argument as the message for a folds array of the wrong shape.
inline constexpr const char* kTargetWfoFoldsShape = "native target WFO folds must have shape (fold_count, 6)";

// ---- from_template ---------------------------------------------------------------------------------

// The argument structs are named apart from the signal runtime's: a template instantiated over a
// member pointer of a struct in an unnamed namespace is merged by name across files by this compiler.
struct TargetFromTemplateArgs {
  // Must be a NativeExecutionTemplateCore object; its execution_template supplies the window that
  // sizes the masks and vectors.
  binding::ObjectRef<market::TemplateObject, Borrow::None> execution_template;
  // Two-dimensional fold table, read by read_folds_argument.
  ArrayRef<std::uint32_t> folds;
  // Raw code, default 0, parsed by parse_direct_target_kind.
  std::uint8_t target_kind;
  // Stored in the inputs as given, with no parse step here.
  std::uint8_t timing;
  // Raw code, default 0, parsed by parse_invalid_target_policy.
  std::uint8_t invalid_target_policy;
  // When None, inputs.admission_policy keeps the value it got from the value-initialized
  // TargetWfoPlanInputs.
  std::optional<std::uint8_t> admission_policy;
  // Bar-by-symbol masks; each may be omitted.
  std::optional<ArrayRef<bool>> tradable;
  std::optional<ArrayRef<bool>> stale;
  // Per-symbol vectors; each may be omitted.
  std::optional<ArrayRef<double>> qty_step;
  std::optional<ArrayRef<double>> min_qty;
  std::optional<ArrayRef<double>> min_notional;
  std::optional<ArrayRef<double>> equity_fraction;
  // Filled by wfo_budget_parameters; its workers value must be 1.
  WfoBudgets budgets;
};

// Every failing step returns nullptr with a Python error set, so no plan is built from partial
// inputs. The order is the worker check, folds, target kind, invalid-target policy, admission
// policy, the two masks and then the four constraint vectors.
PyObject* from_template(PyTypeObject*, TargetFromTemplateArgs& args) {
  if (args.budgets.workers != 1) return binding::raise(domain::value_error(kTargetWfoSerialOnly));
  auto folds = read_folds_argument(args.folds, kTargetWfoFoldsShape);
  if (!folds) return nullptr;
  TargetWfoPlanInputs inputs{};
  inputs.execution_template = args.execution_template->execution_template;
  // Bars come from the template's window and symbols from its market. Example: a 200-bar window
  // over 4 symbols needs 200 by 4 masks and vectors of length 4.
  const std::uint64_t bars = execution::window_bar_count(inputs.execution_template->window);
  const std::uint64_t symbols = inputs.execution_template->window.market->n_symbols;
  auto kind = execution::parse_direct_target_kind(args.target_kind);
  if (!kind) return binding::raise(kind.error());
  auto policy = execution::parse_invalid_target_policy(args.invalid_target_policy);
  if (!policy) return binding::raise(policy.error());
  if (args.admission_policy.has_value()) {
    auto admission = execution::parse_admission_policy(*args.admission_policy);
    if (!admission) return binding::raise(admission.error());
    inputs.admission_policy = *admission;
  }
  // The trailing value is 1 for tradable and 0 for stale.
  auto tradable = request::target_wfo_mask("tradable", bars, symbols, args.tradable, 1);
  if (!tradable) return nullptr;
  auto stale = request::target_wfo_mask("stale", bars, symbols, args.stale, 0);
  if (!stale) return nullptr;
  std::array<std::optional<std::vector<double>>, 4> constraints;
  // names and given must keep the same index order as constraints, because indices 0 to 3 are
  // moved into qty_step, min_qty, min_notional and equity_fraction below.
  const std::array<const char*, 4> names = {"qty_step", "min_qty", "min_notional", "equity_fraction"};
  std::array<request::OptionalArray<double>*, 4> given = {&args.qty_step, &args.min_qty, &args.min_notional,
                                                          &args.equity_fraction};
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    // The trailing value is 1.0 for equity_fraction (index 3) and 0.0 for the other three; the
    // loop stops at the first vector that fails.
    constraints[i] = request::target_wfo_symbol_vector(names[i], symbols, *given[i], i == 3 ? 1.0 : 0.0);
    if (!constraints[i]) return nullptr;
  }
  // Every read has succeeded by this point, so the inputs are filled only once nothing before the
  // plan build can fail.
  inputs.tradable = std::move(*tradable);
  inputs.stale = std::move(*stale);
  inputs.qty_step = std::move(*constraints[0]);
  inputs.min_qty = std::move(*constraints[1]);
  inputs.min_notional = std::move(*constraints[2]);
  inputs.equity_fraction = std::move(*constraints[3]);
  inputs.folds = std::move(*folds);
  inputs.target_kind = *kind;
  inputs.timing = args.timing;
  inputs.invalid_target_policy = *policy;
  inputs.budgets = args.budgets;
  // The plan build can still reject the combined inputs, and the runtime is created only from a
  // built plan.
  auto plan = build_target_wfo_plan(std::move(inputs));
  if (!plan) return binding::raise(plan.error());
  // The runtime holds the plan through a shared_ptr to const, and the object holds the runtime
  // through another shared_ptr.
  auto runtime = std::make_shared<TargetWfoRuntime>(std::make_shared<const TargetWfoPlan>(std::move(*plan)));
  return binding::new_object(kNativeTargetWfoRuntimeV2, TargetWfoRuntimeObject{std::move(runtime)});
}

// An array argument that defaults to None, leaving the std::optional field empty when omitted.
template <auto Field>
auto optional_array_arg(const char* name, int ndim) {
  return binding::array_arg<Field>(name, ndim, binding::none);
}

// ---- score, audit and prepare ----------------------------------------------------------------------

enum class TargetLayout : std::uint8_t { shared = 0, per_fold = 1 };

// Dimension count that the targets argument must have: 3 for shared and 4 for per fold.
constexpr int target_ndim(TargetLayout layout) { return layout == TargetLayout::shared ? 3 : 4; }

// Both preparers check the targets against this runtime's own plan.
std::shared_ptr<const PreparedWfoTargetBatch> prepare(const TargetWfoRuntime& runtime, TargetBatchArrays& arrays,
                                                      TargetLayout layout) {
  return layout == TargetLayout::shared ? prepare_shared_target_batch(*runtime.plan, arrays)
                                        : prepare_per_fold_target_batch(*runtime.plan, arrays);
}

// Runs the batch with the interpreter lock released, holding its own references to the runtime and
// the batch, and wraps the matrix once the lock is back.
PyObject* run_target_batch(const TargetWfoRuntimeObject& self, std::shared_ptr<const PreparedWfoTargetBatch> batch,
                           const std::optional<AuditSelection>& audit) {
  // This local copy and the batch parameter taken by value keep both objects alive while the lock
  // is released.
  std::shared_ptr<TargetWfoRuntime> runtime = self.runtime;
  auto matrix = binding::without_gil([&] {
    auto scored = audit.has_value()
                      ? audit_target_wfo_batch(*runtime, *batch, audit->ids, audit->expected_intent_fingerprint)
                      : score_target_wfo_batch(*runtime, *batch, execution::OutputProfile::score, nullptr);
    // Both references are dropped inside the lambda, so any destruction they cause also runs
    // without the lock.
    runtime.reset();
    batch.reset();
    return scored;
  });
  // The error is raised only after the lock has been taken back.
  if (!matrix) return binding::raise(matrix.error());
  return new_native_wfo_metric_matrix_v2_object(std::move(*matrix));
}

struct TargetArgs {
  // The candidate arrays used by the score_* and prepare_* methods.
  TargetBatchArrays arrays;
};

struct TargetAuditArgs {
  TargetBatchArrays arrays;
  // One-dimensional ids, read together with the fingerprint by read_audit_selection.
  ArrayRef<std::uint64_t> selected_candidate_ids;
  // Points into the Python argument and is read only during the call.
  std::string_view expected_intent_fingerprint;
};

using TargetBatchArgRef = binding::ObjectRef<TargetBatchObject, Borrow::None>;

struct TargetPreparedArgs {
  // A NativeWfoPreparedTargetBatchV1 object, such as one returned by prepare_shared or
  // prepare_per_fold.
  TargetBatchArgRef batch;
};

struct TargetAuditPreparedArgs {
  TargetBatchArgRef batch;
  ArrayRef<std::uint64_t> selected_candidate_ids;
  std::string_view expected_intent_fingerprint;
};

template <TargetLayout L>
PyObject* score_arrays(const TargetWfoRuntimeObject& self, TargetArgs& args) {
  // A null prepared batch means the shape, layout or build step has already set the error.
  auto prepared = prepare(*self.runtime, args.arrays, L);
  return prepared ? run_target_batch(self, std::move(prepared), std::nullopt) : nullptr;
}

// The payload's shared_ptr is copied into run_target_batch's parameter, so the run holds its own
// reference, and no arrays are read or copied.
PyObject* score_prepared(const TargetWfoRuntimeObject& self, TargetPreparedArgs& args) {
  return run_target_batch(self, args.batch->batch, std::nullopt);
}

template <TargetLayout L>
PyObject* audit_arrays(const TargetWfoRuntimeObject& self, TargetAuditArgs& args) {
  // The targets are prepared before the selection is read, so a shape error is reported ahead of a
  // bad selection.
  auto prepared = prepare(*self.runtime, args.arrays, L);
  if (!prepared) return nullptr;
  auto audit = read_audit_selection(args.selected_candidate_ids, args.expected_intent_fingerprint);
  return audit ? run_target_batch(self, std::move(prepared), audit) : nullptr;
}

PyObject* audit_prepared(const TargetWfoRuntimeObject& self, TargetAuditPreparedArgs& args) {
  // Only the selection is read; the batch is reused as prepared.
  auto audit = read_audit_selection(args.selected_candidate_ids, args.expected_intent_fingerprint);
  return audit ? run_target_batch(self, args.batch->batch, audit) : nullptr;
}

template <TargetLayout L>
PyObject* prepare_arrays(const TargetWfoRuntimeObject& self, TargetArgs& args) {
  // The returned batch object can be passed to score_prepared or audit_prepared to avoid copying
  // the arrays again.
  auto prepared = prepare(*self.runtime, args.arrays, L);
  return prepared ? new_native_wfo_prepared_target_batch_v1_object(std::move(prepared)) : nullptr;
}

// Groups the candidate_ids (one dimension) and targets arguments into the TargetBatchArrays member
// named by Arrays, taking the targets' dimension count from the layout.
template <auto Arrays, TargetLayout L>
auto candidate_arrays() {
  return binding::group<binding::detail::ArgsOf<Arrays>>(
      {binding::array_arg<Arrays, &TargetBatchArrays::candidate_ids>("candidate_ids", 1),
       binding::array_arg<Arrays, &TargetBatchArrays::targets>("targets", target_ndim(L))});
}

// Score and prepare take the same two array arguments, and audit adds the selection arguments
// after them.
template <TargetLayout L>
binding::Member score_method(const char* name) {
  return binding::method<score_arrays<L>, Borrow::Shared>(name, {candidate_arrays<&TargetArgs::arrays, L>()});
}

template <TargetLayout L>
binding::Member prepare_method(const char* name) {
  return binding::method<prepare_arrays<L>, Borrow::Shared>(name, {candidate_arrays<&TargetArgs::arrays, L>()});
}

template <TargetLayout L>
binding::Member audit_method(const char* name) {
  return binding::method<audit_arrays<L>, Borrow::Shared>(
      name, {candidate_arrays<&TargetAuditArgs::arrays, L>(),
             binding::array_arg<&TargetAuditArgs::selected_candidate_ids>("selected_candidate_ids", 1),
             binding::arg<&TargetAuditArgs::expected_intent_fingerprint>("expected_intent_fingerprint")});
}

// ---- lifecycle -------------------------------------------------------------------------------------

PyObject* cancel(const TargetWfoRuntimeObject& self) {
  // Stores into the runtime's atomic flag and returns at once without waiting for a run;
  // clear_cancellation stores false into the same flag.
  self.runtime->cancel.store(true);
  Py_RETURN_NONE;
}

PyObject* clear_cancellation(const TargetWfoRuntimeObject& self) {
  self.runtime->cancel.store(false);
  Py_RETURN_NONE;
}

// Any failure reported by reset or close becomes the Python exception; otherwise the method
// returns None.
PyObject* reset(const TargetWfoRuntimeObject& self) {
  auto done = reset_target_wfo_runtime(*self.runtime);
  if (!done) return binding::raise(done.error());
  Py_RETURN_NONE;
}

PyObject* close(const TargetWfoRuntimeObject& self) {
  auto done = close_target_wfo_runtime(*self.runtime);
  if (!done) return binding::raise(done.error());
  Py_RETURN_NONE;
}

// ---- getters and diagnostics -----------------------------------------------------------------------

PyObject* closed(const TargetWfoRuntimeObject& self) { return binding::to_python(self.runtime->closed.load()); }

// Hex text of the plan fingerprint, formatted on each read.
PyObject* plan_fingerprint(const TargetWfoRuntimeObject& self) {
  return binding::to_python(fingerprint_hex(self.runtime->plan->fingerprint));
}

// The name of the plan's target kind rather than its code.
PyObject* target_kind(const TargetWfoRuntimeObject& self) {
  return binding::to_python(execution::direct_target_kind_name(self.runtime->plan->target_kind));
}

// The raw timing byte kept in the plan, whereas diagnostics reports a fixed timing name.
PyObject* timing(const TargetWfoRuntimeObject& self) { return binding::to_python(self.runtime->plan->timing); }

// The runtime's state as diagnostics reports it, read once.
struct TargetWfoDiagnostics {
  // diagnostics fills this struct positionally, so members must stay in the same order as its
  // initializer values. This first member is filled with the constant 1.
  std::uint64_t runtime_version;
  std::string plan_fingerprint;
  const char* target_kind;
  // This member and invalid_target_policy are filled from fixed enum values, not from the plan.
  const char* target_timing;
  const char* invalid_target_policy;
  std::uint64_t bars;
  std::uint64_t symbols;
  std::uint64_t fold_count;
  std::uint64_t market_bytes;
  // Filled with the constant 1, and worker_pool_creations with the constant 0.
  std::uint64_t worker_count;
  std::uint64_t worker_pool_creations;
  TargetWfoCounters counters;
  std::uint64_t worker_generation;
  WfoBudgets budgets;
  // Filled with true.
  bool native_target_no_order_arena;
  bool closed;
};

using Diagnostics = TargetWfoDiagnostics;

// Twenty-one keys. The counters and budgets members are flattened into top-level keys such as
// score_batches and max_bars.
constexpr std::array kDiagnosticsFields{
    binding::field<&Diagnostics::runtime_version>("runtime_version"),
    binding::field<&Diagnostics::plan_fingerprint>("plan_fingerprint"),
    binding::field<&Diagnostics::target_kind>("target_kind"),
    binding::field<&Diagnostics::target_timing>("target_timing"),
    binding::field<&Diagnostics::invalid_target_policy>("invalid_target_policy"),
    binding::field<&Diagnostics::bars>("bars"),
    binding::field<&Diagnostics::symbols>("symbols"),
    binding::field<&Diagnostics::fold_count>("fold_count"),
    binding::field<&Diagnostics::market_bytes>("market_bytes"),
    binding::field<&Diagnostics::worker_count>("worker_count"),
    binding::field<&Diagnostics::worker_pool_creations>("worker_pool_creations"),
    binding::field<&Diagnostics::counters, &TargetWfoCounters::score_batches>("score_batches"),
    binding::field<&Diagnostics::counters, &TargetWfoCounters::audit_batches>("audit_batches"),
    binding::field<&Diagnostics::counters, &TargetWfoCounters::completed_tasks>("completed_tasks"),
    binding::field<&Diagnostics::worker_generation>("worker_generation"),
    binding::field<&Diagnostics::budgets, &WfoBudgets::max_bars>("max_bars"),
    binding::field<&Diagnostics::budgets, &WfoBudgets::max_wall_time_ms>("max_wall_time_ms"),
    binding::field<&Diagnostics::budgets, &WfoBudgets::max_native_memory_bytes>("max_native_memory_bytes"),
    binding::field<&Diagnostics::budgets, &WfoBudgets::max_workers>("max_workers"),
    binding::field<&Diagnostics::native_target_no_order_arena>("native_target_no_order_arena"),
    binding::field<&Diagnostics::closed>("closed"),
};

PyObject* diagnostics(const TargetWfoRuntimeObject& self) {
  TargetWfoRuntime& runtime = *self.runtime;
  // The counters are snapshotted once, so all three counter keys come from the same read.
  const TargetWfoCounters counters = snapshot_target_wfo_counters(runtime);
  const TargetWfoPlan& plan = *runtime.plan;
  // Positional aggregate initialization in TargetWfoDiagnostics member order. Example: the eighth
  // value, plan.folds->size(), fills fold_count.
  const Diagnostics state{1,
                          fingerprint_hex(plan.fingerprint),
                          execution::direct_target_kind_name(plan.target_kind),
                          execution::target_timing_name(execution::TargetTiming::close_target_v2_same_close),
                          execution::invalid_target_policy_name(execution::InvalidTargetPolicy::reject_run),
                          target_wfo_plan_bars(plan),
                          target_wfo_plan_symbols(plan),
                          plan.folds->size(),
                          target_wfo_market_bytes(plan),
                          1,
                          0,
                          counters,
                          runtime.worker_generation.load(),
                          plan.budgets,
                          true,
                          runtime.closed.load()};
  return binding::fields_dict(kDiagnosticsFields, state);
}

}  // namespace

// from_template is a class method that requires template and folds. Its target_kind and
// invalid_target_policy default to 0, and the admission policy and every optional array default to
// None. The shared and per-fold score, audit and prepare methods sit beside the prepared-batch
// forms of score and audit, followed by the lifecycle methods and four properties.
const binding::ClassDef kNativeTargetWfoRuntimeV2 = binding::define_class<TargetWfoRuntimeObject>(
    {.name = "NativeTargetWfoRuntimeV2",
     .module = binding::ModulePart::Module,
     .doc = "Typed direct-target WFO runtime. It is intentionally distinct from the\n"
            "Strategy-IR runtime: a target matrix is already a research-level execution\n"
            "intent, and lowering it to signal or generic commands would introduce a\n"
            "second accounting authority."},
    {binding::class_method<from_template>(
         "from_template",
         {binding::object_arg<&TargetFromTemplateArgs::execution_template>("template",
                                                                           market::kNativeExecutionTemplateCore),
          binding::array_arg<&TargetFromTemplateArgs::folds>("folds", 2),
          binding::arg<&TargetFromTemplateArgs::target_kind>("target_kind", std::uint8_t{0}),
          binding::arg<&TargetFromTemplateArgs::timing>("timing", binding::elided(std::uint8_t{0})),
          binding::arg<&TargetFromTemplateArgs::invalid_target_policy>("invalid_target_policy", std::uint8_t{0}),
          binding::arg<&TargetFromTemplateArgs::admission_policy>("admission_policy", binding::none),
          optional_array_arg<&TargetFromTemplateArgs::tradable>("tradable", 2),
          optional_array_arg<&TargetFromTemplateArgs::stale>("stale", 2),
          optional_array_arg<&TargetFromTemplateArgs::qty_step>("qty_step", 1),
          optional_array_arg<&TargetFromTemplateArgs::min_qty>("min_qty", 1),
          optional_array_arg<&TargetFromTemplateArgs::min_notional>("min_notional", 1),
          optional_array_arg<&TargetFromTemplateArgs::equity_fraction>("equity_fraction", 1),
          wfo_budget_parameters<&TargetFromTemplateArgs::budgets>()}),
     score_method<TargetLayout::shared>("score_shared"), score_method<TargetLayout::per_fold>("score_per_fold"),
     binding::method<score_prepared, Borrow::Shared>(
         "score_prepared", {binding::object_arg<&TargetPreparedArgs::batch>("batch", kNativeWfoPreparedTargetBatchV1)}),
     audit_method<TargetLayout::shared>("audit_shared"), audit_method<TargetLayout::per_fold>("audit_per_fold"),
     binding::method<audit_prepared, Borrow::Shared>(
         "audit_prepared",
         {binding::object_arg<&TargetAuditPreparedArgs::batch>("batch", kNativeWfoPreparedTargetBatchV1),
          binding::array_arg<&TargetAuditPreparedArgs::selected_candidate_ids>("selected_candidate_ids", 1),
          binding::arg<&TargetAuditPreparedArgs::expected_intent_fingerprint>("expected_intent_fingerprint")}),
     prepare_method<TargetLayout::shared>("prepare_shared"), prepare_method<TargetLayout::per_fold>("prepare_per_fold"),
     binding::method<reset, Borrow::Shared>("reset"), binding::method<cancel, Borrow::Shared>("cancel"),
     binding::method<clear_cancellation, Borrow::Shared>("clear_cancellation"),
     binding::method<close, Borrow::Shared>("close"), binding::method<diagnostics, Borrow::Shared>("diagnostics"),
     binding::property<closed, Borrow::Shared>("closed"),
     binding::property<plan_fingerprint, Borrow::Shared>("plan_fingerprint"),
     binding::property<target_kind, Borrow::Shared>("target_kind"),
     binding::property<timing, Borrow::Shared>("timing")});

}  // namespace corvane::py::batch
