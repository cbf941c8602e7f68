/*
 * Keeps the per-slot index rows and the caller id registry that the order arena updates on each
 * insertion and removal. Each slot of the arena owns one IndexedSlot, one link in each of the two
 * sequence indexes and one RegisteredIds list, all indexed by the slot number and checked against
 * the handle's generation. The expiry, parent and oco lists are intrusive: their prev and next
 * links live in IndexedSlot. Expiry lists hang from a sorted vector of bar keys that may hold
 * empty keys until compaction; parent and oco lists hang from IdTable cells that are erased as
 * soon as their list empties. add_index_slots must have sized the per-slot vectors before any slot
 * number is linked.
 */
#include "engine/orders/indexes.hpp"

#include <algorithm>

namespace corvane::engine {

namespace {

using Link = std::uint32_t IndexedSlot::*;

// The per-slot record (index entry or id list) that the handle names, or null when that slot
// holds nothing for this handle.
template <class Slots>
auto find_slot(Slots& slots, OrderHandle handle) -> decltype(&slots[0]) {
  // A stale handle from an earlier order of the slot finds nothing, so updates made through it
  // never touch the newer order's rows.
  if (handle.slot >= slots.size()) return nullptr;
  auto& slot = slots[handle.slot];
  if (!slot.present || slot.generation != handle.generation) return nullptr;
  return &slot;
}

// The list helpers are forced inline so that the links they follow are known where they run.
[[gnu::always_inline]] inline void append_to_list(std::vector<IndexedSlot>& entries, SlotList& list, std::uint32_t slot,
                                                  Link prev, Link next) {
  // Link is a pointer to member, so one routine serves the expiry, parent and oco lists threaded
  // through the same rows. Appending slot 7 to head 3, tail 5 sets 7's prev to 5 and 5's next to
  // 7, and makes 7 the tail.
  entries[slot].*prev = list.tail;
  entries[slot].*next = kNoSlot;
  if (list.tail == kNoSlot) {
    list.head = slot;
  } else {
    entries[list.tail].*next = slot;
  }
  list.tail = slot;
}

// Unlinks a slot; returns true when the list became empty.
[[gnu::always_inline]] inline bool unlink_from_list(std::vector<IndexedSlot>& entries, SlotList& list,
                                                    std::uint32_t slot, Link prev, Link next) {
  // The slot must be in this list; its own links are cleared after splicing so a stale prev or
  // next is never followed.
  const std::uint32_t before = entries[slot].*prev;
  const std::uint32_t after = entries[slot].*next;
  if (before == kNoSlot) {
    list.head = after;
  } else {
    entries[before].*next = after;
  }
  if (after == kNoSlot) {
    list.tail = before;
  } else {
    entries[after].*prev = before;
  }
  entries[slot].*prev = kNoSlot;
  entries[slot].*next = kNoSlot;
  return list.head == kNoSlot;
}

[[gnu::always_inline]] inline void unlink_keyed(std::vector<IndexedSlot>& entries, IdTable<SlotList>& table,
                                                std::int64_t key, std::uint32_t slot, Link prev, Link next) {
  // The whole list empties with its last order, so the cell is erased at once and the map holds
  // only non-empty lists; reusing the found cell saves a second probe.
  const std::size_t cell = table.find_cell(key);
  if (cell == IdTable<SlotList>::kAbsent) return;
  if (unlink_from_list(entries, table.cells[cell].value, slot, prev, next)) table.erase_cell(cell);
}

// Empty expiry keys are compacted away only when there are at least this many and they outnumber
// the non-empty ones.
constexpr std::size_t kCompactionFloor = 8;

// Links an order into a sequence index right after `before` (at the head when kNoSlot).
[[gnu::always_inline]] inline void link_after(SequenceIndex& index, std::uint32_t before, std::uint64_t sequence,
                                              OrderHandle handle) {
  // links must already hold handle.slot. Each link carries its sequence, so walks compare without
  // reading the entries. With before = kNoSlot and head 4, the order becomes the head and
  // links[4].prev points back to it.
  SequenceLink* links = index.links.data();
  const std::uint32_t after = before == kNoSlot ? index.head : links[before].next;
  links[handle.slot] = SequenceLink{handle, before, after, sequence};
  if (before == kNoSlot) {
    index.head = handle.slot;
  } else {
    links[before].next = handle.slot;
  }
  if (after == kNoSlot) {
    index.tail = handle.slot;
  } else {
    links[after].prev = handle.slot;
  }
  ++index.count;
}

// Links an indexed order (flagged active already) into the active index at its sequence. An order
// activated late is usually older than many active orders but has an active neighbour close by in
// the all-orders index, so its place is sought from both ends in turn: back from the active tail, and
// back from the order's own place among all orders to the nearest active one. The walk costs twice
// the shorter of the two distances.
void link_active(OrderIndexes& indexes, std::uint64_t sequence, OrderHandle handle) {
  SequenceIndex& active = indexes.active_by_sequence;
  const SequenceLink* active_links = active.links.data();
  // The common case appends. An equal sequence at the tail also appends, so the newcomer goes
  // after it.
  if (active.tail == kNoSlot || active_links[active.tail].sequence <= sequence) {
    link_sequence(active, sequence, handle);
    return;
  }
  const SequenceLink* all_links = indexes.all_by_sequence.links.data();
  const std::vector<IndexedSlot>& entries = indexes.entries;
  // Both walks start one step back: from the active tail, and from the order's own predecessor in
  // all_by_sequence, which must already hold it. With active sequences 2, 5, 9 and a new 6, the
  // tail walk stops at 5 and links after it.
  std::uint32_t from_tail = active_links[active.tail].prev;
  std::uint32_t from_own = all_links[handle.slot].prev;
  while (true) {
    if (from_tail == kNoSlot || active_links[from_tail].sequence <= sequence) {
      link_after(active, from_tail, sequence, handle);
      return;
    }
    if (from_own == kNoSlot || entries[from_own].entry.active) {
      link_after(active, from_own, sequence, handle);
      return;
    }
    from_tail = active_links[from_tail].prev;
    from_own = all_links[from_own].prev;
  }
}

// The links are left stale; link_after rewrites each one as its slot is linked again.
void clear_sequence_index(SequenceIndex& index) {
  index.head = kNoSlot;
  index.tail = kNoSlot;
  index.count = 0;
}

// An empty key stays in the sorted vector as a placeholder, counted in empty_keys, and may be
// reused or renamed.
bool is_empty_key(const ExpiryKey& key) { return key.list.head == kNoSlot; }

// erase_if keeps the remaining keys in order, so the vector stays sorted.
void compact(ExpiryIndex& index) {
  std::erase_if(index.keys, is_empty_key);
  index.empty_keys = 0;
}

// Keys are sorted ascending and unique, so this is the key of the bar or the first later one.
std::vector<ExpiryKey>::iterator expiry_position(ExpiryIndex& index, std::uint32_t expiry) {
  return std::lower_bound(index.keys.begin(), index.keys.end(), expiry,
                          [](const ExpiryKey& key, std::uint32_t bar) { return key.expiry < bar; });
}

// The list of an expiry bar, about to receive an order (so never counted as empty).
SlotList& expiry_list_for_insert(ExpiryIndex& index, std::uint32_t expiry) {
  auto& keys = index.keys;
  if (keys.empty() || keys.back().expiry < expiry) {
    // Compacting only when push_back would reallocate reuses the room of empty keys instead of
    // growing the vector.
    if (keys.size() == keys.capacity() && index.empty_keys > 0) compact(index);
    keys.push_back(ExpiryKey{expiry, SlotList{}});
    return keys.back().list;
  }
  auto at = expiry_position(index, expiry);  // not the end: the last key is not smaller
  if (at->expiry == expiry) {
    // A key that was empty now receives an order, so it stops counting as empty.
    if (is_empty_key(*at)) --index.empty_keys;
    return at->list;
  }
  // An empty neighbour lies between the same bars, so it can be renamed in place.
  if (at != keys.begin() && is_empty_key(*(at - 1))) {
    --at;
  } else if (!is_empty_key(*at)) {
    if (keys.size() == keys.capacity() && index.empty_keys > 0) {
      compact(index);
      // Compaction moves the keys, so the position is sought again.
      at = expiry_position(index, expiry);
    }
    return keys.insert(at, ExpiryKey{expiry, SlotList{}})->list;
  }
  at->expiry = expiry;
  --index.empty_keys;
  return at->list;
}

void unlink_expiry(std::vector<IndexedSlot>& entries, ExpiryIndex& index, std::uint32_t expiry, std::uint32_t slot) {
  auto& keys = index.keys;
  const auto at = expiry_position(index, expiry);
  // A bar with no key, or with an empty key, holds no order to unlink.
  if (at == keys.end() || at->expiry != expiry || is_empty_key(*at)) return;
  if (!unlink_from_list(entries, at->list, slot, &IndexedSlot::expiry_prev, &IndexedSlot::expiry_next)) return;
  ++index.empty_keys;
  // Trailing empty keys are popped at once, each taking back its count.
  while (!keys.empty() && is_empty_key(keys.back())) {
    keys.pop_back();
    --index.empty_keys;
  }
  // With 10 empty keys among 18 the keys are compacted; with 10 among 20 they are not.
  if (index.empty_keys >= kCompactionFloor && index.empty_keys * 2 > keys.size()) compact(index);
}

void append_list(const std::vector<IndexedSlot>& entries, const SlotList& list, Link next,
                 std::vector<OrderHandle>& out) {
  for (std::uint32_t slot = list.head; slot != kNoSlot; slot = entries[slot].*next) {
    out.push_back(OrderHandle{slot, entries[slot].generation});
  }
}

void append_live(const SequenceIndex& index, std::vector<OrderHandle>& out) {
  const SequenceLink* links = index.links.data();
  for (std::uint32_t slot = index.head; slot != kNoSlot; slot = links[slot].next) out.push_back(links[slot].handle);
}

// Takes one id out of a slot's list; the list is dropped with its last id.
void drop_id(RegisteredIds& list, std::vector<std::int64_t>& further, std::int64_t id) {
  // Removing the first id promotes the front further id, keeping the others in order; removing the
  // last id marks the list absent. An id not in the list changes nothing.
  if (list.first != id) {
    std::erase(further, id);
  } else if (further.empty()) {
    list.first = -1;
    list.present = false;
  } else {
    list.first = further.front();
    further.erase(further.begin());
  }
  list.has_further = !further.empty();
}

// An id that another handle held moves away from that handle's list.
[[gnu::noinline]] void take_over_id(ExternalIdRegistry& registry, OrderHandle former, std::int64_t id) {
  // When the former handle is stale, no list is found and nothing is dropped.
  if (RegisteredIds* list = find_slot(registry.handle_to_ids, former)) {
    drop_id(*list, registry.further_ids[former.slot], id);
  }
}

// A further id of a list that has its first, once.
[[gnu::noinline]] void add_further_id(ExternalIdRegistry& registry, std::uint32_t slot, std::int64_t id) {
  RegisteredIds& list = registry.handle_to_ids[slot];
  std::vector<std::int64_t>& further = registry.further_ids[slot];
  // An id is added to a list at most once; the search over the further ids is linear.
  if (list.first == id || std::find(further.begin(), further.end(), id) != further.end()) return;
  further.push_back(id);
  list.has_further = true;
}

// Drops an id from the id map unless another handle has taken it over.
void release_id(IdTable<OrderHandle>& table, std::int64_t id, OrderHandle handle) {
  const std::size_t cell = table.find_cell(id);
  // An id another handle has taken over stays mapped to that handle.
  if (cell != IdTable<OrderHandle>::kAbsent && table.cells[cell].value == handle) table.erase_cell(cell);
}

void scan_id_list(const OrderIndexes& indexes, const IdTable<SlotList>& table, std::int64_t id, Link next,
                  std::vector<OrderHandle>& out) {
  if (const SlotList* list = table.find(id)) append_list(indexes.entries, *list, next, out);
}

}  // namespace

// The index must not be empty. The order is placed before the tail whatever its sequence, so this
// suits only sequences below the tail's.
void link_sequence_before_tail(SequenceIndex& index, std::uint64_t sequence, OrderHandle handle) {
  const SequenceLink* links = index.links.data();
  std::uint32_t before = links[index.tail].prev;
  while (before != kNoSlot && links[before].sequence > sequence) before = links[before].prev;
  link_after(index, before, sequence, handle);
}

void add_index_slots(OrderIndexes& indexes, std::uint32_t slot) {
  // All three per-slot vectors grow together to slot + 1, so they share one slot numbering; the
  // new rows are default-constructed.
  const std::size_t size = std::size_t{slot} + 1;
  indexes.entries.resize(size);
  indexes.all_by_sequence.links.resize(size);
  indexes.active_by_sequence.links.resize(size);
}

void link_related_lists(OrderIndexes& indexes, std::uint32_t slot, const OrderIndexEntry& entry) {
  auto& entries = indexes.entries;
  // An order without an expiry, or with a negative parent or oco handle, is left out of that
  // index.
  if (entry.expiry) {
    append_to_list(entries, expiry_list_for_insert(indexes.by_expiry, *entry.expiry), slot, &IndexedSlot::expiry_prev,
                   &IndexedSlot::expiry_next);
  }
  if (entry.parent_handle >= 0) {
    append_to_list(entries, *indexes.by_parent.try_emplace(entry.parent_handle).first, slot, &IndexedSlot::parent_prev,
                   &IndexedSlot::parent_next);
  }
  if (entry.oco_handle >= 0) {
    append_to_list(entries, *indexes.by_oco.try_emplace(entry.oco_handle).first, slot, &IndexedSlot::oco_prev,
                   &IndexedSlot::oco_next);
  }
}

void unlink_related_lists(OrderIndexes& indexes, std::uint32_t slot, const OrderIndexEntry& entry) {
  auto& entries = indexes.entries;
  // The entry must carry the values used when linking; otherwise the order is sought under the
  // wrong key and stays linked.
  if (entry.expiry) unlink_expiry(entries, indexes.by_expiry, *entry.expiry, slot);
  if (entry.parent_handle >= 0) {
    unlink_keyed(entries, indexes.by_parent, entry.parent_handle, slot, &IndexedSlot::parent_prev,
                 &IndexedSlot::parent_next);
  }
  if (entry.oco_handle >= 0) {
    unlink_keyed(entries, indexes.by_oco, entry.oco_handle, slot, &IndexedSlot::oco_prev, &IndexedSlot::oco_next);
  }
}

void set_order_active(OrderIndexes& indexes, OrderHandle handle, bool active) {
  IndexedSlot* indexed = find_slot(indexes.entries, handle);
  // A stale handle or an unchanged flag does nothing, so repeated calls never link an order twice.
  if (indexed == nullptr || indexed->entry.active == active) return;
  indexed->entry.active = active;
  if (active) {
    link_active(indexes, indexed->entry.sequence, handle);
  } else {
    unlink_sequence(indexes.active_by_sequence, handle.slot);
  }
}

const OrderIndexEntry* find_order_entry(const OrderIndexes& indexes, OrderHandle handle) {
  const IndexedSlot* indexed = find_slot(indexes.entries, handle);
  return indexed == nullptr ? nullptr : &indexed->entry;
}

void append_expired_orders(const OrderIndexes& indexes, std::uint64_t bar, std::vector<OrderHandle>& out) {
  // Keys ascend, so the scan stops at the first bar past `bar`. Orders due on or before it come
  // out by bar, then in linking order.
  for (const ExpiryKey& key : indexes.by_expiry.keys) {
    if (key.expiry > bar) break;
    append_list(indexes.entries, key.list, &IndexedSlot::expiry_next, out);
  }
}

void scan_children(const OrderIndexes& indexes, std::int64_t parent_id, std::vector<OrderHandle>& out) {
  scan_id_list(indexes, indexes.by_parent, parent_id, &IndexedSlot::parent_next, out);
}

void scan_oco_group(const OrderIndexes& indexes, std::int64_t oco_id, std::vector<OrderHandle>& out) {
  scan_id_list(indexes, indexes.by_oco, oco_id, &IndexedSlot::oco_next, out);
}

void scan_all_orders(const OrderIndexes& indexes, std::vector<OrderHandle>& out) {
  append_live(indexes.all_by_sequence, out);
}

// Vector sizes and table capacities are kept; each entry is reset to its default.
void clear_order_indexes(OrderIndexes& indexes) {
  clear_sequence_index(indexes.all_by_sequence);
  clear_sequence_index(indexes.active_by_sequence);
  indexes.by_expiry.keys.clear();
  indexes.by_expiry.empty_keys = 0;
  indexes.by_parent.clear();
  indexes.by_oco.clear();
  for (IndexedSlot& slot : indexes.entries) slot = IndexedSlot{};
}

void register_order_ids_in_full(ExternalIdRegistry& registry, OrderHandle handle, std::span<const std::int64_t> ids) {
  auto& lists = registry.handle_to_ids;
  // The registry's lists grow on demand to cover the slot, with further_ids kept the same size.
  if (handle.slot >= lists.size()) {
    lists.resize(std::size_t{handle.slot} + 1);
    registry.further_ids.resize(lists.size());
  } else if (lists[handle.slot].present && lists[handle.slot].generation != handle.generation) {
    // One list per slot: ids still held by an earlier order of the slot are dropped first.
    unregister_order_ids(registry, OrderHandle{handle.slot, lists[handle.slot].generation});
  }
  RegisteredIds& own = lists[handle.slot];
  // Negative ids are skipped. If id 42 maps to {3, 0} and is registered for {7, 1}, it leaves slot
  // 3's list and maps to {7, 1}.
  for (const std::int64_t id : ids) {
    if (id < 0) continue;
    const auto [mapped, inserted] = registry.id_to_handle.try_emplace(id);
    if (!inserted && *mapped != handle) take_over_id(registry, *mapped, id);
    *mapped = handle;
    // The first id is held in the list itself; later ids go to further_ids, where duplicates are
    // skipped.
    if (!own.present) {
      own.first = id;
      own.generation = handle.generation;
      own.present = true;
    } else {
      add_further_id(registry, handle.slot, id);
    }
  }
}

void unregister_further_ids(ExternalIdRegistry& registry, OrderHandle handle) {
  // Only the further ids are released; the first id stays registered.
  std::vector<std::int64_t>& further = registry.further_ids[handle.slot];
  for (const std::int64_t id : further) release_id(registry.id_to_handle, id, handle);
  further.clear();
  registry.handle_to_ids[handle.slot].has_further = false;
}

std::vector<std::int64_t> order_ids_of(const ExternalIdRegistry& registry, OrderHandle handle) {
  std::vector<std::int64_t> ids;
  append_order_ids(registry, handle, ids);
  return ids;
}

void append_order_ids(const ExternalIdRegistry& registry, OrderHandle handle, std::vector<std::int64_t>& out) {
  if (const RegisteredIds* own = find_slot(registry.handle_to_ids, handle)) {
    // The first id comes before the further ids, in the order they were added.
    out.push_back(own->first);
    if (own->has_further) {
      const std::vector<std::int64_t>& further = registry.further_ids[handle.slot];
      out.insert(out.end(), further.begin(), further.end());
    }
  }
}

std::optional<OrderHandle> lookup_order_id(const ExternalIdRegistry& registry, std::int64_t id) {
  const OrderHandle* mapped = registry.id_to_handle.find(id);
  if (mapped == nullptr) return std::nullopt;
  return *mapped;
}

void clear_order_ids(ExternalIdRegistry& registry) {
  // Sizes and capacities are kept, so later registrations reuse them.
  registry.id_to_handle.clear();
  for (RegisteredIds& list : registry.handle_to_ids) list = RegisteredIds{};
  for (std::vector<std::int64_t>& further : registry.further_ids) further.clear();
}

}  // namespace corvane::engine
