#pragma once

// What the market routes decided during a run, kept beside the run output. Every log has one detail
// row budget: a row is kept while retained_rows < row_limit, and every refused row is counted as
// dropped. Outside the audit profile the limit is 0 and the routes offer no rows.

#include <cstdint>
#include <vector>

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

// Appends one decision row, or counts it as dropped once the budget is spent.
void push_portfolio_decision(PortfolioTargetDecisionLog& log, std::uint64_t bar, std::uint64_t code,
                             double requested_units, double accepted_units);

// Appends one leg row (its accepted flag and code), or counts it as dropped.
void push_package_leg(AtomicPackageAudit& audit, bool accepted, std::uint64_t code);

// Appends one transition row, or counts it as dropped.
void push_package_transition(AtomicPackageAudit& audit, std::uint64_t code);

}  // namespace corvane::execution
