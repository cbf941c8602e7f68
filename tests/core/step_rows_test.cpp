/*
 * Checks the per-step output tables: push helpers append fills, events and orders as parallel
 * per-field columns, and the *_rows readers turn them back into fixed rows. clear_step_columns
 * empties every column but keeps its storage, and for_each_step_column visits each column in turn.
 * The last tests insert orders into an OrderArena and read collect_active_order_rows, which lists
 * live orders, waiting ones included, by insertion sequence rather than by arena slot.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/step_rows.hpp"

namespace {

using namespace corvane::engine;
namespace domain = corvane::domain;

// Sets every optional field to a distinct value so the order row test can show where each one
// lands; the order is inactive and waiting.
OrderRecord waiting_sell_stop_limit(std::int64_t id) {
  OrderRecord order;
  order.order_handle = id;
  order.symbol = 1;
  order.side = domain::OrderSide::sell;
  order.order_type = domain::OrderType::stop_limit;
  order.qty = 2.0;
  order.price = 99.5;
  order.trigger_price = 100.0;
  order.tif = domain::TimeInForce::gtd;
  order.reduce_only = true;
  order.parent_handle = 4;
  order.group_handle = 5;
  order.oco_handle = 6;
  order.activation = domain::OrderActivation::on_parent_first_fill;
  order.active = false;
  order.waiting = true;
  return order;
}

OrderRecord buy_limit(std::int64_t id) {
  OrderRecord order;
  order.order_handle = id;
  order.order_type = domain::OrderType::limit;
  order.qty = 1.0;
  order.price = 50.0;
  return order;
}

// Inserts the order under its own handle; on failure the ASSERT ends only this helper, and the
// calling test goes on.
void insert(OrderArena& arena, const OrderRecord& order) {
  const std::array<std::int64_t, 1> ids = {order.order_handle};
  ASSERT_TRUE(insert_order(arena, order, ids).has_value());
}

TEST(StepRows, TwoFillsAndARejectionExportAsRows) {
  StepColumns columns;
  // The fourth and fifth values (reason 3, ambiguity 0) go to their own columns and are left out
  // of the six-value FillRow, as the checks below show.
  push_fill_row(columns.fills, 11, 0, 1, 3, 0, 1.5, 100.25, 0.1);
  push_event_row(columns.events, 4, 1, 11, -1, 0, 0);
  push_fill_row(columns.fills, 12, 1, -1, 7, 1, 2.0, 99.0, 0.2);
  push_event_row(columns.events, 4, 1, 12, -1, 1, 0);
  push_event_row(columns.events, 7, 3, 13, -1, 0, 1);

  EXPECT_EQ(columns.fills.reason, (std::vector<std::uint64_t>{3, 7}));
  EXPECT_EQ(columns.fills.ambiguity, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(fill_rows(columns.fills),
            (std::vector<FillRow>{{11.0, 0.0, 1.0, 1.5, 100.25, 0.1}, {12.0, 1.0, -1.0, 2.0, 99.0, 0.2}}));
  EXPECT_EQ(event_rows(columns.events),
            (std::vector<EventRow>{{4, 1, 11, -1, 0, 0}, {4, 1, 12, -1, 1, 0}, {7, 3, 13, -1, 0, 1}}));
  EXPECT_TRUE(order_rows(columns.orders).empty());
}

TEST(StepRows, ReplaceEventIsCountedWhetherOrNotRecorded) {
  EventColumns events;
  std::uint64_t event_count = 0;
  std::uint64_t replaced_count = 0;
  // With no event table this call records nothing but still bumps both counters, so after the
  // second call each counter is 2 while only one row exists.
  push_replace_event(nullptr, event_count, replaced_count, 8, 7, 2);
  EXPECT_TRUE(events.kind.empty());
  push_replace_event(&events, event_count, replaced_count, 9, 8, 2);
  EXPECT_EQ(event_count, 2u);
  EXPECT_EQ(replaced_count, 2u);
  EXPECT_EQ(event_rows(events), (std::vector<EventRow>{{2, 0, 9, 8, 2, 0}}));
}

TEST(StepRows, OrderRowOfAWaitingSellStopLimit) {
  OrderColumns orders;
  // Enum and flag fields come out as numbers: sell reads -1, stop limit reads 3, the parent, group
  // and oco handles sit in columns 9 to 11, and the waiting flag fills the last column.
  push_order_row(orders, waiting_sell_stop_limit(21));
  EXPECT_EQ(order_rows(orders),
            (std::vector<OrderRow>{{21.0, 1.0, -1.0, 3.0, 2.0, 99.5, 100.0, 3.0, 1.0, 4.0, 5.0, 6.0, 1.0, 1.0}}));
}

TEST(StepRows, ClearingKeepsCapacity) {
  StepColumns columns;
  push_fill_row(columns.fills, 1, 0, 1, 1, 0, 1.0, 1.0, 0.0);
  push_event_row(columns.events, 0, 0, 1, -1, 0, 0);
  push_order_row(columns.orders, buy_limit(1));
  // Capacity is read before clearing so the last check can show that the rows go but the
  // allocation stays.
  const std::size_t capacity = columns.orders.waiting.capacity();
  clear_step_columns(columns);
  EXPECT_TRUE(fill_rows(columns.fills).empty());
  EXPECT_TRUE(event_rows(columns.events).empty());
  EXPECT_TRUE(columns.fills.ambiguity.empty());
  EXPECT_TRUE(columns.orders.waiting.empty());
  EXPECT_EQ(columns.orders.waiting.capacity(), capacity);
}

// Every one of the 28 columns is walked once, fills first, and clearing reaches each of them.
TEST(StepRows, WalkReachesEveryColumnOnce) {
  // One row in each of the three tables gives every column size 1, so a run of 28 ones shows the
  // walk neither skips a column nor visits one twice.
  StepColumns columns;
  push_fill_row(columns.fills, 1, 0, 1, 1, 0, 1.0, 1.0, 0.0);
  push_event_row(columns.events, 0, 0, 1, -1, 0, 0);
  push_order_row(columns.orders, buy_limit(1));
  std::vector<std::size_t> sizes;
  for_each_step_column(columns, [&](const auto& column) { sizes.push_back(column.size()); });
  EXPECT_EQ(sizes, std::vector<std::size_t>(28, 1));
  const void* first = nullptr;
  for_each_step_column(columns, [&](const auto& column) {
    if (first == nullptr) first = &column;
  });
  EXPECT_EQ(first, &columns.fills.order_id);

  clear_step_columns(columns);
  sizes.clear();
  std::vector<std::size_t> capacities;
  for_each_step_column(columns, [&](const auto& column) {
    sizes.push_back(column.size());
    capacities.push_back(column.capacity());
  });
  EXPECT_EQ(sizes, std::vector<std::size_t>(28, 0));
  // Each column grew to hold one row before clearing, so a capacity of at least 1 everywhere shows
  // clearing released none of them.
  for (const std::size_t capacity : capacities) EXPECT_GE(capacity, 1u);
}

TEST(CollectActiveOrderRows, EmptyArenaGivesNoRows) {
  OrderArena arena;
  EXPECT_TRUE(collect_active_order_rows(arena).empty());
}

TEST(CollectActiveOrderRows, ListsLiveOrdersBySequenceIncludingWaitingOnes) {
  OrderArena arena;
  insert(arena, buy_limit(1));
  insert(arena, waiting_sell_stop_limit(2));
  insert(arena, buy_limit(3));
  // Order 1 leaves; its slot is taken by order 4, which still sorts last by sequence.
  remove_order(arena, OrderHandle{0, 0});
  // A listing in slot order would put order 4 ahead of orders 2 and 3; the checks below expect it
  // last.
  insert(arena, buy_limit(4));
  const std::vector<OrderRow> rows = collect_active_order_rows(arena);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], 2.0);
  // Column 13 is the waiting flag, which is set for the stop limit inserted as order 2.
  EXPECT_EQ(rows[0][13], 1.0);
  EXPECT_EQ(rows[1][0], 3.0);
  EXPECT_EQ(rows[2][0], 4.0);
  EXPECT_EQ(arena.live_orders, 3u);
}

}  // namespace
