#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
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
  domain::OrderSide side = domain::OrderSide::buy;
  domain::OrderType order_type = domain::OrderType::market;
  domain::TimeInForce tif = domain::TimeInForce::gtc;
  domain::OrderActivation activation = domain::OrderActivation::immediate;
  bool active = true;
  bool waiting = false;
  OrderState state = OrderState::working;
  std::uint32_t generation = 0;
};

// The record's size and field offsets are pinned: a code made wider would grow every slot that the
// step scans.
static_assert(sizeof(OrderRecord) == 96 && offsetof(OrderRecord, side) == 85 &&
              offsetof(OrderRecord, order_type) == 86 && offsetof(OrderRecord, tif) == 87 &&
              offsetof(OrderRecord, activation) == 88 && offsetof(OrderRecord, generation) == 92);

inline constexpr std::uint64_t kMaxLiveOrders = 1000000;
inline constexpr std::uint64_t kMaxTotalOrders = 10000000;
inline constexpr std::uint32_t kLastGeneration = 0xFFFFFFFFu;
// Slot indexes are 32 bits wide.
inline constexpr std::uint64_t kMaxSlotCount = std::uint64_t{1} << 32;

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

// Writes every field of the order of a typed command into a record but its slot's generation and
// the sequence, with the values its 16-column row would give (absent side, tif and activation 0,
// absent order type -1 and absent symbol -1 narrowed to the field, absent expiry -1).
[[gnu::always_inline]] inline void write_typed_order(OrderRecord& record, const domain::TypedCommand& command) {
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
  // An absent side is held as the code 0 its row would carry.
  record.side = command.side == domain::kNoSide ? domain::OrderSide{0} : command.side;
  // An absent type (kNoOrderType) is already what -1 narrows to.
  record.order_type = command.order_type;
  record.tif = command.tif == domain::kNoTimeInForce ? domain::TimeInForce::gtc : command.tif;
  record.activation =
      command.activation == domain::kNoActivation ? domain::OrderActivation::immediate : command.activation;
  record.active = record.activation == domain::OrderActivation::immediate;
  record.waiting = record.activation != domain::OrderActivation::immediate;
  record.state = OrderState::working;
}

// Why an insertion is refused.
enum class InsertRefusal : std::uint8_t {
  sequence_exhausted = 0,
  live_limit = 1,
  total_limit = 2,
  slot_limit = 3,
  vacant_record = 4,
};

// The failure insert_order returns for a refusal, its message naming the arena's limit.
[[gnu::cold]] std::unexpected<std::string> refused_insertion(const OrderArena& arena, InsertRefusal refusal);
// Appends a slot for a new order when none is free, with its rows in the indexes and the id registry,
// so that a slot of the arena always has them. Out of line: it runs only while the arena grows.
std::uint32_t append_order_slot(OrderArena& arena);

// The two sources of an insertion: a whole record, which may be refused, or a typed command, which
// always describes a working order.
[[gnu::always_inline]] inline bool refused_record(const OrderRecord& record) {
  return record.state == OrderState::vacant;
}
[[gnu::always_inline]] inline bool refused_record(const domain::TypedCommand&) { return false; }
[[gnu::always_inline]] inline void write_record(OrderRecord& slot, const OrderRecord& record) {
  const std::uint32_t generation = slot.generation;
  slot = record;
  slot.generation = generation;
}
[[gnu::always_inline]] inline void write_record(OrderRecord& slot, const domain::TypedCommand& command) {
  write_typed_order(slot, command);
}

