/*
 * Builds, replans and resets one candidate's wake state, keeping the cached timers-only flag in
 * step with every plan it installs.
 */
#include "reactive/candidate_wake.hpp"

namespace corvane::reactive {

CandidateWake new_candidate_wake(std::uint64_t n_symbols) {
  CandidateWake wake;
  wake.observations.slots = {alloc_wake_observation(n_symbols), alloc_wake_observation(n_symbols)};
  return wake;
}

void set_candidate_plan(CandidateWake& wake, WakePlan&& plan) {
  wake.plan = std::move(plan);
  // Recomputed on each install, because the header's wake test trusts this flag to choose the
  // timer comparison.
  wake.timers_only = wake_plan_tests_timers_only(wake.plan);
}

void reset_candidate_wake(CandidateWake& wake) {
  set_candidate_plan(wake, WakePlan{});
  wake.last_wake_mask = wake_bit(WakeReason::First);
  wake.primed = false;
}

}  // namespace corvane::reactive
