/*
 * Tests match_order_on_bar, which decides whether one order fills on one OHLC bar and at what
 * price, under two event contracts. Next-bar-close judges the bar's range as a whole, while
 * next-open looks at the open before the range. Each row pairs a MatchView made by buy or sell
 * with a BarQuote and an expected MatchOutcome, and run_cases compares every field. Further tests
 * cover invalid inputs, unknown contract codes, a trigger carried into the following bar, and a
 * grid check that bar_misses_order skips only orders that matching would leave untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/matching.hpp"
#include "engine/orders/arena.hpp"
#include "engine/step.hpp"

namespace {

using namespace corvane::engine;
using corvane::domain::OrderSide;
using corvane::domain::OrderType;
using R = BarFillReason;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The two contract codes passed as match_order_on_bar's third argument; a later test shows that
// codes 0, 1, 4 and the all-ones value all match like kOpen.
constexpr std::uint64_t kClose = kEventContractNextBarClose;
constexpr std::uint64_t kOpen = kEventContractNextOpen;

constexpr OrderType kMarket = OrderType::market;
constexpr OrderType kLimit = OrderType::limit;
constexpr OrderType kStopMarket = OrderType::stop_market;
constexpr OrderType kStopLimit = OrderType::stop_limit;

// Field order is type, limit price, trigger price, side, stored triggered flag; rows pass 0 for a
// price the order type does not use.
MatchView buy(OrderType type, double price, double trigger, bool triggered = false) {
  return {type, price, trigger, OrderSide::buy, triggered};
}
MatchView sell(OrderType type, double price, double trigger, bool triggered = false) {
  return {type, price, trigger, OrderSide::sell, triggered};
}

// Open 100, high 105, low 95, close 102: every touch below is measured against these.
BarQuote plain_bar() { return {100.0, 105.0, 95.0, 102.0, 1000.0}; }
// Opens above the plain bar's high: O 110, H 112, L 108, C 111.
BarQuote gap_up_bar() { return {110.0, 112.0, 108.0, 111.0, 1000.0}; }
// Opens below the plain bar's low: O 90, H 92, L 88, C 89.
BarQuote gap_down_bar() { return {90.0, 92.0, 88.0, 89.0, 1000.0}; }

// Expected fills: market and stop_market rows expect taker true, limit and stop_limit rows expect
// false. Ambiguity stays 0 unless a row passes a kAmbiguity constant.
MatchOutcome filled(double price, R reason, bool triggered, bool taker, std::uint64_t ambiguity = 0) {
  return {true, price, reason, ambiguity, triggered, taker};
}
// An expected miss always has price 0 and taker false; reason none is what most misses under the
// close contract expect.
MatchOutcome unfilled(bool triggered, R reason = R::none, std::uint64_t ambiguity = 0) {
  return {false, 0.0, reason, ambiguity, triggered, false};
}

struct MatchCase {
  std::string name;
  std::uint64_t contract;
  MatchView view;
  BarQuote bar;
  MatchOutcome expected;
};

// Price is skipped on a miss, so a row never has to predict whatever price an unfilled outcome
// leaves behind.
void expect_outcome(const MatchOutcome& actual, const MatchOutcome& expected) {
  EXPECT_EQ(actual.filled, expected.filled);
  // The price carries meaning only on a fill.
  if (expected.filled) {
    EXPECT_EQ(actual.price, expected.price);
  }
  // The reasons are compared as integers, so a failure prints plain numbers instead of needing a
  // printer for the enum.
  EXPECT_EQ(static_cast<std::uint64_t>(actual.reason), static_cast<std::uint64_t>(expected.reason));
  EXPECT_EQ(actual.ambiguity, expected.ambiguity);
  EXPECT_EQ(actual.triggered, expected.triggered);
  EXPECT_EQ(actual.taker, expected.taker);
}

// All rows share one loop, so SCOPED_TRACE attaches the row name to any failure.
void run_cases(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(match_order_on_bar(c.view, c.bar, c.contract), c.expected);
  }
}

// Under the close contract, market orders fill at the close, 102. A limit fills at its own price
// once the range reaches it, so a buy at 101 pays 101 although the bar opened at 100. A
// stop_market fills at its trigger even when the bar gaps past it: a buy stop at 105 on the gap-up
// bar (open 110) still fills at 105. A stop_limit fills only when both levels are inside the
// range, at the limit price, marked kAmbiguityFilled. A stored triggered flag is echoed back but
// never makes a stop_limit fill.
TEST(MatchOrderOnBar, NextBarCloseContractTestsTheRangeAsAWhole) {
  const BarQuote bar = plain_bar();
  run_cases({
      // market
      {"market_buy_at_close", kClose, buy(kMarket, 0, 0), bar, filled(102, R::market_at_close, false, true)},
      {"market_sell_at_close", kClose, sell(kMarket, 0, 0), bar, filled(102, R::market_at_close, false, true)},
      {"market_keeps_stored_flag", kClose, buy(kMarket, 0, 0, true), bar, filled(102, R::market_at_close, true, true)},
      // limit: at the limit price even when the open was better
      {"limit_buy_above_open_at_limit", kClose, buy(kLimit, 101, 0), bar, filled(101, R::limit_touched, false, false)},
      {"limit_buy_inside", kClose, buy(kLimit, 96, 0), bar, filled(96, R::limit_touched, false, false)},
      {"limit_buy_equal_low", kClose, buy(kLimit, 95, 0), bar, filled(95, R::limit_touched, false, false)},
      {"limit_buy_below_low", kClose, buy(kLimit, 94.99, 0), bar, unfilled(false)},
      {"limit_sell_below_open_at_limit", kClose, sell(kLimit, 99, 0), bar, filled(99, R::limit_touched, false, false)},
      {"limit_sell_inside", kClose, sell(kLimit, 104, 0), bar, filled(104, R::limit_touched, false, false)},
      {"limit_sell_equal_high", kClose, sell(kLimit, 105, 0), bar, filled(105, R::limit_touched, false, false)},
      {"limit_sell_above_high", kClose, sell(kLimit, 105.01, 0), bar, unfilled(false)},
      // stop_market: at the trigger price, also through a gap
      {"stop_buy_inside", kClose, buy(kStopMarket, 0, 104), bar, filled(104, R::stop_market_touched, true, true)},
      {"stop_buy_equal_high", kClose, buy(kStopMarket, 0, 105), bar, filled(105, R::stop_market_touched, true, true)},
      {"stop_buy_gap_at_trigger", kClose, buy(kStopMarket, 0, 105), gap_up_bar(),
       filled(105, R::stop_market_touched, true, true)},
      {"stop_buy_untouched", kClose, buy(kStopMarket, 0, 105.01), bar, unfilled(false)},
      {"stop_buy_untouched_keeps_flag", kClose, buy(kStopMarket, 0, 106, true), bar, unfilled(true)},
      {"stop_sell_inside", kClose, sell(kStopMarket, 0, 96), bar, filled(96, R::stop_market_touched, true, true)},
      {"stop_sell_equal_low", kClose, sell(kStopMarket, 0, 95), bar, filled(95, R::stop_market_touched, true, true)},
      {"stop_sell_gap_at_trigger", kClose, sell(kStopMarket, 0, 95), gap_down_bar(),
       filled(95, R::stop_market_touched, true, true)},
      {"stop_sell_untouched", kClose, sell(kStopMarket, 0, 94.99), bar, unfilled(false)},
      // stop_limit: both touched in one bar fills at the limit, flagged ambiguous
      {"stop_limit_buy_both", kClose, buy(kStopLimit, 103, 104), bar,
       filled(103, R::stop_limit_same_bar, true, false, kAmbiguityFilled)},
      {"stop_limit_buy_both_at_equality", kClose, buy(kStopLimit, 95, 105), bar,
       filled(95, R::stop_limit_same_bar, true, false, kAmbiguityFilled)},
      {"stop_limit_buy_limit_below_low", kClose, buy(kStopLimit, 94, 104), bar, unfilled(false)},
      {"stop_limit_buy_trigger_untouched", kClose, buy(kStopLimit, 103, 106), bar, unfilled(false)},
      {"stop_limit_buy_stored_flag_not_read", kClose, buy(kStopLimit, 94, 106, true), bar, unfilled(true)},
      {"stop_limit_sell_both", kClose, sell(kStopLimit, 97, 96), bar,
       filled(97, R::stop_limit_same_bar, true, false, kAmbiguityFilled)},
      {"stop_limit_sell_both_at_equality", kClose, sell(kStopLimit, 105, 95), bar,
       filled(105, R::stop_limit_same_bar, true, false, kAmbiguityFilled)},
      {"stop_limit_sell_limit_above_high", kClose, sell(kStopLimit, 106, 96), bar, unfilled(false)},
      {"stop_limit_sell_trigger_untouched", kClose, sell(kStopLimit, 97, 94), bar, unfilled(false)},
  });
}

// Under the next-open contract the open is tested first. A buy limit at or above the open fills at
// the open: limit 101 gets 100, and limit 94 on the gap-down bar gets 90. Otherwise the limit
// fills at its price if the range reaches it. A stop_market whose trigger the open meets or passes
// fills at the open (buy stop 105 on the gap-up bar fills at 110), otherwise at the trigger inside
// the bar. An untouched stop returns triggered false even when the stored flag was true.
TEST(MatchOrderOnBar, NextOpenContractExaminesTheOpenFirst) {
  const BarQuote bar = plain_bar();
  run_cases({
      // market
      {"market_buy_at_open", kOpen, buy(kMarket, 0, 0), bar, filled(100, R::market_at_open, false, true)},
      {"market_sell_at_open", kOpen, sell(kMarket, 0, 0), bar, filled(100, R::market_at_open, false, true)},
      // limit
      {"limit_buy_marketable_at_open", kOpen, buy(kLimit, 101, 0), bar, filled(100, R::limit_at_open, false, false)},
      {"limit_buy_equal_open", kOpen, buy(kLimit, 100, 0), bar, filled(100, R::limit_at_open, false, false)},
      {"limit_buy_inside", kOpen, buy(kLimit, 96, 0), bar, filled(96, R::limit_touched, false, false)},
      {"limit_buy_equal_low", kOpen, buy(kLimit, 95, 0), bar, filled(95, R::limit_touched, false, false)},
      {"limit_buy_below_low", kOpen, buy(kLimit, 94.99, 0), bar, unfilled(false)},
      {"limit_buy_gap_down_at_open", kOpen, buy(kLimit, 94, 0), gap_down_bar(),
       filled(90, R::limit_at_open, false, false)},
      {"limit_sell_marketable_at_open", kOpen, sell(kLimit, 99, 0), bar, filled(100, R::limit_at_open, false, false)},
      {"limit_sell_equal_open", kOpen, sell(kLimit, 100, 0), bar, filled(100, R::limit_at_open, false, false)},
      {"limit_sell_inside", kOpen, sell(kLimit, 104, 0), bar, filled(104, R::limit_touched, false, false)},
      {"limit_sell_equal_high", kOpen, sell(kLimit, 105, 0), bar, filled(105, R::limit_touched, false, false)},
      {"limit_sell_above_high", kOpen, sell(kLimit, 105.01, 0), bar, unfilled(false)},
      {"limit_sell_gap_up_at_open", kOpen, sell(kLimit, 106, 0), gap_up_bar(),
       filled(110, R::limit_at_open, false, false)},
      // stop_market
      {"stop_buy_gap_at_open", kOpen, buy(kStopMarket, 0, 105), gap_up_bar(),
       filled(110, R::stop_market_gap_at_open, true, true)},
      {"stop_buy_equal_open", kOpen, buy(kStopMarket, 0, 100), bar,
       filled(100, R::stop_market_gap_at_open, true, true)},
      {"stop_buy_inside", kOpen, buy(kStopMarket, 0, 104), bar, filled(104, R::stop_market_inside_bar, true, true)},
      {"stop_buy_equal_high", kOpen, buy(kStopMarket, 0, 105), bar, filled(105, R::stop_market_inside_bar, true, true)},
      {"stop_buy_untouched_clears_flag", kOpen, buy(kStopMarket, 0, 105.01, true), bar, unfilled(false)},
      {"stop_sell_gap_at_open", kOpen, sell(kStopMarket, 0, 95), gap_down_bar(),
       filled(90, R::stop_market_gap_at_open, true, true)},
      {"stop_sell_equal_open", kOpen, sell(kStopMarket, 0, 100), bar,
       filled(100, R::stop_market_gap_at_open, true, true)},
      {"stop_sell_inside", kOpen, sell(kStopMarket, 0, 96), bar, filled(96, R::stop_market_inside_bar, true, true)},
      {"stop_sell_equal_low", kOpen, sell(kStopMarket, 0, 95), bar, filled(95, R::stop_market_inside_bar, true, true)},
      {"stop_sell_untouched_clears_flag", kOpen, sell(kStopMarket, 0, 94.99, true), bar, unfilled(false)},
  });
}

// With the stored flag set, the trigger is not consulted: 999 and -999 are never reached, yet the
// orders still fill. The order trades as a limit, first at the open, then at its price within the
// range. When the limit is not reached, the reason is stop_limit_limit_untouched and triggered
// stays true.
TEST(MatchOrderOnBar, NextOpenStopLimitAlreadyTriggeredTradesAsALimit) {
  const BarQuote bar = plain_bar();
  run_cases({
      {"buy_marketable_at_open", kOpen, buy(kStopLimit, 101, 999, true), bar,
       filled(100, R::stop_limit_at_open, true, false)},
      {"buy_equal_open", kOpen, buy(kStopLimit, 100, 999, true), bar, filled(100, R::stop_limit_at_open, true, false)},
      {"buy_inside", kOpen, buy(kStopLimit, 96, 999, true), bar, filled(96, R::limit_touched, true, false)},
      {"buy_equal_low", kOpen, buy(kStopLimit, 95, 999, true), bar, filled(95, R::limit_touched, true, false)},
      {"buy_below_low", kOpen, buy(kStopLimit, 94.99, 999, true), bar, unfilled(true, R::stop_limit_limit_untouched)},
      {"sell_marketable_at_open", kOpen, sell(kStopLimit, 99, -999, true), bar,
       filled(100, R::stop_limit_at_open, true, false)},
      {"sell_equal_open", kOpen, sell(kStopLimit, 100, -999, true), bar,
       filled(100, R::stop_limit_at_open, true, false)},
      {"sell_inside", kOpen, sell(kStopLimit, 104, -999, true), bar, filled(104, R::limit_touched, true, false)},
      {"sell_equal_high", kOpen, sell(kStopLimit, 105, -999, true), bar, filled(105, R::limit_touched, true, false)},
      {"sell_above_high", kOpen, sell(kStopLimit, 105.01, -999, true), bar,
       unfilled(true, R::stop_limit_limit_untouched)},
  });
}

// If the trigger is reached only inside the bar (for a buy, open below trigger), the order never
// fills on that bar, even when the limit is also reached. It reports triggered with
// stop_limit_held_ambiguous and kAmbiguityHeld, or limit_untouched if the range misses the limit.
// If the open meets or passes the trigger, it fills at the open when the limit is marketable.
// Otherwise it fills later in the bar at the limit: a buy trigger 105 on the gap-up bar (open 110,
// low 108) fills at 109 for limit 109, but limit 107.99 waits.
TEST(MatchOrderOnBar, NextOpenStopLimitNotYetTriggered) {
  const BarQuote bar = plain_bar();
  run_cases({
      // buy: trigger untouched
      {"buy_trigger_above_high", kOpen, buy(kStopLimit, 103, 105.01), bar, unfilled(false)},
      // buy: triggered inside the bar (open below the trigger)
      {"buy_inside_limit_touched", kOpen, buy(kStopLimit, 96, 104), bar,
       unfilled(true, R::stop_limit_held_ambiguous, kAmbiguityHeld)},
      {"buy_inside_limit_equal_low", kOpen, buy(kStopLimit, 95, 105), bar,
       unfilled(true, R::stop_limit_held_ambiguous, kAmbiguityHeld)},
      {"buy_inside_limit_below_low", kOpen, buy(kStopLimit, 94.99, 104), bar,
       unfilled(true, R::stop_limit_limit_untouched)},
      // buy: the open gaps through the trigger (equality counts as a gap)
      {"buy_gap_limit_marketable", kOpen, buy(kStopLimit, 101, 100), bar,
       filled(100, R::stop_limit_at_open, true, false)},
      {"buy_gap_limit_equal_open", kOpen, buy(kStopLimit, 110, 105), gap_up_bar(),
       filled(110, R::stop_limit_at_open, true, false)},
      {"buy_gap_limit_later", kOpen, buy(kStopLimit, 109, 105), gap_up_bar(),
       filled(109, R::stop_limit_gap_then_limit, true, false)},
      {"buy_gap_limit_equal_low", kOpen, buy(kStopLimit, 108, 105), gap_up_bar(),
       filled(108, R::stop_limit_gap_then_limit, true, false)},
      {"buy_gap_limit_below_low", kOpen, buy(kStopLimit, 107.99, 105), gap_up_bar(),
       unfilled(true, R::stop_limit_limit_untouched)},
      // sell: trigger untouched
      {"sell_trigger_below_low", kOpen, sell(kStopLimit, 97, 94.99), bar, unfilled(false)},
      // sell: triggered inside the bar
      {"sell_inside_limit_touched", kOpen, sell(kStopLimit, 104, 96), bar,
       unfilled(true, R::stop_limit_held_ambiguous, kAmbiguityHeld)},
      {"sell_inside_limit_equal_high", kOpen, sell(kStopLimit, 105, 95), bar,
       unfilled(true, R::stop_limit_held_ambiguous, kAmbiguityHeld)},
      {"sell_inside_limit_above_high", kOpen, sell(kStopLimit, 105.01, 96), bar,
       unfilled(true, R::stop_limit_limit_untouched)},
      // sell: gapped
      {"sell_gap_limit_marketable", kOpen, sell(kStopLimit, 99, 100), bar,
       filled(100, R::stop_limit_at_open, true, false)},
      {"sell_gap_limit_equal_open", kOpen, sell(kStopLimit, 90, 95), gap_down_bar(),
       filled(90, R::stop_limit_at_open, true, false)},
      {"sell_gap_limit_later", kOpen, sell(kStopLimit, 91, 95), gap_down_bar(),
       filled(91, R::stop_limit_gap_then_limit, true, false)},
      {"sell_gap_limit_equal_high", kOpen, sell(kStopLimit, 92, 95), gap_down_bar(),
       filled(92, R::stop_limit_gap_then_limit, true, false)},
      {"sell_gap_limit_above_high", kOpen, sell(kStopLimit, 92.01, 95), gap_down_bar(),
       unfilled(true, R::stop_limit_limit_untouched)},
  });
}

// Each row makes one field invalid: an out-of-range side or order type, a NaN or infinite price or
// trigger (even one the type ignores, such as a market order's price), a non-finite OHLC value, or
// a non-finite or negative volume. Every such row must not fill, must give reason none, and must
// echo the stored triggered flag, under both contracts.
TEST(MatchOrderOnBar, InvalidInputsFillNothingAndKeepTheFlag) {
  const BarQuote bar = plain_bar();
  // Copies the plain bar and applies one edit, so each row differs from a valid bar in exactly one
  // field.
  const auto with = [&](auto edit) {
    BarQuote b = bar;
    edit(b);
    return b;
  };
  std::vector<MatchCase> cases;
  for (const std::uint64_t contract : {kClose, kOpen}) {
    // The prefix keeps row names distinct, because the same rows run once per contract.
    const std::string tag = contract == kClose ? "close_" : "open_";
    const std::vector<MatchCase> per_contract = {
        {"side_zero", contract, {kMarket, 100, 100, OrderSide{0}, true}, bar, unfilled(true)},
        {"side_two", contract, {kMarket, 100, 100, OrderSide{2}, false}, bar, unfilled(false)},
        {"order_type_four", contract, {OrderType{4}, 100, 100, OrderSide::buy, true}, bar, unfilled(true)},
        {"market_with_nan_price", contract, buy(kMarket, kNaN, 0, true), bar, unfilled(true)},
        {"market_with_infinite_trigger", contract, sell(kMarket, 0, -kInf), bar, unfilled(false)},
        {"limit_with_nan_trigger", contract, buy(kLimit, 100, kNaN), bar, unfilled(false)},
        {"stop_with_infinite_price", contract, buy(kStopMarket, kInf, 100, true), bar, unfilled(true)},
        {"nan_open", contract, buy(kMarket, 0, 0), with([](BarQuote& b) { b.open = kNaN; }), unfilled(false)},
        {"nan_high", contract, buy(kLimit, 100, 0, true), with([](BarQuote& b) { b.high = kNaN; }), unfilled(true)},
        {"infinite_low", contract, buy(kLimit, 100, 0), with([](BarQuote& b) { b.low = -kInf; }), unfilled(false)},
        {"infinite_close", contract, sell(kMarket, 0, 0), with([](BarQuote& b) { b.close = kInf; }), unfilled(false)},
        {"nan_volume", contract, buy(kMarket, 0, 0), with([](BarQuote& b) { b.volume = kNaN; }), unfilled(false)},
        {"infinite_volume", contract, buy(kMarket, 0, 0), with([](BarQuote& b) { b.volume = kInf; }), unfilled(false)},
        {"negative_volume", contract, sell(kStopLimit, 104, 96, true), with([](BarQuote& b) { b.volume = -1e-300; }),
         unfilled(true)},
    };
    // Taken by value so the renamed copy goes into cases while per_contract keeps its own names.
    for (auto c : per_contract) {
      c.name = tag + c.name;
      cases.push_back(c);
    }
  }
  run_cases(cases);
}

// Zero volume and -0.0 still fill. -0.0 compares equal to 0, so it is not rejected as negative,
// unlike -1e-300 above.
TEST(MatchOrderOnBar, VolumeOnlyGatesValidity) {
  const BarQuote zero = {100, 105, 95, 102, 0.0};
  const BarQuote negative_zero = {100, 105, 95, 102, -0.0};
  run_cases({
      {"zero_volume_market_fills", kClose, buy(kMarket, 0, 0), zero, filled(102, R::market_at_close, false, true)},
      {"negative_zero_volume_accepted", kOpen, sell(kLimit, 104, 0), negative_zero,
       filled(104, R::limit_touched, false, false)},
  });
}

TEST(MatchOrderOnBar, ContractCodesOtherThanTwoMatchAsNextOpen) {
  for (const std::uint64_t code : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(code);
    expect_outcome(match_order_on_bar(buy(kMarket, 0, 0), plain_bar(), code),
                   filled(100, R::market_at_open, false, true));
  }
}

// Buy limit 100 lies between the two numbers given as high and low, yet misses because it is below
// the low field, 105.
TEST(MatchOrderOnBar, HighBelowLowIsComparedAsGiven) {
  // An inverted bar is not detected: a buy limit between the two extremes passes price >= low.
  const BarQuote inverted = {100, 95, 105, 100, 10};
  run_cases({
      {"buy_limit_at_106", kClose, buy(kLimit, 106, 0), inverted, filled(106, R::limit_touched, false, false)},
      {"buy_limit_at_100", kClose, buy(kLimit, 100, 0), inverted, unfilled(false)},
  });
}

// The caller stores the returned flag; under the next-open contract a stop_limit triggered in one
// bar then fills from the next bar on as an already triggered order.
TEST(MatchOrderOnBar, NextOpenTriggerCarriesIntoTheNextBar) {
  // The first bar is always plain_bar; second_bar and second describe the following bar and the
  // outcome expected on it.
  struct Sequence {
    std::string name;
    MatchView order;
    BarQuote second_bar;
    MatchOutcome second;
  };
  const std::vector<Sequence> sequences = {
      {"buy_fills_at_next_open",
       buy(kStopLimit, 94, 104),
       {93, 97, 92, 96, 10},
       filled(93, R::stop_limit_at_open, true, false)},
      {"buy_fills_at_limit_next_bar",
       buy(kStopLimit, 94, 104),
       {96, 97, 93, 95, 10},
       filled(94, R::limit_touched, true, false)},
      {"buy_still_waiting",
       buy(kStopLimit, 94, 104),
       {96, 97, 95, 95, 10},
       unfilled(true, R::stop_limit_limit_untouched)},
      {"sell_held_ambiguous_then_fills_at_open",
       sell(kStopLimit, 104, 96),
       {106, 107, 104, 105, 10},
       filled(106, R::stop_limit_at_open, true, false)},
  };
  for (const auto& s : sequences) {
    SCOPED_TRACE(s.name);
    MatchView order = s.order;
    // Each sequence's order must trigger on the plain bar without filling; the ASSERTs stop that
    // sequence otherwise, since the second step would then mean nothing.
    const MatchOutcome first = match_order_on_bar(order, plain_bar(), kOpen);
    ASSERT_FALSE(first.filled);
    ASSERT_TRUE(first.triggered);
    // Copying the returned flag plays the caller's part. For buy limit 94 with trigger 104, the
    // second bar opening at 93 then fills at the open, 93, as stop_limit_at_open.
    order.triggered = first.triggered;
    expect_outcome(match_order_on_bar(order, s.second_bar, kOpen), s.second);
  }
}

// The bar step steps over an order when bar_misses_order holds, so matching that order on that bar
// must neither fill it nor change its flag, and a miss must not cancel it (ioc, fok). Every order
// shape, good and bad, against bars that reach, touch, miss or gap past its levels, both contracts.
// The walk classifies the shapes by its own faster path; it must miss exactly what the quiet book's
// rule (order_wait's level and direction) misses.
TEST(BarMissesOrder, AnOrderTheBarMissesIsOneMatchingLeavesAsItIs) {
  // The levels include the plain and gap bars' open and extremes, values beyond every bar, zero, a
  // negative value and the three non-finite values. They are used both as price and as trigger.
  const double levels[] = {88.0, 95.0, 99.0, 100.0, 105.0, 108.0, 113.0, 0.0, -5.0, kNaN, kInf, -kInf};
  // The bars are plain, gap up, gap down, a flat bar with all prices 100, a bar with a NaN open,
  // and a bar with NaN volume.
  const BarQuote bars[] = {plain_bar(),
                           gap_up_bar(),
                           gap_down_bar(),
                           {100.0, 100.0, 100.0, 100.0, 10.0},
                           {kNaN, 105.0, 95.0, 100.0, 10.0},
                           {100.0, 105.0, 95.0, 100.0, kNaN}};
  // Counts misses per order type, so the checks at the end can show the rule skips some types
  // often and others never.
  std::uint64_t misses_by_type[5] = {};
  for (const std::uint64_t contract : {kClose, kOpen}) {
    // Types 0 to 3 are market, limit, stop_market and stop_limit; type 4 is out of range. Side 0
    // and tif 3 likewise test values outside the normal ones.
    for (std::uint8_t type = 0; type <= 4; ++type) {
      for (const std::int8_t side : {1, -1, 0}) {
        for (std::uint8_t tif = 0; tif <= 3; ++tif) {
          for (const bool triggered : {false, true}) {
            for (const double price : levels) {
              for (const double trigger : levels) {
                for (const BarQuote& bar : bars) {
                  OrderRecord order;
                  order.order_type = OrderType{type};
                  order.side = OrderSide{side};
                  order.tif = corvane::domain::TimeInForce{tif};
                  order.state = triggered ? OrderState::triggered : OrderState::working;
                  order.price = price;
                  order.trigger_price = trigger;
                  // The last argument is true for the next-open contract, matching how the
                  // contract codes are compared elsewhere in this test.
                  const bool missed = bar_misses_order(order, &bar.open, &bar.high, &bar.low, contract == kOpen);
                  // The walk's rule is the quiet book's: order_wait's level and direction.
                  const OrderWait wait = order_wait(order, contract == kOpen);
                  // any_bar orders are never missed. Otherwise the level is the limit price for
                  // at_price and the trigger for any other wait. An order waiting for a fall is
                  // missed when both open and low stay above the level; any other order is missed
                  // when both open and high stay below it.
                  const double level = wait == OrderWait::at_price ? price : trigger;
                  const bool book_misses = wait != OrderWait::any_bar &&
                                           (waits_for_fall(order, wait) ? std::min(bar.open, bar.low) > level
                                                                        : std::max(bar.open, bar.high) < level);
                  // The grid has 414,720 combinations, so the test stops at the first disagreement
                  // instead of reporting thousands.
                  if (missed != book_misses) {
                    ADD_FAILURE() << "rules differ: contract " << contract << " type " << int{type} << " side "
                                  << int{side} << " tif " << int{tif} << " triggered " << triggered;
                    return;
                  }
                  // Only combinations the walk skips are matched, since only those must come out
                  // unchanged.
                  if (!missed) continue;
                  ++misses_by_type[type];
                  const MatchOutcome outcome = match_order_on_bar(
                      MatchView{order.order_type, price, trigger, order.side, triggered}, bar, contract);
                  // A skipped order must neither fill nor change its stored flag. tif values 1 and
                  // 2 must never be skipped at all.
                  if (outcome.filled || outcome.triggered != triggered || tif == 1 || tif == 2) {
                    ADD_FAILURE() << "contract " << contract << " type " << int{type} << " side " << int{side}
                                  << " tif " << int{tif} << " triggered " << triggered << " price " << price
                                  << " trigger " << trigger << " bar " << bar.open << "/" << bar.high << "/" << bar.low;
                    return;
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  // Market orders and unknown types are never stepped over; the others often are.
  EXPECT_EQ(misses_by_type[0], 0u);
  // Type 4 is the unknown order type.
  EXPECT_EQ(misses_by_type[4], 0u);
  // More than 1000 misses each shows the rule is exercised and not vacuously agreeing.
  for (std::size_t type = 1; type <= 3; ++type) {
    EXPECT_GT(misses_by_type[type], 1000u) << "type " << type;
  }
}

}  // namespace
