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
#include "reactive/run_counters.hpp"
#include "reactive/streaming_score.hpp"

namespace corvane::reactive {

inline constexpr const char* kRunWindow =
    "reactive execution window must satisfy 0 <= start_bar < end_bar <= market bars";
inline constexpr const char* kBindingModeDynamic = "dynamic_compatibility_v1";
inline constexpr const char* kBindingModePinned = "run_stable_pinned_v1";
inline constexpr const char* kGilPolicyHeld = "held_for_session";
inline constexpr const char* kGilPolicyRelease = "release_between_callbacks";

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
  // Account paths: one entry per observed bar (the symbol count of entries for positions, bar-major).
  std::vector<double> equity;
  std::vector<double> positions;
  std::vector<double> fees;
  std::vector<double> turnover;
  std::vector<double> funding;
  std::vector<double> initial_margin;
  std::vector<double> maintenance_margin;
  // Fill rows.
  std::vector<std::int64_t> fill_bar;
  std::vector<std::int64_t> fill_order_id;
  std::vector<std::int64_t> fill_symbol;
  std::vector<std::int64_t> fill_side;
  std::vector<double> fill_qty;
  std::vector<double> fill_price;
  std::vector<double> fill_fee;
  std::vector<std::int64_t> fill_reason;
  std::vector<std::int64_t> fill_ambiguity;
  // Event rows.
  std::vector<std::int64_t> event_bar;
  std::vector<std::int64_t> event_kind;
  std::vector<std::int64_t> event_status;
  std::vector<std::int64_t> event_order_id;
  std::vector<std::int64_t> event_target_id;
  std::vector<std::int64_t> event_symbol;
  std::vector<std::int64_t> event_reject_code;
  // Command rows, appended by command ingestion.
  std::vector<std::int64_t> command_bar;
  std::vector<std::int64_t> command_effective_bar;
  std::vector<std::int64_t> command_action;
  std::vector<std::int64_t> command_symbol;
  std::vector<std::int64_t> command_side;
  std::vector<std::int64_t> command_order_type;
  std::vector<std::int64_t> command_tif;
  std::vector<std::int64_t> command_flags;
  std::vector<std::int64_t> command_order_id;
  std::vector<std::int64_t> command_target_id;
  std::vector<std::int64_t> command_parent_id;
  std::vector<std::int64_t> command_group_id;
  std::vector<std::int64_t> command_oco_id;
  std::vector<std::int64_t> command_activation;
  std::vector<double> command_qty;
  std::vector<double> command_price;
  std::vector<double> command_trigger;
  // Flags as one byte each (0 or 1), so that the columns hand over to NumPy bool arrays as they are.
  std::vector<std::uint8_t> command_accepted;
  std::vector<std::uint8_t> command_outside_tape;
  std::vector<std::uint8_t> command_invalidated;
  // Callback trace.
  std::vector<std::int64_t> callback_kind;
  std::vector<std::int64_t> callback_bar;
  std::vector<std::int64_t> callback_timestamp_ns;
  std::vector<double> callback_equity;
  std::vector<double> callback_position_0;
  // Wake trace.
  std::vector<std::int64_t> wake_bar;
  std::vector<std::int64_t> wake_reason_mask;
  // Orders still working at the end of the run.
  std::vector<std::int64_t> terminal_active_order_id;
  std::vector<std::int64_t> terminal_active_symbol;
  std::vector<std::int64_t> terminal_active_side;
  std::vector<std::int64_t> terminal_active_order_type;
  std::vector<double> terminal_active_qty;
  std::vector<double> terminal_active_price;
  std::vector<double> terminal_active_trigger;
  std::vector<double> final_positions;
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
