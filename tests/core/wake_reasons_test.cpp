/*
 * Checks how compute_wake_reasons turns a wake plan, a bar index, that bar's fill and order-event
 * counts, and the observations taken before and after it into a bit mask of wake reasons. It also
 * checks the helpers beside it: the relative margin-change test, block invalidation and the
 * timers-only test. Every table case runs against one fixture session, so the price and funding
 * cases read the same market. A case that expects 0 shows that its rule needs its own trigger, its
 * direction and a finite starting value. A nonzero mask shows which bit, or union of bits, the
 * rule sets.
 */
#include "reactive/wake_reasons.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"

namespace corvane::reactive {
namespace {

using engine::FullSession;
using engine::StepOutcome;
using engine::testing::BarSpec;
using engine::testing::flat_bar;
using engine::testing::kNaN;

// Two symbols over four bars; at bar 2 symbol 0 trades between 95 and 110 and funding is charged.
FullSession wake_session() {
  // Rows are bars and columns are symbols. Bars 0, 1 and 3 are flat. Bar 2 gives symbol 0 a range
  // of 95 to 110 and a close of 104, so from a previous close of 100 a level of 110 is reached
  // upward and 95 downward within that bar. Symbol 1 stays at 50 throughout.
  std::vector<std::vector<BarSpec>> bars = {
      {flat_bar(100.0), flat_bar(50.0)},
      {flat_bar(100.0), flat_bar(50.0)},
      {BarSpec{100.0, 110.0, 95.0, 104.0}, flat_bar(50.0)},
      {flat_bar(104.0), flat_bar(50.0)},
  };
  // The second list marks bar 2 alone with a 1, matching the funding charged there. The funding
  // case at bar 2 therefore expects its bit, and the same plan at bar 1 expects 0.
  return engine::testing::session_over(engine::testing::market_of(bars, {0, 0, 1, 0}));
}

// The reference closes are fixed at 100 and 50, the prices each symbol starts bar 2 from, so every
// price threshold is judged as a move away from them. The remaining arguments fill positions,
// equity, initial margin, maintenance margin and the liquidated flag, in that order.
WakeObservation observed(double equity, std::vector<double> positions, double initial_margin = 0.0,
                         double maintenance_margin = 0.0, bool liquidated = false) {
  return WakeObservation{{100.0, 50.0}, std::move(positions), equity, initial_margin, maintenance_margin, liquidated};
}

constexpr WakeMask kTimer = wake_bit(WakeReason::Timer);
constexpr WakeMask kFill = wake_bit(WakeReason::Fill);

// The defaults describe bar 2 with no fills, no order events and unchanged flat observations at
// equity 1000. Each case sets only the inputs its rule reads, and anything it does not name stays
// neutral.
struct ReasonCase {
  std::string name;
  WakePlan plan{};
  std::uint64_t bar = 2;
  std::uint64_t fills = 0;
  std::uint64_t events = 0;
  WakeObservation previous = observed(1000.0, {0.0, 0.0});
  WakeObservation current = observed(1000.0, {0.0, 0.0});
  WakeMask expected = 0;
};

SymbolThreshold symbol_row(std::uint64_t symbol, double level, CrossDirection direction) {
  return {symbol, level, direction};
}

// Expected masks are written as raw bits: 0x8 for order events, 0x10 for liquidation, 0x20 for
// funding, 0x40 for price, 0x80 for position, 0x100 for equity and 0x200 for margin rows. The
// fill-and-timer case expects 0x6, the union of kTimer and kFill.
TEST(WakeReasonsTest, EachRuleSetsItsBitOnlyWhenItHolds) {
  using enum CrossDirection;
  // The cases pin down these rules. The fill flag ignores order events, and fills wake nothing
  // unless on_fill is set. Liquidation wakes only on the bar where it first becomes true. Touching
  // the bar's high exactly counts, but 0.5 beyond it does not. A level equal to the starting value
  // never counts, and neither does a NaN start or end value. Direction is judged against the
  // start, so 105 asked Down does not fire even though the bar passed it. One crossing row out of
  // several is enough.
  const std::vector<ReasonCase> cases = {
      {.name = "empty plan never wakes", .fills = 3, .events = 2, .expected = 0},
      {.name = "next bar", .plan = {.next_bar = 2}, .expected = kTimer},
      {.name = "timestamp bar", .plan = {.timestamp_bar = 2}, .expected = kTimer},
      {.name = "timer for a later bar", .plan = {.next_bar = 3, .timestamp_bar = 3}, .expected = 0},
      {.name = "fill", .plan = {.on_fill = true}, .fills = 1, .expected = kFill},
      {.name = "fill without fills", .plan = {.on_fill = true}, .events = 1, .expected = 0},
      {.name = "fills not asked for", .plan = {.on_order_event = false}, .fills = 1, .expected = 0},
      {.name = "order event", .plan = {.on_order_event = true}, .events = 1, .expected = 0x8},
      {.name = "fill and timer together", .plan = {.next_bar = 2, .on_fill = true}, .fills = 2, .expected = 0x6},
      {.name = "liquidated at this bar",
       .plan = {.on_liquidation = true},
       .current = observed(0.0, {0.0, 0.0}, 0.0, 0.0, true),
       .expected = 0x10},
      {.name = "liquidated before this bar",
       .plan = {.on_liquidation = true},
       .previous = observed(0.0, {0.0, 0.0}, 0.0, 0.0, true),
       .current = observed(0.0, {0.0, 0.0}, 0.0, 0.0, true),
       .expected = 0},
      {.name = "funding bar", .plan = {.on_funding = true}, .expected = 0x20},
      {.name = "bar without funding", .plan = {.on_funding = true}, .bar = 1, .expected = 0},
      {.name = "price up to the high exactly", .plan = {.price_crosses = {symbol_row(0, 110.0, Up)}}, .expected = 0x40},
      {.name = "price up beyond the high", .plan = {.price_crosses = {symbol_row(0, 110.5, Up)}}, .expected = 0},
      {.name = "price level at the previous close",
       .plan = {.price_crosses = {symbol_row(0, 100.0, Either)}},
       .expected = 0},
      {.name = "price down to the low", .plan = {.price_crosses = {symbol_row(0, 95.0, Down)}}, .expected = 0x40},
      {.name = "price down asked, went up", .plan = {.price_crosses = {symbol_row(0, 105.0, Down)}}, .expected = 0},
      {.name = "price either way", .plan = {.price_crosses = {symbol_row(0, 96.0, Either)}}, .expected = 0x40},
      {.name = "price second row crosses",
       .plan = {.price_crosses = {symbol_row(1, 60.0, Up), symbol_row(0, 109.0, Up)}},
       .expected = 0x40},
      {.name = "price NaN previous close",
       .plan = {.price_crosses = {symbol_row(0, 105.0, Either)}},
       .previous = WakeObservation{{kNaN, 50.0}, {0.0, 0.0}, 1000.0, 0.0, 0.0, false},
       .expected = 0},
      {.name = "position up to the level",
       .plan = {.position_thresholds = {symbol_row(1, 2.0, Up)}},
       .current = observed(1000.0, {0.0, 2.0}),
       .expected = 0x80},
      {.name = "position from the level",
       .plan = {.position_thresholds = {symbol_row(1, 0.0, Either)}},
       .current = observed(1000.0, {0.0, 2.0}),
       .expected = 0},
      {.name = "position down asked, went up",
       .plan = {.position_thresholds = {symbol_row(1, 1.0, Down)}},
       .current = observed(1000.0, {0.0, 2.0}),
       .expected = 0},
      {.name = "equity down",
       .plan = {.equity_thresholds = {{950.0, Down}}},
       .current = observed(900.0, {0.0, 0.0}),
       .expected = 0x100},
      {.name = "equity up asked, went down",
       .plan = {.equity_thresholds = {{950.0, Up}}},
       .current = observed(900.0, {0.0, 0.0}),
       .expected = 0},
      {.name = "equity NaN",
       .plan = {.equity_thresholds = {{950.0, Either}}},
       .current = observed(kNaN, {0.0, 0.0}),
       .expected = 0},
      {.name = "initial margin up",
       .plan = {.margin_thresholds = {{MarginMetric::InitialMargin, 200.0, Up}}},
       .previous = observed(1000.0, {0.0, 0.0}, 100.0, 50.0),
       .current = observed(1000.0, {0.0, 0.0}, 300.0, 150.0),
       .expected = 0x200},
      {.name = "maintenance margin stays below",
       .plan = {.margin_thresholds = {{MarginMetric::MaintenanceMargin, 200.0, Up}}},
       .previous = observed(1000.0, {0.0, 0.0}, 100.0, 50.0),
       .current = observed(1000.0, {0.0, 0.0}, 300.0, 150.0),
       .expected = 0},
      {.name = "equity less initial margin down",
       .plan = {.margin_thresholds = {{MarginMetric::EquityLessInitialMargin, 700.0, Down}}},
       .previous = observed(1000.0, {0.0, 0.0}, 100.0, 50.0),
       .current = observed(900.0, {0.0, 0.0}, 300.0, 150.0),
       .expected = 0x200},
  };
  FullSession session = wake_session();
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Margin rows compare derived values. Equity less initial margin goes from 1000 - 100 = 900 to
    // 900 - 300 = 600 and so crosses 700 downward. Maintenance margin moves from 50 to 150 and
    // never reaches 200.
    auto mask = compute_wake_reasons(session, c.plan, c.bar, c.fills, c.events, c.previous, c.current);
    ASSERT_TRUE(mask) << domain::domain_error_text(mask.error());
    EXPECT_EQ(*mask, c.expected);
  }
}

// Bar 4 lies past the fixture market's four bars, 0 to 3. Asking whether funding is charged there
// is therefore an error carrying kFundingProjectionOutside, not a zero mask.
TEST(WakeReasonsTest, FundingTestOutsideTheMarketFails) {
  FullSession session = wake_session();
  const WakeObservation observation = observed(1000.0, {0.0, 0.0});
  auto mask = compute_wake_reasons(session, WakePlan{.on_funding = true}, 4, 0, 0, observation, observation);
  ASSERT_FALSE(mask);
  EXPECT_EQ(domain::domain_error_text(mask.error()), kFundingProjectionOutside);
}

// Each pair brackets the tolerance at one scale: near 0 it lies between 5e-13 and 2e-12, near 100
// between 1e-11 and 1e-9, and near 1e6 between 1e-7 and 1e-5. It grows with the magnitude above
// one and stays at its floor below. A NaN previous value never counts as a change, whatever the
// current value.
TEST(WakeReasonsTest, MarginChangeUsesARelativeToleranceWithAFloorOfOne) {
  struct Case {
    double previous;
    double current;
    bool changed;
  };
  const std::vector<Case> cases = {
      {100.0, 100.0 + 1e-11, false},
      {100.0, 100.0 + 1e-9, true},
      {0.0, 5e-13, false},
      {0.0, 2e-12, true},
      {kNaN, 1.0, false},
      {kNaN, kNaN, false},
      {-100.0, -100.0, false},
      {1e6, 1e6 + 1e-7, false},
      {1e6, 1e6 + 1e-5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.previous) + " -> " + std::to_string(c.current));
    EXPECT_EQ(initial_margin_changed(c.previous, c.current), c.changed);
  }
}

