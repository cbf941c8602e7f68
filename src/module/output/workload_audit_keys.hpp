#pragma once

// The workload audit keys of the result dictionaries: the audit's kind, its three counters, then
// the keys of its kind. The audit output's `as_dict` and the legacy `execute()` dictionary write the
// same keys in the same order from a `WorkloadAuditDetail`.

#include <tuple>

#include "execution/workload_audit.hpp"
#include "module/binding/binding.hpp"
#include "module/binding/record.hpp"
#include "module/output/records.hpp"

namespace corvane::py::output {

void workload_audit_dict(binding::DictBuilder& dict, const WorkloadAuditDetail& detail);

// The 27 columns of a package V2 report: its packages, legs, residuals and transitions. The report stays
// native; its dictionaries get arrays over copies of the columns.
#define CORVANE_V2(member, ...) \
  binding::column<&execution::PackageV2RunReport::member __VA_OPT__(, ) __VA_ARGS__>("package_v2_" #member)
inline constexpr std::tuple kPackageV2ReportColumns{
    CORVANE_V2(package_id),
    CORVANE_V2(command_bar),
    CORVANE_V2(policy_code),
    CORVANE_V2(final_state_code),
    CORVANE_V2(reservation_created),
    CORVANE_V2(reservation_consumed),
    CORVANE_V2(reservation_released),
    CORVANE_V2(package_fee),
    CORVANE_V2(residual_gross_notional),
    CORVANE_V2(outstanding_residual_gross_notional),
    CORVANE_V2(leg_package_id),
    CORVANE_V2(leg_index),
    CORVANE_V2(leg_order_id),
    CORVANE_V2(leg_symbol),
    CORVANE_V2(leg_requested_qty),
    CORVANE_V2(leg_filled_qty),
    CORVANE_V2(leg_compensation_qty),
    CORVANE_V2(leg_accepted, binding::ColumnKind::boolean),
    CORVANE_V2(leg_rejection_code),
    CORVANE_V2(residual_package_id),
    CORVANE_V2(residual_leg_index),
    CORVANE_V2(residual_symbol),
    CORVANE_V2(residual_qty),
    CORVANE_V2(residual_notional),
    CORVANE_V2(residual_reason_code),
    CORVANE_V2(transition_package_id),
    CORVANE_V2(transition_code),
};
#undef CORVANE_V2

// The nine totals of a package V2 report, then its 27 columns.
void write_package_v2_report_columns(binding::DictBuilder& dict, const execution::PackageV2RunReport& report);

}  // namespace corvane::py::output
