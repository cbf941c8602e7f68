#pragma once

// Wake plans and block plans: what a sparse strategy returns to say when it wants to be called next,
// and what a block strategy returns to say where its block ends. Python hands a plan over in one of two
// projections (a 10-item wire tuple or a payload dictionary); both are read into the same `WakeWire`,
// and one check turns it into the `WakePlan` that the bar loop tests after every bar. Nothing here
// touches Python: the face reads the values, this file checks them against the market.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "domain/error.hpp"
#include "engine/market_tape.hpp"

namespace corvane::reactive {

inline constexpr const char* kWakePlanSchema = "corvane-wake-plan-v1";
inline constexpr const char* kBlockPlanSchema = "corvane-block-plan-v1";

inline constexpr const char* kWakeSchemaUnsupported = "unsupported reactive wake plan schema";
inline constexpr const char* kBlockSchemaUnsupported = "unsupported reactive block plan schema";
inline constexpr const char* kWakeNextBarNegative = "wake next_bar must be >= 0";
inline constexpr const char* kWakeNextBarOutside =
    "wake next_bar must be after the callback bar and inside the prepared market";
inline constexpr const char* kWakeTimestampUnmatched =
    "reactive wake timestamp must match an exact prepared market bar";
inline constexpr const char* kWakeTimestampNotAfter = "wake next_timestamp_ns must be after the callback bar";
inline constexpr const char* kMarginThresholdInvalid = "margin threshold requires metric 0..2 and a finite level";

// "reactive plan is missing {key}": a required key absent from a plan dictionary.
std::string plan_missing_key_message(const char* key);

// Which way a level must be crossed.
enum class CrossDirection : std::int8_t { Down = -1, Either = 0, Up = 1 };

// The value a margin threshold watches.
enum class MarginMetric : std::uint8_t { InitialMargin = 0, MaintenanceMargin = 1, EquityLessInitialMargin = 2 };

// Plan rows as Python writes them, before any check: (symbol_id, level, direction), (level, direction)
// and (metric, level, direction).
using SymbolRowWire = std::tuple<std::int64_t, double, std::int64_t>;
using EquityRowWire = std::tuple<double, std::int64_t>;
using MarginRowWire = std::tuple<std::int64_t, double, std::int64_t>;

// The ten fields of a wake plan in wire order, as read from either projection.
struct WakeWire {
  std::optional<std::int64_t> next_bar{};
  std::optional<std::int64_t> next_timestamp_ns{};
  bool on_fill = false;
  bool on_order_event = false;
  bool on_liquidation = false;
  bool on_funding = false;
  std::vector<SymbolRowWire> price_crosses{};
  std::vector<SymbolRowWire> position_thresholds{};
  std::vector<EquityRowWire> equity_thresholds{};
  std::vector<MarginRowWire> margin_thresholds{};
};

struct SymbolThreshold {
  std::uint64_t symbol_id;
  double level;
  CrossDirection direction;
};

struct EquityThreshold {
  double level;
  CrossDirection direction;
};

struct MarginThreshold {
  MarginMetric metric;
  double level;
  CrossDirection direction;
};

// A checked plan. The default value is the empty plan, which never wakes.
struct WakePlan {
  std::optional<std::uint64_t> next_bar{};
  std::optional<std::uint64_t> timestamp_bar{};
  std::vector<SymbolThreshold> price_crosses{};
  std::vector<SymbolThreshold> position_thresholds{};
  std::vector<EquityThreshold> equity_thresholds{};
  std::vector<MarginThreshold> margin_thresholds{};
  bool on_fill = false;
  bool on_order_event = false;
  bool on_liquidation = false;
  bool on_funding = false;
};

// What a run has learnt about its market's timestamps, found on the first timestamp timer it checks.
enum class TimestampOrder : std::uint8_t { Unknown = 0, NonDecreasing = 1, Unordered = 2 };

// The market a run's plans are checked against. Prepared markets do not promise ordered timestamps: a
// non-decreasing tape is searched by bisection, any other tape bar by bar.
struct WakePlanMarket {
  const engine::FullMarketTape* tape;
  TimestampOrder timestamp_order = TimestampOrder::Unknown;
};

// The bar of a timestamp timer set at `callback_bar`: the first bar after the callback bar that carries
// `timestamp_ns`. Refused as unmatched only when no bar carries it, and as not after the callback bar
// when only bars up to the callback bar do.
std::expected<std::uint64_t, const char*> find_timestamp_bar(WakePlanMarket& market, std::int64_t timestamp_ns,
                                                             std::uint64_t callback_bar);

// Checks `wire` as returned at `callback_bar` and writes the plan into `plan` (replaced whole; its
// storage is reused). The first failing rule is returned as a value error; `plan` is then unspecified
// and must not be used.
std::expected<void, domain::Error> validate_wake_plan(WakePlanMarket& market, const WakeWire& wire,
                                                      std::uint64_t callback_bar, WakePlan& plan);

// A checked block plan: the block covers [start_bar, stop_bar).
struct BlockPlan {
  std::uint64_t stop_bar;
  bool invalidate_on_fill;
  bool invalidate_on_reject;
  bool invalidate_on_margin_change;
};

// The stop bar of a block starting at `start_bar`: start_bar < stop_bar <= max_stop_bar, else a value
// error naming both bounds.
std::expected<std::uint64_t, domain::Error> check_block_stop_bar(std::int64_t stop_bar, std::uint64_t start_bar,
                                                                 std::uint64_t max_stop_bar);

}  // namespace corvane::reactive
