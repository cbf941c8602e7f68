#pragma once

// The narrow 8-code command rows that drive a one-symbol reactive session: checks of a multi-bar tape,
// conversion to the engine's 16-code rows, one bar's step and the projection of its result back into
// narrow rows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "domain/error.hpp"
#include "engine/session.hpp"
#include "engine/step_rows.hpp"

namespace corvane::engine {

// Columns of one 8-code row.
inline constexpr std::size_t kLegacyBatchCodeColumns = 8;
enum class LegacyBatchColumn : std::uint8_t {
  action = 0,
  side = 1,
  order_type = 2,
  reduce_only = 3,
  order_handle = 4,
  target_handle = 5,
  amend_mask = 6,
  effective_bar = 7,
};

// Actions of the 8-code rows; any other value passes through to the engine unchanged.
enum class LegacyBatchAction : std::int64_t { place = 0, cancel = 1, amend = 2, replace = 3 };

// Bits of the amend field mask.
inline constexpr std::int64_t kLegacyAmendQty = 1;
inline constexpr std::int64_t kLegacyAmendPrice = 2;
inline constexpr std::int64_t kLegacyAmendTrigger = 4;

// The only expiry a narrow row may carry.
inline constexpr std::int64_t kLegacyNoExpiry = -1;

// Kinds of the narrow event rows.
enum class LegacyEventKind : std::int64_t {
  accepted = 0,
  canceled = 1,
  filled = 2,
  rejected = 3,
  amended = 4,
  replaced = 5
};

inline constexpr const char* kLegacyPtrLength = "command_ptr must have length n_bars + 1";
inline constexpr const char* kLegacyCodesShape = "command_codes must have shape (n, 8)";
inline constexpr const char* kLegacyValuesShape = "command_values must have shape (n, 3)";
inline constexpr const char* kLegacyExpiryLength = "command_expiry must have length n";
inline constexpr const char* kLegacyPtrStart = "command_ptr must start at zero";
inline constexpr const char* kLegacyPtrMonotonic = "command_ptr must be monotonic and bounded by command count";
inline constexpr const char* kLegacyPtrLast = "command_ptr last value must equal command count";
inline constexpr const char* kLegacyBuffersNotContiguous =
    "command buffers are not contiguous with their declared shapes";
inline constexpr const char* kLegacyBatchShape = "legacy command batch buffer shape does not match command count";

// "corvane batched tape does not support expiry": the refusal of any expiry other than -1.
const char* legacy_expiry_refusal();

// A caller's multi-bar tape of narrow rows: element slices with the shape and dimension count of the
// two-dimensional arrays (their values in row-major order of that shape).
struct LegacyTapeView {
  std::span<const std::int64_t> command_ptr;
  std::span<const std::int64_t> command_codes;
  std::array<std::size_t, 2> codes_shape{};
  int codes_ndim = 2;
  std::span<const double> command_values;
  std::array<std::size_t, 2> values_shape{};
  int values_ndim = 2;
  std::span<const std::int64_t> command_expiry;
};

// Checks a tape for a market of n_bars bars; returns its command count.
std::expected<std::uint64_t, domain::DomainError> check_legacy_command_tape(std::uint64_t n_bars,
                                                                            const LegacyTapeView& tape);

// Commands in the engine's format: 16 codes, 3 values and one expiry per command.
struct LegacyCommandRows {
  std::vector<std::int64_t> codes;
  std::vector<double> values;
  std::vector<std::int64_t> expiry;
};

// Appends the 16-code rows of `count` narrow rows (8 codes and 3 values each) to `out`.
void append_converted_legacy_rows(std::span<const std::int64_t> codes, std::span<const double> values,
                                  std::size_t count, LegacyCommandRows& out);

// The rows of bars [first_bar, first_bar + offsets.size() - 1) of a tape, converted; the commands of
// the k-th bar are rows offsets[k] .. offsets[k + 1] - 1.
struct LegacyBarCommands {
  std::uint64_t first_bar = 0;
  std::vector<std::size_t> offsets;
  LegacyCommandRows rows;
};

// A tape checked from a copy of its offsets, so that what is converted afterwards follows exactly the
// offsets that passed the checks.
struct CheckedLegacyTape {
  std::vector<std::int64_t> command_ptr;
  std::span<const std::int64_t> command_codes;
  std::span<const double> command_values;
};

// Copies the offsets, then checks the tape with them; the caller's codes and values are not read yet.
std::expected<CheckedLegacyTape, domain::DomainError> check_legacy_tape_copy(std::uint64_t n_bars,
                                                                             const LegacyTapeView& tape);

// Converts the commands of bars [first_bar, end_bar) of a checked tape (first_bar <= end_bar <= n_bars),
// reading each of the caller's codes and values once.
LegacyBarCommands convert_legacy_bars(const CheckedLegacyTape& tape, std::uint64_t first_bar, std::uint64_t end_bar);

// Narrow rows of a step: a fill [order_id, side, qty, price, fee], an event [kind, status, order_id,
// target_id], a working order [order_id, side, order_type, qty, price, trigger_price, reduce_only].
using LegacyFillRow = std::array<double, 5>;
using LegacyEventRow = std::array<std::int64_t, 4>;
using LegacyOrderRow = std::array<double, 7>;

// The result of one narrow step. The row lists stay empty unless rows are retained.
struct LegacyStepResult {
  std::vector<LegacyFillRow> fills;
  std::vector<LegacyEventRow> events;
  std::vector<LegacyOrderRow> active_orders;
  double equity = 0.0;
  double position = 0.0;
  double fee = 0.0;
  double turnover = 0.0;
  double initial_margin = 0.0;
  double maintenance_margin = 0.0;
  std::int64_t fill_count = 0;
  std::int64_t event_count = 0;
  std::int64_t rejected_count = 0;
  std::int64_t canceled_count = 0;
};

// Zero, one or two narrow event rows.
struct LegacyEventRows {
  std::array<LegacyEventRow, 2> rows{};
  std::size_t count = 0;

  std::span<const LegacyEventRow> view() const { return {rows.data(), count}; }
};

// Translates one engine event row (kind, status, order_id, target_id, ...) into narrow event rows.
LegacyEventRows map_legacy_event_row(std::span<const std::int64_t> row);

// Steps one bar with commands already in the engine's format and projects the outcome into `out`. The
// engine's row sink `columns` and the row lists of `out` are refilled with their capacity kept, so a run
// that passes the same ones every bar allocates nothing once they have grown.
std::expected<void, domain::DomainError> step_converted_legacy_rows(FullSession& session, std::uint64_t bar,
                                                                    std::span<const std::int64_t> codes,
                                                                    std::span<const double> values,
                                                                    std::span<const std::int64_t> expiry,
                                                                    std::uint64_t count, bool retain_rows,
                                                                    StepColumns& columns, LegacyStepResult& out);

// Checks one bar's narrow rows (8 x n codes, 3 x n values, n expiries), converts them and steps the bar.
// The session has advanced one bar only when a result is returned.
std::expected<LegacyStepResult, domain::DomainError> step_legacy_command_batch(FullSession& session, std::uint64_t bar,
                                                                               std::span<const std::int64_t> codes,
                                                                               std::span<const double> values,
                                                                               std::span<const std::int64_t> expiry,
                                                                               std::uint64_t count, bool retain_rows);

}  // namespace corvane::engine
