// Throughput of the fill replay: one million fills over two symbols, with and without a funding event on
// every bar. Reports fills per second and the time per fill.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/fill_replay.hpp"

namespace {

using corvane::engine::FillReplayFillRow;
using corvane::engine::FillReplayFundingRow;
using corvane::engine::FillReplayInput;
using corvane::engine::FundingPhase;
using corvane::engine::OutputProfile;

// 1,000,000 fills at 10 per bar gives 100,000 bars; kBars is derived from this, so the two stay
// consistent.
constexpr std::int64_t kFills = 1'000'000;
constexpr std::int64_t kFillsPerBar = 10;
constexpr std::int64_t kBars = kFills / kFillsPerBar;
constexpr std::uint32_t kSymbols = 2;

// Buys and sells around a slowly oscillating mark, so positions open, grow, reduce and close.
FillReplayInput replay_input(bool funding_every_bar, OutputProfile profile) {
  FillReplayInput input{};
  input.timestamps_ns.reserve(kBars);
  input.marks.reserve(kBars * kSymbols);
  // Marks are bar-major, at index bar*2+s. Symbol 0 swings around 100 and symbol 1 around 200,
  // each by at most 5.
  for (std::int64_t bar = 0; bar < kBars; ++bar) {
    input.timestamps_ns.push_back(bar * 60'000'000'000LL);
    for (std::uint32_t s = 0; s < kSymbols; ++s) {
      input.marks.push_back(100.0 * (s + 1) + 5.0 * std::sin(static_cast<double>(bar) * 0.01 + s));
    }
  }
  input.n_symbols = kSymbols;
  input.fills.reserve(kFills);
  // i%2 alternates symbols, so each bar holds five fills per symbol.
  for (std::int64_t i = 0; i < kFills; ++i) {
    const std::int64_t bar = i / kFillsPerBar;
    const auto symbol = static_cast<std::uint32_t>(i % kSymbols);
    // Per symbol, cycles of +1, +1.5, -2, -0.5 (scaled per cycle) keep the position bounded.
    constexpr double kCycle[4] = {1.0, 1.5, -2.0, -0.5};
    // k counts fills per symbol. The four cycle entries sum to zero, so each symbol returns to
    // flat every four fills. The scale steps through 1, 1.25 and 1.5: i=10 gives k=5, so 1.5*1.25
    // = 1.875.
    const std::int64_t k = i / kSymbols;
    const double qty = kCycle[k % 4] * (1.0 + static_cast<double>((k / 4) % 3) * 0.25);
    // The fill price is the mark plus 0.05%, and the fee is 0.02% of the notional.
    const double price = input.marks[static_cast<std::size_t>(bar * kSymbols + symbol)] * 1.0005;
    const double fee = 0.0002 * price * std::fabs(qty);
    input.fills.push_back(FillReplayFillRow{bar, i % kFillsPerBar, i, qty, price, fee, symbol});
  }
  // One funding row per bar, alternating between the two symbols.
  if (funding_every_bar) {
    input.funding.reserve(kBars);
    for (std::int64_t bar = 0; bar < kBars; ++bar) {
      input.funding.push_back(FillReplayFundingRow{bar, 0, bar, 0.0001, static_cast<std::uint32_t>(bar % kSymbols)});
    }
  }
  auto config = corvane::engine::new_fill_replay_account_config({1.0, 1.0}, {20.0, 20.0}, FundingPhase::after_fills,
                                                                1e6, 0.01, 0.0);
  // Checks are switched on, so the timed replay includes them.
  config->invariant_checks = true;
  input.config = std::move(*config);
  input.output_profile = profile;
  return input;
}

void run(benchmark::State& state, bool funding_every_bar, OutputProfile profile) {
  // The input is built once and copied on each iteration.
  const FillReplayInput prepared = replay_input(funding_every_bar, profile);
  for (auto _ : state) {
    // The copy is made with timing paused because run_fill_replay consumes its input, so only the
    // replay itself is timed.
    state.PauseTiming();
    FillReplayInput input = prepared;
    state.ResumeTiming();
    auto result = corvane::engine::run_fill_replay(std::move(input));
    if (!result) {
      // Records the error text and leaves the loop.
      state.SkipWithError(corvane::domain::domain_error_text(result.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kFills);
  state.counters["ns_per_fill"] = benchmark::Counter(
      static_cast<double>(kFills), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FillReplayScore(benchmark::State& state) { run(state, false, OutputProfile::score); }
void BM_FillReplayAudit(benchmark::State& state) { run(state, false, OutputProfile::audit); }
void BM_FillReplayAuditFundingEveryBar(benchmark::State& state) { run(state, true, OutputProfile::audit); }

// The iteration counts are fixed at 3, and at 1 for the funding case.
BENCHMARK(BM_FillReplayScore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FillReplayAudit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FillReplayAuditFundingEveryBar)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
