#pragma once

// The small per-run snapshot that the sparse, block and candidate drivers compare from bar to bar to
// decide when to wake a strategy: each symbol's close and position, and the account's equity, margins
// and liquidation after the observed bar. Its two vectors are allocated once and refreshed in place.

#include <cstdint>
#include <expected>
#include <vector>

#include "engine/session.hpp"
#include "engine/step.hpp"

namespace corvane::reactive {

struct WakeObservation {
  std::vector<double> closes;
  std::vector<double> positions;
  double equity = 0.0;
  double initial_margin = 0.0;
  double maintenance_margin = 0.0;
  bool liquidated = false;
};

inline constexpr const char* kWakeShapeChanged = "reactive wake observation symbol shape changed during a run";

// n_symbols zero closes and positions, zero account values, not liquidated.
WakeObservation alloc_wake_observation(std::size_t n_symbols);

// Refreshes the observation from window bar `bar` of the session just stepped and that bar's outcome.
// The messages are static texts; each caller gives them its own error kind.
std::expected<void, const char*> fill_wake_observation(WakeObservation& observation, const engine::FullSession& session,
                                                       std::uint64_t bar, const engine::StepOutcome& outcome);

}  // namespace corvane::reactive
