#pragma once

#include <cstdint>
#include <expected>

#include "domain/error.hpp"
#include "domain/numeric.hpp"

namespace corvane::domain {

// How a rounded quantity stands against the instrument's limits. Reported to Python as a bare int.
enum class QuantizationCode : std::uint8_t {
  Accepted = 0,
  InvalidInput = 1,     // bad input values, or the rounded price is not positive
  BelowMinimumQty = 2,  // the rounded quantity is not positive or below min_qty
  AboveMaximumQty = 3,  // the rounded quantity is above max_qty
  BelowMinimumNotional = 4,
};

// Tolerance of both the rounding and the limit comparisons.
// Floor of the price in the notional comparison of a whole order (the smallest positive normal double).
inline constexpr double kMinimumNotionalPrice = 2.2250738585072014e-308;

inline constexpr const char* kPriceTickInvalid = "price/tick_size are invalid";
inline constexpr const char* kQuantityConstraintsInvalid = "quantity constraint values are invalid";

// Optional limits of an instrument; a limit not above 0 is not checked.
struct QuantityLimits {
  double min_qty = 0.0;
  double max_qty = 0.0;
  double min_notional = 0.0;
  double contract_size = 1.0;
};

struct QuantizedPrice {
  double price;
  std::int64_t ticks;
};

struct QuantizedQuantity {
  double qty;
  std::int64_t units;
  QuantizationCode code;
};

struct QuantizedOrder {
  double price;
  double qty;
  std::int64_t ticks;
  std::int64_t units;
  QuantizationCode code;
};

// Whole-valued double to signed 64-bit: saturates at both ends, NaN becomes 0, else truncates.
std::int64_t saturating_i64(double value);

// Rounds a price to its tick: limit and stop-limit orders round against the taker (a sell up, a buy
// down); every other order type rounds a buy up and a sell (or side 0) down. A zero tick keeps the price.
std::expected<QuantizedPrice, domain::Error> quantize_price(double price, double tick_size, std::int64_t side,
                                                            std::int64_t order_type);

// Rounds a quantity down to its step and classifies it against the limits at the given price.
std::expected<QuantizedQuantity, domain::Error> quantize_quantity(double qty, double price, double qty_step,
                                                                  const QuantityLimits& limits);

// Both roundings for one order; invalid values give code InvalidInput instead of an error.
QuantizedOrder quantize_order_value(double price, double qty, double tick_size, double qty_step, std::int64_t side,
                                    std::int64_t order_type, const QuantityLimits& limits);

}  // namespace corvane::domain
