#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/orders/handle.hpp"
#include "engine/orders/node_pool.hpp"

namespace corvane::engine {

// What unindexing an order needs, so that removal never reads the arena slot.
struct OrderIndexEntry {
  std::optional<std::uint32_t> expiry;
  std::uint64_t sequence = 0;
  std::int64_t parent_handle = -1;
  std::int64_t oco_handle = -1;
  std::uint32_t symbol = 0;
  bool active = false;
};

inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

// First and last slot of a list of orders threaded through the per-slot links; lists keep
// indexing order and drop a member in constant time.
struct SlotList {
  std::uint32_t head = kNoSlot;
  std::uint32_t tail = kNoSlot;
};

// The per-slot index record: the entry of the order that holds the slot, and its links in the
// expiry, parent and one-cancels-other lists.
struct IndexedSlot {
  bool present = false;
  std::uint32_t generation = 0;
  OrderIndexEntry entry;
  std::uint32_t expiry_prev = kNoSlot;
  std::uint32_t expiry_next = kNoSlot;
  std::uint32_t parent_prev = kNoSlot;
  std::uint32_t parent_next = kNoSlot;
  std::uint32_t oco_prev = kNoSlot;
  std::uint32_t oco_next = kNoSlot;
};

using SequenceMap = std::map<std::uint64_t, OrderHandle, std::less<>,
                             NodePoolAllocator<std::pair<const std::uint64_t, OrderHandle>>>;
using ExpiryMap =
    std::map<std::uint32_t, SlotList, std::less<>, NodePoolAllocator<std::pair<const std::uint32_t, SlotList>>>;
using IdListMap = std::unordered_map<std::int64_t, SlotList, std::hash<std::int64_t>, std::equal_to<>,
                                     NodePoolAllocator<std::pair<const std::int64_t, SlotList>>>;

// The order indexes of one session. Every live order is in all_by_sequence and entries; the
// others hold the subsets their names give. entries is indexed by the handle's slot. Map nodes
// come from a pool of their own, so steady insertion and removal allocate nothing. Not copyable:
// the pool is unsynchronised and belongs to one session.
struct OrderIndexes {
  std::shared_ptr<std::pmr::memory_resource> pool = new_node_pool();
  SequenceMap all_by_sequence{SequenceMap::allocator_type(pool)};
  SequenceMap active_by_sequence{SequenceMap::allocator_type(pool)};
  ExpiryMap by_expiry{ExpiryMap::allocator_type(pool)};
  IdListMap by_parent{IdListMap::allocator_type(pool)};
  IdListMap by_oco{IdListMap::allocator_type(pool)};
  std::vector<IndexedSlot> entries;

  OrderIndexes() = default;
  OrderIndexes(const OrderIndexes&) = delete;
  OrderIndexes& operator=(const OrderIndexes&) = delete;
  OrderIndexes(OrderIndexes&&) = default;
  OrderIndexes& operator=(OrderIndexes&&) = default;
};

// Indexes an order under its handle; an earlier order still indexed in the same slot is unindexed first.
void index_order(OrderIndexes& indexes, OrderHandle handle, const OrderIndexEntry& entry);
// Unindexes an order; a handle that is not indexed changes nothing.
void unindex_order(OrderIndexes& indexes, OrderHandle handle);
// Sets the active flag of an indexed order and moves it into or out of the active index.
void set_order_active(OrderIndexes& indexes, OrderHandle handle, bool active);
// The entry indexed under the handle, or null.
const OrderIndexEntry* find_order_entry(const OrderIndexes& indexes, OrderHandle handle);

// Scans append to a caller-owned list; the caller re-checks each handle against the arena.
// Orders whose expiry bar is at most `bar`, by ascending expiry, then in indexing order.
void scan_expired_orders(const OrderIndexes& indexes, std::uint64_t bar, std::vector<OrderHandle>& out);
// Active orders by ascending sequence (placement order).
void scan_active_orders(const OrderIndexes& indexes, std::vector<OrderHandle>& out);
// Orders whose parent_handle is `parent_id`, in indexing order.
void scan_children(const OrderIndexes& indexes, std::int64_t parent_id, std::vector<OrderHandle>& out);
// Orders whose oco_handle is `oco_id`, in indexing order.
void scan_oco_group(const OrderIndexes& indexes, std::int64_t oco_id, std::vector<OrderHandle>& out);
// Every live order by ascending sequence.
void scan_all_orders(const OrderIndexes& indexes, std::vector<OrderHandle>& out);
// Empties every index; capacities are kept.
void clear_order_indexes(OrderIndexes& indexes);

// The caller ids registered for one handle's slot, in registration order.
struct RegisteredIds {
  bool present = false;
  std::uint32_t generation = 0;
  std::vector<std::int64_t> ids;
};

using IdHandleMap = std::unordered_map<std::int64_t, OrderHandle, std::hash<std::int64_t>, std::equal_to<>,
                                       NodePoolAllocator<std::pair<const std::int64_t, OrderHandle>>>;

// Maps caller order ids (non-negative) to handles and back: id_to_handle[x] = h exactly when x is
// in the id list of h. handle_to_ids is indexed by the handle's slot and keeps each slot's list
// capacity for the next order of that slot.
struct ExternalIdRegistry {
  std::shared_ptr<std::pmr::memory_resource> pool = new_node_pool();
  IdHandleMap id_to_handle{IdHandleMap::allocator_type(pool)};
  std::vector<RegisteredIds> handle_to_ids;

  ExternalIdRegistry() = default;
  ExternalIdRegistry(const ExternalIdRegistry&) = delete;
  ExternalIdRegistry& operator=(const ExternalIdRegistry&) = delete;
  ExternalIdRegistry(ExternalIdRegistry&&) = default;
  ExternalIdRegistry& operator=(ExternalIdRegistry&&) = default;
};

// Registers ids for a handle in order; negative ids are skipped and a later registration of an id wins.
void register_order_ids(ExternalIdRegistry& registry, OrderHandle handle, std::span<const std::int64_t> ids);
// Drops the handle's ids; an id that another handle has taken over since stays with that handle.
void unregister_order_ids(ExternalIdRegistry& registry, OrderHandle handle);
// A copy of the handle's id list, empty when none.
std::vector<std::int64_t> order_ids_of(const ExternalIdRegistry& registry, OrderHandle handle);
// Appends the handle's id list to `out`, so a caller on a hot path can reuse one buffer.
void append_order_ids(const ExternalIdRegistry& registry, OrderHandle handle, std::vector<std::int64_t>& out);
// The handle registered under a caller id.
std::optional<OrderHandle> lookup_order_id(const ExternalIdRegistry& registry, std::int64_t id);
// Empties both maps; capacities are kept.
void clear_order_ids(ExternalIdRegistry& registry);

}  // namespace corvane::engine
