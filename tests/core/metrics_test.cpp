/*
 * Tests the metric reducer. new_metric_reducer validates the contract and starting equity,
 * observe_metric folds each bar's timestamp, equity and exposure into a trivially copyable
 * MetricReducer, and finish_metrics combines that state with RunTotals into a MetricSummary. By
 * default returns are taken between UTC day closes; with daily_returns false they are taken bar to
 * bar. Results are checked against a direct two-pass Reference and hand-computed figures. Other
 * tests check that refused observations change nothing, and that the MetricLocals path (load,
 * observe_metric_through, store) ends bit for bit where plain observe_metric does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/metrics.hpp"

namespace {

using namespace corvane::engine;
using corvane::domain::domain_error_text;

// Timestamps are nanoseconds since the epoch.
constexpr std::int64_t kHour = 3'600'000'000'000;
constexpr std::int64_t kDay = 24 * kHour;
// A year of 365.25 days in nanoseconds: the numerator of the CAGR exponent.
constexpr double kYearNs = 365.25 * 24 * 3600 * 1e9;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A reducer that owns nothing cannot allocate when it observes a bar.
static_assert(std::is_trivially_copyable_v<MetricReducer>);

// One observation: nanosecond time, equity and gross exposure, which defaults to 0.
struct Bar {
  std::int64_t t;
  double equity;
  double exposure = 0.0;
};

// Returns bar to bar instead of by UTC day, keeping the other defaults.
MetricContractV2 per_bar_contract() {
  MetricContractV2 contract;
  contract.daily_returns = false;
  return contract;
}

// One bar per UTC day, starting at day 0, with the given equities.
std::vector<Bar> daily_path(const std::vector<double>& equities) {
  // Bar i falls at midnight of day i, so each bar is the close of its own day.
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < equities.size(); ++i) {
    bars.push_back({static_cast<std::int64_t>(i) * kDay, equities[i]});
  }
  return bars;
}

// Observation failures are recorded with EXPECT, so a bad bar is reported and the remaining bars
// are still fed.
MetricReducer observed(const MetricContractV2& contract, double initial_equity, const std::vector<Bar>& bars) {
  auto reducer = new_metric_reducer(contract, initial_equity);
  EXPECT_TRUE(reducer.has_value());
  for (const auto& bar : bars) {
    EXPECT_TRUE(observe_metric(*reducer, bar.t, bar.equity, bar.exposure).has_value());
  }
  return *reducer;
}

// finish_metrics reads final_equity from the totals, so it is set here; total_return and CAGR
// depend on it.
MetricSummary reduce(const MetricContractV2& contract, double initial_equity, const std::vector<Bar>& bars,
                     double final_equity) {
  RunTotals totals = new_run_totals(initial_equity);
  totals.final_equity = final_equity;
  return finish_metrics(observed(contract, initial_equity, bars), totals);
}

// Tolerance is 1e-12, relative above magnitude 1 and absolute below. Infinities are compared
// exactly, because EXPECT_NEAR would subtract inf from inf and fail on the resulting NaN.
void expect_close(double actual, double expected, const char* what) {
  SCOPED_TRACE(what);
  if (std::isinf(expected)) {
    EXPECT_EQ(actual, expected);
  } else {
    EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::fabs(expected)));
  }
}

// Exact equality, used where the same reducer state must give the same figures.
void expect_same_summary(const MetricSummary& a, const MetricSummary& b) {
  EXPECT_EQ(a.final_equity, b.final_equity);
  EXPECT_EQ(a.cagr, b.cagr);
  EXPECT_EQ(a.mean_return, b.mean_return);
  EXPECT_EQ(a.variance, b.variance);
  EXPECT_EQ(a.sharpe, b.sharpe);
  EXPECT_EQ(a.sortino, b.sortino);
  EXPECT_EQ(a.max_drawdown, b.max_drawdown);
  EXPECT_EQ(a.omega, b.omega);
  EXPECT_EQ(a.profit_factor, b.profit_factor);
  EXPECT_EQ(a.average_gross_exposure, b.average_gross_exposure);
  EXPECT_EQ(a.sample_count, b.sample_count);
}

// Statistics of a return series computed directly (two-pass), as a check on the streaming reduction.
struct Reference {
  // Defaults are what an empty series yields: zeros, with profit_factor infinite.
  double mean = 0.0;
  double variance = 0.0;
  double sharpe = 0.0;
  double sortino = 0.0;
  double omega = 0.0;
  double profit_factor = kInf;
};

// Variance divides by n - ddof and stays 0 when n <= ddof. Sharpe and Sortino scale by
// sqrt(annualization). Sortino's downside deviation is sqrt(sum of squared losses / n), counting
// all n returns. Omega and profit_factor are both gains over losses, and a zero return counts as a
// gain. Example: returns 0.02 and -0.01 give mean 0.005, variance 0.00045, omega 2.
Reference reference_stats(const std::vector<double>& returns, int ddof, double annualization) {
  Reference ref;
  const double n = static_cast<double>(returns.size());
  if (returns.empty()) {
    return ref;
  }
  double sum = 0.0;
  for (double r : returns) sum += r;
  ref.mean = sum / n;
  double squares = 0.0;
  double losses_sq = 0.0;
  double gains = 0.0;
  double losses = 0.0;
  for (double r : returns) {
    squares += (r - ref.mean) * (r - ref.mean);
    if (r < 0) {
      losses_sq += r * r;
      losses -= r;
    } else {
      gains += r;
    }
  }
  if (n > ddof) ref.variance = squares / (n - ddof);
  if (ref.variance > 0) ref.sharpe = std::sqrt(annualization) * ref.mean / std::sqrt(ref.variance);
  const double downside = std::sqrt(losses_sq / n);
  if (downside > 0) ref.sortino = std::sqrt(annualization) * ref.mean / downside;
  if (losses > 0) ref.omega = ref.profit_factor = gains / losses;
  return ref;
}

// Example: ratio 1.1 over one day gives 1.1^365.25 - 1.
double reference_cagr(double ratio, std::int64_t span_ns) { return std::pow(ratio, kYearNs / span_ns) - 1.0; }

TEST(MetricContract, DefaultsAreDailyAnnualised365WithSampleVariance) {
  const MetricContractV2 contract;
  EXPECT_EQ(contract.annualization_factor, 365.0);
  EXPECT_EQ(contract.risk_free_rate, 0.0);
  EXPECT_EQ(contract.variance_ddof, 1);
  EXPECT_TRUE(contract.daily_returns);
}

// Each day's last equity is its close. Day closes are 1010, 1030, 1000 and 1045, giving three
// returns from four days; the initial 1000 is not a return base. Drawdown and exposure are still
// taken over all 12 bars.
TEST(MetricReducer, ReducesAnIntradayEquitySeriesByUtcDay) {
  // Four days, three bars a day, starting 2022-01-08 00:00 UTC. The deepest fall (1020 -> 950) is intraday.
  const std::int64_t start = 19'000 * kDay;
  const std::vector<std::vector<double>> days = {
      {1000, 1020, 1010}, {990, 950, 1030}, {1050, 1040, 1000}, {1010, 1060, 1045}};
  const std::vector<double> exposures = {0.0, 0.5, 0.5, 1.0, 1.5, 0.25, 0.0, 2.0, 0.75, 0.5, 0.5, 0.0};
  std::vector<Bar> bars;
  for (std::size_t d = 0; d < days.size(); ++d) {
    for (std::size_t h = 0; h < 3; ++h) {
      bars.push_back({start + static_cast<std::int64_t>(d) * kDay + static_cast<std::int64_t>(h) * 8 * kHour,
                      days[d][h], exposures[bars.size()]});
    }
  }
  RunTotals totals = new_run_totals(1000.0);
  totals.final_equity = 1045.0;
  const MetricSummary s = finish_metrics(observed(MetricContractV2{}, 1000.0, bars), totals);

  const std::vector<double> returns = {1030.0 / 1010.0 - 1.0, 1000.0 / 1030.0 - 1.0, 1045.0 / 1000.0 - 1.0};
  const Reference ref = reference_stats(returns, 1, 365.0);
  const double drawdown = 70.0 / 1020.0;
  // CAGR spans from the first bar (day 0, 00:00) to the last (day 3, 16:00), not whole days.
  const double cagr = reference_cagr(1.045, 3 * kDay + 16 * kHour);
  double exposure_sum = 0.0;
  for (double e : exposures) exposure_sum += e;

  EXPECT_EQ(s.sample_count, 3u);
  expect_close(s.mean_return, ref.mean, "mean");
  expect_close(s.variance, ref.variance, "variance");
  expect_close(s.sharpe, ref.sharpe, "sharpe");
  expect_close(s.sortino, ref.sortino, "sortino");
  expect_close(s.omega, ref.omega, "omega");
  expect_close(s.profit_factor, ref.profit_factor, "profit_factor");
  expect_close(s.max_drawdown, drawdown, "max_drawdown");
  expect_close(s.cagr, cagr, "cagr");
  expect_close(s.calmar, cagr / drawdown, "calmar");
  expect_close(s.total_return, 0.045, "total_return");
  expect_close(s.average_gross_exposure, exposure_sum / 12.0, "exposure");
  EXPECT_EQ(s.final_equity, 1045.0);
  EXPECT_EQ(s.contract_version, 2);
}

// max_drawdown and cagr are expected values. The other figures come from running reference_stats
// on returns with the row's contract.
struct SummaryCase {
  const char* name;
  MetricContractV2 contract;
  double initial_equity;
  std::vector<Bar> bars;
  double final_equity;
  std::uint64_t sample_count;
  std::vector<double> returns;  // the excess returns the run must produce
  double max_drawdown;
  double cagr;
};

TEST(MetricReducer, SummarisesEdgeRuns) {
  // ddof 0 divides the squared deviations by n.
  MetricContractV2 population = per_bar_contract();
  population.variance_ddof = 0;
  MetricContractV2 risk_free = per_bar_contract();
  // Over 365 periods this is 0.0001 taken off each return, as the risk_free row's returns show.
  risk_free.risk_free_rate = 0.0365;

  // no_bars: every figure is zero. Liquidated: once equity hits 0, no return is formed from it, so
  // 100, 0, 0, 40 gives only -1.0. Drawdown starts from initial equity, so a single bar at 90
  // shows 0.1. Equal first and last timestamps, or zero final equity, give CAGR 0.
  const std::vector<SummaryCase> cases = {
      {"no_bars", {}, 100, {}, 100, 0, {}, 0.0, 0.0},
      {"one_utc_day_produces_no_return",
       {},
       100,
       {{0, 100}, {8 * kHour, 105}, {16 * kHour, 98}},
       98,
       0,
       {},
       7.0 / 105.0,
       reference_cagr(0.98, 16 * kHour)},
      {"flat_equity_gives_zero_returns", {}, 100, daily_path({100, 100, 100}), 100, 2, {0.0, 0.0}, 0.0, 0.0},
      {"single_return_has_no_sample_variance",
       {},
       100,
       daily_path({100, 110}),
       110,
       1,
       {0.1},
       0.0,
       reference_cagr(1.1, kDay)},
      {"gain_and_loss",
       per_bar_contract(),
       100,
       daily_path({100, 102, 100.98}),
       100.98,
       2,
       {0.02, 100.98 / 102.0 - 1.0},
       (102.0 - 100.98) / 102.0,
       reference_cagr(1.0098, 2 * kDay)},
      {"per_bar_halving_and_doubling",
       per_bar_contract(),
       100,
       daily_path({100, 50, 100}),
       100,
       2,
       {-0.5, 1.0},
       0.5,
       0.0},
      {"population_variance", population, 100, daily_path({100, 50, 100}), 100, 2, {-0.5, 1.0}, 0.5, 0.0},
      {"risk_free_rate_is_taken_off_each_return",
       risk_free,
       100,
       daily_path({100, 110, 99}),
       99,
       2,
       {0.1 - 0.0001, -0.1 - 0.0001},
       0.1,
       reference_cagr(0.99, 2 * kDay)},
      {"liquidated_to_zero_stops_returns",
       {},
       100,
       daily_path({100, 0, 0, 40}),
       40,
       1,
       {-1.0},
       1.0,
       reference_cagr(0.4, 3 * kDay)},
      {"zero_final_equity_has_no_cagr", {}, 100, daily_path({100, 0}), 0, 1, {-1.0}, 1.0, 0.0},
      {"drawdown_measured_from_initial_equity", {}, 100, {{0, 90}}, 90, 0, {}, 0.1, 0.0},
      {"equal_first_and_last_time_has_no_cagr", {}, 100, {{5, 100}, {5, 150}}, 150, 0, {}, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetricSummary s = reduce(c.contract, c.initial_equity, c.bars, c.final_equity);
    const Reference ref = reference_stats(c.returns, c.contract.variance_ddof, c.contract.annualization_factor);
    EXPECT_EQ(s.sample_count, c.sample_count);
    expect_close(s.mean_return, ref.mean, "mean");
    expect_close(s.variance, ref.variance, "variance");
    expect_close(s.sharpe, ref.sharpe, "sharpe");
    expect_close(s.sortino, ref.sortino, "sortino");
    expect_close(s.omega, ref.omega, "omega");
    expect_close(s.profit_factor, ref.profit_factor, "profit_factor");
    expect_close(s.max_drawdown, c.max_drawdown, "max_drawdown");
    expect_close(s.cagr, c.cagr, "cagr");
    // Calmar is CAGR over max drawdown, or 0 when there is no drawdown.
    expect_close(s.calmar, c.max_drawdown > 0 ? c.cagr / c.max_drawdown : 0.0, "calmar");
    expect_close(s.total_return, c.final_equity / c.initial_equity - 1.0, "total_return");
  }
}

TEST(MetricReducer, KnownFiguresOfSmallSeries) {
  // Hand-computed figures, independent of any helper.
  const MetricSummary gain_loss = reduce(per_bar_contract(), 100, daily_path({100, 102, 100.98}), 100.98);
  expect_close(gain_loss.mean_return, 0.005, "mean");
  expect_close(gain_loss.variance, 0.00045, "variance");
  expect_close(gain_loss.sortino, std::sqrt(365.0) * 0.005 / std::sqrt(0.0001 / 2), "sortino");
  expect_close(gain_loss.omega, 2.0, "omega");
  expect_close(gain_loss.profit_factor, 2.0, "profit_factor");

  const MetricSummary swing = reduce(per_bar_contract(), 100, daily_path({100, 50, 100}), 100);
  // Returns -0.5 and 1.0 give mean 0.25, variance (0.5625 + 0.5625) / 1 = 1.125 and omega 1 / 0.5
  // = 2, all exact in binary, hence EXPECT_EQ.
  EXPECT_EQ(swing.mean_return, 0.25);
  EXPECT_EQ(swing.variance, 1.125);
  EXPECT_EQ(swing.omega, 2.0);
  EXPECT_EQ(swing.max_drawdown, 0.5);

  const MetricSummary two_days = reduce(MetricContractV2{}, 100, daily_path({100, 110}), 110);
  // A single return with sample variance (ddof 1) gives variance 0, and Sharpe then stays 0
  // instead of dividing by zero.
  EXPECT_EQ(two_days.sample_count, 1u);
  EXPECT_EQ(two_days.variance, 0.0);
  EXPECT_EQ(two_days.sharpe, 0.0);
}

// Day indices floor toward negative infinity: -1 ns is day -1, and -kDay through -1 is one day.
// Truncating division would put -1 and 0 both in day 0.
TEST(MetricReducer, BucketsDailyReturnsByUtcDayFlooringBefore1970) {
  struct Case {
    const char* name;
    std::int64_t first;
    std::int64_t second;
    std::uint64_t sample_count;
  };
  const std::vector<Case> cases = {
      {"same_day_from_midnight_to_last_ns", 0, kDay - 1, 0},
      {"last_ns_and_next_midnight", kDay - 1, kDay, 1},
      {"minus_one_ns_and_epoch_are_days_minus_one_and_zero", -1, 0, 1},
      {"whole_day_before_epoch", -kDay, -1, 0},
      {"days_minus_two_and_minus_one", -kDay - 1, -kDay, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetricSummary s = reduce(MetricContractV2{}, 100, {{c.first, 100}, {c.second, 110}}, 110);
    EXPECT_EQ(s.sample_count, c.sample_count);
    expect_close(s.mean_return, c.sample_count == 1 ? 0.1 : 0.0, "mean");
  }
}

TEST(MetricReducer, DayCloseIsTheLastEquityOfTheDay) {
  // Intraday moves do not count; only 100 -> 120 between day closes does.
  const MetricSummary s =
      reduce(MetricContractV2{}, 100, {{0, 80}, {kHour, 100}, {kDay, 150}, {kDay + kHour, 120}}, 120);
  // Day 0 closes at 100 (the 80 is overwritten) and day 1 closes at 120, so the 150 never counts.
  EXPECT_EQ(s.sample_count, 1u);
  expect_close(s.mean_return, 0.2, "mean");
}

TEST(MetricReducer, CagrOverTheWidestTimestampSpan) {
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // The span from the minimum to the maximum int64 is 2^64 - 1 ns, which does not fit in int64.
  // The expected value uses 2^64, the nearest double.
  const MetricSummary s = reduce(per_bar_contract(), 100, {{lo, 100}, {hi, 200}}, 200);
  expect_close(s.cagr, std::pow(2.0, kYearNs / 18446744073709551616.0) - 1.0, "cagr");
}

// Negative event and cancel counts come out as 0; the other totals are copied as given. The lone
// bar's exposure 0.5 is the average.
TEST(MetricReducer, CopiesRunTotalsAndRaisesNegativeCountsToZero) {
  RunTotals totals = new_run_totals(100.0);
  totals.final_equity = 90.0;
  totals.total_turnover = 12.5;
  totals.total_fee = 0.75;
  totals.total_funding = -0.25;
  totals.fill_count = 4;
  totals.event_count = -3;
  totals.rejected_count = 2;
  totals.canceled_count = -1;
  totals.liquidated = true;
  const MetricSummary s = finish_metrics(observed(MetricContractV2{}, 100.0, {{0, 90, 0.5}}), totals);
  EXPECT_EQ(s.final_equity, 90.0);
  expect_close(s.total_return, -0.1, "total_return");
  EXPECT_EQ(s.turnover, 12.5);
  EXPECT_EQ(s.total_fee, 0.75);
  EXPECT_EQ(s.total_funding, -0.25);
  EXPECT_EQ(s.fill_count, 4);
  EXPECT_EQ(s.event_count, 0);
  EXPECT_EQ(s.rejected_count, 2);
  EXPECT_EQ(s.canceled_count, 0);
  EXPECT_TRUE(s.liquidated);
  EXPECT_EQ(s.average_gross_exposure, 0.5);
  EXPECT_EQ(s.contract_version, 2);
}

TEST(RunTotals, StartsAtInitialEquityWithNothingBooked) {
  const RunTotals totals = new_run_totals(250.0);
  // The metric contract and the embedded summary start from the same defaults as a fresh reducer,
  // with liquidation_bar -1 meaning none.
  EXPECT_TRUE(totals.final_positions.empty());
  EXPECT_EQ(totals.metric_contract.annualization_factor, 365.0);
  EXPECT_EQ(totals.metric_contract.variance_ddof, 1);
  EXPECT_TRUE(totals.metric_contract.daily_returns);
  EXPECT_EQ(totals.metrics.final_equity, 250.0);
  EXPECT_EQ(totals.metrics.contract_version, 2);
  EXPECT_EQ(totals.metrics.profit_factor, 0.0);
  EXPECT_EQ(totals.metrics.sample_count, 0u);
  EXPECT_FALSE(totals.metrics.liquidated);
  EXPECT_EQ(totals.final_equity, 250.0);
  EXPECT_EQ(totals.total_fee, 0.0);
  EXPECT_EQ(totals.total_turnover, 0.0);
  EXPECT_EQ(totals.total_funding, 0.0);
  EXPECT_EQ(totals.fill_count, 0);
  EXPECT_EQ(totals.event_count, 0);
  EXPECT_EQ(totals.rejected_count, 0);
  EXPECT_EQ(totals.canceled_count, 0);
  EXPECT_EQ(totals.max_initial_margin, 0.0);
  EXPECT_EQ(totals.max_maintenance_margin, 0.0);
  EXPECT_EQ(totals.liquidation_bar, -1);
  EXPECT_EQ(totals.liquidation_reason, 0u);
  EXPECT_FALSE(totals.liquidated);
}

// Equity is validated before the contract, so ddof 2 with zero equity reports the equity message.
// Non-finite or zero annualization and non-finite risk-free rates are refused. A negative rate and
// a tiny positive equity are accepted.
TEST(MetricReducer, RefusesBadStartingEquityBeforeBadContract) {
  MetricContractV2 ddof2;
  ddof2.variance_ddof = 2;
  MetricContractV2 zero_annual;
  zero_annual.annualization_factor = 0.0;
  MetricContractV2 inf_annual;
  inf_annual.annualization_factor = kInf;
  MetricContractV2 nan_annual;
  nan_annual.annualization_factor = kNaN;
  MetricContractV2 nan_rate;
  nan_rate.risk_free_rate = kNaN;
  MetricContractV2 inf_rate;
  inf_rate.risk_free_rate = -kInf;
  MetricContractV2 negative_rate;
  negative_rate.risk_free_rate = -0.5;

  struct Case {
    const char* name;
    MetricContractV2 contract;
    double initial_equity;
    const char* message;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"zero_equity", {}, 0.0, kMetricInitialEquityMessage},
      {"negative_equity", {}, -1.0, kMetricInitialEquityMessage},
      {"nan_equity", {}, kNaN, kMetricInitialEquityMessage},
      {"infinite_equity", {}, kInf, kMetricInitialEquityMessage},
      {"equity_checked_first", ddof2, 0.0, kMetricInitialEquityMessage},
      {"ddof_two", ddof2, 100.0, kMetricContractMessage},
      {"zero_annualization", zero_annual, 100.0, kMetricContractMessage},
      {"infinite_annualization", inf_annual, 100.0, kMetricContractMessage},
      {"nan_annualization", nan_annual, 100.0, kMetricContractMessage},
      {"nan_risk_free", nan_rate, 100.0, kMetricContractMessage},
      {"infinite_risk_free", inf_rate, 100.0, kMetricContractMessage},
      {"negative_risk_free_is_allowed", negative_rate, 100.0, nullptr},
      {"tiny_positive_equity", {}, 1e-300, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reducer = new_metric_reducer(c.contract, c.initial_equity);
    if (c.message == nullptr) {
      EXPECT_TRUE(reducer.has_value());
    } else {
      ASSERT_FALSE(reducer.has_value());
      EXPECT_EQ(domain_error_text(reducer.error()), c.message);
    }
  }
  EXPECT_EQ(std::string(kMetricInitialEquityMessage), "native metric reducer needs positive finite initial equity");
  EXPECT_EQ(std::string(kMetricContractMessage), "native metric contract has invalid annualization/DDOF");
}

TEST(MetricReducer, RefusedObservationsLeaveTheReducerUnchanged) {
  struct Case {
    const char* name;
    Bar bar;
    const char* message;
  };
  // The reducer has already seen t = 5 with equity 120 on a 100 start.
  const std::vector<Case> cases = {
      {"negative_equity", {6, -1.0, 0.0}, kMetricObservationMessage},
      {"nan_equity", {6, kNaN, 0.0}, kMetricObservationMessage},
      {"infinite_equity", {6, kInf, 0.0}, kMetricObservationMessage},
      {"negative_exposure", {6, 100.0, -0.1}, kMetricObservationMessage},
      {"infinite_exposure", {6, 100.0, kInf}, kMetricObservationMessage},
      {"value_checked_before_time", {4, -1.0, 0.0}, kMetricObservationMessage},
      {"timestamp_goes_back", {4, 100.0, 0.0}, kMetricTimestampMessage},
  };
  // The reducer has seen t = 5 with equity 120. Each row copies it, so a refusal is compared
  // against the same untouched state.
  const MetricReducer before = observed(per_bar_contract(), 100.0, {{5, 120.0, 1.0}});
  const RunTotals totals = new_run_totals(100.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricReducer reducer = before;
    // Values are checked before time, so t = 4 with equity -1 reports the observation message, not
    // the timestamp one.
    const auto result = observe_metric(reducer, c.bar.t, c.bar.equity, c.bar.exposure);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(domain_error_text(result.error()), c.message);
    expect_same_summary(finish_metrics(reducer, totals), finish_metrics(before, totals));
  }
  EXPECT_EQ(std::string(kMetricObservationMessage), "native metric observation must be finite and non-negative");
  EXPECT_EQ(std::string(kMetricTimestampMessage), "native metric timestamps must be monotonic");
}

TEST(MetricReducer, AcceptsZeroAndRepeatedTimestampsButNotEarlierOnes) {
  auto reducer = new_metric_reducer(MetricContractV2{}, 100.0);
  ASSERT_TRUE(reducer.has_value());
  // Zero equity and exposure are valid, -0.0 included, and a repeated timestamp is accepted; only
  // an earlier one, t = 4, is refused.
  EXPECT_TRUE(observe_metric(*reducer, 5, 0.0, 0.0).has_value());
  EXPECT_TRUE(observe_metric(*reducer, 5, -0.0, -0.0).has_value());
  const auto third = observe_metric(*reducer, 4, 100.0, 0.0);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(domain_error_text(third.error()), kMetricTimestampMessage);
}

// Bit patterns, so that -0.0 and +0.0 differ and a NaN equals itself.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Compares every reducer field, internal accumulators included, by bit pattern, so the two paths
// must agree exactly and not just within tolerance.
void expect_same_reducer(const MetricReducer& a, const MetricReducer& b) {
  EXPECT_EQ(a.first_timestamp, b.first_timestamp);
  EXPECT_EQ(a.last_timestamp, b.last_timestamp);
  EXPECT_EQ(a.previous_close.has_value(), b.previous_close.has_value());
  EXPECT_EQ(bits(a.previous_close.value_or(0.0)), bits(b.previous_close.value_or(0.0)));
  EXPECT_EQ(a.open_day, b.open_day);
  EXPECT_EQ(a.day_close.has_value(), b.day_close.has_value());
  EXPECT_EQ(bits(a.day_close.value_or(0.0)), bits(b.day_close.value_or(0.0)));
  EXPECT_EQ(a.return_count, b.return_count);
  EXPECT_EQ(bits(a.mean_return), bits(b.mean_return));
  EXPECT_EQ(bits(a.m2), bits(b.m2));
  EXPECT_EQ(bits(a.downside_sum_sq), bits(b.downside_sum_sq));
  EXPECT_EQ(bits(a.positive_return_sum), bits(b.positive_return_sum));
  EXPECT_EQ(bits(a.negative_return_sum), bits(b.negative_return_sum));
  EXPECT_EQ(bits(a.peak_equity), bits(b.peak_equity));
  EXPECT_EQ(bits(a.max_drawdown), bits(b.max_drawdown));
  EXPECT_EQ(bits(a.exposure_sum), bits(b.exposure_sum));
  EXPECT_EQ(a.exposure_count, b.exposure_count);
}

// Each bar observed through the locals (the refused ones on the reducer), with a store and load every
// `hold` bars besides, leaves the reducer and the refusals that observe_metric leaves bar by bar.
TEST(MetricLocals, LeaveWhatObservingEachBarLeaves) {
  // hold is how often locals are stored to the reducer and reloaded mid-stream; 1000 exceeds every
  // path's length, so those cases store only at the end.
  constexpr std::int64_t kMinute = 60'000'000'000;
  struct Case {
    const char* name;
    MetricContractV2 contract;
    std::vector<Bar> bars;
    std::size_t hold;
  };
  // Within one day: peaks, dips of several depths, the deepest under a later peak, flat stretches.
  std::vector<Bar> intraday;
  // Each bar is one minute apart within day 0; exposure cycles through 0 to 0.6.
  const double path[] = {100.0, 101.0, 100.5, 99.0, 99.5, 102.0, 102.0, 101.9, 97.0,   98.0,
                         103.0, 103.0, 102.5, 96.5, 96.5, 104.0, 104.0, 104.0, 103.99, 104.01};
  for (std::size_t i = 0; i < std::size(path); ++i) {
    intraday.push_back({static_cast<std::int64_t>(i) * kMinute, path[i], 0.1 * static_cast<double>(i % 7)});
  }
  // Six hours a bar over three days, dips crossing the day changes.
  std::vector<Bar> days;
  // Equity is 100 + (7i mod 5) - 0.5i: for example 100 at i = 0 and 101.5 at i = 1. Thirteen bars
  // six hours apart span into a fourth day.
  for (std::int64_t i = 0; i < 13; ++i) {
    days.push_back({i * 6 * kHour, 100.0 + static_cast<double>((i * 7) % 5) - 0.5 * static_cast<double>(i), 1.5});
  }
  // Refused bars between taken ones: bad values and a timestamp going back.
  const std::vector<Bar> refused = {{0, 100.0, 0.0},
                                    {kMinute, 99.0, 0.5},
                                    {2 * kMinute, -1.0, 0.0},
                                    {2 * kMinute, kNaN, 0.0},
                                    {2 * kMinute, 98.0, kInf},
                                    {kMinute / 2, 98.0, 0.0},
                                    {3 * kMinute, 97.0, 0.25},
                                    {kDay, 96.0, 0.0},
                                    {kDay + kMinute, 0.0, 0.0},
                                    {kDay + 2 * kMinute, 0.0, -0.0}};
  // Before 1970, over the last bar of a day and the first of the next.
  const std::vector<Bar> before_1970 = {
      {-kDay - kMinute, 100.0, 0.0}, {-kDay, 99.0, 0.0}, {-kMinute, 98.0, 0.0}, {-1, 101.0, 0.0}, {0, 97.0, 0.0},
      {kMinute, 99.0, 0.0}};
  // Each case starts both reducers at equity 100 with the same contract.
  const std::vector<Case> cases = {
      {"intraday", MetricContractV2{}, intraday, 1000},
      {"intraday_held_every_3", MetricContractV2{}, intraday, 3},
      {"day_changes", MetricContractV2{}, days, 1000},
      {"day_changes_held_every_2", MetricContractV2{}, days, 2},
      {"refused_bars", MetricContractV2{}, refused, 4},
      {"before_1970", MetricContractV2{}, before_1970, 1000},
      {"per_bar_returns", per_bar_contract(), intraday, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto by_bar = new_metric_reducer(c.contract, 100.0);
    auto by_locals = new_metric_reducer(c.contract, 100.0);
    ASSERT_TRUE(by_bar.has_value() && by_locals.has_value());
    MetricLocals locals = load_metric_locals(*by_locals);
    for (std::size_t i = 0; i < c.bars.size(); ++i) {
      SCOPED_TRACE("bar " + std::to_string(i));
      const Bar& bar = c.bars[i];
      const auto expected = observe_metric(*by_bar, bar.t, bar.equity, bar.exposure);
      const auto observed = observe_metric_through(locals, *by_locals, bar.t, bar.equity, bar.exposure);
      ASSERT_EQ(observed.has_value(), expected.has_value());
      if (!observed) {
        // A refusal must carry the same message on both paths.
        EXPECT_EQ(domain_error_text(observed.error()), domain_error_text(expected.error()));
      }
      // Storing then reloading must lose nothing, so the comparison at the end holds however often
      // this happens.
      if ((i + 1) % c.hold == 0) {
        store_metric_locals(locals, *by_locals);
        locals = load_metric_locals(*by_locals);
      }
    }
    // Locals may still hold changes not yet written back, so a final store is needed before the
    // reducer is compared.
    store_metric_locals(locals, *by_locals);
    expect_same_reducer(*by_locals, *by_bar);
  }
}

}  // namespace
