/*
 * Tests the order arena, in which a handle is a slot index plus a generation. Removal pushes the
 * slot onto a last-in-first-out free list and bumps its generation so that earlier handles stop
 * resolving, while a slot already at kLastGeneration is retired instead. Insertion checks sequence
 * exhaustion and the live and total limits, numbers each order, indexes it and registers the ids
 * it is given. Reset vacates every slot and zeroes the counters. The last tests check that
 * order_from_command maps legacy rows and that a typed command inserts exactly as its legacy row
 * does.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/orders/arena.hpp"

namespace {

using namespace corvane::engine;
using Handles = std::vector<OrderHandle>;

// The id is stored in order_handle and every other field keeps its default. The tests treat this
// record as active, so it appears in the active scan and in find_live_order.
OrderRecord working_order(std::int64_t id) {
  OrderRecord record;
  record.order_handle = id;
  record.qty = 1.0;
  return record;
}

// Registers the record's own id. Any error text is reported through EXPECT_TRUE, and on failure a
// default handle is returned so the test can carry on.
OrderHandle insert_ok(OrderArena& arena, const OrderRecord& record) {
  const std::array<std::int64_t, 1> ids = {record.order_handle};
  const auto handle = insert_order(arena, record, ids);
  EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error());
  return handle.value_or(OrderHandle{});
}

// An arena holding orders with ids 0 .. n-1 in slots 0 .. n-1.
Handles fill(OrderArena& arena, int n) {
  Handles handles;
  // Each order registers its own id, so find_live_order(arena, i) finds every filled order.
  for (int i = 0; i < n; ++i) handles.push_back(insert_ok(arena, working_order(i)));
  return handles;
}

// Slot 0 is reused at generation 1, so the old handle {0, 0} neither resolves nor removes, and {5,
// 0} names a slot that never existed. total_orders counts both insertions, while live_orders is
// back to 1.
TEST(OrderArena, ReusedSlotMakesOldHandlesStale) {
  OrderArena arena;
  const OrderHandle first = insert_ok(arena, working_order(1));
  ASSERT_TRUE(remove_order(arena, first).has_value());
  const OrderHandle second = insert_ok(arena, working_order(2));
  EXPECT_EQ(second, (OrderHandle{0, 1}));
  EXPECT_EQ(resolve_order(arena, first), nullptr);
  EXPECT_FALSE(remove_order(arena, first).has_value());
  ASSERT_NE(resolve_order(arena, second), nullptr);
  EXPECT_EQ(resolve_order(arena, second)->order_handle, 2);
  EXPECT_EQ(resolve_order(arena, OrderHandle{5, 0}), nullptr);
  EXPECT_EQ(arena.live_orders, 1u);
  EXPECT_EQ(arena.total_orders, 2u);
  EXPECT_EQ(arena.terminal_orders_removed, 1u);
}

// Slots freed as 3 then 5 come back newest first, 5 then 3, each at generation 1. Once the free
// list is empty, the third insertion grows the vector to slot 6.
TEST(OrderArena, FreedSlotsAreReusedLastInFirstOut) {
  OrderArena arena;
  const Handles h = fill(arena, 6);
  remove_order(arena, h[3]);
  remove_order(arena, h[5]);
  EXPECT_EQ(insert_ok(arena, working_order(10)), (OrderHandle{5, 1}));
  EXPECT_EQ(insert_ok(arena, working_order(11)), (OrderHandle{3, 1}));
  EXPECT_EQ(insert_ok(arena, working_order(12)), (OrderHandle{6, 0}));
  EXPECT_EQ(arena.slots.size(), 7u);
}

// Removing a slot that stands at kLastGeneration retires it: it is counted in retired_slots, gets
// no free-list entry, and the next order takes a new slot 1.
TEST(OrderArena, SlotAtLastGenerationIsRetired) {
  OrderArena arena;
  const OrderHandle first = insert_ok(arena, working_order(1));
  arena.slots[0].generation = kLastGeneration;
  const auto removed = remove_order(arena, OrderHandle{0, kLastGeneration});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(arena.retired_slots, 1u);
  EXPECT_TRUE(arena.free_slots.empty());
  EXPECT_EQ(insert_ok(arena, working_order(2)), (OrderHandle{1, 0}));
  EXPECT_EQ(resolve_order(arena, first), nullptr);
}

// Removal hands back the former record (state triggered here), counts it in
// terminal_orders_removed and frees slot 0. A second removal with the same handle fails.
TEST(OrderArena, RemovalReturnsTheFormerRecordOnce) {
  OrderArena arena;
  OrderRecord record = working_order(4);
  record.state = OrderState::triggered;
  const OrderHandle handle = insert_ok(arena, record);
  const auto removed = remove_order(arena, handle);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->state, OrderState::triggered);
  EXPECT_EQ(removed->order_handle, 4);
  EXPECT_FALSE(remove_order(arena, handle).has_value());
  EXPECT_EQ(arena.terminal_orders_removed, 1u);
  EXPECT_EQ(arena.live_orders, 0u);
  EXPECT_EQ(arena.free_slots, (std::vector<std::uint32_t>{0}));
}

// setup pushes a freshly filled one-order arena to a limit; text is the expected error and
// sequence_after the expected next_order_sequence afterwards.
struct RefusalCase {
  const char* name;
  std::function<void(OrderArena&)> setup;
  OrderRecord record;
  std::string text;
  std::uint64_t sequence_after;
};

TEST(OrderArena, RefusesInsertionsPastItsLimits) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  OrderRecord vacant = working_order(5);
  vacant.state = OrderState::vacant;
  // After fill, next_order_sequence is 1. Every refusal except exhaustion leaves it at 2, so the
  // attempt consumes a number before it is refused. A vacant record passes the limits but is
  // reported as lost.
  const std::vector<RefusalCase> cases = {
      {"sequence_exhausted", [max](OrderArena& a) { a.next_order_sequence = max; }, working_order(5),
       "native order sequence exhausted; rebuild the session", max},
      {"live_limit", [](OrderArena& a) { a.live_orders = a.max_live_orders; }, working_order(5),
       "live orders resource limit 1000000 exceeded", 2},
      {"total_limit", [](OrderArena& a) { a.total_orders = a.max_total_orders; }, working_order(5),
       "total orders resource limit 10000000 exceeded", 2},
      {"vacant_record", [](OrderArena&) {}, vacant, "arena lost freshly inserted order", 2},
  };
  // Each refusal must leave the counters, the slot count and the id registry as they stood before
  // the call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderArena arena;
    fill(arena, 1);
    c.setup(arena);
    const std::uint64_t live = arena.live_orders;
    const std::uint64_t total = arena.total_orders;
    const std::array<std::int64_t, 1> ids = {5};
    const auto handle = insert_order(arena, c.record, ids);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), c.text);
    EXPECT_EQ(arena.next_order_sequence, c.sequence_after);
    EXPECT_EQ(arena.live_orders, live);
    EXPECT_EQ(arena.total_orders, total);
    EXPECT_EQ(arena.slots.size(), 1u);
    EXPECT_FALSE(find_live_order(arena, 5).has_value());
  }
}

// Forcing live_orders to the cap refuses id 9, and one removal brings the count back under it. The
// retry gets sequence 3 because sequences 0 and 1 went to the filled orders and the refused
// attempt used 2.
TEST(OrderArena, LiveLimitFreesUpAfterARemoval) {
  OrderArena arena;
  const Handles h = fill(arena, 2);
  arena.live_orders = arena.max_live_orders;
  const std::array<std::int64_t, 1> ids = {9};
  ASSERT_FALSE(insert_order(arena, working_order(9), ids).has_value());
  remove_order(arena, h[0]);
  const auto handle = insert_order(arena, working_order(9), ids);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(resolve_order(arena, *handle)->sequence, 3u);
}

// Removal lowers live_orders but never total_orders. Starting one below the cap, one more
// insertion reaches it, and the next is refused even though nothing is live. The empty id span
// shows that registration ids are optional.
TEST(OrderArena, TotalLimitCountsInsertionsNotLiveOrders) {
  OrderArena arena;
  const Handles h = fill(arena, 1);
  remove_order(arena, h[0]);
  arena.total_orders = arena.max_total_orders - 1;
  insert_ok(arena, working_order(1));
  remove_order(arena, OrderHandle{0, 1});
  const std::array<std::int64_t, 0> no_ids = {};
  const auto refused = insert_order(arena, working_order(2), no_ids);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "total orders resource limit 10000000 exceeded");
  EXPECT_EQ(arena.live_orders, 0u);
}

// The child is inactive but waiting, with parent 1 and expiry 4. It appears in the child scan, the
// expiry scan at 4 and find_live_order, but not in the active scan. live_high_water keeps its peak
// of 2 after the removal.
TEST(OrderArena, InsertionNumbersIndexesAndRegistersOrders) {
  OrderArena arena;
  OrderRecord child = working_order(3);
  child.parent_handle = 1;
  child.expiry = 4;
  child.active = false;
  child.waiting = true;
  const Handles h = {insert_ok(arena, working_order(1)), insert_ok(arena, child)};
  EXPECT_EQ(resolve_order(arena, h[1])->sequence, 1u);
  EXPECT_EQ(arena.next_order_sequence, 2u);
  EXPECT_EQ(arena.live_high_water, 2u);
  std::vector<OrderHandle> out;
  scan_active_orders(arena.indexes, out);
  EXPECT_EQ(out, (Handles{h[0]}));
  out.clear();
  scan_children(arena.indexes, 1, out);
  EXPECT_EQ(out, (Handles{h[1]}));
  out.clear();
  scan_expired_orders(arena.indexes, 4, out);
  EXPECT_EQ(out, (Handles{h[1]}));
  EXPECT_EQ(find_live_order(arena, 3), std::optional<OrderHandle>(h[1]));

  remove_order(arena, h[1]);
  EXPECT_EQ(arena.live_high_water, 2u);
  EXPECT_FALSE(find_live_order(arena, 3).has_value());
  out.clear();
  scan_all_orders(arena.indexes, out);
  EXPECT_EQ(out, (Handles{h[0]}));
}

// Order 6 is neither active nor waiting, so it is not found. Id -1 is not found even though it was
// passed as a registration id, and 77 was never inserted.
TEST(OrderArena, FindLiveOrderNeedsARegisteredWorkingOrder) {
  OrderArena arena;
  OrderRecord dormant = working_order(6);
  dormant.active = false;
  dormant.waiting = false;
  insert_ok(arena, working_order(5));
  insert_ok(arena, dormant);
  const std::array<std::int64_t, 1> none = {-1};
  insert_order(arena, working_order(-1), none);
  EXPECT_TRUE(find_live_order(arena, 5).has_value());
  EXPECT_FALSE(find_live_order(arena, 6).has_value());
  EXPECT_FALSE(find_live_order(arena, -1).has_value());
  EXPECT_FALSE(find_live_order(arena, 77).has_value());
}

// Reset leaves every slot vacant at generation 1: live slots 0 and 2 are bumped from 0, while
// freed slot 1 already stood at 1. The free list is rebuilt as {0, 1, 2}, so the next insert pops
// slot 2 and numbering restarts at sequence 0.
TEST(OrderArena, ResetWithLiveOrdersVacatesEverySlot) {
  OrderArena arena;
  const Handles h = fill(arena, 3);
  remove_order(arena, h[1]);
  reset_order_arena(arena);
  for (const OrderRecord& slot : arena.slots) EXPECT_EQ(slot.state, OrderState::vacant);
  EXPECT_EQ(arena.slots[0].generation, 1u);
  EXPECT_EQ(arena.slots[1].generation, 1u);
  EXPECT_EQ(arena.slots[2].generation, 1u);
  EXPECT_EQ(arena.free_slots, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(arena.live_orders, 0u);
  EXPECT_EQ(arena.total_orders, 0u);
  EXPECT_EQ(arena.live_high_water, 0u);
  EXPECT_EQ(arena.next_order_sequence, 0u);
  EXPECT_EQ(arena.terminal_orders_removed, 0u);
  EXPECT_TRUE(arena.registry.id_to_handle.empty());
  EXPECT_TRUE(arena.indexes.all_by_sequence.empty());
  for (const OrderHandle& handle : h) EXPECT_EQ(resolve_order(arena, handle), nullptr);
  EXPECT_FALSE(find_live_order(arena, 0).has_value());
  const OrderHandle next = insert_ok(arena, working_order(8));
  EXPECT_EQ(next, (OrderHandle{2, 1}));
  EXPECT_EQ(resolve_order(arena, next)->sequence, 0u);
}

// A live slot at kLastGeneration cannot be bumped, so reset retires it and only slot 0 reaches the
// free list.
TEST(OrderArena, ResetRetiresLiveSlotsAtTheLastGeneration) {
  OrderArena arena;
  fill(arena, 2);
  arena.slots[1].generation = kLastGeneration;
  reset_order_arena(arena);
  EXPECT_EQ(arena.retired_slots, 1u);
  EXPECT_EQ(arena.free_slots, (std::vector<std::uint32_t>{0}));
}

// With nothing live, reset keeps the free list in its removal order {1, 0} and the generations set
// by removal, but still zeroes the counters. The next insert pops slot 0 at generation 1.
TEST(OrderArena, ResetWithoutLiveOrdersKeepsFreeSlots) {
  OrderArena arena;
  const Handles h = fill(arena, 2);
  remove_order(arena, h[1]);
  remove_order(arena, h[0]);
  reset_order_arena(arena);
  EXPECT_EQ(arena.free_slots, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(arena.slots[0].generation, 1u);
  EXPECT_EQ(arena.total_orders, 0u);
  EXPECT_EQ(arena.terminal_orders_removed, 0u);
  EXPECT_EQ(insert_ok(arena, working_order(1)), (OrderHandle{0, 1}));
}

// Per the expectations, code 6 is the order id and codes 7 to 9 are the parent, group and oco
// handles. The values are qty, price and trigger price, and the third argument becomes expiry.
TEST(OrderFromCommand, MapsTheCommandColumns) {
  const std::array<std::int64_t, 16> codes = {0, 3, -1, 3, 3, 1, 42, -1, 7, 8, 9, 2, -4, 0, 0, 0};
  const std::array<double, 3> values = {2.5, 101.0, 99.0};
  const OrderRecord record = order_from_command(codes, values, 12);
  EXPECT_EQ(record.effective_bar, 0);
  EXPECT_EQ(record.order_handle, 42);
  EXPECT_EQ(record.qty, 2.5);
  EXPECT_EQ(record.price, 101.0);
  EXPECT_EQ(record.trigger_price, 99.0);
  EXPECT_EQ(record.parent_handle, 7);
  EXPECT_EQ(record.group_handle, 8);
  EXPECT_EQ(record.oco_handle, 9);
  EXPECT_EQ(record.expiry, 12);
  EXPECT_EQ(record.symbol, 3u);
  EXPECT_TRUE(record.reduce_only);
  EXPECT_EQ(record.side, corvane::domain::OrderSide::sell);
  EXPECT_EQ(record.order_type, corvane::domain::OrderType::stop_limit);
  EXPECT_EQ(record.tif, corvane::domain::TimeInForce::gtd);
  EXPECT_EQ(record.activation, corvane::domain::OrderActivation::on_parent_full_fill);
  EXPECT_FALSE(record.active);
  EXPECT_TRUE(record.waiting);
  EXPECT_EQ(record.state, OrderState::working);
}

// Compares each field separately, generation and state included, so a failure names the field that
// differs.
void expect_same_record(const OrderRecord& got, const OrderRecord& want) {
  EXPECT_EQ(got.effective_bar, want.effective_bar);
  EXPECT_EQ(got.order_handle, want.order_handle);
  EXPECT_EQ(got.qty, want.qty);
  EXPECT_EQ(got.price, want.price);
  EXPECT_EQ(got.trigger_price, want.trigger_price);
  EXPECT_EQ(got.parent_handle, want.parent_handle);
  EXPECT_EQ(got.group_handle, want.group_handle);
  EXPECT_EQ(got.oco_handle, want.oco_handle);
  EXPECT_EQ(got.expiry, want.expiry);
  EXPECT_EQ(got.sequence, want.sequence);
  EXPECT_EQ(got.symbol, want.symbol);
  EXPECT_EQ(got.reduce_only, want.reduce_only);
  EXPECT_EQ(got.side, want.side);
  EXPECT_EQ(got.order_type, want.order_type);
  EXPECT_EQ(got.tif, want.tif);
  EXPECT_EQ(got.activation, want.activation);
  EXPECT_EQ(got.active, want.active);
  EXPECT_EQ(got.waiting, want.waiting);
  EXPECT_EQ(got.state, want.state);
  EXPECT_EQ(got.generation, want.generation);
}

// A typed command inserted as it stands leaves the slot and its index entry as the record built from
// its legacy row does, absent fields included, in a new slot and in a reused one.
TEST(OrderFromCommand, TypedInsertMatchesItsLegacyRow) {
  namespace domain = corvane::domain;
  // full sets every field, with effective_bar at the unsigned 32-bit maximum. absent sets only the
  // id and qty. plain gives the optional fields explicit ordinary values.
  domain::TypedCommand full;
  full.symbol_id = 2;
  full.expiry = 40;
  full.order_handle = 42;
  full.parent_handle = 7;
  full.group_handle = 8;
  full.oco_handle = 9;
  full.qty = 2.5;
  full.price = 101.0;
  full.trigger_price = 99.0;
  full.effective_bar = 0xFFFFFFFFu;
  full.reduce_only = true;
  full.side = domain::OrderSide::sell;
  full.activation = domain::OrderActivation::on_parent_full_fill;
  full.order_type = domain::OrderType::stop_limit;
  full.tif = domain::TimeInForce::gtd;
  domain::TypedCommand absent;  // every optional field left out
  absent.order_handle = 5;
  absent.qty = 1.0;
  domain::TypedCommand plain = absent;
  plain.symbol_id = 0;
  plain.side = domain::OrderSide::buy;
  plain.order_type = domain::OrderType::limit;
  plain.tif = domain::TimeInForce::gtc;
  plain.activation = domain::OrderActivation::immediate;
  plain.effective_bar = 3;
  const struct {
    const char* name;
    domain::TypedCommand command;
  } cases[] = {{"full", full}, {"absent", absent}, {"plain", plain}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> codes;
    std::vector<double> values;
    std::vector<std::int64_t> expiry;
    // The legacy row is built from the same command, so both paths start from the same data. The
    // spans below need at least 16 codes, 3 values and one expiry to have been appended.
    domain::append_legacy_command(c.command, codes, values, expiry);
    const OrderRecord from_row = order_from_command(std::span<const std::int64_t, 16>(codes.data(), 16),
                                                    std::span<const double, 3>(values.data(), 3), expiry[0]);
    expect_same_record(order_from_command(c.command), from_row);
    for (const bool reuse : {false, true}) {
      SCOPED_TRACE(reuse ? "reused slot" : "new slot");
      OrderArena by_record;
      OrderArena by_command;
      if (reuse) {
        // In the reused case, each arena first inserts and removes one order, so the compared
        // insert lands in slot 0 at generation 1 in both.
        for (OrderArena* arena : {&by_record, &by_command}) remove_order(*arena, insert_ok(*arena, working_order(1)));
      }
      const std::array<std::int64_t, 1> ids = {c.command.order_handle};
      const auto want = insert_order(by_record, from_row, ids);
      const auto got = insert_order(by_command, c.command, ids);
      ASSERT_TRUE(want.has_value() && got.has_value());
      EXPECT_EQ(*got, *want);
      expect_same_record(*resolve_order(by_command, *got), *resolve_order(by_record, *want));
      const OrderIndexEntry* got_entry = find_order_entry(by_command.indexes, *got);
      const OrderIndexEntry* want_entry = find_order_entry(by_record.indexes, *want);
      ASSERT_TRUE(got_entry != nullptr && want_entry != nullptr);
      EXPECT_EQ(got_entry->expiry, want_entry->expiry);
      EXPECT_EQ(got_entry->sequence, want_entry->sequence);
      EXPECT_EQ(got_entry->parent_handle, want_entry->parent_handle);
      EXPECT_EQ(got_entry->oco_handle, want_entry->oco_handle);
      EXPECT_EQ(got_entry->symbol, want_entry->symbol);
      EXPECT_EQ(got_entry->active, want_entry->active);
      EXPECT_EQ(find_live_order(by_command, c.command.order_handle),
                find_live_order(by_record, c.command.order_handle));
    }
  }
}

}  // namespace
