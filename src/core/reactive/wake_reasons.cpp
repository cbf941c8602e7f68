/*
 * Computes the wake-reason mask of one bar and the test that ends a block early.
 * compute_wake_reasons starts from the timer bit, then ORs in one bit for each enabled event whose
 * count or state change occurred and one bit for each threshold family with a crossing row. Price
 * rows read the bar's high and low through the session's market projection. Position, equity and
 * margin rows compare the previous and current observations only. Errors come only from a funding
 * bar outside the window or a failed projection, and any error discards the partly built mask.
 */
#include "reactive/wake_reasons.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::reactive {

namespace {

// Relative tolerance of the block's margin-change test.
constexpr double kMarginChangeTolerance = 1e-12;

// A move from `before` across `level`: upward when `high` reaches it from below, downward when `low`
// reaches it from above. Every comparison with a NaN is false.
bool range_crossed(CrossDirection direction, double before, double high, double low, double level) {
  // Both tests need `before` strictly on one side, so a level equal to `before` never counts. For
  // example, before 99, high 100 and level 100 is an upward cross.
  const bool up = before < level && high >= level;
  const bool down = before > level && low <= level;
  switch (direction) {
    case CrossDirection::Up:
      return up;
    case CrossDirection::Down:
      return down;
    case CrossDirection::Either:
      return up || down;
  }
  // Reached only for a direction value outside the three enumerators.
  return false;
}

bool crossed(CrossDirection direction, double before, double after, double level) {
  // Passing `after` as both high and low turns the range test into a point move. For example,
  // before 5, after 3, level 4 and Down gives 5 > 4 and 3 <= 4, which is true.
  return range_crossed(direction, before, after, after, level);
}

double margin_value(const WakeObservation& observation, MarginMetric metric) {
  switch (metric) {
    case MarginMetric::InitialMargin:
      return observation.initial_margin;
    case MarginMetric::MaintenanceMargin:
      return observation.maintenance_margin;
    case MarginMetric::EquityLessInitialMargin:
      // For example, equity 1000 with initial margin 300 gives 700.
      return observation.equity - observation.initial_margin;
  }
  return observation.initial_margin;
}

// A price row is crossed when the bar's range reaches the level from the previous close's side.
std::expected<bool, domain::DomainError> price_crossed(const engine::FullSession& session, std::uint64_t bar,
                                                       const SymbolThreshold& row, double previous_close) {
  auto high = project_market_field(session, static_cast<std::uint8_t>(engine::MarketField::high), bar, row.symbol_id);
  if (!high) return std::unexpected(high.error());
  auto low = project_market_field(session, static_cast<std::uint8_t>(engine::MarketField::low), bar, row.symbol_id);
  if (!low) return std::unexpected(low.error());
  // For example, previous close 100, bar low 95, level 97 and Down is a downward cross even if the
  // bar closes above 97.
  return range_crossed(row.direction, previous_close, *high, *low, row.level);
}

}  // namespace

std::expected<WakeMask, domain::DomainError> compute_wake_reasons(const engine::FullSession& session,
                                                                  const WakePlan& plan, std::uint64_t bar,
                                                                  std::uint64_t new_fills, std::uint64_t new_events,
                                                                  const WakeObservation& previous,
                                                                  const WakeObservation& current) {
  WakeMask mask = timer_reason(plan, bar);
  if (plan.on_fill && new_fills > 0) mask |= wake_bit(WakeReason::Fill);
  if (plan.on_order_event && new_events > 0) mask |= wake_bit(WakeReason::OrderEvent);
  // Only the change from not liquidated to liquidated sets the bit, so a liquidation that lasts
  // several bars wakes once.
  if (plan.on_liquidation && current.liquidated && !previous.liquidated) mask |= wake_bit(WakeReason::Liquidation);
  if (plan.on_funding) {
    // `bar` counts from the window start, and it is checked against the window length before it
    // indexes the market's funding mask at start_bar + bar.
    if (bar >= engine::window_length(session)) return std::unexpected(domain::Message{kFundingProjectionOutside});
    if (session.market->funding_mask[static_cast<std::size_t>(session.start_bar + bar)] != 0) {
      mask |= wake_bit(WakeReason::Funding);
    }
  }
  for (const SymbolThreshold& row : plan.price_crosses) {
    auto hit = price_crossed(session, bar, row, previous.closes[static_cast<std::size_t>(row.symbol_id)]);
    // A projection error aborts the call and drops the bits already set.
    if (!hit) return std::unexpected(hit.error());
    if (*hit) {
      mask |= wake_bit(WakeReason::PriceCross);
      // One hit settles the family's bit, so later rows are not projected, and their projection
      // errors are not reported.
      break;
    }
  }
  for (const SymbolThreshold& row : plan.position_thresholds) {
    const auto s = static_cast<std::size_t>(row.symbol_id);
    if (crossed(row.direction, previous.positions[s], current.positions[s], row.level)) {
      mask |= wake_bit(WakeReason::PositionThreshold);
      break;
    }
  }
  for (const EquityThreshold& row : plan.equity_thresholds) {
    if (crossed(row.direction, previous.equity, current.equity, row.level)) {
      mask |= wake_bit(WakeReason::EquityThreshold);
      break;
    }
  }
  for (const MarginThreshold& row : plan.margin_thresholds) {
    if (crossed(row.direction, margin_value(previous, row.metric), margin_value(current, row.metric), row.level)) {
      mask |= wake_bit(WakeReason::MarginThreshold);
      break;
    }
  }
  return mask;
}

bool wake_plan_tests_timers_only(const WakePlan& plan) {
  // True only when all four flags are false and all four row lists are empty.
  return !plan.on_fill && !plan.on_order_event && !plan.on_liquidation && !plan.on_funding &&
         plan.price_crosses.empty() && plan.position_thresholds.empty() && plan.equity_thresholds.empty() &&
         plan.margin_thresholds.empty();
}

bool initial_margin_changed(double previous, double current) {
  // The scale starts at 1.0, so below magnitude 1 the test is an absolute 1e-12. For example,
  // previous 2e6 and current 2e6 + 1e-7 give a bound of 2e-6, which is no change.
  double scale = 1.0;
  for (const double magnitude : {std::fabs(current), std::fabs(previous)}) {
    // A NaN magnitude compares false, so it never raises the scale.
    if (magnitude > scale) scale = magnitude;
  }
  // A NaN difference compares false, which counts as no change.
  return std::fabs(current - previous) > kMarginChangeTolerance * scale;
}

bool block_invalidated(const BlockPlan& plan, const engine::StepOutcome& outcome, const WakeObservation& previous,
                       const WakeObservation& current) {
  // Checked in order, and the first enabled condition that holds returns true.
  if (plan.invalidate_on_fill && outcome.fill_count > 0) return true;
  if (plan.invalidate_on_reject && outcome.rejected_count > 0) return true;
  return plan.invalidate_on_margin_change && initial_margin_changed(previous.initial_margin, current.initial_margin);
}

}  // namespace corvane::reactive
