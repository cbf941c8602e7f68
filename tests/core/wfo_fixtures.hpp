/*
 * Builds the shared inputs of the walk-forward tests as a chain. market_of turns a close series
 * into a one-symbol market, template_over wraps it in an execution template, default_context binds
 * the signal program to that template, and plan_of builds a WfoPlan from the context, three folds
 * and the given budgets. Each builder unwraps its library result and throws std::runtime_error
 * with the error text. A broken fixture therefore stops the calling test instead of passing an
 * empty value on.
 */
#pragma once

// Small markets, programs, plans and signal batches shared by the walk-forward tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/fold.hpp"
#include "batch/ir_scenarios.hpp"
#include "batch/wfo_plan.hpp"
#include "domain/error.hpp"
#include "engine/market_tape.hpp"
#include "execution/template.hpp"
#include "strategy_ir/program.hpp"

namespace wfo_fixtures {

using corvane::batch::ScenarioBatchContext;
using corvane::batch::WfoBudgets;
using corvane::batch::WfoFold;
using corvane::batch::WfoPlan;

// Nanoseconds in one day: 86,400 seconds times 1e9.
inline constexpr std::int64_t kDayNs = 86'400'000'000'000LL;

// Twelve daily bars of one symbol that opens, trades and closes at one price.
inline const std::vector<double> kCloses = {100.0, 101.0, 103.0, 102.0, 105.0, 107.0,
                                            106.0, 108.0, 104.0, 103.0, 109.0, 111.0};

inline std::shared_ptr<const corvane::engine::FullMarketTape> market_of(const std::vector<double>& closes) {
  const std::size_t bars = closes.size();
  std::vector<std::int64_t> timestamps;
  // Timestamps start at day 100 and step one day per bar. With the twelve closes, bar 0 sits at
  // 100 * kDayNs and bar 11 at 111 * kDayNs.
  for (std::size_t b = 0; b < bars; ++b) timestamps.push_back(100 * kDayNs + static_cast<std::int64_t>(b) * kDayNs);
  // The same closes serve as all four price columns, so each bar is flat. Every other column holds
  // one constant value for all bars.
  auto tape = corvane::engine::new_full_market_tape(std::move(timestamps), closes, closes, closes, closes,
                                                    std::vector<double>(bars, 1e9), std::vector<double>(bars, 0.0),
                                                    std::vector<std::uint8_t>(bars, 0), 1);
  if (!tape) throw std::runtime_error(corvane::domain::domain_error_text(tape.error()));
  return std::make_shared<const corvane::engine::FullMarketTape>(std::move(*tape));
}

inline std::shared_ptr<const corvane::execution::ExecutionTemplate> template_over(
    std::shared_ptr<const corvane::engine::FullMarketTape> market, double leverage = 5.0) {
  // A one-instrument table in which only the leverage varies between callers.
  auto table = corvane::execution::new_instrument_table({1.0}, {leverage}, {0.001});
  if (!table) throw std::runtime_error(table.error().text);
  // Read before the market is moved into compute_template_fingerprint below. The template then
  // covers bars 0 to n_bars, the whole market.
  const std::uint64_t bars = market->n_bars;
  auto built = corvane::execution::compute_template_fingerprint(
      std::move(market), 0, bars, std::move(*table), corvane::execution::AccountModel{10000.0, 0.01, 0.0005, false},
      corvane::execution::EventContractCode::event_lifecycle_v2_next_bar_close);
  if (!built) throw std::runtime_error(built.error().text);
  return std::make_shared<const corvane::execution::ExecutionTemplate>(std::move(*built));
}

inline std::shared_ptr<const corvane::strategy_ir::StrategyProgram> signal_program(double quantity = 2.0) {
  corvane::strategy_ir::StrategyProgramInput input;
  input.quantity = quantity;
  input.threshold = 0.5;
  auto program = corvane::strategy_ir::new_strategy_program(input);
  if (!program) throw std::runtime_error(corvane::domain::domain_error_text(program.error()));
  return std::make_shared<const corvane::strategy_ir::StrategyProgram>(std::move(*program));
}

inline ScenarioBatchContext default_context(const std::vector<double>& closes = kCloses) {
  auto context = corvane::batch::bind_program_to_template(template_over(market_of(closes)), signal_program());
  if (!context) throw std::runtime_error(context.error().text);
  return std::move(*context);
}

// Three folds of the twelve bars, listed with ids out of order.
inline std::vector<WfoFold> three_folds() {
  // The first field is the fold id. The ids 30, 10 and 20 come in that order, so anything that
  // needs folds sorted by id must sort them itself.
  return {WfoFold{30, 0, 0, 2, 2, 5}, WfoFold{10, 0, 2, 4, 5, 8}, WfoFold{20, 1, 3, 6, 8, 12}};
}

inline WfoBudgets budgets(std::uint64_t workers = 2) {
  // The worker count comes first. The two fixed limits and the nine unset optional limits are
  // shared by every caller, and tests change single fields of the result when they need a tighter
  // budget.
  return WfoBudgets{workers,      1000,         16,           std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

inline std::shared_ptr<const WfoPlan> plan_of(const WfoBudgets& limits, std::vector<WfoFold> folds = three_folds(),
                                              const std::vector<double>& closes = kCloses) {
  // The intent kind and optimizer schedule are fixed, so plans differ only in budgets, folds and
  // closes.
  auto plan = corvane::batch::build_wfo_plan(default_context(closes), std::move(folds),
                                             corvane::batch::WfoIntentKind::strategy_ir_signal_target_v1,
                                             corvane::batch::WfoOptimizerSchedule::certified_sequential_v1, limits);
  if (!plan) throw std::runtime_error(plan.error().text);
  return std::make_shared<const WfoPlan>(std::move(*plan));
}

}  // namespace wfo_fixtures
