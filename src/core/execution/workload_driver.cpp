/*
 * Runs one execution workload against the runner's session and returns its output, command count
 * and workload audit. Tape workloads replay their embedded tape. The portfolio, atomic package and
 * V2 package workloads each build a route and go through run_market_bar_frame. For every window
 * bar, that frame calls the route's pre_step to produce the bar's commands from the session as it
 * stands, then steps the bar and records paths, detail rows and metrics. Each route keeps copies
 * of the per-symbol instrument values and a closes scratch that project_closes refills.
 * run_market_workload validates and resets the session before it dispatches on the workload
 * variant.
 */
#include "execution/workload_driver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "domain/error.hpp"
#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"
#include "engine/margins.hpp"
#include "engine/session.hpp"
#include "engine/step.hpp"
#include "package/atomic.hpp"
#include "package/v2.hpp"
#include "portfolio/market.hpp"

namespace corvane::execution {

namespace {

using domain::TypedCommand;
using engine::FullSession;
using engine::OutputRequirements;

// Ceiling for every counter in this file; each increment checks against it and fails rather than
// wrapping.
constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();
// Only an initial reservation for one bar's commands; a route that appends more just grows the
// vector.
constexpr std::size_t kBarCommandCapacity = 8;

// Tape workloads run their embedded tape as it is; the workload audit stays empty.
std::expected<WorkloadRunOutcome, domain::Error> run_tape_workload(FullSession& session,
                                                                   const domain::CommandTapeV5& tape,
                                                                   const OutputRequirements& requirements) {
  // The tape already holds all of its commands, so the command count reported is simply their
  // number.
  auto output = engine::run_command_tape(session, tape, requirements);
  if (!output) {
    return std::unexpected(domain::to_error(output.error()));
  }
  return WorkloadRunOutcome{std::move(*output), tape.commands.size(), NoWorkloadAudit{}};
}

// The closes of window bar `bar` for every symbol, into the route's scratch.
std::expected<void, domain::Error> project_closes(const FullSession& session, std::uint64_t bar,
                                                  std::vector<double>& closes) {
  // The length of `closes` fixes how many symbols are projected. On an error, the entries before
  // the failing symbol have already been overwritten.
  for (std::size_t s = 0; s < closes.size(); ++s) {
    auto close = engine::project_close(session, bar, s);
    if (!close) return std::unexpected(domain::to_error(close.error()));
    closes[s] = *close;
  }
  return {};
}

// Rebalances to the target tape: on every bar whose targets differ from the positions, the bar's
// targets are admitted all or none at the bar's closes and compiled into market orders.
struct PortfolioRoute {
  // Held by reference, so the workload must outlive the route; run_workload keeps both alive for
  // the whole frame.
  const PortfolioTargetMarketWorkload& workload;
  std::vector<std::uint32_t> instrument_ids;
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  std::vector<double> fee_rates;
  std::vector<double> slippage_rates;
  // Scratch for the current bar's closes, refilled only on bars where a decision is actually made.
  std::vector<double> closes;
  // Decision counts and per-symbol rows accumulate here across bars until take_audit moves them
  // out.
  PortfolioTargetDecisionLog log;

