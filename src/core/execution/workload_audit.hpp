#pragma once

// What the market routes decided during a run, kept beside the run output. Every log has one detail
// row budget: a row is kept while retained_rows < row_limit, and every refused row is counted as
// dropped. Outside the audit profile the limit is 0 and the routes offer no rows.

#include <cstdint>
#include <vector>

#include "package/v2.hpp"

namespace corvane::execution {

// The portfolio target route's decisions: one row per symbol of every decided bar, and the counts of
// decided and refused bars (bars refused because the account is liquidated included).
struct PortfolioTargetDecisionLog {
  std::vector<std::uint64_t> decision_bar;
  std::vector<double> requested_units;
  std::vector<double> accepted_units;
  std::vector<std::uint64_t> rejection_code;  // PortfolioRejectCode
  std::uint64_t decision_count = 0;
  std::uint64_t rejected_decision_count = 0;
  std::uint64_t row_limit = 0;
  std::uint64_t retained_rows = 0;
  std::uint64_t dropped_rows = 0;  // saturating
};

// The atomic package route's decision on its command bar: one row per leg, then one per transition.
struct AtomicPackageAudit {
  std::vector<std::uint8_t> accepted;
  std::vector<std::uint64_t> rejection_code;  // PackageRejectCode
  std::vector<std::uint64_t> transition_code;
  std::uint64_t command_bar = 0;
  std::int64_t package_id = 0;
  // From the package's execution result; 0 when the bar was not reached or the account was liquidated.
  double reserved_margin = 0.0;
  double released_margin = 0.0;
  double package_fee = 0.0;
  double residual_notional = 0.0;
  std::uint64_t row_limit = 0;
  std::uint64_t retained_rows = 0;
  std::uint64_t dropped_rows = 0;  // saturating
  bool attempted = false;          // the command bar was reached
};

// The package V2 route's reports, folded package by package: one package row, its leg rows, its
// residual rows and its transition rows, each under the one budget; counters and totals cover every
// package whatever the budget kept. Integer columns are 64-bit: package ids as their bit pattern,
// codes, bars, indices and symbols widened.
struct PackageV2RunReport {
  std::vector<std::uint64_t> package_id;
  std::vector<std::int64_t> command_bar;
  std::vector<std::int64_t> policy_code;
  std::vector<std::int64_t> final_state_code;
  std::vector<double> reservation_created;
  std::vector<double> reservation_consumed;
  std::vector<double> reservation_released;
  std::vector<double> package_fee;
  std::vector<double> residual_gross_notional;
  std::vector<double> outstanding_residual_gross_notional;
  std::vector<std::uint64_t> leg_package_id;
  std::vector<std::int64_t> leg_index;
  std::vector<std::int64_t> leg_order_id;
  std::vector<std::int64_t> leg_symbol;
  std::vector<double> leg_requested_qty;
  std::vector<double> leg_filled_qty;
  std::vector<double> leg_compensation_qty;
  std::vector<std::uint8_t> leg_accepted;
  std::vector<std::int64_t> leg_rejection_code;
  std::vector<std::uint64_t> residual_package_id;
  std::vector<std::int64_t> residual_leg_index;
  std::vector<std::int64_t> residual_symbol;
  std::vector<double> residual_qty;
  std::vector<double> residual_notional;
  std::vector<std::int64_t> residual_reason_code;
  std::vector<std::uint64_t> transition_package_id;
  std::vector<std::int64_t> transition_code;
  std::uint64_t package_count = 0;           // saturating
  std::uint64_t accepted_package_count = 0;  // packages with at least one accepted leg; saturating
  std::uint64_t residual_package_count = 0;  // packages that left any residual; saturating
  double reservation_created_total = 0.0;
  double reservation_consumed_total = 0.0;
  double reservation_released_total = 0.0;
  double package_fee_total = 0.0;
  double residual_gross_notional_total = 0.0;
  double outstanding_residual_gross_notional_total = 0.0;
  std::uint64_t row_limit = 0;
  std::uint64_t retained_rows = 0;
  std::uint64_t dropped_rows = 0;  // saturating
};

// Appends one decision row, or counts it as dropped once the budget is spent.
void push_portfolio_decision(PortfolioTargetDecisionLog& log, std::uint64_t bar, std::uint64_t code,
                             double requested_units, double accepted_units);

// Appends one leg row (its accepted flag and code), or counts it as dropped.
void push_package_leg(AtomicPackageAudit& audit, bool accepted, std::uint64_t code);

// Appends one transition row, or counts it as dropped.
void push_package_transition(AtomicPackageAudit& audit, std::uint64_t code);

// Folds one package's report into the run report: counters and totals always; then the package row,
// and the leg, residual and transition rows group by group, where the first row of a group that does
// not fit counts one dropped row and the rest of that group is skipped uncounted.
void accumulate_package_v2_report(PackageV2RunReport& run_report, const package::PackageV2& package,
                                  const package::PackageV2Report& report);

}  // namespace corvane::execution
