// Whole tape runs under the score profile: the per-bar cost of the typed run on top of the bar step.
// Each case reports ns_per_bar (and items_per_second, one item per bar).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "engine/market_tape.hpp"
#include "engine/session.hpp"
#include "engine/typed_run.hpp"

namespace {

using namespace corvane::engine;
using corvane::domain::CommandAction;
using corvane::domain::CommandTapeV5;
using corvane::domain::OrderActivation;
using corvane::domain::OrderSide;
using corvane::domain::OrderType;
using corvane::domain::TimeInForce;
using corvane::domain::TypedCommand;

constexpr std::uint64_t kBars = 1'000'000;
constexpr std::int64_t kMinute = 60'000'000'000;

template <typename T>
T must(std::expected<T, corvane::domain::DomainError> value) {
  if (!value) throw std::runtime_error(corvane::domain::domain_error_text(value.error()));
  return std::move(*value);
}

// Bar-major market of n_symbols symbols, one bar a minute; bar b, symbol s has the given close and a
// range of `half_range` either side of it.
template <typename CloseOf>
std::shared_ptr<const FullMarketTape> build_market(std::uint64_t n_symbols, double half_range, CloseOf close_of) {
  std::vector<std::int64_t> timestamps(kBars);
  std::vector<double> opens, highs, lows, closes, volumes, funding;
  for (std::uint64_t b = 0; b < kBars; ++b) {
    timestamps[b] = static_cast<std::int64_t>(b) * kMinute;
    for (std::uint64_t s = 0; s < n_symbols; ++s) {
      const double close = close_of(b, s);
      opens.push_back(close);
      highs.push_back(close + half_range);
      lows.push_back(close - half_range);
      closes.push_back(close);
      volumes.push_back(1e9);
      funding.push_back(0.0);
    }
  }
  std::vector<std::uint8_t> mask(kBars, 0);
  return std::make_shared<const FullMarketTape>(must(
      new_full_market_tape(std::move(timestamps), std::move(opens), std::move(highs), std::move(lows),
                           std::move(closes), std::move(volumes), std::move(funding), std::move(mask), n_symbols)));
}

FullSession session_over(std::shared_ptr<const FullMarketTape> market) {
  const std::uint64_t n = market->n_symbols;
  return must(new_full_session(std::move(market), 0, kBars, std::vector<double>(n, 1.0), std::vector<double>(n, 5.0),
                               1e7, 0.05, 0.0001, std::vector<double>(n, 0.0005), false));
}

TypedCommand order(std::int64_t id, std::uint32_t symbol, OrderSide side, OrderType type, double price,
                   double trigger) {
  TypedCommand command;
  command.symbol_id = symbol;
  command.order_handle = id;
  command.qty = 1.0;
  command.price = price;
  command.trigger_price = trigger;
  command.side = side;
  command.activation = OrderActivation::immediate;
  command.action = CommandAction::place;
  command.order_type = type;
  command.tif = TimeInForce::gtc;
  return command;
}

struct TapeBuilder {
  std::vector<std::uint32_t> offsets{0};
  std::vector<TypedCommand> commands;

  void close_bar() { offsets.push_back(static_cast<std::uint32_t>(commands.size())); }
  CommandTapeV5 seal() { return must(corvane::domain::new_command_tape(std::move(offsets), std::move(commands))); }
};

void run_score(benchmark::State& state, const std::shared_ptr<const FullMarketTape>& market, const CommandTapeV5& tape,
               bool quiet_bars = true) {
  FullSession session = session_over(market);
  session.quiet_bars = quiet_bars;
  std::int64_t fills = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_full_session(session);
    state.ResumeTiming();
    RunTotals totals = must(run_tape_score_output(session, tape));
    fills = totals.fill_count;
    benchmark::DoNotOptimize(totals.final_equity);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBars));
  state.counters["ns_per_bar"] = benchmark::Counter(
      static_cast<double>(kBars), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["fills"] = static_cast<double>(fills);
}

// (a) One symbol, one market order every 100 bars, alternating buy and sell.
void BM_ScoreSparseMarketOrders(benchmark::State& state) {
  const auto market = build_market(
      1, 0.5, [](std::uint64_t b, std::uint64_t) { return 100.0 + 5.0 * std::sin(static_cast<double>(b) * 0.001); });
  TapeBuilder builder;
  for (std::uint64_t b = 0; b < kBars; ++b) {
    if (b % 100 == 1) {
      const OrderSide side = (b / 100) % 2 == 0 ? OrderSide::buy : OrderSide::sell;
      builder.commands.push_back(order(static_cast<std::int64_t>(b), 0, side, OrderType::market, 0.0, 0.0));
    }
    builder.close_bar();
  }
  const CommandTapeV5 tape = builder.seal();
  run_score(state, market, tape);
}
BENCHMARK(BM_ScoreSparseMarketOrders)->Unit(benchmark::kMillisecond);

