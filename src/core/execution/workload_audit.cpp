/*
 * Appends audit rows to the routes' logs under a per-log row budget, and folds package V2 reports
 * into one run report. take_row is the single gate: every row push asks it for a slot, so
 * retained_rows never exceeds row_limit, and every refusal raises dropped_rows, which stops at the
 * u64 maximum. accumulate_package_v2_report updates counters and totals before it touches the
 * budget, so they cover every package even when the limit is 0 and no rows are kept.
 */
#include "execution/workload_audit.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "domain/numeric.hpp"

namespace corvane::execution {

namespace {

// Takes one row from the budget: true when it is kept, false when it is counted as dropped.
bool take_row(std::uint64_t row_limit, std::uint64_t& retained_rows, std::uint64_t& dropped_rows) {
  // With row_limit 0, every call ends here. Example: limit 2 with 2 already retained adds one drop
  // and appends nothing. The max check keeps dropped_rows from wrapping to 0.
  if (retained_rows >= row_limit) {
    if (dropped_rows != std::numeric_limits<std::uint64_t>::max()) dropped_rows += 1;
    return false;
  }
  retained_rows += 1;
  return true;
}

// Offers each row of one group in order until the first that does not fit.
template <typename Row, typename Append>
void push_group(PackageV2RunReport& run, const std::vector<Row>& rows, Append append) {
  // Example: limit 10, 8 retained and a group of 5. Rows 0 and 1 are kept, row 2 is counted as
  // dropped, and rows 3 and 4 are neither kept nor counted.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!take_row(run.row_limit, run.retained_rows, run.dropped_rows)) return;
    append(i, rows[i]);
  }
}

}  // namespace

void push_portfolio_decision(PortfolioTargetDecisionLog& log, std::uint64_t bar, std::uint64_t code,
                             double requested_units, double accepted_units) {
  if (!take_row(log.row_limit, log.retained_rows, log.dropped_rows)) return;
  // All four columns are pushed together, so they stay the same length. The decision counters are
  // not touched here.
  log.decision_bar.push_back(bar);
  log.requested_units.push_back(requested_units);
  log.accepted_units.push_back(accepted_units);
  log.rejection_code.push_back(code);
}

void push_package_leg(AtomicPackageAudit& audit, bool accepted, std::uint64_t code) {
  if (!take_row(audit.row_limit, audit.retained_rows, audit.dropped_rows)) return;
  // Stored as a 0/1 byte so the column stays one byte per leg.
  audit.accepted.push_back(accepted ? 1 : 0);
  audit.rejection_code.push_back(code);
}

void push_package_transition(AtomicPackageAudit& audit, std::uint64_t code) {
  // Transition rows draw on the same budget as leg rows, so legs pushed earlier can use it up
  // first.
  if (!take_row(audit.row_limit, audit.retained_rows, audit.dropped_rows)) return;
  audit.transition_code.push_back(code);
}

void accumulate_package_v2_report(PackageV2RunReport& run, const package::PackageV2& package,
                                  const package::PackageV2Report& report) {
  domain::saturating_increment(run.package_count);
  // A package with no legs never counts as accepted.
  if (std::any_of(report.legs.begin(), report.legs.end(),
                  [](const package::PackageV2LegRow& leg) { return leg.accepted; })) {
    domain::saturating_increment(run.accepted_package_count);
  }
  // Either residual being strictly positive marks the package, but it is still counted only once.
  if (report.residual_gross_notional > 0.0 || report.outstanding_residual_gross_notional > 0.0) {
    domain::saturating_increment(run.residual_package_count);
  }
  run.reservation_created_total += report.reservation_created;
  run.reservation_consumed_total += report.reservation_consumed;
  run.reservation_released_total += report.reservation_released;
  run.package_fee_total += report.package_fee;
  run.residual_gross_notional_total += report.residual_gross_notional;
  run.outstanding_residual_gross_notional_total += report.outstanding_residual_gross_notional;

  const auto id = static_cast<std::uint64_t>(package.package_id);
  // The package row takes a slot before its groups. Since a spent budget never frees up, a leg,
  // residual or transition row is kept only when its package row was kept, so every retained child
  // id matches a retained package_id.
  if (take_row(run.row_limit, run.retained_rows, run.dropped_rows)) {
    run.package_id.push_back(id);
    run.command_bar.push_back(static_cast<std::int64_t>(package.command_bar));
    run.policy_code.push_back(static_cast<std::int64_t>(package.execution_policy));
    run.final_state_code.push_back(report.final_state);
    run.reservation_created.push_back(report.reservation_created);
    run.reservation_consumed.push_back(report.reservation_consumed);
    run.reservation_released.push_back(report.reservation_released);
    run.package_fee.push_back(report.package_fee);
    run.residual_gross_notional.push_back(report.residual_gross_notional);
    run.outstanding_residual_gross_notional.push_back(report.outstanding_residual_gross_notional);
  }
  // Once the budget is spent, each non-empty group still adds exactly one drop. Example: a full
  // budget and a package with legs, residuals and transitions adds 4 dropped rows, one for the
  // package row and one per group.
  push_group(run, report.legs, [&run, id](std::size_t i, const package::PackageV2LegRow& leg) {
    run.leg_package_id.push_back(id);
    run.leg_index.push_back(static_cast<std::int64_t>(i));
    run.leg_order_id.push_back(leg.order_id);
    run.leg_symbol.push_back(leg.symbol_id);
    run.leg_requested_qty.push_back(leg.requested_qty);
    run.leg_filled_qty.push_back(leg.filled_qty);
    run.leg_compensation_qty.push_back(leg.compensation_qty);
    run.leg_accepted.push_back(leg.accepted ? 1 : 0);
    run.leg_rejection_code.push_back(static_cast<std::int64_t>(leg.rejection_code));
  });
  push_group(run, report.residuals, [&run, id](std::size_t, const package::PackageV2ResidualRow& residual) {
    run.residual_package_id.push_back(id);
    // The leg index comes from the residual itself rather than from its position, unlike leg_index
    // above.
    run.residual_leg_index.push_back(static_cast<std::int64_t>(residual.leg_index));
    run.residual_symbol.push_back(residual.symbol_id);
    run.residual_qty.push_back(residual.qty);
    run.residual_notional.push_back(residual.notional);
    run.residual_reason_code.push_back(static_cast<std::int64_t>(residual.reason));
  });
  push_group(run, report.transitions, [&run, id](std::size_t, std::uint8_t code) {
    run.transition_package_id.push_back(id);
    run.transition_code.push_back(code);
  });
}

}  // namespace corvane::execution
