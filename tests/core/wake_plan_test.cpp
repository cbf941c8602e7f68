/*
 * Tests the checks that turn a strategy's WakeWire into a WakePlan, the lookup of a timer
 * timestamp among bar timestamps, the block stop-bar check and the missing-key message. Markets
 * come from two builders: a two-symbol, six-bar market stamped a minute apart, and a one-symbol
 * market with arbitrary timestamps that may repeat or be out of order. validate_wake_plan writes
 * into a caller's WakePlan, and find_timestamp_bar records the market's timestamp order in the
 * WakePlanMarket wrapper. The tests therefore check both the returned result and the state left
 * behind.
 */
#include "reactive/wake_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "reactive/wake_reasons.hpp"

namespace corvane::reactive {
namespace {

using engine::testing::BarSpec;
using engine::testing::flat_bar;
using engine::testing::kInf;
using engine::testing::kNaN;

// This is one minute in nanoseconds, the unit of next_timestamp_ns, so bar b of two_symbol_market
// carries b * kMinute.
constexpr std::int64_t kMinute = 60'000'000'000;

// Two symbols over six bars, timestamped one minute apart (bar b at b minutes).
std::shared_ptr<const engine::FullMarketTape> two_symbol_market() {
  std::vector<std::vector<BarSpec>> bars;
  // Symbol 0 closes at 100 + b and symbol 1 stays at 50.
  for (int b = 0; b < 6; ++b) bars.push_back({flat_bar(100.0 + b), flat_bar(50.0)});
  return engine::testing::market_of(bars);
}

// One symbol whose bars carry the given timestamps.
std::shared_ptr<const engine::FullMarketTape> stamped_market(std::vector<std::int64_t> timestamps) {
  const std::size_t n = timestamps.size();
  // Every price column is 1.0 for a single symbol; only the timestamps vary between markets.
  auto tape = engine::new_full_market_tape(std::move(timestamps), std::vector<double>(n, 1.0),
                                           std::vector<double>(n, 1.0), std::vector<double>(n, 1.0),
                                           std::vector<double>(n, 1.0), std::vector<double>(n, 1.0),
                                           std::vector<double>(n, 0.0), std::vector<std::uint8_t>(n, 0), 1);
  // A tape the builder rejects throws, so a malformed case fails at once.
  if (!tape) throw domain::InternalFailure(domain::domain_error_text(tape.error()));
  return std::make_shared<const engine::FullMarketTape>(std::move(*tape));
}

struct ValidationCase {
  std::string name;
  WakeWire wire;
  std::uint64_t callback_bar;
  std::string error;  // "" when the plan is valid
};

TEST(WakePlanTest, ValidationRulesApplyInOrderWithTheirMessages) {
  // With six bars and callback bar 2, next_bar must satisfy 2 < next_bar < 6, so 3 and 5 pass
  // while 2 and 6 fail; a negative next_bar is reported before any timestamp is examined. Symbol
  // ids must be below two, directions must be -1, 0 or 1, levels must be finite, and margin
  // metrics must run from 0 to 2. A bad margin metric and a NaN margin level share one message.
  const std::vector<ValidationCase> cases = {
      {"empty plan", {}, 2, ""},
      {"next bar right after the callback", {.next_bar = 3}, 2, ""},
      {"next bar at the market's last bar", {.next_bar = 5}, 2, ""},
      {"next bar at the callback bar", {.next_bar = 2}, 2, kWakeNextBarOutside},
      {"next bar at the bar count", {.next_bar = 6}, 2, kWakeNextBarOutside},
      {"negative next bar", {.next_bar = -1}, 2, kWakeNextBarNegative},
      {"next bar reported before the timestamp", {.next_bar = -1, .next_timestamp_ns = 7}, 2, kWakeNextBarNegative},
      {"timestamp between two bars", {.next_timestamp_ns = 3 * kMinute + 1}, 2, kWakeTimestampUnmatched},
      {"timestamp of the callback bar", {.next_timestamp_ns = 2 * kMinute}, 2, kWakeTimestampNotAfter},
      {"timestamp of the next bar", {.next_timestamp_ns = 3 * kMinute}, 2, ""},
      {"price-cross symbol outside",
       {.price_crosses = {{2, 1.5, 1}}},
       0,
       "price-cross symbol_id is outside the prepared market"},
      {"price-cross negative symbol",
       {.price_crosses = {{-1, 1.5, 1}}},
       0,
       "price-cross symbol_id is outside the prepared market"},
      {"price-cross infinite level", {.price_crosses = {{0, kInf, 1}}}, 0, "price-cross level must be finite"},
      {"price-cross direction 2", {.price_crosses = {{0, 1.5, 2}}}, 0, "price-cross direction must be -1, 0, or 1"},
      {"position-threshold NaN level",
       {.position_thresholds = {{1, kNaN, 0}}},
       0,
       "position-threshold level must be finite"},
      {"equity-threshold infinite level",
       {.equity_thresholds = {{-kInf, 1}}},
       0,
       "equity-threshold level must be finite"},
      {"equity-threshold direction",
       {.equity_thresholds = {{100.0, -2}}},
       0,
       "equity-threshold direction must be -1, 0, or 1"},
      {"margin metric 3", {.margin_thresholds = {{3, 1.0, 1}}}, 0, kMarginThresholdInvalid},
      {"margin metric negative", {.margin_thresholds = {{-1, 1.0, 1}}}, 0, kMarginThresholdInvalid},
      {"margin NaN level", {.margin_thresholds = {{0, kNaN, 1}}}, 0, kMarginThresholdInvalid},
      {"margin direction", {.margin_thresholds = {{1, 1.0, -2}}}, 0, "margin-threshold direction must be -1, 0, or 1"},
      {"first bad row of a list wins",
       {.price_crosses = {{0, 1.0, 1}, {0, kNaN, 1}, {0, 1.0, 5}}},
       0,
       "price-cross level must be finite"},
      {"price rows before equity rows",
       {.price_crosses = {{0, 1.0, 9}}, .equity_thresholds = {{kNaN, 1}}},
       0,
       "price-cross direction must be -1, 0, or 1"},
  };
  const auto market = two_symbol_market();
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    WakePlanMarket wake_market{market.get()};
    WakePlan plan;
    auto checked = validate_wake_plan(wake_market, c.wire, c.callback_bar, plan);
    // A valid plan compares as the empty string. Otherwise the text of the first failing rule must
    // match, with rows checked in list order and price crosses before equity thresholds.
    EXPECT_EQ(checked ? std::string() : checked.error().text, c.error);
  }
}

TEST(WakePlanTest, CheckedPlanCarriesTheWireValues) {
  const auto market = two_symbol_market();
  WakePlanMarket wake_market{market.get()};
  // Direction -1 maps to Down and 0 to Either, metric 2 maps to EquityLessInitialMargin, and 5 *
  // kMinute resolves to timestamp_bar 5.
  const WakeWire wire{.next_bar = 4,
                      .next_timestamp_ns = 5 * kMinute,
                      .on_fill = true,
                      .on_order_event = false,
                      .on_liquidation = true,
                      .on_funding = false,
                      .price_crosses = {{1, 55.0, -1}},
                      .position_thresholds = {{0, 2.0, 0}},
                      .equity_thresholds = {{9000.0, -1}},
                      .margin_thresholds = {{2, 10.0, 1}}};
  WakePlan plan;
  // A plan replaces the previous one whole: rows of an earlier plan do not survive.
  plan.price_crosses.push_back({0, 1.0, CrossDirection::Up});
  // on_funding is set here but false in the wire, so a false result shows the flag was
  // overwritten.
  plan.on_funding = true;
  ASSERT_TRUE(validate_wake_plan(wake_market, wire, 1, plan));
  EXPECT_EQ(plan.next_bar, 4u);
  EXPECT_EQ(plan.timestamp_bar, 5u);
  ASSERT_EQ(plan.price_crosses.size(), 1u);
  EXPECT_EQ(plan.price_crosses[0].symbol_id, 1u);
  EXPECT_EQ(plan.price_crosses[0].level, 55.0);
  EXPECT_EQ(plan.price_crosses[0].direction, CrossDirection::Down);
  ASSERT_EQ(plan.position_thresholds.size(), 1u);
  EXPECT_EQ(plan.position_thresholds[0].direction, CrossDirection::Either);
  ASSERT_EQ(plan.equity_thresholds.size(), 1u);
  EXPECT_EQ(plan.equity_thresholds[0].level, 9000.0);
  ASSERT_EQ(plan.margin_thresholds.size(), 1u);
  EXPECT_EQ(plan.margin_thresholds[0].metric, MarginMetric::EquityLessInitialMargin);
  EXPECT_TRUE(plan.on_fill);
  EXPECT_FALSE(plan.on_order_event);
  EXPECT_TRUE(plan.on_liquidation);
  EXPECT_FALSE(plan.on_funding);
}

struct TimestampCase {
  std::string name;
  std::vector<std::int64_t> timestamps;
  std::int64_t timestamp;
  std::uint64_t callback_bar;
  std::uint64_t bar;  // when found
  const char* error;  // nullptr when found
};

TEST(WakePlanTest, TimestampTimerPicksTheFirstCarryingBarAfterTheCallback) {
  // The match is the first bar after callback_bar that carries the exact timestamp, even when
  // timestamps repeat or are unordered. In {40, 10, 30, 10, 20} with callback bar 1, the 10 at bar
  // 1 is skipped and bar 3 is returned. kWakeTimestampNotAfter means the timestamp exists only at
  // or before the callback bar; kWakeTimestampUnmatched means no bar carries it.
  const std::vector<TimestampCase> cases = {
      {"strictly increasing", {10, 20, 30, 40}, 30, 1, 2, nullptr},
      {"strictly increasing, last bar", {10, 20, 30, 40}, 40, 0, 3, nullptr},
      {"strictly increasing, at the callback", {10, 20, 30, 40}, 20, 1, 0, kWakeTimestampNotAfter},
      {"strictly increasing, before the callback", {10, 20, 30, 40}, 10, 2, 0, kWakeTimestampNotAfter},
      {"strictly increasing, between bars", {10, 20, 30, 40}, 25, 0, 0, kWakeTimestampUnmatched},
      {"strictly increasing, past the end", {10, 20, 30, 40}, 50, 0, 0, kWakeTimestampUnmatched},
      {"duplicates, first after the callback", {10, 20, 20, 20, 30}, 20, 0, 1, nullptr},
      {"duplicates, straddling the callback", {10, 20, 20, 20, 30}, 20, 2, 3, nullptr},
      {"duplicates, all at or before the callback", {10, 20, 20, 30}, 20, 2, 0, kWakeTimestampNotAfter},
      {"unordered, found after the callback", {40, 10, 30, 10, 20}, 10, 1, 3, nullptr},
      {"unordered, only before", {40, 10, 30, 20}, 40, 1, 0, kWakeTimestampNotAfter},
      {"unordered, nowhere", {40, 10, 30, 20}, 25, 0, 0, kWakeTimestampUnmatched},
  };
  for (const TimestampCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto market = stamped_market(c.timestamps);
    WakePlanMarket wake_market{market.get()};
    auto bar = find_timestamp_bar(wake_market, c.timestamp, c.callback_bar);
    if (c.error == nullptr) {
      ASSERT_TRUE(bar) << bar.error();
      EXPECT_EQ(*bar, c.bar);
    } else {
      ASSERT_FALSE(bar);
      EXPECT_STREQ(bar.error(), c.error);
    }
  }
}

// The order starts as Unknown and is classified by the first lookup. {30, 10, 20} is Unordered,
// and {10, 20, 20}, with its repeat, is NonDecreasing.
TEST(WakePlanTest, TimestampOrderIsLearntOnceAndKept) {
  const auto market = stamped_market({30, 10, 20});
  WakePlanMarket wake_market{market.get()};
  EXPECT_EQ(wake_market.timestamp_order, TimestampOrder::Unknown);
  ASSERT_TRUE(find_timestamp_bar(wake_market, 20, 0));
  EXPECT_EQ(wake_market.timestamp_order, TimestampOrder::Unordered);
  const auto sorted = stamped_market({10, 20, 20});
  WakePlanMarket sorted_market{sorted.get()};
  ASSERT_TRUE(find_timestamp_bar(sorted_market, 20, 0));
  EXPECT_EQ(sorted_market.timestamp_order, TimestampOrder::NonDecreasing);
}

TEST(WakePlanTest, BlockStopBarMustLieInsideTheBlockWindow) {
  struct Case {
    std::int64_t stop_bar;
    bool accepted;
  };
  // With start 3 and maximum 9, accepted stop bars satisfy 3 < stop_bar <= 9. Negative values,
  // down to the int64 minimum, are rejected rather than converted to large unsigned bars.
  for (const Case c : {Case{4, true}, Case{9, true}, Case{3, false}, Case{10, false}, Case{-1, false},
                       Case{std::numeric_limits<std::int64_t>::min(), false}}) {
    SCOPED_TRACE(c.stop_bar);
    auto stop = check_block_stop_bar(c.stop_bar, 3, 9);
    if (c.accepted) {
      ASSERT_TRUE(stop);
      EXPECT_EQ(*stop, static_cast<std::uint64_t>(c.stop_bar));
    } else {
      ASSERT_FALSE(stop);
      // The message embeds the start and maximum bars.
      EXPECT_EQ(stop.error().text, "block stop_bar must satisfy 3 < stop_bar <= 9");
    }
  }
}

TEST(WakePlanTest, MissingKeyMessageNamesTheKey) {
  // The key name is appended verbatim to a fixed prefix.
  EXPECT_EQ(plan_missing_key_message("on_funding"), "reactive plan is missing on_funding");
}

}  // namespace
}  // namespace corvane::reactive
