#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/commands.hpp"
#include "engine/orders/handle.hpp"
#include "engine/orders/indexes.hpp"

namespace corvane::engine {

enum class OrderState : std::uint8_t { working = 0, triggered = 1, vacant = 2 };

// One arena slot. generation belongs to the slot, not to the order held in it.
struct OrderRecord {
  std::int64_t effective_bar = 0;
  std::int64_t order_handle = -1;
  double qty = 0.0;
  double price = 0.0;
  double trigger_price = 0.0;
  std::int64_t parent_handle = -1;
  std::int64_t group_handle = -1;
  std::int64_t oco_handle = -1;
  std::int64_t expiry = -1;
  std::uint64_t sequence = 0;
  std::uint32_t symbol = 0;
  bool reduce_only = false;
  std::int8_t side = 1;
  std::uint8_t order_type = 0;
  std::uint8_t tif = 0;
  std::uint8_t activation = 0;
  bool active = true;
  bool waiting = false;
  OrderState state = OrderState::working;
  std::uint32_t generation = 0;
};

inline constexpr std::uint64_t kMaxLiveOrders = 1000000;
inline constexpr std::uint64_t kMaxTotalOrders = 10000000;
inline constexpr std::uint32_t kLastGeneration = 0xFFFFFFFFu;

// The working orders of one session with their indexes and caller id registry, which every
// insertion and removal keeps in step. The limits are fixed at construction.
struct OrderArena {
  std::vector<OrderRecord> slots;
  std::vector<std::uint32_t> free_slots;
  std::uint64_t live_orders = 0;
  std::uint64_t total_orders = 0;
  std::uint64_t max_live_orders = kMaxLiveOrders;
  std::uint64_t max_total_orders = kMaxTotalOrders;
  std::uint64_t live_high_water = 0;
  std::uint64_t retired_slots = 0;
  std::uint64_t next_order_sequence = 0;
  std::uint64_t terminal_orders_removed = 0;
  OrderIndexes indexes;
  ExternalIdRegistry registry;
};

// Builds an order record from one checked 16-column command row, its qty, price and trigger_price,
// and its expiry (negative for none).
OrderRecord order_from_command(std::span<const std::int64_t, 16> codes, std::span<const double, 3> values,
                               std::int64_t expiry);
// The same record straight from a typed command, read as its 16-column row would be.
OrderRecord order_from_command(const domain::TypedCommand& command);

// Inserts an order, indexes it and registers it under `ids` (negative ids skipped). Fails with a
// message when the sequence is exhausted or a limit is reached; the sequence number is used up
// even then.
std::expected<OrderHandle, std::string> insert_order(OrderArena& arena, const OrderRecord& record,
                                                     std::span<const std::int64_t> ids);
// The same for the order of a checked typed command, written straight into its slot: the slot ends
// as inserting order_from_command(command) would leave it, without a record built and copied first.
std::expected<OrderHandle, std::string> insert_order(OrderArena& arena, const domain::TypedCommand& command,
                                                     std::span<const std::int64_t> ids);

// The record a handle names while it resolves (slot in range, same generation, not vacant), else
// null. Inline: the step resolves every scanned handle, several times per order and bar.
inline const OrderRecord* resolve_order(const OrderArena& arena, OrderHandle handle) {
  if (handle.slot >= arena.slots.size()) return nullptr;
  const OrderRecord& slot = arena.slots[handle.slot];
  if (slot.generation != handle.generation || slot.state == OrderState::vacant) return nullptr;
  return &slot;
}
inline OrderRecord* resolve_order(OrderArena& arena, OrderHandle handle) {
  return const_cast<OrderRecord*>(resolve_order(static_cast<const OrderArena&>(arena), handle));
}

// Vacates the slot of an order that resolves (`slot` is its record), freeing the slot unless its
// generations are used up, and drops the order from the indexes and the id registry.
void vacate_order(OrderArena& arena, OrderHandle handle, OrderRecord& slot);

// Removes the order the handle names and returns it as it was; nothing for a stale handle. Inline,
// so that a caller that drops the former record does not pay for its copy.
inline std::optional<OrderRecord> remove_order(OrderArena& arena, OrderHandle handle) {
  OrderRecord* slot = resolve_order(arena, handle);
  if (slot == nullptr) return std::nullopt;
  std::optional<OrderRecord> former(std::in_place, *slot);
  vacate_order(arena, handle, *slot);
  return former;
}

// The working order registered under a caller id, when it resolves and is active or waiting.
std::optional<OrderHandle> find_live_order(const OrderArena& arena, std::int64_t order_id);

// Returns the arena to its created state as to orders and counters; slots stay allocated and
// every handle taken before the reset stops resolving.
void reset_order_arena(OrderArena& arena);

}  // namespace corvane::engine
