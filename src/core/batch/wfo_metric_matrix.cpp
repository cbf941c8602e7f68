/*
 * Builds the fixed-width result rows of walk-forward tasks and turns them into the column arrays
 * handed to the caller. A row starts either as an unrun row, with NaN metrics and zero counts, or
 * as a scored row copied from a run's totals. Once all rows are in, sort_metric_rows orders them.
 * errors_in_row_order then gives each failing row its slot in the message list, and it depends on
 * that sort having run first. The column helpers read the sorted rows one field at a time.
 */
#include "batch/wfo_metric_matrix.hpp"

#include <algorithm>
#include <bit>
#include <tuple>

#include "domain/numeric.hpp"

namespace corvane::batch {

namespace {

// The quiet NaN every unfilled float column carries.
const double kRowNaN = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000ULL});

// Covers every enumerator; a value cast from an unlisted integer such as 1 or 3 falls through to
// "unknown".
std::string_view status_name(WfoRowStatus status) {
  switch (status) {
    case WfoRowStatus::completed:
      return "completed";
    case WfoRowStatus::failed_before_run:
      return "failed_before_run";
    case WfoRowStatus::liquidated:
      return "liquidated";
    case WfoRowStatus::cancelled:
      return "cancelled";
    case WfoRowStatus::not_run:
      return "not_run";
    case WfoRowStatus::run_failed:
      return "run_failed";
  }
  return "unknown";
}

}  // namespace

std::string_view wfo_row_status_name(WfoRowStatus status) { return status_name(status); }

// Fields are given positionally in WfoMetricRow's member order: nine NaNs for final_equity through
// fill_rate, then zero fill and reject counts, not liquidated, value-initialized fingerprints and
// the none slot.
WfoMetricRow new_default_metric_row(std::uint64_t candidate_id, std::uint32_t fold_id, std::uint32_t scenario_id,
                                    WfoRowStatus status) {
  return WfoMetricRow{candidate_id, fold_id, scenario_id, status,  kRowNaN, kRowNaN, kRowNaN, kRowNaN,
                      kRowNaN,      kRowNaN, kRowNaN,     kRowNaN, kRowNaN, 0,       0,       false,
                      {},           {},      kNoErrorSlot};
}

WfoMetricRow scored_metric_row(std::uint64_t candidate_id, std::uint32_t fold_id, const engine::RunTotals& totals,
                               std::uint64_t command_count, const Fingerprint256& request_fingerprint,
                               const Fingerprint256& terminal_fingerprint) {
  const std::uint64_t fills = domain::count_at_least_zero(totals.fill_count);
  // Example: 3 fills over 4 commands gives 0.75; 5 fills over 4 gives 1.0 after the cap; no
  // commands gives 1.0 without dividing by zero.
  const double fill_rate =
      command_count == 0 ? 1.0 : std::min(static_cast<double>(fills) / static_cast<double>(command_count), 1.0);
  // Scenario is fixed at 0, and the status follows the liquidated flag, which is also stored in
  // its own field.
  return WfoMetricRow{candidate_id,
                      fold_id,
                      0,
                      totals.liquidated ? WfoRowStatus::liquidated : WfoRowStatus::completed,
                      totals.final_equity,
                      totals.metrics.total_return,
                      totals.metrics.sharpe,
                      totals.metrics.sortino,
                      totals.metrics.max_drawdown,
                      totals.total_turnover,
                      totals.total_fee,
                      totals.total_funding,
                      fill_rate,
                      fills,
                      domain::count_at_least_zero(totals.rejected_count),
                      totals.liquidated,
                      request_fingerprint,
                      terminal_fingerprint,
                      kNoErrorSlot};
}

void sort_metric_rows(std::vector<WfoMetricRow>& rows) {
  std::ranges::sort(rows, [](const WfoMetricRow& a, const WfoMetricRow& b) {
    // std::tie compares lexicographically: (1, 2, 0) sorts before (1, 10, 0), which sorts before
    // (2, 0, 0).
    return std::tie(a.candidate_id, a.fold_id, a.scenario_id) < std::tie(b.candidate_id, b.fold_id, b.scenario_id);
  });
}

std::vector<std::string> errors_in_row_order(std::vector<WfoMetricRow>& rows, std::vector<WfoRowMessage> kept) {
  // Sorting the messages by key lets one forward pass merge them with the rows, which must already
  // be in sort_metric_rows order; a message whose key no row has is passed over and gets no slot.
  std::ranges::sort(kept, {}, &WfoRowMessage::row);
  std::vector<std::string> errors;
  errors.reserve(kept.size());
  auto next = kept.begin();
  for (WfoMetricRow& row : rows) {
    const WfoRowKey key = metric_row_key(row);
    while (next != kept.end() && next->row < key) ++next;
    // Every row's slot is reset first, so a slot from an earlier call never survives.
    row.error_slot = kNoErrorSlot;
    if (next == kept.end() || next->row != key) continue;
    // Slots are consecutive: the first matched row gets 0, the next 1, and so on; once the count
    // reaches the none value, rows get no slot, but their message is still appended.
    row.error_slot = errors.size() < kNoErrorSlot ? static_cast<std::uint32_t>(errors.size()) : kNoErrorSlot;
    errors.push_back(std::move(next->message));
    ++next;
  }
  return errors;
}

std::vector<std::uint16_t> metric_status_column(std::span<const WfoMetricRow> rows) {
  std::vector<std::uint16_t> column;
  column.reserve(rows.size());
  // Each status is stored as its underlying code, e.g. liquidated as 5.
  for (const WfoMetricRow& row : rows) column.push_back(static_cast<std::uint16_t>(row.status));
  return column;
}

std::vector<std::uint8_t> metric_liquidated_column(std::span<const WfoMetricRow> rows) {
  std::vector<std::uint8_t> column;
  column.reserve(rows.size());
  for (const WfoMetricRow& row : rows) column.push_back(row.liquidated ? 1 : 0);
  return column;
}

// field chooses which of the row's two fingerprints is read.
std::vector<std::string> metric_fingerprint_column(std::span<const WfoMetricRow> rows,
                                                   Fingerprint256 WfoMetricRow::* field) {
  std::vector<std::string> column;
  column.reserve(rows.size());
  for (const WfoMetricRow& row : rows) column.push_back(fingerprint_hex(row.*field));
  return column;
}

}  // namespace corvane::batch
