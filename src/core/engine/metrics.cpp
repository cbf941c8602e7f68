/*
 * Creates a checked reducer, folds observations that the open-day locals refuse, and turns the
 * final reducer plus run totals into a summary. The caller creates the reducer, observes bars
 * through MetricLocals or observe_metric, calls store_metric_locals so the reducer is current, and
 * then hands it to finish_metrics, which works on a copy. new_run_totals gives the starting record
 * for a run that has observed nothing yet.
 */
#include "engine/metrics.hpp"

#include <cmath>
#include <limits>

namespace corvane::engine {

namespace {

// 365.25 days × 86,400 s × 1e9 ns = 3.15576e16.
constexpr double kNanosPerYear = 3.15576e16;  // 365.25 days

std::unexpected<domain::DomainError> fail(const char* text) {
  return std::unexpected<domain::DomainError>(domain::Message{text});
}

}  // namespace

std::expected<MetricReducer, domain::DomainError> new_metric_reducer(const MetricContractV2& contract,
                                                                     double initial_equity) {
  // Written as a negated test so that a NaN equity is refused as well.
  if (!(std::isfinite(initial_equity) && initial_equity > 0.0)) {
    return fail(kMetricInitialEquityMessage);
  }
  if (contract.variance_ddof > 1 ||
      !(std::isfinite(contract.annualization_factor) && contract.annualization_factor > 0.0) ||
      !std::isfinite(contract.risk_free_rate)) {
    // Equity is checked first, so an input that fails both checks gets the equity message.
    return fail(kMetricContractMessage);
  }
  MetricReducer reducer;
  reducer.contract = contract;
  reducer.initial_equity = initial_equity;
  // The peak starts at initial equity, so a first bar below it already counts as a drawdown.
  reducer.peak_equity = initial_equity;
  return reducer;
}

std::expected<void, domain::DomainError> observe_metric_on_reducer(MetricLocals& locals, MetricReducer& reducer,
                                                                   std::int64_t timestamp_ns, double equity,
                                                                   double gross_exposure) {
  // The reducer receives the locals' folded bars before observing, and the locals are reloaded
  // afterwards even on refusal, because a refused observation leaves the reducer unchanged.
  store_metric_locals(locals, reducer);
  auto observed = observe_metric(reducer, timestamp_ns, equity, gross_exposure);
  locals = load_metric_locals(reducer);
  return observed;
}

MetricSummary finish_metrics(MetricReducer reducer, const RunTotals& totals) {
  // The open day's close waits in day_close until a later day arrives, so the last day is folded
  // here under push_close's positive-previous rule; with daily returns over days 0, 1 and 2, two
  // returns exist only after this step.
  if (reducer.contract.daily_returns && reducer.day_close.has_value() && reducer.previous_close.has_value() &&
      *reducer.previous_close > 0.0) {
    metric_detail::add_return(
        reducer, metric_detail::excess_return(reducer.contract, *reducer.day_close, *reducer.previous_close));
  }

  const MetricContractV2& contract = reducer.contract;
  const std::uint64_t n = reducer.return_count;
  const double annual_root = std::sqrt(contract.annualization_factor);

  double variance = 0.0;
  // With ddof 1 a single return leaves variance, and so Sharpe, at 0; three returns with ddof 1
  // give m2 / 2.
  if (n > contract.variance_ddof) {
    variance = reducer.m2 / static_cast<double>(n - contract.variance_ddof);
    if (!(variance >= 0.0)) {  // negative or NaN
      variance = 0.0;
    }
  }
  // With the default factor of 365, annual_root is about 19.1.
  const double sharpe = variance > 0.0 ? annual_root * reducer.mean_return / std::sqrt(variance) : 0.0;

  // Losses only, but over every return and without degrees of freedom.
  const double downside = n > 0 ? std::sqrt(reducer.downside_sum_sq / static_cast<double>(n)) : 0.0;
  const double sortino = downside > 0.0 ? annual_root * reducer.mean_return / downside : 0.0;

  const double final_equity = totals.final_equity;
  const double total_return = final_equity / reducer.initial_equity - 1.0;

  double cagr = 0.0;
  // For a span of 2 years in which equity doubles, cagr = 2^(1/2) - 1 ≈ 0.414.
  if (reducer.first_timestamp.has_value() && reducer.last_timestamp.has_value() &&
      *reducer.last_timestamp > *reducer.first_timestamp && final_equity > 0.0) {
    // Unsigned subtraction: the span of two signed times can exceed the signed range.
    const std::uint64_t span =
        static_cast<std::uint64_t>(*reducer.last_timestamp) - static_cast<std::uint64_t>(*reducer.first_timestamp);
    const double years = static_cast<double>(span) / kNanosPerYear;
    cagr = std::pow(final_equity / reducer.initial_equity, 1.0 / years) - 1.0;
  }

  const double calmar = reducer.max_drawdown > 0.0 ? cagr / reducer.max_drawdown : 0.0;

  double omega = 0.0;
  // With no losing return, omega stays 0 while profit_factor reports infinity; otherwise the two
  // are equal.
  double profit_factor = std::numeric_limits<double>::infinity();
  if (reducer.negative_return_sum > 0.0) {
    omega = reducer.positive_return_sum / reducer.negative_return_sum;
    profit_factor = omega;
  }

  const double average_gross_exposure =
      reducer.exposure_count != 0 ? reducer.exposure_sum / static_cast<double>(reducer.exposure_count) : 0.0;

  MetricSummary summary;
  summary.final_equity = final_equity;
  summary.total_return = total_return;
  summary.cagr = cagr;
  summary.mean_return = reducer.mean_return;
  summary.variance = variance;
  summary.sharpe = sharpe;
  summary.sortino = sortino;
  summary.max_drawdown = reducer.max_drawdown;
  summary.calmar = calmar;
  summary.omega = omega;
  summary.profit_factor = profit_factor;
  summary.average_gross_exposure = average_gross_exposure;
  summary.turnover = totals.total_turnover;
  summary.total_fee = totals.total_fee;
  summary.total_funding = totals.total_funding;
  summary.fill_count = domain::at_least_zero(totals.fill_count);
  summary.event_count = domain::at_least_zero(totals.event_count);
  summary.rejected_count = domain::at_least_zero(totals.rejected_count);
  summary.canceled_count = domain::at_least_zero(totals.canceled_count);
  // sample_count counts returns, not observations; under daily returns the first day only seeds
  // the previous close.
  summary.sample_count = n;
  summary.contract_version = kMetricContractVersion;
  summary.liquidated = totals.liquidated;
  return summary;
}

// final_equity starts at the initial equity, so a run that observes nothing reports zero total
// return.
RunTotals new_run_totals(double initial_equity) {
  RunTotals totals;
  totals.metrics.final_equity = initial_equity;
  totals.metrics.contract_version = kMetricContractVersion;
  totals.final_equity = initial_equity;
  return totals;
}

}  // namespace corvane::engine
