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
constexpr const char* kInvalidFillCostInput = "execution fill cost input is invalid";
constexpr const char* kNonPositiveFillPrice = "execution model produced a non-positive fill price";
constexpr const char* kInvalidConsumption = "invalid liquidity consumption";
constexpr const char* kConsumptionOverCapacity = "liquidity consumption exceeds the declared bar capacity";

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Slack for quantities that differ from the capacity only by rounding.

// NaN and both infinities fail both tests; -0.0 is non-negative but not positive.

std::unexpected<DomainError> failure(const char* text) noexcept { return std::unexpected<DomainError>(Message{text}); }

}  // namespace

const char* cost_model_id(const ExecutionCostModel& model) noexcept {
  return std::holds_alternative<SlippageOnlyModel>(model) ? SlippageOnlyModel::kModelId : ParticipationModel::kModelId;
}

std::expected<ExecutionCostModel, DomainError> new_cost_model(double slippage_rate) {
  if (!domain::finite_non_negative(slippage_rate)) return failure(kInvalidModelValue);
  return ExecutionCostModel{SlippageOnlyModel{slippage_rate}};
}

LiquidityLedger new_liquidity_ledger(std::uint64_t n_symbols) {
  return {std::vector<double>(n_symbols, kInfinity), std::vector<double>(n_symbols, 0.0)};
}

std::expected<FillCost, DomainError> fill_cost(const ExecutionCostModel& model, const FillCostInput& input,
                                               const LiquidityLedger& ledger) noexcept {
  if (!(input.side == 1 || input.side == -1) || !domain::finite_positive(input.reference_price) ||
      !domain::finite_positive(input.requested_quantity) || !domain::finite_non_negative(input.volume) ||
      !domain::finite_positive(input.contract_size) || !domain::finite_non_negative(input.fee_rate)) {
    return failure(kInvalidFillCostInput);
  }

  const std::uint64_t symbol = input.symbol;
  const bool in_ledger = symbol < ledger.capacity.size() && symbol < ledger.consumed.size();
  const double available = in_ledger ? std::max(ledger.capacity[symbol] - ledger.consumed[symbol], 0.0) : 0.0;
  double quantity = std::min(input.requested_quantity, available);
  // A NaN remainder (an infinite capacity less an infinite consumption) does not limit the fill.
  if (std::isnan(quantity)) quantity = input.requested_quantity;
  if (!(quantity > 0.0)) return FillCost{0.0, 0.0, 0.0, 0.0, FillStatus::no_capacity};

  double rate = 0.0;
  double offset = 0.0;
  if (input.taker) {
    if (const auto* slippage = std::get_if<SlippageOnlyModel>(&model)) {
      rate = slippage->slippage_rate;
    } else {
      const auto& p = *std::get_if<ParticipationModel>(&model);
      const double participation = input.volume > 0.0 ? quantity / input.volume : 0.0;
      rate = participation * p.impact_rate + (p.spread_bps / 20000.0 + p.base_slippage_rate);
      offset = p.price_offset;
    }
  }

  const double side = static_cast<double>(input.side);
  const double price = (rate * side + 1.0) * input.reference_price + offset * side;
  if (!domain::finite_positive(price)) return failure(kNonPositiveFillPrice);
  const double notional = account::contract_notional_of(quantity, price, input.contract_size);
  const double fee = account::fee_of(notional, input.fee_rate);
  const FillStatus status =
      input.requested_quantity > quantity + domain::kTolerance ? FillStatus::partial : FillStatus::full;
  return FillCost{quantity, price, fee, notional, status};
}

std::expected<void, DomainError> consume_liquidity(LiquidityLedger& ledger, std::uint64_t symbol,
                                                   double quantity) noexcept {
  if (symbol >= ledger.consumed.size() || !domain::finite_non_negative(quantity)) return failure(kInvalidConsumption);
  const double remaining =
      symbol < ledger.capacity.size() ? std::max(ledger.capacity[symbol] - ledger.consumed[symbol], 0.0) : 0.0;
  if (quantity > remaining + domain::kTolerance) return failure(kConsumptionOverCapacity);
  ledger.consumed[symbol] += quantity;
  return {};
}

}  // namespace corvane::engine
