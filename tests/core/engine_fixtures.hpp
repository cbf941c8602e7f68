#pragma once

// Small markets, sessions and command batches for the engine tests.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.hpp"
#include "engine/market_tape.hpp"
#include "engine/session.hpp"
#include "engine/step.hpp"

namespace corvane::engine::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// One symbol's values at one bar.
struct BarSpec {
  double open;
  double high;
  double low;
  double close;
  double volume = 1000.0;
  double funding = 0.0;
};

// A bar that opens, trades and closes at one price.
inline BarSpec flat_bar(double price) { return BarSpec{price, price, price, price}; }

// A market from bars[b][s]; funding_mask flags the bars where funding is charged (none when empty).
inline std::shared_ptr<const FullMarketTape> market_of(const std::vector<std::vector<BarSpec>>& bars,
                                                       std::vector<std::uint8_t> funding_mask = {}) {
  const std::size_t n_bars = bars.size();
  const std::size_t n_symbols = bars.empty() ? 0 : bars.front().size();
  std::vector<std::int64_t> timestamps;
  std::vector<double> opens, highs, lows, closes, volumes, funding;
  for (std::size_t b = 0; b < n_bars; ++b) {
    timestamps.push_back(static_cast<std::int64_t>(b) * 60'000'000'000);
    for (const BarSpec& bar : bars[b]) {
      opens.push_back(bar.open);
      highs.push_back(bar.high);
      lows.push_back(bar.low);
      closes.push_back(bar.close);
      volumes.push_back(bar.volume);
      funding.push_back(bar.funding);
    }
  }
  if (funding_mask.empty()) {
    funding_mask.assign(n_bars, 0);
  }
  auto tape = new_full_market_tape(std::move(timestamps), std::move(opens), std::move(highs), std::move(lows),
                                   std::move(closes), std::move(volumes), std::move(funding), std::move(funding_mask),
                                   n_symbols);
  if (!tape) {
    ADD_FAILURE() << domain::domain_error_text(tape.error());
    return nullptr;
  }
  return std::make_shared<const FullMarketTape>(std::move(*tape));
}

// One symbol whose bars open, trade and close at the given prices.
inline std::shared_ptr<const FullMarketTape> one_symbol_market(const std::vector<double>& closes) {
  std::vector<std::vector<BarSpec>> bars;
  for (double close : closes) {
    bars.push_back({flat_bar(close)});
  }
  return market_of(bars);
}

// One symbol with full bar specs.
inline std::shared_ptr<const FullMarketTape> one_symbol_bars(const std::vector<BarSpec>& specs,
                                                             std::vector<std::uint8_t> funding_mask = {}) {
  std::vector<std::vector<BarSpec>> bars;
  for (const BarSpec& spec : specs) {
    bars.push_back({spec});
  }
  return market_of(bars, std::move(funding_mask));
}

struct SessionParams {
  double contract_size = 1.0;
  double leverage = 10.0;
  double initial_capital = 10000.0;
  double maintenance_ratio = 0.05;
  double slippage_rate = 0.0;
  double fee_rate = 0.0;
  bool use_funding = false;
};

// A session over the whole market with the same settings for every symbol.
inline FullSession session_over(std::shared_ptr<const FullMarketTape> market, const SessionParams& params = {}) {
  const std::size_t n_symbols = market->n_symbols;
  const std::uint64_t n_bars = market->n_bars;
  auto session = new_full_session(std::move(market), 0, n_bars, std::vector<double>(n_symbols, params.contract_size),
                                  std::vector<double>(n_symbols, params.leverage), params.initial_capital,
                                  params.maintenance_ratio, params.slippage_rate,
                                  std::vector<double>(n_symbols, params.fee_rate), params.use_funding);
  if (!session) {
    throw domain::InternalFailure(domain::domain_error_text(session.error()));
  }
  return std::move(*session);
}

// The message of an error value, or "" on success.
template <typename T>
std::string error_text(const std::expected<T, domain::DomainError>& result) {
  return result ? std::string() : domain::domain_error_text(result.error());
}

// One command row with readable defaults: a buy market PLACE of 1 contract of symbol 0, no ids.
struct Command {
  std::int64_t action = 0;
  std::int64_t symbol = 0;
  std::int64_t side = 1;
  std::int64_t order_type = 0;
  std::int64_t tif = 0;
  std::int64_t reduce_only = 0;
  std::int64_t order_id = -1;
  std::int64_t target_id = -1;
  std::int64_t parent_id = -1;
  std::int64_t group_id = -1;
  std::int64_t oco_id = -1;
  std::int64_t activation = 0;
  std::int64_t effective_bar = 0;
  double qty = 1.0;
  double price = 0.0;
  double trigger_price = 0.0;
  std::int64_t expiry = -1;
};

inline constexpr std::int64_t kPlace = 0;
inline constexpr std::int64_t kCancel = 1;
inline constexpr std::int64_t kReplace = 2;
inline constexpr std::int64_t kAmend = 3;
inline constexpr std::int64_t kCancelAll = 4;
inline constexpr std::int64_t kMarket = 0;
inline constexpr std::int64_t kLimit = 1;
inline constexpr std::int64_t kStopMarket = 2;
inline constexpr std::int64_t kStopLimit = 3;
inline constexpr std::int64_t kGtc = 0;
inline constexpr std::int64_t kIoc = 1;
inline constexpr std::int64_t kFok = 2;

// The flattened command buffers of one bar.
struct CommandBatch {
  std::vector<std::int64_t> codes;
  std::vector<double> values;
  std::vector<std::int64_t> expiry;
  std::uint64_t count = 0;
};

inline CommandBatch batch_of(const std::vector<Command>& commands) {
  CommandBatch batch;
  for (const Command& c : commands) {
    batch.codes.insert(batch.codes.end(),
                       {c.action, c.symbol, c.side, c.order_type, c.tif, c.reduce_only, c.order_id, c.target_id,
                        c.parent_id, c.group_id, c.oco_id, c.activation, c.effective_bar, -1, -1, -1});
    batch.values.insert(batch.values.end(), {c.qty, c.price, c.trigger_price});
    batch.expiry.push_back(c.expiry);
    ++batch.count;
  }
  return batch;
}

// Steps the session through its own columns with materialised rows.
inline std::expected<StepOutcome, domain::DomainError> step(FullSession& session, std::uint64_t bar,
                                                            const std::vector<Command>& commands = {},
                                                            std::uint8_t mask = kOutputAll) {
  const CommandBatch batch = batch_of(commands);
  return step_bar_with_columns(session, bar, batch.codes, batch.values, batch.expiry, batch.count, mask);
}

// Steps and fails the test on an error.
inline StepOutcome step_ok(FullSession& session, std::uint64_t bar, const std::vector<Command>& commands = {},
                           std::uint8_t mask = kOutputAll) {
  auto outcome = step(session, bar, commands, mask);
  if (!outcome) {
    ADD_FAILURE() << "step " << bar << " failed: " << domain::domain_error_text(outcome.error());
    return StepOutcome{};
  }
  return std::move(*outcome);
}

using Event = std::array<std::int64_t, 6>;  // kind, status, order_id, target_id, symbol, reject_code

}  // namespace corvane::engine::testing
