#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "domain/error.hpp"

namespace corvane::engine {

// Version reported with every metric summary.
inline constexpr std::uint16_t kMetricContractVersion = 2;

inline constexpr const char* kMetricInitialEquityMessage =
    "native metric reducer needs positive finite initial equity";
inline constexpr const char* kMetricContractMessage = "native metric contract has invalid annualization/DDOF";
inline constexpr const char* kMetricObservationMessage = "native metric observation must be finite and non-negative";
inline constexpr const char* kMetricTimestampMessage = "native metric timestamps must be monotonic";

// The rules of the metric reduction. Every run uses the default-constructed contract.
struct MetricContractV2 {
  double annualization_factor = 365.0;  // periods per year for Sharpe and Sortino
  double risk_free_rate = 0.0;          // annual; each return has rate / annualization_factor taken off
  std::uint8_t variance_ddof = 1;       // 0 or 1
  bool daily_returns = true;            // true: one return per UTC day; false: one per observation
};

// Streaming state of one run's metrics. It holds no history and owns nothing, so observing a bar
// never allocates and a run of any length reduces in constant memory.
struct MetricReducer {
  std::optional<std::int64_t> first_timestamp;
  std::optional<std::int64_t> last_timestamp;
  std::optional<double> previous_close;
  std::optional<std::int64_t> open_day;  // UTC day index
  std::optional<double> day_close;
  MetricContractV2 contract;
  double initial_equity = 0.0;
  std::uint64_t return_count = 0;
  double mean_return = 0.0;
  double m2 = 0.0;  // sum of squared deviations from the running mean
  double downside_sum_sq = 0.0;
  double positive_return_sum = 0.0;
  double negative_return_sum = 0.0;  // sum of |r| over negative returns
  double peak_equity = 0.0;
  double max_drawdown = 0.0;
  double exposure_sum = 0.0;
  std::uint64_t exposure_count = 0;
};

struct MetricSummary {
  double final_equity = 0.0;
  double total_return = 0.0;
  double cagr = 0.0;
  double mean_return = 0.0;
  double variance = 0.0;
  double sharpe = 0.0;
  double sortino = 0.0;
  double max_drawdown = 0.0;
  double calmar = 0.0;
  double omega = 0.0;
  double profit_factor = 0.0;
  double average_gross_exposure = 0.0;
  double turnover = 0.0;
  double total_fee = 0.0;
  double total_funding = 0.0;
  std::int64_t fill_count = 0;
  std::int64_t event_count = 0;
  std::int64_t rejected_count = 0;
  std::int64_t canceled_count = 0;
  std::uint64_t sample_count = 0;
  std::uint16_t contract_version = 0;
  bool liquidated = false;
};

// The totals record of a whole run.
struct RunTotals {
  std::vector<double> final_positions;
  MetricContractV2 metric_contract;
  MetricSummary metrics;
  double final_equity = 0.0;
  double total_fee = 0.0;
  double total_turnover = 0.0;
  double total_funding = 0.0;
  std::int64_t fill_count = 0;
  std::int64_t event_count = 0;
  std::int64_t rejected_count = 0;
  std::int64_t canceled_count = 0;
  double max_initial_margin = 0.0;
  double max_maintenance_margin = 0.0;
  std::int64_t liquidation_bar = -1;
  std::uint64_t liquidation_reason = 0;
  bool liquidated = false;
};

// A reducer for one run, or the message of the first failed check (equity before contract).
std::expected<MetricReducer, domain::DomainError> new_metric_reducer(const MetricContractV2& contract,
                                                                     double initial_equity);

// Feeds one bar: timestamp in ns, equity after the bar, the caller's gross exposure measure.
// A refused observation leaves the reducer unchanged.
std::expected<void, domain::DomainError> observe_metric(MetricReducer& reducer, std::int64_t timestamp_ns,
                                                        double equity, double gross_exposure);

// Closes the reduction. Reads final_equity, total_turnover, total_fee, total_funding, the four counts
// and liquidated from `totals`.
MetricSummary finish_metrics(MetricReducer reducer, const RunTotals& totals);

// The starting totals of a run with the given initial equity.
RunTotals new_run_totals(double initial_equity);

}  // namespace corvane::engine
