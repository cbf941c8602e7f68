/*
 * Turns narrow 8-code command rows into the engine's 16-code rows and steps a one-symbol session
 * with them. A multi-bar tape is validated by check_legacy_command_tape, either directly or
 * through check_legacy_tape_copy, which checks a private copy of the offsets. convert_legacy_bars
 * then slices a bar range of that checked tape and converts it with append_converted_legacy_rows.
 * A single bar goes through step_legacy_command_batch: shape checks, conversion, then
 * step_converted_legacy_rows, which runs step_bar and, when rows are retained, projects fills,
 * events and working orders back into narrow rows.
 */
#include "engine/legacy_batch.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "domain/commands.hpp"
#include "domain/contract_registry.hpp"
#include "engine/step.hpp"
#include "engine/step_codes.hpp"

namespace corvane::engine {

namespace {

using domain::LegacyColumn;

// Narrow and engine rows use the same value width per command; only the code width differs.
constexpr std::size_t kValueColumns = domain::kLegacyValueColumns;
constexpr std::size_t kEngineCodeColumns = domain::kLegacyCodeColumns;
// kNoHandle fills the three engine handle codes that narrow rows have no field for, and kSpare
// fills the three trailing spare codes, which makes 16 codes per row.
constexpr std::int64_t kNoHandle = -1;
constexpr std::int64_t kSpare = -1;

// The narrow step reads the position from the session, so the engine need not copy its positions.
constexpr std::uint8_t kRetainedRowsMask = kOutputFills | kOutputEvents | kOutputOrders;

// Every check failure returns through this, so any std::expected<T, DomainError> caller can return
// it directly.
std::unexpected<domain::DomainError> refuse(const char* text) {
  return std::unexpected<domain::DomainError>(domain::Message{text});
}

// Reads the code in a named column of one 8-code row. The span index is unchecked, so the row must
// hold all 8 codes.
std::int64_t at(std::span<const std::int64_t> row, LegacyBatchColumn column) {
  return row[static_cast<std::size_t>(column)];
}

// An empty span counts as all absent, because std::all_of is true on an empty range.
bool every_expiry_absent(std::span<const std::int64_t> expiry) {
  return std::all_of(expiry.begin(), expiry.end(), [](std::int64_t e) { return e == kLegacyNoExpiry; });
}

// True when count rows of `columns` values fit and make exactly `size` elements.
bool holds_rows(std::size_t size, std::uint64_t count, std::size_t columns) {
  // The division test comes first so that columns * count cannot overflow. For example, 8 columns
  // and 3 rows require exactly 24 elements.
  return count <= std::numeric_limits<std::size_t>::max() / columns && size == columns * count;
}

// Maps the four narrow actions to engine CommandAction codes. Any other value is passed on
// unchanged.
std::int64_t engine_action(std::int64_t legacy_action) {
  switch (legacy_action) {
    case static_cast<std::int64_t>(LegacyBatchAction::place):
      return static_cast<std::int64_t>(domain::CommandAction::place);
    case static_cast<std::int64_t>(LegacyBatchAction::cancel):
      return static_cast<std::int64_t>(domain::CommandAction::cancel);
    case static_cast<std::int64_t>(LegacyBatchAction::amend):
      return static_cast<std::int64_t>(domain::CommandAction::amend);
    case static_cast<std::int64_t>(LegacyBatchAction::replace):
      return static_cast<std::int64_t>(domain::CommandAction::replace);
    default:
      return legacy_action;
  }
}

// Place and replace put a new order on the book. The conversion writes 0 in the second engine code
// for these and -1 for every other action.
bool places_an_order(std::int64_t legacy_action) {
  return legacy_action == static_cast<std::int64_t>(LegacyBatchAction::place) ||
         legacy_action == static_cast<std::int64_t>(LegacyBatchAction::replace);
}

// Appends and never clears, so the caller empties out first. Ids, sides and enum codes are cast to
// double to fit the double-typed fill and order rows. Each engine event can yield zero, one or two
// narrow rows, so out.events need not match the engine's event count.
void project_rows(const StepColumns& columns, LegacyStepResult& out) {
  const FillColumns& fills = columns.fills;
  for (std::size_t i = 0; i < fills.order_id.size(); ++i) {
    out.fills.push_back(LegacyFillRow{static_cast<double>(fills.order_id[i]), static_cast<double>(fills.side[i]),
                                      fills.qty[i], fills.price[i], fills.fee[i]});
  }
  const EventColumns& events = columns.events;
  for (std::size_t i = 0; i < events.kind.size(); ++i) {
    // The fields are packed in the order map_legacy_event_row reads them. It uses only the first
    // four, so symbol and reject_code are dropped.
    const std::array<std::int64_t, 6> row{events.kind[i],      events.status[i], events.order_id[i],
                                          events.target_id[i], events.symbol[i], events.reject_code[i]};
    const LegacyEventRows mapped = map_legacy_event_row(row);
    out.events.insert(out.events.end(), mapped.view().begin(), mapped.view().end());
  }
  const OrderColumns& orders = columns.orders;
  for (std::size_t i = 0; i < orders.order_id.size(); ++i) {
    out.active_orders.push_back(
        LegacyOrderRow{static_cast<double>(orders.order_id[i]), static_cast<double>(orders.side[i]),
                       static_cast<double>(orders.order_type[i]), orders.qty[i], orders.price[i],
                       orders.trigger_price[i], static_cast<double>(orders.reduce_only[i])});
  }
}

}  // namespace

// Built once and never destroyed: a pass without the interpreter lock may read it while the process exits.
const char* legacy_expiry_refusal() {
  // The initializer runs once, on the first call, even when several threads make that first call
  // together. The string is never freed, so the returned pointer stays valid for the life of the
  // process.
  static const std::string& text =
      *new std::string(std::string(domain::kProductWord) + " batched tape does not support expiry");
  return text.c_str();
}

std::expected<std::uint64_t, domain::DomainError> check_legacy_command_tape(std::uint64_t n_bars,
                                                                            const LegacyTapeView& tape) {
  // One offset per bar plus the end offset. For example, with n_bars 2, offsets {0,3,5} give bar 0
  // rows 0..2 and bar 1 rows 3..4, and require n = 5.
  if (tape.command_ptr.size() != n_bars + 1) return refuse(kLegacyPtrLength);
  if (tape.codes_ndim != 2 || tape.codes_shape[1] != kLegacyBatchCodeColumns) return refuse(kLegacyCodesShape);
  const std::uint64_t n = tape.codes_shape[0];
  if (tape.values_ndim != 2 || tape.values_shape[0] != n || tape.values_shape[1] != kValueColumns) {
    return refuse(kLegacyValuesShape);
  }
  if (tape.command_expiry.size() != n) return refuse(kLegacyExpiryLength);
  // A single row carrying any expiry other than kLegacyNoExpiry refuses the whole tape.
  if (!every_expiry_absent(tape.command_expiry)) return refuse(legacy_expiry_refusal());
  if (tape.command_ptr.front() != 0) return refuse(kLegacyPtrStart);
  std::int64_t previous = 0;
  // Starting previous at 0 also rejects a negative offset through the first test, before the cast
  // to unsigned is reached.
  for (const std::int64_t offset : tape.command_ptr) {
    if (offset < previous || static_cast<std::uint64_t>(offset) > n) return refuse(kLegacyPtrMonotonic);
    previous = offset;
  }
  // The last offset must equal n, so every row belongs to some bar.
  if (static_cast<std::uint64_t>(tape.command_ptr.back()) != n) return refuse(kLegacyPtrLast);
  // Element counts must match the declared shapes, so slicing row i at columns * i stays inside
  // the buffers.
  if (!holds_rows(tape.command_codes.size(), n, kLegacyBatchCodeColumns) ||
      !holds_rows(tape.command_values.size(), n, kValueColumns)) {
    return refuse(kLegacyBuffersNotContiguous);
  }
  return n;
}

void append_converted_legacy_rows(std::span<const std::int64_t> codes, std::span<const double> values,
                                  std::size_t count, LegacyCommandRows& out) {
  // Capacity grows by exactly the rows added, because rows are appended after anything out already
  // holds.
  out.codes.reserve(out.codes.size() + kEngineCodeColumns * count);
  out.values.reserve(out.values.size() + kValueColumns * count);
  out.expiry.reserve(out.expiry.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto row = codes.subspan(kLegacyBatchCodeColumns * i, kLegacyBatchCodeColumns);
    const std::int64_t action = at(row, LegacyBatchColumn::action);
    // Time in force is always gtc and activation is always immediate. reduce_only keeps only its
    // low bit, so 3 becomes 1. A negative effective bar such as -3 is clamped to 0.
    out.codes.insert(out.codes.end(), {
                                          engine_action(action),
                                          places_an_order(action) ? 0 : -1,
                                          at(row, LegacyBatchColumn::side),
                                          at(row, LegacyBatchColumn::order_type),
                                          static_cast<std::int64_t>(domain::TimeInForce::gtc),
                                          at(row, LegacyBatchColumn::reduce_only) & 1,
                                          at(row, LegacyBatchColumn::order_handle),
                                          at(row, LegacyBatchColumn::target_handle),
                                          kNoHandle,
                                          kNoHandle,
                                          kNoHandle,
                                          static_cast<std::int64_t>(domain::OrderActivation::immediate),
                                          std::max<std::int64_t>(at(row, LegacyBatchColumn::effective_bar), 0),
                                          kSpare,
                                          kSpare,
                                          kSpare,
                                      });
    // Each command's values are read by position as qty, price, then trigger.
    double qty = values[kValueColumns * i];
    double price = values[kValueColumns * i + 1];
    double trigger = values[kValueColumns * i + 2];
    // The engine's amend takes only values above zero, so a field left out of the mask is sent as 0.0.
    if (action == static_cast<std::int64_t>(LegacyBatchAction::amend)) {
      // For example, mask 5 (qty and trigger bits) keeps qty and trigger and sends price as 0.0.
      const std::int64_t mask = at(row, LegacyBatchColumn::amend_mask);
      if ((mask & kLegacyAmendQty) == 0) qty = 0.0;
      if ((mask & kLegacyAmendPrice) == 0) price = 0.0;
      if ((mask & kLegacyAmendTrigger) == 0) trigger = 0.0;
    }
    out.values.insert(out.values.end(), {qty, price, trigger});
    // Every converted row gets the no-expiry marker, which matches the checks that refuse any
    // other expiry.
    out.expiry.push_back(kLegacyNoExpiry);
  }
}

std::expected<CheckedLegacyTape, domain::DomainError> check_legacy_tape_copy(std::uint64_t n_bars,
                                                                             const LegacyTapeView& tape) {
  // Only the offsets are copied into owned storage; codes and values stay as spans over the
  // caller's buffers. The view copy keeps every shape and span of tape except command_ptr, which
  // now points at the owned copy.
  CheckedLegacyTape checked{
      {tape.command_ptr.begin(), tape.command_ptr.end()}, tape.command_codes, tape.command_values};
  LegacyTapeView copy = tape;
  copy.command_ptr = checked.command_ptr;
  // On failure the owned copy is discarded and only the error is returned.
  if (auto count = check_legacy_command_tape(n_bars, copy); !count) return std::unexpected(count.error());
  return checked;
}

LegacyBarCommands convert_legacy_bars(const CheckedLegacyTape& tape, std::uint64_t first_bar, std::uint64_t end_bar) {
  // end_bar + 1 <= command_ptr.size() means end_bar <= n_bars. A range outside the checked tape
  // throws instead of returning an error.
  if (first_bar > end_bar || end_bar + 1 > tape.command_ptr.size()) {
    throw domain::InternalFailure("legacy bar range is outside the checked command tape");
  }
  LegacyBarCommands out;
  out.first_bar = first_bar;
  // Offsets are rebased to the first row. With offsets {0,3,5,9}, first_bar 1 and end_bar 3,
  // first_row is 3 and end_row is 9. That gives offsets {0,2,6} and converts 6 rows. An empty
  // range gives offsets {0} and no rows.
  const auto first_row = static_cast<std::size_t>(tape.command_ptr[first_bar]);
  const auto end_row = static_cast<std::size_t>(tape.command_ptr[end_bar]);
  out.offsets.reserve(end_bar - first_bar + 1);
  for (std::uint64_t bar = first_bar; bar <= end_bar; ++bar) {
    out.offsets.push_back(static_cast<std::size_t>(tape.command_ptr[bar]) - first_row);
  }
  // The row count bounds the read, so rows outside the bar range are never touched.
  append_converted_legacy_rows(tape.command_codes.subspan(kLegacyBatchCodeColumns * first_row),
                               tape.command_values.subspan(kValueColumns * first_row), end_row - first_row, out.rows);
  return out;
}

LegacyEventRows map_legacy_event_row(std::span<const std::int64_t> row) {
  LegacyEventRows out;
  // A row shorter than four codes yields no narrow rows.
  if (row.size() < 4) return out;
  const std::int64_t status = row[1];
  const std::int64_t order_id = row[2];
  const std::int64_t target_id = row[3];
  // Writes into the fixed two-slot array. Only the replaced case emits twice, so count never
  // exceeds 2.
  const auto emit = [&](LegacyEventKind kind, std::int64_t row_status) {
    out.rows[out.count++] = {static_cast<std::int64_t>(kind), row_status, order_id, target_id};
  };
  switch (row[0]) {
    case static_cast<std::int64_t>(StepEventKind::accepted):
      emit(LegacyEventKind::accepted, status);
      break;
    case static_cast<std::int64_t>(StepEventKind::canceled):
      emit(LegacyEventKind::canceled, status);
      break;
    case static_cast<std::int64_t>(StepEventKind::replaced):
      // The replaced order ends as an engine cancel, then the new order stands with the step's status.
      emit(LegacyEventKind::replaced, static_cast<std::int64_t>(StepEventStatus::by_engine));
      emit(LegacyEventKind::replaced, status);
      break;
    case static_cast<std::int64_t>(StepEventKind::amended):
      emit(LegacyEventKind::amended, status);
      break;
    case static_cast<std::int64_t>(StepEventKind::filled):
      emit(LegacyEventKind::filled, status);
      break;
    case static_cast<std::int64_t>(StepEventKind::rejected):
      emit(LegacyEventKind::rejected, status);
      break;
    default:  // expiries, activations and unknown kinds have no narrow row
      break;
  }
  return out;
}

std::expected<void, domain::DomainError> step_converted_legacy_rows(FullSession& session, std::uint64_t bar,
                                                                    std::span<const std::int64_t> codes,
                                                                    std::span<const double> values,
                                                                    std::span<const std::int64_t> expiry,
                                                                    std::uint64_t count, bool retain_rows,
                                                                    StepColumns& columns, LegacyStepResult& out) {
  // With a mask of 0, the step is asked to retain no rows.
  auto outcome = step_bar(session, bar, codes, values, expiry, count, retain_rows ? kRetainedRowsMask : 0,
                          /*materialize_rows=*/false, columns);
  // On error the function returns before clearing, so out still holds the previous bar's values.
  if (!outcome) return std::unexpected(outcome.error());
  // These lists must be emptied here because project_rows only appends.
  out.fills.clear();
  out.events.clear();
  out.active_orders.clear();
  if (retain_rows) project_rows(columns, out);
  out.equity = outcome->equity;
  // A session with no positions reports 0.0. Otherwise the first symbol's position is taken.
  out.position = session.positions.empty() ? 0.0 : session.positions.front();
  out.fee = outcome->fee;
  out.turnover = outcome->turnover;
  out.initial_margin = outcome->initial_margin;
  out.maintenance_margin = outcome->maintenance_margin;
  out.fill_count = static_cast<std::int64_t>(outcome->fill_count);
  // A replacement has two narrow rows, so it counts twice.
  out.event_count = static_cast<std::int64_t>(outcome->event_count + outcome->replaced_count);
  out.rejected_count = static_cast<std::int64_t>(outcome->rejected_count);
  out.canceled_count = static_cast<std::int64_t>(outcome->canceled_count);
  return {};
}

std::expected<LegacyStepResult, domain::DomainError> step_legacy_command_batch(FullSession& session, std::uint64_t bar,
                                                                               std::span<const std::int64_t> codes,
                                                                               std::span<const double> values,
                                                                               std::span<const std::int64_t> expiry,
                                                                               std::uint64_t count, bool retain_rows) {
  // Shapes are checked before expiries. For example, count 2 needs 16 codes, 2 value rows and 2
  // expiries.
  if (expiry.size() != count || !holds_rows(codes.size(), count, kLegacyBatchCodeColumns) ||
      !holds_rows(values.size(), count, kValueColumns)) {
    return refuse(kLegacyBatchShape);
  }
  if (!every_expiry_absent(expiry)) return refuse(legacy_expiry_refusal());
  LegacyCommandRows commands;
  // Conversion goes into fresh storage. This path, together with the fresh columns and result
  // below, allocates on every call, unlike callers that reuse their own buffers.
  append_converted_legacy_rows(codes, values, static_cast<std::size_t>(count), commands);
  StepColumns columns;
  LegacyStepResult result;
  auto stepped = step_converted_legacy_rows(session, bar, commands.codes, commands.values, commands.expiry, count,
                                            retain_rows, columns, result);
  // On error the partly filled result is dropped and only the error is returned.
  if (!stepped) return std::unexpected(stepped.error());
  return result;
}

}  // namespace corvane::engine
