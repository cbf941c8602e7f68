/*
 * Gives a reactive strategy checked, counted reads of the one-bar context projection. Each reader
 * first calls count_context_read, which refuses the read while the context is invalid and counts
 * it otherwise. The reader then checks what the strategy declared (market bits, account bits or
 * the positions flag) and the symbol range before it returns a value. new_context_projection
 * builds the context invalid, so no read succeeds until the runner fills it and marks it valid.
 */
#include "reactive/context_buffer.hpp"

#include <utility>

namespace corvane::reactive {

const char* account_field_name(AccountField field) {
  switch (field) {
    case AccountField::Equity:
      return "equity";
    case AccountField::AvailableEquity:
      return "available_equity";
    case AccountField::InitialMargin:
      return "initial_margin";
    case AccountField::MaintenanceMargin:
      return "maintenance_margin";
    case AccountField::Liquidated:
      return "liquidated";
  }
  return "";
}

ContextProjection new_context_projection(std::shared_ptr<const engine::FullMarketTape> market, std::uint8_t market_mask,
                                         std::uint8_t account_mask, bool positions_enabled, bool need_context_fills,
                                         bool need_context_events, bool need_context_active_orders) {
  ContextProjection context;
  // Positions are sized from the market before it is moved into the context, because after the
  // move `market` is empty and can no longer be read.
  context.positions.assign(static_cast<std::size_t>(market->n_symbols), 0.0);
  context.market = std::move(market);
  context.positions_enabled = positions_enabled;
  context.need_context_fills = need_context_fills;
  context.need_context_events = need_context_events;
  context.need_context_active_orders = need_context_active_orders;
  context.market_mask = market_mask;
  context.account_mask = account_mask;
  return context;
}

void invalidate_context(ContextProjection& context) { context.valid = false; }

std::expected<void, domain::Error> count_context_read(const ContextProjection& context) {
  // An invalid context is refused before the counter is touched, so refused reads never raise
  // getter_calls.
  if (!context.valid) return std::unexpected(domain::runtime_error(kContextEphemeral));
  context.getter_calls.add_one();
  return {};
}

std::expected<double, domain::Error> read_context_market_field(const ContextProjection& context, MarketField field,
                                                               std::uint64_t symbol_id) {
  auto live = count_context_read(context);
  if (!live) return std::unexpected(std::move(live.error()));
  const auto number = static_cast<unsigned>(field);
  // The market bit of field f is 1 << f, so Close (3) needs bit 8 in market_mask.
  if ((context.market_mask & (1u << number)) == 0) {
    return std::unexpected(
        domain::attribute_error(std::string("strategy did not declare market field ") + kMarketFieldNames[number]));
  }
  const engine::FullMarketTape& tape = *context.market;
  if (symbol_id >= tape.n_symbols) {
    return std::unexpected(domain::value_error(kSymbolOutsideMarket));
  }
  const std::vector<double>* values = nullptr;
  switch (field) {
    case MarketField::Open:
      values = &tape.opens;
      break;
    case MarketField::High:
      values = &tape.highs;
      break;
    case MarketField::Low:
      values = &tape.lows;
      break;
    case MarketField::Close:
      values = &tape.closes;
      break;
    case MarketField::Volume:
      values = &tape.volumes;
      break;
  }
  // The tape holds n_symbols values per bar, bar after bar: with 3 symbols, bar 2 and symbol 1
  // read entry 2*3+1 = 7.
  return (*values)[static_cast<std::size_t>(context.bar_index * tape.n_symbols + symbol_id)];
}

std::expected<void, domain::Error> check_context_account_field(const ContextProjection& context, AccountField field) {
  auto live = count_context_read(context);
  // The result has the same expected<void> type, so a refusal passes through unchanged.
  if (!live) return live;
  // Account enum values are already single bits, so the field is masked directly instead of being
  // shifted as market fields are.
  if ((context.account_mask & static_cast<std::uint8_t>(field)) == 0) {
    return std::unexpected(
        domain::attribute_error(std::string("strategy did not declare account field ") + account_field_name(field)));
  }
  return {};
}

std::expected<double, domain::Error> read_context_position(const ContextProjection& context, std::uint64_t symbol_id) {
  auto live = count_context_read(context);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!context.positions_enabled) return std::unexpected(domain::attribute_error(kPositionsUndeclared));
  // positions is built with one entry per market symbol, so this is the same range as the tape's.
  if (symbol_id >= context.positions.size()) {
    return std::unexpected(domain::value_error(kSymbolOutsideMarket));
  }
  return context.positions[static_cast<std::size_t>(symbol_id)];
}

std::expected<bool, domain::Error> context_has_wake_reason(const ContextProjection& context, std::int64_t reason_mask) {
  auto live = count_context_read(context);
  if (!live) return std::unexpected(std::move(live.error()));
  // Any shared bit is enough: reason_mask 0b101 against wake reasons 0b100 gives true.
  return (reason_mask & context.wake_reason_mask) != 0;
}

}  // namespace corvane::reactive
