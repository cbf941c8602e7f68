/*
 * Keeps a strategy's command rows as sixteen parallel columns and controls when they may be
 * written. Rows enter only through push_command_row, which refuses writes while the buffer is
 * inactive, grows the columns in bulk up to the hard limit, and checks PLACE and REPLACE rows
 * before appending them to every column at once. The runner moves the buffer through activate,
 * deactivate, discard and reset; only reset forgets the used order handles and restarts automatic
 * handles. The code tables turn named or numeric arguments into the integer codes the columns
 * hold.
 */
#include "reactive/command_buffer.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "domain/numeric.hpp"
#include "domain/text.hpp"

namespace corvane::reactive {

namespace {

// Visits the columns in the same order as the CommandRow fields, so sizing, reserving and clearing
// all cover the same sixteen columns; a new column must be added here as well as in
// push_command_row and command_row.
template <class F>
void for_each_column(CommandRowColumns& c, F&& f) {
  f(c.action);
  f(c.symbol_id);
  f(c.side);
  f(c.order_type);
  f(c.tif);
  f(c.reduce_only);
  f(c.order_handle);
  f(c.target_handle);
  f(c.parent_handle);
  f(c.group_handle);
  f(c.oco_handle);
  f(c.activation);
  f(c.effective_bar);
  f(c.qty);
  f(c.price);
  f(c.trigger_price);
}

// Room for `rows` rows in every column; false when the rows' bytes do not fit the address space or the
// memory cannot be had (columns already grown keep their room, which is harmless).
bool reserve_rows(CommandRowColumns& columns, std::uint64_t rows) {
  std::uint64_t row_bytes = 0;
  // Sums one element of each column: thirteen int64 columns and three double columns, which is 128
  // bytes when doubles are eight bytes.
  for_each_column(columns, [&row_bytes](auto& column) { row_bytes += sizeof(column[0]); });
  // Refuses a request whose total bytes would pass the largest ptrdiff_t; with 128-byte rows on a
  // 64-bit target that limit is about 7.2e16 rows.
  if (rows > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / row_bytes) return false;
  try {
    // reserve reports an oversized request with length_error and a failed allocation with
    // bad_alloc; both become false here instead of escaping.
    for_each_column(columns, [rows](auto& column) { column.reserve(static_cast<std::size_t>(rows)); });
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

void clear_rows(CommandColumns& buffer) {
  for_each_column(buffer.columns, [](auto& column) { column.clear(); });
  buffer.length = 0;
}

void add_one(std::uint64_t& counter) {
  // Saturates at the maximum instead of wrapping to zero.
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// Only these two actions carry a new order, so only they get field checks and a returned handle.
bool places_order(std::int64_t action) {
  return action == static_cast<std::int64_t>(CommandAction::Place) ||
         action == static_cast<std::int64_t>(CommandAction::Replace);
}

using domain::finite_positive;

// Each name maps to the code stored in the column; the accepted lists are the plain integers a
// caller may pass instead.
constexpr CodeName kSideNames[] = {{"buy", 1}, {"sell", -1}};
constexpr std::int64_t kSideAccepted[] = {1, -1};
// The cancel-all lists accept one extra code that has no name: 0 for side here, and -1 for order
// type below.
constexpr std::int64_t kCancelAllSideAccepted[] = {0, 1, -1};
constexpr CodeName kOrderTypeNames[] = {{"market", 0}, {"limit", 1}, {"stop_market", 2}, {"stop_limit", 3}};
constexpr std::int64_t kOrderTypeAccepted[] = {0, 1, 2, 3};
constexpr std::int64_t kCancelAllOrderTypeAccepted[] = {-1, 0, 1, 2, 3};
constexpr CodeName kTifNames[] = {{"gtc", 0}, {"ioc", 1}, {"fok", 2}, {"gtd", 3}};
constexpr std::int64_t kTifAccepted[] = {0, 1, 2, 3};
constexpr CodeName kActivationNames[] = {{"immediate", 0}, {"on_parent_first_fill", 1}, {"on_parent_full_fill", 2}};
constexpr std::int64_t kActivationAccepted[] = {0, 1, 2};

}  // namespace

// The cancel-all tables reuse the same names as the plain tables and differ only in their accepted
// codes.
const CodeTable kSideCodes{"side", kSideNames, kSideAccepted};
const CodeTable kCancelAllSideCodes{"side", kSideNames, kCancelAllSideAccepted};
const CodeTable kOrderTypeCodes{"order_type", kOrderTypeNames, kOrderTypeAccepted};
const CodeTable kCancelAllOrderTypeCodes{"order_type", kOrderTypeNames, kCancelAllOrderTypeAccepted};
const CodeTable kTifCodes{"tif", kTifNames, kTifAccepted};
const CodeTable kActivationCodes{"activation", kActivationNames, kActivationAccepted};

std::string command_capacity_exceeded_message(std::uint64_t hard_limit) {
  return "ReactiveCommandBufferV2 command capacity exceeded: " + std::to_string(hard_limit);
}

std::string duplicate_order_handle_message(std::int64_t order_handle) {
  return "duplicate numeric order_handle=" + std::to_string(order_handle);
}

std::expected<CommandColumns, domain::Error> new_command_buffer(std::uint64_t initial_capacity,
                                                                std::uint64_t hard_limit) {
  // Enforces 0 < initial_capacity <= hard_limit before any memory is requested.
  if (initial_capacity == 0 || initial_capacity > hard_limit) {
    return std::unexpected(domain::value_error(kCommandBufferSizes));
  }
  CommandColumns buffer;
  // On failure the half-built buffer is dropped, so the caller gets no partial state.
  if (!reserve_rows(buffer.columns, initial_capacity)) {
    return std::unexpected(domain::memory_error(kCommandBufferMemory));
  }
  buffer.hard_limit = hard_limit;
  buffer.capacity = initial_capacity;
  return buffer;
}

std::expected<std::int64_t, domain::Error> push_command_row(CommandColumns& buffer, const CommandRow& row) {
  // An inactive refusal comes before the writer call is counted, but every later refusal is
  // counted.
  if (!buffer.active) return std::unexpected(domain::runtime_error(kCommandBufferInactive));
  buffer.writer_calls.add_one();
  if (buffer.length >= buffer.hard_limit) {
    return std::unexpected(domain::runtime_error(command_capacity_exceeded_message(buffer.hard_limit)));
  }
  // Example: capacity 8, length 8, hard limit 12 gives doubled 16, max(9, 16) = 16 and min(12, 16)
  // = 12. The first branch stops the doubling from overflowing.
  if (buffer.length >= buffer.capacity) {
    const std::uint64_t doubled = buffer.capacity > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : 2 * buffer.capacity;
    const std::uint64_t grown = std::min(buffer.hard_limit, std::max(buffer.length + 1, doubled));
    // capacity is only updated after reserve succeeds, so a failed growth leaves it as it was.
    if (!reserve_rows(buffer.columns, grown)) return std::unexpected(domain::memory_error(kCommandBufferMemory));
    buffer.capacity = grown;
    add_one(buffer.growth_count);
  }
  // CANCEL, AMEND and CANCEL_ALL rows are appended without any field checks here.
  if (places_order(row.action)) {
    // The side and order_type bounds match kSideAccepted and kOrderTypeAccepted.
    if (row.symbol_id < 0 || (row.side != 1 && row.side != -1) || row.order_type < 0 || row.order_type > 3) {
      return std::unexpected(domain::value_error(kInvalidPlaceFields));
    }
    if (!finite_positive(row.qty)) return std::unexpected(domain::value_error(kInvalidPlaceQty));
    // The handle set is only cleared by reset, so a handle is refused again in any later callback,
    // not just within one.
    if (!buffer.used_order_handles.insert(row.order_handle)) {
      return std::unexpected(domain::value_error(duplicate_order_handle_message(row.order_handle)));
    }
  }
  CommandRowColumns& c = buffer.columns;
  // The reserved room is at least length + 1 rows, so these appends do not reallocate and all
  // sixteen columns keep one length.
  c.action.push_back(row.action);
  c.symbol_id.push_back(row.symbol_id);
  c.side.push_back(row.side);
  c.order_type.push_back(row.order_type);
  c.tif.push_back(row.tif);
  c.reduce_only.push_back(row.reduce_only);
  c.order_handle.push_back(row.order_handle);
  c.target_handle.push_back(row.target_handle);
  c.parent_handle.push_back(row.parent_handle);
  c.group_handle.push_back(row.group_handle);
  c.oco_handle.push_back(row.oco_handle);
  c.activation.push_back(row.activation);
  c.effective_bar.push_back(row.effective_bar);
  c.qty.push_back(row.qty);
  c.price.push_back(row.price);
  c.trigger_price.push_back(row.trigger_price);
  ++buffer.length;
  buffer.high_water_mark = std::max(buffer.high_water_mark, buffer.length);
  // Non-ordering rows return -1 whatever their order_handle field holds.
  return places_order(row.action) ? row.order_handle : -1;
}

// An explicit handle does not advance next_handle, so it can later clash with an automatic handle;
// push_command_row then refuses that row as a duplicate.
std::expected<std::int64_t, domain::Error> take_order_handle(CommandColumns& buffer,
                                                             std::optional<std::int64_t> explicit_handle) {
  std::int64_t handle = 0;
  if (explicit_handle.has_value()) {
    handle = *explicit_handle;
  } else {
    handle = buffer.next_handle;
    // Stops at the int64 maximum, so every later automatic handle repeats that value.
    if (buffer.next_handle != std::numeric_limits<std::int64_t>::max()) ++buffer.next_handle;
  }
  if (handle < 0) return std::unexpected(domain::value_error(kNegativeOrderHandle));
  return handle;
}

// No bounds check is done: the caller must keep index below length.
CommandRow command_row(const CommandColumns& buffer, std::uint64_t index) {
  const CommandRowColumns& c = buffer.columns;
  const std::size_t i = static_cast<std::size_t>(index);
  return CommandRow{c.action[i],        c.symbol_id[i],    c.side[i],         c.order_type[i],
                    c.tif[i],           c.reduce_only[i],  c.order_handle[i], c.target_handle[i],
                    c.parent_handle[i], c.group_handle[i], c.oco_handle[i],   c.activation[i],
                    c.effective_bar[i], c.qty[i],          c.price[i],        c.trigger_price[i]};
}

void activate_command_buffer(CommandColumns& buffer) {
  // Drops the rows the previous callback left behind after deactivation, while keeping their
  // allocations.
  clear_rows(buffer);
  buffer.writer_calls.clear();
  ++buffer.generation;
  buffer.active = true;
}

void deactivate_command_buffer(CommandColumns& buffer) { buffer.active = false; }

std::uint64_t discard_command_rows(CommandColumns& buffer) {
  // The count is taken before clearing, because clear_rows sets length to 0.
  const std::uint64_t dropped = buffer.length;
  clear_rows(buffer);
  buffer.active = false;
  return dropped;
}

void reset_command_buffer(CommandColumns& buffer) {
  clear_rows(buffer);
  buffer.writer_calls.clear();
  ++buffer.generation;
  buffer.active = false;
  // Automatic handles restart at 1, which is only consistent because the used handle set is
  // emptied just below.
  buffer.next_handle = 1;
  buffer.used_order_handles.clear();
}

// A linear search, which suits the short accepted lists of at most five codes.
bool accepts_code(const CodeTable& table, std::int64_t code) {
  return std::find(table.accepted.begin(), table.accepted.end(), code) != table.accepted.end();
}

std::expected<std::int64_t, domain::Error> code_of_name(const CodeTable& table, std::string_view text) {
  const std::string lowered = domain::ascii_lower(text);
  for (const CodeName& entry : table.names) {
    // The match is against the lower-cased text, so "BUY" and "Buy" both give code 1.
    if (lowered == entry.name) return entry.code;
  }
  // The message quotes the caller's text as given, not the lower-cased form.
  return std::unexpected(
      domain::value_error("unsupported " + std::string(table.argument) + "=" + domain::quoted_literal(text)));
}

std::string unsupported_code_message(const CodeTable& table) {
  return std::string(table.argument) + " must be a supported numeric code or string";
}

}  // namespace corvane::reactive
