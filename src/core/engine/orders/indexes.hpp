#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "engine/orders/handle.hpp"
#include "engine/orders/id_table.hpp"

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

// One member of a sequence index as a walk sees it.
struct SequenceEntry {
  std::uint64_t sequence = 0;
  OrderHandle handle;
};

// Orders by ascending sequence in two parallel flat arrays. The arena numbers orders as it inserts
// them, so indexing nearly always appends. Removal marks the member's handle (kNoSlot) and keeps
// its sequence, so the sequences stay sorted for binary search; marks at either end are stepped
// over at once (members before `first` are all removed) and the rest are dropped in one in-place
// pass once they make up a good share of the arrays, so a walk costs about the live orders and
// steady turnover allocates nothing. Walked as (sequence, handle) pairs, skipping removed members.
struct SequenceIndex {
  std::vector<std::uint64_t> sequences;
  std::vector<OrderHandle> handles;
  std::size_t first = 0;
  std::size_t removed = 0;  // including the members before `first`

  struct Iterator {
    const SequenceIndex* index;
    std::size_t at;

    SequenceEntry operator*() const { return SequenceEntry{index->sequences[at], index->handles[at]}; }
    Iterator& operator++() {
      ++at;
      skip_removed();
      return *this;
    }
    void skip_removed() {
      while (at < index->handles.size() && index->handles[at].slot == kNoSlot) ++at;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at == b.at; }
  };

  Iterator begin() const {
    Iterator it{this, first};
    it.skip_removed();
    return it;
  }
  Iterator end() const { return Iterator{this, handles.size()}; }
  bool empty() const { return handles.size() == removed; }
  std::size_t size() const { return handles.size() - removed; }
};

// The orders that expire at one bar, in indexing order.
struct ExpiryKey {
  std::uint32_t expiry = 0;
  SlotList list;
};

// Expiry bars in ascending order, each with its list of orders. A bar whose list empties stays in
// place (and is taken again if that bar comes back) until empty bars outnumber the others.
struct ExpiryIndex {
  std::vector<ExpiryKey> keys;
  std::size_t empty_keys = 0;

  bool empty() const { return keys.size() == empty_keys; }
  std::size_t size() const { return keys.size() - empty_keys; }
};

// The order indexes of one session. Every live order is in all_by_sequence and entries; the
// others hold the subsets their names give. entries is indexed by the handle's slot. Every member
// is a flat array that keeps its capacity, so steady insertion and removal allocate nothing.
struct OrderIndexes {
  SequenceIndex all_by_sequence;
  SequenceIndex active_by_sequence;
  ExpiryIndex by_expiry;
  IdTable<SlotList> by_parent;
  IdTable<SlotList> by_oco;
  std::vector<IndexedSlot> entries;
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
// The out-of-line parts of the two scans that run every bar.
void append_expired_orders(const OrderIndexes& indexes, std::uint64_t bar, std::vector<OrderHandle>& out);
void append_live_orders(const SequenceIndex& index, std::vector<OrderHandle>& out);
// Orders whose expiry bar is at most `bar`, by ascending expiry, then in indexing order. Inline, so
// that a bar with nothing to expire costs one test.
inline void scan_expired_orders(const OrderIndexes& indexes, std::uint64_t bar, std::vector<OrderHandle>& out) {
  if (!indexes.by_expiry.empty()) append_expired_orders(indexes, bar, out);
}
// Whether scan_expired_orders at `bar` would find any order. Empty bars left in the index are stepped over.
inline bool has_expiring_orders(const OrderIndexes& indexes, std::uint64_t bar) {
  if (indexes.by_expiry.empty()) return false;
  for (const ExpiryKey& key : indexes.by_expiry.keys) {
    if (key.expiry > bar) return false;
    if (key.list.head != kNoSlot) return true;
  }
  return false;
}
// The first bar at which scan_expired_orders would find an order (has_expiring_orders holds from it
// on), or the largest bar when no order expires.
inline std::uint64_t first_expiring_bar(const OrderIndexes& indexes) {
  if (!indexes.by_expiry.empty()) {
    for (const ExpiryKey& key : indexes.by_expiry.keys) {
      if (key.list.head != kNoSlot) return key.expiry;
    }
  }
  return std::numeric_limits<std::uint64_t>::max();
}
// Active orders by ascending sequence (placement order). Inline for the same reason.
inline void scan_active_orders(const OrderIndexes& indexes, std::vector<OrderHandle>& out) {
  if (!indexes.active_by_sequence.empty()) append_live_orders(indexes.active_by_sequence, out);
}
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

// Maps caller order ids (non-negative) to handles and back: id_to_handle[x] = h exactly when x is
// in the id list of h. handle_to_ids is indexed by the handle's slot and keeps each slot's list
// capacity for the next order of that slot.
struct ExternalIdRegistry {
  IdTable<OrderHandle> id_to_handle;
  std::vector<RegisteredIds> handle_to_ids;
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
