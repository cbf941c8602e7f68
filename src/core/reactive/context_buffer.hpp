#pragma once

// The native state of the context that a reactive strategy reads during a callback: an ephemeral
// projection of one bar (bar index, timestamp, wake reasons, account values, positions, the bar's fill
// and event delta and the active-order snapshot). The runner fills it just before a callback and
// invalidates it right after, so a read at any other time is refused; every live read is counted.
// What may be read is declared once, when the runner is built: undeclared market and account fields and
// undeclared positions are refused, while undeclared fill, event and order views are simply empty.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "engine/market_tape.hpp"
#include "reactive/call_counter.hpp"

namespace corvane::reactive {

// Market fields served from the shared tape; the declaration bit of field f is 1 << f.
enum class MarketField : std::uint8_t { Open = 0, High = 1, Low = 2, Close = 3, Volume = 4 };
inline constexpr const char* kMarketFieldNames[] = {"open", "high", "low", "close", "volume"};

// Account fields, by their declaration bit.
enum class AccountField : std::uint8_t {
  Equity = 1,
  AvailableEquity = 2,
  InitialMargin = 4,
  MaintenanceMargin = 8,
  Liquidated = 16,
};
const char* account_field_name(AccountField field);

struct ContextProjection {
  std::vector<double> positions;
  // Fill delta of the bar, one entry per fill.
  std::vector<std::int64_t> fill_order_handle;
  std::vector<std::int64_t> fill_symbol_id;
  std::vector<std::int64_t> fill_side;
  std::vector<double> fill_qty;
  std::vector<double> fill_price;
  std::vector<double> fill_fee;
  // Event delta of the bar, one entry per order event.
  std::vector<std::int64_t> event_kind;
  std::vector<std::int64_t> event_status;
  std::vector<std::int64_t> event_order_handle;
  std::vector<std::int64_t> event_target_handle;
  std::vector<std::int64_t> event_symbol_id;
  std::vector<std::int64_t> event_reject_code;
  // Active-order snapshot, one entry per live order.
  std::vector<std::int64_t> active_order_handle;
  std::vector<std::int64_t> active_order_symbol_id;
  std::vector<std::int64_t> active_order_side;
  std::vector<std::int64_t> active_order_type;
  std::vector<double> active_order_qty;
  std::vector<double> active_order_price;
  std::vector<double> active_order_trigger_price;
  std::shared_ptr<const engine::FullMarketTape> market;
  std::uint64_t generation = 0;
  std::uint64_t bar_index = 0;
  std::int64_t timestamp_ns = 0;
  std::int64_t wake_reason_mask = 0;
  double equity = 0.0;
  double initial_margin = 0.0;
  double maintenance_margin = 0.0;
  // Counted under shared borrows, hence mutable.
  mutable CallCounter getter_calls;
  bool valid = false;
  bool positions_enabled = false;
  bool need_context_fills = false;
  bool need_context_events = false;
  bool need_context_active_orders = false;
  bool liquidated = false;
  std::uint8_t market_mask = 0;
  std::uint8_t account_mask = 0;
};

inline constexpr const char* kContextEphemeral =
    "ReactiveContextBufferV1 is ephemeral and is no longer valid; copy primitive values inside the callback";
inline constexpr const char* kPositionsUndeclared = "strategy did not declare positions";
inline constexpr const char* kSymbolOutsideMarket = "symbol_id is outside the prepared market";
inline constexpr const char* kFillIndexOutside = "fill index is outside the current delta";
inline constexpr const char* kEventIndexOutside = "event index is outside the current delta";
inline constexpr const char* kActiveOrderIndexOutside = "active-order index is outside the current snapshot";

// A new invalid context over `market`: one zero position per symbol, every other column empty, every
// number 0, and the declarations fixed for the runner's life.
ContextProjection new_context_projection(std::shared_ptr<const engine::FullMarketTape> market, std::uint8_t market_mask,
                                         std::uint8_t account_mask, bool positions_enabled, bool need_context_fills,
                                         bool need_context_events, bool need_context_active_orders);

// After a callback, on a callback failure and at a runner reset: reads are refused until the next
// projection. Performed under the context object's exclusive borrow.
void invalidate_context(ContextProjection& context);

// The liveness check and count of every counted member: refused (uncounted) when invalid, else counted.
std::expected<void, domain::Error> count_context_read(const ContextProjection& context);

// A declared market field of `symbol_id` at the projected bar, read from the shared tape.
std::expected<double, domain::Error> read_context_market_field(const ContextProjection& context, MarketField field,
                                                               std::uint64_t symbol_id);

// Live, counted and declared check of an account field; the caller reads the value itself.
std::expected<void, domain::Error> check_context_account_field(const ContextProjection& context, AccountField field);

// The projected position of `symbol_id`.
std::expected<double, domain::Error> read_context_position(const ContextProjection& context, std::uint64_t symbol_id);

// Entry `index` of one delta or snapshot column of the context; `outside` is the column group's message.
template <class T>
std::expected<T, domain::Error> read_context_row(const ContextProjection& context, const std::vector<T>& column,
                                                 std::uint64_t index, const char* outside) {
  auto live = count_context_read(context);
  if (!live) return std::unexpected(std::move(live.error()));
  if (index >= column.size()) return std::unexpected(domain::value_error(outside));
  return column[static_cast<std::size_t>(index)];
}

// Whether any bit of `reason_mask` is among the callback's wake reasons (live and counted).
std::expected<bool, domain::Error> context_has_wake_reason(const ContextProjection& context, std::int64_t reason_mask);

}  // namespace corvane::reactive
