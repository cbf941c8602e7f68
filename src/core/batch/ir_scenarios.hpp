#pragma once

// The strategy-IR scenario batch: one program scored over many signal columns (and optional parameter
// rows) of one market window, each scenario compiled, requested and run under the score profile on a
// bounded number of scoped worker threads. Touches no Python object; callers run it without the
// interpreter lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/fold.hpp"
#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "engine/session.hpp"
#include "execution/template.hpp"
#include "strategy_ir/program.hpp"

namespace corvane::batch {

// What every scenario of a batch shares; immutable once built. Its members are shared by reference
// counting, so contexts of folds reuse the parent's market, program and closes.
struct ScenarioBatchContext {
  std::shared_ptr<const execution::ExecutionTemplate> execution_template;
  std::shared_ptr<const strategy_ir::StrategyProgram> program;
  // Closes of the program's symbol over the window the projection was made for.
  std::shared_ptr<const std::vector<double>> closes;
  std::uint64_t closes_len;
  // Index in `closes` of this context's first bar, and the number of bars it covers.
  std::uint64_t projection_offset;
  std::uint64_t projection_len;
  // Lane 0 of the template's fingerprint.
  std::uint64_t template_tag;
  std::uint32_t symbol_id;
};

// One scenario's input, borrowed from the caller's arrays.
struct ScenarioSpec {
  std::span<const double> signal;
  // Quantity, threshold, take_profit_pct and stop_loss_pct for this scenario; absent means the program's.
  std::optional<std::span<const double>> parameters;
  std::uint32_t scenario_id;
};

struct ScenarioBatchOptions {
  std::uint64_t workers;
  std::uint64_t chunk_size;
  // 1 keeps failed scenarios as rows; 0 fails the whole batch on the first failed scenario.
  std::uint8_t keep_failed_rows;
};

enum class ScenarioRowStatus : std::uint16_t {
  ok = 0,
  bind_failed = 1,
  run_failed = 2,
};

std::string_view scenario_row_status_name(ScenarioRowStatus status);

// One scenario's scalar result. A failed row has NaN values, zero counts, no liquidation and its message.
struct ScenarioResultRow {
  std::uint32_t scenario_id;
  ScenarioRowStatus status;
  double final_equity;
  double total_fee;
  double total_funding;
  double turnover;
  std::uint64_t fill_count;
  std::uint64_t rejected_count;
  bool liquidated;
  std::optional<std::string> error;
};

struct FoldBatchResult {
  std::vector<ScenarioResultRow> rows;
  std::uint32_t fold_id;
  std::uint32_t warmup_start;
  std::uint32_t train_start;
  std::uint32_t train_end;
  std::uint32_t test_start;
  std::uint32_t test_end;
  std::uint64_t execution_bars;
  // Always 0: a fold views the parent market and copies no window of it.
  std::uint64_t fold_market_window_bytes;
  std::uint64_t fold_market_view_bytes;
  std::uint64_t source_market_bytes;
};

inline constexpr const char* kBatchWorkersAndChunk = "batch workers and chunk_size must be > 0";
inline constexpr const char* kBatchWorkerPanicked = "native batch worker panicked";
inline constexpr const char* kBatchScenarioFailed = "native batch scenario failed";
inline constexpr const char* kScenarioSignalNotFinite = "native strategy IR signal must be finite";
inline constexpr const char* kProgramSymbolOutside = "strategy program symbol is outside prepared market";
inline constexpr const char* kFoldSignalsMisaligned = "fold batch signals must align to the parent prepared market";
inline constexpr const char* kFoldOffsetOverflow = "native batch fold projection offset overflow";
inline constexpr const char* kFoldRangeOverflow = "native batch close projection range overflow";
inline constexpr const char* kFoldProjectionMismatch = "native batch fold close projection does not match market view";

// A context over a template of the live session's configuration (never its progress) and the program.
std::expected<ScenarioBatchContext, domain::Error> new_scenario_batch_context(
    const engine::FullSession& session, std::shared_ptr<const strategy_ir::StrategyProgram> program);

// A context over the template with the closes of the program's symbol projected once.
std::expected<ScenarioBatchContext, domain::Error> bind_program_to_template(
    std::shared_ptr<const execution::ExecutionTemplate> execution_template,
    std::shared_ptr<const strategy_ir::StrategyProgram> program);

// The context of the fold's test window [test_start, test_end) of the parent's bars; the parent's
// market, program and closes are shared, not copied.
std::expected<ScenarioBatchContext, domain::Error> new_fold_batch_context(const ScenarioBatchContext& parent,
                                                                          const WfoFold& fold);

// Checks one scenario's signal and parameters and compiles it into the tape it will run.
std::expected<domain::CommandTapeV5, domain::Error> bind_scenario_signals(const ScenarioBatchContext& context,
                                                                          const ScenarioSpec& spec);

// Scores every scenario; the rows come back sorted by scenario_id, whatever the workers and chunk size.
std::expected<std::vector<ScenarioResultRow>, domain::Error> run_scenario_batch(const ScenarioBatchContext& context,
                                                                                std::span<const ScenarioSpec> specs,
                                                                                const ScenarioBatchOptions& options);

// Scores the specs, whose signals cover the context's bars, over the fold's test window only.
std::expected<FoldBatchResult, domain::Error> run_fold_scenario_batch(const ScenarioBatchContext& context,
                                                                      std::span<const ScenarioSpec> specs,
                                                                      const WfoFold& fold,
                                                                      const ScenarioBatchOptions& options);

// Bytes of the context's whole shared market (engine::market_tape_bytes).
std::uint64_t scenario_batch_market_bytes(const ScenarioBatchContext& context);

// What one worker hands back: its rows in the order of its scenarios, or the error that ended it before any row,
// or that it aborted.
struct WorkerOutcome {
  std::vector<ScenarioResultRow> rows;
  std::optional<domain::Error> failure;
  bool aborted = false;
};

// Merges the outcomes of the workers in start order: the first failed or aborted worker ends the
// batch with its message; otherwise the rows are sorted by scenario_id (stable) and, when failed rows
// are not kept, the first failed row's message ends it. A worker that aborted after an earlier
// worker's failure is a broken internal assumption (InternalFailure).
std::expected<std::vector<ScenarioResultRow>, domain::Error> merge_worker_outcomes(std::vector<WorkerOutcome> outcomes,
                                                                                   std::uint8_t keep_failed_rows);

}  // namespace corvane::batch
