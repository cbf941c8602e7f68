#include "engine/matching.hpp"

#include <cmath>

namespace corvane::engine {

namespace {

constexpr std::uint64_t kMarket = 0;
constexpr std::uint64_t kLimit = 1;
constexpr std::uint64_t kStopMarket = 2;
constexpr std::uint64_t kStopLimit = 3;

constexpr MatchOutcome no_fill(bool triggered) noexcept {
  return {false, 0.0, BarFillReason::none, kAmbiguityNone, triggered, false};
}

constexpr MatchOutcome fill(double price, BarFillReason reason, bool triggered, bool taker) noexcept {
  return {true, price, reason, kAmbiguityNone, triggered, taker};
}

constexpr MatchOutcome held(BarFillReason reason, std::uint64_t ambiguity) noexcept {
  return {false, 0.0, reason, ambiguity, true, false};
}

bool is_valid(const MatchView& view, const BarQuote& bar) noexcept {
  return (view.side == 1 || view.side == -1) && view.order_type <= kStopLimit && std::isfinite(view.price) &&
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

Touches touches(const MatchView& view, const BarQuote& bar) noexcept {
  const bool buy = view.side == 1;
  const double s = buy ? 1.0 : -1.0;
  const double limit_extreme = buy ? bar.low : bar.high;
  const double stop_extreme = buy ? bar.high : bar.low;
  const double limit = s * view.price;
  const double trigger = s * view.trigger_price;
  return {limit >= s * bar.open, limit >= s * limit_extreme, s * bar.open >= trigger, s * stop_extreme >= trigger};
}

// Next-bar-close contract: the bar's range is tested as a whole, market orders take the close.
MatchOutcome match_next_bar_close(const MatchView& view, const BarQuote& bar, const Touches& t) noexcept {
  switch (view.order_type) {
    case kMarket:
      return fill(bar.close, BarFillReason::market_at_close, view.triggered, true);
    case kLimit:
      return t.limit_in_bar ? fill(view.price, BarFillReason::limit_touched, view.triggered, false)
                            : no_fill(view.triggered);
    case kStopMarket:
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
MatchOutcome match_next_open(const MatchView& view, const BarQuote& bar, const Touches& t) noexcept {
  switch (view.order_type) {
    case kMarket:
      return fill(bar.open, BarFillReason::market_at_open, view.triggered, true);
    case kLimit:
      if (t.limit_at_open) return fill(bar.open, BarFillReason::limit_at_open, view.triggered, false);
      if (t.limit_in_bar) return fill(view.price, BarFillReason::limit_touched, view.triggered, false);
      return no_fill(view.triggered);
    case kStopMarket:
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

}  // namespace

MatchOutcome match_order_on_bar(const MatchView& view, const BarQuote& bar,
                                std::uint64_t event_contract_code) noexcept {
  if (!is_valid(view, bar)) return no_fill(view.triggered);
  const Touches t = touches(view, bar);
  return event_contract_code == kEventContractNextBarClose ? match_next_bar_close(view, bar, t)
                                                           : match_next_open(view, bar, t);
}

}  // namespace corvane::engine
