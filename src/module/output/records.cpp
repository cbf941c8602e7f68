/*
 * Turns a finished run's native results into the records behind the typed outputs. It computes the
 * saturating byte counts reported as output_bytes and fills the header and metric records. It also
 * hands each result vector over to NumPy as an array and maps every workload-audit variant to its
 * typed detail and kind. The builders consume their inputs, moving vectors into arrays so no
 * column is copied. The one exception is the package V2 report, which is kept by shared pointer.
 * Any failure to make an array ends in an internal failure.
 */
#include "module/output/records.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include "domain/fingerprint.hpp"
#include "domain/numeric.hpp"
#include "execution/output_profile.hpp"
#include "execution/request.hpp"
#include "module/output/workload_audit_keys.hpp"

namespace corvane::py::output {

namespace {

// Every byte count caps here instead of wrapping around.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// Indexed by the numeric value of WorkloadAuditKind, so the order must stay that of the enum, 0
// through 4.
constexpr std::array<const char*, 5> kWorkloadAuditKindNames = {
    "none", "direct_target_v1", "portfolio_target_market_v1", "package_atomic_market_v1", "package_market_v2"};

using domain::saturating_add;

// length x 8, saturating for lengths beyond 2^61 - 1.
std::uint64_t column_bytes(std::size_t length) {
  const auto count = static_cast<std::uint64_t>(length);
  // `kSaturated >> 3` is the largest count whose product with 8 still fits, since that count times
  // 8 is max - 7. For example, length 3 gives 24.
  return count > (kSaturated >> 3) ? kSaturated : count * 8;
}

template <class... Vectors>
std::uint64_t columns_bytes(const Vectors&... columns) {
  std::uint64_t total = 0;
  ((total = saturating_add(total, column_bytes(columns.size()))), ...);
  return total;
}

// Every run column holds 8-byte elements, so these count 8 bytes an element like the others.
std::uint64_t paths_bytes(const engine::DensePaths& p) { return binding::column_bytes(engine::kDensePathColumns, p); }

std::uint64_t fill_event_bytes(const engine::AuditFillColumns& f, const engine::AuditEventColumns& e) {
  // The fill table's bytes plus the event table's bytes, with both tables' columns counted by
  // their descriptors.
  return saturating_add(binding::column_bytes(engine::kAuditFillColumns, f),
                        binding::column_bytes(engine::kAuditEventColumns, e));
}

// The vector as a NumPy array, or an internal failure.
template <class T>
binding::PyRef array_of(std::vector<T>&& values) {
  // `steal` takes over the new reference that the hand-over returns, so the PyRef alone owns the
  // array.
  return binding::PyRef::steal(binding::hand_over_or_fail(std::move(values), "typed output array"));
}

// Code columns are kept unsigned natively and shown as int64: the codes are small, so the buffer is
// handed over unchanged under the signed element type.
binding::PyRef array_of_codes(std::vector<std::uint64_t>&& codes) {
  // Both element types are 8 bytes wide, so the buffer's length and layout carry over unchanged. A
  // null result means Python has an error set, which is reported as an internal failure.
  PyObject* array = binding::detail::hand_over_as(std::move(codes), binding::detail::typenum_of<std::int64_t>());
  if (array == nullptr) binding::fail_internal_from_python("typed output array");
  return binding::PyRef::steal(array);
}

}  // namespace

const char* workload_audit_kind_name(WorkloadAuditKind kind) {
  // Valid for the five enum values, each of which has a name in the table.
  return kWorkloadAuditKindNames[static_cast<std::size_t>(kind)];
}

WorkloadAuditKind workload_audit_detail_kind(const WorkloadAuditDetail& detail) {
  // Each of the five variant alternatives has its own branch, so every detail maps to exactly one
  // kind.
  return std::visit(
      [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, NoWorkloadAuditDetail>) return WorkloadAuditKind::none;
        if constexpr (std::is_same_v<T, DirectTargetAuditDetail>) return WorkloadAuditKind::direct_target_v1;
        if constexpr (std::is_same_v<T, PortfolioTargetAuditDetail>)
          return WorkloadAuditKind::portfolio_target_market_v1;
        if constexpr (std::is_same_v<T, AtomicPackageAuditDetail>) return WorkloadAuditKind::package_atomic_market_v1;
        if constexpr (std::is_same_v<T, PackageV2AuditDetail>) return WorkloadAuditKind::package_market_v2;
      },
      detail);
}

execution::DetailRowCounts workload_audit_detail_rows(const WorkloadAuditDetail& detail) {
  return std::visit(
      [](const auto& value) -> execution::DetailRowCounts {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, NoWorkloadAuditDetail>) {
          // An empty audit has no rows kept or dropped.
          return {0, 0};
        } else if constexpr (std::is_same_v<T, PackageV2AuditDetail>) {
          // Package V2 details hold their counts in the shared report rather than in the detail
          // itself.
          return {value.report->retained_rows, value.report->dropped_rows};
        } else {
          // The direct-target, portfolio and atomic details carry their counts as their own
          // fields.
          return {value.retained_rows, value.dropped_rows};
        }
      },
      detail);
}

