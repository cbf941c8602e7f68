/*
 * Rounds order prices to their tick and quantities to their step, then classifies the rounded
 * quantity against an instrument's optional limits. The public entries check finiteness and signs
 * first. quantize_price and quantize_quantity return a value error for bad input, while
 * quantize_order_value folds bad input into the InvalidInput code. All three share the rounding
 * helpers in the anonymous namespace. These turn the tick or unit count into an int64 through
 * saturating_i64, so a huge ratio saturates instead of overflowing the cast.
 */
#include "domain/quantize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "domain/numeric.hpp"

namespace corvane::domain {

namespace {

// This is 2^63, exactly representable as a double and the first value above the int64 range;
// saturating_i64 compares against it before casting.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Types 1 and 3 round a sell up and a buy down, and every other type rounds a buy up; side 0
// rounds down in both cases. The tolerance keeps values that are a rounding error off a whole tick
// from jumping to the next one. With price 10.0 and tick 0.1, x lands next to 100, and both ceil(x
// - 1e-12) and floor(x + 1e-12) give 100 rather than 101 or 99.
QuantizedPrice round_price(double price, double tick_size, std::int64_t side, std::int64_t order_type) {
  // A zero tick means there is no grid: the price is kept and its tick count is reported as 0.
  if (tick_size == 0.0) return {price, 0};
  const double x = price / tick_size;
  const bool passive_limit = order_type == 1 || order_type == 3;
  const bool up = passive_limit ? side < 0 : side > 0;
  const double rounded = up ? std::ceil(x - kTolerance) : std::floor(x + kTolerance);
  const std::int64_t ticks = saturating_i64(rounded);
  return {tick_size * static_cast<double>(ticks), ticks};
}

struct RoundedQuantity {
  double qty;
  std::int64_t units;
};

// Quantities always round down, with the same tolerance. For qty 0.3 and step 0.1 the quotient is
// 2.9999999999999996, and adding 1e-12 before the floor gives 3 units instead of 2. A zero step
// keeps qty and reports 0 units.
RoundedQuantity round_quantity(double qty, double qty_step) {
  if (qty_step == 0.0) return {qty, 0};
  const std::int64_t units = saturating_i64(std::floor(qty / qty_step + kTolerance));
  return {static_cast<double>(units) * qty_step, units};
}

// The first failing check wins. A step larger than qty rounds to 0, which reports BelowMinimumQty.
// A min_qty of 0 can never exceed a positive qty, so it is in effect unchecked. The notional is
// contract_size x (price x qty), and a min_notional of 0 skips that test.
QuantizationCode classify(double qty, double price, const QuantityLimits& limits) {
  if (qty <= 0.0 || limits.min_qty > qty + kTolerance) return QuantizationCode::BelowMinimumQty;
  if (limits.max_qty > 0.0 && qty - kTolerance > limits.max_qty) return QuantizationCode::AboveMaximumQty;
  if (limits.min_notional > 0.0 && limits.min_notional > limits.contract_size * (price * qty) + kTolerance) {
    return QuantizationCode::BelowMinimumNotional;
  }
  return QuantizationCode::Accepted;
}

bool limits_finite(const QuantityLimits& limits) {
  return std::isfinite(limits.min_qty) && std::isfinite(limits.max_qty) && std::isfinite(limits.min_notional) &&
         std::isfinite(limits.contract_size);
}

}  // namespace

// NaN maps to 0. Values in [-2^63, 2^63) truncate toward zero; -2^63 itself is representable,
// which is why the lower test is a strict <.
std::int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// A price that is not finite and above 0, or a tick that is not finite and at least 0, is refused
// before any rounding.
std::expected<QuantizedPrice, domain::Error> quantize_price(double price, double tick_size, std::int64_t side,
                                                            std::int64_t order_type) {
  const bool valid = std::isfinite(price) && price > 0.0 && std::isfinite(tick_size) && tick_size >= 0.0;
  if (!valid) return std::unexpected(domain::value_error(kPriceTickInvalid));
  return round_price(price, tick_size, side, order_type);
}

std::expected<QuantizedQuantity, domain::Error> quantize_quantity(double qty, double price, double qty_step,
                                                                  const QuantityLimits& limits) {
  // contract_size must be above 0 because the notional test scales by it.
  const bool valid = std::isfinite(qty) && std::isfinite(price) && std::isfinite(qty_step) && limits_finite(limits) &&
                     qty > 0.0 && price > 0.0 && qty_step >= 0.0 && limits.contract_size > 0.0;
  if (!valid) return std::unexpected(domain::value_error(kQuantityConstraintsInvalid));
  const RoundedQuantity rounded = round_quantity(qty, qty_step);
  return QuantizedQuantity{rounded.qty, rounded.units, classify(rounded.qty, price, limits)};
}

QuantizedOrder quantize_order_value(double price, double qty, double tick_size, double qty_step, std::int64_t side,
                                    std::int64_t order_type, const QuantityLimits& limits) {
  const bool valid = std::isfinite(price) && std::isfinite(qty) && std::isfinite(tick_size) &&
                     std::isfinite(qty_step) && limits_finite(limits) && price > 0.0 && qty > 0.0 && tick_size >= 0.0 &&
                     qty_step >= 0.0 && limits.contract_size > 0.0;
  if (!valid) return {0.0, 0.0, 0, 0, QuantizationCode::InvalidInput};
  const QuantizedPrice rounded_price = round_price(price, tick_size, side, order_type);
  const RoundedQuantity rounded_qty = round_quantity(qty, qty_step);
  // The notional test sees the rounded price floored at the smallest normal double, so a price
  // rounded down to 0 still gives a defined comparison. That case is then overridden on the next
  // line: a sell at 0.05 with tick 0.1 floors to 0 ticks, price 0, and gets InvalidInput.
  QuantizationCode code = classify(rounded_qty.qty, std::max(rounded_price.price, kMinimumNotionalPrice), limits);
  if (!(rounded_price.price > 0.0)) code = QuantizationCode::InvalidInput;
  return {rounded_price.price, rounded_qty.qty, rounded_price.ticks, rounded_qty.units, code};
}

}  // namespace corvane::domain
