#include "engine/orders/indexes.hpp"

#include <algorithm>

namespace corvane::engine {

namespace {

using Link = std::uint32_t IndexedSlot::*;

// The per-slot record (index entry or id list) that the handle names, or null when that slot
// holds nothing for this handle.
template <class Slots>
auto find_slot(Slots& slots, OrderHandle handle) -> decltype(&slots[0]) {
  if (handle.slot >= slots.size()) return nullptr;
  auto& slot = slots[handle.slot];
  if (!slot.present || slot.generation != handle.generation) return nullptr;
  return &slot;
}

void append_to_list(std::vector<IndexedSlot>& entries, SlotList& list, std::uint32_t slot, Link prev, Link next) {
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
bool unlink_from_list(std::vector<IndexedSlot>& entries, SlotList& list, std::uint32_t slot, Link prev, Link next) {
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

void unlink_keyed(std::vector<IndexedSlot>& entries, IdTable<SlotList>& table, std::int64_t key, std::uint32_t slot,
                  Link prev, Link next) {
  const std::size_t cell = table.find_cell(key);
  if (cell == IdTable<SlotList>::kAbsent) return;
  if (unlink_from_list(entries, table.cells[cell].value, slot, prev, next)) table.erase_cell(cell);
}

constexpr std::size_t kCompactionFloor = 8;

constexpr std::size_t kFirstCapacity = 16;
constexpr OrderHandle kRemoved{kNoSlot, 0};

bool is_removed(OrderHandle handle) { return handle.slot == kNoSlot; }

// Drops the removed members in one in-place pass, keeping the order of the others.
void compact(SequenceIndex& index) {
  auto& sequences = index.sequences;
  auto& handles = index.handles;
  std::size_t kept = 0;
  for (std::size_t i = index.first; i < handles.size(); ++i) {
    if (is_removed(handles[i])) continue;
    sequences[kept] = sequences[i];
    handles[kept] = handles[i];
    ++kept;
  }
  sequences.resize(kept);
  handles.resize(kept);
  index.first = 0;
  index.removed = 0;
}

void append_member(SequenceIndex& index, std::uint64_t sequence, OrderHandle handle) {
  auto& handles = index.handles;
  if (handles.size() == handles.capacity()) {
    // Full: reclaim the removed members when they are a fair share, otherwise grow.
    if (index.removed > 0 && index.removed * 4 >= handles.size()) {
      compact(index);
    } else if (handles.empty()) {
      index.sequences.reserve(kFirstCapacity);
      handles.reserve(kFirstCapacity);
    }
  }
  index.sequences.push_back(sequence);
  handles.push_back(handle);
}

std::size_t sequence_position(const SequenceIndex& index, std::uint64_t sequence) {
  const auto begin = index.sequences.begin();
  return static_cast<std::size_t>(
      std::lower_bound(begin + static_cast<std::ptrdiff_t>(index.first), index.sequences.end(), sequence) - begin);
}

void take_removed(SequenceIndex& index, std::size_t at, std::uint64_t sequence, OrderHandle handle) {
  index.sequences[at] = sequence;
  index.handles[at] = handle;
  --index.removed;
}

// index[sequence] = handle.
void put_sequence(SequenceIndex& index, std::uint64_t sequence, OrderHandle handle) {
  auto& sequences = index.sequences;
  auto& handles = index.handles;
  if (handles.empty() || sequences.back() < sequence) {
    append_member(index, sequence, handle);
    return;
  }
  if (index.first > 0 && sequence < sequences[index.first]) {
    // Before every live member: the removed member just before them takes it.
    take_removed(index, --index.first, sequence, handle);
    return;
  }
  std::size_t at = sequence_position(index, sequence);  // not the end: the last sequence is not smaller
  if (sequences[at] == sequence) {
    if (is_removed(handles[at])) --index.removed;
    handles[at] = handle;
    return;
  }
  // A removed neighbour lies between the same live members, so it can take the new one in place.
  if (at > index.first && is_removed(handles[at - 1])) {
    take_removed(index, at - 1, sequence, handle);
    return;
  }
  if (is_removed(handles[at])) {
    take_removed(index, at, sequence, handle);
    return;
  }
  if (handles.size() == handles.capacity() && index.removed * 4 >= handles.size()) {
    compact(index);
    at = sequence_position(index, sequence);
  }
  sequences.insert(sequences.begin() + static_cast<std::ptrdiff_t>(at), sequence);
  handles.insert(handles.begin() + static_cast<std::ptrdiff_t>(at), handle);
}

void erase_sequence(SequenceIndex& index, std::uint64_t sequence) {
  auto& sequences = index.sequences;
  auto& handles = index.handles;
  if (handles.empty()) return;
  // Orders mostly leave from either end: the oldest fill first, the newest are canceled.
  const std::size_t at = sequences[index.first] == sequence ? index.first
                         : sequences.back() == sequence     ? handles.size() - 1
                                                            : sequence_position(index, sequence);
  if (at == handles.size() || sequences[at] != sequence || is_removed(handles[at])) return;
  handles[at] = kRemoved;
  ++index.removed;
  while (!handles.empty() && is_removed(handles.back())) {
    handles.pop_back();
    sequences.pop_back();
    --index.removed;
  }
  if (handles.size() == index.removed) {
    // Nothing live is left: start over at the front.
    handles.clear();
    sequences.clear();
    index.first = 0;
    index.removed = 0;
    return;
  }
  while (is_removed(handles[index.first])) ++index.first;
  if (index.removed - index.first >= kCompactionFloor && index.removed * 2 > handles.size()) compact(index);
}

bool is_empty_key(const ExpiryKey& key) { return key.list.head == kNoSlot; }

void compact(ExpiryIndex& index) {
  std::erase_if(index.keys, is_empty_key);
  index.empty_keys = 0;
}

std::vector<ExpiryKey>::iterator expiry_position(ExpiryIndex& index, std::uint32_t expiry) {
  return std::lower_bound(index.keys.begin(), index.keys.end(), expiry,
                          [](const ExpiryKey& key, std::uint32_t bar) { return key.expiry < bar; });
}

// The list of an expiry bar, about to receive an order (so never counted as empty).
SlotList& expiry_list_for_insert(ExpiryIndex& index, std::uint32_t expiry) {
  auto& keys = index.keys;
  if (keys.empty() || keys.back().expiry < expiry) {
    if (keys.size() == keys.capacity() && index.empty_keys > 0) compact(index);
    keys.push_back(ExpiryKey{expiry, SlotList{}});
    return keys.back().list;
  }
  auto at = expiry_position(index, expiry);  // not the end: the last key is not smaller
  if (at->expiry == expiry) {
    if (is_empty_key(*at)) --index.empty_keys;
    return at->list;
  }
  // An empty neighbour lies between the same bars, so it can be renamed in place.
  if (at != keys.begin() && is_empty_key(*(at - 1))) {
    --at;
  } else if (!is_empty_key(*at)) {
    if (keys.size() == keys.capacity() && index.empty_keys > 0) {
      compact(index);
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
  if (at == keys.end() || at->expiry != expiry || is_empty_key(*at)) return;
  if (!unlink_from_list(entries, at->list, slot, &IndexedSlot::expiry_prev, &IndexedSlot::expiry_next)) return;
  ++index.empty_keys;
  while (!keys.empty() && is_empty_key(keys.back())) {
    keys.pop_back();
    --index.empty_keys;
  }
  if (index.empty_keys >= kCompactionFloor && index.empty_keys * 2 > keys.size()) compact(index);
}

void append_list(const std::vector<IndexedSlot>& entries, const SlotList& list, Link next,
                 std::vector<OrderHandle>& out) {
  for (std::uint32_t slot = list.head; slot != kNoSlot; slot = entries[slot].*next) {
    out.push_back(OrderHandle{slot, entries[slot].generation});
  }
}

void append_live(const SequenceIndex& index, std::vector<OrderHandle>& out) {
  const auto& handles = index.handles;
  const auto from = handles.begin() + static_cast<std::ptrdiff_t>(index.first);
  if (index.removed == index.first) {
    // No removed member among the live ones: one block copy.
    out.insert(out.end(), from, handles.end());
    return;
  }
  for (auto it = from; it != handles.end(); ++it) {
    if (!is_removed(*it)) out.push_back(*it);
  }
}

void scan_id_list(const OrderIndexes& indexes, const IdTable<SlotList>& table, std::int64_t id, Link next,
                  std::vector<OrderHandle>& out) {
  if (const SlotList* list = table.find(id)) append_list(indexes.entries, *list, next, out);
}

}  // namespace

void index_order(OrderIndexes& indexes, OrderHandle handle, const OrderIndexEntry& entry) {
  auto& entries = indexes.entries;
  if (handle.slot >= entries.size()) {
    entries.resize(std::size_t{handle.slot} + 1);
  } else if (entries[handle.slot].present) {
    // The slot links can hold one order only: drop whatever the slot still indexes.
    unindex_order(indexes, OrderHandle{handle.slot, entries[handle.slot].generation});
  }
  const std::uint32_t slot = handle.slot;
  put_sequence(indexes.all_by_sequence, entry.sequence, handle);
  if (entry.active) put_sequence(indexes.active_by_sequence, entry.sequence, handle);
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
  entries[slot].present = true;
  entries[slot].generation = handle.generation;
  entries[slot].entry = entry;
}

void unindex_order(OrderIndexes& indexes, OrderHandle handle) {
  auto& entries = indexes.entries;
  IndexedSlot* indexed = find_slot(entries, handle);
  if (indexed == nullptr) return;
  indexed->present = false;
  const OrderIndexEntry& entry = indexed->entry;
  erase_sequence(indexes.all_by_sequence, entry.sequence);
  if (entry.active) erase_sequence(indexes.active_by_sequence, entry.sequence);
  if (entry.expiry) unlink_expiry(entries, indexes.by_expiry, *entry.expiry, handle.slot);
  if (entry.parent_handle >= 0) {
    unlink_keyed(entries, indexes.by_parent, entry.parent_handle, handle.slot, &IndexedSlot::parent_prev,
                 &IndexedSlot::parent_next);
  }
  if (entry.oco_handle >= 0) {
    unlink_keyed(entries, indexes.by_oco, entry.oco_handle, handle.slot, &IndexedSlot::oco_prev,
                 &IndexedSlot::oco_next);
  }
}

void set_order_active(OrderIndexes& indexes, OrderHandle handle, bool active) {
  IndexedSlot* indexed = find_slot(indexes.entries, handle);
  if (indexed == nullptr || indexed->entry.active == active) return;
  indexed->entry.active = active;
  if (active) {
    put_sequence(indexes.active_by_sequence, indexed->entry.sequence, handle);
  } else {
    erase_sequence(indexes.active_by_sequence, indexed->entry.sequence);
  }
}

const OrderIndexEntry* find_order_entry(const OrderIndexes& indexes, OrderHandle handle) {
  const IndexedSlot* indexed = find_slot(indexes.entries, handle);
  return indexed == nullptr ? nullptr : &indexed->entry;
}

void append_expired_orders(const OrderIndexes& indexes, std::uint64_t bar, std::vector<OrderHandle>& out) {
  for (const ExpiryKey& key : indexes.by_expiry.keys) {
    if (key.expiry > bar) break;
    append_list(indexes.entries, key.list, &IndexedSlot::expiry_next, out);
  }
}

void append_live_orders(const SequenceIndex& index, std::vector<OrderHandle>& out) { append_live(index, out); }

void scan_children(const OrderIndexes& indexes, std::int64_t parent_id, std::vector<OrderHandle>& out) {
  scan_id_list(indexes, indexes.by_parent, parent_id, &IndexedSlot::parent_next, out);
}

void scan_oco_group(const OrderIndexes& indexes, std::int64_t oco_id, std::vector<OrderHandle>& out) {
  scan_id_list(indexes, indexes.by_oco, oco_id, &IndexedSlot::oco_next, out);
}

void scan_all_orders(const OrderIndexes& indexes, std::vector<OrderHandle>& out) {
  append_live(indexes.all_by_sequence, out);
}

void clear_order_indexes(OrderIndexes& indexes) {
  for (SequenceIndex* index : {&indexes.all_by_sequence, &indexes.active_by_sequence}) {
    index->sequences.clear();
    index->handles.clear();
    index->first = 0;
    index->removed = 0;
  }
  indexes.by_expiry.keys.clear();
  indexes.by_expiry.empty_keys = 0;
  indexes.by_parent.clear();
  indexes.by_oco.clear();
  for (IndexedSlot& slot : indexes.entries) slot = IndexedSlot{};
}

void register_order_ids(ExternalIdRegistry& registry, OrderHandle handle, std::span<const std::int64_t> ids) {
  auto& lists = registry.handle_to_ids;
  if (handle.slot >= lists.size()) {
    lists.resize(std::size_t{handle.slot} + 1);
  } else if (lists[handle.slot].present && lists[handle.slot].generation != handle.generation) {
    // One list per slot: ids still held by an earlier order of the slot are dropped first.
    unregister_order_ids(registry, OrderHandle{handle.slot, lists[handle.slot].generation});
  }
  for (const std::int64_t id : ids) {
    if (id < 0) continue;
    const auto [mapped, inserted] = registry.id_to_handle.try_emplace(id);
    if (inserted) {
      *mapped = handle;
    } else if (*mapped != handle) {
      if (RegisteredIds* former = find_slot(lists, *mapped)) {
        std::erase(former->ids, id);
        if (former->ids.empty()) former->present = false;
      }
      *mapped = handle;
    }
    RegisteredIds& own = lists[handle.slot];
    if (!own.present) {
      own.present = true;
      own.generation = handle.generation;
      own.ids.clear();
    }
    if (std::find(own.ids.begin(), own.ids.end(), id) == own.ids.end()) own.ids.push_back(id);
  }
}

void unregister_order_ids(ExternalIdRegistry& registry, OrderHandle handle) {
  RegisteredIds* own = find_slot(registry.handle_to_ids, handle);
  if (own == nullptr) return;
  for (const std::int64_t id : own->ids) {
    const std::size_t cell = registry.id_to_handle.find_cell(id);
    if (cell != IdTable<OrderHandle>::kAbsent && registry.id_to_handle.cells[cell].value == handle) {
      registry.id_to_handle.erase_cell(cell);
    }
  }
  own->ids.clear();
  own->present = false;
}

std::vector<std::int64_t> order_ids_of(const ExternalIdRegistry& registry, OrderHandle handle) {
  std::vector<std::int64_t> ids;
  append_order_ids(registry, handle, ids);
  return ids;
}

void append_order_ids(const ExternalIdRegistry& registry, OrderHandle handle, std::vector<std::int64_t>& out) {
  if (const RegisteredIds* own = find_slot(registry.handle_to_ids, handle)) {
    out.insert(out.end(), own->ids.begin(), own->ids.end());
  }
}

std::optional<OrderHandle> lookup_order_id(const ExternalIdRegistry& registry, std::int64_t id) {
  const OrderHandle* mapped = registry.id_to_handle.find(id);
  if (mapped == nullptr) return std::nullopt;
  return *mapped;
}

void clear_order_ids(ExternalIdRegistry& registry) {
  registry.id_to_handle.clear();
  for (RegisteredIds& list : registry.handle_to_ids) {
    list.ids.clear();
    list.present = false;
  }
}

}  // namespace corvane::engine
