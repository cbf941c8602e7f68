/*
 * Tests portfolio_target_preflight and its helpers under the sequential, reductions-first,
 * pro-rata and all-or-none margin policies. The test book has price 1, contract size 1 and
 * leverage 1, so a position's margin equals its units and cases reduce to sums against equity 100.
 * Call-level faults refuse the whole call with one message, while per-symbol faults become reject
 * codes in the result. Admission then decides which moves fit in the equity left after reserved
 * margin. Later tests cover reported costs, the invariant check, policy parsing, code names and
 * the arithmetic helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "portfolio/preflight.hpp"
#include "portfolio_fixtures.hpp"

namespace corvane::portfolio {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Code = PortfolioRejectCode;
using Policy = MarginAllocationPolicy;
using testing::Book;
using testing::uniform_book;

// A book of symbols with unit contracts, leverage 1, no costs, all tradable and fresh, no minimums.
Book book(std::vector<double> previous, std::vector<double> requested, double equity = 100.0) {
  return uniform_book(std::move(previous), std::move(requested),
                      {.price = 1.0, .leverage = 1.0, .equity = equity, .policy = Policy::sequential_by_symbol});
}

Book with_policy(Book b, Policy policy) {
  b.policy = static_cast<std::uint8_t>(policy);
  return b;
}

// On refusal, records a test failure instead of aborting and returns a default result so the
// calling case carries on.
PortfolioPreflightResult run(const Book& b) {
  auto result = portfolio_target_preflight(b.inputs());
  if (!result) ADD_FAILURE() << "refused: " << result.error().text;
  return result.value_or(PortfolioPreflightResult{});
}

struct RefusalCase {
  std::string name;
  std::function<void(Book&)> change;
  const char* message;
};

// Checks run in a fixed order: policy code above 3, then vector lengths (an empty book counts as
// invalid), then equity (finite and positive) and reserved margin (finite and non-negative), then
// per-symbol constraints. Cases with two faults expect the earlier message. A reserved margin of
// −1e-300 is refused, so that check allows no tolerance.
TEST(PortfolioPreflight, RefusesBadCallsWithTheFirstFailingCheck) {
  const std::vector<RefusalCase> cases = {
      {"policy above 3 comes before anything else",
       [](Book& b) {
         b.policy = 4;
         b.previous.clear();
         // Policy 4 alone is reported, although the previous units are empty and the equity is
         // NaN.
         b.equity = kNaN;
       },
       kPortfolioPolicyUnsupported},
      {"empty book", [](Book& b) { b = book({}, {}); }, kPortfolioVectorsInvalid},
      {"empty book before bad equity",
       [](Book& b) {
         b = book({}, {});
         b.equity = -1.0;
       },
       kPortfolioVectorsInvalid},
      {"short requested units", [](Book& b) { b.requested.pop_back(); }, kPortfolioVectorsInvalid},
      {"short prices", [](Book& b) { b.prices.pop_back(); }, kPortfolioVectorsInvalid},
      {"short contract sizes", [](Book& b) { b.contract_sizes.pop_back(); }, kPortfolioVectorsInvalid},
      {"short leverages", [](Book& b) { b.leverages.pop_back(); }, kPortfolioVectorsInvalid},
      {"short fee rates", [](Book& b) { b.fee_rates.pop_back(); }, kPortfolioVectorsInvalid},
      {"short slippage rates", [](Book& b) { b.slippage_rates.pop_back(); }, kPortfolioVectorsInvalid},
      {"short tradable", [](Book& b) { b.tradable.pop_back(); }, kPortfolioVectorsInvalid},
      {"long stale", [](Book& b) { b.stale.push_back(0); }, kPortfolioVectorsInvalid},
      {"short min qty", [](Book& b) { b.min_qty.pop_back(); }, kPortfolioVectorsInvalid},
      {"short min notional", [](Book& b) { b.min_notional.pop_back(); }, kPortfolioVectorsInvalid},
      {"zero equity", [](Book& b) { b.equity = 0.0; }, kPortfolioAccountInvalid},
      {"negative equity", [](Book& b) { b.equity = -1.0; }, kPortfolioAccountInvalid},
      {"nan equity", [](Book& b) { b.equity = kNaN; }, kPortfolioAccountInvalid},
      {"infinite equity", [](Book& b) { b.equity = kInf; }, kPortfolioAccountInvalid},
      {"negative reserved margin", [](Book& b) { b.reserved_margin = -1e-300; }, kPortfolioAccountInvalid},
      {"nan reserved margin", [](Book& b) { b.reserved_margin = kNaN; }, kPortfolioAccountInvalid},
      {"infinite reserved margin", [](Book& b) { b.reserved_margin = kInf; }, kPortfolioAccountInvalid},
      {"bad account before bad constraints",
       [](Book& b) {
         b.equity = 0.0;
         b.previous[0] = kNaN;
       },
       kPortfolioAccountInvalid},
      {"nan previous units", [](Book& b) { b.previous[1] = kNaN; }, kPortfolioConstraintsInvalid},
      {"zero contract size", [](Book& b) { b.contract_sizes[1] = 0.0; }, kPortfolioConstraintsInvalid},
      {"infinite contract size", [](Book& b) { b.contract_sizes[0] = kInf; }, kPortfolioConstraintsInvalid},
      {"negative leverage", [](Book& b) { b.leverages[0] = -2.0; }, kPortfolioConstraintsInvalid},
      {"negative fee rate", [](Book& b) { b.fee_rates[0] = -0.001; }, kPortfolioConstraintsInvalid},
      {"nan slippage rate", [](Book& b) { b.slippage_rates[1] = kNaN; }, kPortfolioConstraintsInvalid},
      {"negative min qty", [](Book& b) { b.min_qty[0] = -1.0; }, kPortfolioConstraintsInvalid},
      {"infinite min notional", [](Book& b) { b.min_notional[1] = kInf; }, kPortfolioConstraintsInvalid},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from two fresh symbols holding and requesting 1 and 2 units.
    Book b = book({1.0, 2.0}, {1.0, 2.0});
    c.change(b);
    const auto result = portfolio_target_preflight(b.inputs());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.message);
  }
}

// A NaN target and a NaN price do not refuse the call; they surface later as per-symbol codes.
// Rates and minimums of −0.0 pass the non-negative checks.
TEST(PortfolioPreflight, LeavesPerSymbolValuesToTheResult) {
  const std::vector<RefusalCase> cases = {
      {"nan requested units", [](Book& b) { b.requested[0] = kNaN; }, nullptr},
      {"nan price", [](Book& b) { b.prices[0] = kNaN; }, nullptr},
      {"negative zero rates and minimums",
       [](Book& b) {
         b.fee_rates[0] = -0.0;
         b.slippage_rates[0] = -0.0;
         b.min_qty[0] = -0.0;
         b.min_notional[0] = -0.0;
       },
       nullptr},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Book b = book({1.0, 2.0}, {1.0, 2.0});
    c.change(b);
    EXPECT_TRUE(portfolio_target_preflight(b.inputs()).has_value());
  }
}

struct ScreeningCase {
  std::string name;
  std::function<void(Book&)> change;
  Code want;
};

// Screening order is: not tradable; then stale (flag set, or a price that is NaN, infinite, zero
// or negative); then a non-finite target; then min qty; then min notional. The minimums compare
// the target's size, not the trade. A minimum 5e-13 above the target passes and one 2e-12 above
// fails. A zero target skips the minimums.
TEST(PortfolioPreflight, ScreensEachSymbolWithTheFirstCodeThatApplies) {
  const std::vector<ScreeningCase> cases = {
      {"clean target", [](Book&) {}, Code::accepted},
      {"not tradable before a bad price",
       [](Book& b) {
         b.tradable[0] = 0;
         b.prices[0] = kNaN;
       },
       Code::non_tradable},
      {"any non-zero byte is true", [](Book& b) { b.tradable[0] = 7; }, Code::accepted},
      {"nan price", [](Book& b) { b.prices[0] = kNaN; }, Code::stale_price},
      {"infinite price", [](Book& b) { b.prices[0] = kInf; }, Code::stale_price},
      {"zero price", [](Book& b) { b.prices[0] = 0.0; }, Code::stale_price},
      {"negative price", [](Book& b) { b.prices[0] = -1.0; }, Code::stale_price},
      {"subnormal price is usable", [](Book& b) { b.prices[0] = 5e-324; }, Code::accepted},
      {"stale flag before a bad target",
       [](Book& b) {
         b.stale[0] = 1;
         b.requested[0] = kNaN;
       },
       Code::stale_price},
      {"nan target", [](Book& b) { b.requested[0] = kNaN; }, Code::invalid_target},
      {"infinite target", [](Book& b) { b.requested[0] = -kInf; }, Code::invalid_target},
      {"zero target ignores the minimums",
       [](Book& b) {
         b.requested[0] = 0.0;
         b.min_qty[0] = 5.0;
         b.min_notional[0] = 1e9;
       },
       Code::accepted},
      {"min qty within tolerance", [](Book& b) { b.min_qty[0] = 2.0 + 5e-13; }, Code::accepted},
      {"min qty beyond tolerance", [](Book& b) { b.min_qty[0] = 2.0 + 2e-12; }, Code::min_qty},
      {"min qty measures the target, not the trade",
       [](Book& b) {
         b.previous[0] = 1.9;
         b.min_qty[0] = 1.0;
       },
       Code::accepted},
      {"min qty applies to a short target",
       [](Book& b) {
         b.requested[0] = -0.5;
         b.min_qty[0] = 1.0;
       },
       Code::min_qty},
      {"min qty before min notional",
       [](Book& b) {
         b.min_qty[0] = 3.0;
         b.min_notional[0] = 1e9;
       },
       Code::min_qty},
      {"min notional counts price and contract size",
       [](Book& b) {
         b.prices[0] = 10.0;
         b.contract_sizes[0] = 0.5;
         // Notional is 2 units × price 10 × contract 0.5 = 10, so a minimum 5e-13 above it still
         // passes.
         b.min_notional[0] = 10.0 + 5e-13;
       },
       Code::accepted},
      {"min notional beyond tolerance",
       [](Book& b) {
         b.prices[0] = 10.0;
         b.contract_sizes[0] = 0.5;
         b.min_notional[0] = 10.0 + 1e-11;
       },
       Code::min_notional},
  };
  for (const ScreeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One symbol moves from 0 to 2 units, and each case's change decides the code expected.
    Book b = book({0.0}, {2.0});
    c.change(b);
    EXPECT_EQ(portfolio_reject_code(b.inputs(), 0), c.want);
    // The single-symbol screen and the full preflight must give the same code.
    EXPECT_EQ(run(b).rejection_code[0], c.want);
  }
}

// The base sells 5 units down to 0 at slippage 1 with equity 1e300, so margin never decides. A
// sell fills at price × (1 − slippage): 0 at slippage 1 and negative at 1.5, which makes the move
// invalid_target. A buy fills at price × (1 + slippage), which is 2 for the buy of 4, while 1e308
// × 2 overflows to infinity.
TEST(PortfolioPreflight, RefusesAMoveWhoseSlippedFillPriceIsUnusable) {
  const std::vector<ScreeningCase> cases = {
      {"sell at slippage 1 fills at zero", [](Book& b) { b.requested[0] = 1.0; }, Code::invalid_target},
      {"sell at slippage above 1 fills below zero", [](Book& b) { b.slippage_rates[0] = 1.5; }, Code::invalid_target},
      {"buy of the same symbol is unaffected", [](Book& b) { b.requested[0] = 9.0; }, Code::accepted},
      {"move within tolerance is not priced", [](Book& b) { b.requested[0] = 5.0 - 5e-13; }, Code::accepted},
      {"move beyond tolerance is priced", [](Book& b) { b.requested[0] = 5.0 - 2e-12; }, Code::invalid_target},
      {"buy whose fill price overflows",
       [](Book& b) {
         b.requested[0] = 6.0;
         b.prices[0] = 1e308;
         b.slippage_rates[0] = 1.0;
       },
       Code::invalid_target},
  };
  for (const ScreeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    Book b = book({5.0}, {0.0}, 1e300);
    b.slippage_rates[0] = 1.0;
    c.change(b);
    const PortfolioPreflightResult result = run(b);
    EXPECT_EQ(result.rejection_code[0], c.want);
    if (c.want != Code::accepted) {
      // A refused symbol keeps its previous 5 units.
      EXPECT_EQ(result.accepted_units[0], 5.0);
    }
  }
}

struct AdmissionCase {
  std::string name;
  Book book;
  std::vector<double> want_units;
  std::vector<Code> want_codes;
};

void expect_admission(const std::vector<AdmissionCase>& cases) {
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PortfolioPreflightResult result = run(c.book);
    EXPECT_EQ(result.accepted_units, c.want_units);
    EXPECT_EQ(result.rejection_code, c.want_codes);
    // The result must echo the book's policy code.
    EXPECT_EQ(result.policy, static_cast<std::uint8_t>(c.book.policy));
  }
}

Book with_fee(Book b, std::size_t i, double fee_rate) {
  b.fee_rates[i] = fee_rate;
  return b;
}

Book with_reserved(Book b, double reserved_margin) {
  b.reserved_margin = reserved_margin;
  return b;
}

// Takes a pointer to a Book member, so one helper can set either the tradable or the stale flags.
Book with_flag(Book b, std::vector<std::uint8_t> Book::* flags, std::size_t i, std::uint8_t value) {
  (b.*flags)[i] = value;
  return b;
}

Book with_price(Book b, std::size_t i, double price) {
  b.prices[i] = price;
  return b;
}

// Symbols are tested in index order against the whole book: the margins of every position as it
// stands so far, with later symbols still at their previous units, plus the costs of moves already
// accepted, against equity less reserved margin. In the first case 60 fits, 60 + 50 = 110 does
// not, and 60 + 30 = 90 does. A fee rate of 0.1 on 50 units makes 50 + 5 + 46 = 101, which fails,
// while 45 reaches exactly 100 and fits.
TEST(PortfolioPreflight, SequentialPolicyAdmitsSymbolsInIndexOrderAgainstTheWholeBook) {
  // An unchanged or closing symbol can be refused too: with 200 + 10 held against 100, neither the
  // unchanged first symbol nor the close of the second brings the book within equity.
  const Policy p = Policy::sequential_by_symbol;
  expect_admission({
      {"a symbol that does not fit is skipped, later ones still tried",
       with_policy(book({0.0, 0.0, 0.0}, {60.0, 50.0, 30.0}), p),
       {60.0, 0.0, 30.0},
       {Code::accepted, Code::post_cost_margin, Code::accepted}},
      {"costs of earlier accepted moves stay in the test",
       with_policy(with_fee(book({0.0, 0.0}, {50.0, 46.0}), 0, 0.1), p),
       {50.0, 0.0},
       {Code::accepted, Code::post_cost_margin}},
      {"the same book fits exactly at the equity",
       with_policy(with_fee(book({0.0, 0.0}, {50.0, 45.0}), 0, 0.1), p),
       {50.0, 45.0},
       {Code::accepted, Code::accepted}},
      {"an increase before a reduction is tested against the unreduced book",
       with_policy(book({0.0, 80.0}, {50.0, 20.0}), p),
       {0.0, 20.0},
       {Code::post_cost_margin, Code::accepted}},
      {"a close is refused while the rest of the book exceeds the equity",
       with_policy(book({200.0, 10.0}, {200.0, 0.0}), p),
       {200.0, 10.0},
       {Code::post_cost_margin, Code::post_cost_margin}},
      {"reserved margin within tolerance",
       with_policy(with_reserved(book({0.0}, {1.0}, 1.0), 5e-13), p),
       {1.0},
       {Code::accepted}},
      {"reserved margin beyond tolerance",
       with_policy(with_reserved(book({0.0}, {1.0}, 1.0), 2e-12), p),
       {0.0},
       {Code::post_cost_margin}},
      {"an unusable price adds no margin",
       with_policy(with_price(book({1000.0, 0.0}, {1000.0, 90.0}), 0, kNaN), p),
       {1000.0, 90.0},
       {Code::stale_price, Code::accepted}},
  });
}

// Reductions toward zero are admitted first to free margin, and increases follow in index order. A
// flip through zero counts as an increase: 70 is admitted against the 30 still held, making 100,
// and then −31 would need 70 + 31 = 101. A move from −0.0 to −20 is an increase too, and it fits
// once 90 drops to 80.
TEST(PortfolioPreflight, ReductionsFirstPolicyFreesMarginBeforeIncreases) {
  const Policy p = Policy::reductions_first_sequential;
  expect_admission({
      {"a later reduction is admitted before an earlier increase",
       with_policy(book({0.0, 80.0}, {50.0, 20.0}), p),
       {50.0, 20.0},
       {Code::accepted, Code::accepted}},
      {"a side flip counts as an increase",
       with_policy(book({0.0, 30.0}, {70.0, -31.0}), p),
       {70.0, 30.0},
       {Code::accepted, Code::post_cost_margin}},
      {"a later close frees margin for both earlier increases",
       with_policy(book({0.0, 0.0, 40.0}, {50.0, 50.0, 0.0}), p),
       {50.0, 50.0, 0.0},
       {Code::accepted, Code::accepted, Code::accepted}},
      {"an increase from a negative zero position",
       with_policy(book({-0.0, 90.0}, {-20.0, 80.0}), p),
       {-20.0, 80.0},
       {Code::accepted, Code::accepted}},
  });
}

// Reductions and the closing half of a flip are applied first. The remaining increases are then
// scaled by one common factor to fit the equity left, and each scaled symbol reads
// post_cost_margin. Two increases of 100 against 100 get factor 0.5, and after 80 drops to 20 the
// increase of 100 gets 80. For 10 → −30 with equity 15, the flip closes to 0 and −30 is halved to
// −15. With 60 still held against equity 50, no margin is left and every increase falls to 0.
TEST(PortfolioPreflight, ProRataPolicyScalesEveryIncreaseByOneFactorAfterReductions) {
  const Policy p = Policy::pro_rata_after_reductions;
  expect_admission({
      {"two increases share the equity",
       with_policy(book({0.0, 0.0}, {100.0, 100.0}), p),
       {50.0, 50.0},
       {Code::post_cost_margin, Code::post_cost_margin}},
      {"a reduction is never scaled and frees margin",
       with_policy(book({80.0, 0.0}, {20.0, 100.0}), p),
       {20.0, 80.0},
       {Code::accepted, Code::post_cost_margin}},
      {"a side flip closes first, then its new side is scaled",
       with_policy(book({10.0}, {-30.0}, 15.0), p),
       {-15.0},
       {Code::post_cost_margin}},
      {"increases that fit are taken whole",
       with_policy(book({0.0, -10.0}, {30.0, -10.0}), p),
       {30.0, -10.0},
       {Code::accepted, Code::accepted}},
      {"no margin left cuts increases to nothing",
       with_policy(book({100.0, 10.0, 0.0}, {60.0, -40.0, 5.0}, 50.0), p),
       {60.0, 0.0, 0.0},
       {Code::accepted, Code::post_cost_margin, Code::post_cost_margin}},
      {"an ineligible symbol keeps its units",
       with_policy(with_flag(book({3.0, 0.0}, {50.0, 100.0}), &Book::tradable, 0, 0), p),
       {3.0, 97.0},
       {Code::non_tradable, Code::post_cost_margin}},
  });
}

// Either every target is taken or every symbol keeps its previous units. Symbols that passed
// screening then read atomic_rollback, while one that failed keeps its own code. 40 + 61 = 101
// exceeds 100, and 40 + 60 plus a fee of 0.01 × 60 = 0.6 makes 100.6.
TEST(PortfolioPreflight, AllOrNonePolicyAcceptsEveryTargetOrRollsBack) {
  const Policy p = Policy::all_or_none_target;
  expect_admission({
      {"everything fits",
       with_policy(book({0.0, 0.0}, {40.0, 60.0}), p),
       {40.0, 60.0},
       {Code::accepted, Code::accepted}},
      {"the whole book is refused together",
       with_policy(book({0.0, 0.0}, {40.0, 61.0}), p),
       {0.0, 0.0},
       {Code::atomic_rollback, Code::atomic_rollback}},
      {"costs count",
       with_policy(with_fee(book({0.0, 0.0}, {40.0, 60.0}), 1, 0.01), p),
       {0.0, 0.0},
       {Code::atomic_rollback, Code::atomic_rollback}},
      {"a non-tradable unchanged symbol rolls back the others",
       with_policy(with_flag(book({0.0, 5.0, 0.0}, {10.0, 5.0, 10.0}), &Book::tradable, 1, 0), p),
       {0.0, 5.0, 0.0},
       {Code::atomic_rollback, Code::non_tradable, Code::atomic_rollback}},
      {"reserved margin within tolerance",
       with_policy(with_reserved(book({0.0}, {1.0}, 1.0), 5e-13), p),
       {1.0},
       {Code::accepted}},
      {"reserved margin beyond tolerance",
       with_policy(with_reserved(book({0.0}, {1.0}, 1.0), 2e-12), p),
       {0.0},
       {Code::atomic_rollback}},
  });
}

TEST(PortfolioPreflight, UnchangedTargetsAreAcceptedUnderEveryPolicy) {
  for (const Policy policy : {Policy::sequential_by_symbol, Policy::pro_rata_after_reductions,
                              Policy::all_or_none_target, Policy::reductions_first_sequential}) {
    SCOPED_TRACE(static_cast<int>(policy));
    Book b = with_policy(book({10.0, -20.0}, {10.0, -20.0}), policy);
    b.reserved_margin = 5.0;
    const PortfolioPreflightResult result = run(b);
    EXPECT_EQ(result.accepted_units, b.previous);
    EXPECT_EQ(result.rejection_code, (std::vector<Code>{Code::accepted, Code::accepted}));
    EXPECT_EQ(result.delta_qty, (std::vector<double>{0.0, 0.0}));
    // Equity left is 100 less the reserved 5, less the margins of |10| and |−20|, under each
    // policy.
    EXPECT_EQ(result.available_equity_after, 100.0 - 5.0 - 30.0);
  }
}

TEST(PortfolioPreflight, ReportsTheCostsAndMarginOfTheAcceptedMoves) {
  // Symbol 0 buys 3 units of contract size 2 at price 10: notional 60, fee 0.01 × 60 = 0.6,
  // slippage 0.02 × 60 = 1.2, and margin on the new 5 units of 5 × 2 × 10 / 4 = 25. Symbol 1's NaN
  // target is invalid_target and keeps its 4 units, with margin 4 × 3 / 2 = 6.
  Book b = book({2.0, 4.0}, {5.0, kNaN}, 1000.0);
  b.prices = {10.0, 3.0};
  b.contract_sizes = {2.0, 1.0};
  b.leverages = {4.0, 2.0};
  b.fee_rates = {0.01, 0.5};
  b.slippage_rates = {0.02, 0.5};
  b.reserved_margin = 10.0;
  const PortfolioPreflightResult result = run(b);
  EXPECT_EQ(result.requested_units[0], 5.0);
  EXPECT_TRUE(std::isnan(result.requested_units[1]));
  EXPECT_EQ(result.accepted_units, (std::vector<double>{5.0, 4.0}));
  EXPECT_EQ(result.delta_qty, (std::vector<double>{3.0, 0.0}));
  EXPECT_EQ(result.traded_notional, (std::vector<double>{60.0, 0.0}));
  EXPECT_EQ(result.fees, (std::vector<double>{0.6, 0.0}));
  EXPECT_EQ(result.slippage, (std::vector<double>{1.2, 0.0}));
  EXPECT_EQ(result.initial_margin, (std::vector<double>{25.0, 6.0}));
  EXPECT_EQ(result.rejection_code, (std::vector<Code>{Code::accepted, Code::invalid_target}));
  // Subtracted one sum at a time: 1000 - 10 - 31 - 0.6 - 1.2.
  EXPECT_EQ(result.available_equity_after, 957.1999999999999);
  EXPECT_TRUE(portfolio_preflight_invariants_hold(result, 1e-12));
  // Codes copy out as their numeric values: accepted is 0 and invalid_target is 3.
  EXPECT_EQ(copy_portfolio_reject_codes(result), (std::vector<std::uint8_t>{0, 3}));
}

// Here a NaN price screens as stale and counts no margin or notional, so the equity left stays the
// full 100. execute_market_target, by contrast, carries the NaN into its margin.
TEST(PortfolioPreflight, AnUnusablePriceContributesNothing) {
  Book b = book({7.0}, {7.0});
  b.prices[0] = kNaN;
  const PortfolioPreflightResult result = run(b);
  EXPECT_EQ(result.rejection_code[0], Code::stale_price);
  EXPECT_EQ(result.initial_margin[0], 0.0);
  EXPECT_EQ(result.traded_notional[0], 0.0);
  EXPECT_EQ(result.available_equity_after, 100.0);
}

struct InvariantCase {
  std::string name;
  std::function<void(PortfolioPreflightResult&)> change;
  bool want;
};

// The check needs equity left no lower than minus the tolerance, plus finite accepted units,
// deltas, notionals, fees and slippage. Initial margin and requested units are not checked.
// Accepted units are checked only as far as the requested units reach. Fees and deltas are checked
// only as far as the shortest cost vector reaches, as a shortened slippage vector shows.
TEST(PortfolioPreflight, InvariantsNeedFiniteMovesAndNonNegativeEquityLeft) {
  const std::vector<InvariantCase> cases = {
      {"clean result", [](PortfolioPreflightResult&) {}, true},
      {"equity left just inside the tolerance", [](PortfolioPreflightResult& r) { r.available_equity_after = -5e-13; },
       true},
      {"equity left beyond the tolerance", [](PortfolioPreflightResult& r) { r.available_equity_after = -2e-12; },
       false},
      {"nan equity left", [](PortfolioPreflightResult& r) { r.available_equity_after = kNaN; }, false},
      {"nan accepted units", [](PortfolioPreflightResult& r) { r.accepted_units[1] = kNaN; }, false},
      {"infinite delta", [](PortfolioPreflightResult& r) { r.delta_qty[0] = kInf; }, false},
      {"infinite notional", [](PortfolioPreflightResult& r) { r.traded_notional[1] = kInf; }, false},
      {"nan fee", [](PortfolioPreflightResult& r) { r.fees[0] = kNaN; }, false},
      {"nan slippage", [](PortfolioPreflightResult& r) { r.slippage[1] = kNaN; }, false},
      {"initial margin is not tested", [](PortfolioPreflightResult& r) { r.initial_margin[0] = kNaN; }, true},
      {"requested units are not tested", [](PortfolioPreflightResult& r) { r.requested_units[0] = kNaN; }, true},
      {"shorter requested units bound the accepted units",
       [](PortfolioPreflightResult& r) {
         r.requested_units.pop_back();
         r.accepted_units[1] = kNaN;
       },
       true},
      {"shorter requested units do not bound the costs",
       [](PortfolioPreflightResult& r) {
         r.requested_units.pop_back();
         r.fees[1] = kNaN;
       },
       false},
      {"the shortest cost vector bounds every check",
       [](PortfolioPreflightResult& r) {
         r.slippage.pop_back();
         r.fees[1] = kNaN;
         r.delta_qty[1] = kNaN;
       },
       true},
  };
  for (const InvariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The base result raises 1 and 2 units to 3 and 4: margin 7 against equity 100, so the
    // unchanged result passes.
    PortfolioPreflightResult result = run(book({1.0, 2.0}, {3.0, 4.0}));
    c.change(result);
    EXPECT_EQ(portfolio_preflight_invariants_hold(result, 1e-12), c.want);
  }
}

TEST(PortfolioPreflight, ParsesOnlyTheFourMarginAllocationPolicies) {
  // Codes 0 to 3 parse to themselves; 4 and 255 are refused with the unsupported-policy message.
  for (std::uint8_t code = 0; code < 4; ++code) {
    const auto policy = parse_margin_allocation_policy(code);
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*policy), code);
  }
  for (const std::uint8_t code : {std::uint8_t{4}, std::uint8_t{255}}) {
    const auto policy = parse_margin_allocation_policy(code);
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error().text, kPortfolioPolicyUnsupported);
  }
}

TEST(PortfolioPreflight, NamesEveryRejectCode) {
  const std::vector<const char*> names = {"ACCEPTED", "NON_TRADABLE", "STALE_PRICE",      "INVALID_TARGET",
                                          "MIN_QTY",  "MIN_NOTIONAL", "POST_COST_MARGIN", "ATOMIC_ROLLBACK"};
  // A code's name sits at its numeric value in this list.
  for (std::size_t code = 0; code < names.size(); ++code) {
    EXPECT_STREQ(portfolio_reject_code_name(static_cast<Code>(code)), names[code]);
  }
}

struct ReductionCase {
  std::string name;
  double previous;
  double requested;
  bool eligible;
  double want;
};

// A move is kept only when it shrinks a position on the same side. Growth and openings keep the
// previous units, a flip stops at 0, and an ineligible symbol keeps its units.
TEST(PortfolioArithmetic, ReductionFirstUnitsReduceCloseOrFlipToZero) {
  const std::vector<ReductionCase> cases = {
      {"shrink a long", 10.0, 4.0, true, 4.0},
      {"shrink a short", -10.0, -4.0, true, -4.0},
      {"close", 10.0, 0.0, true, 0.0},
      {"unchanged", 10.0, 10.0, true, 10.0},
      {"grow keeps the previous units", 10.0, 15.0, true, 10.0},
      {"open from zero keeps zero", 0.0, -5.0, true, 0.0},
      {"open from negative zero keeps it", -0.0, 5.0, true, -0.0},
      {"flip long to short closes", 10.0, -5.0, true, 0.0},
      {"flip short to long closes", -10.0, 5.0, true, 0.0},
      {"ineligible keeps its units", 10.0, 4.0, false, 10.0},
  };
  for (const ReductionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> previous = {c.previous};
    const std::vector<double> requested = {c.requested};
    const std::vector<std::uint8_t> mask = {static_cast<std::uint8_t>(c.eligible ? 1 : 0)};
    std::vector<double> out;
    reduction_first_units(previous, requested, mask, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.want);
    // The sign is checked apart from the value because −0.0 == 0.0; opening from −0.0 must keep
    // the negative sign.
    EXPECT_EQ(std::signbit(out[0]), std::signbit(c.want));
  }
}

TEST(PortfolioArithmetic, ValuedPricesKeepOnlyFinitePositivePrices) {
  std::vector<double> out;
  // Non-finite or non-positive prices become 0. The subnormal 5e-324 stays because it is positive
  // and finite.
  valued_prices(std::vector<double>{2.5, 5e-324, 0.0, -1.0, kNaN, kInf}, out);
  EXPECT_EQ(out, (std::vector<double>{2.5, 5e-324, 0.0, 0.0, 0.0, 0.0}));
}

TEST(PortfolioArithmetic, SumsStartFromNegativeZero) {
  const std::vector<double> none;
  // An empty margin sum and a sum with every entry masked out both give −0.0; the mask {0, 1}
  // keeps only 4.
  EXPECT_TRUE(std::signbit(margin_sum(none, none, none, none)));
  const std::vector<double> values = {3.0, 4.0};
  const std::vector<std::uint8_t> masked_out = {0, 0};
  EXPECT_TRUE(std::signbit(masked_sum(values, masked_out)));
  EXPECT_EQ(masked_sum(values, std::vector<std::uint8_t>{0, 1}), 4.0);
}

TEST(PortfolioArithmetic, UnitDifferenceStopsAtTheShorterVector) {
  std::vector<double> out = {9.0, 9.0, 9.0};
  // The output is resized to the shorter input's length, 2, and its old contents replaced: 5 − 2 =
  // 3 and 1 − 3 = −2.
  unit_difference(std::vector<double>{5.0, 1.0, 2.0}, std::vector<double>{2.0, 3.0}, out);
  EXPECT_EQ(out, (std::vector<double>{3.0, -2.0}));
}

TEST(PortfolioArithmetic, IncreaseNeedAddsCostsToMargin) {
  std::vector<double> out;
  // The negative first amount still gives a positive need of 15, so only its size counts.
  increase_need_by_symbol(std::vector<double>{-4.0}, std::vector<double>{10.0}, std::vector<double>{0.5},
                          std::vector<double>{4.0}, std::vector<double>{0.25}, std::vector<double>{0.25}, out);
  EXPECT_EQ(out, (std::vector<double>{15.0}));  // notional 20: costs 10, margin 5
}

}  // namespace
}  // namespace corvane::portfolio
