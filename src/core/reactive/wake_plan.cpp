/*
 * Checks the plans a strategy hands back against the prepared market and writes the checked values
 * into native plans. validate_wake_plan first clears both timers, bounds next_bar, and resolves a
 * timestamp timer to a bar through find_timestamp_bar. It then checks each row list into the
 * plan's own vectors and stops at the first failing rule with a value error. find_timestamp_bar
 * records on the market whether its timestamps are sorted, so later searches can bisect.
 * check_block_stop_bar bounds a block's stop bar on its own.
 */
#include "reactive/wake_plan.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::reactive {

namespace {

// Row rules, each message read as "{label} {rule}".
constexpr const char* kRuleSymbolOutside = "symbol_id is outside the prepared market";
constexpr const char* kRuleLevelNotFinite = "level must be finite";
constexpr const char* kRuleDirection = "direction must be -1, 0, or 1";

constexpr const char* kLabelPriceCross = "price-cross";
constexpr const char* kLabelPositionThreshold = "position-threshold";
constexpr const char* kLabelEquityThreshold = "equity-threshold";
constexpr const char* kLabelMarginThreshold = "margin-threshold";

// Joins label and rule with one space, e.g. "price-cross level must be finite", already wrapped
// for a direct return.
std::unexpected<domain::Error> row_error(const char* label, const char* rule) {
  std::string message(label);
  message += ' ';
  message += rule;
  return std::unexpected(domain::value_error(std::move(message)));
}

// Codes -1, 0 and 1 cast straight onto CrossDirection's values; anything else, such as 2, is
// refused.
std::optional<CrossDirection> cross_direction(std::int64_t code) {
  if (code < -1 || code > 1) return std::nullopt;
  return static_cast<CrossDirection>(code);
}

// `out` is cleared rather than replaced so the plan's vector keeps its storage; on a failing row
// the rows already checked stay in it.
std::expected<void, domain::Error> check_symbol_rows(const std::vector<SymbolRowWire>& rows, const char* label,
                                                     std::uint64_t n_symbols, std::vector<SymbolThreshold>& out) {
  out.clear();
  for (const auto& [symbol_id, level, direction_code] : rows) {
    // The sign test comes first, so a negative id is refused before its unsigned cast; with 3
    // symbols, ids 0..2 pass and 3 fails.
    if (symbol_id < 0 || static_cast<std::uint64_t>(symbol_id) >= n_symbols) {
      return row_error(label, kRuleSymbolOutside);
    }
    if (!std::isfinite(level)) return row_error(label, kRuleLevelNotFinite);
    const std::optional<CrossDirection> direction = cross_direction(direction_code);
    if (!direction) return row_error(label, kRuleDirection);
    out.push_back({static_cast<std::uint64_t>(symbol_id), level, *direction});
  }
  return {};
}

std::expected<void, domain::Error> check_equity_rows(const std::vector<EquityRowWire>& rows,
                                                     std::vector<EquityThreshold>& out) {
  out.clear();
  for (const auto& [level, direction_code] : rows) {
    if (!std::isfinite(level)) return row_error(kLabelEquityThreshold, kRuleLevelNotFinite);
    const std::optional<CrossDirection> direction = cross_direction(direction_code);
    if (!direction) return row_error(kLabelEquityThreshold, kRuleDirection);
    out.push_back({level, *direction});
  }
  return {};
}

std::expected<void, domain::Error> check_margin_rows(const std::vector<MarginRowWire>& rows,
                                                     std::vector<MarginThreshold>& out) {
  out.clear();
  for (const auto& [metric, level, direction_code] : rows) {
    // A bad metric and a non-finite level share one unlabelled message; metrics 0..2 are exactly
    // MarginMetric's values.
    if (metric < 0 || metric > 2 || !std::isfinite(level)) {
      return std::unexpected(domain::value_error(kMarginThresholdInvalid));
    }
    const std::optional<CrossDirection> direction = cross_direction(direction_code);
    if (!direction) return row_error(kLabelMarginThreshold, kRuleDirection);
    out.push_back({static_cast<MarginMetric>(metric), level, *direction});
  }
  return {};
}

}  // namespace

std::string plan_missing_key_message(const char* key) {
  std::string message("reactive plan is missing ");
  message += key;
  return message;
}

