#pragma once

// The native state of a reactive numeric runner: one FullSession over the whole prepared market, the
// runner's own step columns, the instrument limits that command ingestion applies, the commands
// scheduled for later bars, a cancel flag shared with cancellation tokens, an optional per-run deadline
// and the lifecycle flags and counters. The context and command buffers are Python objects owned by the
// runner's face; the core reaches their states through the run host (run_driver.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "engine/market_tape.hpp"
#include "engine/session.hpp"
#include "engine/step_rows.hpp"
#include "platform/monotonic_clock.hpp"
#include "reactive/command_buffer.hpp"
#include "reactive/context_buffer.hpp"
#include "reactive/run_payload.hpp"

namespace corvane::reactive {

// Set means: stop at the next checked bar boundary. Shared by the runner and every token made from it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A per-run wall-clock budget.
struct DeadlineDuration {
  std::uint64_t seconds;
  std::uint32_t nanoseconds;
};

// The commands scheduled for one bar, in the engine's row layout (16 codes, 3 values and one expiry per
// row) with each row's index in the run's command columns.
struct CommandBucket {
  std::vector<std::int64_t> codes;
  std::vector<double> values;
  std::vector<std::int64_t> expiry;
  std::vector<std::uint64_t> output_rows;
};

using CommandSchedule = std::map<std::uint64_t, CommandBucket>;

// The per-symbol vectors of a runner, copied out of NumPy once.
struct InstrumentVectors {
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  std::vector<double> fee_rates;
  std::vector<double> qty_step;
  std::vector<double> min_qty;
  std::vector<double> min_notional;
};

// The scalar settings of a runner, in the order of from_prepared's arguments.
struct RunnerSettings {
  double initial_capital = 0.0;
  double maintenance_ratio = 0.0;
  double slippage_rate = 0.0;
  bool use_funding = false;
  std::uint8_t market_mask = 0;
  std::uint8_t account_mask = 0;
  bool positions_enabled = false;
  bool need_context_fills = false;
  bool need_context_events = false;
  bool need_context_active_orders = false;
  bool retain_fills = false;
  bool retain_events = false;
  std::uint64_t command_initial_capacity = 8;
  std::uint64_t command_hard_limit = 65536;
  bool retain_account_paths = true;
  bool retain_command_rows = true;
  bool retain_callback_trace = true;
  bool retain_terminal_active_orders = true;
  bool scalar_metrics = false;
  std::int64_t score_trading_days = 365;
  double score_bar_annualization = 365.0;
};

struct NumericRunner {
  engine::FullSession session;
  engine::StepColumns step_columns;
  std::vector<double> qty_step;
  std::vector<double> min_qty;
  std::vector<double> min_notional;
  std::string last_callback_name;
  std::optional<DeadlineDuration> deadline;
  std::optional<platform::MonotonicInstant> armed_deadline;
  std::int64_t score_trading_days = 365;
  double score_bar_annualization = 365.0;
  RetentionFlags retention{true, true, true, true};
  bool scalar_metrics = false;
  CancelFlag cancel_flag;
  CommandSchedule scheduled;
  std::uint64_t run_count = 0;
  std::uint64_t reset_count = 0;
  std::int64_t last_callback_bar = -1;
  std::uint64_t last_callback_staged_rows_discarded = 0;
  bool retain_fills = false;
  bool retain_events = false;
  bool started = false;
  bool poisoned = false;
  bool last_callback_state_dirty = false;
  std::uint8_t step_output_mask = 0;
};

// A built runner and the states of the two buffer objects its face wraps.
struct BuiltRunner {
  NumericRunner runner;
  ContextProjection context;
  CommandColumns commands;
};

inline constexpr const char* kInstrumentArrays = "reactive numeric instrument arrays must match prepared symbol count";
inline constexpr const char* kQuantityConstraints = "reactive numeric quantity constraints must be >= 0";
inline constexpr const char* kScalarScoreSettings =
    "reactive scalar score needs positive trading_days and bar annualization";
inline constexpr const char* kResetExhausted = "reactive session reset generation exhausted; recreate runner";
inline constexpr const char* kDeadlineZero = "reactive native deadline_ms must be > 0 or None";
inline constexpr const char* kDeadlineLocked = "ReactiveNumericRunnerCore deadline cannot change during an active run";

// With scalar_metrics set: trading days of at least 1 and a finite bar annualization above 0.
std::expected<void, domain::Error> check_scalar_score_settings(const RunnerSettings& settings);

// Builds the runner over every bar of `market`: checks the vector lengths and quantity constraints,
// then builds the session, the context, the command buffer (a memory error when its rows cannot be had)
// and the empty schedule.
std::expected<BuiltRunner, domain::Error> build_numeric_runner_state(
    std::shared_ptr<const engine::FullMarketTape> market, InstrumentVectors vectors, const RunnerSettings& settings);

// Brings the runner back to a fresh state, keeping every setting and capacity; the two buffers are
// passed in under their exclusive borrows. At the largest reset_count the clearing is done and the
// count refused.
std::expected<void, domain::Error> reset_numeric_runner(NumericRunner& runner, ContextProjection& context,
                                                        CommandColumns& commands);

// deadline_ms absent clears the deadline; refused while the runner is started or for 0.
std::expected<void, domain::Error> set_runner_deadline_ms(NumericRunner& runner,
                                                          std::optional<std::uint64_t> deadline_ms);

// The bar-event contract (2 or 3) of later runs; refused once the session has executed.
std::expected<void, domain::Error> set_runner_event_contract(NumericRunner& runner, std::int64_t code);

// Arms the deadline of a run that has just positioned its session: now + the duration, or none when
// there is no duration or the instant would not be representable.
void arm_deadline(NumericRunner& runner);

// Gives back step-buffer capacity beyond max_capacity and drops the schedule.
void release_runner_excess_capacity(NumericRunner& runner, std::uint64_t max_capacity);

}  // namespace corvane::reactive
