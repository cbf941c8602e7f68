#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "domain/error.hpp"
#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"

namespace corvane::engine {

// Every fill of a taker order moves by a fixed fraction of its reference price.
struct SlippageOnlyModel {
  static constexpr const char* kModelId = "bar_touch_v1";
  double slippage_rate;
};

// Fills are capped by a share of the bar's volume, and taker fills pay a spread, a base slippage,
// an impact growing with their share of the volume, and a fixed price offset.
struct ParticipationModel {
  static constexpr const char* kModelId = "cost_model_v1";
  bool participation_enabled;
  double participation_rate;
  double base_slippage_rate;
  double spread_bps;
  double price_offset;
  double impact_rate;
};

using ExecutionCostModel = std::variant<SlippageOnlyModel, ParticipationModel>;

// How much each symbol can still fill in the current bar.
struct LiquidityLedger {
  std::vector<double> capacity;  // +infinity when unlimited
  std::vector<double> consumed;
};

struct FillCostInput {
  std::uint64_t symbol;
  double reference_price;  // the matching price
  double requested_quantity;
  double volume;  // the bar's volume of the symbol
  double contract_size;
  double fee_rate;
  std::int8_t side;  // 1 buy, -1 sell
  bool taker;
};

enum class FillStatus : std::uint8_t {
  full = 0,
  partial = 1,
  no_capacity = 2,  // nothing fills; no other field of the cost is meaningful
};

struct FillCost {
  double quantity;
  double price;
  double fee;
  double notional;
  FillStatus status;
};

// The id under which `model`'s variant is hashed into the contract bundle.
const char* cost_model_id(const ExecutionCostModel& model) noexcept;

// The slippage-only model; the rate must be finite and not below 0.
std::expected<ExecutionCostModel, domain::DomainError> new_cost_model(double slippage_rate);

// A ledger of `n_symbols` unlimited, unconsumed symbols.
LiquidityLedger new_liquidity_ledger(std::uint64_t n_symbols);

inline constexpr const char* kLedgerShapeMismatch = "liquidity ledger shape does not match market symbols";
inline constexpr const char* kInvalidParticipationRate = "participation rate must be in [0, 1] when enabled";
inline constexpr const char* kInvalidBarVolume = "bar liquidity volume must be finite and non-negative";

// Sets every symbol's capacity for a new bar from its volume; with participation off (or an
// infinite rate) capacity is unlimited. On a bad volume the symbols before it are already reset.
// Every bar step runs it, so it is defined here to be inlined.
inline std::expected<void, domain::DomainError> reset_bar_liquidity(LiquidityLedger& ledger,
                                                                    std::span<const double> volumes,
                                                                    bool participation_enabled,
                                                                    double participation_rate) noexcept {
  if (ledger.capacity.size() != volumes.size() || ledger.consumed.size() != volumes.size()) {
    return std::unexpected<domain::DomainError>(domain::Message{kLedgerShapeMismatch});
  }
  constexpr double kUnlimited = std::numeric_limits<double>::infinity();
  const double rate = participation_enabled ? participation_rate : kUnlimited;
  // An infinite rate of either sign means unlimited; NaN is neither infinite nor in range.
  const bool unlimited = std::isinf(rate);
  if (!unlimited && !(rate >= 0.0 && rate <= 1.0)) {
    return std::unexpected<domain::DomainError>(domain::Message{kInvalidParticipationRate});
  }
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const double volume = volumes[i];
    if (!domain::finite_non_negative(volume)) {
      return std::unexpected<domain::DomainError>(domain::Message{kInvalidBarVolume});
    }
    ledger.capacity[i] = unlimited ? kUnlimited : volume * rate;
    ledger.consumed[i] = 0.0;
  }
  return {};
}

inline constexpr const char* kInvalidFillCostInput = "execution fill cost input is invalid";
inline constexpr const char* kNonPositiveFillPrice = "execution model produced a non-positive fill price";
inline constexpr const char* kInvalidConsumption = "invalid liquidity consumption";
inline constexpr const char* kConsumptionOverCapacity = "liquidity consumption exceeds the declared bar capacity";

// Sizes and prices one matched fill against the symbol's remaining capacity. Reads the ledger only.
// Every fill of a bar step runs it, so it is defined here to be inlined.
inline std::expected<FillCost, domain::DomainError> fill_cost(const ExecutionCostModel& model,
                                                              const FillCostInput& input,
                                                              const LiquidityLedger& ledger) noexcept {
  // NaN and both infinities fail both tests; -0.0 is non-negative but not positive.
  if (!(input.side == 1 || input.side == -1) || !domain::finite_positive(input.reference_price) ||
      !domain::finite_positive(input.requested_quantity) || !domain::finite_non_negative(input.volume) ||
      !domain::finite_positive(input.contract_size) || !domain::finite_non_negative(input.fee_rate)) {
    return std::unexpected<domain::DomainError>(domain::Message{kInvalidFillCostInput});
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
  if (!domain::finite_positive(price)) {
    return std::unexpected<domain::DomainError>(domain::Message{kNonPositiveFillPrice});
  }
  const double notional = account::contract_notional_of(quantity, price, input.contract_size);
  const double fee = account::fee_of(notional, input.fee_rate);
  const FillStatus status =
      input.requested_quantity > quantity + domain::kTolerance ? FillStatus::partial : FillStatus::full;
  return FillCost{quantity, price, fee, notional, status};
}

// Records a booked fill of `quantity` on `symbol`. Inlined for the same reason.
inline std::expected<void, domain::DomainError> consume_liquidity(LiquidityLedger& ledger, std::uint64_t symbol,
                                                                  double quantity) noexcept {
  if (symbol >= ledger.consumed.size() || !domain::finite_non_negative(quantity)) {
    return std::unexpected<domain::DomainError>(domain::Message{kInvalidConsumption});
  }
  const double remaining =
      symbol < ledger.capacity.size() ? std::max(ledger.capacity[symbol] - ledger.consumed[symbol], 0.0) : 0.0;
  // The tolerance is slack for quantities that differ from the capacity only by rounding.
  if (quantity > remaining + domain::kTolerance) {
    return std::unexpected<domain::DomainError>(domain::Message{kConsumptionOverCapacity});
  }
  ledger.consumed[symbol] += quantity;
  return {};
}

}  // namespace corvane::engine
