#pragma once

// The streaming score of a reactive run: a fixed-size reducer that folds every stepped bar into running
// sums, so that a run's performance figures are known at its end even when no path is kept. It works on
// two time scales, per observed bar and per UTC calendar day; the finished figures use the daily
// statistics once at least two days have closed and the per-bar statistics otherwise.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/session.hpp"

namespace corvane::reactive {

inline constexpr std::int64_t kNanosecondsPerDay = 86'400'000'000'000;

inline constexpr const char* kScoreInvalidCapital = "reactive scalar score needs positive finite initial capital";
inline constexpr const char* kScoreInvalidAnnualization = "reactive scalar score has invalid annualization";
inline constexpr const char* kScoreNonMonotonicTimestamps = "reactive scalar score tape timestamps must be monotonic";
inline constexpr const char* kScoreBarOutsideMarket =
    "native execution timestamp projection is outside prepared market";
inline constexpr const char* kScoreInvalidAccounting = "reactive scalar score observed invalid accounting state";

// Running statistics of one series of returns (Welford's mean and sum of squared deviations, plus the
// sums behind the downside deviation, omega and the average win and loss). Counters saturate.
struct ReturnStatistics {
  std::uint64_t return_count = 0;
  double mean = 0.0;
  double m2 = 0.0;
  double downside_sum_squares = 0.0;
  std::uint64_t downside_count = 0;
  double positive_sum = 0.0;
  double negative_magnitude_sum = 0.0;
  double win_sum = 0.0;
  std::uint64_t win_count = 0;
  double loss_sum = 0.0;
  std::uint64_t loss_count = 0;
};

struct ScalarScore {
  std::optional<double> first_equity;
  std::optional<double> previous_equity;
  std::optional<std::int64_t> current_day;
  std::optional<double> day_end_equity;
  std::optional<double> previous_day_end_equity;
  std::optional<double> daily_peak;
  std::vector<double> previous_positions;
  std::vector<std::int64_t> long_bars;
  std::vector<std::int64_t> short_bars;
  std::vector<std::int64_t> long_winning_bars;
  std::vector<std::int64_t> short_winning_bars;
  double initial_capital = 0.0;
  double trading_days = 0.0;
  double bar_annualization = 0.0;
  std::int64_t first_timestamp_ns = 0;
  std::int64_t last_timestamp_ns = 0;
  double last_equity = 0.0;
  double peak_equity = 0.0;
  // Per-bar statistics.
  double max_drawdown = 0.0;
  double drawdown_sum = 0.0;
  std::uint64_t drawdown_count = 0;
  ReturnStatistics per_bar;
  std::uint64_t closed_day_count = 0;
  ReturnStatistics daily;
  // Drawdown duration in closed days.
  std::int64_t drawdown_run_current = 0;
  std::int64_t drawdown_run_longest = 0;
  std::int64_t drawdown_run_sum = 0;
  std::int64_t drawdown_run_count = 0;
  std::int64_t trade_count = 0;
  double max_initial_margin = 0.0;
  double max_maintenance_margin = 0.0;
};

// The finished figures, each declared once as (type, output key), in output order.
// clang-format off
#define CORVANE_SCORE_METRICS(X)              \
  X(double, score_initial_capital)            \
  X(double, score_final_equity)               \
  X(double, score_total_return_pct)           \
  X(double, score_cagr_pct)                   \
  X(double, score_sharpe)                     \
  X(double, score_sortino)                    \
  X(double, score_calmar)                     \
  X(double, score_omega)                      \
  X(double, score_max_drawdown_pct)           \
  X(double, score_avg_drawdown_pct)           \
  X(std::int64_t, score_max_dd_duration_days) \
  X(std::int64_t, score_avg_dd_duration_days) \
  X(double, score_profit_factor)              \
  X(double, score_long_hitrate_pct)           \
  X(double, score_short_hitrate_pct)          \
  X(double, score_avg_win_pct)                \
  X(double, score_avg_loss_pct)               \
  X(double, score_expectancy_pct)             \
  X(std::int64_t, score_num_trades)           \
  X(double, score_max_initial_margin)         \
  X(double, score_max_maintenance_margin)
// clang-format on

#define CORVANE_DECLARE_SCORE_FIGURE(T, name) T name;
struct ScoreMetrics {
  CORVANE_SCORE_METRICS(CORVANE_DECLARE_SCORE_FIGURE)
};
#undef CORVANE_DECLARE_SCORE_FIGURE

// A fresh score for a run over `symbol_count` symbols whose window spans the two timestamps.
std::expected<ScalarScore, const char*> scalar_score_begin(std::size_t symbol_count, std::int64_t trading_days,
                                                           std::int64_t first_timestamp_ns,
                                                           std::int64_t last_timestamp_ns, double initial_capital,
                                                           double bar_annualization);

// Folds bar `bar` of the session's window (equity, margins and positions after the bar) into the score.
// Allocates nothing.
std::expected<void, const char*> scalar_score_observe(ScalarScore& score, const engine::FullSession& session,
                                                      std::uint64_t bar, double equity, double initial_margin,
                                                      double maintenance_margin, std::span<const double> positions);

// Folds the current day's last equity into the daily statistics.
void scalar_score_close_day(ScalarScore& score);

// Closes the last day and any open drawdown period and computes the figures.
ScoreMetrics scalar_score_finish(ScalarScore& score);

}  // namespace corvane::reactive
