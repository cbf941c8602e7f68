#pragma once

// The workload audit keys of the result dictionaries: the audit's kind, its three counters, then
// the keys of its kind. The audit output's `as_dict` and the legacy `execute()` dictionary write the
// same keys in the same order from a `WorkloadAuditDetail`.

#include "binding/binding.hpp"
#include "execution/workload_audit.hpp"
#include "output/records.hpp"

namespace corvane::output {

void workload_audit_dict(binding::DictBuilder& dict, const WorkloadAuditDetail& detail);

// The nine totals of a package V2 report, then its 27 columns, each a new array over a copy of the
// column: the report stays native and unchanged, so every call gives fresh arrays.
void write_package_v2_report_columns(binding::DictBuilder& dict, const execution::PackageV2RunReport& report);

}  // namespace corvane::output
