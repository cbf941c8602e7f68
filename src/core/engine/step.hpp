#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "engine/session.hpp"
#include "engine/step_codes.hpp"
#include "engine/step_rows.hpp"

namespace corvane::engine {

// What one bar step did.
struct StepOutcome {
  std::vector<double> positions;        // after the bar, when mask bit 1 is set
  std::vector<FillRow> fills;           // materialised rows with mask bit 2
  std::vector<EventRow> events;         // materialised rows with mask bit 4
  std::vector<OrderRow> active_orders;  // materialised rows with mask bit 8
  double equity;
  double fee;
  double turnover;
  double funding;
  double initial_margin;
  double maintenance_margin;
  std::int64_t liquidation_bar;
  std::uint64_t liquidation_reason;
  std::uint64_t rejected_count;
  std::uint64_t canceled_count;
  std::uint64_t fill_count;
  std::uint64_t event_count;
  std::uint64_t replaced_count;
  bool liquidated;
};

inline constexpr const char* kStepClock = "FullReactiveSessionCore.step must be called once per consecutive bar";
inline constexpr const char* kCommandBufferShape = "full command buffers do not match command count";
inline constexpr const char* kStepInterrupted =
    "full session was left part-way through a failed bar step; reset it before stepping again";

// Advances the session by window bar `bar`: marks, tests, charges funding, expires, applies the bar's
// commands (16 codes, 3 values and one expiry per command), matches, books and tests again. `columns`
// belongs to the caller and holds this bar's rows afterwards. A failure after the clock and shape
// checks leaves the session refusing further steps until it is reset.
std::expected<StepOutcome, domain::DomainError> step_bar(FullSession& session, std::uint64_t bar,
                                                         std::span<const std::int64_t> command_codes,
                                                         std::span<const double> command_values,
                                                         std::span<const std::int64_t> command_expiry,
                                                         std::uint64_t command_count, std::uint8_t output_mask,
                                                         bool materialize_rows, StepColumns& columns);

// step_bar for a caller that keeps one outcome across bars: every scalar of `outcome` is written, its
// positions only when mask bit 1 is set and its rows only when materialize_rows is set (the others
// keep what they held). `columns_hold_rows` false skips emptying the columns, for a caller whose
// columns are empty because no step since they were last emptied has asked for rows.
std::expected<void, domain::DomainError> step_bar_into(FullSession& session, std::uint64_t bar,
                                                       std::span<const std::int64_t> command_codes,
                                                       std::span<const double> command_values,
                                                       std::span<const std::int64_t> command_expiry,
                                                       std::uint64_t command_count, std::uint8_t output_mask,
                                                       bool materialize_rows, StepColumns& columns,
                                                       bool columns_hold_rows, StepOutcome& outcome);

// step_bar_into with the bar's typed commands, applied as their 16-column rows would be, without
// building the rows.
std::expected<void, domain::DomainError> step_bar_typed_into(FullSession& session, std::uint64_t bar,
                                                             std::span<const domain::TypedCommand> commands,
                                                             std::uint8_t output_mask, bool materialize_rows,
                                                             StepColumns& columns, bool columns_hold_rows,
                                                             StepOutcome& outcome);

// Whether the `n` volumes of one bar pass the liquidity reset's check. The quiet-bar test makes it on
// every bar without working orders, so it is defined here to be inlined.
inline bool volumes_reset_cleanly(const double* volumes, std::uint64_t n) {
  for (std::uint64_t s = 0; s < n; ++s) {
    if (!(std::isfinite(volumes[s]) && volumes[s] >= 0.0)) {
      return false;
    }
  }
  return true;
}

// volumes_reset_cleanly over every symbol's volume at window bar `bar`.
inline bool volumes_reset_cleanly(const FullSession& session, std::uint64_t bar) {
  const FullMarketTape& market = *session.market;
  return volumes_reset_cleanly(market.volumes.data() + market_index(session, bar, 0), market.n_symbols);
}

// What an active order waits for. A miss changes nothing of an order that waits at a level: a limit,
// or a stop_limit triggered under the next-open contract, waits at its price for a fall when it
// buys; a stop at its trigger for a rise when it buys. An ioc or fok order (a miss cancels it), a
// market order, a stop_market held triggered under the next-open contract (a miss clears its flag)
// and a type matching refuses act on any bar. The side and prices are not checked: matching refuses
// an order with a bad one on every bar and leaves it as it is, so a bar that misses whatever level
// such an order yields changes nothing either.
enum class OrderWait : std::uint8_t { any_bar, at_price, at_trigger };

inline OrderWait order_wait(const OrderRecord& order, bool next_open) {
  using domain::OrderType;
  using domain::TimeInForce;
  const OrderType type = order.order_type;
  const TimeInForce tif = order.tif;
  const bool held_triggered = next_open && order.state == OrderState::triggered;
  if (tif == TimeInForce::ioc || tif == TimeInForce::fok || type == OrderType::market || type > OrderType::stop_limit ||
      (type == OrderType::stop_market && held_triggered)) {
    return OrderWait::any_bar;
  }
  return type == OrderType::limit || held_triggered ? OrderWait::at_price : OrderWait::at_trigger;
}

// Whether the order, waiting at `wait`, waits for a fall (else for a rise).
inline bool waits_for_fall(const OrderRecord& order, OrderWait wait) {
  return (order.side == domain::OrderSide::buy) == (wait == OrderWait::at_price);
}

// Whether a bar leaves an active order exactly as matching it would, so that the matching loop may
// step over it: the order waits at a level that the bar of its symbol (`opens`, `highs` and `lows`
// are indexed by symbol) stays strictly beyond, open included. The order_wait rule, with the shapes
// the loop meets most (a limit, a stop_market) classified first: it runs on every active order of
// every bar that matches.
inline bool bar_misses_order(const OrderRecord& order, const double* opens, const double* highs, const double* lows,
                             bool next_open) {
  using domain::OrderSide;
  using domain::OrderType;
  using domain::TimeInForce;
  const TimeInForce tif = order.tif;
  if (tif == TimeInForce::ioc || tif == TimeInForce::fok) {
    return false;
  }
  // Each case reads only what its shape needs, and tests its own direction: the loop spends its time
  // in the first two.
  const std::uint32_t s = order.symbol;
  const OrderType type = order.order_type;
  if (type == OrderType::limit) {
    return order.side == OrderSide::buy ? std::min(opens[s], lows[s]) > order.price
                                        : std::max(opens[s], highs[s]) < order.price;
  }
  if (type == OrderType::stop_market) {
    if (next_open && order.state == OrderState::triggered) {
      return false;  // held triggered: a miss clears its flag
    }
    return order.side == OrderSide::buy ? std::max(opens[s], highs[s]) < order.trigger_price
                                        : std::min(opens[s], lows[s]) > order.trigger_price;
  }
  if (type == OrderType::stop_limit) {
    const bool held_triggered = next_open && order.state == OrderState::triggered;
    const double level = held_triggered ? order.price : order.trigger_price;
    return (order.side == OrderSide::buy) == held_triggered ? std::min(opens[s], lows[s]) > level
                                                            : std::max(opens[s], highs[s]) < level;
  }
  return false;  // a market order, or a type matching refuses: it acts on any bar
}

// Whether bar `bar`, stepped without commands, takes the quiet path once its liquidation tests pass:
// the step's own test, for the typed run's quiet stretch. Like the step, it may put the quiet book's
// next try off; asking again about the same bar changes nothing further.
bool quiet_bar_ahead(FullSession& session, std::uint64_t bar);

// step_bar over the session's own columns with materialised rows; the columns keep this bar's rows.
std::expected<StepOutcome, domain::DomainError> step_bar_with_columns(FullSession& session, std::uint64_t bar,
                                                                      std::span<const std::int64_t> command_codes,
                                                                      std::span<const double> command_values,
                                                                      std::span<const std::int64_t> command_expiry,
                                                                      std::uint64_t command_count,
                                                                      std::uint8_t output_mask);

}  // namespace corvane::engine
