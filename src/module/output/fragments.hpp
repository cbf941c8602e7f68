#pragma once

// The shared vocabulary of result keys. Each record has one table of fields (dictionary key, property
// name, value); the typed getters and every dictionary writer read the same table, so the order and
// the names of the keys are written once.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "module/binding/binding.hpp"
#include "module/binding/record.hpp"
#include "module/output/records.hpp"

namespace corvane::py::output {

using binding::Field;

// The labels a session's or a runner's diagnostics carry: what a reset restores, and how results leave.
inline constexpr const char* kResetManifest = "corvane-native-reset-manifest-v1";
inline constexpr const char* kRetainedOutputPolicy = "owned_transfer_no_lease_v1";

namespace detail {

// The label of the zero-copy hand-over of native vectors to NumPy arrays (27 characters).
inline constexpr const char* kBufferTransferLabel = "owned_vector_numpy_transfer";
static_assert(std::string_view(detail::kBufferTransferLabel).size() == 27);

}  // namespace detail

#define CORVANE_HEADER(key, member) binding::field<&NativeOutputHeader::member>(key, #member)

inline constexpr std::array<Field<NativeOutputHeader>, 26> kHeaderFields = {
    CORVANE_HEADER("native_result_version", native_result_version),
    CORVANE_HEADER("native_execution_output_version", output_version),
    CORVANE_HEADER("native_execution_request_version", request_version),
    CORVANE_HEADER("native_execution_protocol_version", protocol_version),
    CORVANE_HEADER("native_execution_request_fingerprint", fingerprint),
    CORVANE_HEADER("native_execution_template_fingerprint", template_fingerprint),
    CORVANE_HEADER("native_execution_contract_bundle_hash", contract_bundle_hash),
    CORVANE_HEADER("native_execution_terminal_fingerprint", terminal_fingerprint),
    CORVANE_HEADER("native_execution_workload", workload_kind),
    CORVANE_HEADER("native_execution_runtime_class", runtime_class),
    CORVANE_HEADER("native_execution_account_authority", account_authority),
    CORVANE_HEADER("native_execution_model_id", execution_model_id),
    CORVANE_HEADER("native_metric_contract_version", metric_contract_version),
    CORVANE_HEADER("native_execution_output_profile", output_profile),
    CORVANE_HEADER("native_execution_command_count", command_count),
    CORVANE_HEADER("bars", bars),
    CORVANE_HEADER("native_execution_generation", execution_generation),
    CORVANE_HEADER("native_execution_runner_run_count", runner_run_count),
    CORVANE_HEADER("native_execution_detail_truncated", detail_truncated),
    CORVANE_HEADER("native_execution_retained_rows", retained_rows),
    CORVANE_HEADER("native_execution_dropped_rows", dropped_rows),
    CORVANE_HEADER("native_execution_output_bytes", output_bytes),
    binding::computed<NativeOutputHeader>(
        "native_execution_buffer_transfer",
        [](const NativeOutputHeader&) { return binding::to_python(detail::kBufferTransferLabel); }),
    binding::computed<NativeOutputHeader>("native_execution_passes",
                                          [](const NativeOutputHeader&) { return binding::to_python(1); }),
    binding::computed<NativeOutputHeader>("python_callbacks",
                                          [](const NativeOutputHeader&) { return binding::to_python(0); }),
    binding::computed<NativeOutputHeader>("boundary_calls",
                                          [](const NativeOutputHeader&) { return binding::to_python(1); }),
};

namespace detail {

inline constexpr std::array<const char*, 22> kHeaderPropertyNames = {
    "native_result_version", "output_version",   "request_version",   "protocol_version",        "fingerprint",
    "template_fingerprint",  "workload_kind",    "output_profile",    "command_count",           "bars",
    "execution_generation",  "runner_run_count", "output_bytes",      "contract_bundle_hash",    "terminal_fingerprint",
    "execution_model_id",    "runtime_class",    "account_authority", "metric_contract_version", "detail_truncated",
    "retained_rows",         "dropped_rows"};

constexpr std::array<std::size_t, 22> header_property_order() {
  std::array<std::size_t, 22> order{};
  for (std::size_t p = 0; p < order.size(); ++p) {
    for (std::size_t f = 0; f < kHeaderFields.size(); ++f) {
      const char* property = kHeaderFields[f].property;
      if (property != nullptr && std::string_view(property) == kHeaderPropertyNames[p]) order[p] = f;
    }
  }
  return order;
}

}  // namespace detail

inline constexpr std::array<std::size_t, 22> kHeaderPropertyOrder = detail::header_property_order();

// The 14 totals of a whole run, over a record that holds its RunTotals at `Totals` and shows the final
// positions by `positions`: the typed score record (an array) and the flat run output (its vector, as a
// list). The reason code is shown signed.
#define CORVANE_TOTAL(member) binding::field<Totals, &engine::RunTotals::member>(#member, #member)

template <class Record, engine::RunTotals Record::* Totals>
constexpr std::array<Field<Record>, 14> run_total_fields(Field<Record> positions) {
  return {
      CORVANE_TOTAL(final_equity),
      positions,
      CORVANE_TOTAL(total_fee),
      CORVANE_TOTAL(total_turnover),
      CORVANE_TOTAL(total_funding),
      CORVANE_TOTAL(fill_count),
      CORVANE_TOTAL(event_count),
      CORVANE_TOTAL(rejected_count),
      CORVANE_TOTAL(canceled_count),
      CORVANE_TOTAL(max_initial_margin),
      CORVANE_TOTAL(max_maintenance_margin),
      CORVANE_TOTAL(liquidated),
      CORVANE_TOTAL(liquidation_bar),
      binding::field_as<std::int64_t, Totals, &engine::RunTotals::liquidation_reason>("liquidation_reason",
                                                                                      "liquidation_reason"),
  };
}

inline constexpr auto kScoreFields = run_total_fields<ScoreOutputRecord, &ScoreOutputRecord::totals>(
    binding::field<&ScoreOutputRecord::final_positions>("final_positions", "final_positions"));
inline constexpr auto kFlatTotalFields = run_total_fields<engine::FlatRunOutput, &engine::FlatRunOutput::totals>(
    binding::field<&engine::FlatRunOutput::totals, &engine::RunTotals::final_positions>("final_positions",
                                                                                        "final_positions"));

#define CORVANE_METRIC(member) binding::field<&NativeMetricRecord::member>("native_metric_" #member, #member)

inline constexpr std::array<Field<NativeMetricRecord>, 29> kMetricFields = {
    CORVANE_METRIC(contract_version),
    CORVANE_METRIC(return_frequency),
    CORVANE_METRIC(annualization_factor),
    CORVANE_METRIC(risk_free_rate),
    CORVANE_METRIC(variance_ddof),
    CORVANE_METRIC(zero_variance_policy),
    CORVANE_METRIC(short_run_policy),
    CORVANE_METRIC(trade_count_definition),
    CORVANE_METRIC(total_return),
    CORVANE_METRIC(cagr),
    CORVANE_METRIC(mean_return),
    CORVANE_METRIC(variance),
    CORVANE_METRIC(sharpe),
    CORVANE_METRIC(sortino),
    CORVANE_METRIC(max_drawdown),
    CORVANE_METRIC(calmar),
    CORVANE_METRIC(omega),
    CORVANE_METRIC(profit_factor),
    CORVANE_METRIC(average_gross_exposure),
    CORVANE_METRIC(final_equity),
    CORVANE_METRIC(turnover),
    CORVANE_METRIC(total_fee),
    CORVANE_METRIC(total_funding),
    CORVANE_METRIC(fill_count),
    CORVANE_METRIC(event_count),
    CORVANE_METRIC(rejected_count),
    CORVANE_METRIC(canceled_count),
    CORVANE_METRIC(sample_count),
    CORVANE_METRIC(liquidated),
};

// The direct-target route's per-bar pair: the compact output's getters and as_dict, and the audit's keys.
inline constexpr std::array kDirectTargetBarFields{
    binding::field<&DirectTargetBarArrays::rejected_by_bar>("direct_target_rejected_by_bar",
                                                            "direct_target_rejected_by_bar"),
    binding::field<&DirectTargetBarArrays::reject_code_by_bar>("direct_target_reject_code_by_bar",
                                                               "direct_target_reject_code_by_bar"),
};

#undef CORVANE_METRIC
#undef CORVANE_TOTAL
#undef CORVANE_HEADER

// The account paths and the fill and event columns of the typed outputs and of the legacy dictionaries,
// in the order of the run's column tables (engine/run_columns.hpp); their keys are the property names.
inline constexpr const auto& kPathColumns = engine::kFlatPathColumns;
inline constexpr const auto& kDetailColumns = engine::kFlatDetailColumns;

inline void execution_header_dict(binding::DictBuilder& dict, const NativeOutputHeader& header) {
  binding::set_fields(dict, kHeaderFields, header);
}
inline void metric_dict(binding::DictBuilder& dict, const NativeMetricRecord& metrics) {
  binding::set_fields(dict, kMetricFields, metrics);
}
// The 14 totals, then the 29 metric keys.
inline void scalar_result_dict(binding::DictBuilder& dict, const ScoreOutputRecord& record) {
  binding::set_fields(dict, kScoreFields, record);
  metric_dict(dict, record.metrics);
}
inline void path_arrays_dict(binding::DictBuilder& dict, const AccountPathArrays& paths) {
  binding::set_columns(dict, kPathColumns, paths);
}
inline void fill_event_dict(binding::DictBuilder& dict, const FillEventArrays& columns) {
  binding::set_columns(dict, kDetailColumns, columns);
}
// "native_workload_audit_detail_truncated", "..._retained_rows", "..._dropped_rows".
void workload_audit_counters_dict(binding::DictBuilder& dict, execution::DetailRowCounts rows);

// A new dictionary of the metric keys (the `metrics` property).
PyObject* metric_record_dict(const NativeMetricRecord& metrics);

}  // namespace corvane::py::output
