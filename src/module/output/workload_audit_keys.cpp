/*
 * Writes a workload-audit detail into a dictionary: the kind name and the retained and dropped
 * counters first, then the keys of whichever alternative the detail holds. Direct-target detail is
 * handed to target_outputs' writer, portfolio-target and atomic-package detail use local field
 * tables, and package V2 writes its report totals followed by copies of its report columns. An
 * alternative that matches none of the branches gets only the kind and counters.
 */
#include "module/output/workload_audit_keys.hpp"

#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/output/fragments.hpp"
#include "module/output/target_outputs.hpp"

namespace corvane::py::output {

namespace {

// Expands to a field entry whose key is given as a literal, for the two local tables below.
#define CORVANE_AUDIT_KEY(Record, key, member) binding::field<&Record::member>(key)

// Unlike the direct-target audit table, this one has no decision_symbol key, hence 6 entries.
constexpr std::array<Field<PortfolioTargetAuditDetail>, 6> kPortfolioTargetAuditFields = {
    CORVANE_AUDIT_KEY(PortfolioTargetAuditDetail, "portfolio_target_decision_count", decision_count),
    CORVANE_AUDIT_KEY(PortfolioTargetAuditDetail, "portfolio_target_rejected_decision_count", rejected_decision_count),
    CORVANE_AUDIT_KEY(PortfolioTargetAuditDetail, "portfolio_target_decision_bar", decision_bar),
    CORVANE_AUDIT_KEY(PortfolioTargetAuditDetail, "portfolio_target_requested_units", requested_units),
    CORVANE_AUDIT_KEY(PortfolioTargetAuditDetail, "portfolio_target_accepted_units", accepted_units),
    CORVANE_AUDIT_KEY(PortfolioTargetAuditDetail, "portfolio_target_rejection_code", rejection_code),
};

constexpr std::array<Field<AtomicPackageAuditDetail>, 10> kAtomicPackageAuditFields = {
    CORVANE_AUDIT_KEY(AtomicPackageAuditDetail, "package_command_bar", command_bar),
    CORVANE_AUDIT_KEY(AtomicPackageAuditDetail, "package_id", package_id),
    CORVANE_AUDIT_KEY(AtomicPackageAuditDetail, "package_attempted", attempted),
    CORVANE_AUDIT_KEY(AtomicPackageAuditDetail, "package_accepted", accepted),
    CORVANE_AUDIT_KEY(AtomicPackageAuditDetail, "package_rejection_code", rejection_code),
    CORVANE_AUDIT_KEY(AtomicPackageAuditDetail, "package_transition_code", transition_code),
    CORVANE_AUDIT_KEY(AtomicPackageAuditDetail, "package_reserved_margin", reserved_margin),
    CORVANE_AUDIT_KEY(AtomicPackageAuditDetail, "package_released_margin", released_margin),
    CORVANE_AUDIT_KEY(AtomicPackageAuditDetail, "package_fee", fee),
    CORVANE_AUDIT_KEY(AtomicPackageAuditDetail, "package_residual_notional", residual_notional),
};

#undef CORVANE_AUDIT_KEY

// The key is "package_v2_" plus the member's name, for example "package_v2_package_count".
#define CORVANE_V2_TOTAL(member) binding::field<&execution::PackageV2RunReport::member>("package_v2_" #member)

constexpr std::array kPackageV2TotalFields{
    CORVANE_V2_TOTAL(package_count),
    CORVANE_V2_TOTAL(accepted_package_count),
    CORVANE_V2_TOTAL(residual_package_count),
    CORVANE_V2_TOTAL(reservation_created_total),
    CORVANE_V2_TOTAL(reservation_consumed_total),
    CORVANE_V2_TOTAL(reservation_released_total),
    CORVANE_V2_TOTAL(package_fee_total),
    CORVANE_V2_TOTAL(residual_gross_notional_total),
    CORVANE_V2_TOTAL(outstanding_residual_gross_notional_total),
};

#undef CORVANE_V2_TOTAL

}  // namespace

void write_package_v2_report_columns(binding::DictBuilder& dict, const execution::PackageV2RunReport& report) {
  // The scalar totals are written first, then the report's columns as arrays.
  binding::set_fields(dict, kPackageV2TotalFields, report);
  // Copies are handed over because the report is only borrowed as const here.
  binding::hand_over_copies_into(dict, kPackageV2ReportColumns, report, "package V2 report array");
}

void workload_audit_dict(binding::DictBuilder& dict, const WorkloadAuditDetail& detail) {
  // The kind key comes first, so it precedes the counters and the detail keys in the dictionary.
  dict.set("native_workload_audit_kind", workload_audit_kind_name(workload_audit_detail_kind(detail)));
  workload_audit_counters_dict(dict, workload_audit_detail_rows(detail));
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, DirectTargetAuditDetail>) {
          direct_target_audit_dict(dict, value);
        } else if constexpr (std::is_same_v<T, PortfolioTargetAuditDetail>) {
          binding::set_fields(dict, kPortfolioTargetAuditFields, value);
        } else if constexpr (std::is_same_v<T, AtomicPackageAuditDetail>) {
          binding::set_fields(dict, kAtomicPackageAuditFields, value);
        } else if constexpr (std::is_same_v<T, PackageV2AuditDetail>) {
          // Dereferences report, so a PackageV2AuditDetail must hold a non-null report.
          write_package_v2_report_columns(dict, *value.report);
        }
      },
      detail);
}

}  // namespace corvane::py::output
