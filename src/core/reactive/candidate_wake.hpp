#pragma once

// The wake state of one candidate of a batch: its current plan and the two observations its wake test
// compares. A candidate is stepped every bar of a run; after each step its observation is refreshed and
// the bar tested: the first stepped bar of a run always wakes it with the first-callback bit alone, later
// bars wake it with the reasons its plan finds. The observations trade roles after every test, so the
// previous one always describes the bar just tested. Nothing here allocates once the state is built.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "domain/error.hpp"
#include "engine/session.hpp"
#include "engine/step.hpp"
#include "reactive/run_counters.hpp"
#include "reactive/run_payload.hpp"
#include "reactive/wake_drivers.hpp"
#include "reactive/wake_plan.hpp"
#include "reactive/wake_reasons.hpp"

namespace corvane::reactive {

struct CandidateWake {
  WakePlan plan;
  WakeObservations observations;
  WakeMask last_wake_mask = wake_bit(WakeReason::First);
  bool primed = false;
  // Whether `plan` waits on its timers alone, so that its test is the timer comparison (kept with the plan).
  bool timers_only = true;
};

// A fresh state with both observations sized for `n_symbols` symbols.
CandidateWake new_candidate_wake(std::uint64_t n_symbols);

// Installs the candidate's next plan.
void set_candidate_plan(CandidateWake& wake, WakePlan&& plan);

// Back to the fresh state at a runner reset: the empty plan, not primed, mask 0x1; the observations keep
// their storage.
void reset_candidate_wake(CandidateWake& wake);

// Tests window bar `bar`, which the candidate's session has just stepped with `outcome`, and records the
// mask as the last one. Counts the observation refresh in `payload`. Errors are value errors.
inline std::expected<WakeMask, domain::Error> test_candidate_wake(CandidateWake& wake,
                                                                  const engine::FullSession& session, std::uint64_t bar,
                                                                  const engine::StepOutcome& outcome,
                                                                  NumericRunPayload& payload) {
  if (auto filled = fill_wake_observation(wake.observations.current(), session, bar, outcome); !filled) {
    return std::unexpected(domain::value_error(filled.error()));
  }
  add_saturating(payload.wake_observation_refreshes, 1);
  WakeMask mask = wake_bit(WakeReason::First);
  if (wake.primed && wake.timers_only) {
    mask = timer_reason(wake.plan, bar);
  } else if (wake.primed) {
    auto reasons = compute_wake_reasons(session, wake.plan, bar, outcome.fill_count, outcome.event_count,
                                        wake.observations.previous(), wake.observations.current());
    if (!reasons) return std::unexpected(domain::to_error(reasons.error()));
    mask = *reasons;
  }
  wake.observations.swap();
  wake.primed = true;
  wake.last_wake_mask = mask;
  return mask;
}

}  // namespace corvane::reactive
