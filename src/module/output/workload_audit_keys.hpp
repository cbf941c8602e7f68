#pragma once

// The workload audit keys of the result dictionaries: the audit's kind, its three counters, then
// the keys of its kind. The audit output's `as_dict` and the legacy `execute()` dictionary write the
// same keys in the same order from a `WorkloadAuditDetail`.

#include "binding/binding.hpp"
#include "output/records.hpp"

namespace corvane::output {

void workload_audit_dict(binding::DictBuilder& dict, const WorkloadAuditDetail& detail);

}  // namespace corvane::output