  std::expected<void, domain::Error> pre_step(const FullSession& session, std::uint64_t bar, bool detail_columns,
                                              std::vector<TypedCommand>& commands);
  // Moves the log out, so it must be called once, after the last bar.
  RunWorkloadAudit take_audit() { return RunWorkloadAudit{std::move(log)}; }
};

PortfolioRoute portfolio_route(const ExecutionTemplate& execution_template,
                               const PortfolioTargetMarketWorkload& workload, std::uint64_t row_limit) {
  const InstrumentTable& instruments = execution_template.instruments;
  // The symbol count comes from the contract sizes; every per-symbol vector built below has this
  // length.
  const std::size_t n = instruments.contract_sizes.size();
  PortfolioRoute route{workload,
                       instruments.symbol_ids,
                       instruments.contract_sizes,
                       instruments.leverages,
                       instruments.fee_rates,
                       std::vector<double>(n, execution_template.account.slippage_rate),
                       std::vector<double>(n, 0.0),
                       PortfolioTargetDecisionLog{}};
  // Limits how many detail rows the log keeps; it is 0 when the requirements set no row limit.
  route.log.row_limit = row_limit;
  return route;
}

// The order id of symbol 0 at `bar`; every id of the bar's range, up to the last symbol's, must fit.
std::expected<std::int64_t, domain::Error> first_order_id(std::uint64_t bar, std::uint64_t symbols,
                                                          std::int64_t external_id_start) {
  // Order ids are laid out bar-major, so each bar owns a block of `symbols` ids. For example, bar
  // 3 with 4 symbols and start 1000 gives offset 12, first 1012 and last 1015. Every step is
  // checked in int64, so a block that would pass the int64 range is refused as an overflow
  // instead.
  std::int64_t offset = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  if (__builtin_mul_overflow(bar, symbols, &offset) || __builtin_add_overflow(offset, external_id_start, &first) ||
      __builtin_add_overflow(first, symbols - 1, &last)) {
    return std::unexpected(domain::value_error(kPortfolioExternalIdOverflow));
  }
  return first;
}

std::expected<void, domain::Error> PortfolioRoute::pre_step(const FullSession& session, std::uint64_t bar,
                                                            bool detail_columns, std::vector<TypedCommand>& commands) {
  // Bar 0 carries no commands, so its targets are never read.
  if (bar == 0) return {};
  const portfolio::PortfolioTargetTape& targets = workload.targets;
  // The target row for this bar, one value per symbol, read from the flat target tape.
  const std::span<const double> row =
      portfolio::portfolio_target_row(std::span<const double>(targets.values), targets.symbols, bar);
  const std::span<const double> positions = session.positions;
  // Only the common prefix of targets and positions is compared.
  const std::size_t shorter = std::min(row.size(), positions.size());
  bool changed = false;
  // The scan stops at the first symbol that differs by more than kTolerance. If no symbol differs,
  // the bar produces no decision, no log entry and no commands.
  for (std::size_t i = 0; i < shorter && !changed; ++i) {
    changed = std::abs(row[i] - positions[i]) > domain::kTolerance;
  }
  if (!changed) return {};

  // The account is projected as it would stand at this bar before any command, so margin is judged
  // on the equity that the step will see.
  auto projection = engine::project_pre_command_account(session, bar);
  if (!projection) return std::unexpected(domain::to_error(projection.error()));
  // A liquidated account still counts as one decision, and a rejected one. With detail columns,
  // each symbol is logged with post_cost_margin and its current position as the units. No commands
  // are produced.
  if (projection->liquidated) {
    domain::saturating_increment(log.decision_count);
    domain::saturating_increment(log.rejected_decision_count);
    if (detail_columns) {
      for (std::size_t i = 0; i < closes.size(); ++i) {
        push_portfolio_decision(log, bar, static_cast<std::uint64_t>(portfolio::PortfolioRejectCode::post_cost_margin),
                                row[i], positions[i]);
      }
    }
    return {};
  }

  // Closes are refreshed only here, after the bar is known to need a decision.
  if (auto projected = project_closes(session, bar, closes); !projected) return projected;
  // The all-or-none policy admits every target of the bar or none of them, sized against the
  // projected equity.
  const portfolio::PortfolioTargetInputs inputs{
      positions,
      row,
      closes,
      contract_sizes,
      leverages,
      fee_rates,
      slippage_rates,
      portfolio::portfolio_target_row(std::span<const std::uint8_t>(workload.tradable), targets.symbols, bar),
      portfolio::portfolio_target_row(std::span<const std::uint8_t>(workload.stale), targets.symbols, bar),
      workload.min_qty,
      workload.min_notional,
      projection->equity,
      0.0,
      static_cast<std::uint8_t>(portfolio::MarginAllocationPolicy::all_or_none_target),
  };
  auto result = portfolio::execute_market_target(inputs);
  if (!result) return std::unexpected(std::move(result.error()));

  const std::vector<portfolio::PortfolioRejectCode>& codes = result->rejection_code;
  // One decision is counted per changed bar. It counts as rejected when any symbol's code is not
  // accepted.
  domain::saturating_increment(log.decision_count);
  if (std::any_of(codes.begin(), codes.end(),
                  [](portfolio::PortfolioRejectCode c) { return c != portfolio::PortfolioRejectCode::accepted; })) {
    domain::saturating_increment(log.rejected_decision_count);
  }
  if (detail_columns) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
      // Detail rows record the units that were accepted rather than the current positions, unlike
      // the liquidated branch.
      push_portfolio_decision(log, bar, static_cast<std::uint64_t>(codes[i]), row[i], result->accepted_units[i]);
    }
  }

