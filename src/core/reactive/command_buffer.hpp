#pragma once

// The native state of the command buffer that a reactive strategy writes its orders into: sixteen
// parallel columns, one row per accepted write, refilled at every callback. The runner activates the
// buffer just before a callback, reads the rows after it and deactivates it; outside that window every
// write is refused. Capacity grows geometrically up to the hard limit and is never released, so a
// steady-state callback allocates nothing.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.hpp"
#include "reactive/call_counter.hpp"
#include "reactive/handle_set.hpp"

namespace corvane::reactive {

enum class CommandAction : std::int64_t { Place = 0, Cancel = 1, Replace = 2, Amend = 3, CancelAll = 4 };

// One row across the sixteen columns, in column order (ingestion relies on it).
struct CommandRow {
  std::int64_t action;
  std::int64_t symbol_id;
  std::int64_t side;
  std::int64_t order_type;
  std::int64_t tif;
  std::int64_t reduce_only;
  std::int64_t order_handle;
  std::int64_t target_handle;
  std::int64_t parent_handle;
  std::int64_t group_handle;
  std::int64_t oco_handle;
  std::int64_t activation;
  std::int64_t effective_bar;
  double qty;
  double price;
  double trigger_price;
};

// The rows column by column; the sixteen vectors always have one length.
struct CommandRowColumns {
  std::vector<std::int64_t> action;
  std::vector<std::int64_t> symbol_id;
  std::vector<std::int64_t> side;
  std::vector<std::int64_t> order_type;
  std::vector<std::int64_t> tif;
  std::vector<std::int64_t> reduce_only;
  std::vector<std::int64_t> order_handle;
  std::vector<std::int64_t> target_handle;
  std::vector<std::int64_t> parent_handle;
  std::vector<std::int64_t> group_handle;
  std::vector<std::int64_t> oco_handle;
  std::vector<std::int64_t> activation;
  std::vector<std::int64_t> effective_bar;
  std::vector<double> qty;
  std::vector<double> price;
  std::vector<double> trigger_price;
};

struct CommandColumns {
  CommandRowColumns columns;
  // Order handles of every PLACE and REPLACE row accepted since the buffer was made or last reset.
  HandleSet used_order_handles;
  std::uint64_t generation = 0;
  std::uint64_t hard_limit = 0;
  std::uint64_t capacity = 0;
  std::uint64_t length = 0;
  std::uint64_t growth_count = 0;
  std::uint64_t high_water_mark = 0;
  std::int64_t next_handle = 1;
  CallCounter writer_calls;
  bool active = false;
};

inline constexpr const char* kCommandBufferSizes =
    "ReactiveCommandBufferV2 requires 0 < initial_capacity <= hard_limit";
inline constexpr const char* kCommandBufferInactive =
    "ReactiveCommandBufferV2 is only writable during its active strategy callback";
inline constexpr const char* kInvalidPlaceFields = "PLACE/REPLACE requires valid symbol_id, side, and order_type";
inline constexpr const char* kInvalidPlaceQty = "PLACE/REPLACE requires qty > 0";
inline constexpr const char* kNegativeOrderHandle = "order_handle must be >= 0";
inline constexpr const char* kCommandBufferMemory = "ReactiveCommandBufferV2 cannot allocate its command rows";

// "ReactiveCommandBufferV2 command capacity exceeded: {hard_limit}"
std::string command_capacity_exceeded_message(std::uint64_t hard_limit);
// "duplicate numeric order_handle={order_handle}"
std::string duplicate_order_handle_message(std::int64_t order_handle);

// A new inactive, empty buffer with room for `initial_capacity` rows in every column. Sizes that break
// the rule are a value error; room that cannot be had (too many bytes, or no memory) a memory error.
std::expected<CommandColumns, domain::Error> new_command_buffer(std::uint64_t initial_capacity,
                                                                std::uint64_t hard_limit);

// Appends one row; returns its order handle (-1 for CANCEL, AMEND and CANCEL_ALL rows). Growth comes
// before the row checks, so a refused row may still leave a larger capacity; growth that cannot get its
// memory is a memory error and leaves the capacity as it was.
std::expected<std::int64_t, domain::Error> push_command_row(CommandColumns& buffer, const CommandRow& row);

// The order handle of a row that places an order: the explicit one, or the next automatic handle (which
// is then used up, whatever happens to the row). A negative handle is refused.
std::expected<std::int64_t, domain::Error> take_order_handle(CommandColumns& buffer,
                                                             std::optional<std::int64_t> explicit_handle);

// Row `index` (below `length`) read across the columns.
CommandRow command_row(const CommandColumns& buffer, std::uint64_t index);

// Transitions performed by the runner while it holds the buffer object's exclusive borrow.
// Before a callback: rows emptied (allocations kept), writer_calls 0, generation + 1, writes allowed.
void activate_command_buffer(CommandColumns& buffer);
// After the callback's rows were ingested: writes refused; the rows stay until the next activation.
void deactivate_command_buffer(CommandColumns& buffer);
// After a failed callback: rows emptied and writes refused; returns the number of rows dropped.
std::uint64_t discard_command_rows(CommandColumns& buffer);
// When the owning runner is reset: rows and writer_calls cleared, generation + 1, inactive, automatic
// handles restart at 1 and the used order handles are forgotten. Capacity and its history stay.
void reset_command_buffer(CommandColumns& buffer);

// ---- coded arguments ------------------------------------------------------------------------------

struct CodeName {
  const char* name;
  std::int64_t code;
};

// What one coded argument accepts: its names (in table order) and its plain integer codes.
struct CodeTable {
  const char* argument;
  std::span<const CodeName> names;
  std::span<const std::int64_t> accepted;
};

extern const CodeTable kSideCodes;
extern const CodeTable kCancelAllSideCodes;
extern const CodeTable kOrderTypeCodes;
extern const CodeTable kCancelAllOrderTypeCodes;
extern const CodeTable kTifCodes;
extern const CodeTable kActivationCodes;

bool accepts_code(const CodeTable& table, std::int64_t code);
// The code of `text` after ASCII lower-casing, or ValueError "unsupported {argument}={quoted text}".
std::expected<std::int64_t, domain::Error> code_of_name(const CodeTable& table, std::string_view text);
// "{argument} must be a supported numeric code or string"
std::string unsupported_code_message(const CodeTable& table);

}  // namespace corvane::reactive
