#pragma once

// NativeWfoPreparedTargetBatchV1 and the readers that turn the candidate target arrays of a target
// walk-forward call into a prepared target batch: the one point where candidate-by-bar targets are
// copied out of NumPy.

#include <cstdint>
#include <memory>

#include "batch/prepared_wfo_batch.hpp"
#include "batch/target_wfo_plan.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::batch {

// The object's payload: one more holder of the immutable batch, which score and audit batches share.
struct TargetBatchObject {
  std::shared_ptr<const corvane::batch::PreparedWfoTargetBatch> batch;
};

extern const binding::ClassDef kNativeWfoPreparedTargetBatchV1;

inline constexpr const char* kTargetWfoSharedTargetsShape =
    "native target WFO shared targets must have shape (candidates, prepared_market_bars, symbols)";
inline constexpr const char* kTargetWfoPerFoldTargetsShape =
    "native target WFO per-fold targets must have shape (folds, candidates, prepared_market_bars, symbols)";

// The candidate arrays of one call as converted (kind, dimensions and dtype checked, layout not yet).
struct TargetBatchArrays {
  binding::ArrayRef<std::uint64_t> candidate_ids;  // one dimension
  binding::ArrayRef<double> targets;               // three dimensions (shared) or four (per fold)
};

// Copies the ids (after their layout step), checks the targets' shape against the plan, runs their
// layout step, copies them in logical (row-major) order whatever their memory order and builds the
// batch. nullptr with the Python error set.
std::shared_ptr<const corvane::batch::PreparedWfoTargetBatch> prepare_shared_target_batch(
    const corvane::batch::TargetWfoPlan& plan, TargetBatchArrays& arrays);
std::shared_ptr<const corvane::batch::PreparedWfoTargetBatch> prepare_per_fold_target_batch(
    const corvane::batch::TargetWfoPlan& plan, TargetBatchArrays& arrays);

// Wraps a batch into a new Python object.
PyObject* new_native_wfo_prepared_target_batch_v1_object(
    std::shared_ptr<const corvane::batch::PreparedWfoTargetBatch> batch);

}  // namespace corvane::py::batch
