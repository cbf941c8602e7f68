/*
 * Tests the quantisation helpers that snap an order price to a tick grid and a quantity to a step
 * grid. quantize_price and quantize_quantity return a value-or-error result whose error carries
 * one fixed text for invalid input. quantize_order_value combines both and never fails: it reports
 * invalid input as QuantizationCode::InvalidInput inside a plain QuantizedOrder. saturating_i64 is
 * tested for the double-to-int64 conversions of tick and unit counts. Each test runs a case table
 * under SCOPED_TRACE, so a failure names its case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "domain/quantize.hpp"

namespace corvane::domain {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// One row of the price table: the inputs, then the expected snapped price and tick count.
struct PriceCase {
  std::string name;
  double price;
  double tick;
  std::int64_t side;
  std::int64_t order_type;
  double want_price;
  std::int64_t want_ticks;
};

// 100.03 / 0.05 is 2000.6 ticks. Limit buys (types 1 and 3 by the case names), market-like sells
// and side 0 round down to 2000, which is 100.0. The opposite cases round up to 2001, and 2001 *
// 0.05 is 100.05000000000001 in double. An unknown type 9 follows the market rule.
TEST(QuantizePrice, RoundsTowardsTheSideTheOrderTypeFavours) {
  // A zero or negative-zero tick returns the price unchanged with 0 ticks. 0.3 / 0.1 is
  // 2.9999999999999996 in double, and a tolerance lifts it to 3 ticks instead of flooring to 2.
  // 1e300 / 1e-300 overflows, so the tick count saturates at the int64 maximum and the price
  // becomes tick times that count.
  const std::vector<PriceCase> cases = {
      {"limit buy rounds down", 100.03, 0.05, 1, 1, 100.0, 2000},
      {"limit sell rounds up", 100.03, 0.05, -1, 1, 100.05000000000001, 2001},
      {"stop limit sell rounds up", 100.03, 0.05, -1, 3, 100.05000000000001, 2001},
      {"market buy rounds up", 100.03, 0.05, 1, 0, 100.05000000000001, 2001},
      {"market sell rounds down", 100.03, 0.05, -1, 0, 100.0, 2000},
      {"side zero rounds down", 100.03, 0.05, 0, 0, 100.0, 2000},
      {"stop market buy rounds up", 100.03, 0.05, 1, 2, 100.05000000000001, 2001},
      {"unknown order type acts like market", 100.03, 0.05, 1, 9, 100.05000000000001, 2001},
      {"zero tick keeps the price", 5.0, 0.0, 1, 0, 5.0, 0},
      {"negative zero tick keeps the price", 5.0, -0.0, 1, 0, 5.0, 0},
      {"tolerance keeps an exact multiple", 0.3, 0.1, 1, 0, 0.30000000000000004, 3},
      {"overflowing tick count saturates", 1e300, 1e-300, -1, 0, 1e-300 * static_cast<double>(kMaxI64), kMaxI64},
  };
  // ASSERT ends the case when the input is refused, so got-> is read only when a value is present.
  for (const PriceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = quantize_price(c.price, c.tick, c.side, c.order_type);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->price, c.want_price);
    EXPECT_EQ(got->ticks, c.want_ticks);
  }
}

// The price must be positive and finite. The tick must be finite and not negative: a zero tick is
// accepted above, but -0.05 is refused here.
TEST(QuantizePrice, RefusesNonPositiveOrNonFiniteInputs) {
  const std::vector<std::pair<double, double>> cases = {
      {0.0, 0.05}, {-1.0, 0.05}, {kNaN, 0.05}, {kInf, 0.05}, {1.0, -0.05}, {1.0, kNaN}, {1.0, kInf},
  };
  for (const auto& [price, tick] : cases) {
    SCOPED_TRACE(std::to_string(price) + " / " + std::to_string(tick));
    const auto got = quantize_price(price, tick, 1, 0);
    ASSERT_FALSE(got.has_value());
    // Every refusal carries this exact text.
    EXPECT_EQ(got.error().text, "price/tick_size are invalid");
  }
}

// 5e-324 is the smallest positive subnormal double, and it still counts as a positive price.
TEST(QuantizePrice, AcceptsPositiveSubnormalPrice) { EXPECT_TRUE(quantize_price(5e-324, 0.0, 1, 0).has_value()); }

struct QuantityCase {
  std::string name;
  double qty;
  double price;
  double step;
  QuantityLimits limits;
  double want_qty;
  std::int64_t want_units;
  QuantizationCode want_code;
};

// Quantity always floors to the step. 0.05 / 0.1 is 0.5 units, which floors to 0, and a zero
// result is classed BelowMinimumQty. Going by the case names, the limits are min qty, max qty, min
// notional and contract size, in that order. Notional is qty * price * contract size, so 1.0 *
// 10.0 * 2.0 = 20 meets a minimum of 20. Equality passes, and negative limits never trigger.
TEST(QuantizeQuantity, RoundsDownAndClassifiesAgainstLimits) {
  const std::vector<QuantityCase> cases = {
      {"tolerance lifts to whole units", 0.3, 1.0, 0.1, {}, 0.30000000000000004, 3, QuantizationCode::Accepted},
      {"rounds to zero", 0.05, 1.0, 0.1, {}, 0.0, 0, QuantizationCode::BelowMinimumQty},
      {"below min qty", 0.5, 1.0, 0.1, {0.6}, 0.5, 5, QuantizationCode::BelowMinimumQty},
      {"above max qty", 2.0, 1.0, 0.5, {0.0, 1.5}, 2.0, 4, QuantizationCode::AboveMaximumQty},
      {"below min notional", 1.0, 10.0, 0.1, {0.0, 0.0, 20.0}, 1.0, 10, QuantizationCode::BelowMinimumNotional},
      {"notional equality passes", 1.0, 10.0, 0.1, {0.0, 0.0, 10.0}, 1.0, 10, QuantizationCode::Accepted},
      {"contract size scales notional", 1.0, 10.0, 0.1, {0.0, 0.0, 20.0, 2.0}, 1.0, 10, QuantizationCode::Accepted},
      {"negative limits never trigger", 1.0, 10.0, 0.1, {-5.0, -1.0, -3.0}, 1.0, 10, QuantizationCode::Accepted},
      {"zero step keeps quantity", 0.123, 1.0, 0.0, {}, 0.123, 0, QuantizationCode::Accepted},
  };
  // Each accepted case must match quantity, units and code.
  for (const QuantityCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = quantize_quantity(c.qty, c.price, c.step, c.limits);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->qty, c.want_qty);
    EXPECT_EQ(got->units, c.want_units);
    EXPECT_EQ(got->code, c.want_code);
  }
}

// A zero quantity or price, a negative step, a zero contract size, and NaN or infinite values are
// all refused with one shared text. The want fields are unused in this table.
TEST(QuantizeQuantity, RefusesInvalidConstraintValues) {
  const std::vector<QuantityCase> cases = {
      {"zero qty", 0.0, 1.0, 0.1, {}, 0, 0, {}},
      {"zero price", 1.0, 0.0, 0.1, {}, 0, 0, {}},
      {"negative step", 1.0, 1.0, -0.1, {}, 0, 0, {}},
      {"zero contract size", 1.0, 1.0, 0.1, {0.0, 0.0, 0.0, 0.0}, 0, 0, {}},
      {"nan min qty", 1.0, 1.0, 0.1, {kNaN}, 0, 0, {}},
      {"infinite max qty", 1.0, 1.0, 0.1, {0.0, kInf}, 0, 0, {}},
      {"nan qty", kNaN, 1.0, 0.1, {}, 0, 0, {}},
  };
  for (const QuantityCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = quantize_quantity(c.qty, c.price, c.step, c.limits);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "quantity constraint values are invalid");
  }
}

struct OrderCase {
  std::string name;
  double price;
  double qty;
  double tick;
  double step;
  std::int64_t side;
  std::int64_t order_type;
  QuantityLimits limits;
  QuantizedOrder want;
};

// Invalid input becomes code InvalidInput rather than an error. A limit buy at 0.3 on a 1.0 tick
// floors to 0 ticks, which counts as invalid, yet the quantity 1.0 and its 10 units are still
// reported. When the quantity, tick or contract size is invalid, every numeric field is zero.
TEST(QuantizeOrderValue, RoundsBothAndReportsInvalidInputAsCode) {
  const std::vector<OrderCase> cases = {
      {"limit buy",
       100.03,
       0.37,
       0.05,
       0.1,
       1,
       1,
       {},
       {100.0, 0.30000000000000004, 2000, 3, QuantizationCode::Accepted}},
      {"market sell below notional",
       100.03,
       0.37,
       0.05,
       0.1,
       -1,
       0,
       {0.0, 0.0, 50.0},
       {100.0, 0.30000000000000004, 2000, 3, QuantizationCode::BelowMinimumNotional}},
      {"price rounds to zero ticks", 0.3, 1.0, 1.0, 0.1, 1, 1, {}, {0.0, 1.0, 0, 10, QuantizationCode::InvalidInput}},
      {"nan quantity", 1.0, kNaN, 0.1, 0.1, 1, 1, {}, {0.0, 0.0, 0, 0, QuantizationCode::InvalidInput}},
      {"negative tick", 1.0, 1.0, -0.1, 0.1, 1, 1, {}, {0.0, 0.0, 0, 0, QuantizationCode::InvalidInput}},
      {"zero contract size",
       1.0,
       1.0,
       0.1,
       0.1,
       1,
       1,
       {0.0, 0.0, 0.0, 0.0},
       {0.0, 0.0, 0, 0, QuantizationCode::InvalidInput}},
  };
  // All five fields are compared for every case, including the invalid ones.
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QuantizedOrder got = quantize_order_value(c.price, c.qty, c.tick, c.step, c.side, c.order_type, c.limits);
    EXPECT_EQ(got.price, c.want.price);
    EXPECT_EQ(got.qty, c.want.qty);
    EXPECT_EQ(got.ticks, c.want.ticks);
    EXPECT_EQ(got.units, c.want.units);
    EXPECT_EQ(got.code, c.want.code);
  }
}

// NaN maps to 0 and out-of-range values clamp. 9223372036854775808.0 is 2^63, one past the int64
// maximum, so it clamps. 9223372036854774784.0 is the largest double below 2^63 and converts
// exactly. -2^63 is representable and maps exactly to the int64 minimum.
TEST(SaturatingI64, SaturatesAndMapsNanToZero) {
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {kNaN, 0},
      {1e19, kMaxI64},
      {9223372036854775808.0, kMaxI64},
      {9223372036854774784.0, 9223372036854774784},
      {-1e19, std::numeric_limits<std::int64_t>::min()},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {-2.0, -2},
      {kInf, kMaxI64},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(saturating_i64(value), want);
  }
}

}  // namespace
}  // namespace corvane::domain
