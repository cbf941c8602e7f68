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
  bool related = false;  // whether the entry names an expiry, parent or one-cancels-other list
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

// The place of one arena slot in a sequence index: the handle of the order the slot holds there, its
// sequence and its neighbours by sequence. Whether the slot is linked at all is the index entry's
// to say (every indexed order is in the all-orders index, the active ones in the active index).
struct SequenceLink {
  OrderHandle handle;
  std::uint32_t prev = kNoSlot;
  std::uint32_t next = kNoSlot;
  std::uint64_t sequence = 0;
};

// Orders by ascending sequence, as a doubly linked list threaded through a flat array indexed by the
// handle's slot (as long as the entries of the index set). The arena numbers orders as it inserts
// them, so linking nearly always appends at the tail; an older order is linked in by walking back
// from the tail, at most over the members newer than it (an order activated late is also sought from
// its own place among all orders, see set_order_active). Unlinking costs the same whatever the
// member's place, and the array keeps its capacity, so steady turnover allocates nothing. Walked as
// (sequence, handle) pairs.
struct SequenceIndex {
  std::vector<SequenceLink> links;
  std::uint32_t head = kNoSlot;
  std::uint32_t tail = kNoSlot;
  std::size_t count = 0;

  struct Iterator {
    const SequenceLink* links;
    std::uint32_t at;

    SequenceEntry operator*() const { return SequenceEntry{links[at].sequence, links[at].handle}; }
    Iterator& operator++() {
      at = links[at].next;
      return *this;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at == b.at; }
  };

