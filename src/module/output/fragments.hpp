#pragma once

// The shared vocabulary of result keys. Each record has one table of fields (dictionary key, property
// name, value); the typed getters and every dictionary writer read the same table, so the order and
// the names of the keys are written once.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "binding/binding.hpp"
#include "output/records.hpp"

namespace corvane::output {

// One field of a record. `property` is null for keys that only dictionaries carry.
template <class Record>
struct Field {
  const char* key;
  const char* property;
  PyObject* (*value)(const Record&);
};

namespace detail {

// The label of the zero-copy hand-over of native vectors to NumPy arrays (27 characters).
inline constexpr const char* kBufferTransferLabel = "owned_vector_numpy_transfer";
static_assert(std::string_view(detail::kBufferTransferLabel).size() == 27);

template <class T>
PyObject* value_of(T value) {
  return binding::to_python(value);
}
inline PyObject* value_of(std::uint16_t value) { return binding::to_python(static_cast<std::uint64_t>(value)); }
inline PyObject* value_of(std::uint8_t value) { return binding::to_python(static_cast<std::uint64_t>(value)); }
inline PyObject* value_of(const std::string& value) { return binding::to_python(std::string_view(value)); }
inline PyObject* value_of(const binding::PyRef& value) { return Py_NewRef(value.get()); }

}  // namespace detail

#define CORVANE_FIELD(Record, key, property, member) \
  Field<Record> { key, property, [](const Record& r) { return detail::value_of(r.member); } }
#define CORVANE_CONSTANT(Record, key, constant) \
  Field<Record> { key, nullptr, [](const Record&) { return detail::value_of(constant); } }

inline constexpr std::array<Field<NativeOutputHeader>, 26> kHeaderFields = {
    CORVANE_FIELD(NativeOutputHeader, "native_result_version", "native_result_version", native_result_version),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_output_version", "output_version", output_version),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_request_version", "request_version", request_version),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_protocol_version", "protocol_version", protocol_version),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_request_fingerprint", "fingerprint", fingerprint),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_template_fingerprint", "template_fingerprint",
                  template_fingerprint),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_contract_bundle_hash", "contract_bundle_hash",
                  contract_bundle_hash),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_terminal_fingerprint", "terminal_fingerprint",
                  terminal_fingerprint),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_workload", "workload_kind", workload_kind),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_runtime_class", "runtime_class", runtime_class),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_account_authority", "account_authority", account_authority),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_model_id", "execution_model_id", execution_model_id),
    CORVANE_FIELD(NativeOutputHeader, "native_metric_contract_version", "metric_contract_version",
                  metric_contract_version),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_output_profile", "output_profile", output_profile),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_command_count", "command_count", command_count),
    CORVANE_FIELD(NativeOutputHeader, "bars", "bars", bars),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_generation", "execution_generation", execution_generation),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_runner_run_count", "runner_run_count", runner_run_count),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_detail_truncated", "detail_truncated", detail_truncated),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_retained_rows", "retained_rows", retained_rows),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_dropped_rows", "dropped_rows", dropped_rows),
    CORVANE_FIELD(NativeOutputHeader, "native_execution_output_bytes", "output_bytes", output_bytes),
    CORVANE_CONSTANT(NativeOutputHeader, "native_execution_buffer_transfer", detail::kBufferTransferLabel),
    CORVANE_CONSTANT(NativeOutputHeader, "native_execution_passes", std::uint64_t{1}),
    CORVANE_CONSTANT(NativeOutputHeader, "python_callbacks", std::uint64_t{0}),
    CORVANE_CONSTANT(NativeOutputHeader, "boundary_calls", std::uint64_t{1}),
};

