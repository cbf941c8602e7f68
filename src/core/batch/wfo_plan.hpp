#pragma once

// The immutable walk-forward plan of one runtime: the template bound to the strategy program, the
// causal folds with their test-window contexts, the intent kind, the optimizer schedule and the
// resource budgets, validated and fingerprinted once before any worker starts.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_fingerprint.hpp"
#include "batch/fold.hpp"
#include "batch/ir_scenarios.hpp"
#include "domain/error.hpp"
#include "execution/template.hpp"
#include "strategy_ir/program.hpp"

namespace corvane::batch {

// Inclusive resource limits: a count equal to its budget passes.
struct WfoBudgets {
  std::uint64_t workers;
  std::uint64_t max_metric_rows;
  std::uint64_t max_error_rows;
  std::optional<std::uint64_t> max_bars;
  std::optional<std::uint64_t> max_wall_time_ms;
  std::optional<std::uint64_t> max_commands;
  std::optional<std::uint64_t> max_orders;
  std::optional<std::uint64_t> max_active_orders;
  std::optional<std::uint64_t> max_fills;
  std::optional<std::uint64_t> max_audit_rows;
  std::optional<std::uint64_t> max_native_memory_bytes;
  std::optional<std::uint16_t> max_workers;
};

enum class WfoIntentKind : std::uint8_t {
  strategy_ir_signal_target_v1 = 0,
  target_units_v2 = 1,
  target_notional_v2 = 2,
  target_weight_v2 = 3,
  equity_fraction_v2 = 4,
  static_orders_v2 = 5,
  portfolio_targets_v2 = 6,
  strategy_ir_v2 = 7,
};

enum class WfoOptimizerSchedule : std::uint8_t {
  certified_sequential_v1 = 0,
  throughput_batch_v1 = 1,
  fixed_matrix_v1 = 2,
};

// The canonical names.
std::string_view wfo_intent_kind_name(WfoIntentKind kind);
std::string_view wfo_optimizer_schedule_name(WfoOptimizerSchedule schedule);

struct WfoPlan {
  ScenarioBatchContext context;
  WfoBudgets budgets;
  // One context per fold over its test range, in fold order.
  std::shared_ptr<const std::vector<ScenarioBatchContext>> fold_contexts;
  std::shared_ptr<const std::vector<WfoFold>> folds;
  Fingerprint256 fingerprint;
  WfoOptimizerSchedule optimizer_schedule;
  WfoIntentKind intent_kind;
};

inline constexpr std::string_view kWfoPlanFingerprintTag = "corvane-native-wfo-plan-v2";
inline constexpr std::size_t kWfoFoldColumns = 6;

inline constexpr const char* kWfoFoldsShape = "native WFO folds must have shape (fold_count, 6)";
inline constexpr const char* kWfoUnknownIntentKind = "unknown native WFO prepared intent kind";
inline constexpr const char* kWfoUnknownSchedule =
    "native WFO optimizer schedule must be certified_sequential_v1, throughput_batch_v1, or fixed_matrix_v1";
inline constexpr const char* kWfoBudgetValuesZero = "native WFO runtime budget values must be > 0";
inline constexpr const char* kWfoWorkersExceedMax = "native WFO workers exceed max_workers budget";
inline constexpr const char* kWfoPlanNeedsFold = "native WFO plan requires at least one causal fold";
inline constexpr const char* kWfoFoldIdsNotUnique = "native WFO fold IDs must be unique";

// The budget checks both walk-forward plans make, each in its place: the three required values
// non-zero and workers within max_workers; then the template's bars and market bytes.
std::expected<void, domain::Error> check_wfo_budget_values(const WfoBudgets& budgets);
std::expected<void, domain::Error> check_wfo_market_budgets(const WfoBudgets& budgets, std::uint64_t bars,
                                                            std::uint64_t market_bytes);

// The budgets (absent limits as the largest value, max_workers widened) and the folds (their count,
// then six u32 each), as both plan fingerprints absorb them.
void batch_absorb_wfo_budgets(BatchFingerprintHasher& hasher, const WfoBudgets& budgets);
void batch_absorb_wfo_folds(BatchFingerprintHasher& hasher, std::span<const WfoFold> folds);

// "native WFO {label} budget exceeded".
std::string wfo_budget_exceeded_message(std::string_view label);

// "native WFO intent '{name}' is not certified in Phase 65; use the explicit compatibility route".
std::string wfo_intent_not_certified_message(WfoIntentKind kind);

// (fold_count, 6) with fold_count >= 1.
bool wfo_folds_shape_holds(std::uint64_t rows, std::uint64_t columns);

// A (rows, columns) uint32 array in row-major order, six values per fold; refuses any other shape and
// an empty array with `shape_message` (the target runtime names itself in its own).
std::expected<std::vector<WfoFold>, domain::Error> read_wfo_folds(std::span<const std::uint32_t> values,
                                                                  std::uint64_t rows, std::uint64_t columns,
                                                                  std::string_view shape_message = kWfoFoldsShape);

// Names are trimmed of white space at both ends and ASCII-lower-cased; aliases map to their kind.
std::expected<WfoIntentKind, domain::Error> parse_wfo_intent_kind(std::string_view name);
std::expected<WfoOptimizerSchedule, domain::Error> parse_optimizer_schedule(std::string_view name);

// Validates the budgets, intent kind and folds in order and freezes the plan.
std::expected<WfoPlan, domain::Error> build_wfo_plan(ScenarioBatchContext context, std::vector<WfoFold> folds,
                                                     WfoIntentKind intent_kind, WfoOptimizerSchedule schedule,
                                                     const WfoBudgets& budgets);

// What a runtime's constructor is given once its folds are read: the intent kind and schedule as the
// caller spelled them.
struct WfoPlanArguments {
  std::shared_ptr<const execution::ExecutionTemplate> execution_template;
  std::shared_ptr<const strategy_ir::StrategyProgram> program;
  std::vector<WfoFold> folds;
  std::string_view intent_kind;
  std::string_view optimizer_schedule;
  WfoBudgets budgets;
};

// Parses the two names, binds the program to the template and builds the plan, in that order; the
// first failure is returned.
std::expected<std::shared_ptr<const WfoPlan>, domain::Error> plan_wfo_runtime(WfoPlanArguments arguments);

// Bytes of the whole prepared market the plan's template views.
std::uint64_t wfo_market_bytes(const WfoPlan& plan);

// Bars of the plan's template window.
std::uint64_t wfo_plan_bars(const WfoPlan& plan);

Fingerprint256 wfo_plan_fingerprint(const execution::ExecutionTemplate& execution_template,
                                    const strategy_ir::StrategyProgram& program, std::span<const WfoFold> folds,
                                    WfoOptimizerSchedule schedule, const WfoBudgets& budgets);

}  // namespace corvane::batch