// BlockPlan is built positionally, and its last three booleans select fill, rejection and margin
// change as invalidating events. Each flag answers only to its own event. With no flags, fills,
// rejections and a margin move all leave the block valid. The fill flag alone ignores both a
// rejection and a margin move.
TEST(WakeReasonsTest, BlockInvalidationFollowsThePlanFlags) {
  struct Case {
    std::string name;
    BlockPlan plan;
    std::uint64_t fills;
    std::uint64_t rejected;
    double margin_after;
    bool invalidated;
  };
  const std::vector<Case> cases = {
      {"no flags", {10, false, false, false}, 1, 1, 200.0, false},
      {"fill", {10, true, false, false}, 1, 0, 100.0, true},
      {"fill flag without fills", {10, true, false, false}, 0, 1, 200.0, false},
      {"reject", {10, false, true, false}, 0, 2, 100.0, true},
      {"margin change", {10, false, false, true}, 0, 0, 100.0 + 1e-9, true},
      {"margin within tolerance", {10, false, false, true}, 0, 0, 100.0 + 1e-11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepOutcome outcome{};
    outcome.fill_count = c.fills;
    outcome.rejected_count = c.rejected;
    // Initial margin starts at 100 in every case. The margin cases therefore reuse the 1e-9 and
    // 1e-11 steps that initial_margin_changed treats as changed and unchanged at that scale.
    const WakeObservation previous = observed(1000.0, {0.0, 0.0}, 100.0);
    const WakeObservation current = observed(1000.0, {0.0, 0.0}, c.margin_after);
    EXPECT_EQ(block_invalidated(c.plan, outcome, previous, current), c.invalidated);
  }
}

}  // namespace
}  // namespace corvane::reactive

namespace corvane::reactive {
namespace {

// Any flag or any threshold row makes a plan more than timers only, while next_bar and
// timestamp_bar alone do not.
TEST(WakeReasonsTest, OnlyPlansWithoutFlagsOrRowsAreTimersOnly) {
  struct Case {
    std::string name;
    WakePlan plan;
    bool timers_only;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"timers", {.next_bar = 3, .timestamp_bar = 4}, true},
      {"fill flag", {.on_fill = true}, false},
      {"funding flag", {.on_funding = true}, false},
      {"liquidation flag", {.on_liquidation = true}, false},
      {"equity row", {.equity_thresholds = {{1.0, CrossDirection::Up}}}, false},
      {"margin row", {.margin_thresholds = {{MarginMetric::InitialMargin, 1.0, CrossDirection::Up}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wake_plan_tests_timers_only(c.plan), c.timers_only);
    // timer_reason at bar 3 gives the timer bit exactly when next_bar is 3, whatever flags or rows
    // the plan also holds.
    EXPECT_EQ(timer_reason(c.plan, 3), c.plan.next_bar == 3u ? wake_bit(WakeReason::Timer) : 0);
  }
}

}  // namespace
}  // namespace corvane::reactive