// (a') As (a), with ten limit orders resting far from the price for the whole run (placed at bar 1,
// never filled): the quiet-bar path keeps such bars near the cost of bars without orders; the second
// case runs the same tape with quiet bars switched off.
void resting_far_orders(benchmark::State& state, bool quiet_bars) {
  const auto market = build_market(
      1, 0.5, [](std::uint64_t b, std::uint64_t) { return 100.0 + 5.0 * std::sin(static_cast<double>(b) * 0.001); });
  TapeBuilder builder;
  for (std::uint64_t b = 0; b < kBars; ++b) {
    if (b == 1) {
      for (std::int64_t i = 0; i < 10; ++i) {
        const bool buy = i % 2 == 0;
        builder.commands.push_back(
            order(-1, 0, buy ? OrderSide::buy : OrderSide::sell, OrderType::limit, buy ? 50.0 - i : 150.0 + i, 0.0));
      }
    }
    if (b % 100 == 1) {
      const OrderSide side = (b / 100) % 2 == 0 ? OrderSide::buy : OrderSide::sell;
      builder.commands.push_back(order(static_cast<std::int64_t>(b), 0, side, OrderType::market, 0.0, 0.0));
    }
    builder.close_bar();
  }
  const CommandTapeV5 tape = builder.seal();
  run_score(state, market, tape, quiet_bars);
}
void BM_ScoreRestingFarOrders(benchmark::State& state) { resting_far_orders(state, true); }
void BM_ScoreRestingFarOrdersFullPath(benchmark::State& state) { resting_far_orders(state, false); }
BENCHMARK(BM_ScoreRestingFarOrders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoreRestingFarOrdersFullPath)->Unit(benchmark::kMillisecond);

// (b) One symbol whose price alternates between two levels: every bar places a limit order that cannot
// trade in its own bar and rests until the next, where it fills; so every bar has one resting order,
// one command and one fill.
void BM_ScoreRestingLimitFillEveryBar(benchmark::State& state) {
  const auto market = build_market(1, 0.5, [](std::uint64_t b, std::uint64_t) { return b % 2 == 0 ? 100.0 : 102.0; });
  TapeBuilder builder;
  for (std::uint64_t b = 0; b < kBars; ++b) {
    if (b > 0) {
      // Even bars (99.5 to 100.5) rest a sell at 101.8 for the odd bar; odd bars (101.5 to 102.5) rest a
      // buy at 100.2 for the even bar.
      const bool even = b % 2 == 0;
      builder.commands.push_back(order(static_cast<std::int64_t>(b), 0, even ? OrderSide::sell : OrderSide::buy,
                                       OrderType::limit, even ? 101.8 : 100.2, 0.0));
    }
    builder.close_bar();
  }
  const CommandTapeV5 tape = builder.seal();
  run_score(state, market, tape);
}
BENCHMARK(BM_ScoreRestingLimitFillEveryBar)->Unit(benchmark::kMillisecond);

// (c) Eight symbols on random walks; every 10 bars each symbol (staggered) enters with a market buy and
// brackets it with a take-profit limit and a stop-market, both activated by the entry's fill and
// sharing one OCO group, so whichever exits first cancels the other.
void BM_ScoreEightSymbolOcoBrackets(benchmark::State& state) {
  constexpr std::uint64_t kSymbols = 8;
  std::vector<double> walk(kBars * kSymbols);
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t s = 0; s < kSymbols; ++s) walk[s] = 100.0;
  for (std::uint64_t b = 1; b < kBars; ++b) {
    for (std::uint64_t s = 0; s < kSymbols; ++s) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const double step = (static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5) * 0.8;
      const double previous = walk[(b - 1) * kSymbols + s];
      // Pulled back towards 100 so that the walk stays in range over a million bars.
      walk[b * kSymbols + s] = previous + step + (100.0 - previous) * 0.01;
    }
  }
  const auto market =
      build_market(kSymbols, 0.3, [&walk](std::uint64_t b, std::uint64_t s) { return walk[b * kSymbols + s]; });
  TapeBuilder builder;
  std::int64_t next_id = 1;
  for (std::uint64_t b = 0; b < kBars; ++b) {
    for (std::uint32_t s = 0; s < kSymbols; ++s) {
      if (b == 0 || (b + s) % 10 != 0) continue;
      const double close = walk[b * kSymbols + s];
      const std::int64_t entry = next_id++;
      builder.commands.push_back(order(entry, s, OrderSide::buy, OrderType::market, 0.0, 0.0));
      TypedCommand take_profit = order(next_id++, s, OrderSide::sell, OrderType::limit, close + 1.0, 0.0);
      TypedCommand stop_loss = order(next_id++, s, OrderSide::sell, OrderType::stop_market, 0.0, close - 1.0);
      for (TypedCommand* child : {&take_profit, &stop_loss}) {
        child->parent_handle = entry;
        child->oco_handle = entry;
        child->activation = OrderActivation::on_parent_first_fill;
        builder.commands.push_back(*child);
      }
    }
    builder.close_bar();
  }
  const CommandTapeV5 tape = builder.seal();
  run_score(state, market, tape);
}
BENCHMARK(BM_ScoreEightSymbolOcoBrackets)->Unit(benchmark::kMillisecond);

}  // namespace
