/*
 * Writes shared field groups into result dicts: the workload audit counters into an existing
 * builder, and metric records into a new dict of their own through metric_dict.
 */
#include "module/output/fragments.hpp"

#include <array>

namespace corvane::py::output {

namespace {

// The truncated flag is derived from dropped_rows, so 5 dropped rows gives true and 0 gives false.
// The other two entries copy the counts as they are.
constexpr std::array kWorkloadAuditCounterFields{
    binding::computed<execution::DetailRowCounts>(
        "native_workload_audit_detail_truncated",
        [](const execution::DetailRowCounts& rows) { return binding::to_python(rows.dropped_rows != 0); }),
    binding::field<&execution::DetailRowCounts::retained_rows>("native_workload_audit_retained_rows"),
    binding::field<&execution::DetailRowCounts::dropped_rows>("native_workload_audit_dropped_rows"),
};

}  // namespace

void workload_audit_counters_dict(binding::DictBuilder& dict, execution::DetailRowCounts rows) {
  binding::set_fields(dict, kWorkloadAuditCounterFields, rows);
}

// Builds a fresh dict that holds only the metric fields.
PyObject* metric_record_dict(const NativeMetricRecord& metrics) {
  binding::DictBuilder dict;
  metric_dict(dict, metrics);
  return dict.finish();
}

}  // namespace corvane::py::output
