#pragma once

// The result rows and matrix of a walk-forward score or audit batch: fixed-width rows, one per
// (candidate, fold) task, with messages kept once in a bounded list that rows point into by slot.

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_fingerprint.hpp"
#include "engine/metrics.hpp"

namespace corvane::batch {

enum class WfoRowStatus : std::uint16_t {
  completed = 0,
  failed_before_run = 2,
  liquidated = 5,
  cancelled = 7,
  not_run = 8,
  run_failed = 9,
};

// "completed", "failed_before_run", "liquidated", "cancelled", "not_run" or "run_failed".
std::string_view wfo_row_status_name(WfoRowStatus status);

inline constexpr std::uint32_t kNoErrorSlot = 0xFFFFFFFFu;

struct WfoMetricRow {
  std::uint64_t candidate_id;
  std::uint32_t fold_id;
  std::uint32_t scenario_id;
  WfoRowStatus status;
  double final_equity;
  double fold_return;
  double fold_sharpe;
  double fold_sortino;
  double max_drawdown;
  double turnover;
  double total_fee;
  double total_funding;
  double fill_rate;
  std::uint64_t fill_count;
  std::uint64_t rejected_count;
  bool liquidated;
  Fingerprint256 request_fingerprint;
  Fingerprint256 terminal_fingerprint;
  std::uint32_t error_slot;
};

// A row of a task that produced no run: NaN metrics, zero counts and fingerprints, no message.
WfoMetricRow new_default_metric_row(std::uint64_t candidate_id, std::uint32_t fold_id, std::uint32_t scenario_id,
                                    WfoRowStatus status);

// The row of a task whose run finished (scenario 0): its totals and metrics, the share of its
// `command_count` commands that filled (1 without commands, never above 1), liquidated or completed,
// no message.
WfoMetricRow scored_metric_row(std::uint64_t candidate_id, std::uint32_t fold_id, const engine::RunTotals& totals,
                               std::uint64_t command_count, const Fingerprint256& request_fingerprint,
                               const Fingerprint256& terminal_fingerprint);

struct WfoMetricMatrix {
  // Sorted by candidate_id, then fold_id, then scenario_id.
  std::vector<WfoMetricRow> rows;
  std::vector<std::string> errors;
  std::uint64_t errors_dropped;
  Fingerprint256 plan_fingerprint;
  Fingerprint256 intent_fingerprint;
  bool audit;
  std::uint64_t worker_count;
  std::uint64_t active_worker_count;
  std::vector<std::uint64_t> worker_tasks;
  std::uint64_t market_copy_bytes;
  std::uint64_t candidate_execution_copy_bytes;
  std::uint64_t intent_ingest_bytes;
  std::uint64_t worker_pool_creations;
  std::uint64_t worker_pool_batches;
  std::uint64_t poison_recoveries;
};

// Ascending by candidate_id, fold_id, scenario_id as unsigned integers.
void sort_metric_rows(std::vector<WfoMetricRow>& rows);

// Where a row stands in the matrix's order; a walk-forward row's scenario is always 0.
struct WfoRowKey {
  std::uint64_t candidate_id;
  std::uint32_t fold_id;

  friend auto operator<=>(const WfoRowKey&, const WfoRowKey&) = default;
};

inline WfoRowKey metric_row_key(const WfoMetricRow& row) { return WfoRowKey{row.candidate_id, row.fold_id}; }

// The message of one failing row.
struct WfoRowMessage {
  WfoRowKey row;
  std::string message;
};

// Gives the kept messages slots 0, 1, 2, ... in the order of the sorted `rows` that own them and
// returns the messages in that order; every other row's slot is none. Slots are given only here, once
// every row is in, so they do not depend on the order in which workers finished.
std::vector<std::string> errors_in_row_order(std::vector<WfoMetricRow>& rows, std::vector<WfoRowMessage> kept);

// One column of the rows in row order, freshly allocated for a hand-over to the caller.
template <class T>
std::vector<T> metric_row_column(std::span<const WfoMetricRow> rows, T WfoMetricRow::* field) {
  std::vector<T> column;
  column.reserve(rows.size());
  for (const WfoMetricRow& row : rows) column.push_back(row.*field);
  return column;
}

// The status codes as their 16-bit values.
std::vector<std::uint16_t> metric_status_column(std::span<const WfoMetricRow> rows);

// The liquidated flags as bytes 0 or 1.
std::vector<std::uint8_t> metric_liquidated_column(std::span<const WfoMetricRow> rows);

// A fingerprint column as 64-character lower-case hex texts.
std::vector<std::string> metric_fingerprint_column(std::span<const WfoMetricRow> rows,
                                                   Fingerprint256 WfoMetricRow::* field);

}  // namespace corvane::batch