std::uint64_t sum_output_bytes(const engine::TypedRunOutput& output) {
  return std::visit(
      [](const auto& value) -> std::uint64_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, engine::RunTotals>) {
          // A totals-only run has only the final positions. For example, 3 positions give 24
          // bytes.
          return column_bytes(value.final_positions.size());
        } else if constexpr (std::is_same_v<T, engine::CompactRunOutput>) {
          // A compact run adds the dense account paths to the final positions.
          return saturating_add(column_bytes(value.totals.final_positions.size()), paths_bytes(value.paths));
        } else {
          const std::uint64_t compact =
              saturating_add(column_bytes(value.totals.final_positions.size()), paths_bytes(value.paths));
          // Any other output, which is the audit output, adds its fill and event columns to the
          // compact count.
          return saturating_add(compact, fill_event_bytes(value.fills, value.events));
        }
      },
      output);
}

namespace {

// The report's columns at their element sizes: 8 bytes, and one byte for each accepted flag.
std::uint64_t package_v2_report_bytes(const execution::PackageV2RunReport& r) {
  return binding::column_bytes(kPackageV2ReportColumns, r);
}

}  // namespace

std::uint64_t workload_audit_output_bytes(const execution::RunWorkloadAudit& audit) {
  return std::visit(
      [](const auto& value) -> std::uint64_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, execution::NoWorkloadAudit>) {
          // A run without a workload audit adds nothing to output_bytes.
          return 0;
        } else if constexpr (std::is_same_v<T, execution::PortfolioTargetDecisionLog>) {
          // Four 8-byte columns. For example, 10 decisions give 320 bytes.
          return columns_bytes(value.decision_bar, value.requested_units, value.accepted_units, value.rejection_code);
        } else if constexpr (std::is_same_v<T, execution::AtomicPackageAudit>) {
          // The accepted flags are one byte each.
          return saturating_add(static_cast<std::uint64_t>(value.accepted.size()),
                                columns_bytes(value.rejection_code, value.transition_code));
        } else {
          // The report is held by shared pointer and is dereferenced to count its columns.
          return package_v2_report_bytes(*value);
        }
      },
      audit);
}

std::uint64_t run_output_bytes(const execution::ExecutionRunResult& result) {
  // The same sum is used whatever the output profile, so output_bytes counts both the run columns
  // and the audit columns.
  return saturating_add(sum_output_bytes(result.output), workload_audit_output_bytes(result.workload_audit));
}

NativeOutputHeader build_output_header(const execution::ExecutionRunResult& result, std::uint64_t output_bytes) {
  // The output_bytes figure is passed in rather than computed here. This lets a caller take it
  // from the result before moving the result's output away.
  const execution::ExecutionRunHeader& h = result.header;
  // The fingerprints and the contract bundle hash become hex strings, and the workload and profile
  // become their names. output_version is always kTypedOutputVersion; the other version fields
  // come from the result and its header.
  return NativeOutputHeader{
      .native_result_version = h.result_version,
      .output_version = kTypedOutputVersion,
      .request_version = result.request_version,
      .protocol_version = result.protocol_version,
      .fingerprint = domain::fingerprint_hex(h.request_fingerprint),
      .template_fingerprint = domain::fingerprint_hex(h.template_fingerprint),
      .workload_kind = execution::workload_kind_name(h.workload_kind),
      .output_profile = execution::output_profile_name(h.output_profile),
      .command_count = result.command_count,
      .bars = result.bars,
      .execution_generation = h.generation,
      .runner_run_count = result.run_count,
      .output_bytes = output_bytes,
      .contract_bundle_hash = domain::hash128_hex(h.contract_bundle_hash),
      .terminal_fingerprint = domain::fingerprint_hex(h.terminal_fingerprint),
      .execution_model_id = h.execution_model_id,
      .runtime_class = h.runtime_class,
      .account_authority = h.account_authority,
      .metric_contract_version = h.metric_contract_version,
      .detail_truncated = h.detail_truncated,
      .retained_rows = h.retained_rows,
      .dropped_rows = h.dropped_rows,
  };
}