  // The bar's id block is computed only when orders may be compiled, so an overflowing id fails
  // just the bars that trade.
  auto first = first_order_id(bar, targets.symbols, workload.external_id_start);
  if (!first) return std::unexpected(std::move(first.error()));
  // Appends the market orders for the accepted units to `commands`, numbered from `first`.
  if (auto compiled = portfolio::compile_portfolio_commands(instrument_ids, positions, *result, *first, commands);
      !compiled) {
    return std::unexpected(std::move(compiled.error()));
  }
  return {};
}

// Submits one package on its command bar, decided all or none on copies of the account.
struct AtomicPackageRoute {
  // Referenced rather than copied; the plan's legs are copied and priced on each attempt.
  const package::AtomicPackagePlan& plan;
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  std::vector<double> fee_rates;
  // Closes scratch, sized to the instrument count and filled only on the command bar.
  std::vector<double> closes;
  double slippage_rate;
  AtomicPackageAudit audit;

  std::expected<void, domain::Error> pre_step(const FullSession& session, std::uint64_t bar, bool detail_columns,
                                              std::vector<TypedCommand>& commands);
  RunWorkloadAudit take_audit() { return RunWorkloadAudit{std::move(audit)}; }
};

AtomicPackageRoute atomic_package_route(const ExecutionTemplate& execution_template,
                                        const package::AtomicPackagePlan& plan, std::uint64_t row_limit) {
  const InstrumentTable& instruments = execution_template.instruments;
  AtomicPackageRoute route{plan,
                           instruments.contract_sizes,
                           instruments.leverages,
                           instruments.fee_rates,
                           std::vector<double>(instruments.contract_sizes.size(), 0.0),
                           execution_template.account.slippage_rate,
                           AtomicPackageAudit{}};
  // The audit header is filled in at construction, so the package is identified even if its
  // command bar never runs.
  route.audit.command_bar = plan.command_bar;
  route.audit.package_id = static_cast<std::int64_t>(plan.package_id);
  route.audit.row_limit = row_limit;
  return route;
}

std::expected<void, domain::Error> AtomicPackageRoute::pre_step(const FullSession& session, std::uint64_t bar,
                                                                bool detail_columns,
                                                                std::vector<TypedCommand>& commands) {
  // Only the plan's command bar does any work. Bar 0 is excluded even when it matches.
  if (bar == 0 || bar != plan.command_bar) return {};
  // Set before the projection, so a liquidated account still reports the package as attempted.
  audit.attempted = true;
  auto projection = engine::project_pre_command_account(session, bar);
  if (!projection) return std::unexpected(domain::to_error(projection.error()));
  // On a liquidated account every leg is logged as refused with post_cost_margin. The margin and
  // fee totals stay 0 and no orders are compiled.
  if (projection->liquidated) {
    if (detail_columns) {
      for (std::size_t i = 0; i < plan.legs.size(); ++i) {
        push_package_leg(audit, false, static_cast<std::uint64_t>(package::PackageRejectCode::post_cost_margin));
      }
    }
    return {};
  }

  if (auto projected = project_closes(session, bar, closes); !projected) return projected;
  // The legs are priced on a copy, so the plan itself keeps its original values.
  std::vector<package::PackageLeg> legs = plan.legs;
  for (package::PackageLeg& leg : legs) {
    const std::size_t s = leg.symbol_id;
    // A leg outside the market keeps its values; the execution refuses it with its own message.
    if (s >= closes.size()) continue;
    leg.price = closes[s];
    leg.contract_size = contract_sizes[s];
    leg.fee_rate = fee_rates[s];
    // The leg's initial margin is its notional at the close divided through the symbol's leverage.
    leg.initial_margin = engine::account::initial_margin_of(
        engine::account::contract_notional_of(leg.signed_qty, closes[s], contract_sizes[s]), leverages[s]);
  }
  const package::MarketPackageInputs inputs{
      legs,
      session.positions,
      closes,
      contract_sizes,
      leverages,
      fee_rates,
      plan.package_id,
      slippage_rate,
      projection->equity,
      plan.max_staleness_ns,
      package::PackagePolicy::atomic_bar_simulation,
  };
  auto result = package::execute_market_package(inputs);
  if (!result) return std::unexpected(std::move(result.error()));

  if (detail_columns) {
    // Leg rows are taken up to the shorter of the two result columns.
    const std::size_t rows = std::min(result->accepted.size(), result->rejection_code.size());
    for (std::size_t i = 0; i < rows; ++i) {
      push_package_leg(audit, result->accepted[i] != 0, static_cast<std::uint64_t>(result->rejection_code[i]));
    }
    for (const std::uint8_t code : result->transitions) push_package_transition(audit, code);
  }
  // The totals are recorded whether or not detail columns were asked for.
  audit.reserved_margin = result->reserved_margin;
  audit.released_margin = result->released_margin;
  audit.package_fee = result->package_fee;
  audit.residual_notional = result->residual_notional;

  // Compiles from the priced copy of the legs and only for accepted legs, appending to `commands`.
  if (auto compiled = package::compile_atomic_package_commands(plan.package_id, legs, *result, commands); !compiled) {
    return std::unexpected(std::move(compiled.error()));
  }
  return {};
}

