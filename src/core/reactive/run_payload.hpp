#pragma once

// The payload of one reactive numeric run: its per-bar output columns, totals, diagnostic counters and
// timers, labels and, when the runner keeps one, the streaming score. A run driver begins it for a
// window, records every stepped bar in it, closes it after the last callback and hands it once to
// Python; the runner's machinery fills the remaining counters and columns as the run goes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/session.hpp"
#include "engine/step.hpp"
#include "engine/step_rows.hpp"
#include "engine/typed_run.hpp"
#include "reactive/run_counters.hpp"
#include "reactive/streaming_score.hpp"

namespace corvane::reactive {

inline constexpr const char* kRunWindow =
    "reactive execution window must satisfy 0 <= start_bar < end_bar <= market bars";
inline constexpr const char* kBindingModeDynamic = "dynamic_compatibility_v1";
inline constexpr const char* kBindingModePinned = "run_stable_pinned_v1";
inline constexpr const char* kGilPolicyHeld = "held_for_session";
inline constexpr const char* kGilPolicyRelease = "release_between_callbacks";

// The run's column vectors, each declared once as (element type, output key), in the order of the
// output keys: account paths (one entry per observed bar; positions bar-major), fill and event rows,
// command rows (appended by command ingestion; the three flags one byte each), the callback trace, the
// wake trace, the orders still working at the end, and the final positions. The payload's members and
// the arrays its consumption hands to NumPy both come from this list.
#define CORVANE_COMMAND_COLUMNS(X)                                                                       \
  X(std::int64_t, command_bar) X(std::int64_t, command_effective_bar) X(std::int64_t, command_action)    \
  X(std::int64_t, command_symbol) X(std::int64_t, command_side) X(std::int64_t, command_order_type)      \
  X(std::int64_t, command_tif) X(std::int64_t, command_flags) X(std::int64_t, command_order_id)          \
  X(std::int64_t, command_target_id) X(std::int64_t, command_parent_id) X(std::int64_t, command_group_id) \
  X(std::int64_t, command_oco_id) X(std::int64_t, command_activation) X(double, command_qty)             \
  X(double, command_price) X(double, command_trigger) X(bool, command_accepted)                          \
  X(bool, command_outside_tape) X(bool, command_invalidated)
#define CORVANE_CALLBACK_TRACE_COLUMNS(X)                                                                \
  X(std::int64_t, callback_kind) X(std::int64_t, callback_bar) X(std::int64_t, callback_timestamp_ns)    \
  X(double, callback_equity) X(double, callback_position_0) X(std::int64_t, wake_bar)                    \
  X(std::int64_t, wake_reason_mask)
#define CORVANE_TERMINAL_ORDER_COLUMNS(X)                                                                \
  X(std::int64_t, terminal_active_order_id) X(std::int64_t, terminal_active_symbol)                      \
  X(std::int64_t, terminal_active_side) X(std::int64_t, terminal_active_order_type)                      \
  X(double, terminal_active_qty) X(double, terminal_active_price) X(double, terminal_active_trigger)
#define CORVANE_NUMERIC_RUN_COLUMNS(X)                                                                   \
  CORVANE_PATH_COLUMNS(X) CORVANE_FILL_COLUMNS(X) CORVANE_EVENT_COLUMNS(X) CORVANE_COMMAND_COLUMNS(X)    \
  CORVANE_CALLBACK_TRACE_COLUMNS(X) CORVANE_TERMINAL_ORDER_COLUMNS(X) X(double, final_positions)

// Which column groups a run keeps, copied from its runner.
struct RetentionFlags {
  bool account_paths;
  bool command_rows;
  bool callback_trace;
  bool terminal_active_orders;
};

struct NumericRunPayload {
  std::optional<ScoreMetrics> score_metrics;
  NanosecondTimer callback_plan_compile_ns = 0;
  NanosecondTimer callback_lookup_ns = 0;
  NanosecondTimer python_callback_ns = 0;
  NanosecondTimer context_projection_ns = 0;
  NanosecondTimer command_ingest_ns = 0;
  NanosecondTimer engine_ns = 0;
  NanosecondTimer result_materialization_ns = 0;
  std::optional<ScalarScore> scalar_score;
  // The 58 column vectors in output-key order (CORVANE_NUMERIC_RUN_COLUMNS below).
  CORVANE_NUMERIC_RUN_COLUMNS(CORVANE_DECLARE_COLUMN)
  // Labels.
  std::string callback_binding_mode;
  std::string gil_policy;
  std::string runtime_class;
  // Score settings and retention flags, copied from the runner.
  std::int64_t score_trading_days = 0;
  double score_bar_annualization = 0.0;
  bool retention_account_paths = false;
  bool retention_command_rows = false;
  bool retention_callback_trace = false;
  bool retention_terminal_active_orders = false;
  bool scalar_metrics = false;
  // Totals.
  double final_equity = 0.0;
  double last_initial_margin = 0.0;
  double last_maintenance_margin = 0.0;
  double total_fee = 0.0;
  double total_turnover = 0.0;
  double total_funding = 0.0;
  std::int64_t fill_count = 0;
  std::int64_t event_count = 0;
  std::int64_t rejected_count = 0;
  std::int64_t canceled_count = 0;
  double max_initial_margin = 0.0;
  double max_maintenance_margin = 0.0;
  std::int64_t liquidation_bar = 0;
  std::int64_t liquidation_reason = 0;
  // Counters.
  std::uint64_t bars_processed = 0;
  std::uint64_t python_callback_calls = 0;
  std::uint64_t callback_dynamic_lookup_count = 0;
  std::uint64_t callback_plan_compile_lookup_count = 0;
  std::uint64_t context_projection_count = 0;
  std::uint64_t context_getter_calls = 0;
  std::uint64_t command_writer_calls = 0;
  std::uint64_t command_callbacks_completed = 0;
  std::uint64_t command_staged_rows_discarded = 0;
  std::uint64_t context_copy_bytes = 0;
  std::uint64_t command_ingest_bytes = 0;
  std::uint64_t command_rows = 0;
  std::uint64_t command_rows_dropped = 0;
  std::uint64_t command_rows_quantized = 0;
  std::uint64_t native_entry_calls = 0;
  std::uint64_t gil_acquisitions = 0;
  std::uint64_t wake_observation_refreshes = 0;
  std::uint64_t wake_observation_buffer_allocations = 0;
  std::uint64_t native_gap_runs = 0;
  std::uint64_t native_gap_bars = 0;
  std::uint64_t native_cancellation_checks = 0;
  std::uint64_t native_deadline_checks = 0;
  bool liquidated = false;
  bool callback_state_dirty = false;
};

// Checks the window [start_bar, end_bar) against the session's bars and opens the payload of one run;
// with scalar_metrics set it also begins the streaming score over the window's first and last timestamps.
// Errors are ValueError texts.
std::expected<NumericRunPayload, const char*> begin_numeric_run(const engine::FullSession& session,
                                                                std::int64_t score_trading_days,
                                                                double score_bar_annualization,
                                                                RetentionFlags retention, bool scalar_metrics,
                                                                bool release_between_callbacks,
                                                                const char* run_mode_label, std::uint64_t start_bar,
                                                                std::uint64_t end_bar);

// Records stepped bar `bar`: the session just stepped, the step's rows in `columns` and its outcome.
// A streaming-score error is returned before the bar's fill and event rows are appended.
std::expected<void, const char*> observe_bar(const engine::FullSession& session, const engine::StepColumns& columns,
                                             bool retain_fills, bool retain_events, NumericRunPayload& payload,
                                             std::uint64_t bar, const engine::StepOutcome& outcome);

// Closes the payload after the run's last callback: the streaming score becomes its figures and, when
// kept, the session's still-working orders become the terminal active-order columns.
void finish_numeric_run(const engine::FullSession& session, NumericRunPayload& payload);

}  // namespace corvane::reactive
