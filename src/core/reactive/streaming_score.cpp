/*
 * Folds each stepped bar's equity, margins and positions into a fixed-size score and turns it into
 * the finished figures. scalar_score_begin validates the settings and sizes the per-symbol
 * vectors, scalar_score_observe is called once per bar in order, and scalar_score_finish is called
 * once at the end. Returns are gathered at two scales: per bar in every observe, and per UTC day
 * when observe sees the day change or finish closes the last day. Counters saturate instead of
 * wrapping.
 */
#include "reactive/streaming_score.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::reactive {

namespace {

// Saturating increment: a counter at its maximum stays there.
void add_one(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

void add_one(std::int64_t& counter) {
  if (counter != std::numeric_limits<std::int64_t>::max()) ++counter;
}

// On signed overflow the sum is pinned at the maximum rather than left wrapped.
void add_saturating(std::int64_t& sum, std::int64_t value) {
  if (__builtin_add_overflow(sum, value, &sum)) sum = std::numeric_limits<std::int64_t>::max();
}

// The larger of `current` and `value`; a NaN value never replaces the current one.
double keep_larger(double current, double value) { return value > current ? value : current; }

// One return into the running statistics. The new mean is taken before M2 grows, whose second factor
// uses the old mean.
void fold_return(ReturnStatistics& stats, double r) {
  // Welford update. Example: returns 0.1 then 0.3 give mean 0.1 and m2 0, then mean 0.2 and m2
  // 0.02, which is the sample variance over n-1 = 1. A zero return moves the mean and the count
  // but is neither a win nor a loss.
  add_one(stats.return_count);
  const double old_mean = stats.mean;
  const double new_mean = old_mean + (r - old_mean) / static_cast<double>(stats.return_count);
  stats.mean = new_mean;
  stats.m2 += (r - new_mean) * (r - old_mean);
  if (r > 0.0) {
    stats.positive_sum += r;
    stats.win_sum += r;
    add_one(stats.win_count);
  } else if (r < 0.0) {
    stats.negative_magnitude_sum += -r;
    stats.loss_sum += r;
    add_one(stats.loss_count);
    stats.downside_sum_squares += r * r;
    add_one(stats.downside_count);
  }
}

// Ends an open run of closed days spent below the daily peak. Its length updates the longest and
// the sum, and it counts once. A zero-length run is ignored.
void end_drawdown_run(ScalarScore& score) {
  if (score.drawdown_run_current <= 0) return;
  score.drawdown_run_longest = std::max(score.drawdown_run_longest, score.drawdown_run_current);
  add_saturating(score.drawdown_run_sum, score.drawdown_run_current);
  add_one(score.drawdown_run_count);
  score.drawdown_run_current = 0;
}

// Floor division toward minus infinity.
std::int64_t day_of(std::int64_t timestamp_ns) {
  // Integer division truncates toward zero, so a negative remainder steps the day down. Example:
  // -1 ns gives 0 with remainder -1, then day -1.
  std::int64_t day = timestamp_ns / kNanosecondsPerDay;
  if (timestamp_ns % kNanosecondsPerDay < 0) --day;
  return day;
}

double cagr_of(const ScalarScore& score, double span_days, double total_return) {
  // A span shorter than a day is not annualized: the plain total return is used. A zero span gives
  // 0.
  if (span_days > 0.0 && span_days < 1.0) return total_return;
  if (span_days <= 0.0) return 0.0;
  if (!score.first_equity.has_value() || !(*score.first_equity > 0.0)) return -1.0;
  const double growth = score.last_equity / *score.first_equity;
  if (!(growth > 0.0)) return -1.0;
  // Growth is taken from the first observed equity, not the initial capital, over years of 365.25
  // days. Example: growth 1.21 over 730.5 days gives exponent ln 1.1, so CAGR 0.1. The exponent is
  // clamped to [-50, 50], and NaN maps to -50 so expm1 stays finite.
  double exponent = std::log(growth) / (span_days / 365.25);
  exponent = std::isnan(exponent) ? -50.0 : std::min(50.0, std::max(-50.0, exponent));
  return std::expm1(exponent);
}

// Percentage of held bars that were winners. A symbol never held scores 0.
double hit_rate(std::int64_t winning, std::int64_t bars) {
  return bars >= 1 ? static_cast<double>(winning) / static_cast<double>(bars) * 100.0 : 0.0;
}

}  // namespace

std::expected<ScalarScore, const char*> scalar_score_begin(std::size_t symbol_count, std::int64_t trading_days,
                                                           std::int64_t first_timestamp_ns,
                                                           std::int64_t last_timestamp_ns, double initial_capital,
                                                           double bar_annualization) {
  // Every check happens before any state exists. Trading days must be positive, because finish
  // uses them as the daily annualization factor.
  if (!std::isfinite(initial_capital) || !(initial_capital > 0.0)) return std::unexpected(kScoreInvalidCapital);
  const double days = static_cast<double>(trading_days);
  if (!std::isfinite(bar_annualization) || !(bar_annualization > 0.0) || !(days > 0.0)) {
    return std::unexpected(kScoreInvalidAnnualization);
  }
  if (last_timestamp_ns < first_timestamp_ns) return std::unexpected(kScoreNonMonotonicTimestamps);
  ScalarScore score;
  // Every per-symbol vector has symbol_count entries, and observe rejects positions of any other
  // length.
  score.previous_positions.assign(symbol_count, 0.0);
  score.long_bars.assign(symbol_count, 0);
  score.short_bars.assign(symbol_count, 0);
  score.long_winning_bars.assign(symbol_count, 0);
  score.short_winning_bars.assign(symbol_count, 0);
  score.initial_capital = initial_capital;
  score.trading_days = days;
  score.bar_annualization = bar_annualization;
  score.first_timestamp_ns = first_timestamp_ns;
  score.last_timestamp_ns = last_timestamp_ns;
  // With no bars observed, final equity equals the capital and the total return is 0.
  score.last_equity = initial_capital;
  // Starting the peak at minus infinity makes the first observed equity the peak.
  score.peak_equity = -std::numeric_limits<double>::infinity();
  // Trades start at the symbol count. Later ones are counted as position changes in observe.
  score.trade_count = static_cast<std::int64_t>(symbol_count);
  return score;
}

std::expected<void, const char*> scalar_score_observe(ScalarScore& score, const engine::FullSession& session,
                                                      std::uint64_t bar, double equity, double initial_margin,
                                                      double maintenance_margin, std::span<const double> positions) {
  const std::uint64_t bar_count = session.end_bar - session.start_bar;
  const std::uint64_t tape_bar = session.start_bar + bar;
  // `bar` is relative to the window start. Both the window length and the market's timestamp count
  // bound it.
  if (bar >= bar_count || tape_bar >= session.market->timestamps_ns.size()) {
    return std::unexpected(kScoreBarOutsideMarket);
  }
  // All validation precedes the first mutation, so a failed call leaves the score unchanged.
  if (!std::isfinite(initial_margin) || !std::isfinite(maintenance_margin) || !std::isfinite(equity) ||
      positions.size() != score.previous_positions.size()) {
    return std::unexpected(kScoreInvalidAccounting);
  }
  const std::int64_t timestamp_ns = session.market->timestamps_ns[tape_bar];
  for (double position : positions) {
    if (!std::isfinite(position)) return std::unexpected(kScoreInvalidAccounting);
  }

  if (!score.first_equity.has_value()) score.first_equity = equity;

  // The first bar of a run counts a zero return.
  double r = 0.0;
  // A zero previous equity also yields a zero return. A non-finite return, for example from
  // overflow, is left out of the per-bar statistics entirely.
  if (score.previous_equity.has_value() && *score.previous_equity != 0.0) r = equity / *score.previous_equity - 1.0;
  if (std::isfinite(r)) fold_return(score.per_bar, r);

  score.peak_equity = keep_larger(score.peak_equity, equity);
  // Fractional drawdown from the running peak. Example: peak 200, equity 150 gives 0.25. A zero
  // peak counts as no drawdown.
  const double drawdown = score.peak_equity == 0.0 ? 0.0 : (score.peak_equity - equity) / score.peak_equity;
  score.max_drawdown = keep_larger(score.max_drawdown, drawdown);
  if (drawdown > 0.0) {
    score.drawdown_sum += drawdown;
    add_one(score.drawdown_count);
  }

  for (std::size_t i = 0; i < positions.size(); ++i) {
    const double p = positions[i];
    // Changes are counted only once more than one return has been folded. This skips the first
    // bar, whose previous positions are the zeros from begin. A long or short bar wins when the
    // bar's return r is positive.
    if (score.per_bar.return_count > 1 && p != score.previous_positions[i]) add_one(score.trade_count);
    if (p > 0.0) {
      add_one(score.long_bars[i]);
      if (r > 0.0) add_one(score.long_winning_bars[i]);
    } else if (p < 0.0) {
      add_one(score.short_bars[i]);
      if (r > 0.0) add_one(score.short_winning_bars[i]);
    }
    score.previous_positions[i] = p;
  }

  score.previous_equity = equity;
  score.last_equity = equity;
  score.max_initial_margin = keep_larger(score.max_initial_margin, initial_margin);
  score.max_maintenance_margin = keep_larger(score.max_maintenance_margin, maintenance_margin);

  const std::int64_t day = day_of(timestamp_ns);
  // The finished day is closed before day_end_equity is overwritten, so its closing equity is that
  // of its last bar.
  if (score.current_day.has_value() && *score.current_day != day) scalar_score_close_day(score);
  score.current_day = day;
  score.day_end_equity = equity;
  return {};
}

void scalar_score_close_day(ScalarScore& score) {
  // A score that has never observed a bar has no day to close.
  if (!score.day_end_equity.has_value()) return;
  const double a = *score.day_end_equity;
  // The first closed day only sets the reference. Daily returns start from the second close, and a
  // zero reference gives a 0 return.
  if (score.previous_day_end_equity.has_value()) {
    const double v = *score.previous_day_end_equity;
    const double q = v == 0.0 ? 0.0 : (a - v) / v;
    if (std::isfinite(q)) fold_return(score.daily, q);
  }
  score.previous_day_end_equity = a;
  add_one(score.closed_day_count);
  // A day below the running daily peak lengthens the drawdown run by one day. A day at or above
  // the peak ends the run.
  score.daily_peak = score.daily_peak.has_value() ? keep_larger(*score.daily_peak, a) : a;
  if (a != *score.daily_peak) {
    add_one(score.drawdown_run_current);
  } else {
    end_drawdown_run(score);
  }
}

ScoreMetrics scalar_score_finish(ScalarScore& score) {
  // Closing here counts the last day. Example: bars spread over two UTC days get one close in
  // observe and one here, so two closed days select the daily statistics, which then hold a single
  // return and yield a Sharpe of 0.
  scalar_score_close_day(score);
  end_drawdown_run(score);

  const bool daily = score.closed_day_count >= 2;
  const ReturnStatistics& s = daily ? score.daily : score.per_bar;
  const double annualization = daily ? score.trading_days : score.bar_annualization;

  const double downside =
      s.downside_count > 0 ? std::sqrt(s.downside_sum_squares / static_cast<double>(s.downside_count)) : 0.0;
  // Sample deviation with n-1. A non-positive m2, including a negative one from rounding, forces
  // it to 0, and Sharpe is then 0.
  double deviation = s.return_count > 1 ? std::sqrt(s.m2 / static_cast<double>(s.return_count - 1)) : 0.0;
  if (s.m2 <= 0.0) deviation = 0.0;
  const double sharpe = deviation > 0.0 ? std::sqrt(annualization) * (s.mean / deviation) : 0.0;
  double sortino = 0.0;
  // The downside is the root mean square of negative returns only. With no losses and a positive
  // mean, Sortino is infinite.
  if (downside > 0.0) {
    sortino = (s.mean / downside) * std::sqrt(annualization);
  } else if (s.mean > 0.0) {
    sortino = std::numeric_limits<double>::infinity();
  }

  // The window's timestamps are ordered (checked at begin), so their difference fits in 64 unsigned bits.
  const std::uint64_t span_ns =
      static_cast<std::uint64_t>(score.last_timestamp_ns) - static_cast<std::uint64_t>(score.first_timestamp_ns);
  const double span_days = static_cast<double>(span_ns) / static_cast<double>(kNanosecondsPerDay);
  const double total_return = (score.last_equity - score.initial_capital) / score.initial_capital;
  const double cagr = cagr_of(score, span_days, total_return);
  const double calmar = score.max_drawdown > 0.0 ? cagr / score.max_drawdown : 0.0;
  // With no negative returns, omega and hence the profit factor are infinite even when there were
  // no gains either.
  const double omega = s.negative_magnitude_sum > 0.0 ? s.positive_sum / s.negative_magnitude_sum
                                                      : std::numeric_limits<double>::infinity();

  double long_sum = 0.0;
  double short_sum = 0.0;
  for (std::size_t i = 0; i < score.long_bars.size(); ++i) {
    long_sum += hit_rate(score.long_winning_bars[i], score.long_bars[i]);
    short_sum += hit_rate(score.short_winning_bars[i], score.short_bars[i]);
  }
  // Hit rates are averaged over all symbols, held or not. An empty symbol list divides by 1
  // instead of 0.
  const double symbols = score.long_bars.empty() ? 1.0 : static_cast<double>(score.long_bars.size());
  const double long_hit = long_sum / symbols;
  const double short_hit = short_sum / symbols;
  const double avg_win = s.win_count > 0 ? s.win_sum / static_cast<double>(s.win_count) * 100.0 : 0.0;
  // avg_loss is negative, since loss_sum adds the signed losing returns.
  const double avg_loss = s.loss_count > 0 ? s.loss_sum / static_cast<double>(s.loss_count) * 100.0 : 0.0;
  // The win probability is the mean of the long and short hit rates as a fraction. Example: 60 and
  // 40 give 0.5, so expectancy is the midpoint of avg_win and avg_loss.
  const double w = (long_hit + short_hit) / 200.0;

  return ScoreMetrics{
      .score_initial_capital = score.initial_capital,
      .score_final_equity = score.last_equity,
      .score_total_return_pct = total_return * 100.0,
      .score_cagr_pct = cagr * 100.0,
      .score_sharpe = sharpe,
      .score_sortino = sortino,
      .score_calmar = calmar,
      .score_omega = omega,
      .score_max_drawdown_pct = score.max_drawdown * 100.0,
      .score_avg_drawdown_pct =
          score.drawdown_count > 0 ? score.drawdown_sum / static_cast<double>(score.drawdown_count) * 100.0 : 0.0,
      .score_max_dd_duration_days = score.drawdown_run_longest,
      .score_avg_dd_duration_days =
          score.drawdown_run_count >= 1 ? score.drawdown_run_sum / score.drawdown_run_count : 0,
      .score_profit_factor = omega,
      .score_long_hitrate_pct = long_hit,
      .score_short_hitrate_pct = short_hit,
      .score_avg_win_pct = avg_win,
      .score_avg_loss_pct = avg_loss,
      .score_expectancy_pct = avg_loss * (1.0 - w) + w * avg_win,
      .score_num_trades = score.trade_count,
      .score_max_initial_margin = score.max_initial_margin,
      .score_max_maintenance_margin = score.max_maintenance_margin,
  };
}

}  // namespace corvane::reactive