// Decides at most one V2 package per bar on copies of the account and hands its orders to the step
// of the same bar. Its report takes rows under every profile; outside audit the budget is 0, so
// every row is counted as dropped while the counters and totals stay complete.
struct PackageV2Route {
  const PackageV2MarketWorkload& workload;
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  std::vector<double> fee_rates;
  std::vector<double> closes;
  double slippage_rate;
  PackageV2RunReport report;

  std::expected<void, domain::Error> pre_step(const FullSession& session, std::uint64_t bar, bool detail_columns,
                                              std::vector<TypedCommand>& commands);
  RunWorkloadAudit take_audit() {
    return RunWorkloadAudit{std::make_shared<const PackageV2RunReport>(std::move(report))};
  }
};

PackageV2Route package_v2_route(const ExecutionTemplate& execution_template, const PackageV2MarketWorkload& workload,
                                std::uint64_t row_limit) {
  const InstrumentTable& instruments = execution_template.instruments;
  PackageV2Route route{workload,
                       instruments.contract_sizes,
                       instruments.leverages,
                       instruments.fee_rates,
                       std::vector<double>(instruments.contract_sizes.size(), 0.0),
                       execution_template.account.slippage_rate,
                       PackageV2RunReport{}};
  route.report.row_limit = row_limit;
  return route;
}

// The detail flag is unused here. The report's row limit alone decides which rows are kept.
std::expected<void, domain::Error> PackageV2Route::pre_step(const FullSession& session, std::uint64_t bar, bool,
                                                            std::vector<TypedCommand>& commands) {
  // package_by_bar maps each bar to a package index. Bars past its end, and bar 0, carry no
  // package.
  if (bar == 0 || bar >= workload.package_by_bar.size()) return {};
  const std::int64_t index = workload.package_by_bar[static_cast<std::size_t>(bar)];
  // A negative index, or one past the package list, means that bar has no package.
  if (index < 0 || static_cast<std::uint64_t>(index) >= workload.packages.size()) return {};
  const package::PackageV2& package = workload.packages[static_cast<std::size_t>(index)];

  auto projection = engine::project_pre_command_account(session, bar);
  if (!projection) return std::unexpected(domain::to_error(projection.error()));
  // A liquidated account refuses the package with the margin code. The refusal still goes into the
  // report, but no commands are produced.
  if (projection->liquidated) {
    const package::PackageV2Report refused =
        package::reject_package_v2(package, std::nullopt, package::PackageV2RejectCode::margin);
    accumulate_package_v2_report(report, package, refused);
    return {};
  }

  if (auto projected = project_closes(session, bar, closes); !projected) return projected;
  const package::PackageV2Inputs inputs{&package,  session.positions, closes,        contract_sizes,
                                        leverages, fee_rates,         slippage_rate, projection->equity};
  auto decided = package::execute_package_v2(inputs);
  if (!decided) return std::unexpected(std::move(decided.error()));
  // Orders are compiled before the report is updated, so a compile failure aborts the run without
  // counting this package.
  if (auto compiled = package::compile_package_v2_commands(package, *decided, commands); !compiled) {
    return std::unexpected(std::move(compiled.error()));
  }
  accumulate_package_v2_report(report, package, *decided);
  return {};
}

