#pragma once

// NativeWfoPreparedSignalBatchV2 and the readers that turn the candidate arrays of a walk-forward call
// into a prepared signal batch: the one point where candidate-by-bar data is copied out of NumPy.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/prepared_wfo_batch.hpp"
#include "batch/wfo_plan.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::batch {

// The object's payload: one more holder of the immutable batch, which score and audit batches share.
struct SignalBatchObject {
  std::shared_ptr<const corvane::batch::PreparedWfoSignalBatch> batch;
};

extern const binding::ClassDef kNativeWfoPreparedSignalBatchV2;

// The `batch` argument of score_prepared and audit_prepared, read without a borrow (a batch never changes).
using SignalBatchRef = binding::ObjectRef<SignalBatchObject, binding::Borrow::None>;

inline constexpr const char* kWfoSharedSignalShape =
    "native WFO shared signal matrix must have shape (candidates, prepared_market_bars)";
inline constexpr const char* kWfoPerFoldSignalShape =
    "native WFO per-fold signal cube must have shape (folds, candidates, prepared_market_bars)";
inline constexpr const char* kWfoParameterShape = "native WFO parameter matrix must have shape (candidates, 4)";

// The candidate arrays of one call as converted (kind, dimensions and dtype checked, layout not yet);
// parameters are empty for None.
struct SignalBatchArrays {
  binding::ArrayRef<std::uint64_t> candidate_ids;       // one dimension
  binding::ArrayRef<double> signals;                    // two dimensions (shared) or three (per fold)
  std::optional<binding::ArrayRef<double>> parameters;  // two dimensions
};

// Runs the layout steps and shape checks in their order (candidate ids, signal shape, parameter shape
// and layout, signal layout), copies the arrays in logical (row-major) order whatever their memory
// order and builds the batch. nullptr with the Python error set: TypeError for a layout, ValueError for
// a shape or a builder message.
std::shared_ptr<const corvane::batch::PreparedWfoSignalBatch> prepare_shared_signal_batch(
    const corvane::batch::WfoPlan& plan, SignalBatchArrays& arrays);
std::shared_ptr<const corvane::batch::PreparedWfoSignalBatch> prepare_per_fold_signal_batch(
    const corvane::batch::WfoPlan& plan, SignalBatchArrays& arrays);

// Wraps a batch into a new Python object.
PyObject* new_native_wfo_prepared_signal_batch_v2_object(
    std::shared_ptr<const corvane::batch::PreparedWfoSignalBatch> batch);

}  // namespace corvane::py::batch