namespace detail {

inline constexpr std::array<const char*, 22> kHeaderPropertyNames = {
    "native_result_version", "output_version",     "request_version",     "protocol_version",
    "fingerprint",           "template_fingerprint", "workload_kind",     "output_profile",
    "command_count",         "bars",               "execution_generation", "runner_run_count",
    "output_bytes",          "contract_bundle_hash", "terminal_fingerprint", "execution_model_id",
    "runtime_class",         "account_authority",  "metric_contract_version", "detail_truncated",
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

inline constexpr std::array<Field<ScoreOutputRecord>, 14> kScoreFields = {
    CORVANE_FIELD(ScoreOutputRecord, "final_equity", "final_equity", final_equity),
    CORVANE_FIELD(ScoreOutputRecord, "final_positions", "final_positions", final_positions),
    CORVANE_FIELD(ScoreOutputRecord, "total_fee", "total_fee", total_fee),
    CORVANE_FIELD(ScoreOutputRecord, "total_turnover", "total_turnover", total_turnover),
    CORVANE_FIELD(ScoreOutputRecord, "total_funding", "total_funding", total_funding),
    CORVANE_FIELD(ScoreOutputRecord, "fill_count", "fill_count", fill_count),
    CORVANE_FIELD(ScoreOutputRecord, "event_count", "event_count", event_count),
    CORVANE_FIELD(ScoreOutputRecord, "rejected_count", "rejected_count", rejected_count),
    CORVANE_FIELD(ScoreOutputRecord, "canceled_count", "canceled_count", canceled_count),
    CORVANE_FIELD(ScoreOutputRecord, "max_initial_margin", "max_initial_margin", max_initial_margin),
    CORVANE_FIELD(ScoreOutputRecord, "max_maintenance_margin", "max_maintenance_margin", max_maintenance_margin),
    CORVANE_FIELD(ScoreOutputRecord, "liquidated", "liquidated", liquidated),
    CORVANE_FIELD(ScoreOutputRecord, "liquidation_bar", "liquidation_bar", liquidation_bar),
    CORVANE_FIELD(ScoreOutputRecord, "liquidation_reason", "liquidation_reason", liquidation_reason),
};

#define CORVANE_METRIC(member) CORVANE_FIELD(NativeMetricRecord, "native_metric_" #member, #member, member)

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

#define CORVANE_COLUMN(Record, member) CORVANE_FIELD(Record, #member, #member, member)

inline constexpr std::array<Field<AccountPathArrays>, 7> kPathFields = {
    CORVANE_COLUMN(AccountPathArrays, equity),         CORVANE_COLUMN(AccountPathArrays, positions),
    CORVANE_COLUMN(AccountPathArrays, fees),           CORVANE_COLUMN(AccountPathArrays, turnover),
    CORVANE_COLUMN(AccountPathArrays, funding),        CORVANE_COLUMN(AccountPathArrays, initial_margin),
    CORVANE_COLUMN(AccountPathArrays, maintenance_margin),
};

inline constexpr std::array<Field<FillEventArrays>, 16> kFillEventFields = {
    CORVANE_COLUMN(FillEventArrays, fill_bar),        CORVANE_COLUMN(FillEventArrays, fill_order_id),
    CORVANE_COLUMN(FillEventArrays, fill_symbol),     CORVANE_COLUMN(FillEventArrays, fill_side),
    CORVANE_COLUMN(FillEventArrays, fill_qty),        CORVANE_COLUMN(FillEventArrays, fill_price),
    CORVANE_COLUMN(FillEventArrays, fill_fee),        CORVANE_COLUMN(FillEventArrays, fill_reason),
    CORVANE_COLUMN(FillEventArrays, fill_ambiguity),  CORVANE_COLUMN(FillEventArrays, event_bar),
    CORVANE_COLUMN(FillEventArrays, event_kind),      CORVANE_COLUMN(FillEventArrays, event_status),
    CORVANE_COLUMN(FillEventArrays, event_order_id),  CORVANE_COLUMN(FillEventArrays, event_target_id),
    CORVANE_COLUMN(FillEventArrays, event_symbol),    CORVANE_COLUMN(FillEventArrays, event_reject_code),
};

#undef CORVANE_COLUMN
#undef CORVANE_METRIC
#undef CORVANE_CONSTANT
#undef CORVANE_FIELD


// Writes every field of `table` for `record` into the dictionary being built.
template <class Record, std::size_t N>
void write_fields(binding::DictBuilder& dict, const std::array<Field<Record>, N>& table, const Record& record) {
  for (const Field<Record>& field : table) dict.set(field.key, field.value(record));
}

inline void execution_header_dict(binding::DictBuilder& dict, const NativeOutputHeader& header) {
  write_fields(dict, kHeaderFields, header);
}
inline void metric_dict(binding::DictBuilder& dict, const NativeMetricRecord& metrics) {
  write_fields(dict, kMetricFields, metrics);
}
// The 14 totals, then the 29 metric keys.
inline void scalar_result_dict(binding::DictBuilder& dict, const ScoreOutputRecord& record) {
  write_fields(dict, kScoreFields, record);
  metric_dict(dict, record.metrics);
}
inline void path_arrays_dict(binding::DictBuilder& dict, const AccountPathArrays& paths) {
  write_fields(dict, kPathFields, paths);
}
inline void fill_event_dict(binding::DictBuilder& dict, const FillEventArrays& columns) {
  write_fields(dict, kFillEventFields, columns);
}
// "native_workload_audit_detail_truncated", "..._retained_rows", "..._dropped_rows".
void workload_audit_counters_dict(binding::DictBuilder& dict, std::uint64_t retained_rows, std::uint64_t dropped_rows);

// A new dictionary of the metric keys (the `metrics` property).
PyObject* metric_record_dict(const NativeMetricRecord& metrics);

}  // namespace corvane::output
