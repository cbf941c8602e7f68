#pragma once

// The payload of one reactive numeric run: its per-bar output columns, totals, diagnostic counters and
// timers, labels and, when the runner keeps one, the streaming score. A run driver begins it for a
// window, records every stepped bar in it, closes it after the last callback and hands it once to
// Python; the runner's machinery fills the remaining counters and columns as the run goes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/run_columns.hpp"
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

// Which column groups a run keeps, copied from its runner.
struct RetentionFlags {
  bool account_paths;
  bool command_rows;
  bool callback_trace;
  bool terminal_active_orders;
};

// The payload's own columns, after the run columns it shares with the typed outputs (run_columns.hpp
// explains the entries). Command rows: the last three are flags, one byte each.
#define CORVANE_COMMAND_ROW_COLUMNS(X)                          \
  X(command_bar, command_bar, std::int64_t)                     \
  X(command_effective_bar, command_effective_bar, std::int64_t) \
  X(command_action, command_action, std::int64_t)               \
  X(command_symbol, command_symbol, std::int64_t)               \
  X(command_side, command_side, std::int64_t)                   \
  X(command_order_type, command_order_type, std::int64_t)       \
  X(command_tif, command_tif, std::int64_t)                     \
  X(command_flags, command_flags, std::int64_t)                 \
  X(command_order_id, command_order_id, std::int64_t)           \
  X(command_target_id, command_target_id, std::int64_t)         \
  X(command_parent_id, command_parent_id, std::int64_t)         \
  X(command_group_id, command_group_id, std::int64_t)           \
  X(command_oco_id, command_oco_id, std::int64_t)               \
  X(command_activation, command_activation, std::int64_t)       \
  X(command_qty, command_qty, double)                           \
  X(command_price, command_price, double)                       \
  X(command_trigger, command_trigger, double)                   \
  X(command_accepted, command_accepted, std::uint8_t)           \
  X(command_outside_tape, command_outside_tape, std::uint8_t)   \
  X(command_invalidated, command_invalidated, std::uint8_t)

#define CORVANE_CALLBACK_TRACE_COLUMNS(X)                       \
  X(callback_kind, callback_kind, std::int64_t)                 \
  X(callback_bar, callback_bar, std::int64_t)                   \
  X(callback_timestamp_ns, callback_timestamp_ns, std::int64_t) \
  X(callback_equity, callback_equity, double)                   \
  X(callback_position_0, callback_position_0, double)

#define CORVANE_WAKE_TRACE_COLUMNS(X) \
  X(wake_bar, wake_bar, std::int64_t) \
  X(wake_reason_mask, wake_reason_mask, std::int64_t)

#define CORVANE_TERMINAL_ACTIVE_COLUMNS(X)                                \
  X(terminal_active_order_id, terminal_active_order_id, std::int64_t)     \
  X(terminal_active_symbol, terminal_active_symbol, std::int64_t)         \
  X(terminal_active_side, terminal_active_side, std::int64_t)             \
  X(terminal_active_order_type, terminal_active_order_type, std::int64_t) \
  X(terminal_active_qty, terminal_active_qty, double)                     \
  X(terminal_active_price, terminal_active_price, double)                 \
  X(terminal_active_trigger, terminal_active_trigger, double)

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
  // The 58 columns, in key order (run_columns.hpp and the lists below): account paths, one entry per
  // observed bar (the symbol count of entries for positions, bar-major); fill rows; event rows; command
  // rows, appended by command ingestion; the callback and wake traces; the orders still working at the end
  // of the run; final_positions.
  CORVANE_ACCOUNT_PATH_COLUMNS(CORVANE_KEY_MEMBER)
  CORVANE_FILL_COLUMNS(CORVANE_KEY_MEMBER)
  CORVANE_EVENT_COLUMNS(CORVANE_KEY_MEMBER)
  CORVANE_COMMAND_ROW_COLUMNS(CORVANE_KEY_MEMBER)
  CORVANE_CALLBACK_TRACE_COLUMNS(CORVANE_KEY_MEMBER)
  CORVANE_WAKE_TRACE_COLUMNS(CORVANE_KEY_MEMBER)
  CORVANE_TERMINAL_ACTIVE_COLUMNS(CORVANE_KEY_MEMBER)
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
  // Totals, folded from every recorded bar as a typed run folds them; the liquidation bar reads 0 until
  // a bar is recorded. Then the margins of the last recorded bar.
  engine::RunSums totals{.liquidation_bar = 0};
  double last_initial_margin = 0.0;
  double last_maintenance_margin = 0.0;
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
  bool callback_state_dirty = false;
};

// The payload's 58 columns in key order (keys 1 to 58 of a consumed run output), with their dtypes and
// members. Walk it with engine::for_each_column; see engine/run_columns.hpp.
#define CORVANE_COLUMN_RECORD NumericRunPayload
inline constexpr std::tuple kNumericRunPayloadColumns{CORVANE_ACCOUNT_PATH_COLUMNS(CORVANE_KEY_COLUMN)     //
                                                      CORVANE_FILL_COLUMNS(CORVANE_KEY_COLUMN)             //
                                                      CORVANE_EVENT_COLUMNS(CORVANE_KEY_COLUMN)            //
                                                      CORVANE_COMMAND_ROW_COLUMNS(CORVANE_KEY_COLUMN)      //
                                                      CORVANE_CALLBACK_TRACE_COLUMNS(CORVANE_KEY_COLUMN)   //
                                                      CORVANE_WAKE_TRACE_COLUMNS(CORVANE_KEY_COLUMN)       //
                                                      CORVANE_TERMINAL_ACTIVE_COLUMNS(CORVANE_KEY_COLUMN)  //
                                                      CORVANE_KEY_COLUMN(final_positions, final_positions, double)};
#undef CORVANE_COLUMN_RECORD
static_assert(std::tuple_size_v<decltype(kNumericRunPayloadColumns)> == 58);

// The fill and the event columns alone, which a recorded bar appends the step's rows to.
#define CORVANE_COLUMN_RECORD NumericRunPayload
inline constexpr std::tuple kNumericRunFillColumns{CORVANE_FILL_COLUMNS(CORVANE_KEY_COLUMN)};
inline constexpr std::tuple kNumericRunEventColumns{CORVANE_EVENT_COLUMNS(CORVANE_KEY_COLUMN)};
#undef CORVANE_COLUMN_RECORD

// Checks the window [start_bar, end_bar) against the session's bars and opens the payload of one run;
// with scalar_metrics set it also begins the streaming score over the window's first and last timestamps.
// Errors are static texts, which the run driver reports as value errors.
std::expected<NumericRunPayload, const char*> begin_numeric_run(
    const engine::FullSession& session, std::int64_t score_trading_days, double score_bar_annualization,
    RetentionFlags retention, bool scalar_metrics, bool release_between_callbacks, const char* run_mode_label,
    std::uint64_t start_bar, std::uint64_t end_bar);

// Records stepped bar `bar`: the session just stepped, the step's rows in `columns` and its outcome.
// A streaming-score error is returned before the bar's fill and event rows are appended.
std::expected<void, const char*> observe_bar(const engine::FullSession& session, const engine::StepColumns& columns,
                                             bool retain_fills, bool retain_events, NumericRunPayload& payload,
                                             std::uint64_t bar, const engine::StepOutcome& outcome);

// Closes the payload after the run's last callback: the streaming score becomes its figures and, when
// kept, the session's still-working orders become the terminal active-order columns.
void finish_numeric_run(const engine::FullSession& session, NumericRunPayload& payload);

}  // namespace corvane::reactive
