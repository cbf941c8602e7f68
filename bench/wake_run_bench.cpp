// Sparse wake runs against the native tape run over 1,000,000 quiet bars: the per-bar cost of a native
// gap (step, observation and wake test) and the native cost of one wake-up (context projection, buffer
// activation, plan check and ingestion; the strategy here is a C++ stand-in, so no Python call is
// counted). Each case reports ns_per_bar; the wake case also reports wakes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "domain/commands.hpp"
#include "engine/market_tape.hpp"
#include "engine/session.hpp"
#include "engine/typed_run.hpp"
#include "reactive/numeric_runner.hpp"
#include "reactive/wake_drivers.hpp"

namespace {

using namespace corvane;
using namespace corvane::reactive;

constexpr std::uint64_t kBars = 1'000'000;
constexpr std::int64_t kMinute = 60'000'000'000;

std::shared_ptr<const engine::FullMarketTape> quiet_market() {
  std::vector<std::int64_t> timestamps(kBars);
  std::vector<double> prices(kBars), highs(kBars), lows(kBars);
  for (std::uint64_t b = 0; b < kBars; ++b) {
    timestamps[b] = static_cast<std::int64_t>(b) * kMinute;
    prices[b] = 100.0 + static_cast<double>(b % 17) * 0.01;
    highs[b] = prices[b] + 0.5;
    lows[b] = prices[b] - 0.5;
  }
  auto tape = engine::new_full_market_tape(std::move(timestamps), prices, std::move(highs), std::move(lows), prices,
                                           std::vector<double>(kBars, 1e9), std::vector<double>(kBars, 0.0),
                                           std::vector<std::uint8_t>(kBars, 0), 1);
  if (!tape) throw std::runtime_error(domain::domain_error_text(tape.error()));
  return std::make_shared<const engine::FullMarketTape>(std::move(*tape));
}

const std::shared_ptr<const engine::FullMarketTape>& market() {
  static const auto shared = quiet_market();
  return shared;
}

BuiltRunner bench_runner() {
  RunnerSettings s;
  s.initial_capital = 1e7;
  s.maintenance_ratio = 0.05;
  s.positions_enabled = true;
  s.retain_account_paths = false;
  s.retain_command_rows = false;
  s.retain_callback_trace = false;
  s.retain_terminal_active_orders = false;
  auto made = build_numeric_runner_state(market(), InstrumentVectors{{1.0}, {5.0}, {0.0}, {0.0}, {0.0}, {0.0}}, s);
  if (!made) throw std::runtime_error(made.error().text);
  return std::move(*made);
}

// A C++ strategy that asks to be woken `every` bars later (never, when 0).
struct TimerHost {
  ContextProjection& context_state;
  CommandColumns& command_state;
  std::uint64_t every;
  std::uint64_t wakes = 0;
  WakeWire returned;

  std::expected<CallbackPlan, domain::Error> bind_callbacks() { return CallbackPlan{true, 5}; }
  std::expected<bool, domain::Error> lookup(CallbackKind kind, NumericRunPayload&) {
    return kind == CallbackKind::OnWake;
  }
  CallOutcome call(CallbackKind) { return CallOutcome::ReturnedNone; }
  CallOutcome call_on_wake() {
    ++wakes;
    const std::uint64_t next = context_state.bar_index + every;
    returned.next_bar.reset();
    if (every != 0 && next < kBars) returned.next_bar = static_cast<std::int64_t>(next);
    return CallOutcome::ReturnedOther;
  }
  CallOutcome call_next_block(std::uint64_t, std::uint64_t) { return CallOutcome::ReturnedOther; }
  std::expected<void, domain::Error> read_wake_plan(WakeWire& wire) {
    wire.next_bar = returned.next_bar;
    return {};
  }
  std::expected<void, domain::Error> read_block_plan(std::uint64_t, std::uint64_t, BlockPlan&) { return {}; }
  template <class W>
  void engine(bool, W&& work) {
    work();
  }
  template <class F>
  decltype(auto) context(F&& f) {
    return f(context_state);
  }
  template <class F>
  decltype(auto) commands(F&& f) {
    return f(command_state);
  }
};

void per_bar(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBars));
  state.counters["ns_per_bar"] = benchmark::Counter(
      static_cast<double>(kBars), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void run_sparse(benchmark::State& state, std::uint64_t every) {
  BuiltRunner b = bench_runner();
  std::uint64_t wakes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.runner.started = false;
    engine::reset_full_session(b.runner.session);
    TimerHost host{b.context, b.commands, every, 0, {}};
    state.ResumeTiming();
    auto run = run_sparse_mode(b.runner, host, 0, std::nullopt, "held");
    if (!run) throw std::runtime_error(run.error().text);
    benchmark::DoNotOptimize(run->totals.final_equity);
    wakes = host.wakes;
  }
  per_bar(state);
  state.counters["wakes"] = static_cast<double>(wakes);
}

// The native tape run of the same market with no command: the quiet bar of the engine's own loop.
void BM_TapeRunQuietBars(benchmark::State& state) {
  auto session = engine::new_full_session(market(), 0, kBars, {1.0}, {5.0}, 1e7, 0.05, 0.0, {0.0}, false);
  if (!session) throw std::runtime_error(domain::domain_error_text(session.error()));
  auto tape = domain::new_command_tape(std::vector<std::uint32_t>(kBars + 1, 0), {});
  if (!tape) throw std::runtime_error(domain::domain_error_text(tape.error()));
  for (auto _ : state) {
    state.PauseTiming();
    engine::reset_full_session(*session);
    state.ResumeTiming();
    auto totals = engine::run_tape_score_output(*session, *tape);
    if (!totals) throw std::runtime_error(domain::domain_error_text(totals.error()));
    benchmark::DoNotOptimize(totals->final_equity);
  }
  per_bar(state);
}
BENCHMARK(BM_TapeRunQuietBars)->Unit(benchmark::kMillisecond);

// One wake at the start bar, then one native gap over every other bar.
void BM_SparseQuietBars(benchmark::State& state) { run_sparse(state, 0); }
BENCHMARK(BM_SparseQuietBars)->Unit(benchmark::kMillisecond);

// A timer every 1,000 bars: 1,000 wake-ups and gaps.
void BM_SparseWakeEvery1000(benchmark::State& state) { run_sparse(state, 1000); }
BENCHMARK(BM_SparseWakeEvery1000)->Unit(benchmark::kMillisecond);

}  // namespace
