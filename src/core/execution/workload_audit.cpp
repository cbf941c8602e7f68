#include "execution/workload_audit.hpp"

#include <limits>

namespace corvane::execution {

namespace {

// Takes one row from the budget: true when it is kept, false when it is counted as dropped.
bool take_row(std::uint64_t row_limit, std::uint64_t& retained_rows, std::uint64_t& dropped_rows) {
  if (retained_rows >= row_limit) {
    if (dropped_rows != std::numeric_limits<std::uint64_t>::max()) dropped_rows += 1;
    return false;
  }
  retained_rows += 1;
  return true;
}

}  // namespace

void push_portfolio_decision(PortfolioTargetDecisionLog& log, std::uint64_t bar, std::uint64_t code,
                             double requested_units, double accepted_units) {
  if (!take_row(log.row_limit, log.retained_rows, log.dropped_rows)) return;
  log.decision_bar.push_back(bar);
  log.requested_units.push_back(requested_units);
  log.accepted_units.push_back(accepted_units);
  log.rejection_code.push_back(code);
}

void push_package_leg(AtomicPackageAudit& audit, bool accepted, std::uint64_t code) {
  if (!take_row(audit.row_limit, audit.retained_rows, audit.dropped_rows)) return;
  audit.accepted.push_back(accepted ? 1 : 0);
  audit.rejection_code.push_back(code);
}

void push_package_transition(AtomicPackageAudit& audit, std::uint64_t code) {
  if (!take_row(audit.row_limit, audit.retained_rows, audit.dropped_rows)) return;
  audit.transition_code.push_back(code);
}

}  // namespace corvane::execution