// The bar frame of the market routes: the fold, metrics and packaging of the typed tape run, with the
// bar's commands produced by the route just before its step from the account as it stands.
template <typename Route>
std::expected<WorkloadRunOutcome, domain::Error> run_market_bar_frame(FullSession& session,
                                                                      const OutputRequirements& requirements,
                                                                      Route& route) {
  // Requirements are checked before any state is built, so an invalid request fails without
  // stepping a bar.
  if (auto checked = engine::check_output_requirements(requirements); !checked) {
    return std::unexpected(domain::to_error(checked.error()));
  }
  // The metric reducer is seeded with the session's starting equity.
  auto reducer = engine::new_metric_reducer(session.metric_contract, session.equity);
  if (!reducer) return std::unexpected(domain::to_error(reducer.error()));

  const std::uint64_t bars = engine::window_length(session);
  const engine::FullMarketTape& market = *session.market;
  const std::size_t n_symbols = static_cast<std::size_t>(market.n_symbols);
  engine::DensePaths paths;
  if (requirements.dense_paths) {
    // Dense paths are reserved only when asked for: one row per bar, with columns for every
    // symbol.
    engine::reserve_paths(paths, static_cast<std::size_t>(bars), n_symbols);
  }
  engine::AuditFillColumns fills;
  engine::AuditEventColumns events;
  // Detail retention keeps at most detail_row_limit rows, which is 0 when no limit was given.
  engine::DetailRetention retention{requirements.detail_row_limit.value_or(0), 0, 0};
  engine::StepColumns sink = engine::new_step_columns();
  std::vector<TypedCommand> commands;
  commands.reserve(kBarCommandCapacity);
  // Fill and event columns are requested from the step only when detail columns are wanted;
  // otherwise the mask is 0.
  const std::uint8_t mask = requirements.detail_columns ? (engine::kOutputFills | engine::kOutputEvents) : 0;

  std::uint64_t command_count = 0;
  engine::RunSums sums;
  // Seeded with the starting equity before any bar is added.
  sums.final_equity = session.equity;
  for (std::uint64_t b = 0; b < bars; ++b) {
    // Commands are cleared every bar; the route appends to an empty vector.
    commands.clear();
    // The route must run before the step. It reads the account as the previous bar left it and
    // produces the commands this bar executes.
    if (auto prepared = route.pre_step(session, b, requirements.detail_columns, commands); !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
    // Written as a subtraction so that the check itself cannot wrap.
    if (command_count > kCounterMax - commands.size()) {
      return std::unexpected(domain::value_error(kDynamicCommandCountOverflow));
    }
    command_count += commands.size();
    auto stepped = engine::step_bar_typed(session, b, commands, mask, false, sink);
    if (!stepped) return std::unexpected(domain::to_error(stepped.error()));
    const engine::StepOutcome& outcome = *stepped;

    if (requirements.dense_paths) {
      engine::append_dense_row(paths, outcome, session.positions);
    }
    if (requirements.detail_columns) {
      engine::append_audit_detail_rows(fills, events, retention, sink, b);
    }
    // Window bar b maps to market bar start_bar + b, so the timestamp is read at that offset.
    const std::int64_t timestamp = market.timestamps_ns[static_cast<std::size_t>(session.start_bar + b)];
    // Exposure is measured against the equity after this bar's step.
    const double exposure = engine::gross_exposure_ratio(session, b, outcome.equity);
    if (auto observed = engine::observe_metric(*reducer, timestamp, outcome.equity, exposure); !observed) {
      return std::unexpected(domain::to_error(observed.error()));
    }
    engine::add_bar_sums(sums, outcome);
  }

  engine::TypedRunOutput output = engine::package_run_output(
      requirements, engine::run_totals_from_sums(sums, session.positions, session.metric_contract), std::move(*reducer),
      std::move(paths), std::move(fills), std::move(events), retention);
  // Built with no audit first, then given the route's audit, which take_audit moves out of the
  // route.
  WorkloadRunOutcome run{std::move(output), command_count, NoWorkloadAudit{}};
  run.workload_audit = route.take_audit();
  return run;
}

// A missing row limit becomes 0, which keeps no detail rows.
std::uint64_t audit_row_limit(const OutputRequirements& requirements) {
  return requirements.detail_row_limit.value_or(0);
}

std::expected<WorkloadRunOutcome, domain::Error> run_workload(ExecutionRunner& runner,
                                                              const OutputRequirements& requirements,
                                                              const CommandTapeWorkload& workload) {
  // Command tape and strategy IR workloads both carry a ready tape and take the same path.
  return run_tape_workload(runner.session, workload.tape, requirements);
}

std::expected<WorkloadRunOutcome, domain::Error> run_workload(ExecutionRunner& runner,
                                                              const OutputRequirements& requirements,
                                                              const StrategyIrWorkload& workload) {
  return run_tape_workload(runner.session, workload.tape, requirements);
}

std::expected<WorkloadRunOutcome, domain::Error> run_workload(ExecutionRunner& runner,
                                                              const OutputRequirements& requirements,
                                                              const PortfolioTargetMarketWorkload& workload) {
  // Market workloads build a route with the row limit and share the bar frame.
  PortfolioRoute route = portfolio_route(*runner.execution_template, workload, audit_row_limit(requirements));
  return run_market_bar_frame(runner.session, requirements, route);
}

std::expected<WorkloadRunOutcome, domain::Error> run_workload(ExecutionRunner& runner,
                                                              const OutputRequirements& requirements,
                                                              const package::AtomicPackagePlan& plan) {
  AtomicPackageRoute route = atomic_package_route(*runner.execution_template, plan, audit_row_limit(requirements));
  return run_market_bar_frame(runner.session, requirements, route);
}

std::expected<WorkloadRunOutcome, domain::Error> run_workload(ExecutionRunner& runner,
                                                              const OutputRequirements& requirements,
                                                              const PackageV2MarketWorkload& workload) {
  PackageV2Route route = package_v2_route(*runner.execution_template, workload, audit_row_limit(requirements));
  return run_market_bar_frame(runner.session, requirements, route);
}

}  // namespace

