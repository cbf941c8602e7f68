/*
 * Tests the execution cost model. A per-bar liquidity ledger caps how much of each symbol can
 * fill, fill_cost validates, sizes and prices one fill, and consume_liquidity records it. The
 * order the engine needs is shown in ParticipationCapsFillsWithinOneBar: reset_bar_liquidity at
 * the start of each bar sets capacities and zeroes consumption, then each fill is sized against
 * capacity minus consumed and recorded. Every check is on returned values or error texts, and
 * every error text is matched exactly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "engine/execution_model.hpp"

namespace {

using namespace corvane::engine;
using corvane::domain::domain_error_text;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Wraps a SlippageOnlyModel in the ExecutionCostModel variant so cases can mix both model kinds.
ExecutionCostModel slippage_model(double rate) { return SlippageOnlyModel{rate}; }

// Participation capped at 10% of volume; taker price moves by 0.1% plus 2% of the participation,
// plus a fixed 0.25.
ExecutionCostModel participation_model() { return ParticipationModel{true, 0.1, 0.0005, 10.0, 0.25, 0.02}; }

// One symbol, reference 100, volume 50, contract size 2, fee rate 0.001.
FillCostInput order(std::int8_t side, double quantity, bool taker) {
  // Positional order is symbol, reference price, requested quantity, volume, contract size, fee
  // rate, side, taker flag.
  return {0, 100.0, quantity, 50.0, 2.0, 0.001, side, taker};
}

// A one-symbol ledger; consumed defaults to zero, so the remaining capacity equals the capacity.
LiquidityLedger one_symbol_ledger(double capacity, double consumed = 0.0) { return {{capacity}, {consumed}}; }

std::string error_of(const corvane::domain::DomainError& error) { return domain_error_text(error); }

TEST(NewCostModel, AcceptsFiniteNonNegativeRates) {
  // Zero of either sign is accepted, and there is no upper bound on the rate.
  for (const double rate : {0.0, -0.0, 0.001, 1e300}) {
    SCOPED_TRACE(rate);
    const auto model = new_cost_model(rate);
    ASSERT_TRUE(model.has_value());
    ASSERT_TRUE(std::holds_alternative<SlippageOnlyModel>(*model));
    EXPECT_EQ(std::get<SlippageOnlyModel>(*model).slippage_rate, rate);
    EXPECT_STREQ(cost_model_id(*model), "bar_touch_v1");
  }
}

TEST(NewCostModel, RefusesNaNInfiniteAndNegativeRates) {
  // Any negative rate is refused, even the tiny -1e-300.
  for (const double rate : {kInf, -kInf, kNaN, -1e-300}) {
    SCOPED_TRACE(rate);
    const auto model = new_cost_model(rate);
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(error_of(model.error()), "execution cost model contains an invalid non-negative value");
  }
}

TEST(CostModelId, NamesEachVariant) { EXPECT_STREQ(cost_model_id(participation_model()), "cost_model_v1"); }

TEST(LiquidityLedger, StartsUnlimitedAndUnconsumed) {
  const LiquidityLedger ledger = new_liquidity_ledger(3);
  // A fresh ledger is unlimited (infinite capacity) with nothing consumed, and zero symbols give
  // empty vectors.
  EXPECT_EQ(ledger.capacity, (std::vector<double>{kInf, kInf, kInf}));
  EXPECT_EQ(ledger.consumed, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_TRUE(new_liquidity_ledger(0).capacity.empty());
}

struct ResetCase {
  std::string name;
  std::vector<double> volumes;
  bool enabled;
  double rate;
  std::vector<double> capacity;  // expected on success
};

// Capacity is volume times rate when participation is enabled: 50 × 0.1 = 5 and 8 × 0.1 = 0.8.
// When disabled it is infinite whatever the rate, even 1.5. A rate of either infinite sign also
// gives infinite capacity, even for zero volume, where the product would be NaN.
TEST(ResetBarLiquidity, SetsCapacityFromVolumeAndClearsConsumption) {
  const std::vector<ResetCase> cases = {
      {"share_of_volume", {50.0, 0.0, 8.0}, true, 0.1, {5.0, 0.0, 0.8}},
      {"rate_zero_blocks_all", {50.0, 0.0, 8.0}, true, 0.0, {0.0, 0.0, 0.0}},
      {"rate_one_is_whole_volume", {50.0, 0.0, 8.0}, true, 1.0, {50.0, 0.0, 8.0}},
      {"participation_off_is_unlimited", {50.0, 0.0, 8.0}, false, 0.1, {kInf, kInf, kInf}},
      {"off_ignores_bad_rate", {50.0, 0.0, 8.0}, false, 1.5, {kInf, kInf, kInf}},
      {"infinite_rate_is_unlimited", {50.0, 0.0, 8.0}, true, kInf, {kInf, kInf, kInf}},
      {"negative_infinite_rate_is_unlimited", {50.0, 0.0, 8.0}, true, -kInf, {kInf, kInf, kInf}},
      {"negative_zero_volume", {-0.0, 0.0, 8.0}, true, 0.5, {-0.0, 0.0, 4.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stale capacities and consumption show that a reset overwrites both vectors.
    LiquidityLedger ledger = {{1.0, 2.0, 3.0}, {1.0, 1.0, 1.0}};
    ASSERT_TRUE(reset_bar_liquidity(ledger, c.volumes, c.enabled, c.rate).has_value());
    EXPECT_EQ(ledger.capacity, c.capacity);
    EXPECT_EQ(ledger.consumed, (std::vector<double>{0.0, 0.0, 0.0}));
  }
}

struct ResetRefusal {
  std::string name;
  LiquidityLedger ledger;
  std::vector<double> volumes;
  bool enabled;
  double rate;
  std::string message;
};

// The cases prove the order of checks. Shape cases carry a NaN rate and still report shape. Rate
// cases carry a NaN volume and still report the rate. Volume is checked even with participation
// off.
TEST(ResetBarLiquidity, RefusesInOrderShapeRateThenVolume) {
  const std::string shape = "liquidity ledger shape does not match market symbols";
  const std::string rate = "participation rate must be in [0, 1] when enabled";
  const std::string volume = "bar liquidity volume must be finite and non-negative";
  const std::vector<ResetRefusal> cases = {
      {"fewer_capacities", {{kInf}, {0.0, 0.0}}, {1.0, 1.0}, true, kNaN, shape},
      {"fewer_consumptions", {{kInf, kInf}, {0.0}}, {1.0, 1.0}, true, kNaN, shape},
      {"more_symbols_than_volumes", new_liquidity_ledger(3), {1.0, 1.0}, true, kNaN, shape},
      {"rate_above_one", new_liquidity_ledger(1), {kNaN}, true, 1.5, rate},
      {"rate_below_zero", new_liquidity_ledger(1), {kNaN}, true, -1e-300, rate},
      {"rate_nan", new_liquidity_ledger(1), {kNaN}, true, kNaN, rate},
      {"nan_volume_with_participation_off", new_liquidity_ledger(1), {kNaN}, false, 0.1, volume},
      {"infinite_volume", new_liquidity_ledger(1), {kInf}, true, 0.1, volume},
      {"negative_volume", new_liquidity_ledger(1), {-1.0}, false, 0.0, volume},
  };
  // Taken by copy because reset_bar_liquidity needs a mutable ledger and the case list is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = reset_bar_liquidity(c.ledger, c.volumes, c.enabled, c.rate);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_of(result.error()), c.message);
  }
}

// Symbols are reset one at a time and the call stops at the first bad volume. Symbol 0 already
// holds 10 × 0.5 = 5 with consumption cleared, while symbols 1 and 2 keep their old values.
TEST(ResetBarLiquidity, BadVolumeLeavesEarlierSymbolsReset) {
  LiquidityLedger ledger = {{1.0, 1.0, 1.0}, {0.5, 0.5, 0.5}};
  ASSERT_FALSE(reset_bar_liquidity(ledger, std::vector<double>{10.0, kNaN, 20.0}, true, 0.5).has_value());
  EXPECT_EQ(ledger.capacity, (std::vector<double>{5.0, 1.0, 1.0}));
  EXPECT_EQ(ledger.consumed, (std::vector<double>{0.0, 0.5, 0.5}));
}

struct PriceCase {
  std::string name;
  ExecutionCostModel model;
  FillCostInput input;
  LiquidityLedger ledger;
  FillCost expected;
};

// Taker buys pay reference × (1 + rate): 100 × 1.001 = 100.1. Notional is quantity × contract size
// × price = 3 × 2 × 100.1 = 600.6, and the fee is notional × fee rate = 0.6006. Sells use 1 −
// rate, giving 99.9. Makers fill at the reference.
TEST(FillCost, PricesQuantityFeeAndStatus) {
  const LiquidityLedger unlimited = new_liquidity_ledger(1);
  // Participation 2 / 50 = 0.04: rate = 0.04 * 0.02 + (10 / 20000 + 0.0005) = 0.0018.
  const std::vector<PriceCase> cases = {
      {"slippage_taker_buy",
       slippage_model(0.001),
       order(1, 3.0, true),
       unlimited,
       {3.0, 100.1, 0.6006, 600.6, FillStatus::full}},
      {"slippage_taker_sell",
       slippage_model(0.001),
       order(-1, 3.0, true),
       unlimited,
       {3.0, 99.9, 0.5994, 599.4, FillStatus::full}},
      {"slippage_maker_at_reference",
       slippage_model(0.001),
       order(1, 3.0, false),
       unlimited,
       {3.0, 100.0, 0.6, 600.0, FillStatus::full}},
      {"zero_fee_rate",
       slippage_model(0.0),
       {0, 100.0, 3.0, 50.0, 2.0, 0.0, 1, true},
       unlimited,
       {3.0, 100.0, 0.0, 600.0, FillStatus::full}},
      {"participation_taker_buy",
       participation_model(),
       order(1, 2.0, true),
       one_symbol_ledger(5.0),
       {2.0, 100.43, 0.40172, 401.72, FillStatus::full}},
      {"participation_taker_sell",
       participation_model(),
       order(-1, 2.0, true),
       one_symbol_ledger(5.0),
       {2.0, 99.57, 0.39828, 398.28, FillStatus::full}},
      {"participation_maker_no_offset",
       participation_model(),
       order(-1, 2.0, false),
       one_symbol_ledger(5.0),
       {2.0, 100.0, 0.4, 400.0, FillStatus::full}},
      // With no volume the participation term is 0: rate = 0.001, then the offset.
      {"participation_zero_volume",
       participation_model(),
       {0, 100.0, 2.0, 0.0, 2.0, 0.001, 1, true},
       unlimited,
       {2.0, 100.35, 0.4014, 401.4, FillStatus::full}},
      // Impact follows the quantity that fills, not the quantity requested: 5 / 50 = 0.1.
      {"participation_partial_prices_filled_share",
       participation_model(),
       order(1, 8.0, true),
       one_symbol_ledger(5.0),
       {5.0, 100.55, 1.0055, 1005.5, FillStatus::partial}},
      {"capacity_less_consumed",
       slippage_model(0.0),
       order(1, 3.0, false),
       one_symbol_ledger(5.0, 4.0),
       {1.0, 100.0, 0.2, 200.0, FillStatus::partial}},
      {"within_tolerance_is_full",
       slippage_model(0.0),
       order(1, 5.0 + 1e-13, false),
       one_symbol_ledger(5.0),
       {5.0, 100.0, 1.0, 1000.0, FillStatus::full}},
      {"beyond_tolerance_is_partial",
       slippage_model(0.0),
       order(1, 5.0 + 1e-11, false),
       one_symbol_ledger(5.0),
       {5.0, 100.0, 1.0, 1000.0, FillStatus::partial}},
      {"nan_remainder_does_not_limit",
       slippage_model(0.0),
       order(1, 3.0, false),
       one_symbol_ledger(kInf, kInf),
       {3.0, 100.0, 0.6, 600.0, FillStatus::full}},
  };
  // The participation model adds its fixed 0.25 after the rate. A buy gives 100 × 1.0018 + 0.25 =
  // 100.43, and a sell gives 100 × 0.9982 − 0.25 = 99.57. For a partial fill, 5 / 50 × 0.02 +
  // 0.001 = 0.003 gives 100.55, and notional 5 × 2 × 100.55 = 1005.5. With capacity 5 and consumed
  // 4, only 1 of 3 fills, so the fill is partial.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cost = fill_cost(c.model, c.input, c.ledger);
    ASSERT_TRUE(cost.has_value()) << error_of(cost.error());
    // Quantity is compared exactly because it is clamped to the remaining capacity: a request only
    // 1e-13 over 5 fills 5 and counts as full, while 1e-11 over is partial. Prices go through
    // rounded products, so they are compared within a few ULPs.
    EXPECT_EQ(cost->quantity, c.expected.quantity);
    EXPECT_DOUBLE_EQ(cost->price, c.expected.price);
    EXPECT_DOUBLE_EQ(cost->fee, c.expected.fee);
    EXPECT_DOUBLE_EQ(cost->notional, c.expected.notional);
    EXPECT_EQ(cost->status, c.expected.status);
  }
}

TEST(FillCost, PriceIsReproducibleBitForBit) {
  // (0.001 * -1 + 1) * 361.39 rounds to 361.02860999999996; the algebraically equal
  // 361.39 - 361.39 * 0.001 would give 361.02861. Fingerprinted traces depend on the former.
  const auto cost =
      fill_cost(slippage_model(0.001), {0, 361.39, 1.0, 10.0, 1.0, 0.0, -1, true}, new_liquidity_ledger(1));
  ASSERT_TRUE(cost.has_value());
  // A hex literal pins the exact bits of the sell price, so the evaluation order in the comment
  // above is enforced.
  EXPECT_EQ(cost->price, 0x1.690752fc2656ap+8);
}

struct NoCapacityCase {
  std::string name;
  ExecutionCostModel model;
  FillCostInput input;
  LiquidityLedger ledger;
};

// No capacity is a successful result with a status, not an error. A symbol index outside the
// ledger is treated the same way. In before_price_check a sell with slippage 2 would price at 100
// × (1 − 2) = −100, yet zero capacity is reported because sizing runs before the price check.
TEST(FillCost, ReportsNoCapacityWhenNothingCanFill) {
  const std::vector<NoCapacityCase> cases = {
      {"zero_capacity", slippage_model(0.0), order(1, 1.0, true), one_symbol_ledger(0.0)},
      {"negative_zero_capacity", slippage_model(0.0), order(1, 1.0, true), one_symbol_ledger(-0.0)},
      {"fully_consumed", slippage_model(0.0), order(1, 1.0, true), one_symbol_ledger(5.0, 5.0)},
      {"over_consumed", slippage_model(0.0), order(1, 1.0, true), one_symbol_ledger(5.0, 6.0)},
      {"symbol_outside_ledger",
       slippage_model(0.0),
       {3, 100.0, 1.0, 50.0, 2.0, 0.001, 1, true},
       new_liquidity_ledger(1)},
      // Sizing comes before pricing: a price that would be refused is never computed.
      {"before_price_check", slippage_model(2.0), order(-1, 1.0, true), one_symbol_ledger(0.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cost = fill_cost(c.model, c.input, c.ledger);
    ASSERT_TRUE(cost.has_value()) << error_of(cost.error());
    EXPECT_EQ(cost->status, FillStatus::no_capacity);
  }
}

struct RefusalCase {
  std::string name;
  ExecutionCostModel model;
  FillCostInput input;
  std::string message;
};

// Side must be 1 or −1. Reference price and contract size must be positive and finite, and
// quantity positive and finite, so −0.0 is refused. Volume and fee rate must be finite and
// non-negative. A sell with slippage 1 prices at exactly 0 and is refused, and an offset of −200
// gives −100. Impact of 1e308 times the participation overflows to infinity, which is refused with
// the same non-positive message.
TEST(FillCost, RefusesInvalidInputBeforeSizingAndNonPositivePrices) {
  const std::string invalid = "execution fill cost input is invalid";
  const std::string non_positive = "execution model produced a non-positive fill price";
  // Each refusal case starts from a valid order and changes one field, so only that field can
  // cause the error.
  const auto edit = [](auto change) {
    FillCostInput input = order(1, 1.0, true);
    change(input);
    return input;
  };
  const ExecutionCostModel m = slippage_model(0.001);
  const std::vector<RefusalCase> cases = {
      {"side_zero", m, edit([](FillCostInput& i) { i.side = 0; }), invalid},
      {"side_two", m, edit([](FillCostInput& i) { i.side = 2; }), invalid},
      {"reference_zero", m, edit([](FillCostInput& i) { i.reference_price = 0.0; }), invalid},
      {"reference_nan", m, edit([](FillCostInput& i) { i.reference_price = kNaN; }), invalid},
      {"reference_infinite", m, edit([](FillCostInput& i) { i.reference_price = kInf; }), invalid},
      {"quantity_negative_zero", m, edit([](FillCostInput& i) { i.requested_quantity = -0.0; }), invalid},
      {"quantity_infinite", m, edit([](FillCostInput& i) { i.requested_quantity = kInf; }), invalid},
      {"volume_negative", m, edit([](FillCostInput& i) { i.volume = -1.0; }), invalid},
      {"volume_nan", m, edit([](FillCostInput& i) { i.volume = kNaN; }), invalid},
      {"contract_size_zero", m, edit([](FillCostInput& i) { i.contract_size = 0.0; }), invalid},
      {"contract_size_infinite", m, edit([](FillCostInput& i) { i.contract_size = kInf; }), invalid},
      {"fee_rate_negative", m, edit([](FillCostInput& i) { i.fee_rate = -1e-300; }), invalid},
      {"fee_rate_infinite", m, edit([](FillCostInput& i) { i.fee_rate = kInf; }), invalid},
      {"sell_slippage_to_zero", slippage_model(1.0), edit([](FillCostInput& i) { i.side = -1; }), non_positive},
      {"sell_slippage_below_zero", slippage_model(2.0), edit([](FillCostInput& i) { i.side = -1; }), non_positive},
      {"offset_below_zero", ParticipationModel{false, 0.0, 0.0, 0.0, -200.0, 0.0}, order(1, 1.0, true), non_positive},
      {"impact_overflows", ParticipationModel{false, 0.0, 0.0, 0.0, 0.0, 1e308}, order(1, 1e10, true), non_positive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cost = fill_cost(c.model, c.input, new_liquidity_ledger(1));
    ASSERT_FALSE(cost.has_value());
    EXPECT_EQ(error_of(cost.error()), c.message);
  }
}

// Validation runs before sizing, so a NaN fee rate is an error even when zero capacity would
// otherwise return no_capacity.
TEST(FillCost, InvalidInputIsRefusedEvenWithoutCapacity) {
  FillCostInput input = order(1, 1.0, true);
  input.fee_rate = kNaN;
  const auto cost = fill_cost(slippage_model(0.0), input, one_symbol_ledger(0.0));
  ASSERT_FALSE(cost.has_value());
  EXPECT_EQ(error_of(cost.error()), "execution fill cost input is invalid");
}

// Capacity is 50 × 0.1 = 5, so the first order of 8 fills 5 and is partial. Consuming those 5
// leaves nothing, so even an opposite-side order gets no_capacity. Symbol 1 has zero volume and
// therefore zero capacity. fill_cost never records consumption itself, so consume_liquidity must
// follow each fill.
TEST(LiquidityLedger, ParticipationCapsFillsWithinOneBar) {
  const ExecutionCostModel model = participation_model();
  LiquidityLedger ledger = new_liquidity_ledger(2);
  ASSERT_TRUE(reset_bar_liquidity(ledger, std::vector<double>{50.0, 0.0}, true, 0.1).has_value());

  const auto first = fill_cost(model, order(1, 8.0, false), ledger);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->quantity, 5.0);
  EXPECT_EQ(first->status, FillStatus::partial);
  ASSERT_TRUE(consume_liquidity(ledger, 0, first->quantity).has_value());

  const auto second = fill_cost(model, order(-1, 1.0, false), ledger);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, FillStatus::no_capacity);

  FillCostInput zero_volume_symbol = order(1, 1.0, true);
  zero_volume_symbol.symbol = 1;
  zero_volume_symbol.volume = 0.0;
  const auto third = fill_cost(model, zero_volume_symbol, ledger);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, FillStatus::no_capacity);

  // The next bar starts afresh.
  ASSERT_TRUE(reset_bar_liquidity(ledger, std::vector<double>{50.0, 0.0}, true, 0.1).has_value());
  const auto next_bar = fill_cost(model, order(1, 8.0, false), ledger);
  ASSERT_TRUE(next_bar.has_value());
  EXPECT_EQ(next_bar->quantity, 5.0);
}

struct ConsumeCase {
  std::string name;
  LiquidityLedger ledger;
  std::uint64_t symbol;
  double quantity;
  std::string message;        // empty when accepted
  double consumed_after = 0;  // of `symbol`, when accepted
};

// Quantities must be finite and non-negative, and the symbol must index the consumed vector. A
// symbol past the capacity vector is treated as zero capacity, so only amounts within the small
// tolerance pass (1e-12 yes, 1e-11 no). An already over-consumed ledger refuses any amount beyond
// that tolerance.
TEST(ConsumeLiquidity, RecordsFillsWithinTheCapacity) {
  const std::string invalid = "invalid liquidity consumption";
  const std::string exceeds = "liquidity consumption exceeds the declared bar capacity";
  const std::vector<ConsumeCase> cases = {
      {"within_capacity", one_symbol_ledger(5.0, 1.0), 0, 3.0, "", 4.0},
      {"exactly_the_remainder", one_symbol_ledger(5.0, 1.0), 0, 4.0, "", 5.0},
      {"remainder_plus_tolerance", one_symbol_ledger(5.0), 0, 5.0 + 1e-12, "", 5.0 + 1e-12},
      {"unlimited", new_liquidity_ledger(1), 0, 1e300, "", 1e300},
      {"zero", one_symbol_ledger(0.0), 0, 0.0, "", 0.0},
      {"negative_zero", one_symbol_ledger(0.0), 0, -0.0, "", 0.0},
      {"beyond_capacity_vector_takes_tolerance", {{}, {0.0}}, 0, 1e-12, "", 1e-12},
      {"symbol_beyond_consumed", new_liquidity_ledger(1), 1, 1.0, invalid},
      {"negative", new_liquidity_ledger(1), 0, -1.0, invalid},
      {"nan", new_liquidity_ledger(1), 0, kNaN, invalid},
      {"infinite", new_liquidity_ledger(1), 0, kInf, invalid},
      {"over_remainder", one_symbol_ledger(5.0, 1.0), 0, 4.1, exceeds},
      {"over_consumed_ledger", one_symbol_ledger(5.0, 6.0), 0, 1e-11, exceeds},
      {"beyond_capacity_vector", {{}, {0.0}}, 0, 1e-11, exceeds},
  };
  // Copied per case because consume_liquidity mutates the ledger.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = consume_liquidity(c.ledger, c.symbol, c.quantity);
    if (c.message.empty()) {
      ASSERT_TRUE(result.has_value()) << error_of(result.error());
      // The recorded consumption is the earlier consumption plus the quantity: 1 + 3 = 4 in
      // within_capacity.
      EXPECT_EQ(c.ledger.consumed[c.symbol], c.consumed_after);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(error_of(result.error()), c.message);
    }
  }
}

}  // namespace
