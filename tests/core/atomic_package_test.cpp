/*
 * Tests the package layer. new_atomic_package_plan accepts only atomic packages within a bar
 * window. execute_market_package validates its inputs in a fixed order, then accepts or refuses
 * all legs together. compile_atomic_package_commands turns an accepted result into one market
 * order per leg. Market holds owned columns and converts them into MarketPackageInputs, and
 * changed copies a Market and applies one edit, so each case differs from its base in a single
 * respect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "domain/commands.hpp"
#include "package/atomic.hpp"
#include "package/preflight.hpp"

namespace {

using namespace corvane::package;
using corvane::domain::TypedCommand;
using Code = PackageRejectCode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each leg is priced at 100 with no margin or fee and contract size 1, so Market's columns set the
// costs. A positive qty buys and a negative one sells.
PackageLeg leg(std::int64_t order_id, std::uint32_t symbol, double qty, std::uint32_t venue_sequence = 0) {
  PackageLeg l;
  l.order_id = order_id;
  l.signed_qty = qty;
  l.price = 100.0;
  l.initial_margin = 0.0;
  l.fee_rate = 0.0;
  l.contract_size = 1.0;
  l.symbol_id = symbol;
  l.venue_sequence = venue_sequence;
  return l;
}

// The account and market a package is decided against, as owned columns: two symbols at close 100,
// contract size 1, leverage 4, fee rate 1/16, slippage 0.25 and equity 1000.
struct Market {
  std::vector<PackageLeg> legs;
  std::vector<double> positions = {0.0, 0.0};
  std::vector<double> closes = {100.0, 100.0};
  std::vector<double> contract_sizes = {1.0, 1.0};
  std::vector<double> leverages = {4.0, 4.0};
  std::vector<double> fee_rates = {0.0625, 0.0625};
  std::uint64_t package_id = 77;
  double slippage_rate = 0.25;
  double equity = 1000.0;
  std::int64_t max_staleness_ns = 0;
  PackagePolicy policy = PackagePolicy::atomic_bar_simulation;

  // Aggregate initialization follows the member order of MarketPackageInputs: legs, the five
  // per-symbol columns, then package id, slippage, equity, staleness and policy.
  MarketPackageInputs inputs() const {
    return MarketPackageInputs{legs,       positions,     closes, contract_sizes,   leverages, fee_rates,
                               package_id, slippage_rate, equity, max_staleness_ns, policy};
  }
};

Market market_with(std::vector<PackageLeg> legs) {
  Market m;
  m.legs = std::move(legs);
  return m;
}

// Takes the Market by value, so each case edits its own copy and the base stays unchanged.
template <typename F>
Market changed(Market m, F change) {
  change(m);
  return m;
}

// With 3 as the first argument, bars 1 and 2 are accepted and bars 0 and 3 are not. A policy field
// of 0 instead of 2, a missing id, or ids out of leg order are all rejected with the same
// kAtomicPlanInvalid text.
TEST(AtomicPackagePlan, AcceptsOnlyAtomicPackagesInsideTheWindow) {
  const std::vector<PackageLeg> legs = {leg(5, 0, 1.0), leg(6, 1, -1.0)};
  struct Case {
    const char* name;
    std::uint64_t command_bar;
    AtomicPackageOrders orders;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"first_bar_after_zero", 1, {{5, 6}, 9, 2}, true},
      {"last_bar", 2, {{5, 6}, 9, 2}, true},
      {"bar_zero", 0, {{5, 6}, 9, 2}, false},
      {"past_the_window", 3, {{5, 6}, 9, 2}, false},
      {"sequential_policy", 1, {{5, 6}, 9, 0}, false},
      {"missing_order_id", 1, {{5}, 9, 2}, false},
      {"order_ids_out_of_leg_order", 1, {{6, 5}, 9, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = new_atomic_package_plan(3, c.orders, legs, c.command_bar, -1);
    ASSERT_EQ(plan.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(plan.error().text, kAtomicPlanInvalid);
      continue;
    }
    // An accepted plan starts with an empty command tape whose four offsets are all zero. It
    // carries the ids, package id, staleness and legs through unchanged.
    EXPECT_EQ(plan->tape.offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
    EXPECT_TRUE(plan->tape.commands.empty());
    EXPECT_EQ(plan->command_bar, c.command_bar);
    EXPECT_EQ(plan->order_ids, (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(plan->package_id, 9u);
    EXPECT_EQ(plan->max_staleness_ns, -1);
    EXPECT_EQ(plan->policy, PackagePolicy::atomic_bar_simulation);
    EXPECT_EQ(plan->legs.size(), 2u);
  }
}

// Several cases break two things at once, so the expected text shows which check runs first:
// policy, then account dimensions and scalars, then per-symbol instrument values, then leg order,
// then fill price. With slippage 1, the sell leg's fill price is 100 × (1 − 1) = 0.
TEST(MarketPackage, ReportsInputErrorsInOrder) {
  // Both legs carry venue sequence 1, so raising the first to 2 makes the sequence fall across the
  // legs.
  const Market good = market_with({leg(1, 0, 2.0, 1), leg(2, 1, -1.0, 1)});
  struct Case {
    const char* name;
    Market input;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"policy_first",
       changed(good,
               [](Market& m) {
                 m.policy = PackagePolicy::sequential;
                 m.legs.clear();
               }),
       kMarketPackagePolicyUnsupported},
      {"no_legs", changed(good, [](Market& m) { m.legs.clear(); }), kMarketPackageAccountInvalid},
      {"closes_length", changed(good, [](Market& m) { m.closes.pop_back(); }), kMarketPackageAccountInvalid},
      {"fee_rates_length", changed(good, [](Market& m) { m.fee_rates.push_back(0.0); }), kMarketPackageAccountInvalid},
      {"zero_equity", changed(good, [](Market& m) { m.equity = 0.0; }), kMarketPackageAccountInvalid},
      {"negative_slippage", changed(good, [](Market& m) { m.slippage_rate = -0.1; }), kMarketPackageAccountInvalid},
      {"dimensions_before_instruments",
       changed(good,
               [](Market& m) {
                 m.equity = kNaN;
                 m.closes[0] = 0.0;
               }),
       kMarketPackageAccountInvalid},
      {"nan_position", changed(good, [](Market& m) { m.positions[1] = kNaN; }), kMarketPackageInstrumentsInvalid},
      {"zero_close", changed(good, [](Market& m) { m.closes[0] = 0.0; }), kMarketPackageInstrumentsInvalid},
      {"infinite_leverage", changed(good, [](Market& m) { m.leverages[1] = kInf; }), kMarketPackageInstrumentsInvalid},
      {"negative_fee_rate", changed(good, [](Market& m) { m.fee_rates[0] = -0.001; }),
       kMarketPackageInstrumentsInvalid},
      {"instruments_before_legs",
       changed(good,
               [](Market& m) {
                 m.contract_sizes[0] = 0.0;
                 m.legs[0].symbol_id = 9;
               }),
       kMarketPackageInstrumentsInvalid},
      {"unknown_symbol", changed(good, [](Market& m) { m.legs[1].symbol_id = 2; }), kAtomicLegsUnordered},
      {"decreasing_venue_sequence", changed(good, [](Market& m) { m.legs[0].venue_sequence = 2; }),
       kAtomicLegsUnordered},
      {"sell_fill_price_not_positive", changed(good, [](Market& m) { m.slippage_rate = 1.0; }),
       kMarketPackagePriceInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case fails before any decision is made, so only the error text is compared.
    const auto result = execute_market_package(c.input.inputs());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.error);
  }
}

// Holds the per-leg accepted flags and reject codes, the expected transition list and final state,
// and the package totals.
struct ExpectedPackage {
  std::vector<std::uint8_t> accepted;
  std::vector<Code> codes;
  std::vector<std::uint8_t> transitions;
  std::uint8_t final_state;
  double reserved_margin;
  double package_fee;
  double residual_notional;
};

// Figures are exact in binary and compared exactly.
TEST(MarketPackage, DecidesAllOrNoneOnCopiesOfTheAccount) {
  // The transition sequences expected for the committing and the refusing cases.
  const std::vector<std::uint8_t> committed = {0, 1, 3, 4, 5, 9};
  const std::vector<std::uint8_t> refused = {0, 2, 8, 9};
  // Buy 2 of symbol 0 at 125, sell 1 of symbol 1 at 75: fees 15.625 and 4.6875, the book margined at
  // the closes afterwards (50 + 25).
  const Market two_symbols = market_with({leg(1, 0, 2.0), leg(2, 1, -1.0)});
  // Buy 2 then sell 2 of symbol 0 without slippage at leverage 1: the first leg needs 200 + 12.5,
  // the closing leg only its fee of 12.5, against the 12.5 left over the booked 200.
  const Market round_trip = changed(market_with({leg(1, 0, 2.0), leg(2, 0, -2.0)}), [](Market& m) {
    m.slippage_rate = 0.0;
    m.leverages = {1.0, 1.0};
    m.equity = 225.0;
  });
  struct Case {
    const char* name;
    Market input;
    ExpectedPackage expected;
  };
  // The round trip needs 200 + 12.5 + 12.5 = 225, so equity 224.5 is 0.5 short and both legs are
  // refused with post_cost_margin. When preflight fails on one leg (a negative min_qty, or a
  // source age of 1 against a limit of 0), that leg gets its own code and its sibling gets
  // sibling_preflight_rejected.
  const std::vector<Case> cases = {
      {"two_symbols_commit",
       two_symbols,
       {{1, 1}, {Code::accepted, Code::accepted}, committed, 5, 75.0, 20.3125, 100.0}},
      {"closing_leg_needs_only_its_fee",
       round_trip,
       {{1, 1}, {Code::accepted, Code::accepted}, committed, 5, 0.0, 25.0, 0.0}},
      {"closing_leg_short_of_its_fee",
       changed(round_trip, [](Market& m) { m.equity = 224.5; }),
       {{0, 0}, {Code::post_cost_margin, Code::post_cost_margin}, refused, 7, 0.0, 0.0, 0.0}},
      {"invalid_leg_rejects_its_siblings",
       changed(two_symbols, [](Market& m) { m.legs[0].min_qty = -1.0; }),
       {{0, 0}, {Code::invalid_leg, Code::sibling_preflight_rejected}, refused, 7, 0.0, 0.0, 0.0}},
      {"stale_leg_rejects_its_siblings",
       changed(two_symbols, [](Market& m) { m.legs[1].source_age_ns = 1; }),
       {{0, 0}, {Code::sibling_preflight_rejected, Code::stale_market}, refused, 7, 0.0, 0.0, 0.0}},
      {"negative_staleness_disables_the_test",
       changed(two_symbols,
               [](Market& m) {
                 // A negative max_staleness_ns turns the age check off, so an age far above zero
                 // still commits.
                 m.legs[1].source_age_ns = 1'000'000;
                 m.max_staleness_ns = -1;
               }),
       {{1, 1}, {Code::accepted, Code::accepted}, committed, 5, 75.0, 20.3125, 100.0}},
      {"equal_venue_sequences_pass",
       changed(two_symbols,
               [](Market& m) {
                 m.legs[0].venue_sequence = 3;
                 m.legs[1].venue_sequence = 3;
               }),
       {{1, 1}, {Code::accepted, Code::accepted}, committed, 5, 75.0, 20.3125, 100.0}},
      {"existing_position_is_booked",
       changed(two_symbols,
               [](Market& m) {
                 // The existing 30 units of symbol 1 are booked into the account before the
                 // decision, and with equity 800 the package is refused on post-cost margin.
                 m.positions = {0.0, 30.0};
                 m.equity = 800.0;
               }),
       {{0, 0}, {Code::post_cost_margin, Code::post_cost_margin}, refused, 7, 0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = execute_market_package(c.input.inputs());
    ASSERT_TRUE(result.has_value()) << result.error().text;
    const ExpectedPackage& e = c.expected;
    EXPECT_EQ(result->accepted, e.accepted);
    EXPECT_EQ(result->rejection_code, e.codes);
    EXPECT_EQ(result->transitions, e.transitions);
    EXPECT_EQ(result->final_state, e.final_state);
    EXPECT_EQ(result->package_id, 77u);
    EXPECT_EQ(result->policy, PackagePolicy::atomic_bar_simulation);
    EXPECT_EQ(result->reserved_margin, e.reserved_margin);
    // released_margin is expected to equal reserved_margin in every case, and package_id and
    // policy to pass through from the inputs.
    EXPECT_EQ(result->released_margin, e.reserved_margin);
    EXPECT_EQ(result->package_fee, e.package_fee);
    EXPECT_EQ(result->residual_notional, e.residual_notional);
  }
}

// Commands follow leg order, not symbol order. Each accepted leg becomes a GTC market place
// command with the package id as its group and its order id as its handle. Side comes from the
// sign of the quantity and qty is its absolute value. There is no price, expiry or linked handle,
// and effective_bar is the leg index.
TEST(AtomicPackageCommands, CompilesOneMarketOrderPerAcceptedLeg) {
  const Market input = market_with({leg(41, 1, -1.5), leg(42, 0, 2.0)});
  const auto result = execute_market_package(input.inputs());
  ASSERT_TRUE(result.has_value());
  std::vector<TypedCommand> commands;
  ASSERT_TRUE(compile_atomic_package_commands(77, input.legs, *result, commands));
  ASSERT_EQ(commands.size(), 2u);
  struct Emitted {
    std::int64_t order_id;
    std::uint32_t symbol;
    corvane::domain::OrderSide side;
    double qty;
  };
  using enum corvane::domain::OrderSide;
  const std::vector<Emitted> expected = {{41, 1, sell, 1.5}, {42, 0, buy, 2.0}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const TypedCommand& c = commands[i];
    EXPECT_EQ(c.action, corvane::domain::CommandAction::place);
    EXPECT_EQ(c.symbol_id, expected[i].symbol);
    EXPECT_FALSE(c.expiry.has_value());
    EXPECT_EQ(c.order_handle, expected[i].order_id);
    EXPECT_EQ(c.group_handle, 77);
    EXPECT_EQ(c.target_handle, -1);
    EXPECT_EQ(c.parent_handle, -1);
    EXPECT_EQ(c.oco_handle, -1);
    EXPECT_EQ(c.qty, expected[i].qty);
    EXPECT_EQ(c.price, 0.0);
    EXPECT_EQ(c.trigger_price, 0.0);
    EXPECT_EQ(c.effective_bar, i);
    EXPECT_FALSE(c.reduce_only);
    EXPECT_EQ(c.side, expected[i].side);
    EXPECT_EQ(c.activation, corvane::domain::OrderActivation::immediate);
    EXPECT_EQ(c.order_type, corvane::domain::OrderType::market);
    EXPECT_EQ(c.tif, corvane::domain::TimeInForce::gtc);
  }
}

// A refused result (equity 1) compiles to nothing yet still reports success. A result checked
// against another package id, or against a different number of legs, fails with
// kPackageCommandsMismatch and leaves commands empty.
TEST(AtomicPackageCommands, RefusedOrForeignResultsCompileNothing) {
  const Market input = market_with({leg(41, 1, -1.5), leg(42, 0, 2.0)});
  const auto refused = execute_market_package(changed(input, [](Market& m) { m.equity = 1.0; }).inputs());
  const auto accepted = execute_market_package(input.inputs());
  ASSERT_TRUE(refused.has_value() && accepted.has_value());
  std::vector<TypedCommand> commands;
  ASSERT_TRUE(compile_atomic_package_commands(77, input.legs, *refused, commands));
  EXPECT_TRUE(commands.empty());

  struct Case {
    const char* name;
    std::uint64_t package_id;
    std::vector<PackageLeg> legs;
  };
  const std::vector<Case> cases = {
      {"another_package", 78, input.legs},
      {"one_leg_more", 77, {leg(41, 1, -1.5), leg(42, 0, 2.0), leg(43, 0, 1.0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto compiled = compile_atomic_package_commands(c.package_id, c.legs, *accepted, commands);
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().text, kPackageCommandsMismatch);
    EXPECT_TRUE(commands.empty());
  }
}

}  // namespace
