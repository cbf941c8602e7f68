/*
 * Drives step_bar and its wrappers bar by bar over small one-symbol markets from the shared
 * fixtures, then checks the outcome, the recorded rows and the session state. The tests cover
 * refusals that leave the session untouched, funding and marking, each command action with its
 * event row, expiry, time in force, participation limits, reduce-only orders and margin admission.
 * They also cover parent, group and OCO links, liquidation, the event contract, the order of
 * margin arithmetic, output masks, failures that poison the session, and reuse of one outcome
 * across bars. Event rows read as kind, a second code, order id, target id, symbol and reason,
 * with -1 where no id applies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/margins.hpp"
#include "engine/step.hpp"
#include "engine_fixtures.hpp"

namespace corvane::engine {
namespace {

using namespace testing;

using Events = std::vector<EventRow>;

// All other fields keep Command's defaults; as later tests show, a bare Command{.qty = 2} buys.
Command limit_buy(std::int64_t id, double price, double qty = 1.0) {
  return Command{.order_type = kLimit, .order_id = id, .qty = qty, .price = price};
}

// Everything a refused step must leave alone.
struct Observed {
  SessionVersions versions;
  double equity;
  std::vector<double> positions;
  std::uint64_t live_orders;
  std::uint64_t next_sequence;
  // The three scan counters are summed, so a refused step that ran any scan would break equality.
  std::uint64_t scans;
  std::uint64_t margin_recomputes;
  std::optional<std::uint64_t> last_bar;

  // Defaulted equality compares every field, so one EXPECT_EQ on two observations checks all of
  // them.
  friend bool operator==(const Observed&, const Observed&) = default;
};

Observed observe(const FullSession& s) {
  return Observed{s.versions,
                  s.equity,
                  s.positions,
                  s.arena.live_orders,
                  s.arena.next_order_sequence,
                  s.expiry_scan_count + s.matching_scan_count + s.relationship_scan_count,
                  s.margin_recompute_count,
                  s.last_bar};
}

TEST(StepBar, ClockAndShapeErrorsLeaveTheSessionUntouched) {
  struct Case {
    std::string name;
    std::uint64_t bar;
    void (*edit)(CommandBatch&);
    std::string message;
  };
  const auto keep = [](CommandBatch&) {};
  // The market has bars 0 to 3 and bar 1 is the last one stepped, so only bar 2 is on the clock.
  // Bar 4 reports being outside the market rather than off the clock, and a bad clock is reported
  // ahead of a bad buffer shape.
  const std::vector<Case> cases{
      {"two bars ahead", 3, keep, kStepClock},
      {"the bar already stepped", 1, keep, kStepClock},
      {"outside the window before the clock", 4, keep, kBarOutsideMarket},
      {"codes one short", 2, [](CommandBatch& b) { b.codes.pop_back(); }, kCommandBufferShape},
      {"values one long", 2, [](CommandBatch& b) { b.values.push_back(1.0); }, kCommandBufferShape},
      {"expiry missing", 2, [](CommandBatch& b) { b.expiry.clear(); }, kCommandBufferShape},
      {"count larger than the rows", 2, [](CommandBatch& b) { ++b.count; }, kCommandBufferShape},
      {"clock before shapes", 3, [](CommandBatch& b) { b.codes.clear(); }, kStepClock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession s = session_over(one_symbol_market({100, 101, 102, 103}));
    // Bar 0 buys 2 and rests limit 5, and bar 1 writes order rows into the session columns, so the
    // refusal has both state and rows it could disturb.
    step_ok(s, 0, {Command{.qty = 2}, limit_buy(5, 50)});
    step_ok(s, 1);
    ASSERT_FALSE(s.step_columns.orders.order_id.empty());
    const Observed before = observe(s);
    CommandBatch batch = batch_of({Command{.action = kCancel, .target_id = 5}});
    c.edit(batch);

    // Each refused batch asks to cancel order 5 with all outputs on, so any partial application
    // would show in the live order count.
    auto refused = step_bar_with_columns(s, c.bar, batch.codes, batch.values, batch.expiry, batch.count, kOutputAll);

    EXPECT_EQ(error_text(refused), c.message);
    EXPECT_EQ(observe(s), before);
    // Session state is untouched, but the session's order rows are emptied by the refusal.
    EXPECT_TRUE(s.step_columns.orders.order_id.empty());
    // The clock still expects bar 2 and order 5 is still live, so the same cancel now succeeds.
    const StepOutcome next = step_ok(s, 2, {Command{.action = kCancel, .target_id = 5}});
    EXPECT_EQ(next.canceled_count, 1u);
  }
}

TEST(StepBar, MarksAfterBarZeroAndChargesFundingFromBarZero) {
  FullSession s =
      session_over(one_symbol_bars({{100, 100, 100, 100, 1000, 0.01}, {110, 110, 110, 110, 1000, 0.01}}, {1, 1}),
                   SessionParams{.use_funding = true});
  const StepOutcome bar0 = step_ok(s, 0, {Command{.qty = 2}});
  // The bar 0 funding pass charges nothing, even though the account ends the bar long 2.
  EXPECT_EQ(bar0.funding, 0.0);
  EXPECT_EQ(bar0.equity, 10000.0);
  EXPECT_EQ(s.versions.funding_version, 1u);
  EXPECT_EQ(s.versions.wallet_version, 2u);  // funding pass and fill; no mark at bar 0
  EXPECT_EQ(s.versions.mark_version, 1u);

  const StepOutcome bar1 = step_ok(s, 1);
  // Bar 1 charges funding on its close of 110: 2 × 110 × 1 × 0.01 = 2.2.
  const double funding = ((2.0 * 110.0) * 1.0) * 0.01;
  EXPECT_EQ(bar1.funding, funding);
  // Marking to 110 gains (110 − 100) × 2 = 20, so equity is 10000 + 20 − 2.2 = 10017.8.
  EXPECT_EQ(bar1.equity, (10000.0 + ((110.0 - 100.0) * 2.0) * 1.0) - funding);
  EXPECT_EQ(s.versions.funding_version, 2u);
  EXPECT_EQ(s.versions.wallet_version, 4u);
}

TEST(StepBar, ChargesNoFundingWithoutTheBarFlagOrTheSetting) {
  for (const bool use_funding : {false, true}) {
    SCOPED_TRACE(use_funding);
    // Each run pairs the setting with the opposite bar flag (funding on with flag 0, funding off
    // with flag 1), so neither one alone is enough to charge.
    const std::uint8_t flag = use_funding ? 0 : 1;
    FullSession s = session_over(
        one_symbol_bars({{100, 100, 100, 100, 1000, 0.01}, {100, 100, 100, 100, 1000, 0.01}}, {flag, flag}),
        SessionParams{.use_funding = use_funding});
    step_ok(s, 0, {Command{.qty = 2}});
    EXPECT_EQ(step_ok(s, 1).funding, 0.0);
    // A funding version of 0 shows the funding pass never ran, not merely that it charged zero.
    EXPECT_EQ(s.versions.funding_version, 0u);
  }
}

TEST(CommandApplication, EachActionReportsItsEvent) {
  struct Case {
    std::string name;
    std::vector<Command> commands;
    Events events;
    std::uint64_t rejected;
    std::uint64_t canceled;
    std::uint64_t replaced;
    // Counts order 10 from bar 0 plus any order the command leaves resting.
    std::uint64_t live_after;
  };
  // Order 10, a buy limit at 50, works from bar 0; the market trades flat at 100.
  const std::vector<Case> cases{
      {"place", {limit_buy(20, 50)}, {{0, 0, 20, -1, 0, 0}}, 0, 0, 0, 2},
      {"place with side 0", {Command{.side = 0, .order_id = 20}}, {{7, 3, 20, -1, 0, 2}}, 1, 0, 0, 1},
      {"place with order type 4", {Command{.order_type = 4, .order_id = 20}}, {{7, 3, 20, -1, 0, 2}}, 1, 0, 0, 1},
      {"place with tif 4", {Command{.tif = 4, .order_id = 20}}, {{7, 3, 20, -1, 0, 2}}, 1, 0, 0, 1},
      {"place beyond the symbols", {Command{.symbol = 1, .order_id = 20}}, {{7, 3, 20, -1, 1, 2}}, 1, 0, 0, 1},
      {"place with quantity 0", {Command{.order_id = 20, .qty = 0}}, {{7, 3, 20, -1, 0, 2}}, 1, 0, 0, 1},
      {"limit with price 0", {limit_buy(20, 0)}, {{7, 3, 20, -1, 0, 2}}, 1, 0, 0, 1},
      {"stop limit with NaN trigger",
       {Command{.order_type = kStopLimit, .order_id = 20, .price = 50, .trigger_price = kNaN}},
       {{7, 3, 20, -1, 0, 2}},
       1,
       0,
       0,
       1},
      {"NaN quantity is an invalid order", {Command{.order_id = 20, .qty = kNaN}}, {{7, 3, 20, -1, 0, 2}}, 1, 0, 0, 1},
      {"infinite quantity is an invalid order",
       {Command{.order_id = 20, .qty = kInf}},
       {{7, 3, 20, -1, 0, 2}},
       1,
       0,
       0,
       1},
      {"infinite limit price is an invalid order", {limit_buy(20, kInf)}, {{7, 3, 20, -1, 0, 2}}, 1, 0, 0, 1},
      {"market with NaN prices is accepted and never fills",
       {Command{.order_id = 20, .price = kNaN, .trigger_price = kNaN}},
       {{0, 0, 20, -1, 0, 0}},
       0,
       0,
       0,
       2},
      {"cancel", {Command{.action = kCancel, .target_id = 10}}, {{1, 1, -1, 10, 0, 0}}, 0, 1, 0, 0},
      {"cancel of an unknown id", {Command{.action = kCancel, .target_id = 99}}, {{7, 3, -1, 99, 0, 3}}, 1, 0, 0, 1},
      {"replace",
       {Command{.action = kReplace, .order_type = kLimit, .order_id = 11, .target_id = 10, .price = 60}},
       {{2, 0, 11, 10, 0, 0}},
       0,
       0,
       1,
       1},
      {"replace of an unknown id",
       {Command{.action = kReplace, .order_type = kLimit, .order_id = 11, .target_id = 99, .price = 60}},
       {{7, 3, 11, 99, 0, 3}},
       1,
       0,
       0,
       1},
      {"replace with an invalid order removes the old one uncounted",
       {Command{.action = kReplace, .order_type = kLimit, .order_id = 11, .target_id = 10, .price = 0}},
       {{7, 3, 11, 10, 0, 2}},
       1,
       0,
       0,
       0},
      {"amend",
       {Command{.action = kAmend, .target_id = 10, .qty = 0, .price = 45}},
       {{3, 1, -1, 10, 0, 0}},
       0,
       0,
       0,
       1},
      {"amend of an unknown id", {Command{.action = kAmend, .target_id = 99}}, {{7, 3, -1, 99, 0, 3}}, 1, 0, 0, 1},
      {"cancel all",
       {Command{.action = kCancelAll, .symbol = -1, .side = 0, .order_type = -1, .order_id = 5}},
       {{1, 1, 5, -1, -1, 0}},
       0,
       1,
       0,
       0},
      {"cancel all matching nothing still reports",
       {Command{.action = kCancelAll, .symbol = 0, .side = -1, .order_type = -1, .order_id = 5}},
       {{1, 1, 5, -1, 0, 0}},
       0,
       0,
       0,
       1},
      {"unsupported action", {Command{.action = 9, .order_id = 3, .target_id = 10}}, {{7, 3, 3, 10, 0, 6}}, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession s = session_over(one_symbol_market({100, 100}));
    // Order 10 rests at 50, below the flat price of 100, so it is there to be canceled, replaced
    // or amended.
    step_ok(s, 0, {limit_buy(10, 50)});
    const StepOutcome outcome = step_ok(s, 1, c.commands);
    // Rejections carry kind 7 and second code 3, and their last field depends on the cause: 2 for
    // an invalid order, 3 for an unknown target id, 6 for an unsupported action.
    EXPECT_EQ(outcome.events, c.events);
    EXPECT_EQ(outcome.event_count, c.events.size());
    EXPECT_EQ(outcome.rejected_count, c.rejected);
    EXPECT_EQ(outcome.canceled_count, c.canceled);
    EXPECT_EQ(outcome.replaced_count, c.replaced);
    EXPECT_EQ(s.arena.live_orders, c.live_after);
  }
}

TEST(CommandApplication, AmendOverwritesOnlyValuesAboveZero) {
  struct Case {
    std::string name;
    double qty, price, trigger;
    double expected_qty, expected_price, expected_trigger;
  };
  // Only a quantity, price or trigger above zero overwrites. Zero, negatives and NaN (which
  // compares false against zero) keep the current value.
  const std::vector<Case> cases{
      {"price only", 0.0, 101.5, kNaN, 1.0, 101.5, 200.0},
      {"quantity and trigger", 3.0, -1.0, 250.0, 3.0, 99.0, 250.0},
      {"nothing above zero", -2.0, 0.0, kNaN, 1.0, 99.0, 200.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession s = session_over(one_symbol_market({100, 100}));
    // A stop limit with trigger 200 stays untriggered on a flat market at 100, so it is still
    // active to be amended.
    step_ok(s, 0, {Command{.order_type = kStopLimit, .order_id = 10, .price = 99, .trigger_price = 200}});
    const StepOutcome outcome = step_ok(
        s, 1, {Command{.action = kAmend, .target_id = 10, .qty = c.qty, .price = c.price, .trigger_price = c.trigger}});
    ASSERT_EQ(outcome.active_orders.size(), 1u);
    const OrderRow& row = outcome.active_orders[0];
    // Row columns 4, 5 and 6 hold quantity, price and trigger.
    EXPECT_EQ(row[4], c.expected_qty);
    EXPECT_EQ(row[5], c.expected_price);
    EXPECT_EQ(row[6], c.expected_trigger);
  }
}

TEST(CommandApplication, ReplaceCarriesEveryIdToTheNewOrder) {
  // Cancel either the replaced id 10 or the new id 11; both must reach the new order.
  for (const std::int64_t cancel_id : {10, 11}) {
    SCOPED_TRACE(cancel_id);
    FullSession s = session_over(one_symbol_market({100, 100, 100}));
    step_ok(s, 0, {limit_buy(10, 50), limit_buy(12, 40)});
    step_ok(s, 1, {Command{.action = kReplace, .order_type = kLimit, .order_id = 11, .target_id = 10, .price = 60}});
    const StepOutcome outcome = step_ok(s, 2, {Command{.action = kCancel, .target_id = cancel_id}});
    // The cancel event names 11 as its target even when the command named 10.
    EXPECT_EQ(outcome.events, (Events{{1, 1, -1, 11, 0, 0}}));
    EXPECT_FALSE(find_live_order(s.arena, 10).has_value());
    EXPECT_FALSE(find_live_order(s.arena, 11).has_value());
    ASSERT_EQ(outcome.active_orders.size(), 1u);
    // Order 12 is untouched by both the replace and the cancel.
    EXPECT_EQ(outcome.active_orders[0][0], 12.0);
  }
}

TEST(CommandApplication, CancelAllHonoursItsFilters) {
  struct Case {
    std::string name;
    Command command;
    std::vector<double> remaining_ids;
  };
  // Orders: 1 buy limit, 2 sell limit, 3 buy stop_market (oco 7), 4 waiting child of 1 (group 9).
  const std::vector<Case> cases{
      {"everything", Command{.action = kCancelAll, .symbol = -1, .side = 0, .order_type = -1}, {}},
      {"side -2 is a filter no order passes",
       Command{.action = kCancelAll, .symbol = -1, .side = -2, .order_type = -1},
       {1, 2, 3, 4}},
      {"order type 255 is a filter no order passes",
       Command{.action = kCancelAll, .symbol = -1, .side = 0, .order_type = 255},
       {1, 2, 3, 4}},
      {"sells", Command{.action = kCancelAll, .symbol = -1, .side = -1, .order_type = -1}, {1, 3, 4}},
      {"buys", Command{.action = kCancelAll, .symbol = -1, .side = 1, .order_type = -1}, {2}},
      {"stop markets", Command{.action = kCancelAll, .symbol = -1, .side = 0, .order_type = kStopMarket}, {1, 2, 4}},
      {"buy limits", Command{.action = kCancelAll, .symbol = -1, .side = 1, .order_type = kLimit}, {2, 3}},
      {"symbol 1 matches nothing",
       Command{.action = kCancelAll, .symbol = 1, .side = 0, .order_type = -1},
       {1, 2, 3, 4}},
      {"symbol 0", Command{.action = kCancelAll, .symbol = 0, .side = 0, .order_type = -1}, {}},
      {"parent", Command{.action = kCancelAll, .symbol = -1, .side = 0, .order_type = -1, .parent_id = 1}, {1, 2, 3}},
      {"group", Command{.action = kCancelAll, .symbol = -1, .side = 0, .order_type = -1, .group_id = 9}, {1, 2, 3}},
      {"oco", Command{.action = kCancelAll, .symbol = -1, .side = 0, .order_type = -1, .oco_id = 7}, {1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession s = session_over(one_symbol_market({100, 100}));
    // Orders 1 to 3 rest without filling on a flat market at 100: a buy limit at 50, a sell limit
    // at 150 and a buy stop triggering at 150. Order 4 waits on parent 1.
    step_ok(
        s, 0,
        {limit_buy(1, 50), Command{.side = -1, .order_type = kLimit, .order_id = 2, .price = 150},
         Command{.order_type = kStopMarket, .order_id = 3, .oco_id = 7, .trigger_price = 150},
         Command{.order_type = kLimit, .order_id = 4, .parent_id = 1, .group_id = 9, .activation = 1, .price = 50}});
    // Side 0, symbol −1 and order type −1 match any order, while side −2 and type 255 match none.
    // The child's default side is buy, so it is canceled with the buys.
    const StepOutcome outcome = step_ok(s, 1, {c.command});
    std::vector<double> remaining;
    for (const OrderRow& row : outcome.active_orders) {
      remaining.push_back(row[0]);
    }
    EXPECT_EQ(remaining, c.remaining_ids);
    // canceled_count equals the number of orders removed, while a single cancel-all event is
    // reported however many orders match.
    EXPECT_EQ(outcome.canceled_count, 4 - c.remaining_ids.size());
    EXPECT_EQ(outcome.event_count, 1u);
  }
}

TEST(StepBar, ExpiresOrdersAtTheStartOfTheirExpiryBar) {
  FullSession s = session_over(one_symbol_market({100, 100, 100, 100}));
  const StepOutcome bar0 = step_ok(s, 0,
                                   {Command{.order_type = kLimit, .order_id = 1, .price = 50, .expiry = 2},
                                    Command{.order_type = kLimit, .order_id = 2, .price = 100, .expiry = 0},
                                    Command{.order_type = kLimit, .order_id = 3, .price = 50, .expiry = 0}});
  EXPECT_EQ(bar0.fill_count, 1u);  // expiry 0 still trades in bar 0

  // Order 3, with expiry 0, expires at the start of bar 1 with a kind-5 event.
  const StepOutcome bar1 = step_ok(s, 1);
  EXPECT_EQ(bar1.events, (Events{{5, 2, 3, -1, 0, 0}}));
  EXPECT_EQ(bar1.canceled_count, 1u);

  // Order 1 expires at the start of bar 2 before commands apply, so the cancel sent in the same
  // bar finds no such id and is rejected with reason 3.
  const StepOutcome bar2 = step_ok(s, 2, {Command{.action = kCancel, .target_id = 1}});
  EXPECT_EQ(bar2.events, (Events{{5, 2, 1, -1, 0, 0}, {7, 3, -1, 1, 0, 3}}));
  EXPECT_EQ(s.arena.live_orders, 0u);
  EXPECT_EQ(s.expiry_scan_count, 2u);
}

TEST(StepBar, UnfilledIocLimitIsCanceledInItsBar) {
  FullSession s = session_over(one_symbol_market({100}));
  const StepOutcome outcome = step_ok(s, 0, {Command{.order_type = kLimit, .tif = kIoc, .order_id = 1, .price = 50}});
  // The IOC limit at 50 cannot fill at 100, so its placement is followed in the same bar by a
  // cancel with second code 2.
  EXPECT_EQ(outcome.events, (Events{{0, 0, 1, -1, 0, 0}, {1, 2, 1, -1, 0, 0}}));
  EXPECT_EQ(outcome.canceled_count, 1u);
  EXPECT_EQ(s.arena.live_orders, 0u);
}

TEST(StepBar, RemaindersUnderParticipationLimits) {
  struct Case {
    std::string name;
    std::int64_t tif;
    double volume;
    Events events;
    double position;
    std::uint64_t live_after;
  };
  // Participation 0.1: a volume of 50 lets 5 of the 8 requested fill.
  const std::vector<Case> cases{
      {"gtc keeps the remainder", kGtc, 50, {{0, 0, 1, -1, 0, 0}, {4, 1, 1, -1, 0, 0}}, 5, 1},
      {"ioc cancels the remainder", kIoc, 50, {{0, 0, 1, -1, 0, 0}, {4, 1, 1, -1, 0, 0}, {1, 2, 1, -1, 0, 0}}, 5, 0},
      {"fok books nothing", kFok, 50, {{0, 0, 1, -1, 0, 0}, {1, 2, 1, -1, 0, 0}}, 0, 0},
      {"gtc waits out no capacity", kGtc, 0, {{0, 0, 1, -1, 0, 0}}, 0, 1},
      {"ioc without capacity is canceled", kIoc, 0, {{0, 0, 1, -1, 0, 0}, {1, 2, 1, -1, 0, 0}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bar 0's volume varies by case; bar 1's volume of 1000 leaves room for 100 at 0.1, enough for
    // any remainder.
    FullSession s = session_over(one_symbol_bars({{100, 100, 100, 100, c.volume}, {100, 100, 100, 100, 1000}}));
    s.cost_model = ParticipationModel{true, 0.1, 0.0, 0.0, 0.0, 0.0};
    // A market buy of 8 where only 0.1 × 50 = 5 can fill. GTC rests 3, IOC cancels 3 after the
    // partial fill, and FOK fills nothing because it cannot fill all 8.
    const StepOutcome outcome = step_ok(s, 0, {Command{.tif = c.tif, .order_id = 1, .qty = 8}});
    EXPECT_EQ(outcome.events, c.events);
    EXPECT_EQ(s.positions[0], c.position);
    EXPECT_EQ(s.arena.live_orders, c.live_after);
    if (c.live_after == 1) {
      // The resting order's quantity column shows the unfilled part: 8 − 5 = 3, or all 8 when
      // volume was 0.
      EXPECT_EQ(outcome.active_orders.at(0)[4], 8.0 - c.position);
      step_ok(s, 1);
      // Bar 1's volume covers the remainder, so the position completes at 8 and the order leaves
      // the book.
      EXPECT_EQ(s.positions[0], 8.0);
      EXPECT_EQ(s.arena.live_orders, 0u);
    }
  }
}

TEST(StepBar, ReduceOnlyOrdersOnlyReduce) {
  struct Case {
    std::string name;
    double position;
    std::int64_t side;
    Events events;
    double position_after;
  };
  const std::vector<Case> cases{
      {"caps a sell at the long", 4, -1, {{0, 0, 2, -1, 0, 0}, {4, 1, 2, -1, 0, 0}}, 0},
      {"flat account cancels", 0, -1, {{0, 0, 2, -1, 0, 0}, {1, 2, 2, -1, 0, 5}}, 0},
      {"a buy cannot reduce a long", 4, 1, {{0, 0, 2, -1, 0, 0}, {1, 2, 2, -1, 0, 5}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession s = session_over(one_symbol_market({100, 100}));
    if (c.position != 0) {
      // Builds the long with a market buy; the flat case steps bar 0 with no commands.
      step_ok(s, 0, {Command{.order_id = 1, .qty = c.position}});
    } else {
      step_ok(s, 0);
    }
    // A reduce-only order of 10. A sell against a long of 4 fills just 4; with no position, or on
    // the same side as the long, the order is canceled with reason 5.
    const StepOutcome outcome = step_ok(s, 1, {Command{.side = c.side, .reduce_only = 1, .order_id = 2, .qty = 10}});
    EXPECT_EQ(outcome.events, c.events);
    EXPECT_EQ(s.positions[0], c.position_after);
    // No case leaves the order resting, including the capped sell whose other 6 never filled.
    EXPECT_EQ(s.arena.live_orders, 0u);
    if (outcome.fill_count == 1) {
      EXPECT_EQ(outcome.fills.at(0)[3], 4.0);
    }
  }
}

TEST(StepBar, MarginAdmissionRejectsFillsBeyondFreeEquity) {
  struct Case {
    std::string name;
    double qty;
    Events events;
    double position;
  };
  // Leverage 1 and 1000 of capital at a price of 100: 10 contracts use all of it.
  const std::vector<Case> cases{
      {"exactly the free equity", 10, {{0, 0, 1, -1, 0, 0}, {4, 1, 1, -1, 0, 0}}, 10},
      {"beyond it", 10.5, {{0, 0, 1, -1, 0, 0}, {7, 3, 1, -1, 0, 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With leverage 1 and capital 1000 at price 100, 10 contracts need exactly 1000 and are
    // admitted, so the bound is inclusive. 10.5 contracts need 1050, so the fill is rejected with
    // reason 1 and the position stays flat.
    FullSession s = session_over(one_symbol_market({100}), SessionParams{.leverage = 1.0, .initial_capital = 1000.0});
    const StepOutcome outcome = step_ok(s, 0, {Command{.order_id = 1, .qty = c.qty}});
    EXPECT_EQ(outcome.events, c.events);
    EXPECT_EQ(s.positions[0], c.position);
    EXPECT_EQ(s.arena.live_orders, 0u);
  }
}

TEST(StepBar, ChildIsActivatedAndMatchedInItsParentsBar) {
  FullSession s = session_over(one_symbol_market({100}));
  // The parent buy limit at 100 fills at the close of 100. The child market sell is then activated
  // with the parent as its target (kind 6) and fills in the same bar, returning the position to 0.
  const StepOutcome outcome =
      step_ok(s, 0, {limit_buy(1, 100), Command{.side = -1, .order_id = 2, .parent_id = 1, .activation = 1}});
  EXPECT_EQ(
      outcome.events,
      (Events{{0, 0, 1, -1, 0, 0}, {0, 0, 2, -1, 0, 0}, {4, 1, 1, -1, 0, 0}, {6, 0, 2, 1, 0, 0}, {4, 1, 2, -1, 0, 0}}));
  EXPECT_EQ(outcome.fill_count, 2u);
  EXPECT_EQ(s.positions[0], 0.0);
  EXPECT_EQ(s.relationship_scan_count, 1u);
}

TEST(StepBar, ChildWaitsWhileItsParentDoesNotFill) {
  FullSession s = session_over(one_symbol_market({100}));
  const StepOutcome outcome = step_ok(s, 0,
                                      {limit_buy(1, 50), Command{.side = -1,
                                                                 .order_type = kStopLimit,
                                                                 .order_id = 2,
                                                                 .parent_id = 1,
                                                                 .activation = 2,
                                                                 .price = 90,
                                                                 .trigger_price = 95}});
  // The parent limit at 50 never fills at 100, so the child stays listed second, still waiting.
  ASSERT_EQ(outcome.active_orders.size(), 2u);
  const OrderRow& child = outcome.active_orders[1];
  // Columns 2, 3 and 13 give the child's side −1, order type 3 and waiting flag.
  EXPECT_EQ(child[2], -1.0);
  EXPECT_EQ(child[3], 3.0);
  EXPECT_EQ(child[13], 1.0);
}

TEST(StepBar, OcoSiblingIsCanceledByTheFirstFill) {
  FullSession s = session_over(one_symbol_market({100}));
  const StepOutcome outcome = step_ok(s, 0,
                                      {Command{.order_type = kLimit, .order_id = 1, .oco_id = 7, .price = 100},
                                       Command{.order_type = kLimit, .order_id = 2, .oco_id = 7, .price = 100}});
  // Both limits could fill at 100, but once order 1 fills its OCO sibling 2 is canceled with order
  // 1 as target, so only one fill books and the position is 1.
  EXPECT_EQ(outcome.events,
            (Events{{0, 0, 1, -1, 0, 0}, {0, 0, 2, -1, 0, 0}, {4, 1, 1, -1, 0, 0}, {1, 2, 2, 1, 0, 0}}));
  EXPECT_EQ(outcome.fill_count, 1u);
  EXPECT_EQ(outcome.canceled_count, 1u);
  EXPECT_EQ(s.positions[0], 1.0);
}

TEST(StepBar, LiquidatesForEachReason) {
  struct Case {
    std::string name;
    std::vector<BarSpec> bars;
    SessionParams params;
    double qty;
    std::uint64_t bar;
    std::uint64_t reason;
    double funding;
    std::uint64_t fills;
  };
  const SessionParams base{.initial_capital = 1000.0, .use_funding = true};
  // Reason 1: a bar 1 low of 80 loses 50 × 20 = 1000, all the capital. Reason 2: a bar 1 rate of
  // 0.16 charges 50 × 100 × 0.16 = 800. Reason 3: leverage 100 admits 15 (turnover 1500, fee 1.5),
  // but maintenance at 0.7 is 1050, above the 998.5 left, so bar 0 liquidates.
  const std::vector<Case> cases{
      {"adverse low inside the bar", {flat_bar(100), {100, 100, 80, 100}}, base, 50, 1, 1, 0.0, 0},
      {"close before commands", {flat_bar(100), {100, 100, 100, 100, 1000, 0.16}}, base, 50, 1, 2, 800.0, 0},
      {"close after fills",
       {flat_bar(100), flat_bar(100)},
       SessionParams{.leverage = 100.0, .initial_capital = 1000.0, .maintenance_ratio = 0.7, .fee_rate = 0.001},
       15,
       0,
       3,
       0.0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession s = session_over(one_symbol_bars(c.bars, {1, 1}), c.params);
    // Limit buy 9 at 50 rests unfilled, giving each case an order whose fate after liquidation can
    // be checked.
    StepOutcome outcome = step_ok(s, 0, {Command{.qty = c.qty}, limit_buy(9, 50)});
    if (c.bar == 1) {
      ASSERT_FALSE(outcome.liquidated);
      // The cancel of 9 is sent in the liquidating bar; it is not applied, and the first two cases
      // report no events at all.
      outcome = step_ok(s, 1, {Command{.action = kCancel, .target_id = 9}});
    }
    EXPECT_TRUE(outcome.liquidated);
    EXPECT_EQ(outcome.liquidation_reason, c.reason);
    EXPECT_EQ(outcome.liquidation_bar, static_cast<std::int64_t>(c.bar));
    // Liquidation zeroes equity, both margins and the position.
    EXPECT_EQ(outcome.equity, 0.0);
    EXPECT_EQ(outcome.initial_margin, 0.0);
    EXPECT_EQ(outcome.maintenance_margin, 0.0);
    EXPECT_DOUBLE_EQ(outcome.funding, c.funding);
    EXPECT_EQ(outcome.fill_count, c.fills);
    EXPECT_EQ(outcome.positions, std::vector<double>{0.0});
    if (c.fills == 1) {
      EXPECT_DOUBLE_EQ(outcome.turnover, 1500.0);
      EXPECT_DOUBLE_EQ(outcome.fee, 1.5);
      EXPECT_EQ(outcome.fills.size(), 1u);
    } else {
      EXPECT_EQ(outcome.event_count, 0u);
    }
    // Order 9 survives both the liquidation and the cancel sent with it.
    EXPECT_TRUE(find_live_order(s.arena, 9).has_value());

    // Every later step only records its bar.
    if (c.bar == 0) {
      const StepOutcome later = step_ok(s, 1, {Command{.action = kCancel, .target_id = 9}});
      EXPECT_TRUE(later.liquidated);
      // The reason from bar 0 carries over, and order 9 is still not canceled.
      EXPECT_EQ(later.liquidation_reason, c.reason);
      EXPECT_EQ(later.event_count, 0u);
      EXPECT_TRUE(find_live_order(s.arena, 9).has_value());
      EXPECT_EQ(s.last_bar, 1u);
    }
  }
}

TEST(StepBar, EventContractDecidesWhereMarketOrdersFill) {
  struct Case {
    std::string name;
    std::uint64_t contract;
    double reference;
    std::uint64_t reason;
  };
  // Contract 2 fills a market buy at the bar's close of 105 (fill reason 1), and contract 3 fills
  // it at the open of 100 (fill reason 2).
  const std::vector<Case> cases{{"next bar close", 2, 105.0, 1}, {"next open", 3, 100.0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession s =
        session_over(one_symbol_bars({{100, 110, 95, 105}}), SessionParams{.slippage_rate = 0.001, .fee_rate = 0.001});
    s.event_contract_code = c.contract;
    const StepOutcome outcome = step_ok(s, 0, {Command{.order_id = 1}});
    // Buy slippage scales the reference up: under contract 2, 1.001 × 105 = 105.105, with a fee of
    // 0.105105.
    const double price = (0.001 * 1 + 1) * c.reference;
    const double fee = 0.001 * (1.0 * (price * 1.0));
    ASSERT_EQ(outcome.fills.size(), 1u);
    EXPECT_EQ(outcome.fills[0][4], price);
    // Equity marks the fill to the close of 105, whichever price it took, less the fee.
    EXPECT_EQ(outcome.equity, (1.0 * (1.0 * (105.0 - price)) - fee) + 10000.0);
    EXPECT_EQ(s.step_columns.fills.reason.at(0), c.reason);
  }
}

TEST(StepBar, BooksFillsAndMovesMarginsInTheirWrittenOrder) {
  // Fractional sizes make every reordering of the sums below differ in the last bits; in particular
  // margins moved fill by fill differ from margins recomputed from the final position.
  const double close = 100.1, contract_size = 0.7, leverage = 3.0, ratio = 0.07, fee_rate = 0.0007, slip = 0.0013;
  FullSession s = session_over(one_symbol_market({close}), SessionParams{.contract_size = contract_size,
                                                                         .leverage = leverage,
                                                                         .maintenance_ratio = ratio,
                                                                         .slippage_rate = slip,
                                                                         .fee_rate = fee_rate});
  const std::vector<Command> commands{Command{.order_id = 1, .qty = 0.7}, Command{.order_id = 2, .qty = 1.3},
                                      Command{.side = -1, .order_id = 3, .qty = 0.9}};
  const StepOutcome outcome = step_ok(s, 0, commands);

  // Replays each fill in command order with the same operand grouping the engine is expected to
  // use, moving the margins by the change in notional at the close.
  double equity = 10000.0, position = 0.0, initial = 0.0, maintenance = 0.0, fees = 0.0, turnover = 0.0;
  for (const Command& c : commands) {
    const double side = static_cast<double>(c.side);
    // Buys pay slip above the close and sells receive slip below it: side +1 gives 1.0013 × 100.1,
    // side −1 gives 0.9987 × 100.1.
    const double price = (slip * side + 1.0) * close;
    const double notional = contract_size * (price * c.qty);
    const double fee = fee_rate * notional;
    const double old_position = position;
    const double delta = side * c.qty;
    position = old_position + delta;
    equity = (contract_size * (delta * (close - price)) - fee) + equity;
    // d is this fill's change in close × |position| × contract size; it is negative when the fill
    // shrinks the position.
    const double d = (close * std::fabs(position)) * contract_size - (close * std::fabs(old_position)) * contract_size;
    initial += d / leverage;
    maintenance += d * ratio;
    fees += fee;
    turnover += notional;
  }
  ASSERT_EQ(outcome.fill_count, 3u);
  EXPECT_EQ(s.positions[0], position);
  EXPECT_EQ(outcome.equity, equity);
  EXPECT_EQ(outcome.fee, fees);
  EXPECT_EQ(outcome.turnover, turnover);
  EXPECT_EQ(outcome.initial_margin, initial);
  EXPECT_EQ(outcome.maintenance_margin, maintenance);
  // Margin recomputed from the final position differs, so the outcome has to carry the per-fill
  // sums.
  EXPECT_NE(initial, margin_at_close(s, 0).initial_margin);
  EXPECT_EQ(s.margin_recompute_count, 1u);
}

TEST(StepBar, OutputMaskZeroKeepsExactCounts) {
  // A market buy of 2, a placement with side 0 that is rejected, and a resting limit: four events,
  // one fill, one rejection.
  const std::vector<Command> commands{Command{.order_id = 1, .qty = 2}, Command{.side = 0, .order_id = 2},
                                      limit_buy(3, 50)};
  FullSession full = session_over(one_symbol_market({100}));
  const StepOutcome reference = step_ok(full, 0, commands);

  FullSession bare = session_over(one_symbol_market({100}));
  const CommandBatch batch = batch_of(commands);
  StepColumns columns;
  // With mask 0 and materialize off, neither the outcome vectors nor the caller's columns receive
  // rows, yet every count and the equity match the fully reported run.
  auto outcome = step_bar(bare, 0, batch.codes, batch.values, batch.expiry, batch.count, 0, false, columns);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->positions.empty());
  EXPECT_TRUE(outcome->fills.empty());
  EXPECT_TRUE(outcome->events.empty());
  EXPECT_TRUE(outcome->active_orders.empty());
  EXPECT_TRUE(columns.fills.order_id.empty());
  EXPECT_TRUE(columns.events.kind.empty());
  EXPECT_TRUE(columns.orders.order_id.empty());
  EXPECT_EQ(outcome->fill_count, 1u);
  EXPECT_EQ(outcome->event_count, 4u);
  EXPECT_EQ(outcome->rejected_count, 1u);
  EXPECT_EQ(outcome->fill_count, reference.fill_count);
  EXPECT_EQ(outcome->event_count, reference.event_count);
  EXPECT_EQ(outcome->equity, reference.equity);
  EXPECT_EQ(reference.events.size(), 4u);
  // Session state still changes: the buy of 2 is booked.
  EXPECT_EQ(bare.positions[0], 2.0);
}

TEST(StepBar, FailedBarPoisonsTheSessionUntilReset) {
  struct Case {
    std::string name;
    std::vector<BarSpec> bars;
    SessionParams params;
    Command command;
    std::string message;
  };
  // In the second case, a sell with slippage rate 2.0 prices at (2.0 × −1 + 1) × 100 = −100, which
  // the engine refuses.
  const std::vector<Case> cases{
      {"invalid bar volume",
       {flat_bar(100), {100, 100, 100, 100, kNaN}},
       {},
       limit_buy(1, 50),
       "bar liquidity volume must be finite and non-negative"},
      {"non-positive fill price",
       {flat_bar(100), flat_bar(100)},
       SessionParams{.slippage_rate = 2.0},
       Command{.side = -1, .order_id = 1},
       "execution model produced a non-positive fill price"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession s = session_over(one_symbol_bars(c.bars), c.params);
    step_ok(s, 0);
    // The failing step leaves last_bar at 0 but interrupts the session, so both repeating bar 1
    // and moving on to bar 2 are refused.
    EXPECT_EQ(error_text(step(s, 1, {c.command})), c.message);
    EXPECT_EQ(s.last_bar, 0u);
    EXPECT_EQ(error_text(step(s, 1)), kStepInterrupted);
    EXPECT_EQ(error_text(step(s, 2)), kStepInterrupted);
    // A fresh start is refused too, because the session is no longer pristine.
    EXPECT_EQ(error_text(start_fresh_session_at(s, 1)), kFreshStartNotPristine);

    // Only a full reset clears the interruption, after which stepping restarts at bar 0 with no
    // error.
    reset_full_session(s);
    EXPECT_EQ(error_text(step(s, 0)), "");
  }
}

TEST(StepBar, UnsupportedEventContractIsAnInternalFailure) {
  FullSession s = session_over(one_symbol_market({100, 100}));
  s.event_contract_code = 7;
  EXPECT_EQ(error_text(step(s, 0)), "");  // nothing to match
  try {
    // Bar 1 has a market order to execute, which reaches the contract check and throws
    // InternalFailure instead of returning an error.
    step(s, 1, {Command{.order_id = 1}});
    ADD_FAILURE() << "expected an internal failure";
  } catch (const domain::InternalFailure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "FullSession validates the event contract before execution: unsupported deterministic execution clock 7");
  }
  // The throw interrupts the session just as a returned failure does.
  EXPECT_EQ(error_text(step(s, 1)), kStepInterrupted);
}

TEST(StepBar, CallerColumnsHoldTheRowsAndSessionColumnsStayAlone) {
  FullSession s = session_over(one_symbol_market({100, 100}));
  // Bar 0 writes one event, for order 1, into the session's own columns.
  step_ok(s, 0, {limit_buy(1, 50)});
  ASSERT_EQ(s.step_columns.events.kind.size(), 1u);
  const CommandBatch batch = batch_of({limit_buy(2, 50)});
  StepColumns columns;
  // With caller columns and materialize off, rows go to those columns and the outcome's event
  // vector stays empty, yet positions are still reported.
  auto outcome = step_bar(s, 1, batch.codes, batch.values, batch.expiry, batch.count, kOutputAll, false, columns);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->events.empty());
  EXPECT_EQ(outcome->positions, std::vector<double>{0.0});
  EXPECT_EQ(columns.events.order_id, std::vector<std::int64_t>{2});
  // The caller's order columns list every active order: the earlier order 1 as well as the new
  // order 2.
  EXPECT_EQ(columns.orders.order_id, (std::vector<std::int64_t>{1, 2}));
  // The session's columns still hold bar 0's rows.
  EXPECT_EQ(s.step_columns.events.order_id, std::vector<std::int64_t>{1});
}

// Every field of two outcomes, the rows included.
void expect_same_outcome(const StepOutcome& got, const StepOutcome& want) {
  EXPECT_EQ(got.positions, want.positions);
  EXPECT_EQ(got.fills, want.fills);
  EXPECT_EQ(got.events, want.events);
  EXPECT_EQ(got.active_orders, want.active_orders);
  EXPECT_EQ(got.equity, want.equity);
  EXPECT_EQ(got.fee, want.fee);
  EXPECT_EQ(got.turnover, want.turnover);
  EXPECT_EQ(got.funding, want.funding);
  EXPECT_EQ(got.initial_margin, want.initial_margin);
  EXPECT_EQ(got.maintenance_margin, want.maintenance_margin);
  EXPECT_EQ(got.liquidation_bar, want.liquidation_bar);
  EXPECT_EQ(got.liquidation_reason, want.liquidation_reason);
  EXPECT_EQ(got.rejected_count, want.rejected_count);
  EXPECT_EQ(got.canceled_count, want.canceled_count);
  EXPECT_EQ(got.fill_count, want.fill_count);
  EXPECT_EQ(got.event_count, want.event_count);
  EXPECT_EQ(got.replaced_count, want.replaced_count);
  EXPECT_EQ(got.liquidated, want.liquidated);
}

TEST(StepBar, OneOutcomeReusedAcrossBarsReportsEachBarAsAFreshStep) {
  // Bar 1 fills a large buy and rests a limit; bar 2 fills the limit; bar 3 drops far enough to
  // liquidate; bar 4 returns through the liquidated state.
  const std::vector<std::vector<Command>> commands_by_bar{
      {}, {Command{.order_id = 1, .qty = 900}, limit_buy(2, 99.5)}, {}, {}, {}};
  struct Case {
    std::string name;
    std::uint8_t mask;
    bool materialize;
  };
  const std::vector<Case> cases{
      {"all outputs materialised", kOutputAll, true},
      {"all outputs in the columns", kOutputAll, false},
      {"rows without positions", kOutputFills | kOutputEvents, true},
      {"no output", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bar 2's low of 99 reaches limit 2 at 99.5, and bar 3's low of 80 against the long of about
    // 900 liquidates.
    const auto market = one_symbol_bars(
        {flat_bar(100), flat_bar(100), BarSpec{100, 100, 99, 99.5}, BarSpec{90, 90, 80, 85}, flat_bar(85)});
    FullSession fresh = session_over(market);
    FullSession reused = session_over(market);
    StepColumns fresh_columns;
    StepColumns reused_columns;
    // One outcome is shared by every bar, so any field or row a step fails to rewrite would carry
    // over from the previous bar and differ from the fresh result.
    StepOutcome outcome{};
    for (std::uint64_t bar = 0; bar < commands_by_bar.size(); ++bar) {
      SCOPED_TRACE(bar);
      const CommandBatch batch = batch_of(commands_by_bar[bar]);
      // The reference steps a second, identical session with step_bar, whose outcome is returned
      // new each bar.
      auto want = step_bar(fresh, bar, batch.codes, batch.values, batch.expiry, batch.count, c.mask, c.materialize,
                           fresh_columns);
      // Columns that no step has written rows into need no emptying.
      auto got = step_bar_into(reused, bar, batch.codes, batch.values, batch.expiry, batch.count, c.mask, c.materialize,
                               reused_columns, c.mask != 0, outcome);
      ASSERT_TRUE(want);
      ASSERT_TRUE(got);
      expect_same_outcome(outcome, *want);
      EXPECT_EQ(reused_columns.fills.order_id, fresh_columns.fills.order_id);
      EXPECT_EQ(reused_columns.events.kind, fresh_columns.events.kind);
      EXPECT_EQ(reused_columns.orders.order_id, fresh_columns.orders.order_id);
      // Beyond the outcome, both sessions and their columns must stay in step.
      EXPECT_EQ(observe(reused), observe(fresh));
      EXPECT_EQ(reused.derived_account_recomputes, fresh.derived_account_recomputes);
    }
    // Each case does reach liquidation, so the reused outcome is also checked through that state.
    EXPECT_TRUE(reused.liquidated);
  }
}

}  // namespace
}  // namespace corvane::engine
