#include "engine/orders/arena.hpp"

#include <limits>

#include "domain/error.hpp"

namespace corvane::engine {

namespace {

using domain::LegacyColumn;

constexpr const char* kSequenceExhaustedText = "native order sequence exhausted; rebuild the session";
constexpr const char* kLostInsertedOrderText = "arena lost freshly inserted order";
constexpr std::uint64_t kMaxSlotCount = std::uint64_t{1} << 32;

std::string resource_limit_text(std::uint64_t limit, const char* name) {
  return domain::domain_error_text(domain::ResourceLimit{limit, name});
}

// Retires a slot whose generation is exhausted; otherwise bumps it so older handles go stale.
// Returns whether the slot may be used again.
bool advance_generation(OrderArena& arena, OrderRecord& slot) {
  if (slot.generation == kLastGeneration) {
    if (arena.retired_slots != std::numeric_limits<std::uint64_t>::max()) ++arena.retired_slots;
    return false;
  }
  ++slot.generation;
  return true;
}

// An order record from the codes of a command row (read through `code`), its three values and expiry.
template <class Code>
OrderRecord record_from_codes(Code code, double qty, double price, double trigger_price, std::int64_t expiry) {
  OrderRecord record;
  const std::int64_t effective_bar = code(LegacyColumn::effective_bar);
  record.effective_bar = effective_bar > 0 ? effective_bar : 0;
  record.order_handle = code(LegacyColumn::order_handle);
  record.qty = qty;
  record.price = price;
  record.trigger_price = trigger_price;
  record.parent_handle = code(LegacyColumn::parent_handle);
  record.group_handle = code(LegacyColumn::group_handle);
  record.oco_handle = code(LegacyColumn::oco_handle);
  record.expiry = expiry;
  record.sequence = 0;
  record.symbol = static_cast<std::uint32_t>(code(LegacyColumn::symbol_id));
  record.reduce_only = code(LegacyColumn::reduce_only) != 0;
  record.side = static_cast<std::int8_t>(code(LegacyColumn::side));
  record.order_type = static_cast<std::uint8_t>(code(LegacyColumn::order_type));
  record.tif = static_cast<std::uint8_t>(code(LegacyColumn::tif));
  record.activation = static_cast<std::uint8_t>(code(LegacyColumn::activation));
  record.active = record.activation == 0;
  record.waiting = record.activation != 0;
  record.state = OrderState::working;
  return record;
}

// Writes every field of the order of a typed command into a record but its slot's generation and
// the sequence, with the values its 16-column row would give (absent side, tif and activation 0,
// absent order type -1 and absent symbol -1 narrowed to the field, absent expiry -1).
void write_typed_order(OrderRecord& record, const domain::TypedCommand& command) {
  record.effective_bar = command.effective_bar;
  record.order_handle = command.order_handle;
  record.qty = command.qty;
  record.price = command.price;
  record.trigger_price = command.trigger_price;
  record.parent_handle = command.parent_handle;
  record.group_handle = command.group_handle;
  record.oco_handle = command.oco_handle;
  record.expiry = domain::legacy_expiry(command);
  record.symbol = command.symbol_id ? *command.symbol_id : static_cast<std::uint32_t>(-1);
  record.reduce_only = command.reduce_only;
  record.side = command.side == domain::kNoSide ? 0 : command.side;
  // An absent type (kAbsentCode) is already what -1 narrows to.
  record.order_type = command.order_type;
  record.tif = command.tif == domain::kAbsentCode ? 0 : command.tif;
  record.activation = command.activation == domain::kAbsentCode ? 0 : command.activation;
  record.active = record.activation == 0;
  record.waiting = record.activation != 0;
  record.state = OrderState::working;
}

// The two sources of an insertion: a whole record, which may be refused, or a typed command, which
// always describes a working order.
bool refused_record(const OrderRecord& record) { return record.state == OrderState::vacant; }
bool refused_record(const domain::TypedCommand&) { return false; }
void write_record(OrderRecord& slot, const OrderRecord& record) {
  const std::uint32_t generation = slot.generation;
  slot = record;
  slot.generation = generation;
}
void write_record(OrderRecord& slot, const domain::TypedCommand& command) { write_typed_order(slot, command); }

// Inlined into each insert_order, which then makes one call less per order.
template <class Source>
[[gnu::always_inline]] inline std::expected<OrderHandle, std::string> insert_from(OrderArena& arena, const Source& source,
                                                    std::span<const std::int64_t> ids) {
  if (arena.next_order_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(std::string(kSequenceExhaustedText));
  }
  const std::uint64_t sequence = arena.next_order_sequence++;
  if (arena.live_orders >= arena.max_live_orders) {
    return std::unexpected(resource_limit_text(arena.max_live_orders, "live orders"));
  }
  if (arena.total_orders >= arena.max_total_orders) {
    return std::unexpected(resource_limit_text(arena.max_total_orders, "total orders"));
  }
  const bool reuse = !arena.free_slots.empty();
  if (!reuse && arena.slots.size() >= kMaxSlotCount) {
    return std::unexpected(resource_limit_text(kLastGeneration, "arena slots"));
  }
  if (refused_record(source)) {
    // Stored, it would not resolve: refuse it and leave the slots as they were, with no counter moved
    // but the sequence.
    return std::unexpected(std::string(kLostInsertedOrderText));
  }
  std::uint32_t slot_index = 0;
  if (reuse) {
    slot_index = arena.free_slots.back();
    arena.free_slots.pop_back();
  } else {
    slot_index = static_cast<std::uint32_t>(arena.slots.size());
    arena.slots.emplace_back();
  }
  // The record is written in place: a freed slot keeps its generation, a new one starts at 0.
  OrderRecord& stored = arena.slots[slot_index];
  write_record(stored, source);
  stored.sequence = sequence;
  ++arena.total_orders;
  ++arena.live_orders;
  if (arena.live_orders > arena.live_high_water) arena.live_high_water = arena.live_orders;

  const OrderHandle handle{slot_index, stored.generation};
  OrderIndexEntry entry;
  if (stored.expiry >= 0) entry.expiry = static_cast<std::uint32_t>(stored.expiry);
  entry.sequence = sequence;
  entry.parent_handle = stored.parent_handle;
  entry.oco_handle = stored.oco_handle;
  entry.symbol = stored.symbol;
  entry.active = stored.active;
  index_order(arena.indexes, handle, entry);
  register_order_ids(arena.registry, handle, ids);
  return handle;
}

}  // namespace

OrderRecord order_from_command(std::span<const std::int64_t, 16> codes, std::span<const double, 3> values,
                               std::int64_t expiry) {
  return record_from_codes([codes](LegacyColumn column) { return codes[static_cast<std::size_t>(column)]; }, values[0],
                           values[1], values[2], expiry);
}

OrderRecord order_from_command(const domain::TypedCommand& command) {
  OrderRecord record;
  write_typed_order(record, command);
  return record;
}

std::expected<OrderHandle, std::string> insert_order(OrderArena& arena, const OrderRecord& record,
                                                     std::span<const std::int64_t> ids) {
  return insert_from(arena, record, ids);
}

std::expected<OrderHandle, std::string> insert_order(OrderArena& arena, const domain::TypedCommand& command,
                                                     std::span<const std::int64_t> ids) {
  return insert_from(arena, command, ids);
}

void vacate_order(OrderArena& arena, OrderHandle handle, OrderRecord& slot) {
  slot.state = OrderState::vacant;
  if (advance_generation(arena, slot)) arena.free_slots.push_back(handle.slot);
  if (arena.live_orders > 0) --arena.live_orders;
  unindex_indexed_order(arena.indexes, handle);
  unregister_slot_ids(arena.registry, handle);
  ++arena.terminal_orders_removed;
}

std::optional<OrderHandle> find_live_order(const OrderArena& arena, std::int64_t order_id) {
  const auto handle = lookup_order_id(arena.registry, order_id);
  if (!handle) return std::nullopt;
  const OrderRecord* record = resolve_order(arena, *handle);
  if (record == nullptr || !(record->active || record->waiting)) return std::nullopt;
  return handle;
}

void reset_order_arena(OrderArena& arena) {
  if (arena.live_orders != 0) {
    arena.free_slots.clear();
    for (OrderRecord& slot : arena.slots) {
      const bool was_vacant = slot.state == OrderState::vacant;
      slot.state = OrderState::vacant;
      if (!was_vacant) advance_generation(arena, slot);
    }
    // Ascending push order: the next insertion takes the highest free slot.
    for (std::size_t i = 0; i < arena.slots.size(); ++i) {
      if (arena.slots[i].generation != kLastGeneration) arena.free_slots.push_back(static_cast<std::uint32_t>(i));
    }
    arena.live_orders = 0;
  }
  arena.total_orders = 0;
  arena.live_high_water = 0;
  clear_order_ids(arena.registry);
  clear_order_indexes(arena.indexes);
  arena.next_order_sequence = 0;
  arena.terminal_orders_removed = 0;
}

}  // namespace corvane::engine
