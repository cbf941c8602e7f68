// Execution layer: the template fingerprint (read once per template) and a whole run of a request on a
// reused runner. Each case reports ns_per_bar (and items_per_second, one item per bar).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "engine/market_tape.hpp"
#include "execution/request.hpp"
#include "execution/runner.hpp"
#include "execution/template.hpp"

namespace {

using namespace corvane::execution;
using corvane::domain::TypedCommand;

// Every whole-market case and report_per_bar divide by this count, so changing it rescales
// ns_per_bar. The template window also spans it.
constexpr std::uint64_t kBars = 200'000;
constexpr std::uint64_t kSymbols = 4;
// One minute in nanoseconds; bar b is stamped b minutes after zero.
constexpr std::int64_t kMinute = 60'000'000'000;

// Unwraps an expected or throws runtime_error, so setup failures stop the benchmark instead of
// being timed. The message is picked at compile time by error type: a string is used as is,
// domain::Error gives its text, and any other type goes through domain_error_text.
template <typename T, typename E>
T must(std::expected<T, E> value) {
  if (!value) {
    if constexpr (std::is_same_v<E, std::string>) {
      throw std::runtime_error(value.error());
    } else if constexpr (std::is_same_v<E, corvane::domain::Error>) {
      throw std::runtime_error(value.error().text);
    } else {
      throw std::runtime_error(corvane::domain::domain_error_text(value.error()));
    }
  }
  // The expected is owned by value, so its payload can be moved out rather than copied.
  return std::move(*value);
}

// Builds a bar-major tape in which the cell for bar b and symbol s sits at index b*symbols+s.
// Closes cycle through 50 levels: for bar 1 and symbol 2, (7+6)%50 = 13 gives close 113, high
// 113.5 and low 112.5.
std::shared_ptr<const corvane::engine::FullMarketTape> market(std::uint64_t bars = kBars,
                                                              std::uint64_t symbols = kSymbols) {
  std::vector<std::int64_t> timestamps(bars);
  std::vector<double> opens, highs, lows, closes;
  for (std::uint64_t b = 0; b < bars; ++b) {
    timestamps[b] = static_cast<std::int64_t>(b) * kMinute;
    for (std::uint64_t s = 0; s < symbols; ++s) {
      const double close = 100.0 + static_cast<double>((b * 7 + s * 3) % 50);
      opens.push_back(close);
      highs.push_back(close + 0.5);
      lows.push_back(close - 0.5);
      closes.push_back(close);
    }
  }
  // The two per-cell columns are filled with 1e9 and 0.0. The last byte column holds one zero per
  // bar.
  const std::size_t cells = bars * symbols;
  return std::make_shared<const corvane::engine::FullMarketTape>(must(corvane::engine::new_full_market_tape(
      std::move(timestamps), std::move(opens), std::move(highs), std::move(lows), std::move(closes),
      std::vector<double>(cells, 1e9), std::vector<double>(cells, 0.0), std::vector<std::uint8_t>(bars, 0), symbols)));
}

// Hard-codes kSymbols instruments and the window 0..kBars, so it only matches a market built with
// the default sizes.
std::shared_ptr<const ExecutionTemplate> whole_market_template(
    std::shared_ptr<const corvane::engine::FullMarketTape> m) {
  InstrumentTable table = must(new_instrument_table(
      std::vector<double>(kSymbols, 1.0), std::vector<double>(kSymbols, 10.0), std::vector<double>(kSymbols, 0.0004)));
  return std::make_shared<const ExecutionTemplate>(must(
      compute_template_fingerprint(std::move(m), 0, kBars, std::move(table), AccountModel{1e6, 0.005, 0.0001, false},
                                   EventContractCode::event_lifecycle_v2_next_bar_close)));
}

// A market order every ten bars, alternating side, cycling through the symbols.
corvane::domain::CommandTapeV5 alternating_tape() {
  // Offsets hold kBars+1 entries: commands of bar b are commands[offsets[b]..offsets[b+1]), and
  // the leading 0 is the start of bar 0.
  std::vector<std::uint32_t> offsets(kBars + 1, 0);
  std::vector<TypedCommand> commands;
  for (std::uint64_t b = 0; b < kBars; ++b) {
    // Orders fall on bars 1, 11, 21, and so on, 20,000 in all. Bar 1 buys symbol 0, while bar 11
    // gives (11/10)=1, so it sells symbol 1.
    if (b % 10 == 1) {
      TypedCommand command;
      command.action = corvane::domain::CommandAction::place;
      command.symbol_id = static_cast<std::uint32_t>((b / 10) % kSymbols);
      command.side = (b / 10) % 2 == 0 ? corvane::domain::OrderSide::buy : corvane::domain::OrderSide::sell;
      command.order_type = corvane::domain::OrderType::market;
      command.tif = corvane::domain::TimeInForce::gtc;
      command.activation = corvane::domain::OrderActivation::immediate;
      command.qty = 1.0;
      // At most one order per bar, so the bar index is a unique handle.
      command.order_handle = static_cast<std::int64_t>(b);
      commands.push_back(command);
    }
    // Written on every bar, even one with no command, so offsets never decrease and the last
    // equals commands.size().
    offsets[b + 1] = static_cast<std::uint32_t>(commands.size());
  }
  return must(corvane::domain::new_command_tape(std::move(offsets), std::move(commands)));
}

void report_per_bar(benchmark::State& state) {
  // One item per bar, so items_per_second reads as bars per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBars));
  // The counter is iterations*kBars divided by elapsed time, then inverted, which gives time per
  // bar.
  state.counters["ns_per_bar"] = benchmark::Counter(
      static_cast<double>(kBars), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The base template is built outside the timed loop, so only window_execution_template over the
// full range is measured.
void BM_TemplateFingerprint(benchmark::State& state) {
  const auto base = whole_market_template(market());
  for (auto _ : state) {
    auto window = window_execution_template(*base, 0, kBars);
    benchmark::DoNotOptimize(window);
  }
  report_per_bar(state);
}
BENCHMARK(BM_TemplateFingerprint)->Unit(benchmark::kMillisecond);

// The figure quoted for request building: the template fingerprint of a 1,000,000-bar, 1-symbol market
// (57 bytes per bar), with its hashing rate.
void BM_TemplateFingerprintMillionBarsOneSymbol(benchmark::State& state) {
  constexpr std::uint64_t bars = 1'000'000;
  const auto m = market(bars, 1);
  // A one-entry table matches the one-symbol market built above.
  InstrumentTable table = must(new_instrument_table({1.0}, {10.0}, {0.0004}));
  const ExecutionTemplate base =
      must(compute_template_fingerprint(m, 0, bars, std::move(table), AccountModel{1e6, 0.005, 0.0001, false},
                                        EventContractCode::event_lifecycle_v2_next_bar_close));
  for (auto _ : state) {
    auto window = window_execution_template(base, 0, bars);
    benchmark::DoNotOptimize(window);
  }
  // Reports a byte rate at a fixed 57 bytes per bar; this case has no ns_per_bar counter.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bars * 57));
}
BENCHMARK(BM_TemplateFingerprintMillionBarsOneSymbol)->Unit(benchmark::kMillisecond);

void BM_RunnerRun(benchmark::State& state) {
  const auto base = whole_market_template(market());
  // Registered with arguments 0, 1 and 2, each cast straight to OutputProfile.
  const auto profile = static_cast<OutputProfile>(state.range(0));
  // The request and the runner are built once outside the loop, and every iteration reuses the
  // same runner.
  const ExecutionRequest request =
      must(build_execution_request(base, profile, CommandTapeWorkload{alternating_tape()}));
  ExecutionRunner runner = must(rebuild_execution_runner(base, 0));
  for (auto _ : state) {
    auto result = run_typed_request(runner, request);
    // A failed run throws instead of recording a time.
    if (!result) throw std::runtime_error(result.error().text);
    benchmark::DoNotOptimize(result);
  }
  report_per_bar(state);
}
BENCHMARK(BM_RunnerRun)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
