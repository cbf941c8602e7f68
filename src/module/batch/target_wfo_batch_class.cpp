/*
 * Checks the candidate ids and target matrix of one target walk-forward call and copies them into
 * an immutable PreparedWfoTargetBatch. It also wraps such a batch as a frozen Python object. Both
 * public preparers go through prepare_target_batch, and they differ only in whether the targets
 * carry a leading fold dimension. The batch sits behind a shared_ptr to const, so the Python
 * object and any run handed that pointer share one allocation, and the getters only read through
 * it.
 */
#include "module/batch/target_wfo_batch_class.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module/batch/wfo_arguments.hpp"
#include "module/binding/record.hpp"

namespace corvane::py::batch {

using corvane::batch::fingerprint_hex;
using corvane::batch::prepare_wfo_target_batch;
using corvane::batch::PreparedWfoTargetBatch;
using corvane::batch::target_wfo_plan_bars;
using corvane::batch::target_wfo_plan_symbols;
using corvane::batch::TargetWfoPlan;

namespace {

using binding::Borrow;

// The targets' shape, leading with the fold count for a per-fold batch, must be the plan's.
bool targets_match(const TargetWfoPlan& plan, const binding::ArrayRef<double>& targets, std::uint64_t candidates,
                   bool per_fold) {
  // Offset of the candidates dimension: 0 for (candidates, bars, symbols) and 1 for (folds,
  // candidates, bars, symbols). Example: a per-fold plan with 3 folds, 200 bars and 4 symbols
  // accepts 50 candidates only as shape (3, 50, 200, 4).
  const int first = per_fold ? 1 : 0;
  // The fold count is compared only in the per-fold case, and && stops at the first mismatched
  // dimension.
  return (!per_fold || dim_of(targets, 0) == plan.folds->size()) && dim_of(targets, first) == candidates &&
         dim_of(targets, first + 1) == target_wfo_plan_bars(plan) &&
         dim_of(targets, first + 2) == target_wfo_plan_symbols(plan);
}

std::shared_ptr<const PreparedWfoTargetBatch> prepare_target_batch(const TargetWfoPlan& plan, TargetBatchArrays& arrays,
                                                                   bool per_fold) {
  // A failed id copy has already set the Python error.
  auto ids = copy_candidate_ids(arrays.candidate_ids);
  if (!ids) return nullptr;
  // The candidate count checked is the number of ids copied, so targets with a different candidate
  // dimension are refused with the layout-specific shape message.
  if (!targets_match(plan, arrays.targets, ids->size(), per_fold)) {
    binding::raise(domain::value_error(per_fold ? kTargetWfoPerFoldTargetsShape : kTargetWfoSharedTargetsShape));
    return nullptr;
  }
  // The layout check runs only after the shape has matched.
  if (!binding::check_layout(arrays.targets)) return nullptr;
  const int first = per_fold ? 1 : 0;
  // A shared batch counts as a single fold.
  const std::uint64_t fold_count = per_fold ? dim_of(arrays.targets, 0) : 1;
  std::vector<double> targets;
  // Copies the whole target array into a native vector, which is then moved into
  // prepare_wfo_target_batch.
  arrays.targets.copy_to(targets);
  // Bars and symbols are read off the array, whose dimensions targets_match has already tied to
  // the plan's values.
  auto batch = prepare_wfo_target_batch(std::move(*ids), std::move(targets), dim_of(arrays.targets, first + 1),
                                        dim_of(arrays.targets, first + 2), fold_count, per_fold);
  if (!batch) {
    binding::raise(batch.error());
    return nullptr;
  }
  // The built batch is moved into a shared_ptr to const, so it cannot be changed after this point.
  return std::make_shared<const PreparedWfoTargetBatch>(std::move(*batch));
}

// ---- the class -------------------------------------------------------------------------------------

using Batch = TargetBatchObject;

// The attributes; the getters read this one table.
constexpr std::array kTargetBatchFields{
    binding::computed<Batch>(
        "rows", [](const Batch& s) { return binding::to_python(s.batch->rows); }, "rows"),
    binding::computed<Batch>(
        "bars", [](const Batch& s) { return binding::to_python(s.batch->bars); }, "bars"),
    binding::computed<Batch>(
        "symbols", [](const Batch& s) { return binding::to_python(s.batch->symbols); }, "symbols"),
    binding::computed<Batch>(
        "fold_count", [](const Batch& s) { return binding::to_python(s.batch->fold_count); }, "fold_count"),
    binding::computed<Batch>(
        "per_fold", [](const Batch& s) { return binding::to_python(s.batch->per_fold); }, "per_fold"),
    binding::computed<Batch>(
        "intent_fingerprint",
        [](const Batch& s) { return binding::to_python(fingerprint_hex(s.batch->intent_fingerprint)); },
        "intent_fingerprint"),
    binding::computed<Batch>(
        "intent_ingest_bytes", [](const Batch& s) { return binding::to_python(s.batch->intent_ingest_bytes); },
        "intent_ingest_bytes"),
};

}  // namespace

// Targets here carry no fold dimension, and the batch gets a fold count of 1.
std::shared_ptr<const PreparedWfoTargetBatch> prepare_shared_target_batch(const TargetWfoPlan& plan,
                                                                          TargetBatchArrays& arrays) {
  return prepare_target_batch(plan, arrays, false);
}

// Targets lead with one slice per plan fold.
std::shared_ptr<const PreparedWfoTargetBatch> prepare_per_fold_target_batch(const TargetWfoPlan& plan,
                                                                            TargetBatchArrays& arrays) {
  return prepare_target_batch(plan, arrays, true);
}

// Moves the shared_ptr into the payload, making the object one more owner of the batch.
PyObject* new_native_wfo_prepared_target_batch_v1_object(std::shared_ptr<const PreparedWfoTargetBatch> batch) {
  return binding::new_object(kNativeWfoPreparedTargetBatchV1, TargetBatchObject{std::move(batch)});
}

// A frozen class whose only members are the seven getters of kTargetBatchFields, each reading
// through the payload's batch pointer.
const binding::ClassDef kNativeWfoPreparedTargetBatchV1 = binding::define_class<TargetBatchObject>(
    {.name = "NativeWfoPreparedTargetBatchV1",
     .module = binding::ModulePart::Module,
     .doc = "Immutable, natively owned C++ direct-target WFO ingress. Creating it is the only\n"
            "candidate-tape boundary for the target route; score and audit borrow its native allocation\n"
            "and never compile a command tape or recreate Python target objects.",
     .frozen = true},
    {binding::field_properties<TargetBatchObject, kTargetBatchFields, Borrow::None>()});

}  // namespace corvane::py::batch
