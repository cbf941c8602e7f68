#include "output/fragments.hpp"

namespace corvane::output {

void workload_audit_counters_dict(binding::DictBuilder& dict, std::uint64_t retained_rows,
                                  std::uint64_t dropped_rows) {
  dict.set("native_workload_audit_detail_truncated", dropped_rows != 0)
      .set("native_workload_audit_retained_rows", retained_rows)
      .set("native_workload_audit_dropped_rows", dropped_rows);
}

PyObject* metric_record_dict(const NativeMetricRecord& metrics) {
  binding::DictBuilder dict;
  metric_dict(dict, metrics);
  return dict.finish();
}

}  // namespace corvane::output
