#include "batch/wfo_metric_matrix.hpp"

#include <algorithm>
#include <bit>
#include <tuple>

namespace corvane::batch {

namespace {

// The quiet NaN every unfilled float column carries.
const double kRowNaN = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000ULL});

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

WfoMetricRow new_default_metric_row(std::uint64_t candidate_id, std::uint32_t fold_id, std::uint32_t scenario_id,
                                    WfoRowStatus status) {
  return WfoMetricRow{candidate_id, fold_id, scenario_id, status,  kRowNaN, kRowNaN, kRowNaN, kRowNaN,
                      kRowNaN,      kRowNaN, kRowNaN,     kRowNaN, kRowNaN, 0,       0,       false,
                      {},           {},      kNoErrorSlot};
}

void sort_metric_rows(std::vector<WfoMetricRow>& rows) {
  std::ranges::sort(rows, [](const WfoMetricRow& a, const WfoMetricRow& b) {
    return std::tie(a.candidate_id, a.fold_id, a.scenario_id) < std::tie(b.candidate_id, b.fold_id, b.scenario_id);
  });
}

std::vector<std::string> errors_in_row_order(std::vector<WfoMetricRow>& rows, std::vector<std::string> recorded) {
  std::vector<std::string> errors;
  errors.reserve(recorded.size());
  for (WfoMetricRow& row : rows) {
    if (row.error_slot == kNoErrorSlot || row.error_slot >= recorded.size()) continue;
    errors.push_back(std::move(recorded[row.error_slot]));
    row.error_slot = static_cast<std::uint32_t>(errors.size() - 1);
  }
  return errors;
}

std::vector<std::uint16_t> metric_status_column(std::span<const WfoMetricRow> rows) {
  std::vector<std::uint16_t> column;
  column.reserve(rows.size());
  for (const WfoMetricRow& row : rows) column.push_back(static_cast<std::uint16_t>(row.status));
  return column;
}

std::vector<std::uint8_t> metric_liquidated_column(std::span<const WfoMetricRow> rows) {
  std::vector<std::uint8_t> column;
  column.reserve(rows.size());
  for (const WfoMetricRow& row : rows) column.push_back(row.liquidated ? 1 : 0);
  return column;
}

std::vector<std::string> metric_fingerprint_column(std::span<const WfoMetricRow> rows,
                                                   Fingerprint256 WfoMetricRow::*field) {
  std::vector<std::string> column;
  column.reserve(rows.size());
  for (const WfoMetricRow& row : rows) column.push_back(fingerprint_hex(row.*field));
  return column;
}

}  // namespace corvane::batch
