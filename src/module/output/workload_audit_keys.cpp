#include "output/workload_audit_keys.hpp"

#include <array>
#include <type_traits>

#include "output/fragments.hpp"

namespace corvane::output {

namespace {

#define CORVANE_AUDIT_KEY(Record, key, member) \
  Field<Record> { key, nullptr, [](const Record& r) { return detail::value_of(r.member); } }

constexpr std::array<Field<PortfolioTargetAuditDetail>, 6> kPortfolioTargetAuditFields = {
    CORVANE_AUDIT_KEY(PortfolioTargetAuditDetail, "portfolio_target_decision_count", decision_count),
    CORVANE_AUDIT_KEY(PortfolioTargetAuditDetail, "portfolio_target_rejected_decision_count",
                      rejected_decision_count),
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

}  // namespace

void workload_audit_dict(binding::DictBuilder& dict, const WorkloadAuditDetail& detail) {
  dict.set("native_workload_audit_kind", workload_audit_kind_name(workload_audit_detail_kind(detail)));
  const execution::DetailRowCounts rows = workload_audit_detail_rows(detail);
  workload_audit_counters_dict(dict, rows.retained_rows, rows.dropped_rows);
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, PortfolioTargetAuditDetail>) {
          write_fields(dict, kPortfolioTargetAuditFields, value);
        } else if constexpr (std::is_same_v<T, AtomicPackageAuditDetail>) {
          write_fields(dict, kAtomicPackageAuditFields, value);
        }
      },
      detail);
}

}  // namespace corvane::output
