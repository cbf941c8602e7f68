/*
 * Converts between the legacy column-buffer command tape and the typed CommandTapeV5, and maps
 * each command enum to and from its code and name. decode_legacy_command_tape checks the buffer
 * shapes and per-bar offsets, decodes each row through decode_command, and hands the result to
 * new_command_tape, which checks the offsets again and enforces the ABI command limit.
 * decode_command branches on the action: PLACE and REPLACE go through decode_order_fields,
 * CANCEL_ALL through decode_cancel_all_filters. Errors come back as DomainError values, and the
 * first one stops decoding. append_legacy_command writes one typed command back out as a legacy
 * row.
 */
#include "domain/commands.hpp"

#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "domain/numeric.hpp"

namespace corvane::domain {

namespace {

constexpr const char* kOffsetsStartText = "command offsets must start at zero";
constexpr const char* kTooManyCommandsText = "too many commands for ABI 0.5";
constexpr const char* kOffsetsEndText = "command offsets must end at command count";
constexpr const char* kPtrLengthText = "command_ptr length does not match bars";
constexpr const char* kBufferWidthText = "legacy command buffers have invalid width";
constexpr const char* kBufferCountText = "legacy command buffers disagree on command count";
constexpr const char* kOffsetsBoundedText = "legacy command offsets are not bounded";
constexpr const char* kSymbolOutsideText = "symbol is outside prepared market";
constexpr const char* kQuantityText = "quantity must be finite and positive";
constexpr const char* kPriceText = "order price or trigger is invalid";
constexpr const char* kExpiryRangeText = "expiry bar exceeds ABI 0.5 range";

// Counts must stay below 2^32, so the command count and every offset fit in the uint32 offsets of
// CommandTapeV5.
constexpr std::uint64_t kMaxCommands = std::uint64_t{1} << 32;
// This is the largest uint32, so the cast at the expiry store keeps the value exactly.
constexpr std::int64_t kMaxExpiry = 4294967295;

// Greater than zero admits positive subnormals; NaN and the infinities fail.

std::int64_t code_at(const std::int64_t* row, LegacyColumn column) { return row[static_cast<std::size_t>(column)]; }

// Market orders need no price. A limit needs a price, a stop_market needs a trigger, and a
// stop_limit needs both. The final false is reached only for a value that matches no enumerator.
bool prices_valid(OrderType type, double price, double trigger_price) {
  switch (type) {
    case OrderType::market:
      return true;
    case OrderType::limit:
      return finite_positive(price);
    case OrderType::stop_market:
      return finite_positive(trigger_price);
    case OrderType::stop_limit:
      return finite_positive(price) && finite_positive(trigger_price);
  }
  return false;
}

// PLACE and REPLACE carry a full order description; everything is checked in column order.
std::optional<DomainError> decode_order_fields(const std::int64_t* row, const double* values, std::uint64_t index,
                                               TypedCommand& command) {
  // Fields are checked in column order, and the first failure is the error returned. The command
  // is written only after every check passes, so a failing row leaves these fields untouched.
  const auto side = parse_order_side(code_at(row, LegacyColumn::side));
  if (!side) return side.error();
  const auto type = parse_order_type(code_at(row, LegacyColumn::order_type));
  if (!type) return type.error();
  const auto tif = parse_time_in_force(code_at(row, LegacyColumn::tif));
  if (!tif) return tif.error();
  const auto activation = parse_order_activation(code_at(row, LegacyColumn::activation));
  if (!activation) return activation.error();
  if (!finite_positive(values[0])) return InvalidCommand{index, kQuantityText};
  if (!prices_valid(*type, values[1], values[2])) return InvalidCommand{index, kPriceText};
  command.side = *side;
  command.order_type = *type;
  command.tif = *tif;
  command.activation = *activation;
  return std::nullopt;
}

// CANCEL_ALL reads side and order_type as filters: side 0 and a negative order_type mean "any".
std::optional<DomainError> decode_cancel_all_filters(const std::int64_t* row, TypedCommand& command) {
  // Side 0 leaves command.side as it was. Any other side must be 1 or -1. An order_type of 0 or
  // more must parse, so 7 fails.
  const std::int64_t side = code_at(row, LegacyColumn::side);
  if (side != 0) {
    const auto parsed = parse_order_side(side);
    if (!parsed) return parsed.error();
    command.side = *parsed;
  }
  const std::int64_t type = code_at(row, LegacyColumn::order_type);
  if (type >= 0) {
    const auto parsed = parse_order_type(type);
    if (!parsed) return parsed.error();
    command.order_type = *parsed;
  }
  return std::nullopt;
}

std::optional<DomainError> decode_command(const std::int64_t* row, const double* values, std::int64_t expiry,
                                          std::uint64_t index, std::uint64_t n_symbols, TypedCommand& command) {
  // The action is parsed first, because it decides which fields must be valid.
  const auto action = parse_command_action(code_at(row, LegacyColumn::action));
  if (!action) return action.error();
  command.action = *action;

  // A negative symbol leaves symbol_id unset. With n_symbols 3, symbol 2 passes and symbol 3
  // fails, and with n_symbols 0 every non-negative symbol fails.
  const std::int64_t symbol = code_at(row, LegacyColumn::symbol_id);
  if (symbol >= 0) {
    if (static_cast<std::uint64_t>(symbol) >= n_symbols) return InvalidCommand{index, kSymbolOutsideText};
    command.symbol_id = static_cast<std::uint32_t>(symbol);
  }

  if (*action == CommandAction::place || *action == CommandAction::replace) {
    if (auto error = decode_order_fields(row, values, index, command)) return error;
  } else if (*action == CommandAction::cancel_all) {
    if (auto error = decode_cancel_all_filters(row, command)) return error;
  }
  // These values are copied for every action, but only PLACE and REPLACE have had them checked.
  command.qty = values[0];
  command.price = values[1];
  command.trigger_price = values[2];

  // A negative expiry leaves expiry unset. An expiry of 4294967296 fails the range check.
  if (expiry >= 0) {
    if (expiry > kMaxExpiry) return InvalidCommand{index, kExpiryRangeText};
    command.expiry = static_cast<std::uint32_t>(expiry);
  }

  // Any nonzero code counts as reduce-only. The handles are copied as raw codes.
  command.reduce_only = code_at(row, LegacyColumn::reduce_only) != 0;
  command.order_handle = code_at(row, LegacyColumn::order_handle);
  command.target_handle = code_at(row, LegacyColumn::target_handle);
  command.parent_handle = code_at(row, LegacyColumn::parent_handle);
  command.group_handle = code_at(row, LegacyColumn::group_handle);
  command.oco_handle = code_at(row, LegacyColumn::oco_handle);
  // A bar of -5 becomes 0, and 2^32 + 7 becomes 7.
  const std::int64_t effective_bar = code_at(row, LegacyColumn::effective_bar);
  // Only the low 32 bits of larger values remain, as the bar field is 32 bits wide.
  command.effective_bar = effective_bar < 0 ? 0u : static_cast<std::uint32_t>(effective_bar);
  return std::nullopt;
}

}  // namespace

// Each name function returns an empty string for a value that matches no enumerator.
const char* command_action_name(CommandAction action) {
  switch (action) {
    case CommandAction::place:
      return "PLACE";
    case CommandAction::cancel:
      return "CANCEL";
    case CommandAction::replace:
      return "REPLACE";
    case CommandAction::amend:
      return "AMEND";
    case CommandAction::cancel_all:
      return "CANCEL_ALL";
  }
  return "";
}

// Any side other than buy is named "sell".
const char* order_side_name(OrderSide side) { return side == OrderSide::buy ? "buy" : "sell"; }

const char* order_type_name(OrderType type) {
  switch (type) {
    case OrderType::market:
      return "market";
    case OrderType::limit:
      return "limit";
    case OrderType::stop_market:
      return "stop_market";
    case OrderType::stop_limit:
      return "stop_limit";
  }
  return "";
}

const char* time_in_force_name(TimeInForce tif) {
  switch (tif) {
    case TimeInForce::gtc:
      return "gtc";
    case TimeInForce::ioc:
      return "ioc";
    case TimeInForce::fok:
      return "fok";
    case TimeInForce::gtd:
      return "gtd";
  }
  return "";
}

const char* order_activation_name(OrderActivation activation) {
  switch (activation) {
    case OrderActivation::immediate:
      return "immediate";
    case OrderActivation::on_parent_first_fill:
      return "on_parent_first_fill";
    case OrderActivation::on_parent_full_fill:
      return "on_parent_full_fill";
  }
  return "";
}

// Casting to unsigned makes negative codes huge, so one comparison rejects both ends. For example,
// -1 becomes 2^64 - 1, which is greater than 4. The parsers below use the same trick.
std::expected<CommandAction, DomainError> parse_command_action(std::int64_t code) {
  if (static_cast<std::uint64_t>(code) > 4) return std::unexpected(InvalidCode{code, "action"});
  return static_cast<CommandAction>(code);
}

std::expected<OrderSide, DomainError> parse_order_side(std::int64_t code) {
  // Only 1 and -1 are accepted, and the code itself becomes the enum value.
  if (code != 1 && code != -1) return std::unexpected(InvalidCode{code, "side"});
  return static_cast<OrderSide>(code);
}

std::expected<OrderType, DomainError> parse_order_type(std::int64_t code) {
  if (static_cast<std::uint64_t>(code) > 3) return std::unexpected(InvalidCode{code, "order_type"});
  return static_cast<OrderType>(code);
}

std::expected<TimeInForce, DomainError> parse_time_in_force(std::int64_t code) {
  if (static_cast<std::uint64_t>(code) > 3) return std::unexpected(InvalidCode{code, "time_in_force"});
  return static_cast<TimeInForce>(code);
}

std::expected<OrderActivation, DomainError> parse_order_activation(std::int64_t code) {
  if (static_cast<std::uint64_t>(code) > 2) return std::unexpected(InvalidCode{code, "activation"});
  return static_cast<OrderActivation>(code);
}

std::expected<CommandTapeV5, DomainError> new_command_tape(std::vector<std::uint32_t> offsets,
                                                           std::vector<TypedCommand> commands) {
  // At least two offsets are needed, meaning one bar, so a tape with no bars is refused here.
  if (offsets.size() < 2 || offsets[0] != 0) return std::unexpected(Message{kOffsetsStartText});
  const std::uint64_t count = commands.size();
  if (count >= kMaxCommands) return std::unexpected(Message{kTooManyCommandsText});
  if (offsets.back() != count) return std::unexpected(Message{kOffsetsEndText});
  // Offsets must never decrease and never pass count, and the error names bar k - 1. With count 4,
  // offsets {0,3,2,4} fail at k = 2 with InvalidCommandOffset{1, 2}.
  for (std::size_t k = 1; k < offsets.size(); ++k) {
    if (offsets[k] < offsets[k - 1] || offsets[k] > count) {
      return std::unexpected(InvalidCommandOffset{k - 1, static_cast<std::int64_t>(offsets[k])});
    }
  }
  // This asks the vectors to drop spare capacity before the tape keeps them.
  offsets.shrink_to_fit();
  commands.shrink_to_fit();
  return CommandTapeV5{std::move(offsets), std::move(commands)};
}

// This relies on new_command_tape having guaranteed at least two offsets.
std::size_t command_tape_bar_count(const CommandTapeV5& tape) { return tape.offsets.size() - 1; }

// Nothing checks bar here, so it must be below the bar count. With offsets {0,2,2,5}, bar 1 is an
// empty span and bar 2 holds commands 2 to 4.
std::span<const TypedCommand> command_tape_bar(const CommandTapeV5& tape, std::size_t bar) {
  const std::uint32_t begin = tape.offsets[bar];
  const std::uint32_t end = tape.offsets[bar + 1];
  return std::span<const TypedCommand>(tape.commands).subspan(begin, end - begin);
}

std::expected<CommandTapeV5, DomainError> decode_legacy_command_tape(const LegacyCommandTape& tape,
                                                                     std::uint64_t n_symbols) {
  const auto& ptr = tape.command_ptr;
  // Written as size - 1 so that a bar count of 2^64 - 1 cannot wrap into a match with an empty array.
  if (ptr.empty() || ptr.size() - 1 != tape.n_bars) return std::unexpected(Message{kPtrLengthText});
  // Both flat buffers must hold whole rows before they are divided into rows.
  if (tape.command_codes.size() % kLegacyCodeColumns != 0 || tape.command_values.size() % kLegacyValueColumns != 0) {
    return std::unexpected(Message{kBufferWidthText});
  }
  const std::uint64_t n = tape.command_expiry.size();
  // Every buffer must describe the same n commands. With n = 3, the codes buffer must hold 3 *
  // kLegacyCodeColumns entries.
  if (tape.command_codes.size() / kLegacyCodeColumns != n || tape.command_values.size() / kLegacyValueColumns != n) {
    return std::unexpected(Message{kBufferCountText});
  }
  // The first entry must be 0 and the last must be n. The check on a negative last entry catches a
  // value whose unsigned cast could otherwise equal n.
  if (ptr.front() != 0 || static_cast<std::uint64_t>(ptr.back()) != n || ptr.back() < 0) {
    return std::unexpected(Message{kOffsetsBoundedText});
  }

  std::vector<std::uint32_t> offsets;
  offsets.reserve(ptr.size());
  for (std::size_t i = 0; i < ptr.size(); ++i) {
    const std::int64_t entry = ptr[i];
    // The unsigned cast makes any negative entry exceed n. The error index is the entry's position
    // in command_ptr.
    if (static_cast<std::uint64_t>(entry) > n || (i >= 1 && entry < ptr[i - 1])) {
      return std::unexpected(InvalidCommandOffset{i, entry});
    }
    // If n reached 2^32 this cast would lose bits, but new_command_tape then refuses the tape for
    // having too many commands.
    offsets.push_back(static_cast<std::uint32_t>(entry));
  }

  // Commands are value-initialised, so fields a row leaves unset keep their defaults.
  std::vector<TypedCommand> commands(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    // Row j starts at j times the column width in each buffer.
    const std::int64_t* row = tape.command_codes.data() + j * kLegacyCodeColumns;
    const double* values = tape.command_values.data() + j * kLegacyValueColumns;
    if (auto error = decode_command(row, values, tape.command_expiry[j], j, n_symbols, commands[j])) {
      return std::unexpected(*error);
    }
  }
  return new_command_tape(std::move(offsets), std::move(commands));
}

// Writes one command in the same column layout that decode_legacy_command_tape reads.
void append_legacy_command(const TypedCommand& command, std::vector<std::int64_t>& codes, std::vector<double>& values,
                           std::vector<std::int64_t>& expiry) {
  // The row is built whole and appended in one step per buffer: one capacity check instead of one
  // per column.
  std::int64_t row[kLegacyCodeColumns];
  // Columns up to and including effective_bar come from the command, and any spare column after it
  // is -1.
  for (std::size_t column = 0; column < kLegacyCodeColumns; ++column) {
    // Columns after effective_bar are spare.
    row[column] = column <= static_cast<std::size_t>(LegacyColumn::effective_bar)
                      ? legacy_code(command, static_cast<LegacyColumn>(column))
                      : -1;
  }
  // The values go in the order quantity, price, trigger, matching values[0..2] in decode_command.
  const double row_values[kLegacyValueColumns] = {command.qty, command.price, command.trigger_price};
  codes.insert(codes.end(), std::begin(row), std::end(row));
  values.insert(values.end(), std::begin(row_values), std::end(row_values));
  expiry.push_back(legacy_expiry(command));
}

}  // namespace corvane::domain
