/*
 * Checks the market-target path from target tape to orders. new_portfolio_target_tape validates a
 * bars-by-symbols matrix, and portfolio_target_row lends one row of it. execute_market_target
 * decides a whole bar under the all-or-none policy, and compile_portfolio_commands turns the
 * decided units into market orders appended to a caller's vector. Error cases give each input two
 * faults, so only the earlier check may report. Books default to price 100, leverage 4 and equity
 * 1000, so a position's margin is a quarter of its value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "portfolio/market.hpp"
#include "portfolio/preflight.hpp"
#include "portfolio_fixtures.hpp"

namespace {

using namespace corvane::portfolio;
using corvane::domain::TypedCommand;
using corvane::portfolio::testing::Book;
using corvane::portfolio::testing::uniform_book;
using Code = PortfolioRejectCode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every symbol trades at 100 with contract size 1, leverage 4 and no costs unless a case says otherwise.
Book book(std::vector<double> previous, std::vector<double> requested) {
  return uniform_book(
      std::move(previous), std::move(requested),
      {.price = 100.0, .leverage = 4.0, .equity = 1000.0, .policy = MarginAllocationPolicy::all_or_none_target});
}

// Takes the Book by value, so each case edits its own copy and the shared base stays unchanged for
// the next case.
template <typename F>
Book changed(Book b, F change) {
  change(b);
  return b;
}

TEST(PortfolioTargetTape, ChecksDimensionsThenValues) {
  struct Case {
    const char* name;
    std::uint64_t bars, symbols;
    std::vector<double> values;
    const char* error;
  };
  // Dimensions are checked before values, so the case with a NaN but only one value reports
  // dimensions. For product_overflows, 2^63 bars times 2 symbols wraps to 0 in 64 bits, which
  // would match the empty values if the product went unchecked.
  const std::vector<Case> cases = {
      {"no_bars", 0, 2, {}, kTargetTapeDimensionsInvalid},
      {"no_symbols", 2, 0, {}, kTargetTapeDimensionsInvalid},
      {"short_values", 2, 2, {1.0, 2.0, 3.0}, kTargetTapeDimensionsInvalid},
      {"product_overflows", std::uint64_t{1} << 63, 2, {}, kTargetTapeDimensionsInvalid},
      {"dimensions_before_values", 2, 2, {kNaN}, kTargetTapeDimensionsInvalid},
      {"nan_value", 2, 1, {1.0, kNaN}, kTargetTapeValuesNotFinite},
      {"infinite_value", 1, 2, {-kInf, 0.0}, kTargetTapeValuesNotFinite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tape = new_portfolio_target_tape(c.bars, c.symbols, c.values);
    ASSERT_FALSE(tape.has_value());
    EXPECT_EQ(tape.error().text, c.error);
  }

  std::vector<double> values;
  values.reserve(64);
  values.assign({1.0, -2.0, 0.0, 3.5, -0.0, 4.0});
  const auto tape = new_portfolio_target_tape(3, 2, std::move(values));
  ASSERT_TRUE(tape.has_value());
  EXPECT_EQ(tape->bars, 3u);
  EXPECT_EQ(tape->symbols, 2u);
  // The tape ends with capacity of exactly 3 bars × 2 symbols = 6, although the vector handed in
  // had room for 64.
  EXPECT_EQ(tape->values.capacity(), 6u);
  // Rows are laid out one after another: with width 2, row 1 starts at index 2 and holds {0.0,
  // 3.5}.
  const std::span<const double> row = portfolio_target_row(std::span<const double>(tape->values), 2, 1);
  EXPECT_EQ(std::vector<double>(row.begin(), row.end()), (std::vector<double>{0.0, 3.5}));
}

TEST(PortfolioTargetTape, RowOutsideTheMatrixIsABrokenAssumption) {
  const std::vector<double> values(6, 1.0);
  const std::span<const double> matrix(values);
  // Width 3 over 6 values allows rows 0 and 1. Row 2 would start at 6, past the end, and the
  // largest row index would overflow the offset; both throw InternalFailure instead of returning a
  // span.
  EXPECT_EQ(portfolio_target_row(matrix, 3, 1).size(), 3u);
  EXPECT_THROW(portfolio_target_row(matrix, 3, 2), corvane::domain::InternalFailure);
  EXPECT_THROW(portfolio_target_row(matrix, 3, std::numeric_limits<std::uint64_t>::max()),
               corvane::domain::InternalFailure);
}

// Each case carries two faults and expects the earlier check's message. The order is policy, then
// vector lengths, then equity and reserved margin, then per-symbol constraints.
TEST(MarketTarget, ReportsInputErrorsInOrder) {
  const Book good = book({0.0, 0.0}, {1.0, 1.0});
  struct Case {
    const char* name;
    Book input;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"policy_first",
       changed(good,
               [](Book& b) {
                 // Policy 0 is reported even with a short prices vector present; the market target
                 // refuses policy 1 as well.
                 b.policy = 0;
                 b.prices.pop_back();
               }),
       kMarketTargetPolicyUnsupported},
      {"pro_rata_policy", changed(good, [](Book& b) { b.policy = 1; }), kMarketTargetPolicyUnsupported},
      {"lengths",
       changed(good,
               [](Book& b) {
                 b.stale.push_back(0);
                 b.equity = 0.0;
               }),
       kPortfolioVectorsInvalid},
      {"equity",
       changed(good,
               [](Book& b) {
                 b.equity = 0.0;
                 b.leverages[0] = 0.0;
               }),
       kPortfolioAccountInvalid},
      {"reserved_margin", changed(good, [](Book& b) { b.reserved_margin = -1.0; }), kPortfolioAccountInvalid},
      {"constraints", changed(good, [](Book& b) { b.leverages[1] = 0.0; }), kPortfolioConstraintsInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = execute_market_target(c.input.inputs());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.error);
  }
}

// What a decided bar must show, figure by figure.
struct Expected {
  std::vector<double> accepted;
  std::vector<double> delta;
  std::vector<double> traded_notional;
  std::vector<double> fees;
  std::vector<double> slippage;
  std::vector<double> initial_margin;
  std::vector<Code> codes;
  // Equity less reserved margin, the final book's margin, fees and slippage. In
  // costs_and_slippage_enter_the_cash, 1000 − 15.625 − 4.6875 − 50 − 25 = 904.6875, then 75 of
  // margin comes off.
  double available_equity_after;
};

// Amounts of these cases are exact in binary; they are compared exactly.
TEST(MarketTarget, AdmitsAllOrNoneWithSequentialCommits) {
  struct Case {
    const char* name;
    Book input;
    Expected expected;
  };
  // Buys 2 at 125 and sells 1 at 75 (slippage 0.25, fee 1/16): the second symbol is tested against
  // the cash the first left and the margin of the book it booked.
  const Book costly = changed(book({0.0, 0.0}, {2.0, -1.0}), [](Book& b) {
    b.slippage_rates.assign(2, 0.25);
    // Slippage is charged on the value at price 100 (2×100×0.25 = 50 and 1×100×0.25 = 25).
    // Notional and fees use the fill price: 250 and 75, with fees 15.625 and 4.6875.
    b.fee_rates.assign(2, 0.0625);
  });
  // Margin is reported at the given price over leverage 4, so 2 units give 50 and 1 unit gives 25.
  // A symbol that fails screening keeps its own code while the others read atomic_rollback. A
  // margin refusal marks every symbol post_cost_margin and keeps the previous units: in
  // higher_index_reduction_comes_too_late, 900 on top of the booked 800 exceeds 1000 before symbol
  // 1 is reduced.
  const std::vector<Case> cases = {
      {"targets_equal_positions",
       changed(book({2.0, -1.0}, {2.0, -1.0}), [](Book& b) { b.reserved_margin = 50.0; }),
       {{2.0, -1.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {50.0, 25.0},
        {Code::accepted, Code::accepted},
        1000.0 - 50.0 - 75.0}},
      {"costs_and_slippage_enter_the_cash",
       costly,
       {{2.0, -1.0},
        {2.0, -1.0},
        {250.0, 75.0},
        {15.625, 4.6875},
        {50.0, 25.0},
        {50.0, 25.0},
        {Code::accepted, Code::accepted},
        904.6875 - 75.0}},
      {"non_tradable_unchanged_symbol_rolls_back_the_bar",
       changed(book({0.0, 3.0}, {2.0, 3.0}), [](Book& b) { b.tradable[1] = 0; }),
       {{0.0, 3.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 75.0},
        {Code::atomic_rollback, Code::non_tradable},
        925.0}},
      {"stale_symbol_rolls_back_the_bar",
       changed(book({0.0, 0.0}, {2.0, 1.0}), [](Book& b) { b.stale[0] = 1; }),
       {{0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {Code::stale_price, Code::atomic_rollback},
        1000.0}},
      // The reduction of symbol 0 releases its margin before symbol 1 is tested.
      {"lower_index_reduction_frees_margin",
       changed(book({8.0, 0.0}, {0.0, 9.0}), [](Book& b) { b.leverages.assign(2, 1.0); }),
       {{0.0, 9.0},
        {-8.0, 9.0},
        {800.0, 900.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 900.0},
        {Code::accepted, Code::accepted},
        100.0}},
      {"higher_index_reduction_comes_too_late",
       changed(book({0.0, 8.0}, {9.0, 0.0}), [](Book& b) { b.leverages.assign(2, 1.0); }),
       {{0.0, 8.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 800.0},
        {Code::post_cost_margin, Code::post_cost_margin},
        200.0}},
      // Symbol 0 commits, symbol 1 does not fit: the whole bar reads code 6 with the previous units.
      {"refusal_undoes_committed_symbols",
       changed(book({0.0, 0.0}, {2.0, 40.0}), [](Book& b) { b.leverages.assign(2, 1.0); }),
       {{0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {0.0, 0.0},
        {Code::post_cost_margin, Code::post_cost_margin},
        1000.0}},
      // Adding 1 to a long of 4 at fill price 125 needs the whole new position at 125 (156.25) less
      // the old one at 100 (100): 56.25 on top of the booked 100.
      {"whole_position_is_margined_at_the_fill_price",
       changed(book({4.0}, {5.0}),
               [](Book& b) {
                 b.slippage_rates = {0.25};
                 b.equity = 156.25;
               }),
       {{5.0}, {1.0}, {125.0}, {0.0}, {25.0}, {125.0}, {Code::accepted}, 156.25 - 25.0 - 125.0}},
      {"fill_price_margin_short_by_a_little",
       changed(book({4.0}, {5.0}),
               [](Book& b) {
                 b.slippage_rates = {0.25};
                 // 156.24 is 0.01 short of the 156.25 needed, so the bar is refused and only the
                 // booked margin of 100 stays against equity.
                 b.equity = 156.24;
               }),
       {{4.0}, {0.0}, {0.0}, {0.0}, {0.0}, {100.0}, {Code::post_cost_margin}, 156.24 - 100.0}},
      {"move_within_tolerance_is_skipped",
       book({1.0}, {1.0 + 5e-13}),
       {{1.0}, {0.0}, {0.0}, {0.0}, {0.0}, {25.0}, {Code::accepted}, 1000.0 - (1.0 + 5e-13) * 100.0 / 4.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = execute_market_target(c.input.inputs());
    ASSERT_TRUE(result.has_value()) << result.error().text;
    const Expected& e = c.expected;
    EXPECT_EQ(result->requested_units, c.input.requested);
    EXPECT_EQ(result->accepted_units, e.accepted);
    EXPECT_EQ(result->delta_qty, e.delta);
    EXPECT_EQ(result->traded_notional, e.traded_notional);
    EXPECT_EQ(result->fees, e.fees);
    EXPECT_EQ(result->slippage, e.slippage);
    EXPECT_EQ(result->initial_margin, e.initial_margin);
    EXPECT_EQ(result->rejection_code, e.codes);
    EXPECT_EQ(result->available_equity_after, e.available_equity_after);
    // The result reports policy code 2, the all_or_none_target policy the fixture sets.
    EXPECT_EQ(result->policy, 2);
  }
}

TEST(MarketTarget, RefusedBarIsValuedAtThePricesAsGiven) {
  // A NaN price screens as stale; the refused bar's margin is taken at that price, not at 0.
  const Book input = changed(book({1.0, 2.0}, {1.0, 3.0}), [](Book& b) { b.prices[0] = kNaN; });
  const auto result = execute_market_target(input.inputs());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->rejection_code, (std::vector<Code>{Code::stale_price, Code::atomic_rollback}));
  EXPECT_TRUE(std::isnan(result->initial_margin[0]));
  EXPECT_EQ(result->initial_margin[1], 50.0);
  // One NaN margin makes the equity left NaN too, since it is subtracted like the other sums.
  EXPECT_TRUE(std::isnan(result->available_equity_after));
  // Screening judges each symbol alone, so symbol 1 reads accepted there; only the decided bar
  // turns it into atomic_rollback.
  EXPECT_EQ(screen_portfolio_symbols(input.inputs()), (std::vector<Code>{Code::stale_price, Code::accepted}));
}

// Fills only the accepted units and their deltas from previous; every other field stays default.
// accepted must be at least as long as previous.
PortfolioPreflightResult decided(std::vector<double> previous, std::vector<double> accepted) {
  PortfolioPreflightResult result;
  result.accepted_units = accepted;
  for (std::size_t j = 0; j < previous.size(); ++j) result.delta_qty.push_back(accepted[j] - previous[j]);
  return result;
}

TEST(PortfolioCommands, CompilesOneMarketOrderPerMovedColumn) {
  struct Row {
    double previous, accepted;
  };
  struct Emitted {
    std::uint32_t symbol;
    std::int64_t order_id;
    std::uint32_t column;
    corvane::domain::OrderSide side;
    double qty;
    bool reduce_only;
  };
  using enum corvane::domain::OrderSide;
  // Per column: 0→−2e-12 is a tiny sell that opens a short, and 3→−2 crosses zero as one sell of 5
  // that is not reduce-only. 3→1 and 3→0 are reduce-only sells, −2→−3 grows a short, and 4→4 emits
  // nothing.
  const std::vector<Row> rows = {
      {0.0, 5e-13},  // inside the tolerance: no order
      {0.0, -2e-12}, {3.0, -2.0}, {3.0, 1.0}, {3.0, 0.0}, {0.0, 2.0}, {-2.0, -3.0}, {4.0, 4.0},
  };
  const std::vector<Emitted> expected = {
      {11, 101, 1, sell, 2e-12, false}, {12, 102, 2, sell, 5.0, false}, {13, 103, 3, sell, 2.0, true},
      {14, 104, 4, sell, 3.0, true},    {15, 105, 5, buy, 2.0, false},  {16, 106, 6, sell, 1.0, false},
  };
  std::vector<double> previous;
  std::vector<double> accepted;
  std::vector<std::uint32_t> symbol_ids;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    previous.push_back(rows[j].previous);
    accepted.push_back(rows[j].accepted);
    // Symbol ids are 10 plus the column, so column 1 carries symbol 11.
    symbol_ids.push_back(static_cast<std::uint32_t>(10 + j));
  }
  std::vector<TypedCommand> commands = {TypedCommand{}};  // appended to, never cleared
  // The 100 passed in is the base of the order handles, so column 1 gets 101 and column 6 gets
  // 106. effective_bar is the column itself.
  ASSERT_TRUE(compile_portfolio_commands(symbol_ids, previous, decided(previous, accepted), 100, commands));
  ASSERT_EQ(commands.size(), expected.size() + 1);
  // Expected orders sit at index k + 1, after the command already present.
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const Emitted& e = expected[k];
    const TypedCommand& c = commands[k + 1];
    SCOPED_TRACE(e.column);
    EXPECT_EQ(c.action, corvane::domain::CommandAction::place);
    EXPECT_EQ(c.symbol_id, e.symbol);
    EXPECT_FALSE(c.expiry.has_value());
    EXPECT_EQ(c.order_handle, e.order_id);
    EXPECT_EQ(c.target_handle, -1);
    EXPECT_EQ(c.parent_handle, -1);
    EXPECT_EQ(c.group_handle, -1);
    EXPECT_EQ(c.oco_handle, -1);
    EXPECT_EQ(c.qty, e.qty);
    EXPECT_EQ(c.price, 0.0);
    EXPECT_EQ(c.trigger_price, 0.0);
    EXPECT_EQ(c.effective_bar, e.column);
    EXPECT_EQ(c.reduce_only, e.reduce_only);
    EXPECT_EQ(c.side, e.side);
    EXPECT_EQ(c.activation, corvane::domain::OrderActivation::immediate);
    EXPECT_EQ(c.order_type, corvane::domain::OrderType::market);
    EXPECT_EQ(c.tif, corvane::domain::TimeInForce::gtc);
  }
}

// A length mismatch in any of the three vectors is refused before anything is appended, so
// `commands` stays empty.
TEST(PortfolioCommands, RefusesVectorsOfDifferentLengths) {
  const PortfolioPreflightResult result = decided({0.0, 0.0}, {1.0, 1.0});
  PortfolioPreflightResult short_accepted = result;
  short_accepted.accepted_units.pop_back();
  struct Case {
    const char* name;
    std::vector<std::uint32_t> symbol_ids;
    std::vector<double> previous;
    const PortfolioPreflightResult* result;
  };
  const std::vector<Case> cases = {
      {"symbol_ids", {0}, {0.0, 0.0}, &result},
      {"previous_units", {0, 1}, {0.0}, &result},
      {"accepted_units", {0, 1}, {0.0, 0.0}, &short_accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TypedCommand> commands;
    const auto compiled = compile_portfolio_commands(c.symbol_ids, c.previous, *c.result, 0, commands);
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().text, kPortfolioCommandVectorsMismatch);
    EXPECT_TRUE(commands.empty());
  }
}

// A rolled-back bar leaves every accepted unit at its previous value, so no column moves and no
// order is compiled.
TEST(PortfolioCommands, RefusedBarCompilesNothing) {
  const Book input = changed(book({0.0, 3.0}, {2.0, 3.0}), [](Book& b) { b.tradable[1] = 0; });
  const auto result = execute_market_target(input.inputs());
  ASSERT_TRUE(result.has_value());
  std::vector<TypedCommand> commands;
  const std::vector<std::uint32_t> ids = {0, 1};
  ASSERT_TRUE(compile_portfolio_commands(ids, input.previous, *result, 0, commands));
  EXPECT_TRUE(commands.empty());
}

}  // namespace
