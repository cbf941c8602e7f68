/*
 * Turns the borrowed candidate arrays of a walk-forward call into an immutable prepared signal
 * batch and exposes that batch as a frozen Python class. The shared and per-fold entry points
 * first copy the candidate ids and check the signal shape against the plan. They then hand off to
 * build_batch, which reads the optional parameter matrix, runs the signal layout step, copies the
 * signals and calls the builder. The result sits in a shared const allocation that the Python
 * object holds, and every attribute getter reads from it.
 */
#include "module/batch/wfo_signal_batch_class.hpp"

#include <array>
#include <optional>
#include <utility>

#include "module/batch/wfo_arguments.hpp"
#include "module/binding/record.hpp"

namespace corvane::py::batch {

using corvane::batch::fingerprint_hex;
using corvane::batch::kWfoParameterWidth;
using corvane::batch::prepare_wfo_signal_batch;
using corvane::batch::PreparedWfoSignalBatch;
using corvane::batch::wfo_plan_bars;
using corvane::batch::WfoPlan;

namespace {

using binding::ArrayRef;
using binding::Borrow;

// None leaves `out` empty; otherwise exactly (candidates, 4) values, copied in logical order after
// their layout step. False with the Python error set.
bool read_wfo_parameter_matrix(std::optional<ArrayRef<double>>& parameters, std::uint64_t candidates,
                               std::optional<std::vector<double>>& out) {
  // A None argument is not an error: `out` stays empty and the builder receives no parameters.
  if (!parameters.has_value()) return true;
  // Shape is checked before layout, so a misshaped matrix reports ValueError even if it is also
  // non-contiguous.
  if (dim_of(*parameters, 0) != candidates || dim_of(*parameters, 1) != kWfoParameterWidth) {
    binding::raise(domain::value_error(kWfoParameterShape));
    return false;
  }
  if (!binding::check_layout(parameters)) return false;
  // emplace creates the vector inside `out`; copy_to then fills it, gathering element by element
  // through the strides when the array is not row-major.
  parameters->copy_to(out.emplace());
  return true;
}

// Everything after the signal shape check: parameters, the signal layout step, the copies and the build.
std::shared_ptr<const PreparedWfoSignalBatch> build_batch(SignalBatchArrays& arrays, std::vector<std::uint64_t> ids,
                                                          std::uint64_t bars, std::uint64_t fold_count, bool per_fold) {
  std::optional<std::vector<double>> parameters;
  // Order is kept: parameter shape and layout are checked before the signal layout, so a bad
  // parameter matrix is the error reported first. The candidate count for the parameter shape is
  // the number of copied ids.
  if (!read_wfo_parameter_matrix(arrays.parameters, ids.size(), parameters) || !binding::check_layout(arrays.signals)) {
    return nullptr;
  }
  std::vector<double> signals;
  arrays.signals.copy_to(signals);
  auto batch =
      prepare_wfo_signal_batch(std::move(ids), std::move(signals), bars, fold_count, per_fold, std::move(parameters));
  // A builder refusal becomes the Python error and the call returns nullptr.
  if (!batch) {
    binding::raise(batch.error());
    return nullptr;
  }
  // The builder's value is moved into a shared const allocation, so later holders share one copy
  // of the signals.
  return std::make_shared<const PreparedWfoSignalBatch>(std::move(*batch));
}

// ---- the class -------------------------------------------------------------------------------------

using Batch = SignalBatchObject;

// The attributes; the getters read this one table.
constexpr std::array kSignalBatchFields{
    binding::computed<Batch>(
        "rows", [](const Batch& s) { return binding::to_python(s.batch->rows); }, "rows"),
    binding::computed<Batch>(
        "bars", [](const Batch& s) { return binding::to_python(s.batch->bars); }, "bars"),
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

std::shared_ptr<const PreparedWfoSignalBatch> prepare_shared_signal_batch(const WfoPlan& plan,
                                                                          SignalBatchArrays& arrays) {
  auto ids = copy_candidate_ids(arrays.candidate_ids);
  if (!ids) return nullptr;
  // For example, with a plan of 500 bars and 3 ids, the signals must be (3, 500); a shared batch
  // is built with fold_count 1 and per_fold false.
  if (dim_of(arrays.signals, 0) != ids->size() || dim_of(arrays.signals, 1) != wfo_plan_bars(plan)) {
    binding::raise(domain::value_error(kWfoSharedSignalShape));
    return nullptr;
  }
  return build_batch(arrays, std::move(*ids), dim_of(arrays.signals, 1), 1, false);
}

std::shared_ptr<const PreparedWfoSignalBatch> prepare_per_fold_signal_batch(const WfoPlan& plan,
                                                                            SignalBatchArrays& arrays) {
  auto ids = copy_candidate_ids(arrays.candidate_ids);
  if (!ids) return nullptr;
  // Axis 0 must match the plan's folds: with 4 folds, 3 ids and 500 bars, the cube must be (4, 3,
  // 500), and fold_count is taken from axis 0.
  if (dim_of(arrays.signals, 0) != plan.folds->size() || dim_of(arrays.signals, 1) != ids->size() ||
      dim_of(arrays.signals, 2) != wfo_plan_bars(plan)) {
    binding::raise(domain::value_error(kWfoPerFoldSignalShape));
    return nullptr;
  }
  return build_batch(arrays, std::move(*ids), dim_of(arrays.signals, 2), dim_of(arrays.signals, 0), true);
}

PyObject* new_native_wfo_prepared_signal_batch_v2_object(std::shared_ptr<const PreparedWfoSignalBatch> batch) {
  // The new object becomes one more holder of the same batch; nothing is copied.
  return binding::new_object(kNativeWfoPreparedSignalBatchV2, SignalBatchObject{std::move(batch)});
}

// Frozen, with read-only attributes drawn from kSignalBatchFields and no borrow, since the batch
// never changes.
const binding::ClassDef kNativeWfoPreparedSignalBatchV2 = binding::define_class<SignalBatchObject>(
    {.name = "NativeWfoPreparedSignalBatchV2",
     .module = binding::ModulePart::Module,
     .doc = "Immutable, natively owned C++ WFO signal buffer. Creating it is the one explicit\n"
            "Python-to-native intent-ingestion boundary; score and audit calls borrow its shared\n"
            "allocation without another candidate-by-bar copy.",
     .frozen = true},
    {binding::field_properties<SignalBatchObject, kSignalBatchFields, Borrow::None>()});

}  // namespace corvane::py::batch
