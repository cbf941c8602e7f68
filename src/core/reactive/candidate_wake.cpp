#include "reactive/candidate_wake.hpp"

#include <utility>

#include "domain/error.hpp"
#include "reactive/run_counters.hpp"

namespace corvane::reactive {

CandidateWake new_candidate_wake(std::uint64_t n_symbols) {
  CandidateWake wake;
  wake.previous = alloc_wake_observation(n_symbols);
  wake.current = alloc_wake_observation(n_symbols);
  return wake;
}

void reset_candidate_wake(CandidateWake& wake) {
  wake.plan = WakePlan{};
  wake.last_wake_mask = wake_bit(WakeReason::First);
  wake.primed = false;
}

std::expected<WakeMask, std::string> test_candidate_wake(CandidateWake& wake, const engine::FullSession& session,
                                                         std::uint64_t bar, const engine::StepOutcome& outcome,
                                                         NumericRunPayload& payload) {
  auto filled = fill_wake_observation(wake.current, session, bar, outcome);
  if (!filled) return std::unexpected(std::string(filled.error()));
  add_saturating(payload.wake_observation_refreshes, 1);
  WakeMask mask = wake_bit(WakeReason::First);
  if (wake.primed) {
    auto reasons = compute_wake_reasons(session, wake.plan, bar, outcome.fill_count, outcome.event_count,
                                        wake.previous, wake.current);
    if (!reasons) {
      std::string message;
      domain::format_domain_error(reasons.error(), message);
      return std::unexpected(std::move(message));
    }
    mask = *reasons;
  }
  std::swap(wake.previous, wake.current);
  wake.primed = true;
  wake.last_wake_mask = mask;
  return mask;
}

}  // namespace corvane::reactive