// The body of both insert_orders. Inline: a typed order is placed on nearly every bar of a busy
// tape, and its insertion then costs no call and returns no result object through memory.
template <class Source>
[[gnu::always_inline]] inline std::expected<OrderHandle, std::string> insert_order_from(
    OrderArena& arena, const Source& source, std::span<const std::int64_t> ids) {
  if (arena.next_order_sequence == std::numeric_limits<std::uint64_t>::max()) [[unlikely]] {
    return refused_insertion(arena, InsertRefusal::sequence_exhausted);
  }
  const std::uint64_t sequence = arena.next_order_sequence++;
  if (arena.live_orders >= arena.max_live_orders) [[unlikely]] {
    return refused_insertion(arena, InsertRefusal::live_limit);
  }
  if (arena.total_orders >= arena.max_total_orders) [[unlikely]] {
    return refused_insertion(arena, InsertRefusal::total_limit);
  }
  const bool reuse = !arena.free_slots.empty();
  if (!reuse && arena.slots.size() >= kMaxSlotCount) [[unlikely]] {
    return refused_insertion(arena, InsertRefusal::slot_limit);
  }
  // Stored, a vacant record would not resolve: refuse it and leave the slots as they were, with no
  // counter moved but the sequence.
  if (refused_record(source)) [[unlikely]] {
    return refused_insertion(arena, InsertRefusal::vacant_record);
  }
  std::uint32_t slot_index = 0;
  if (reuse) [[likely]] {
    slot_index = arena.free_slots.back();
    arena.free_slots.pop_back();
  } else {
    slot_index = append_order_slot(arena);
  }
  // The record is written in place: a freed slot keeps its generation, a new one starts at 0.
  OrderRecord& stored = arena.slots[slot_index];
  write_record(stored, source);
  stored.sequence = sequence;
  const OrderHandle handle{slot_index, stored.generation};
  // The index entry too is written in its place, which a slot of the arena always has.
  IndexedSlot& indexed = claim_index_slot_in_room(arena.indexes, handle);
  OrderIndexEntry& entry = indexed.entry;
  entry.expiry =
      stored.expiry >= 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(stored.expiry)) : std::nullopt;
  entry.sequence = sequence;
  entry.parent_handle = stored.parent_handle;
  entry.oco_handle = stored.oco_handle;
  entry.symbol = stored.symbol;
  entry.active = stored.active;
  ++arena.total_orders;
  ++arena.live_orders;
  if (arena.live_orders > arena.live_high_water) arena.live_high_water = arena.live_orders;
  link_indexed_order(arena.indexes, handle, indexed);
  register_slot_ids(arena.registry, handle, ids);
  return handle;
}

// Inserts an order, indexes it and registers it under `ids` (negative ids skipped). Fails with a
// message when the sequence is exhausted or a limit is reached; the sequence number is used up
// even then.
std::expected<OrderHandle, std::string> insert_order(OrderArena& arena, const OrderRecord& record,
                                                     std::span<const std::int64_t> ids);
// The same for the order of a checked typed command, written straight into its slot: the slot ends
// as inserting order_from_command(command) would leave it, without a record built and copied first.
[[gnu::always_inline]] inline std::expected<OrderHandle, std::string> insert_order(OrderArena& arena,
                                                                                   const domain::TypedCommand& command,
                                                                                   std::span<const std::int64_t> ids) {
  return insert_order_from(arena, command, ids);
}

// The record a handle names while it resolves (slot in range, same generation, not vacant), else
// null. Inline: the step resolves every scanned handle, several times per order and bar.
[[gnu::always_inline]] inline const OrderRecord* resolve_order(const OrderArena& arena, OrderHandle handle) {
  if (handle.slot >= arena.slots.size()) return nullptr;
  const OrderRecord& slot = arena.slots[handle.slot];
  if (slot.generation != handle.generation || slot.state == OrderState::vacant) return nullptr;
  return &slot;
}
[[gnu::always_inline]] inline OrderRecord* resolve_order(OrderArena& arena, OrderHandle handle) {
  return const_cast<OrderRecord*>(resolve_order(static_cast<const OrderArena&>(arena), handle));
}

// Counts a slot whose generations are used up as retired: it is never used again.
void retire_order_slot(OrderArena& arena);

// Vacates the slot of an order that resolves (`slot` is its record), freeing the slot unless its
// generations are used up, and drops the order from the indexes and the id registry. Inline, as
// insertion: nearly every bar of a busy tape removes an order.
[[gnu::always_inline]] inline void vacate_order(OrderArena& arena, OrderHandle handle, OrderRecord& slot) {
  slot.state = OrderState::vacant;
  if (slot.generation != kLastGeneration) [[likely]] {
    // A new generation makes the older handles stale.
    ++slot.generation;
    arena.free_slots.push_back(handle.slot);
  } else {
    retire_order_slot(arena);
  }
  if (arena.live_orders > 0) --arena.live_orders;
  unindex_indexed_order(arena.indexes, handle);
  unregister_slot_ids(arena.registry, handle);
  ++arena.terminal_orders_removed;
}

// Removes the order the handle names and returns it as it was; nothing for a stale handle. Inline,
// so that a caller that drops the former record does not pay for its copy.
[[gnu::always_inline]] inline std::optional<OrderRecord> remove_order(OrderArena& arena, OrderHandle handle) {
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