  Iterator begin() const { return Iterator{links.data(), head}; }
  Iterator end() const { return Iterator{links.data(), kNoSlot}; }
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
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

// The out-of-line parts of index upkeep, which the inline parts below call on their rare paths.
// Links an order older than the tail member of a sequence index in its place.
void link_sequence_before_tail(SequenceIndex& index, std::uint64_t sequence, OrderHandle handle);
// Makes room in every per-slot array for a slot past their end.
void add_index_slots(OrderIndexes& indexes, std::uint32_t slot);
// Links or unlinks an order in the expiry, parent and one-cancels-other lists its entry names.
void link_related_lists(OrderIndexes& indexes, std::uint32_t slot, const OrderIndexEntry& entry);
void unlink_related_lists(OrderIndexes& indexes, std::uint32_t slot, const OrderIndexEntry& entry);

// Links an order into a sequence index by its sequence, after the members with the same or a lower
// one; the slot is in range of the links. Forced inline (as the rest of the upkeep of one order) so
// that the arena's insertion and removal run it without calls, even inside a bar step too large for
// the inliner to take it on its own.
[[gnu::always_inline]] inline void link_sequence(SequenceIndex& index, std::uint64_t sequence, OrderHandle handle) {
  SequenceLink* links = index.links.data();
  const std::uint32_t tail = index.tail;
  if (tail != kNoSlot && links[tail].sequence > sequence) {
    link_sequence_before_tail(index, sequence, handle);
    return;
  }
  links[handle.slot] = SequenceLink{handle, tail, kNoSlot, sequence};
  if (tail == kNoSlot) {
    index.head = handle.slot;
  } else {
    links[tail].next = handle.slot;
  }
  index.tail = handle.slot;
  ++index.count;
}

// Unlinks the order a slot holds in a sequence index; the caller knows it is linked.
[[gnu::always_inline]] inline void unlink_sequence(SequenceIndex& index, std::uint32_t slot) {
  SequenceLink* links = index.links.data();
  const std::uint32_t before = links[slot].prev;
  const std::uint32_t after = links[slot].next;
  if (before == kNoSlot) {
    index.head = after;
  } else {
    links[before].next = after;
  }
  if (after == kNoSlot) {
    index.tail = before;
  } else {
    links[after].prev = before;
  }
  --index.count;
}

[[gnu::always_inline]] inline bool has_related_lists(const OrderIndexEntry& entry) {
  return entry.expiry.has_value() || entry.parent_handle >= 0 || entry.oco_handle >= 0;
}

// Unindexes an order the caller knows to be indexed under its handle, as every order of the arena
// that resolves is: removal then skips the checks of unindex_order.
[[gnu::always_inline]] inline void unindex_indexed_order(OrderIndexes& indexes, OrderHandle handle) {
  IndexedSlot& indexed = indexes.entries[handle.slot];
  indexed.present = false;
  unlink_sequence(indexes.all_by_sequence, handle.slot);
  if (indexed.entry.active) unlink_sequence(indexes.active_by_sequence, handle.slot);
  if (indexed.related) unlink_related_lists(indexes, handle.slot, indexed.entry);
}

// Unindexes an order; a handle that is not indexed changes nothing.
inline void unindex_order(OrderIndexes& indexes, OrderHandle handle) {
  if (handle.slot >= indexes.entries.size()) return;
  const IndexedSlot& indexed = indexes.entries[handle.slot];
  if (!indexed.present || indexed.generation != handle.generation) return;
  unindex_indexed_order(indexes, handle);
}

// The first half of indexing an order in a slot the per-slot arrays have room for: an earlier order
// still indexed in the slot is unindexed, and the slot is marked as the handle's. The caller writes
// the entry in its place, then links it with link_indexed_order.
[[gnu::always_inline]] inline IndexedSlot& claim_index_slot_in_room(OrderIndexes& indexes, OrderHandle handle) {
  IndexedSlot& indexed = indexes.entries[handle.slot];
  if (indexed.present) [[unlikely]] {
    // The slot links can hold one order only: drop whatever the slot still indexes.
    unindex_order(indexes, OrderHandle{handle.slot, indexed.generation});
  }
  indexed.present = true;
  indexed.generation = handle.generation;
  return indexed;
}

// The second half: links the order of a claimed slot into every index its entry names, and notes
// whether any but the sequence indexes hold it, so that unindexing tests one flag.
[[gnu::always_inline]] inline void link_indexed_order(OrderIndexes& indexes, OrderHandle handle, IndexedSlot& indexed) {
  const OrderIndexEntry& entry = indexed.entry;
  link_sequence(indexes.all_by_sequence, entry.sequence, handle);
  if (entry.active) link_sequence(indexes.active_by_sequence, entry.sequence, handle);
  indexed.related = has_related_lists(entry);
  if (indexed.related) link_related_lists(indexes, handle.slot, entry);
}

// Indexes an order under its handle; an earlier order still indexed in the same slot is unindexed first.
inline void index_order(OrderIndexes& indexes, OrderHandle handle, const OrderIndexEntry& entry) {
  if (handle.slot >= indexes.entries.size()) add_index_slots(indexes, handle.slot);
  IndexedSlot& indexed = claim_index_slot_in_room(indexes, handle);
  indexed.entry = entry;
  link_indexed_order(indexes, handle, indexed);
}

// Sets the active flag of an indexed order and moves it into or out of the active index.
void set_order_active(OrderIndexes& indexes, OrderHandle handle, bool active);
// The entry indexed under the handle, or null.
const OrderIndexEntry* find_order_entry(const OrderIndexes& indexes, OrderHandle handle);

// Scans append to a caller-owned list; the caller re-checks each handle against the arena.
// The out-of-line part of the expiry scan.
void append_expired_orders(const OrderIndexes& indexes, std::uint64_t bar, std::vector<OrderHandle>& out);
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
// Active orders by ascending sequence (placement order). Inline, walk and all: the matching scan
// takes the active orders on every bar, and there are few.
inline void scan_active_orders(const OrderIndexes& indexes, std::vector<OrderHandle>& out) {
  const SequenceIndex& index = indexes.active_by_sequence;
  const SequenceLink* links = index.links.data();
  for (std::uint32_t slot = index.head; slot != kNoSlot; slot = links[slot].next) out.push_back(links[slot].handle);
}
// Orders whose parent_handle is `parent_id`, in indexing order.
void scan_children(const OrderIndexes& indexes, std::int64_t parent_id, std::vector<OrderHandle>& out);
// Orders whose oco_handle is `oco_id`, in indexing order.
void scan_oco_group(const OrderIndexes& indexes, std::int64_t oco_id, std::vector<OrderHandle>& out);
// Every live order by ascending sequence.
void scan_all_orders(const OrderIndexes& indexes, std::vector<OrderHandle>& out);
// Empties every index; capacities are kept.
void clear_order_indexes(OrderIndexes& indexes);

// The caller ids registered for one handle's slot, in registration order: nearly every order has
// exactly one, so the first is held here and only the others in the slot's list of further ids.
struct RegisteredIds {
  std::int64_t first = -1;  // an id when present
  std::uint32_t generation = 0;
  bool present = false;
  bool has_further = false;
};

// Maps caller order ids (non-negative) to handles and back: id_to_handle[x] = h exactly when x is
// in the id list of h. handle_to_ids and further_ids are indexed by the handle's slot (and as long as
// each other); a slot's further list keeps its capacity for the next order of that slot.
struct ExternalIdRegistry {
  IdTable<OrderHandle> id_to_handle;
  std::vector<RegisteredIds> handle_to_ids;
  std::vector<std::vector<std::int64_t>> further_ids;
};

// The general forms of the two calls below, which take the common case (one id, new to the
// registry, for a slot that holds none) inline.
void register_order_ids_in_full(ExternalIdRegistry& registry, OrderHandle handle, std::span<const std::int64_t> ids);
void unregister_further_ids(ExternalIdRegistry& registry, OrderHandle handle);

// unregister_order_ids for a handle whose slot the registry has room for, as it has for every slot
// the arena registered ids for, none or more.
[[gnu::always_inline]] inline void unregister_slot_ids(ExternalIdRegistry& registry, OrderHandle handle) {
  RegisteredIds& own = registry.handle_to_ids[handle.slot];
  if (!own.present || own.generation != handle.generation) return;
  if (own.has_further) unregister_further_ids(registry, handle);
  const std::size_t cell = registry.id_to_handle.find_cell(own.first);
  if (cell != IdTable<OrderHandle>::kAbsent && registry.id_to_handle.cells[cell].value == handle) {
    registry.id_to_handle.erase_cell(cell);
  }
  own.first = -1;
  own.present = false;
}

// Drops the handle's ids; an id that another handle has taken over since stays with that handle.
inline void unregister_order_ids(ExternalIdRegistry& registry, OrderHandle handle) {
  if (handle.slot < registry.handle_to_ids.size()) unregister_slot_ids(registry, handle);
}

// register_order_ids for a handle whose slot the registry has room for, as it has for every slot of
// the arena.
[[gnu::always_inline]] inline void register_slot_ids(ExternalIdRegistry& registry, OrderHandle handle,
                                                     std::span<const std::int64_t> ids) {
  RegisteredIds& own = registry.handle_to_ids[handle.slot];
  if (ids.size() == 1 && ids[0] >= 0 && !own.present) {
    const auto [mapped, inserted] = registry.id_to_handle.try_emplace(ids[0]);
    if (inserted) {
      *mapped = handle;
      own.first = ids[0];
      own.generation = handle.generation;
      own.present = true;
      return;
    }
  }
  register_order_ids_in_full(registry, handle, ids);
}

// Registers ids for a handle in order; negative ids are skipped and a later registration of an id wins.
inline void register_order_ids(ExternalIdRegistry& registry, OrderHandle handle, std::span<const std::int64_t> ids) {
  if (handle.slot < registry.handle_to_ids.size()) {
    register_slot_ids(registry, handle, ids);
  } else {
    register_order_ids_in_full(registry, handle, ids);
  }
}
// A copy of the handle's id list, empty when none.
std::vector<std::int64_t> order_ids_of(const ExternalIdRegistry& registry, OrderHandle handle);
// Appends the handle's id list to `out`, so a caller on a hot path can reuse one buffer.
void append_order_ids(const ExternalIdRegistry& registry, OrderHandle handle, std::vector<std::int64_t>& out);
// The handle registered under a caller id.
std::optional<OrderHandle> lookup_order_id(const ExternalIdRegistry& registry, std::int64_t id);
// Empties both maps; capacities are kept.
void clear_order_ids(ExternalIdRegistry& registry);

}  // namespace corvane::engine
