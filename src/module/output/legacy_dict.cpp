/*
 * Builds the legacy result dictionary of `execute()` by copying. It takes the header, totals and
 * metrics from the run result, then flattens the typed output. Keys are written in a fixed order:
 * totals, header, metrics, workload audit, then the account paths and the fill and event columns
 * as Python lists. Paths and columns are written only when the run's output variant carried them.
 */
#include "module/output/legacy_dict.hpp"

#include <type_traits>
#include <utility>

#include "module/output/fragments.hpp"
#include "module/output/workload_audit_keys.hpp"

namespace corvane::py::output {

// Each flat path column is copied into a new Python list, in the order of the column table.
AccountPathArrays legacy_paths(const engine::FlatRunOutput& flat) {
  return binding::list_columns(engine::kFlatPathColumns, flat);
}

FillEventArrays legacy_columns(const engine::FlatRunOutput& flat) {
  return binding::list_columns(engine::kFlatDetailColumns, flat);
}

namespace {

// The audit's columns are copied into arrays of their own, so that the run's vectors stay where they
// are and each dictionary gets independent arrays.
void legacy_workload_audit_dict(binding::DictBuilder& dict, const execution::RunWorkloadAudit& audit) {
  // The audit is copied before conversion because `build_workload_audit_detail` consumes its
  // argument, and the caller's audit is a const reference.
  workload_audit_dict(dict, build_workload_audit_detail(execution::RunWorkloadAudit(audit)));
}

}  // namespace

PyObject* execute_result_dict(execution::ExecutionRunResult result) {
  const NativeOutputHeader header = build_output_header(result, run_output_bytes(result));
  // `totals` refers into `result.output`, so the metrics are built from it here, before the output
  // is moved into `flatten_typed_output`.
  const engine::RunTotals& totals = engine::run_totals_of(result.output);
  const NativeMetricRecord metrics = build_metric_record(totals.metric_contract, totals.metrics);
  // A totals-only run has no paths, a compact run has paths only, and an audit run has paths and
  // columns. Both flags are read before the move below.
  const bool has_paths = !std::holds_alternative<engine::RunTotals>(result.output);
  const bool has_columns = std::holds_alternative<engine::AuditRunOutput>(result.output);
  const engine::FlatRunOutput flat = engine::flatten_typed_output(std::move(result.output));

  binding::DictBuilder dict;
  binding::set_fields(dict, kFlatTotalFields, flat);
  execution_header_dict(dict, header);
  metric_dict(dict, metrics);
  legacy_workload_audit_dict(dict, result.workload_audit);
  if (has_paths) path_arrays_dict(dict, legacy_paths(flat));
  if (has_columns) fill_event_dict(dict, legacy_columns(flat));
  return dict.finish();
}

}  // namespace corvane::py::output
