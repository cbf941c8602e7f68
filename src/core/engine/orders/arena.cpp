/*
 * Builds order records from command rows or typed commands and inserts them into a slot arena. It
 * turns each insertion refusal into an error text and grows the slot vector together with the
 * index and external-id tables. It also finds live orders by external id and empties the arena
 * between runs. Each slot carries a generation that is bumped whenever the slot is emptied, so
 * handles to its earlier occupant go stale. A slot whose generation reaches kLastGeneration is
 * counted as retired and is never offered for reuse.
 */
#include "engine/orders/arena.hpp"

#include <limits>

#include "domain/error.hpp"

namespace corvane::engine {

namespace {

using domain::LegacyColumn;

constexpr const char* kSequenceExhaustedText = "native order sequence exhausted; rebuild the session";
constexpr const char* kLostInsertedOrderText = "arena lost freshly inserted order";

// The text comes from domain_error_text applied to a ResourceLimit of the given limit and name.
std::string resource_limit_text(std::uint64_t limit, const char* name) {
  return domain::domain_error_text(domain::ResourceLimit{limit, name});
}

// Retires a slot whose generation is exhausted; otherwise bumps it so older handles go stale.
// Returns whether the slot may be used again.
bool advance_generation(OrderArena& arena, OrderRecord& slot) {
  // A slot at kLastGeneration cannot be bumped without coming back to an old generation, so it is
  // retired instead.
  if (slot.generation == kLastGeneration) {
    retire_order_slot(arena);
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
  // A negative or zero effective bar is stored as 0.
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
  // Each code is narrowed to its field's byte as it stands, in or out of its table.
  record.side = domain::OrderSide{static_cast<std::int8_t>(code(LegacyColumn::side))};
  record.order_type = domain::OrderType{static_cast<std::uint8_t>(code(LegacyColumn::order_type))};
  record.tif = domain::TimeInForce{static_cast<std::uint8_t>(code(LegacyColumn::tif))};
  record.activation = domain::OrderActivation{static_cast<std::uint8_t>(code(LegacyColumn::activation))};
  // active and waiting start as opposites: only an immediate activation is active, and every other
  // code, including one outside the table, is waiting.
  record.active = record.activation == domain::OrderActivation::immediate;
  record.waiting = record.activation != domain::OrderActivation::immediate;
  record.state = OrderState::working;
  return record;
}

}  // namespace

OrderRecord order_from_command(std::span<const std::int64_t, 16> codes, std::span<const double, 3> values,
                               std::int64_t expiry) {
  // Codes are read by column index from the 16-wide row, and the values are taken in the order
  // qty, price, trigger price.
  return record_from_codes([codes](LegacyColumn column) { return codes[static_cast<std::size_t>(column)]; }, values[0],
                           values[1], values[2], expiry);
}

OrderRecord order_from_command(const domain::TypedCommand& command) {
  OrderRecord record;
  write_typed_order(record, command);
  return record;
}

std::unexpected<std::string> refused_insertion(const OrderArena& arena, InsertRefusal refusal) {
  switch (refusal) {
    case InsertRefusal::sequence_exhausted:
      return std::unexpected(std::string(kSequenceExhaustedText));
    case InsertRefusal::live_limit:
      return std::unexpected(resource_limit_text(arena.max_live_orders, "live orders"));
    case InsertRefusal::total_limit:
      return std::unexpected(resource_limit_text(arena.max_total_orders, "total orders"));
    case InsertRefusal::slot_limit:
      // The slot limit is reported as kLastGeneration.
      return std::unexpected(resource_limit_text(kLastGeneration, "arena slots"));
    case InsertRefusal::vacant_record:
      break;
  }
  // vacant_record, and any value outside the enum, end here with the lost-order text.
  return std::unexpected(std::string(kLostInsertedOrderText));
}

std::uint32_t append_order_slot(OrderArena& arena) {
  // The new slot's index is the vector's old size, narrowed to 32 bits.
  const auto slot = static_cast<std::uint32_t>(arena.slots.size());
  arena.slots.emplace_back();
  // The index and registry tables grow only when they are shorter than slot + 1, and further_ids
  // is kept the same length as handle_to_ids.
  if (slot >= arena.indexes.entries.size()) add_index_slots(arena.indexes, slot);
  ExternalIdRegistry& registry = arena.registry;
  if (slot >= registry.handle_to_ids.size()) {
    registry.handle_to_ids.resize(std::size_t{slot} + 1);
    registry.further_ids.resize(registry.handle_to_ids.size());
  }
  return slot;
}

std::expected<OrderHandle, std::string> insert_order(OrderArena& arena, const OrderRecord& record,
                                                     std::span<const std::int64_t> ids) {
  return insert_order_from(arena, record, ids);
}

void retire_order_slot(OrderArena& arena) {
  // Saturates at the maximum instead of wrapping to zero.
  if (arena.retired_slots != std::numeric_limits<std::uint64_t>::max()) ++arena.retired_slots;
}

std::optional<OrderHandle> find_live_order(const OrderArena& arena, std::int64_t order_id) {
  const auto handle = lookup_order_id(arena.registry, order_id);
  if (!handle) return std::nullopt;
  const OrderRecord* record = resolve_order(arena, *handle);
  // An id still in the registry whose record is neither active nor waiting is reported as not
  // found.
  if (record == nullptr || !(record->active || record->waiting)) return std::nullopt;
  return handle;
}

void reset_order_arena(OrderArena& arena) {
  // With no live orders, the slots and the free list are kept as they are, and only the counters
  // and tables below are cleared.
  if (arena.live_orders != 0) {
    arena.free_slots.clear();
    for (OrderRecord& slot : arena.slots) {
      const bool was_vacant = slot.state == OrderState::vacant;
      slot.state = OrderState::vacant;
      // Only slots that held a record get a new generation, so handles to them no longer resolve.
      if (!was_vacant) advance_generation(arena, slot);
    }
    // Ascending push order: the next insertion takes the highest free slot.
    for (std::size_t i = 0; i < arena.slots.size(); ++i) {
      // Slots left at kLastGeneration stay out of the free list, so they are never reused.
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