std::expected<WorkloadRunOutcome, domain::Error> run_market_workload(ExecutionRunner& runner,
                                                                     const engine::OutputRequirements& requirements,
                                                                     const ExecutionWorkload& workload) {
  // The runner's template must be set; it is dereferenced without a check.
  const ExecutionTemplate& execution_template = *runner.execution_template;
  // Validation comes first, so a workload that does not fit the market leaves the session
  // untouched.
  if (auto valid = validate_workload_against_market(execution_template, workload); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Every run starts from a fresh session with the event contract applied, so no state carries
  // over from an earlier run.
  engine::reset_full_session(runner.session);
  if (auto applied =
          apply_event_contract_code(runner.session, static_cast<std::uint64_t>(execution_template.event_contract_code));
      !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  // The generation advances before the workload runs, so a run that fails still consumes a
  // generation.
  if (runner.generation == kCounterMax) {
    return std::unexpected(domain::value_error(kRunnerGenerationOverflow));
  }
  runner.generation += 1;

  // Dispatches on the variant's payload type to the matching run_workload overload.
  auto outcome = std::visit([&](const auto& payload) { return run_workload(runner, requirements, payload); }, workload);
  // A failed run returns its error before run_count changes.
  if (!outcome) {
    return outcome;
  }
  // Only successful runs are counted, with the same saturation guard as the generation.
  if (runner.run_count == kCounterMax) {
    return std::unexpected(domain::value_error(kRunnerRunCountOverflow));
  }
  runner.run_count += 1;
  return outcome;
}

}  // namespace corvane::execution
