#pragma once

// The native records behind the typed outputs and the result dictionaries: the output header, the
// metric record, the score record, the account paths and the fill and event columns. Arrays (or,
// on the legacy path, lists) are created once when a record is built and held by reference.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/metrics.hpp"
#include "engine/typed_run.hpp"
#include "execution/runner.hpp"
#include "module/binding/binding.hpp"
#include "module/binding/record.hpp"

namespace corvane::py::output {

// Version of the totals block every whole run produces.
inline constexpr std::uint16_t kTypedOutputVersion = 1;

// The common head of every typed output.
struct NativeOutputHeader {
  std::uint16_t native_result_version;
  std::uint16_t output_version;
  std::uint16_t request_version;
  std::uint16_t protocol_version;
  std::string fingerprint;
  std::string template_fingerprint;
  const char* workload_kind;
  const char* output_profile;
  std::uint64_t command_count;
  std::uint64_t bars;
  std::uint64_t execution_generation;
  std::uint64_t runner_run_count;
  std::uint64_t output_bytes;
  std::string contract_bundle_hash;
  std::string terminal_fingerprint;
  const char* execution_model_id;
  const char* runtime_class;
  const char* account_authority;
  std::uint16_t metric_contract_version;
  bool detail_truncated;
  std::uint64_t retained_rows;
  std::uint64_t dropped_rows;
};

inline constexpr const char* kReturnFrequencyDaily = "daily";
inline constexpr const char* kReturnFrequencyPerBar = "per_bar";
inline constexpr const char* kReturnZeroPolicy = "return_zero";
inline constexpr const char* kCommittedFills = "committed_fills";

// A run's metrics with the contract they follow, as the dictionaries show them.
struct NativeMetricRecord {
  const char* return_frequency;
  const char* zero_variance_policy;
  const char* short_run_policy;
  const char* trade_count_definition;
  double annualization_factor;
  double risk_free_rate;
  double total_return;
  double cagr;
  double mean_return;
  double variance;
  double sharpe;
  double sortino;
  double max_drawdown;
  double calmar;
  double omega;
  double profit_factor;
  double average_gross_exposure;
  double final_equity;
  double turnover;
  double total_fee;
  double total_funding;
  std::uint64_t fill_count;
  std::uint64_t event_count;
  std::uint64_t rejected_count;
  std::uint64_t canceled_count;
  std::uint64_t sample_count;
  std::uint16_t contract_version;
  std::uint8_t variance_ddof;
  bool liquidated;
};

// The scalar accounting of a run as the typed outputs show it: the run's totals, whose final positions
// are handed over once as a float64 array, and its metrics as the dictionaries show them.
struct ScoreOutputRecord {
  engine::RunTotals totals;  // final_positions moved into the array below
  binding::PyRef final_positions;
  NativeMetricRecord metrics;
};

// The seven per-bar account paths (arrays, or lists on the legacy path), in the order of
// engine::kFlatPathColumns.
using AccountPathArrays = binding::ColumnArrays<7>;

// The sixteen fill and event columns (arrays, or lists on the legacy path), in the order of
// engine::kFlatDetailColumns.
using FillEventArrays = binding::ColumnArrays<16>;

// Kinds of workload audit an audit output can carry, with their names.
enum class WorkloadAuditKind : std::uint8_t {
  none = 0,
  direct_target_v1 = 1,
  portfolio_target_market_v1 = 2,
  package_atomic_market_v1 = 3,
  package_market_v2 = 4,
};

const char* workload_audit_kind_name(WorkloadAuditKind kind);

// The workload audit of a command-tape or strategy-IR run: nothing was decided beyond the tape.
struct NoWorkloadAuditDetail {};

// The per-bar arrays of the direct-target route (compact and audit); present as a pair.
struct DirectTargetBarArrays {
  binding::PyRef rejected_by_bar;     // int64
  binding::PyRef reject_code_by_bar;  // int64
};

// The direct-target route's decision log (kind 1); the per-bar pair is absent when the run kept none.
struct DirectTargetAuditDetail {
  std::uint8_t timing;
  std::uint64_t decision_count;
  std::uint64_t rejected_decision_count;
  std::uint64_t retained_rows;
  std::uint64_t dropped_rows;
  std::optional<DirectTargetBarArrays> per_bar;
  const char* target_kind;
  const char* invalid_target_policy;
  binding::PyRef decision_bar;     // int64
  binding::PyRef decision_symbol;  // int64
  binding::PyRef requested_units;  // float64
  binding::PyRef accepted_units;   // float64
  binding::PyRef rejection_code;   // int64
};

// The portfolio target route's decision log (kind 2).
struct PortfolioTargetAuditDetail {
  std::uint64_t decision_count;
  std::uint64_t rejected_decision_count;
  std::uint64_t retained_rows;
  std::uint64_t dropped_rows;
  binding::PyRef decision_bar;     // int64
  binding::PyRef requested_units;  // float64
  binding::PyRef accepted_units;   // float64
  binding::PyRef rejection_code;   // int64
};

// The atomic package route's audit (kind 3).
struct AtomicPackageAuditDetail {
  bool attempted;
  std::int64_t command_bar;
  std::uint64_t package_id;
  double reserved_margin;
  double released_margin;
  double fee;
  double residual_notional;
  std::uint64_t retained_rows;
  std::uint64_t dropped_rows;
  binding::PyRef accepted;         // bool
  binding::PyRef rejection_code;   // int64
  binding::PyRef transition_code;  // int64
};

// The package V2 route's run report (kind 4), kept in native form; its columns are copied out only
// when a dictionary asks for them.
struct PackageV2AuditDetail {
  std::shared_ptr<const execution::PackageV2RunReport> report;
};

// The workload audit an audit output keeps, by kind.
using WorkloadAuditDetail = std::variant<NoWorkloadAuditDetail, DirectTargetAuditDetail, PortfolioTargetAuditDetail,
                                         AtomicPackageAuditDetail, PackageV2AuditDetail>;

WorkloadAuditKind workload_audit_detail_kind(const WorkloadAuditDetail& detail);
execution::DetailRowCounts workload_audit_detail_rows(const WorkloadAuditDetail& detail);

// Byte count of a typed output's columns, 8 bytes per element, saturating.
std::uint64_t sum_output_bytes(const engine::TypedRunOutput& output);
// Byte count of a workload audit's columns, saturating.
std::uint64_t workload_audit_output_bytes(const execution::RunWorkloadAudit& audit);
// The two added, saturating: the output_bytes a run reports whatever its profile.
std::uint64_t run_output_bytes(const execution::ExecutionRunResult& result);

NativeOutputHeader build_output_header(const execution::ExecutionRunResult& result, std::uint64_t output_bytes);

NativeMetricRecord build_metric_record(const engine::MetricContractV2& contract, const engine::MetricSummary& summary);

// Builders of the typed path: each vector is handed to NumPy once, without copying. They consume
// their input and end in an internal failure when an array cannot be made.
ScoreOutputRecord build_score_output_record(engine::RunTotals totals);
AccountPathArrays account_paths_to_arrays(engine::DensePaths paths);
FillEventArrays result_columns_to_arrays(engine::AuditFillColumns fills, engine::AuditEventColumns events);
WorkloadAuditDetail build_workload_audit_detail(execution::RunWorkloadAudit audit);

// For routes that assemble their own outputs: one native vector as a NumPy array without copying (code
// columns, kept unsigned natively, as int64), an internal failure when it cannot be made; and the
// saturating byte count of a column for output_bytes.
binding::PyRef float_array(std::vector<double>&& values);
binding::PyRef int_array(std::vector<std::int64_t>&& values);
binding::PyRef code_array(std::vector<std::uint64_t>&& codes);
std::uint64_t column_output_bytes(std::size_t length);  // length x 8

}  // namespace corvane::py::output
