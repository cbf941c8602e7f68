#pragma once

// Why a strategy is woken: the wake-reason bits, the wake test of one bar under a wake plan (comparing
// the observations after the bar before and after this bar) and the invalidation test of a block. The
// sparse and block drivers and the candidate batch run these between Python calls, so they touch
// nothing but native state and allocate nothing per bar.

#include <cstdint>
#include <expected>
#include <vector>

#include "domain/error.hpp"
#include "engine/session.hpp"
#include "engine/step.hpp"
#include "reactive/wake_observation.hpp"
#include "reactive/wake_plan.hpp"

namespace corvane::reactive {

// Bits of the wake-reason mask handed to callbacks and recorded in the wake trace.
enum class WakeReason : std::uint64_t {
  First = 0x1,
  Timer = 0x2,
  Fill = 0x4,
  OrderEvent = 0x8,
  Liquidation = 0x10,
  Funding = 0x20,
  PriceCross = 0x40,
  PositionThreshold = 0x80,
  EquityThreshold = 0x100,
  MarginThreshold = 0x200,
  BlockInvalidated = 0x400,
};

using WakeMask = std::uint64_t;

constexpr WakeMask wake_bit(WakeReason reason) { return static_cast<WakeMask>(reason); }

inline constexpr const char* kFundingProjectionOutside =
    "native execution funding projection is outside prepared market";

// The wake reasons of `bar` (bits 0x2 to 0x200) under `plan`, from the bar's fill and order-event counts,
// the observation after the bar before (`previous`) and after this bar (`current`). A NaN never crosses;
// a level equal to the previous value never crosses, one equal to the new value does.
std::expected<WakeMask, domain::DomainError> compute_wake_reasons(const engine::FullSession& session,
                                                                  const WakePlan& plan, std::uint64_t bar,
                                                                  std::uint64_t new_fills, std::uint64_t new_events,
                                                                  const WakeObservation& previous,
                                                                  const WakeObservation& current);

// The timer bit of `bar`: set when the bar is the plan's next_bar or its timestamp_bar.
inline WakeMask timer_reason(const WakePlan& plan, std::uint64_t bar) {
  return plan.next_bar == bar || plan.timestamp_bar == bar ? wake_bit(WakeReason::Timer) : 0;
}

// Whether the plan's only reasons are its timers (no flag and no row set), so that its wake test is the
// timer comparison alone.
bool wake_plan_tests_timers_only(const WakePlan& plan);

// Whether the initial margin moved between two bars by more than 1e-12 of the larger magnitude (at
// least 1.0); a NaN magnitude is left out of the maximum and a NaN difference is no change.
bool initial_margin_changed(double previous, double current);

// Whether a bar ends the current block early: fills under invalidate_on_fill, rejected commands under
// invalidate_on_reject, or a changed initial margin under invalidate_on_margin_change.
bool block_invalidated(const BlockPlan& plan, const engine::StepOutcome& outcome, const WakeObservation& previous,
                       const WakeObservation& current);

}  // namespace corvane::reactive
