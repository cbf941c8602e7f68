/*
 * Checks the order indexes, which keep handles walkable by sequence, by expiry bar, by parent, by
 * OCO group and by active state, and the registry that maps external ids to handles. Orders go in
 * through index_order with a handle of slot and generation and come back through scans that append
 * to a caller's list. The tests drive indexing, activation, removal, clearing and moves. They
 * check walk order, that stale or unknown handles change nothing, and that emptied groups leave
 * their maps.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/orders/indexes.hpp"

namespace {

using namespace corvane::engine;
using Handles = std::vector<OrderHandle>;

// Describes one order for make_entry. The defaults give an active order with no expiry, parent or
// OCO group, where -1 stands for none.
struct EntryShape {
  std::uint64_t sequence;
  std::optional<std::uint32_t> expiry = std::nullopt;
  std::int64_t parent = -1;
  std::int64_t oco = -1;
  bool active = true;
};

OrderIndexEntry make_entry(const EntryShape& shape) {
  OrderIndexEntry entry;
  entry.expiry = shape.expiry;
  entry.sequence = shape.sequence;
  entry.parent_handle = shape.parent;
  entry.oco_handle = shape.oco;
  entry.symbol = 0;
  entry.active = shape.active;
  return entry;
}

// Indexes one order per shape, order i in slot i with generation 1; returns the handles.
Handles index_all(OrderIndexes& indexes, const std::vector<EntryShape>& shapes) {
  Handles handles;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    // Generation 1 lets tests build stale handles for the same slot by using any other generation.
    const OrderHandle handle{static_cast<std::uint32_t>(i), 1};
    index_order(indexes, handle, make_entry(shapes[i]));
    handles.push_back(handle);
  }
  return handles;
}

// Runs one scan into a fresh list, so the result holds only what that scan appended.
template <class Scan>
Handles scanned(Scan scan) {
  Handles out;
  scan(out);
  return out;
}

TEST(OrderIndexes, ExpiryScanOrdersByBarThenIndexingOrder) {
  OrderIndexes indexes;
  // Expiry bars are 5, 3, 5 and none. A scan at bar b yields orders whose bar is at most b, lowest
  // bar first and ties in indexing order: bar 4 gives only h[1], bar 5 adds h[0] then h[2], and
  // the order without an expiry never appears.
  const Handles h = index_all(indexes, {{0, 5}, {1, 3}, {2, 5}, {3, std::nullopt}});
  struct Case {
    std::uint64_t bar;
    Handles expected;
  };
  const std::vector<Case> cases = {
      {2, {}}, {3, {h[1]}}, {4, {h[1]}}, {5, {h[1], h[0], h[2]}}, {100, {h[1], h[0], h[2]}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bar);
    EXPECT_EQ(scanned([&](Handles& out) { scan_expired_orders(indexes, c.bar, out); }), c.expected);
  }
}

TEST(OrderIndexes, ScansAppendToTheCallersList) {
  OrderIndexes indexes;
  const Handles h = index_all(indexes, {{0, 1}});
  // The list is not cleared first, so the existing {9, 9} entry stays ahead of the scanned handle.
  Handles out = {OrderHandle{9, 9}};
  scan_expired_orders(indexes, 1, out);
  EXPECT_EQ(out, (Handles{OrderHandle{9, 9}, h[0]}));
}

TEST(OrderIndexes, PlainOrderIsOnlyInTheSequenceWalks) {
  OrderIndexes indexes;
  const Handles h = index_all(indexes, {{0}});
  EXPECT_EQ(scanned([&](Handles& out) { scan_all_orders(indexes, out); }), h);
  EXPECT_EQ(scanned([&](Handles& out) { scan_active_orders(indexes, out); }), h);
  // 1u << 31 is a bar far past any expiry, yet an order without one still never shows up.
  EXPECT_TRUE(scanned([&](Handles& out) { scan_expired_orders(indexes, 1u << 31, out); }).empty());
  EXPECT_TRUE(indexes.by_parent.empty());
  EXPECT_TRUE(indexes.by_oco.empty());
  ASSERT_NE(find_order_entry(indexes, h[0]), nullptr);
  EXPECT_EQ(find_order_entry(indexes, OrderHandle{0, 2}), nullptr);
}

TEST(OrderIndexes, ChildrenKeepIndexingOrderAcrossRemoval) {
  OrderIndexes indexes;
  const Handles h = index_all(indexes, {{0, std::nullopt, 7}, {1, std::nullopt, 7}, {2, std::nullopt, 7}, {3}});
  unindex_order(indexes, h[1]);
  EXPECT_EQ(scanned([&](Handles& out) { scan_children(indexes, 7, out); }), (Handles{h[0], h[2]}));
  unindex_order(indexes, h[0]);
  unindex_order(indexes, h[2]);
  EXPECT_TRUE(scanned([&](Handles& out) { scan_children(indexes, 7, out); }).empty());
  // Once its last child is gone, the parent's key leaves by_parent instead of staying behind with
  // an empty list.
  EXPECT_EQ(indexes.by_parent.count(7), 0u);
  EXPECT_EQ(scanned([&](Handles& out) { scan_all_orders(indexes, out); }), (Handles{h[3]}));
}

TEST(OrderIndexes, OcoGroupsAreSeparateByKey) {
  OrderIndexes indexes;
  const Handles h = index_all(indexes, {{0, std::nullopt, -1, 4}, {1, std::nullopt, -1, 5}, {2, std::nullopt, -1, 4}});
  EXPECT_EQ(scanned([&](Handles& out) { scan_oco_group(indexes, 4, out); }), (Handles{h[0], h[2]}));
  EXPECT_EQ(scanned([&](Handles& out) { scan_oco_group(indexes, 5, out); }), (Handles{h[1]}));
  EXPECT_TRUE(scanned([&](Handles& out) { scan_oco_group(indexes, 6, out); }).empty());
}

TEST(OrderIndexes, LateActivatedChildSortsByItsOwnSequence) {
  OrderIndexes indexes;
  // h[0] has sequence 4 and starts inactive. Activating it places it ahead of sequences 5 and 6
  // rather than at the end of the active walk.
  const Handles h = index_all(indexes, {{4, std::nullopt, 1, -1, false}, {5}, {6}});
  EXPECT_EQ(scanned([&](Handles& out) { scan_active_orders(indexes, out); }), (Handles{h[1], h[2]}));
  set_order_active(indexes, h[0], true);
  EXPECT_EQ(scanned([&](Handles& out) { scan_active_orders(indexes, out); }), (Handles{h[0], h[1], h[2]}));
  EXPECT_TRUE(find_order_entry(indexes, h[0])->active);
  set_order_active(indexes, h[1], false);
  EXPECT_EQ(scanned([&](Handles& out) { scan_active_orders(indexes, out); }), (Handles{h[0], h[2]}));
  // A removed active child leaves the active index too.
  unindex_order(indexes, h[0]);
  EXPECT_EQ(scanned([&](Handles& out) { scan_active_orders(indexes, out); }), (Handles{h[2]}));
  // Unindexing also drops h[0] from the all-orders walk, while the deactivated h[1] stays there.
  EXPECT_EQ(scanned([&](Handles& out) { scan_all_orders(indexes, out); }), (Handles{h[1], h[2]}));
}

TEST(OrderIndexes, UnindexingUnknownOrStaleHandlesChangesNothing) {
  OrderIndexes indexes;
  // One order with expiry 2, parent 3 and OCO group 4, so every index holds it. Generation 7 is
  // stale for slot 0, and slot 40 lies past every indexed slot.
  const Handles h = index_all(indexes, {{0, 2, 3, 4}});
  unindex_order(indexes, OrderHandle{0, 7});
  unindex_order(indexes, OrderHandle{40, 1});
  set_order_active(indexes, OrderHandle{0, 7}, false);
  EXPECT_EQ(scanned([&](Handles& out) { scan_active_orders(indexes, out); }), h);
  EXPECT_EQ(scanned([&](Handles& out) { scan_expired_orders(indexes, 2, out); }), h);
  EXPECT_EQ(scanned([&](Handles& out) { scan_children(indexes, 3, out); }), h);
  EXPECT_EQ(scanned([&](Handles& out) { scan_oco_group(indexes, 4, out); }), h);
}

TEST(OrderIndexes, ClearEmptiesEveryIndex) {
  OrderIndexes indexes;
  const Handles h = index_all(indexes, {{0, 2, 3, 4}, {1}});
  clear_order_indexes(indexes);
  EXPECT_TRUE(scanned([&](Handles& out) { scan_all_orders(indexes, out); }).empty());
  EXPECT_TRUE(scanned([&](Handles& out) { scan_active_orders(indexes, out); }).empty());
  EXPECT_TRUE(indexes.by_expiry.empty());
  EXPECT_TRUE(indexes.by_parent.empty());
  EXPECT_TRUE(indexes.by_oco.empty());
  EXPECT_EQ(find_order_entry(indexes, h[0]), nullptr);
  // The same slots index again after a clear.
  const Handles again = index_all(indexes, {{0, 2}});
  EXPECT_EQ(scanned([&](Handles& out) { scan_expired_orders(indexes, 2, out); }), again);
}

TEST(OrderIndexes, MovedIndexesKeepWorking) {
  OrderIndexes indexes;
  const Handles h = index_all(indexes, {{0, 2}, {1, 2}});
  OrderIndexes moved = std::move(indexes);
  unindex_order(moved, h[0]);
  OrderIndexes assigned;
  index_all(assigned, {{9}});
  // Move construction and move assignment over a non-empty target must both leave working indexes;
  // only h[1] is left at bar 2 because h[0] was unindexed through moved.
  assigned = std::move(moved);
  EXPECT_EQ(scanned([&](Handles& out) { scan_expired_orders(assigned, 2, out); }), (Handles{h[1]}));
}

TEST(OrderIndexes, WalksStayInSequenceOrderThroughHeavyTurnover) {
  OrderIndexes indexes;
  std::vector<EntryShape> shapes;
  // Order s gets sequence s, slot s and expiry bar s % 5, so sequence and slot agree throughout.
  for (std::uint64_t s = 0; s < 64; ++s) shapes.push_back({s, static_cast<std::uint32_t>(s % 5)});
  const Handles h = index_all(indexes, shapes);
  // Remove from the front, the back and the middle, so every way of dropping members is taken.
  Handles kept;
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Drops slots 0 to 9, 60 to 63 and the 16 multiples of 3 between them, which leaves 34 handles
    // in kept.
    if (i < 10 || i >= 60 || i % 3 == 0) {
      unindex_order(indexes, h[i]);
    } else {
      kept.push_back(h[i]);
    }
  }
  EXPECT_EQ(scanned([&](Handles& out) { scan_all_orders(indexes, out); }), kept);
  EXPECT_EQ(scanned([&](Handles& out) { scan_active_orders(indexes, out); }), kept);
  Handles walked;
  for (const auto& [sequence, handle] : indexes.all_by_sequence) {
    EXPECT_EQ(sequence, handle.slot);
    walked.push_back(handle);
  }
  EXPECT_EQ(walked, kept);
  // Deactivating and reactivating puts each order back at its own sequence.
  for (const OrderHandle handle : kept) set_order_active(indexes, handle, false);
  EXPECT_TRUE(indexes.active_by_sequence.empty());
  // Reactivating in reverse still walks in ascending sequence, so the order of activation calls
  // does not decide position.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) set_order_active(indexes, *it, true);
  EXPECT_EQ(scanned([&](Handles& out) { scan_active_orders(indexes, out); }), kept);
  // Expiry keeps bar order, then indexing order, over the survivors.
  Handles expiring;
  // Expiries run from 0 to 4, so a scan at bar 4 takes every survivor, grouped by bar and in
  // indexing order within each bar.
  for (std::uint32_t bar = 0; bar < 5; ++bar) {
    for (const OrderHandle handle : kept) {
      if (handle.slot % 5 == bar) expiring.push_back(handle);
    }
  }
  EXPECT_EQ(scanned([&](Handles& out) { scan_expired_orders(indexes, 4, out); }), expiring);
}

// The sequences a walk of a sequence index sees, in walk order.
std::vector<std::uint64_t> walked_sequences(const SequenceIndex& index) {
  std::vector<std::uint64_t> sequences;
  for (const auto& [sequence, handle] : index) sequences.push_back(sequence);
  return sequences;
}

TEST(OrderIndexes, LateActivationsLandBetweenTheirNeighbours) {
  OrderIndexes indexes;
  // Active orders at sequences 10, 30 and 50; the others wait.
  const Handles h = index_all(indexes, {{10},
                                        {20, std::nullopt, -1, -1, false},
                                        {30},
                                        {40, std::nullopt, -1, -1, false},
                                        {50},
                                        {5, std::nullopt, -1, -1, false},
                                        {60, std::nullopt, -1, -1, false}});
  struct Case {
    const char* name;
    std::size_t activated;
    std::vector<std::uint64_t> expected;
  };
  // Activations build on one another across cases: 40 lands between 30 and 50, 20 between 10 and
  // 30, 5 before the head and 60 after the tail. The size check makes sure the stored count tracks
  // the walk.
  const std::vector<Case> cases = {
      {"between_the_last_two", 3, {10, 30, 40, 50}},
      {"between_the_first_two", 1, {10, 20, 30, 40, 50}},
      {"before_the_head", 5, {5, 10, 20, 30, 40, 50}},
      {"after_the_tail", 6, {5, 10, 20, 30, 40, 50, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_order_active(indexes, h[c.activated], true);
    EXPECT_EQ(walked_sequences(indexes.active_by_sequence), c.expected);
    EXPECT_EQ(indexes.active_by_sequence.size(), c.expected.size());
  }
  // Members taken from the head, the middle and the tail leave their neighbours linked.
  for (const std::size_t i : {5u, 2u, 6u}) set_order_active(indexes, h[i], false);
  EXPECT_EQ(walked_sequences(indexes.active_by_sequence), (std::vector<std::uint64_t>{10, 20, 40, 50}));
  // The all-orders walk ignores activation and sorts by sequence, so the order with sequence 5,
  // indexed sixth, still comes first.
  EXPECT_EQ(walked_sequences(indexes.all_by_sequence), (std::vector<std::uint64_t>{5, 10, 20, 30, 40, 50, 60}));
}

TEST(OrderIndexes, AReusedSlotTakesThePlaceOfItsNewSequence) {
  struct Case {
    const char* name;
    OrderHandle handle;
    std::uint64_t sequence;
    Handles expected;
  };
  // Each case starts from slots 0, 1 and 2 at generation 1 with sequences 1, 2 and 3. Re-indexing
  // slot 1 at sequence 9 moves it to the end, slot 2 at sequence 0 moves it to the front, and slot
  // 6 lies beyond the existing slots and appends at sequence 7.
  const std::vector<Case> cases = {
      // A slot still indexed drops its earlier order first.
      {"still_indexed_newest", {1, 2}, 9, {{0, 1}, {2, 1}, {1, 2}}},
      {"still_indexed_oldest", {2, 2}, 0, {{2, 2}, {0, 1}, {1, 1}}},
      {"past_the_arrays", {6, 1}, 7, {{0, 1}, {1, 1}, {2, 1}, {6, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderIndexes indexes;
    index_all(indexes, {{1}, {2}, {3}});
    index_order(indexes, c.handle, make_entry({c.sequence}));
    EXPECT_EQ(scanned([&](Handles& out) { scan_all_orders(indexes, out); }), c.expected);
    EXPECT_EQ(scanned([&](Handles& out) { scan_active_orders(indexes, out); }), c.expected);
    EXPECT_EQ(indexes.all_by_sequence.size(), c.expected.size());
    // After a clear the same slots start a fresh walk.
    clear_order_indexes(indexes);
    EXPECT_TRUE(walked_sequences(indexes.all_by_sequence).empty());
    // Slot 1 is indexed before slot 0 but walks after it, because its sequence 4 is greater than
    // 2.
    index_order(indexes, OrderHandle{1, 3}, make_entry({4}));
    index_order(indexes, OrderHandle{0, 3}, make_entry({2}));
    EXPECT_EQ(scanned([&](Handles& out) { scan_active_orders(indexes, out); }), (Handles{{0, 3}, {1, 3}}));
  }
}

TEST(OrderIndexes, AnExpiryBarThatEmptiedTakesOrdersAgain) {
  OrderIndexes indexes;
  // Bars 3, 7 and 9 sit at sequences 0, 1 and 2. Removing h[1] empties bar 7. A new order at bar 7
  // must be found there again and bar 8 is new, so a scan at 9 gives h[0], again, between, h[2].
  const Handles h = index_all(indexes, {{0, 3}, {1, 7}, {2, 9}});
  unindex_order(indexes, h[1]);
  EXPECT_EQ(scanned([&](Handles& out) { scan_expired_orders(indexes, 8, out); }), (Handles{h[0]}));
  const OrderHandle again{5, 1};
  index_order(indexes, again, make_entry({3, 7}));
  const OrderHandle between{6, 1};
  index_order(indexes, between, make_entry({4, 8}));
  EXPECT_EQ(scanned([&](Handles& out) { scan_expired_orders(indexes, 9, out); }),
            (Handles{h[0], again, between, h[2]}));
  unindex_order(indexes, h[0]);
  unindex_order(indexes, again);
  unindex_order(indexes, between);
  unindex_order(indexes, h[2]);
  // Once every order is gone, no empty bar is left behind in by_expiry.
  EXPECT_TRUE(indexes.by_expiry.empty());
}

TEST(ExternalIdRegistry, LaterRegistrationTakesOverAnId) {
  ExternalIdRegistry registry;
  const OrderHandle a{0, 0};
  const OrderHandle b{1, 0};
  const std::vector<std::int64_t> ids_a = {7, 8};
  const std::vector<std::int64_t> ids_b = {7};
  register_order_ids(registry, a, ids_a);
  // b registers id 7 after a did, so 7 now maps to b and a keeps only 8.
  register_order_ids(registry, b, ids_b);
  EXPECT_EQ(lookup_order_id(registry, 7), std::optional<OrderHandle>(b));
  EXPECT_EQ(order_ids_of(registry, a), (std::vector<std::int64_t>{8}));
  // Unregistering a removes only the ids a still owns, so id 7 stays with b.
  unregister_order_ids(registry, a);
  EXPECT_EQ(lookup_order_id(registry, 7), std::optional<OrderHandle>(b));
  EXPECT_FALSE(lookup_order_id(registry, 8).has_value());
  unregister_order_ids(registry, b);
  EXPECT_FALSE(lookup_order_id(registry, 7).has_value());
  EXPECT_TRUE(registry.id_to_handle.empty());
}

TEST(ExternalIdRegistry, TakingAnOrdersLastIdDropsItsList) {
  ExternalIdRegistry registry;
  const std::vector<std::int64_t> ids = {3};
  register_order_ids(registry, OrderHandle{0, 0}, ids);
  register_order_ids(registry, OrderHandle{1, 0}, ids);
  EXPECT_TRUE(order_ids_of(registry, OrderHandle{0, 0}).empty());
  // handle_to_ids is looked up by slot, and losing its only id marks slot 0's entry absent.
  EXPECT_FALSE(registry.handle_to_ids[0].present);
}

TEST(ExternalIdRegistry, ListsEachIdOnceAndSkipsNegativeIds) {
  ExternalIdRegistry registry;
  const OrderHandle a{2, 5};
  const std::vector<std::int64_t> ids = {9, 9, -1, 4};
  register_order_ids(registry, a, ids);
  // A repeated id is kept once in first-seen order and -1 is dropped, so two ids are registered.
  EXPECT_EQ(order_ids_of(registry, a), (std::vector<std::int64_t>{9, 4}));
  EXPECT_FALSE(lookup_order_id(registry, -1).has_value());
  EXPECT_EQ(registry.id_to_handle.size(), 2u);
  // A stale handle of the same slot sees no ids.
  EXPECT_TRUE(order_ids_of(registry, OrderHandle{2, 4}).empty());
  clear_order_ids(registry);
  EXPECT_TRUE(registry.id_to_handle.empty());
  EXPECT_TRUE(order_ids_of(registry, a).empty());
}

TEST(ExternalIdRegistry, ManyIdsStayFoundThroughRemovals) {
  ExternalIdRegistry registry;
  constexpr std::uint32_t kOrders = 1000;
  for (std::uint32_t i = 0; i < kOrders; ++i) {
    // Ids spaced by a power of two collide in the low bits a plain modulo hash would use.
    const std::vector<std::int64_t> ids = {std::int64_t{i} << 20, std::int64_t{i} * 3 + 1};
    register_order_ids(registry, OrderHandle{i, 0}, ids);
  }
  for (std::uint32_t i = 0; i < kOrders; i += 2) unregister_order_ids(registry, OrderHandle{i, 0});
  // Every id is distinct: i << 20 is 0 or at least 1048576, while 3i + 1 runs from 1 to 2998. The
  // 500 surviving odd orders therefore hold 1000 ids.
  EXPECT_EQ(registry.id_to_handle.size(), kOrders);
  for (std::uint32_t i = 0; i < kOrders; ++i) {
    SCOPED_TRACE(i);
    const std::optional<OrderHandle> expected =
        i % 2 == 0 ? std::nullopt : std::optional<OrderHandle>(OrderHandle{i, 0});
    EXPECT_EQ(lookup_order_id(registry, std::int64_t{i} << 20), expected);
    EXPECT_EQ(lookup_order_id(registry, std::int64_t{i} * 3 + 1), expected);
  }
}

}  // namespace