std::expected<std::uint64_t, const char*> find_timestamp_bar(WakePlanMarket& market, std::int64_t timestamp_ns,
                                                             std::uint64_t callback_bar) {
  const std::vector<std::int64_t>& timestamps = market.tape->timestamps_ns;
  // The whole tape is tested for order once per WakePlanMarket; every later call reuses the stored
  // answer.
  if (market.timestamp_order == TimestampOrder::Unknown) {
    market.timestamp_order = std::is_sorted(timestamps.begin(), timestamps.end()) ? TimestampOrder::NonDecreasing
                                                                                  : TimestampOrder::Unordered;
  }
  const auto begin = timestamps.begin();
  const auto end = timestamps.end();
  // Bars after the callback start at callback_bar + 1, clamped to the tape size so a callback at
  // the last bar leaves an empty later range.
  const auto after = begin + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(callback_bar + 1, timestamps.size()));
  if (market.timestamp_order == TimestampOrder::NonDecreasing) {
    const auto found = std::lower_bound(after, end, timestamp_ns);
    if (found != end && *found == timestamp_ns) return static_cast<std::uint64_t>(found - begin);
    // The earlier range is searched only after a miss, to pick the message. With timestamps [10,
    // 20, 20, 30] and callback_bar 1, 20 resolves to bar 2, while 10 is reported as not after.
    const auto earlier = std::lower_bound(begin, after, timestamp_ns);
    if (earlier != after && *earlier == timestamp_ns) return std::unexpected(kWakeTimestampNotAfter);
    return std::unexpected(kWakeTimestampUnmatched);
  }
  // On an unordered tape the first matching bar after the callback bar wins, found by a linear
  // scan.
  const auto found = std::find(after, end, timestamp_ns);
  if (found != end) return static_cast<std::uint64_t>(found - begin);
  if (std::find(begin, after, timestamp_ns) != after) return std::unexpected(kWakeTimestampNotAfter);
  return std::unexpected(kWakeTimestampUnmatched);
}

std::expected<void, domain::Error> validate_wake_plan(WakePlanMarket& market, const WakeWire& wire,
                                                      std::uint64_t callback_bar, WakePlan& plan) {
  const std::uint64_t n_bars = market.tape->n_bars;
  // Both timers are reset first, so a field absent from the wire leaves no timer from the previous
  // plan.
  plan.next_bar.reset();
  plan.timestamp_bar.reset();
  if (wire.next_bar) {
    if (*wire.next_bar < 0) return std::unexpected(domain::value_error(kWakeNextBarNegative));
    const auto next_bar = static_cast<std::uint64_t>(*wire.next_bar);
    // With callback_bar 5 and 10 bars, next_bar 6 through 9 is accepted; 5 and 10 are refused.
    if (!(callback_bar < next_bar && next_bar < n_bars)) {
      return std::unexpected(domain::value_error(kWakeNextBarOutside));
    }
    plan.next_bar = next_bar;
  }
  if (wire.next_timestamp_ns) {
    auto bar = find_timestamp_bar(market, *wire.next_timestamp_ns, callback_bar);
    if (!bar) return std::unexpected(domain::value_error(bar.error()));
    plan.timestamp_bar = *bar;
  }
  const std::uint64_t n_symbols = market.tape->n_symbols;
  if (auto checked = check_symbol_rows(wire.price_crosses, kLabelPriceCross, n_symbols, plan.price_crosses); !checked) {
    return checked;
  }
  if (auto checked =
          check_symbol_rows(wire.position_thresholds, kLabelPositionThreshold, n_symbols, plan.position_thresholds);
      !checked) {
    return checked;
  }
  if (auto checked = check_equity_rows(wire.equity_thresholds, plan.equity_thresholds); !checked) return checked;
  if (auto checked = check_margin_rows(wire.margin_thresholds, plan.margin_thresholds); !checked) return checked;
  // The four event flags are copied without any check.
  plan.on_fill = wire.on_fill;
  plan.on_order_event = wire.on_order_event;
  plan.on_liquidation = wire.on_liquidation;
  plan.on_funding = wire.on_funding;
  return {};
}

std::expected<std::uint64_t, domain::Error> check_block_stop_bar(std::int64_t stop_bar, std::uint64_t start_bar,
                                                                 std::uint64_t max_stop_bar) {
  // stop_bar is an exclusive end, so it must exceed start_bar to cover at least one bar. With
  // start_bar 4 and max_stop_bar 10, 5 through 10 pass.
  if (stop_bar < 0 || static_cast<std::uint64_t>(stop_bar) <= start_bar ||
      static_cast<std::uint64_t>(stop_bar) > max_stop_bar) {
    return std::unexpected(domain::value_error("block stop_bar must satisfy " + std::to_string(start_bar) +
                                               " < stop_bar <= " + std::to_string(max_stop_bar)));
  }
  return static_cast<std::uint64_t>(stop_bar);
}

}  // namespace corvane::reactive
