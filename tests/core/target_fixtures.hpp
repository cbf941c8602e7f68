/*
 * Builds execution templates and direct target requests over small markets for the target tests.
 * template_of fingerprints a market tape over all its bars with one instrument table whose values
 * repeat for every symbol, and flat_template builds that tape from a grid of closes. target_args
 * fills request arguments with defaults that tests override, and build_target hands them to
 * new_direct_target_request. The *_of helpers pull totals, paths or the audit output out of a
 * typed run output. Every builder throws on a failed construction, so a broken fixture stops the
 * test at once.
 */
#pragma once

// Templates and target requests over small markets for the target route tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/typed_run.hpp"
#include "engine_fixtures.hpp"
#include "execution/target/direct_request.hpp"
#include "execution/template.hpp"

namespace corvane::execution::testing {

using engine::testing::BarSpec;
using engine::testing::flat_bar;
using engine::testing::kInf;
using engine::testing::kNaN;
using engine::testing::market_of;

// Account and instrument settings, the same for every symbol.
struct TargetSettings {
  // The defaults give a fee-free, slippage-free 10000 account at leverage 10 without funding;
  // tests override single fields with designated initializers.
  double contract_size = 1.0;
  double leverage = 10.0;
  double fee_rate = 0.0;
  double initial_capital = 10000.0;
  double maintenance_ratio = 0.0;
  double slippage_rate = 0.0;
  bool use_funding = false;
};

inline std::shared_ptr<const ExecutionTemplate> template_of(std::shared_ptr<const engine::FullMarketTape> market,
                                                            const TargetSettings& settings = {}) {
  const std::size_t symbols = static_cast<std::size_t>(market->n_symbols);
  // One value per symbol, all equal, so every symbol trades under the same contract size, leverage
  // and fee.
  auto table = new_instrument_table(std::vector<double>(symbols, settings.contract_size),
                                    std::vector<double>(symbols, settings.leverage),
                                    std::vector<double>(symbols, settings.fee_rate));
  if (!table) throw std::runtime_error(table.error().text);
  const std::uint64_t bars = market->n_bars;
  // The window runs from bar 0 to n_bars, the whole tape.
  auto built = compute_template_fingerprint(
      std::move(market), 0, bars, std::move(*table),
      AccountModel{settings.initial_capital, settings.maintenance_ratio, settings.slippage_rate, settings.use_funding},
      EventContractCode::event_lifecycle_v2_next_bar_close);
  if (!built) throw std::runtime_error(built.error().text);
  return std::make_shared<const ExecutionTemplate>(std::move(*built));
}

// A template over bars of flat prices: closes[b][s].
inline std::shared_ptr<const ExecutionTemplate> flat_template(const std::vector<std::vector<double>>& closes,
                                                              const TargetSettings& settings = {}) {
  std::vector<std::vector<BarSpec>> bars;
  for (const std::vector<double>& row : closes) {
    std::vector<BarSpec> specs;
    // Each close becomes one flat bar, so row b gives bar b and the row length gives the symbol
    // count.
    for (const double close : row) specs.push_back(flat_bar(close));
    bars.push_back(std::move(specs));
  }
  return template_of(market_of(bars), settings);
}

// The arguments of new_direct_target_request, with every flag tradable and fresh and every
// constraint 0 unless a test sets it.
struct TargetArgs {
  std::shared_ptr<const ExecutionTemplate> execution_template;
  std::vector<double> targets;
  DirectTargetKind kind = DirectTargetKind::target_units_v1;
  std::uint8_t timing = 0;
  InvalidTargetPolicy policy = InvalidTargetPolicy::reject_run;
  std::vector<std::uint8_t> tradable;
  std::vector<std::uint8_t> stale;
  std::vector<double> qty_step;
  std::vector<double> min_qty;
  std::vector<double> min_notional;
  std::vector<double> equity_fraction;
  OutputProfile profile = OutputProfile::audit;
};

inline TargetArgs target_args(std::shared_ptr<const ExecutionTemplate> execution_template,
                              std::vector<double> targets) {
  const std::size_t symbols = static_cast<std::size_t>(execution_template->window.market->n_symbols);
  TargetArgs args;
  args.execution_template = std::move(execution_template);
  // tradable and stale are sized from targets before it is moved from; moving targets first would
  // size them from a moved-from vector. They hold one flag per target cell, while the constraints
  // below hold one value per symbol.
  args.tradable.assign(targets.size(), 1);
  args.stale.assign(targets.size(), 0);
  args.targets = std::move(targets);
  args.qty_step.assign(symbols, 0.0);
  args.min_qty.assign(symbols, 0.0);
  args.min_notional.assign(symbols, 0.0);
  // Equity fraction defaults to 1.0 for every symbol, unlike the other three constraints, which
  // start at 0.
  args.equity_fraction.assign(symbols, 1.0);
  return args;
}

// Takes the arguments by value so each vector and the template pointer can be moved into the
// request.
inline std::expected<TargetRequest, corvane::domain::Error> build_target(TargetArgs args) {
  return new_direct_target_request(std::move(args.execution_template), std::move(args.targets), args.kind, args.timing,
                                   args.policy, std::move(args.tradable), std::move(args.stale),
                                   std::move(args.qty_step), std::move(args.min_qty), std::move(args.min_notional),
                                   std::move(args.equity_fraction), args.profile);
}

inline TargetRequest build_target_ok(TargetArgs args) {
  auto built = build_target(std::move(args));
  // For tests where building must succeed: the error text becomes a runtime_error.
  if (!built) throw std::runtime_error(built.error().text);
  return std::move(*built);
}

// The two-bar, one-symbol template whose fingerprint the template tests pin
// (c348698bf589abe472ef28b7f6d53effbbc405cd8ab381323350e1fda7862213).
inline std::shared_ptr<const ExecutionTemplate> reference_template() {
  // Every value here feeds compute_template_fingerprint, so this function must stay as it is for
  // the fingerprint the template tests pin to match.
  auto market = engine::new_full_market_tape({1000, 2000}, {1.0, 2.0}, {1.5, 2.5}, {0.5, 1.5}, {1.25, 2.25},
                                             {10.0, 20.0}, {0.0, 0.001}, {0, 1}, 1);
  if (!market) throw std::runtime_error(domain::domain_error_text(market.error()));
  auto table = new_instrument_table({1.0}, {2.0}, {0.001});
  if (!table) throw std::runtime_error(table.error().text);
  auto built = compute_template_fingerprint(std::make_shared<const engine::FullMarketTape>(std::move(*market)), 0, 2,
                                            std::move(*table), AccountModel{1000.0, 0.01, 0.0, true},
                                            EventContractCode::event_lifecycle_v2_next_bar_close);
  if (!built) throw std::runtime_error(built.error().text);
  return std::make_shared<const ExecutionTemplate>(std::move(*built));
}

// A weight request with hold_prior over the reference template, as the reference digests describe it.
inline TargetArgs reference_args(OutputProfile profile) {
  // Targets 0.0 and 1.5 are one per bar for the single symbol; stale {0, 1} marks the second bar
  // stale under hold_prior, and qty_step 0.1 and min_notional 5.0 are the symbol's only
  // constraints.
  TargetArgs args = target_args(reference_template(), {0.0, 1.5});
  args.kind = DirectTargetKind::target_weight_v1;
  args.policy = InvalidTargetPolicy::hold_prior;
  args.stale = {0, 1};
  args.qty_step = {0.1};
  args.min_notional = {5.0};
  args.profile = profile;
  return args;
}

// The parts of a typed output, whatever its profile.
inline const engine::RunTotals& totals_of(const engine::TypedRunOutput& output) {
  // A typed output may hold compact, audit or bare totals; the last std::get throws
  // bad_variant_access if it holds anything else.
  if (const auto* compact = std::get_if<engine::CompactRunOutput>(&output)) return compact->totals;
  if (const auto* audit = std::get_if<engine::AuditRunOutput>(&output)) return audit->totals;
  return std::get<engine::RunTotals>(output);
}

inline const engine::DensePaths& paths_of(const engine::TypedRunOutput& output) {
  // Only compact and audit outputs carry paths; for a bare totals output std::get throws.
  if (const auto* compact = std::get_if<engine::CompactRunOutput>(&output)) return compact->paths;
  return std::get<engine::AuditRunOutput>(output).paths;
}

inline const engine::AuditRunOutput& audit_of(const engine::TypedRunOutput& output) {
  // Throws bad_variant_access unless the output holds an AuditRunOutput.
  return std::get<engine::AuditRunOutput>(output);
}

}  // namespace corvane::execution::testing
