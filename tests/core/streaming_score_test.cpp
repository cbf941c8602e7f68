/*
 * Checks the streaming score reducer against figures worked out separately, then its edge cases
 * and refusals. Each scored case builds a flat market over the case's timestamps and starts a
 * score with scalar_score_begin. It then feeds every bar through scalar_score_observe in index
 * order and reads the figures from scalar_score_finish, so begin comes first and finish comes
 * last. The refusal tests call begin and observe directly. They check the error text and that a
 * refused call leaves the score state as it was.
 */
#include "reactive/streaming_score.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"

namespace corvane::reactive {
namespace {

using engine::FullMarketTape;
using engine::FullSession;
using engine::testing::kInf;
using engine::testing::kNaN;

// 3.6e12 ns is one hour; every timestamp here is in nanoseconds, and bars spaced by hours stay on
// one calendar day unless they cross a day boundary.
constexpr std::int64_t kHour = 3'600'000'000'000;
constexpr std::int64_t kDay = kNanosecondsPerDay;

// A flat market of `n_symbols` symbols whose bars carry the given timestamps.
std::shared_ptr<const FullMarketTape> market_at(const std::vector<std::int64_t>& timestamps, std::size_t n_symbols) {
  // Every price series is flat at 100 and volume at 1000, so the market never moves and the scores
  // depend only on the equity each case supplies; each array has one value per bar and symbol,
  // except the last, which has one flag per bar.
  const std::size_t cells = timestamps.size() * n_symbols;
  auto tape = engine::new_full_market_tape(
      timestamps, std::vector<double>(cells, 100.0), std::vector<double>(cells, 100.0),
      std::vector<double>(cells, 100.0), std::vector<double>(cells, 100.0), std::vector<double>(cells, 1000.0),
      std::vector<double>(cells, 0.0), std::vector<std::uint8_t>(timestamps.size(), 0), n_symbols);
  // A tape that fails to build is a fixture bug, so it ends the test with an internal failure
  // instead of a test expectation.
  if (!tape) throw domain::InternalFailure(domain::domain_error_text(tape.error()));
  return std::make_shared<const FullMarketTape>(std::move(*tape));
}

// One observed run: the account after every bar and what the finished score must report.
struct ScoreCase {
  std::string name;
  double initial_capital;
  std::int64_t trading_days;
  double bar_annualization;
  // Account equity after each bar; its size sets how many bars run_case observes.
  std::vector<double> equity;
  // positions[b] holds one entry per symbol, and the first row fixes the symbol count for both the
  // market and the score.
  std::vector<std::vector<double>> positions;
  // The first and last times bound the run given to begin; whether the bars share one calendar day
  // decides between per-bar and day-end statistics, as the one-day and epoch tests show.
  std::vector<std::int64_t> timestamps;
  std::vector<double> initial_margin;
  std::vector<double> maintenance_margin;
  // A braced list fills ScoreMetrics members in declaration order, so each expected list must
  // follow that order; the test then compares the figures by name.
  ScoreMetrics expected;
};

// Observes every bar of the case and finishes the score.
ScoreMetrics run_case(const ScoreCase& c) {
  FullSession session = engine::testing::session_over(market_at(c.timestamps, c.positions.front().size()));
  // The first and last timestamps are given before any bar is observed, so begin can check their
  // order and the finished CAGR can use the span.
  auto score = scalar_score_begin(c.positions.front().size(), c.trading_days, c.timestamps.front(), c.timestamps.back(),
                                  c.initial_capital, c.bar_annualization);
  EXPECT_TRUE(score.has_value());
  // A refused bar is reported with its index, and the loop still observes the remaining bars.
  for (std::size_t b = 0; b < c.equity.size(); ++b) {
    auto observed = scalar_score_observe(*score, session, b, c.equity[b], c.initial_margin[b], c.maintenance_margin[b],
                                         c.positions[b]);
    EXPECT_TRUE(observed.has_value()) << "bar " << b;
  }
  return scalar_score_finish(*score);
}

void expect_figure(const char* name, double expected, double actual) {
  SCOPED_TRACE(name);
  // Zero and infinite expectations are compared exactly, because a tolerance of |expected| × 1e-12
  // would be 0 or infinite; any other figure may differ by that relative amount, e.g. 990.0 may be
  // off by 9.9e-10.
  if (std::isinf(expected) || expected == 0.0) {
    EXPECT_EQ(expected, actual);
  } else {
    EXPECT_NEAR(expected, actual, std::abs(expected) * 1e-12);
  }
}

// The expected figures were computed apart from the reducer, in two passes over each whole series: the
// per-bar and day-end returns listed first, then their sample mean and deviation, the running peak and
// the day-end drawdown periods.
TEST(StreamingScore, FinishedFiguresMatchTwoPassComputation) {
  // Traces: one_day_per_bar ends at 990 from 1000, a -1% total return, and its margins 5, 6, 7 and
  // 2, 3, 3.5 peak at 7.0 and 3.5. two_days_single_daily_return has day-end equities 1010 and
  // 1015, so its only daily return is 1015/1010 − 1 ≈ 0.495%. Its 0.490% maximum drawdown is 1015
  // against the 1020 peak. drawdown_three_days falls from 100 to 90, a 10% drawdown, and stays
  // below 100 for three days.
  const std::vector<ScoreCase> cases = {
      {"one_day_per_bar",
       1000.0,
       252,
       365.0,
       {1000.0, 1010.0, 1005.0, 1020.0, 990.0},
       {{0.0}, {1.0}, {1.0}, {-1.0}, {0.0}},
       {0, 3600000000000, 7200000000000, 10800000000000, 14400000000000},
       {0.0, 5.0, 6.0, 7.0, 0.0},
       {0.0, 2.0, 3.0, 3.5, 0.0},
       {1000.0,
        990.0,
        -1.0,
        -1.0,
        -2.0866006506655466,
        -1.7097503831362681,
        -0.34,
        0.7253706046040994,
        2.941176470588235,
        1.718112987769365,
        0,
        0,
        0.7253706046040994,
        50.0,
        100.0,
        1.2462686567164205,
        -1.7181129877693657,
        0.505173245594974,
        4,
        7.0,
        3.5}},
      {"three_days_daily",
       1000.0,
       252,
       365.0,
       {1000.0, 1004.0, 1012.0, 998.0, 1001.0, 1030.0},
       {{0.0, 0.0}, {1.0, 0.0}, {1.0, -2.0}, {0.0, -2.0}, {0.0, -2.0}, {2.0, 0.0}},
       {0, 3600000000000, 86400000000000, 90000000000000, 172800000000000, 190800000000000},
       {0.0, 1.0, 2.0, 3.0, 2.0, 1.0},
       {0.0, 0.5, 1.0, 1.5, 1.0, 0.5},
       {1000.0,
        1030.0,
        3.0,
        13180.931107505561,
        7.698099807713623,
        34.64926817195811,
        9527.930200568306,
        5.365397461589846,
        1.383399209486166,
        1.2351778656126482,
        1,
        1,
        5.365397461589846,
        50.0,
        33.33333333333333,
        3.2064128256513023,
        -0.5976095617529881,
        0.9873997663321327,
        7,
        3.0,
        1.5}},
      {"drawdown_three_days",
       100.0,
       365,
       365.0,
       {100.0, 90.0, 95.0, 98.0, 100.0, 110.0, 105.0},
       {{1.0}, {1.0}, {1.0}, {1.0}, {1.0}, {1.0}, {1.0}},
       {0, 86400000000000, 172800000000000, 259200000000000, 345600000000000, 432000000000000, 518400000000000},
       {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
       {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
       {100.0,
        105.0,
        5.0,
        1849.3893132219114,
        2.745614908338969,
        2.545276406898256,
        184.93893132219114,
        1.426855830051319,
        10.0,
        5.386363636363637,
        3,
        2,
        1.426855830051319,
        57.14285714285714,
        0.0,
        5.188566654732068,
        -7.2727272727272725,
        -3.712357579167461,
        1,
        0.0,
        0.0}},
      {"flat_equity_three_symbols",
       1000.0,
       252,
       365.0,
       {1000.0, 1000.0, 1000.0, 1000.0},
       {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
       {0, 3600000000000, 7200000000000, 10800000000000},
       {0.0, 0.0, 0.0, 0.0},
       {0.0, 0.0, 0.0, 0.0},
       {1000.0, 1000.0, 0.0, 0.0, 0.0, 0.0, 0.0, kInf, 0.0, 0.0, 0, 0, kInf, 0.0, 0.0, 0.0, 0.0, 0.0, 3, 0.0, 0.0}},
      {"two_days_single_daily_return",
       1000.0,
       252,
       365.0,
       {1000.0, 1010.0, 1020.0, 1015.0},
       {{0.0}, {0.0}, {0.0}, {0.0}},
       {0, 3600000000000, 86400000000000, 90000000000000},
       {0.0, 0.0, 0.0, 0.0},
       {0.0, 0.0, 0.0, 0.0},
       {1000.0,
        1015.0,
        1.5,
        18403.46462939453,
        0.0,
        kInf,
        37543.06784396484,
        kInf,
        0.49019607843137253,
        0.49019607843137253,
        0,
        0,
        kInf,
        0.0,
        0.0,
        0.49504950495049505,
        0.0,
        0.0,
        1,
        0.0,
        0.0}},
      {"equity_wiped_out",
       1000.0,
       365,
       365.0,
       {1000.0, 500.0, 0.0},
       {{1.0}, {1.0}, {0.0}},
       {0, 86400000000000, 172800000000000},
       {0.0, 0.0, 0.0},
       {0.0, 0.0, 0.0},
       {1000.0,
        0.0,
        -100.0,
        -100.0,
        -40.527768258318886,
        -18.124568960391855,
        -1.0,
        0.0,
        100.0,
        75.0,
        2,
        2,
        0.0,
        0.0,
        0.0,
        0.0,
        -75.0,
        -75.0,
        2,
        0.0,
        0.0}},
  };
  // flat_equity_three_symbols has no losing return, so omega and profit factor are infinite and
  // Sharpe is 0; with no position change its trade count equals its symbol count, 3.
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    // run_case starts a fresh score and market for each case, so no state carries from one case to
    // the next.
    const ScoreMetrics m = run_case(c);
    const ScoreMetrics& e = c.expected;
    expect_figure("score_initial_capital", e.score_initial_capital, m.score_initial_capital);
    expect_figure("score_final_equity", e.score_final_equity, m.score_final_equity);
    expect_figure("score_total_return_pct", e.score_total_return_pct, m.score_total_return_pct);
    expect_figure("score_cagr_pct", e.score_cagr_pct, m.score_cagr_pct);
    expect_figure("score_sharpe", e.score_sharpe, m.score_sharpe);
    expect_figure("score_sortino", e.score_sortino, m.score_sortino);
    expect_figure("score_calmar", e.score_calmar, m.score_calmar);
    expect_figure("score_omega", e.score_omega, m.score_omega);
    expect_figure("score_max_drawdown_pct", e.score_max_drawdown_pct, m.score_max_drawdown_pct);
    expect_figure("score_avg_drawdown_pct", e.score_avg_drawdown_pct, m.score_avg_drawdown_pct);
    // Durations and the trade count are integers and are compared exactly, without expect_figure.
    EXPECT_EQ(e.score_max_dd_duration_days, m.score_max_dd_duration_days);
    EXPECT_EQ(e.score_avg_dd_duration_days, m.score_avg_dd_duration_days);
    expect_figure("score_profit_factor", e.score_profit_factor, m.score_profit_factor);
    expect_figure("score_long_hitrate_pct", e.score_long_hitrate_pct, m.score_long_hitrate_pct);
    expect_figure("score_short_hitrate_pct", e.score_short_hitrate_pct, m.score_short_hitrate_pct);
    expect_figure("score_avg_win_pct", e.score_avg_win_pct, m.score_avg_win_pct);
    expect_figure("score_avg_loss_pct", e.score_avg_loss_pct, m.score_avg_loss_pct);
    expect_figure("score_expectancy_pct", e.score_expectancy_pct, m.score_expectancy_pct);
    EXPECT_EQ(e.score_num_trades, m.score_num_trades);
    expect_figure("score_max_initial_margin", e.score_max_initial_margin, m.score_max_initial_margin);
    expect_figure("score_max_maintenance_margin", e.score_max_maintenance_margin, m.score_max_maintenance_margin);
  }
}

TEST(StreamingScore, PerBarStatisticsAnnualizeWithBarAnnualizationWithinOneDay) {
  // Same single-day series scored with two bar annualizations: Sharpe scales with its square root.
  ScoreCase c{"one_day",
              1000.0,
              252,
              365.0,
              {1000.0, 1010.0, 1005.0, 1020.0},
              {{0.0}, {0.0}, {0.0}, {0.0}},
              {0, kHour, 2 * kHour, 3 * kHour},
              {0.0, 0.0, 0.0, 0.0},
              {0.0, 0.0, 0.0, 0.0},
              {}};
  const double sharpe_365 = run_case(c).score_sharpe;
  // 4 × 365 = 1460 and √4 = 2, the factor the next check expects of Sharpe.
  c.bar_annualization = 4.0 * 365.0;
  const double sharpe_1460 = run_case(c).score_sharpe;
  EXPECT_NEAR(sharpe_1460, 2.0 * sharpe_365, 1e-12);
  c.trading_days = 1;  // unused within one day
  // The tolerance is tighter here because only trading_days changed and the same per-bar
  // arithmetic runs again.
  EXPECT_NEAR(run_case(c).score_sharpe, sharpe_1460, 1e-15);
}

// A single bar at day 5 makes the first and last timestamps equal; begin accepts the empty span
// and CAGR is reported as 0 instead of being annualized over zero time, while total return is
// still 1100/1000 − 1 = 10%.
TEST(StreamingScore, EqualFirstAndLastTimestampGivesZeroCagr) {
  ScoreCase c{"instant", 1000.0, 252, 365.0, {1100.0}, {{0.0}}, {5 * kDay}, {0.0}, {0.0}, {}};
  const ScoreMetrics m = run_case(c);
  EXPECT_EQ(m.score_cagr_pct, 0.0);
  EXPECT_NEAR(m.score_total_return_pct, 10.0, 1e-12);
}

TEST(StreamingScore, NegativeTimestampsFallOnTheDayBeforeEpoch) {
  // -1 ns and 0 ns lie on two days: two closed days, so the daily statistics (one return) are used.
  ScoreCase c{"epoch", 1000.0, 252, 365.0, {1000.0, 1100.0}, {{0.0}, {0.0}}, {-1, 0}, {0.0, 0.0}, {0.0, 0.0}, {}};
  const ScoreMetrics m = run_case(c);
  // One daily return has no sample deviation, so Sharpe is 0; with no negative return Sortino is
  // infinite, and the return itself is 1100/1000 − 1 = 10%.
  EXPECT_EQ(m.score_sharpe, 0.0);
  EXPECT_EQ(m.score_sortino, kInf);
  EXPECT_NEAR(m.score_avg_win_pct, 10.0, 1e-12);
}

// Each margin maximum is tracked on its own: initial margin peaks at bar 1 (9.0) while maintenance
// peaks at bar 2 (2.5), so neither is read from the bar where the other peaked.
TEST(StreamingScore, MarginMaximaKeepTheLargestObserved) {
  ScoreCase c{"margins",
              1000.0,
              252,
              365.0,
              {1000.0, 1000.0, 1000.0},
              {{0.0}, {0.0}, {0.0}},
              {0, kHour, 2 * kHour},
              {3.0, 9.0, 4.0},
              {1.0, 0.5, 2.5},
              {}};
  const ScoreMetrics m = run_case(c);
  EXPECT_EQ(m.score_max_initial_margin, 9.0);
  EXPECT_EQ(m.score_max_maintenance_margin, 2.5);
}

// Each case breaks several settings at once, so the returned error shows the order. zero_capital
// also has zero trading days, NaN annualization and reversed timestamps, yet capital is reported.
// zero_trading_days also has reversed timestamps, so trading days and annualization are checked
// before timestamp order. Equal timestamps and the smallest positive double for capital and
// annualization are accepted.
TEST(StreamingScore, BeginRefusesSettingsInOrder) {
  struct BeginCase {
    std::string name;
    double initial_capital;
    std::int64_t trading_days;
    double bar_annualization;
    std::int64_t first;
    std::int64_t last;
    const char* expected;
  };
  const std::vector<BeginCase> cases = {
      {"zero_capital", 0.0, 0, kNaN, 10, 0, kScoreInvalidCapital},
      {"infinite_capital", kInf, 365, 365.0, 0, 10, kScoreInvalidCapital},
      {"nan_capital", kNaN, 365, 365.0, 0, 10, kScoreInvalidCapital},
      {"zero_trading_days", 1.0, 0, 365.0, 10, 0, kScoreInvalidAnnualization},
      {"negative_trading_days", 1.0, -1, 365.0, 0, 10, kScoreInvalidAnnualization},
      {"nan_annualization", 1.0, 365, kNaN, 0, 10, kScoreInvalidAnnualization},
      {"infinite_annualization", 1.0, 365, kInf, 0, 10, kScoreInvalidAnnualization},
      {"zero_annualization", 1.0, 365, 0.0, 0, 10, kScoreInvalidAnnualization},
      {"timestamps_backwards", 1.0, 365, 365.0, 10, 9, kScoreNonMonotonicTimestamps},
      {"equal_timestamps", 1.0, 365, 365.0, 10, 10, nullptr},
      {"smallest_settings", 5e-324, 1, 5e-324, 0, 10, nullptr},
  };
  for (const BeginCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto score = scalar_score_begin(2, c.trading_days, c.first, c.last, c.initial_capital, c.bar_annualization);
    if (c.expected == nullptr) {
      ASSERT_TRUE(score.has_value());
      // On success the start state has trade_count equal to the symbol count (2) and last equity
      // at the initial capital. The peak starts at −∞, below any finite equity, and every previous
      // position is zero.
      EXPECT_EQ(score->trade_count, 2);
      EXPECT_EQ(score->last_equity, c.initial_capital);
      EXPECT_EQ(score->peak_equity, -kInf);
      EXPECT_EQ(score->previous_positions, std::vector<double>(2, 0.0));
    } else {
      ASSERT_FALSE(score.has_value());
      EXPECT_STREQ(score.error(), c.expected);
    }
  }
}

// The bar index is checked against the market before any accounting value: bar 3 of a three-bar
// market is refused as outside it, though its equity is NaN and it has one position for two
// symbols. A refused observe leaves first_equity empty. An accepted one, even at the last bar,
// records its equity there.
TEST(StreamingScore, ObserveRefusesBarsOutsideTheMarketAndInvalidAccounting) {
  FullSession session = engine::testing::session_over(market_at({0, kHour, 2 * kHour}, 2));
  struct ObserveCase {
    std::string name;
    std::uint64_t bar;
    double equity;
    double initial_margin;
    double maintenance_margin;
    std::vector<double> positions;
    const char* expected;
  };
  const std::vector<ObserveCase> cases = {
      {"bar_past_market_before_accounting", 3, kNaN, 0.0, 0.0, {0.0}, kScoreBarOutsideMarket},
      {"nan_equity", 0, kNaN, 0.0, 0.0, {0.0, 0.0}, kScoreInvalidAccounting},
      {"infinite_initial_margin", 0, 1.0, kInf, 0.0, {0.0, 0.0}, kScoreInvalidAccounting},
      {"nan_maintenance_margin", 0, 1.0, 0.0, kNaN, {0.0, 0.0}, kScoreInvalidAccounting},
      {"too_few_positions", 0, 1.0, 0.0, 0.0, {0.0}, kScoreInvalidAccounting},
      {"nan_position", 0, 1.0, 0.0, 0.0, {0.0, kNaN}, kScoreInvalidAccounting},
      {"infinite_position", 0, 1.0, 0.0, 0.0, {-kInf, 0.0}, kScoreInvalidAccounting},
      {"last_bar", 2, 1.0, 0.0, 0.0, {0.0, 0.0}, nullptr},
  };
  for (const ObserveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh score for each case, so one case's observe cannot set first_equity for the next.
    auto score = scalar_score_begin(2, 365, 0, 2 * kHour, 1000.0, 365.0);
    ASSERT_TRUE(score.has_value());
    auto observed =
        scalar_score_observe(*score, session, c.bar, c.equity, c.initial_margin, c.maintenance_margin, c.positions);
    if (c.expected == nullptr) {
      EXPECT_TRUE(observed.has_value());
      EXPECT_EQ(score->first_equity, std::optional<double>(c.equity));
    } else {
      ASSERT_FALSE(observed.has_value());
      EXPECT_STREQ(observed.error(), c.expected);
      EXPECT_FALSE(score->first_equity.has_value());
    }
  }
}

}  // namespace
}  // namespace corvane::reactive
