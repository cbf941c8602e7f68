#include "output/workload_audit_keys.hpp"

#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include "output/fragments.hpp"
#include "output/target_outputs.hpp"

namespace corvane::output {

namespace {

#define CORVANE_AUDIT_KEY(Record, key, member) binding::field<&Record::member>(key)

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

// A new array over a copy of one report column; a copy that cannot be handed over ends the call.
template <class T>
PyObject* column_copy(const std::vector<T>& column) {
  PyObject* array = binding::hand_over(std::vector<T>(column));
  if (array == nullptr) binding::fail_internal_from_python("package V2 report array");
  return array;
}

PyObject* flag_column_copy(const std::vector<std::uint8_t>& column) {
  PyObject* array = binding::hand_over_bools(std::vector<std::uint8_t>(column));
  if (array == nullptr) binding::fail_internal_from_python("package V2 report array");
  return array;
}

}  // namespace

void write_package_v2_report_columns(binding::DictBuilder& dict, const execution::PackageV2RunReport& r) {
  dict.set("package_v2_package_count", r.package_count)
      .set("package_v2_accepted_package_count", r.accepted_package_count)
      .set("package_v2_residual_package_count", r.residual_package_count)
      .set("package_v2_reservation_created_total", r.reservation_created_total)
      .set("package_v2_reservation_consumed_total", r.reservation_consumed_total)
      .set("package_v2_reservation_released_total", r.reservation_released_total)
      .set("package_v2_package_fee_total", r.package_fee_total)
      .set("package_v2_residual_gross_notional_total", r.residual_gross_notional_total)
      .set("package_v2_outstanding_residual_gross_notional_total", r.outstanding_residual_gross_notional_total)
      .set("package_v2_package_id", column_copy(r.package_id))
      .set("package_v2_command_bar", column_copy(r.command_bar))
      .set("package_v2_policy_code", column_copy(r.policy_code))
      .set("package_v2_final_state_code", column_copy(r.final_state_code))
      .set("package_v2_reservation_created", column_copy(r.reservation_created))
      .set("package_v2_reservation_consumed", column_copy(r.reservation_consumed))
      .set("package_v2_reservation_released", column_copy(r.reservation_released))
      .set("package_v2_package_fee", column_copy(r.package_fee))
      .set("package_v2_residual_gross_notional", column_copy(r.residual_gross_notional))
      .set("package_v2_outstanding_residual_gross_notional", column_copy(r.outstanding_residual_gross_notional))
      .set("package_v2_leg_package_id", column_copy(r.leg_package_id))
      .set("package_v2_leg_index", column_copy(r.leg_index))
      .set("package_v2_leg_order_id", column_copy(r.leg_order_id))
      .set("package_v2_leg_symbol", column_copy(r.leg_symbol))
      .set("package_v2_leg_requested_qty", column_copy(r.leg_requested_qty))
      .set("package_v2_leg_filled_qty", column_copy(r.leg_filled_qty))
      .set("package_v2_leg_compensation_qty", column_copy(r.leg_compensation_qty))
      .set("package_v2_leg_accepted", flag_column_copy(r.leg_accepted))
      .set("package_v2_leg_rejection_code", column_copy(r.leg_rejection_code))
      .set("package_v2_residual_package_id", column_copy(r.residual_package_id))
      .set("package_v2_residual_leg_index", column_copy(r.residual_leg_index))
      .set("package_v2_residual_symbol", column_copy(r.residual_symbol))
      .set("package_v2_residual_qty", column_copy(r.residual_qty))
      .set("package_v2_residual_notional", column_copy(r.residual_notional))
      .set("package_v2_residual_reason_code", column_copy(r.residual_reason_code))
      .set("package_v2_transition_package_id", column_copy(r.transition_package_id))
      .set("package_v2_transition_code", column_copy(r.transition_code));
}

void workload_audit_dict(binding::DictBuilder& dict, const WorkloadAuditDetail& detail) {
  dict.set("native_workload_audit_kind", workload_audit_kind_name(workload_audit_detail_kind(detail)));
  const execution::DetailRowCounts rows = workload_audit_detail_rows(detail);
  workload_audit_counters_dict(dict, rows.retained_rows, rows.dropped_rows);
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
          write_package_v2_report_columns(dict, *value.report);
        }
      },
      detail);
}

}  // namespace corvane::output
