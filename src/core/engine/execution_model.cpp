/*
 * Builds the values the execution model starts from. cost_model_id reports which variant
 * alternative a model holds. new_cost_model checks the rate and returns the slippage-only
 * alternative, the only one built here. A new ledger starts every symbol with infinite capacity
 * and nothing consumed, to be sized by the per-bar reset.
 */
#include "engine/execution_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"

namespace corvane::engine {

namespace {

using domain::DomainError;
using domain::Message;

constexpr const char* kInvalidModelValue = "execution cost model contains an invalid non-negative value";

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::unexpected<DomainError> failure(const char* text) noexcept { return std::unexpected<DomainError>(Message{text}); }

}  // namespace

const char* cost_model_id(const ExecutionCostModel& model) noexcept {
  // Any alternative other than slippage-only reports the participation model's id.
  return std::holds_alternative<SlippageOnlyModel>(model) ? SlippageOnlyModel::kModelId : ParticipationModel::kModelId;
}

std::expected<ExecutionCostModel, DomainError> new_cost_model(double slippage_rate) {
  if (!domain::finite_non_negative(slippage_rate)) return failure(kInvalidModelValue);
  return ExecutionCostModel{SlippageOnlyModel{slippage_rate}};
}

LiquidityLedger new_liquidity_ledger(std::uint64_t n_symbols) {
  return {std::vector<double>(n_symbols, kInfinity), std::vector<double>(n_symbols, 0.0)};
}

}  // namespace corvane::engine
