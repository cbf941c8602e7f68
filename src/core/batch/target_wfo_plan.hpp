#pragma once

// The immutable plan of a target walk-forward runtime: the template, the causal folds with one
// windowed template each, the target kind and certified codes, the optional portfolio admission
// policy, the per-bar masks, the per-symbol order constraints and the budgets, validated and
// fingerprinted once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_fingerprint.hpp"
#include "batch/fold.hpp"
#include "batch/wfo_plan.hpp"
#include "domain/error.hpp"
#include "execution/target/direct_request.hpp"
#include "execution/target/shared_run.hpp"
#include "execution/template.hpp"

namespace corvane::batch {

struct TargetWfoPlan {
  WfoBudgets budgets;
  std::shared_ptr<const execution::ExecutionTemplate> execution_template;
  // One template per fold over its test range, in fold order.
  std::shared_ptr<const std::vector<std::shared_ptr<const execution::ExecutionTemplate>>> fold_templates;
  std::shared_ptr<const std::vector<WfoFold>> folds;
  // One byte per (bar, symbol) of the template window, bar-major; non-zero means true.
  std::shared_ptr<const std::vector<std::uint8_t>> tradable;
  std::shared_ptr<const std::vector<std::uint8_t>> stale;
  // One value per symbol each.
  std::shared_ptr<const std::vector<double>> qty_step;
  std::shared_ptr<const std::vector<double>> min_qty;
  std::shared_ptr<const std::vector<double>> min_notional;
  std::shared_ptr<const std::vector<double>> equity_fraction;
  Fingerprint256 fingerprint;
  execution::InvalidTargetPolicy invalid_target_policy;  // reject_run in every plan
  execution::DirectTargetKind target_kind;
  std::optional<execution::AdmissionPolicy> admission_policy;  // absent: the direct route
  std::uint8_t timing;                                         // close_target_v2_same_close in every plan
};

// What a plan is built from; the builder takes the vectors over.
struct TargetWfoPlanInputs {
  std::shared_ptr<const execution::ExecutionTemplate> execution_template;
  std::vector<WfoFold> folds;
  execution::DirectTargetKind target_kind;
  std::uint8_t timing;
  execution::InvalidTargetPolicy invalid_target_policy;
  std::vector<std::uint8_t> tradable;
  std::vector<std::uint8_t> stale;
  std::vector<double> qty_step;
  std::vector<double> min_qty;
  std::vector<double> min_notional;
  std::vector<double> equity_fraction;
  std::optional<execution::AdmissionPolicy> admission_policy;
  WfoBudgets budgets;
};

inline constexpr std::string_view kTargetWfoPlanFingerprintTag = "corvane-native-target-wfo-plan-v1";

inline constexpr const char* kTargetWfoTimingUncertified =
    "native target WFO currently certifies only close_target_v2_same_close";
inline constexpr const char* kTargetWfoPolicyUncertified =
    "native target WFO certifies only invalid_target_policy='reject_run'";
inline constexpr const char* kTargetWfoPlanNeedsFold = "native target WFO plan requires at least one causal fold";
inline constexpr const char* kTargetWfoNeedsAdmission =
    "native target WFO without admission_policy is single-symbol only; shared-account multi-symbol target WFO "
    "requires an explicit portfolio admission policy";
inline constexpr const char* kTargetWfoDimensionsOverflow = "native target WFO dimensions overflow";
inline constexpr const char* kTargetWfoConstraintsMismatch =
    "native target WFO constraints do not match the prepared template";
inline constexpr const char* kTargetWfoFoldIdsNotUnique = "native target WFO fold IDs must be unique";

// Checks in order: budgets, certified timing and policy, folds present, bar and memory budgets, the
// admission rule, dimensions, constraints, then each fold (causal, unique id, windowed template).
std::expected<TargetWfoPlan, domain::Error> build_target_wfo_plan(TargetWfoPlanInputs inputs);

Fingerprint256 target_wfo_plan_fingerprint(const TargetWfoPlan& plan);

// Bytes of the plan template's market tape: 8 per value of its seven 8-byte columns, 1 per mask byte.
std::uint64_t target_wfo_market_bytes(const TargetWfoPlan& plan);

// The template window's bar count and the market's symbol count.
std::uint64_t target_wfo_plan_bars(const TargetWfoPlan& plan);
std::uint64_t target_wfo_plan_symbols(const TargetWfoPlan& plan);

}  // namespace corvane::batch
