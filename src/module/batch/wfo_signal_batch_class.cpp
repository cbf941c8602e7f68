#include "batch/wfo_signal_batch_class.hpp"

#include <array>
#include <optional>
#include <utility>

#include "output/fragments.hpp"

namespace corvane::batch {

namespace {

using binding::ArrayRef;
using binding::Borrow;
using output::Field;

std::uint64_t dim_of(const ArrayRef<double>& array, int axis) {
  return static_cast<std::uint64_t>(array.dim(axis));
}

// None gives no parameters; otherwise exactly (candidates, 4) values, copied in logical order.
std::expected<std::optional<std::vector<double>>, std::string> read_wfo_parameter_matrix(
    const request::OptionalArray<double>& parameters, std::uint64_t candidates) {
  if (!parameters.present) return std::nullopt;
  const ArrayRef<double>& array = parameters.array;
  if (dim_of(array, 0) != candidates || dim_of(array, 1) != kWfoParameterWidth) {
    return std::unexpected(std::string(kWfoParameterShape));
  }
  std::vector<double> values;
  array.copy_to(values);
  return values;
}

std::expected<PreparedWfoSignalBatch, std::string> build_batch(const SignalBatchArrays& arrays, std::uint64_t bars,
                                                               std::uint64_t fold_count, bool per_fold) {
  std::vector<std::uint64_t> ids = copy_candidate_ids(arrays.candidate_ids);
  auto parameters = read_wfo_parameter_matrix(arrays.parameters, ids.size());
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  std::vector<double> signals;
  arrays.signals.copy_to(signals);
  return prepare_wfo_signal_batch(std::move(ids), std::move(signals), bars, fold_count, per_fold,
                                  std::move(*parameters));
}

// ---- the class -------------------------------------------------------------------------------------

constexpr std::array<Field<SignalBatchObject>, 5> kSignalBatchFields = {
    Field<SignalBatchObject>{"rows", "rows", [](const SignalBatchObject& s) { return binding::to_python(s.batch->rows); }},
    Field<SignalBatchObject>{"bars", "bars", [](const SignalBatchObject& s) { return binding::to_python(s.batch->bars); }},
    Field<SignalBatchObject>{"per_fold", "per_fold",
                             [](const SignalBatchObject& s) { return binding::to_python(s.batch->per_fold); }},
    Field<SignalBatchObject>{
        "intent_fingerprint", "intent_fingerprint",
        [](const SignalBatchObject& s) { return binding::to_python(fingerprint_hex(s.batch->intent_fingerprint)); }},
    Field<SignalBatchObject>{"intent_ingest_bytes", "intent_ingest_bytes",
                             [](const SignalBatchObject& s) { return binding::to_python(s.batch->intent_ingest_bytes); }},
};

template <std::size_t I>
PyObject* batch_property(const SignalBatchObject& self) {
  return kSignalBatchFields[I].value(self);
}

template <std::size_t... I>
binding::ClassDef define_signal_batch_class(std::index_sequence<I...>) {
  return binding::define_class<SignalBatchObject>(
      {.name = "NativeWfoPreparedSignalBatchV2",
       .module = binding::ModulePart::Module,
       .doc = "Immutable, natively owned C++ WFO signal buffer. Creating it is the one explicit\n"
              "Python-to-native intent-ingestion boundary; score and audit calls borrow its shared\n"
              "allocation without another candidate-by-bar copy.",
       .frozen = true},
      {binding::property<batch_property<I>, Borrow::None>(kSignalBatchFields[I].property)...});
}

}  // namespace

std::vector<std::uint64_t> copy_candidate_ids(const ArrayRef<std::uint64_t>& candidate_ids) {
  std::vector<std::uint64_t> ids;
  candidate_ids.copy_to(ids);
  return ids;
}

std::expected<PreparedWfoSignalBatch, std::string> prepare_shared_signal_batch(const WfoPlan& plan,
                                                                               const SignalBatchArrays& arrays) {
  const std::uint64_t candidates = arrays.candidate_ids.size();
  if (dim_of(arrays.signals, 0) != candidates || dim_of(arrays.signals, 1) != wfo_plan_bars(plan)) {
    return std::unexpected(std::string(kWfoSharedSignalShape));
  }
  return build_batch(arrays, dim_of(arrays.signals, 1), 1, false);
}

std::expected<PreparedWfoSignalBatch, std::string> prepare_per_fold_signal_batch(const WfoPlan& plan,
                                                                                 const SignalBatchArrays& arrays) {
  const std::uint64_t candidates = arrays.candidate_ids.size();
  if (dim_of(arrays.signals, 0) != plan.folds->size() || dim_of(arrays.signals, 1) != candidates ||
      dim_of(arrays.signals, 2) != wfo_plan_bars(plan)) {
    return std::unexpected(std::string(kWfoPerFoldSignalShape));
  }
  return build_batch(arrays, dim_of(arrays.signals, 2), dim_of(arrays.signals, 0), true);
}

PyObject* new_native_wfo_prepared_signal_batch_v2_object(std::shared_ptr<const PreparedWfoSignalBatch> batch) {
  return binding::new_object(kNativeWfoPreparedSignalBatchV2, SignalBatchObject{std::move(batch)});
}

const binding::ClassDef kNativeWfoPreparedSignalBatchV2 =
    define_signal_batch_class(std::make_index_sequence<kSignalBatchFields.size()>{});

}  // namespace corvane::batch
