#pragma once

#include <cstdint>

namespace corvane::engine {

// One working order as matching sees it. order_type uses the order type codes
// (0 market, 1 limit, 2 stop_market, 3 stop_limit); side is 1 buy, -1 sell.
struct MatchView {
  std::uint64_t order_type;
  double price;          // limit price
  double trigger_price;  // stop trigger price
  std::int8_t side;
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
  market_at_close = 1,             // next-bar-close contract
  market_at_open = 2,              // next-open contract
  limit_touched = 3,               // at the limit price
  limit_at_open = 4,               // limit marketable at the open
  stop_market_touched = 5,         // next-bar-close contract, at the trigger price
  stop_market_inside_bar = 6,      // next-open contract, at the trigger price
  stop_market_gap_at_open = 7,     // gapped through the trigger, at the open
  stop_limit_same_bar = 8,         // next-bar-close contract, trigger and limit in one bar
  stop_limit_at_open = 9,          // triggered and limit marketable at the open
  stop_limit_gap_then_limit = 10,  // gap trigger at the open, limit touched later
  stop_limit_limit_untouched = 11, // triggered, no fill
  stop_limit_held_ambiguous = 12,  // triggered inside the bar with the limit also touched: no fill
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

// Decides whether `view` fills in `bar`. Any contract code other than 2 is taken as 3.
// Pure and allocation-free: called once per active order per bar.
MatchOutcome match_order_on_bar(const MatchView& view, const BarQuote& bar,
                                std::uint64_t event_contract_code) noexcept;

}  // namespace corvane::engine
