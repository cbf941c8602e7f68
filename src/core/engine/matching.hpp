#pragma once

#include <cmath>
#include <cstdint>

#include "domain/commands.hpp"

namespace corvane::engine {

// One working order as matching sees it. Codes outside the type and side tables (a record keeps a
// row's codes as they came) make the order one that matching refuses.
struct MatchView {
  domain::OrderType order_type;
  double price;          // limit price
  double trigger_price;  // stop trigger price
  domain::OrderSide side;
  bool triggered;  // stored flag; only a stop_limit under the next-open contract reads it
};

// The order's symbol at the current bar.
struct BarQuote {
  double open;
  double high;
  double low;
  double close;
  double volume;
};

// Why an order filled (or, for 11 and 12, why a triggered stop_limit did not). The codes are the
// values of the fill rows' reason column.
enum class BarFillReason : std::uint64_t {
  none = 0,
  market_at_close = 1,              // next-bar-close contract
  market_at_open = 2,               // next-open contract
  limit_touched = 3,                // at the limit price
  limit_at_open = 4,                // limit marketable at the open
  stop_market_touched = 5,          // next-bar-close contract, at the trigger price
  stop_market_inside_bar = 6,       // next-open contract, at the trigger price
  stop_market_gap_at_open = 7,      // gapped through the trigger, at the open
  stop_limit_same_bar = 8,          // next-bar-close contract, trigger and limit in one bar
  stop_limit_at_open = 9,           // triggered and limit marketable at the open
  stop_limit_gap_then_limit = 10,   // gap trigger at the open, limit touched later
  stop_limit_limit_untouched = 11,  // triggered, no fill
  stop_limit_held_ambiguous = 12,   // triggered inside the bar with the limit also touched: no fill
};

// Ambiguity flags of a stop_limit whose trigger and limit were both touched within one bar.
inline constexpr std::uint64_t kAmbiguityNone = 0;
inline constexpr std::uint64_t kAmbiguityFilled = 1;  // filled anyway (next-bar-close contract)
inline constexpr std::uint64_t kAmbiguityHeld = 2;    // held for the next bar (next-open contract)

// Event contract codes understood by matching.
inline constexpr std::uint64_t kEventContractNextBarClose = 2;
inline constexpr std::uint64_t kEventContractNextOpen = 3;

struct MatchOutcome {
  bool filled;
  double price;  // fill reference price; 0 when not filled
  BarFillReason reason;
  std::uint64_t ambiguity;
  bool triggered;  // the flag the order carries from now on, filled or not
  bool taker;      // market-like fill: the only kind that pays slippage
};

// The matching rules, defined here so that the per-order call in the step's matching loop is
// inlined: the step calls them once per active order per bar.
namespace matching_detail {

inline constexpr MatchOutcome no_fill(bool triggered) noexcept {
  return {false, 0.0, BarFillReason::none, kAmbiguityNone, triggered, false};
}

inline constexpr MatchOutcome fill(double price, BarFillReason reason, bool triggered, bool taker) noexcept {
  return {true, price, reason, kAmbiguityNone, triggered, taker};
}

inline constexpr MatchOutcome held(BarFillReason reason, std::uint64_t ambiguity) noexcept {
  return {false, 0.0, reason, ambiguity, true, false};
}

inline bool is_valid(const MatchView& view, const BarQuote& bar) noexcept {
  return (view.side == domain::OrderSide::buy || view.side == domain::OrderSide::sell) &&
         view.order_type <= domain::OrderType::stop_limit && std::isfinite(view.price) &&
         std::isfinite(view.trigger_price) && std::isfinite(bar.open) && std::isfinite(bar.high) &&
         std::isfinite(bar.low) && std::isfinite(bar.close) && std::isfinite(bar.volume) && bar.volume >= 0.0;
}

// The touch tests of one order against one bar, written once for both sides: multiplying both
// operands by the side (an exact sign flip on finite values) turns every buy comparison into its
// sell mirror, e.g. a buy limit's `price >= low` into a sell limit's `high >= price`.
struct Touches {
  bool limit_at_open;  // the limit is marketable at the open
  bool limit_in_bar;   // the bar reaches the limit
  bool stop_at_open;   // the open is at or through the trigger
  bool stop_in_bar;    // the bar reaches the trigger
};

inline Touches touches(const MatchView& view, const BarQuote& bar) noexcept {
  const bool buy = view.side == domain::OrderSide::buy;
  const double s = buy ? 1.0 : -1.0;
  const double limit_extreme = buy ? bar.low : bar.high;
  const double stop_extreme = buy ? bar.high : bar.low;
  const double limit = s * view.price;
  const double trigger = s * view.trigger_price;
  return {limit >= s * bar.open, limit >= s * limit_extreme, s * bar.open >= trigger, s * stop_extreme >= trigger};
}

// Next-bar-close contract: the bar's range is tested as a whole, market orders take the close.
inline MatchOutcome match_next_bar_close(const MatchView& view, const BarQuote& bar, const Touches& t) noexcept {
  switch (view.order_type) {
    case domain::OrderType::market:
      return fill(bar.close, BarFillReason::market_at_close, view.triggered, true);
    case domain::OrderType::limit:
      return t.limit_in_bar ? fill(view.price, BarFillReason::limit_touched, view.triggered, false)
                            : no_fill(view.triggered);
    case domain::OrderType::stop_market:
      return t.stop_in_bar ? fill(view.trigger_price, BarFillReason::stop_market_touched, true, true)
                           : no_fill(view.triggered);
    default: {
      // The stored flag is neither read nor set: a stop_limit fills only when one bar shows both.
      if (!(t.stop_in_bar && t.limit_in_bar)) return no_fill(view.triggered);
      MatchOutcome out = fill(view.price, BarFillReason::stop_limit_same_bar, true, false);
      out.ambiguity = kAmbiguityFilled;
      return out;
    }
  }
}

// Next-open contract: the open is examined first, then the rest of the range.
inline MatchOutcome match_next_open(const MatchView& view, const BarQuote& bar, const Touches& t) noexcept {
  switch (view.order_type) {
    case domain::OrderType::market:
      return fill(bar.open, BarFillReason::market_at_open, view.triggered, true);
    case domain::OrderType::limit:
      if (t.limit_at_open) return fill(bar.open, BarFillReason::limit_at_open, view.triggered, false);
      if (t.limit_in_bar) return fill(view.price, BarFillReason::limit_touched, view.triggered, false);
      return no_fill(view.triggered);
    case domain::OrderType::stop_market:
      if (t.stop_at_open) return fill(bar.open, BarFillReason::stop_market_gap_at_open, true, true);
      if (t.stop_in_bar) return fill(view.trigger_price, BarFillReason::stop_market_inside_bar, true, true);
      return no_fill(false);
    default:
      break;
  }
  // stop_limit
  if (view.triggered) {
    if (t.limit_at_open) return fill(bar.open, BarFillReason::stop_limit_at_open, true, false);
    if (t.limit_in_bar) return fill(view.price, BarFillReason::limit_touched, true, false);
    return held(BarFillReason::stop_limit_limit_untouched, kAmbiguityNone);
  }
  if (!t.stop_in_bar) return no_fill(false);
  if (!t.stop_at_open) {
    // Triggered inside the bar: whether the limit came after the trigger is unknown, so hold it.
    return t.limit_in_bar ? held(BarFillReason::stop_limit_held_ambiguous, kAmbiguityHeld)
                          : held(BarFillReason::stop_limit_limit_untouched, kAmbiguityNone);
  }
  if (t.limit_at_open) return fill(bar.open, BarFillReason::stop_limit_at_open, true, false);
  if (t.limit_in_bar) return fill(view.price, BarFillReason::stop_limit_gap_then_limit, true, false);
  return held(BarFillReason::stop_limit_limit_untouched, kAmbiguityNone);
}

}  // namespace matching_detail

// Decides whether `view` fills in `bar`. Any contract code other than 2 is taken as 3.
// Pure and allocation-free: called once per active order per bar.
inline MatchOutcome match_order_on_bar(const MatchView& view, const BarQuote& bar,
                                       std::uint64_t event_contract_code) noexcept {
  using namespace matching_detail;
  if (!is_valid(view, bar)) return no_fill(view.triggered);
  const Touches t = touches(view, bar);
  return event_contract_code == kEventContractNextBarClose ? match_next_bar_close(view, bar, t)
                                                           : match_next_open(view, bar, t);
}

}  // namespace corvane::engine
