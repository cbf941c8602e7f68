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

template <class Map>
void unlink_keyed(std::vector<IndexedSlot>& entries, Map& map, typename Map::key_type key, std::uint32_t slot,
                  Link prev, Link next) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  if (unlink_from_list(entries, it->second, slot, prev, next)) map.erase(it);
}

void append_list(const std::vector<IndexedSlot>& entries, const SlotList& list, Link next,
                 std::vector<OrderHandle>& out) {
  for (std::uint32_t slot = list.head; slot != kNoSlot; slot = entries[slot].*next) {
    out.push_back(OrderHandle{slot, entries[slot].generation});
  }
}

void scan_id_list(const OrderIndexes& indexes, const IdListMap& map, std::int64_t id, Link next,
                  std::vector<OrderHandle>& out) {
  const auto it = map.find(id);
  if (it != map.end()) append_list(indexes.entries, it->second, next, out);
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
  indexes.all_by_sequence[entry.sequence] = handle;
  if (entry.active) indexes.active_by_sequence[entry.sequence] = handle;
  if (entry.expiry) {
    append_to_list(entries, indexes.by_expiry[*entry.expiry], slot, &IndexedSlot::expiry_prev,
                   &IndexedSlot::expiry_next);
  }
  if (entry.parent_handle >= 0) {
    append_to_list(entries, indexes.by_parent[entry.parent_handle], slot, &IndexedSlot::parent_prev,
                   &IndexedSlot::parent_next);
  }
  if (entry.oco_handle >= 0) {
    append_to_list(entries, indexes.by_oco[entry.oco_handle], slot, &IndexedSlot::oco_prev, &IndexedSlot::oco_next);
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
  indexes.all_by_sequence.erase(entry.sequence);
  if (entry.active) indexes.active_by_sequence.erase(entry.sequence);
  if (entry.expiry) {
    unlink_keyed(entries, indexes.by_expiry, *entry.expiry, handle.slot, &IndexedSlot::expiry_prev,
                 &IndexedSlot::expiry_next);
  }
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
    indexes.active_by_sequence[indexed->entry.sequence] = handle;
  } else {
    indexes.active_by_sequence.erase(indexed->entry.sequence);
  }
}

const OrderIndexEntry* find_order_entry(const OrderIndexes& indexes, OrderHandle handle) {
  const IndexedSlot* indexed = find_slot(indexes.entries, handle);
  return indexed == nullptr ? nullptr : &indexed->entry;
}

void scan_expired_orders(const OrderIndexes& indexes, std::uint64_t bar, std::vector<OrderHandle>& out) {
  for (const auto& [expiry, list] : indexes.by_expiry) {
    if (expiry > bar) break;
    append_list(indexes.entries, list, &IndexedSlot::expiry_next, out);
  }
}

void scan_active_orders(const OrderIndexes& indexes, std::vector<OrderHandle>& out) {
  for (const auto& [sequence, handle] : indexes.active_by_sequence) out.push_back(handle);
}

void scan_children(const OrderIndexes& indexes, std::int64_t parent_id, std::vector<OrderHandle>& out) {
  scan_id_list(indexes, indexes.by_parent, parent_id, &IndexedSlot::parent_next, out);
}

void scan_oco_group(const OrderIndexes& indexes, std::int64_t oco_id, std::vector<OrderHandle>& out) {
  scan_id_list(indexes, indexes.by_oco, oco_id, &IndexedSlot::oco_next, out);
}

void scan_all_orders(const OrderIndexes& indexes, std::vector<OrderHandle>& out) {
  for (const auto& [sequence, handle] : indexes.all_by_sequence) out.push_back(handle);
}

void clear_order_indexes(OrderIndexes& indexes) {
  indexes.all_by_sequence.clear();
  indexes.active_by_sequence.clear();
  indexes.by_expiry.clear();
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
    const auto [it, inserted] = registry.id_to_handle.try_emplace(id, handle);
    if (!inserted && it->second != handle) {
      if (RegisteredIds* former = find_slot(lists, it->second)) {
        std::erase(former->ids, id);
        if (former->ids.empty()) former->present = false;
      }
      it->second = handle;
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
    const auto it = registry.id_to_handle.find(id);
    if (it != registry.id_to_handle.end() && it->second == handle) registry.id_to_handle.erase(it);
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
  const auto it = registry.id_to_handle.find(id);
  if (it == registry.id_to_handle.end()) return std::nullopt;
  return it->second;
}

void clear_order_ids(ExternalIdRegistry& registry) {
  registry.id_to_handle.clear();
  for (RegisteredIds& list : registry.handle_to_ids) {
    list.ids.clear();
    list.present = false;
  }
}

}  // namespace corvane::engine
