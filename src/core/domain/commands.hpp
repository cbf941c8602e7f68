#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "domain/error.hpp"

namespace corvane::domain {

// Code tables. The enumerator values are the codes carried by command rows.
enum class CommandAction : std::uint8_t { place = 0, cancel = 1, replace = 2, amend = 3, cancel_all = 4 };
enum class OrderSide : std::int8_t { buy = 1, sell = -1 };
enum class OrderType : std::uint8_t { market = 0, limit = 1, stop_market = 2, stop_limit = 3 };
enum class TimeInForce : std::uint8_t { gtc = 0, ioc = 1, fok = 2, gtd = 3 };
enum class OrderActivation : std::uint8_t { immediate = 0, on_parent_first_fill = 1, on_parent_full_fill = 2 };

// Name tables: action names as messages use them, the others as the command parser accepts them.
const char* command_action_name(CommandAction action);
const char* order_side_name(OrderSide side);
const char* order_type_name(OrderType type);
const char* time_in_force_name(TimeInForce tif);
const char* order_activation_name(OrderActivation activation);

// Code parsers over a raw 64-bit column value; the error names the column.
std::expected<CommandAction, DomainError> parse_command_action(std::int64_t code);
std::expected<OrderSide, DomainError> parse_order_side(std::int64_t code);
std::expected<OrderType, DomainError> parse_order_type(std::int64_t code);
std::expected<TimeInForce, DomainError> parse_time_in_force(std::int64_t code);
std::expected<OrderActivation, DomainError> parse_order_activation(std::int64_t code);

// Sentinels of a TypedCommand. The absent codes lie outside every table: the enums' fixed underlying
// types hold them, and no name table or parser ever yields them.
inline constexpr std::uint8_t kAbsentCode = 255;
inline constexpr OrderSide kNoSide = OrderSide{-2};
inline constexpr OrderType kNoOrderType = OrderType{kAbsentCode};
inline constexpr TimeInForce kNoTimeInForce = TimeInForce{kAbsentCode};
inline constexpr OrderActivation kNoActivation = OrderActivation{kAbsentCode};
inline constexpr std::int64_t kNoOrderId = -1;

// One decoded command; a plain value that is never changed after it is built. A CANCEL_ALL
// carries its filters in side (kNoSide = any side) and order_type (kNoOrderType = any type).
struct TypedCommand {
  std::optional<std::uint32_t> symbol_id;
  std::optional<std::uint32_t> expiry;
  std::int64_t order_handle = kNoOrderId;
  std::int64_t target_handle = kNoOrderId;
  std::int64_t parent_handle = kNoOrderId;
  std::int64_t group_handle = kNoOrderId;
  std::int64_t oco_handle = kNoOrderId;
  double qty = 0.0;
  double price = 0.0;
  double trigger_price = 0.0;
  std::uint32_t effective_bar = 0;
  bool reduce_only = false;
  OrderSide side = kNoSide;
  OrderActivation activation = kNoActivation;
  CommandAction action = CommandAction::place;
  OrderType order_type = kNoOrderType;
  TimeInForce tif = kNoTimeInForce;
};

// The code enums are one byte each. The record's size and field offsets are pinned, so that a code
// made wider shows here rather than as larger tapes.
static_assert(sizeof(OrderSide) == 1 && sizeof(CommandAction) == 1 && sizeof(OrderType) == 1 &&
              sizeof(TimeInForce) == 1 && sizeof(OrderActivation) == 1);
static_assert(sizeof(TypedCommand) == 96 && offsetof(TypedCommand, side) == 85 &&
              offsetof(TypedCommand, activation) == 86 && offsetof(TypedCommand, action) == 87 &&
              offsetof(TypedCommand, order_type) == 88 && offsetof(TypedCommand, tif) == 89);

// Typed commands grouped by bar: the commands of bar b are commands[offsets[b] .. offsets[b + 1]).
// Only new_command_tape builds one, so its invariants hold for every reader: at least one bar,
// offsets start at 0, never decrease and end at the command count, which is below 2^32.
struct CommandTapeV5 {
  std::vector<std::uint32_t> offsets;
  std::vector<TypedCommand> commands;
};

// Seals a tape after checking the offset invariants; on failure both vectors are released.
std::expected<CommandTapeV5, DomainError> new_command_tape(std::vector<std::uint32_t> offsets,
                                                           std::vector<TypedCommand> commands);

// Number of bars of a sealed tape.
std::size_t command_tape_bar_count(const CommandTapeV5& tape);

// The commands of one bar of a sealed tape (bar below the bar count).
std::span<const TypedCommand> command_tape_bar(const CommandTapeV5& tape, std::size_t bar);

// Width of a legacy code row and column positions within it.
inline constexpr std::size_t kLegacyCodeColumns = 16;
inline constexpr std::size_t kLegacyValueColumns = 3;
enum class LegacyColumn : std::uint8_t {
  action = 0,
  symbol_id = 1,
  side = 2,
  order_type = 3,
  tif = 4,
  reduce_only = 5,
  order_handle = 6,
  target_handle = 7,
  parent_handle = 8,
  group_handle = 9,
  oco_handle = 10,
  activation = 11,
  effective_bar = 12,
};

// The command arrays of the Python layer, borrowed for one decode. Array shapes are checked by the
// caller: codes are rows of 16, values rows of 3 (qty, price, trigger_price), one expiry per row.
struct LegacyCommandTape {
  std::span<const std::int64_t> command_ptr;
  std::span<const std::int64_t> command_codes;
  std::span<const double> command_values;
  std::span<const std::int64_t> command_expiry;
  std::uint64_t n_bars = 0;
};

// Checks and decodes a legacy tape against a market of n_symbols symbols; reports the first failure.
std::expected<CommandTapeV5, DomainError> decode_legacy_command_tape(const LegacyCommandTape& tape,
                                                                     std::uint64_t n_symbols);

// One code column of a typed command's legacy row (see append_legacy_command). Inline so that a
// reader naming a constant column compiles to the one field it reads.
inline std::int64_t legacy_code(const TypedCommand& command, LegacyColumn column) {
  switch (column) {
    case LegacyColumn::action:
      return std::to_underlying(command.action);
    case LegacyColumn::symbol_id:
      return command.symbol_id ? static_cast<std::int64_t>(*command.symbol_id) : -1;
    case LegacyColumn::side:
      return command.side == kNoSide ? 0 : std::to_underlying(command.side);
    case LegacyColumn::order_type:
      return command.order_type == kNoOrderType ? -1 : std::to_underlying(command.order_type);
    case LegacyColumn::tif:
      return command.tif == kNoTimeInForce ? 0 : std::to_underlying(command.tif);
    case LegacyColumn::reduce_only:
      return command.reduce_only ? 1 : 0;
    case LegacyColumn::order_handle:
      return command.order_handle;
    case LegacyColumn::target_handle:
      return command.target_handle;
    case LegacyColumn::parent_handle:
      return command.parent_handle;
    case LegacyColumn::group_handle:
      return command.group_handle;
    case LegacyColumn::oco_handle:
      return command.oco_handle;
    case LegacyColumn::activation:
      return command.activation == kNoActivation ? 0 : std::to_underlying(command.activation);
    case LegacyColumn::effective_bar:
      return command.effective_bar;
  }
  return -1;
}

// The expiry bar of a typed command's legacy row: the bar, or -1 when absent.
inline std::int64_t legacy_expiry(const TypedCommand& command) {
  return command.expiry ? static_cast<std::int64_t>(*command.expiry) : -1;
}

// Re-encodes one typed command as a legacy row appended to the three buffers: 16 codes (absent side
// as 0, absent order_type as -1, absent tif and activation as 0, absent symbol as -1, spare columns
// -1), qty, price and trigger_price, and the expiry bar or -1. A CANCEL_ALL's filters survive the
// round trip through decode_legacy_command_tape.
void append_legacy_command(const TypedCommand& command, std::vector<std::int64_t>& codes, std::vector<double>& values,
                           std::vector<std::int64_t>& expiry);

}  // namespace corvane::domain