NativeMetricRecord build_metric_record(const engine::MetricContractV2& contract, const engine::MetricSummary& s) {
  // The frequency label depends on the contract's daily_returns flag. The zero-variance and
  // short-run policies both carry the same label, and the signed counts become the record's
  // unsigned fields through count_at_least_zero.
  return NativeMetricRecord{
      .return_frequency = contract.daily_returns ? kReturnFrequencyDaily : kReturnFrequencyPerBar,
      .zero_variance_policy = kReturnZeroPolicy,
      .short_run_policy = kReturnZeroPolicy,
      .trade_count_definition = kCommittedFills,
      .annualization_factor = contract.annualization_factor,
      .risk_free_rate = contract.risk_free_rate,
      .total_return = s.total_return,
      .cagr = s.cagr,
      .mean_return = s.mean_return,
      .variance = s.variance,
      .sharpe = s.sharpe,
      .sortino = s.sortino,
      .max_drawdown = s.max_drawdown,
      .calmar = s.calmar,
      .omega = s.omega,
      .profit_factor = s.profit_factor,
      .average_gross_exposure = s.average_gross_exposure,
      .final_equity = s.final_equity,
      .turnover = s.turnover,
      .total_fee = s.total_fee,
      .total_funding = s.total_funding,
      .fill_count = domain::count_at_least_zero(s.fill_count),
      .event_count = domain::count_at_least_zero(s.event_count),
      .rejected_count = domain::count_at_least_zero(s.rejected_count),
      .canceled_count = domain::count_at_least_zero(s.canceled_count),
      .sample_count = s.sample_count,
      .contract_version = s.contract_version,
      .variance_ddof = contract.variance_ddof,
      .liquidated = s.liquidated,
  };
}

ScoreOutputRecord build_score_output_record(engine::RunTotals totals) {
  // Only the positions vector is moved out, so `totals.metric_contract` and `totals.metrics` are
  // still intact for the next line.
  binding::PyRef positions = array_of(std::move(totals.final_positions));
  const NativeMetricRecord metrics = build_metric_record(totals.metric_contract, totals.metrics);
  // The totals are moved in last, keeping their emptied final_positions, since the positions now
  // live in the array.
  return ScoreOutputRecord{std::move(totals), std::move(positions), metrics};
}

AccountPathArrays account_paths_to_arrays(engine::DensePaths paths) {
  // Each dense path vector named in the column table becomes one array, in table order.
  return binding::hand_over_columns(engine::kDensePathColumns, paths);
}

FillEventArrays result_columns_to_arrays(engine::AuditFillColumns fills, engine::AuditEventColumns events) {
  auto fill_arrays = binding::hand_over_columns(engine::kAuditFillColumns, fills);
  auto event_arrays = binding::hand_over_columns(engine::kAuditEventColumns, events);
  FillEventArrays arrays;
  // `index` carries on from the fill loop into the event loop, so the event arrays follow the fill
  // arrays in the 16 slots.
  std::size_t index = 0;
  for (binding::PyRef& array : fill_arrays) arrays[index++] = std::move(array);
  for (binding::PyRef& array : event_arrays) arrays[index++] = std::move(array);
  return arrays;
}

WorkloadAuditDetail build_workload_audit_detail(execution::RunWorkloadAudit audit) {
  // The audit is visited as an rvalue, so each branch can move its vectors into arrays.
  return std::visit(
      [](auto&& value) -> WorkloadAuditDetail {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, execution::NoWorkloadAudit>) {
          return NoWorkloadAuditDetail{};
        } else if constexpr (std::is_same_v<T, execution::PortfolioTargetDecisionLog>) {
          // The decision bars and rejection codes become int64 code arrays, and the unit columns
          // become float64 arrays.
          return PortfolioTargetAuditDetail{value.decision_count,
                                            value.rejected_decision_count,
                                            value.retained_rows,
                                            value.dropped_rows,
                                            array_of_codes(std::move(value.decision_bar)),
                                            array_of(std::move(value.requested_units)),
                                            array_of(std::move(value.accepted_units)),
                                            array_of_codes(std::move(value.rejection_code))};
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const execution::PackageV2RunReport>>) {
          // The report keeps its native form, and its columns are converted only when a dictionary
          // asks for them.
          return PackageV2AuditDetail{std::move(value)};
        } else {
          // The remaining alternative is the atomic package audit. Its accepted flags are handed
          // over as a bool array, and a null result means Python has an error set.
          PyObject* accepted = binding::hand_over_bools(std::move(value.accepted));
          if (accepted == nullptr) binding::fail_internal_from_python("typed output array");
          // command_bar is cast to int64 and package_id to uint64, and package_fee fills the
          // detail's `fee` field.
          return AtomicPackageAuditDetail{value.attempted,
                                          static_cast<std::int64_t>(value.command_bar),
                                          static_cast<std::uint64_t>(value.package_id),
                                          value.reserved_margin,
                                          value.released_margin,
                                          value.package_fee,
                                          value.residual_notional,
                                          value.retained_rows,
                                          value.dropped_rows,
                                          binding::PyRef::steal(accepted),
                                          array_of_codes(std::move(value.rejection_code)),
                                          array_of_codes(std::move(value.transition_code))};
        }
      },
      std::move(audit));
}

// These wrappers expose the file's internal array helpers to routes that assemble their own
// outputs. Each one consumes its vector in the same way.
binding::PyRef float_array(std::vector<double>&& values) { return array_of(std::move(values)); }
binding::PyRef int_array(std::vector<std::int64_t>&& values) { return array_of(std::move(values)); }
binding::PyRef code_array(std::vector<std::uint64_t>&& codes) { return array_of_codes(std::move(codes)); }
// This exposes the same saturating length times 8 count used for the run columns.
std::uint64_t column_output_bytes(std::size_t length) { return column_bytes(length); }

}  // namespace corvane::py::output
