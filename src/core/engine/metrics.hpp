#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <vector>

#include "domain/error.hpp"
#include "domain/numeric.hpp"

namespace corvane::engine {

// Version reported with every metric summary.
inline constexpr std::uint16_t kMetricContractVersion = 2;

inline constexpr const char* kMetricInitialEquityMessage = "native metric reducer needs positive finite initial equity";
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

// The per-observation arithmetic; every bar of a run observes, so it is defined here to be inlined.
namespace metric_detail {

inline constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;

// Day index rounded toward minus infinity, so times before 1970 fall on negative days.
inline std::int64_t utc_day(std::int64_t timestamp_ns) {
  std::int64_t day = timestamp_ns / kNanosPerDay;
  if (timestamp_ns % kNanosPerDay != 0 && timestamp_ns < 0) {
    --day;
  }
  return day;
}

// Folds one excess return into the running moments (Welford) and the gain/loss sums.
inline void add_return(MetricReducer& reducer, double r) {
  reducer.return_count += 1;
  const double delta = r - reducer.mean_return;
  reducer.mean_return += delta / static_cast<double>(reducer.return_count);
  reducer.m2 += (r - reducer.mean_return) * delta;
  if (r < 0.0) {
    reducer.downside_sum_sq += r * r;
    reducer.negative_return_sum += -r;
  } else if (r > 0.0) {
    reducer.positive_return_sum += r;
  }
}

inline double excess_return(const MetricContractV2& contract, double close, double previous) {
  return close / previous - 1.0 - contract.risk_free_rate / contract.annualization_factor;
}

// A close produces a return only against a positive previous close; a wiped-out account
// (close 0) therefore produces no further returns.
inline void push_close(MetricReducer& reducer, double close) {
  const std::optional<double> previous = reducer.previous_close;
  reducer.previous_close = close;
  if (previous.has_value() && *previous > 0.0) {
    add_return(reducer, excess_return(reducer.contract, close, *previous));
  }
}

}  // namespace metric_detail

// Feeds one bar: timestamp in ns, equity after the bar, the caller's gross exposure measure.
// A refused observation leaves the reducer unchanged.
inline std::expected<void, domain::DomainError> observe_metric(MetricReducer& reducer, std::int64_t timestamp_ns,
                                                               double equity, double gross_exposure) {
  using domain::finite_non_negative;
  if (!finite_non_negative(equity) || !finite_non_negative(gross_exposure)) {
    return std::unexpected<domain::DomainError>(domain::Message{kMetricObservationMessage});
  }
  if (reducer.last_timestamp.has_value() && timestamp_ns < *reducer.last_timestamp) {
    return std::unexpected<domain::DomainError>(domain::Message{kMetricTimestampMessage});
  }
  if (!reducer.first_timestamp.has_value()) {
    reducer.first_timestamp = timestamp_ns;
  }
  reducer.last_timestamp = timestamp_ns;

  if (equity > reducer.peak_equity) {
    reducer.peak_equity = equity;
  }
  if (reducer.peak_equity > 0.0) {
    const double drawdown = (reducer.peak_equity - equity) / reducer.peak_equity;
    if (drawdown > reducer.max_drawdown) {  // a NaN never replaces the stored value
      reducer.max_drawdown = drawdown;
    }
  }

  reducer.exposure_sum += gross_exposure;
  reducer.exposure_count += 1;

  if (reducer.contract.daily_returns) {
    // Most observations fall on the open day: test that with a multiplication and divide only when
    // it fails (or when the day's start does not fit 64 bits).
    std::int64_t open_day_start = 0;
    std::int64_t into_open_day = -1;
    const bool on_open_day = reducer.open_day.has_value() &&
                             !__builtin_mul_overflow(*reducer.open_day, metric_detail::kNanosPerDay, &open_day_start) &&
                             !__builtin_sub_overflow(timestamp_ns, open_day_start, &into_open_day) &&
                             into_open_day >= 0 && into_open_day < metric_detail::kNanosPerDay;
    const std::int64_t day = on_open_day ? *reducer.open_day : metric_detail::utc_day(timestamp_ns);
    if (!reducer.open_day.has_value()) {
      reducer.open_day = day;
    } else if (*reducer.open_day != day) {
      if (reducer.day_close.has_value()) {
        metric_detail::push_close(reducer, *reducer.day_close);
      }
      reducer.open_day = day;
    }
    reducer.day_close = equity;
  } else {
    metric_detail::push_close(reducer, equity);
  }
  return {};
}

// The part of a reducer that an observation on the open UTC day changes, held in locals by a caller
// that observes many bars in one loop (the typed run's quiet stretch), so that such a bar touches no
// memory: observe_on_open_day takes the bars that observe_metric would fold without a day change
// (daily returns, a valid bar at or after the last timestamp and within the open day) and refuses
// the rest, which the caller hands to observe_metric after store_metric_locals and reloads after.
//
// The locals also put off the drawdown's division. While the peak stands, a bar's drawdown
// (peak - equity) / peak falls as its equity rises, rounding included (both steps are monotonic),
// so the largest drawdown under one peak is the one of its lowest equity, the trough; and the
// largest of all is the same whichever order they are taken in. So the drawdown is computed once per
// peak, when a new peak replaces it or the locals are stored, and not at all when equity never fell
// below it (a zero drawdown never replaces the largest, which is never below zero).
struct MetricLocals {
  std::int64_t last_timestamp = std::numeric_limits<std::int64_t>::max();
  std::int64_t open_day_last = std::numeric_limits<std::int64_t>::min();  // the open day's last nanosecond
  double peak_equity = 0.0;
  double trough_equity = 0.0;  // the lowest equity observed under the standing peak, not yet settled
  double max_drawdown = 0.0;
  double exposure_sum = 0.0;
  std::uint64_t exposure_count = 0;
  double day_close = 0.0;
  bool holds_open_day = false;  // false: no bar is taken (the bounds above then admit no timestamp)
};

namespace metric_detail {

// Folds the standing peak's trough into the largest drawdown, as fold_equity would have bar by bar.
inline void settle_trough(MetricLocals& locals) {
  if (locals.peak_equity > 0.0 && locals.trough_equity < locals.peak_equity) {
    const double drawdown = (locals.peak_equity - locals.trough_equity) / locals.peak_equity;
    if (drawdown > locals.max_drawdown) {
      locals.max_drawdown = drawdown;
    }
  }
  locals.trough_equity = locals.peak_equity;
}

}  // namespace metric_detail

inline MetricLocals load_metric_locals(const MetricReducer& reducer) {
  MetricLocals locals;
  std::int64_t day_start = 0;
  if (reducer.contract.daily_returns && reducer.open_day.has_value() && reducer.last_timestamp.has_value() &&
      reducer.day_close.has_value() &&
      !__builtin_mul_overflow(*reducer.open_day, metric_detail::kNanosPerDay, &day_start)) {
    if (__builtin_add_overflow(day_start, metric_detail::kNanosPerDay - 1, &locals.open_day_last)) {
      locals.open_day_last = std::numeric_limits<std::int64_t>::max();
    }
    locals.last_timestamp = *reducer.last_timestamp;
    locals.day_close = *reducer.day_close;
    locals.holds_open_day = true;
  }
  locals.peak_equity = reducer.peak_equity;
  locals.trough_equity = reducer.peak_equity;
  locals.max_drawdown = reducer.max_drawdown;
  locals.exposure_sum = reducer.exposure_sum;
  locals.exposure_count = reducer.exposure_count;
  return locals;
}

inline void store_metric_locals(MetricLocals& locals, MetricReducer& reducer) {
  if (!locals.holds_open_day) {
    return;
  }
  metric_detail::settle_trough(locals);
  reducer.last_timestamp = locals.last_timestamp;
  reducer.day_close = locals.day_close;
  reducer.peak_equity = locals.peak_equity;
  reducer.max_drawdown = locals.max_drawdown;
  reducer.exposure_sum = locals.exposure_sum;
  reducer.exposure_count = locals.exposure_count;
}

// observe_metric of a bar on the open day, on the locals; false (locals unchanged) for any other bar.
inline bool observe_on_open_day(MetricLocals& locals, std::int64_t timestamp_ns, double equity, double gross_exposure) {
  if (!(timestamp_ns >= locals.last_timestamp && timestamp_ns <= locals.open_day_last &&
        domain::finite_non_negative(equity) && domain::finite_non_negative(gross_exposure))) {
    return false;
  }
  locals.last_timestamp = timestamp_ns;
  if (equity > locals.peak_equity) {
    metric_detail::settle_trough(locals);
    locals.peak_equity = equity;
    locals.trough_equity = equity;
  } else if (equity < locals.trough_equity) {
    locals.trough_equity = equity;
  }
  locals.exposure_sum += gross_exposure;
  locals.exposure_count += 1;
  locals.day_close = equity;
  return true;
}

// observe_metric of a bar that observe_on_open_day refused: on the reducer, between storing the locals
// and loading them again.
std::expected<void, domain::DomainError> observe_metric_on_reducer(MetricLocals& locals, MetricReducer& reducer,
                                                                   std::int64_t timestamp_ns, double equity,
                                                                   double gross_exposure);

// observe_metric through the locals; the reducer is current only after store_metric_locals.
inline std::expected<void, domain::DomainError> observe_metric_through(MetricLocals& locals, MetricReducer& reducer,
                                                                       std::int64_t timestamp_ns, double equity,
                                                                       double gross_exposure) {
  if (observe_on_open_day(locals, timestamp_ns, equity, gross_exposure)) [[likely]] {
    return {};
  }
  return observe_metric_on_reducer(locals, reducer, timestamp_ns, equity, gross_exposure);
}

// Closes the reduction. Reads final_equity, total_turnover, total_fee, total_funding, the four counts
// and liquidated from `totals`.
MetricSummary finish_metrics(MetricReducer reducer, const RunTotals& totals);

// The starting totals of a run with the given initial equity.
RunTotals new_run_totals(double initial_equity);

}  // namespace corvane::engine
