/*
 * Drives the execution layer end to end. Fixtures build a market tape, wrap it with an instrument
 * table and an account model into a fingerprinted template, and turn a workload (command tape,
 * strategy program, portfolio targets, atomic package or package v2 list) into a request. Requests
 * run either one-shot through execute_request or on a reusable ExecutionRunner, which must be
 * built for the request's template and counts generations, runs and resets. Each result carries a
 * header of fingerprints, hashes and detail-row counts, the output the profile selects, and a
 * workload audit whose rows are cut to the same detail limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "engine/execution_model.hpp"
#include "engine/market_tape.hpp"
#include "engine/metrics.hpp"
#include "engine/typed_run.hpp"
#include "execution/request.hpp"
#include "execution/runner.hpp"
#include "execution/template.hpp"
#include "execution/workload_audit.hpp"
#include "package/v2.hpp"
#include "package_fixtures.hpp"
#include "strategy_ir/program.hpp"

namespace {

using namespace corvane::domain;
using namespace corvane::execution;
using corvane::domain::CommandAction;
using corvane::domain::CommandTapeV5;
using corvane::domain::OrderType;
using corvane::domain::TypedCommand;

// The largest counter value. It pushes the runner and row counters to their overflow edge.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One symbol whose close rises one unit per bar.
std::shared_ptr<const corvane::engine::FullMarketTape> rising_market(std::uint64_t bars) {
  std::vector<std::int64_t> timestamps;
  std::vector<double> opens, highs, lows, closes;
  for (std::uint64_t b = 0; b < bars; ++b) {
    timestamps.push_back(static_cast<std::int64_t>(b + 1) * 86'400'000'000'000LL);
    const double close = 100.0 + static_cast<double>(b);
    opens.push_back(close - 0.5);
    highs.push_back(close + 1.0);
    lows.push_back(close - 1.0);
    closes.push_back(close);
  }
  auto tape = corvane::engine::new_full_market_tape(std::move(timestamps), opens, highs, lows, closes,
                                                    std::vector<double>(bars, 1e9), std::vector<double>(bars, 0.0),
                                                    std::vector<std::uint8_t>(bars, 0), 1);
  // Setup failures throw with the domain error text, so a broken fixture stops the test instead of
  // yielding an empty template.
  if (!tape) throw std::runtime_error(corvane::domain::domain_error_text(tape.error()));
  return std::make_shared<const corvane::engine::FullMarketTape>(std::move(*tape));
}

std::shared_ptr<const ExecutionTemplate> template_over(std::shared_ptr<const corvane::engine::FullMarketTape> market,
                                                       bool use_funding = false) {
  // Per-symbol inputs for the single symbol, passed as given.
  auto table = new_instrument_table({1.0}, {5.0}, {0.001});
  if (!table) throw std::runtime_error(table.error().text);
  const std::uint64_t bars = market->n_bars;
  // The window spans the whole tape, from bar 0 to n_bars. use_funding is the only account setting
  // the tests vary, which lets the bundle-hash test show that it matters.
  auto built = compute_template_fingerprint(std::move(market), 0, bars, std::move(*table),
                                            AccountModel{10000.0, 0.01, 0.0005, use_funding},
                                            EventContractCode::event_lifecycle_v2_next_bar_close);
  if (!built) throw std::runtime_error(built.error().text);
  return std::make_shared<const ExecutionTemplate>(std::move(*built));
}

// Places a 2-unit immediate, good-till-cancel market order on symbol 0, with the given id as its
// handle.
TypedCommand market_order(OrderSide side, std::int64_t id) {
  TypedCommand command;
  command.action = CommandAction::place;
  command.symbol_id = 0;
  command.side = side;
  command.order_type = OrderType::market;
  command.tif = TimeInForce::gtc;
  command.activation = OrderActivation::immediate;
  command.qty = 2.0;
  command.order_handle = id;
  return command;
}

// Buys at bar 1, sells back at bar 3: two fills and their events.
CommandTapeV5 round_trip(std::size_t bars) {
  // offsets indexes commands by bar and has one entry more than bars: bar b owns commands
  // offsets[b] up to offsets[b+1]. For 6 bars it is {0, 0, 1, 1, 2, 2, 2}, so the buy falls on bar
  // 1 and the sell on bar 3. At least 4 bars are needed for the sell to run.
  std::vector<std::uint32_t> offsets(bars + 1, 0);
  for (std::size_t b = 2; b <= bars; ++b) offsets[b] = b <= 3 ? 1 : 2;
  auto tape = corvane::domain::new_command_tape(std::move(offsets),
                                                {market_order(OrderSide::buy, 1), market_order(OrderSide::sell, 2)});
  if (!tape) throw std::runtime_error(corvane::domain::domain_error_text(tape.error()));
  return std::move(*tape);
}

ExecutionRequest request_on(std::shared_ptr<const ExecutionTemplate> base, OutputProfile profile) {
  // Sizes the tape to the template's window so the offsets line up with its bars.
  const std::size_t bars = window_bar_count(base->window);
  auto built = build_execution_request(std::move(base), profile, CommandTapeWorkload{round_trip(bars)});
  if (!built) throw std::runtime_error(built.error().text);
  return std::move(*built);
}

ExecutionRunner runner_for(std::shared_ptr<const ExecutionTemplate> base, std::uint64_t generation = 0) {
  // generation sets the runner's starting generation. The overflow test passes the maximum so the
  // runner starts exhausted.
  auto runner = rebuild_execution_runner(std::move(base), generation);
  if (!runner) throw std::runtime_error(runner.error().text);
  return std::move(*runner);
}

// Totals sit in a different place for each output alternative: inside the compact or audit output,
// or as bare RunTotals otherwise. If none of these alternatives holds, std::get throws
// std::bad_variant_access.
const corvane::engine::RunTotals& totals(const ExecutionRunResult& result) {
  if (const auto* compact = std::get_if<corvane::engine::CompactRunOutput>(&result.output)) return compact->totals;
  if (const auto* audit = std::get_if<corvane::engine::AuditRunOutput>(&result.output)) return audit->totals;
  return std::get<corvane::engine::RunTotals>(result.output);
}

TEST(ExecuteRequest, OneShotRunReportsGenerationAndRunCountOne) {
  const ExecutionRequest request = request_on(template_over(rising_market(6)), OutputProfile::score);
  const auto result = execute_request(request);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  // A one-shot run reports generation 1 and run count 1, and both orders of the round trip fill.
  EXPECT_EQ(result->header.generation, 1u);
  EXPECT_EQ(result->run_count, 1u);
  EXPECT_EQ(totals(*result).fill_count, 2);
}

// Generation advances on each run and each reset, while run_count counts runs only. Two runs give
// 1 and 2; then a reset moves generation to 3 and the next run gives generation 4 with run count
// 3.
TEST(ExecutionRunner, CountsRunsAndResets) {
  const auto base = template_over(rising_market(6));
  const ExecutionRequest request = request_on(base, OutputProfile::score);
  ExecutionRunner runner = runner_for(base);

  struct Step {
    const char* name;
    bool reset;
    std::uint64_t generation, run_count;
  };
  const std::vector<Step> steps = {
      {"first_run", false, 1, 1}, {"second_run", false, 2, 2}, {"run_after_reset", true, 4, 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.reset) {
      ASSERT_TRUE(reset_execution_runner(runner).has_value());
    }
    const auto result = run_typed_request(runner, request);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->header.generation, step.generation);
    EXPECT_EQ(result->run_count, step.run_count);
    EXPECT_EQ(runner.generation, step.generation);
    EXPECT_EQ(runner.run_count, step.run_count);
  }
  EXPECT_EQ(runner.reset_count, 1u);
}

TEST(ExecutionRunner, RefusesRequestsOfAnotherTemplate) {
  const auto market = rising_market(8);
  const auto base = template_over(market);
  // Bars 0 to 6 of the same 8-bar market form a template with its own fingerprint. A request built
  // on it does not belong to the full template's runner.
  auto window = window_execution_template(*base, 0, 6);
  ASSERT_TRUE(window.has_value());
  const ExecutionRequest foreign =
      request_on(std::make_shared<const ExecutionTemplate>(std::move(*window)), OutputProfile::score);
  ExecutionRunner runner = runner_for(base);

  const auto result = run_typed_request(runner, foreign);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, kRunnerTemplateMismatch);
  // The template check comes before any counter moves, so both counters stay at zero.
  EXPECT_EQ(runner.generation, 0u);
  EXPECT_EQ(runner.run_count, 0u);
}

// Two runs on one runner must give identical paths and terminal fingerprints, which holds only if
// each run starts from a reset account. An explicit reset then leaves no last bar, a flat
// position, equity at the initial capital and the template's event contract code.
TEST(ExecutionRunner, RunsStartFromAResetAccount) {
  const auto base = template_over(rising_market(6));
  const ExecutionRequest request = request_on(base, OutputProfile::compact);
  ExecutionRunner runner = runner_for(base);
  const auto first = run_typed_request(runner, request);
  const auto second = run_typed_request(runner, request);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->header.terminal_fingerprint, second->header.terminal_fingerprint);
  const auto& first_paths = std::get<corvane::engine::CompactRunOutput>(first->output).paths;
  const auto& second_paths = std::get<corvane::engine::CompactRunOutput>(second->output).paths;
  EXPECT_EQ(first_paths.equity, second_paths.equity);
  EXPECT_EQ(first_paths.positions, second_paths.positions);

  ASSERT_TRUE(reset_execution_runner(runner).has_value());
  EXPECT_FALSE(runner.session.last_bar.has_value());
  EXPECT_EQ(runner.session.positions, std::vector<double>{0.0});
  EXPECT_EQ(runner.session.equity, base->account.initial_capital);
  EXPECT_EQ(runner.session.event_contract_code, 2u);
}

// Three overflow edges. A runner already at the maximum generation refuses both runs and resets. A
// maximal reset_count refuses a reset, and a maximal run_count refuses a run. In the last two,
// generation still reads 1 afterwards, so it advances before the counter check that fails, while
// run_count moves only on success.
TEST(ExecutionRunner, CounterOverflowIsAnError) {
  const auto base = template_over(rising_market(6));
  const ExecutionRequest request = request_on(base, OutputProfile::score);

  ExecutionRunner exhausted = runner_for(base, kMax);
  const auto run = run_typed_request(exhausted, request);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().text, kRunnerGenerationOverflow);
  EXPECT_EQ(exhausted.run_count, 0u);
  const auto reset = reset_execution_runner(exhausted);
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().text, kRunnerGenerationOverflow);

  ExecutionRunner resets = runner_for(base);
  resets.reset_count = kMax;
  const auto reset_overflow = reset_execution_runner(resets);
  ASSERT_FALSE(reset_overflow.has_value());
  EXPECT_EQ(reset_overflow.error().text, kRunnerResetCountOverflow);
  EXPECT_EQ(resets.generation, 1u);

  ExecutionRunner runs = runner_for(base);
  runs.run_count = kMax;
  const auto run_overflow = run_typed_request(runs, request);
  ASSERT_FALSE(run_overflow.has_value());
  EXPECT_EQ(run_overflow.error().text, kRunnerRunCountOverflow);
  EXPECT_EQ(runs.generation, 1u);
  EXPECT_EQ(runs.run_count, kMax);
}

// Runs the same round trip one-shot under score, compact and audit, then once more on a runner.
// All four share terminal fingerprint, bundle hash, template fingerprint and totals, so the
// profile changes only what is reported.
TEST(ExecutionRunResult, ProfilesShareTerminalFingerprintAndTotals) {
  const auto base = template_over(rising_market(6));
  std::vector<ExecutionRunResult> results;
  for (const OutputProfile profile : {OutputProfile::score, OutputProfile::compact, OutputProfile::audit}) {
    auto result = execute_request(request_on(base, profile));
    ASSERT_TRUE(result.has_value()) << result.error().text;
    results.push_back(std::move(*result));
  }
  ExecutionRunner runner = runner_for(base);
  auto on_runner = run_typed_request(runner, request_on(base, OutputProfile::score));
  ASSERT_TRUE(on_runner.has_value());
  results.push_back(std::move(*on_runner));

  const ExecutionRunResult& score = results[0];
  for (const ExecutionRunResult& result : results) {
    // Traces by profile name; results[0] and results[3] are both score runs.
    SCOPED_TRACE(output_profile_name(result.header.output_profile));
    EXPECT_EQ(result.header.terminal_fingerprint, score.header.terminal_fingerprint);
    EXPECT_EQ(result.header.contract_bundle_hash, score.header.contract_bundle_hash);
    EXPECT_EQ(result.header.template_fingerprint, base->fingerprint);
    EXPECT_EQ(totals(result).final_equity, totals(score).final_equity);
    EXPECT_EQ(totals(result).final_positions, totals(score).final_positions);
    EXPECT_EQ(totals(result).total_fee, totals(score).total_fee);
    EXPECT_EQ(totals(result).fill_count, totals(score).fill_count);
    EXPECT_EQ(totals(result).metrics.sharpe, totals(score).metrics.sharpe);
  }
  // The request fingerprint differs between profiles. It matches for two score requests built
  // separately on the same template.
  EXPECT_NE(results[0].header.request_fingerprint, results[1].header.request_fingerprint);
  EXPECT_NE(results[1].header.request_fingerprint, results[2].header.request_fingerprint);
  EXPECT_NE(results[0].header.request_fingerprint, results[2].header.request_fingerprint);
  EXPECT_EQ(results[3].header.request_fingerprint, results[0].header.request_fingerprint);
}

TEST(ExecutionRunResult, HeaderDescribesTheRun) {
  const auto base = template_over(rising_market(6));
  const ExecutionRequest request = request_on(base, OutputProfile::compact);
  const auto result = execute_request(request);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  const ExecutionRunHeader& header = result->header;
  EXPECT_EQ(header.request_fingerprint, request.fingerprint);
  // Fixed labels and versions for a command-tape run. The counts follow the fixture: two commands
  // over six bars, and no workload audit for this workload.
  EXPECT_STREQ(header.runtime_class, "whole_run_native");
  EXPECT_STREQ(header.account_authority, "linear_account_v1");
  EXPECT_STREQ(header.execution_model_id, "bar_touch_v1");
  EXPECT_EQ(header.metric_contract_version, 2u);
  EXPECT_EQ(header.workload_kind, WorkloadKind::command_tape_v5);
  EXPECT_EQ(header.result_version, 2u);
  EXPECT_EQ(header.output_profile, OutputProfile::compact);
  EXPECT_STREQ(workload_audit_kind_name(result->workload_audit), "none");
  EXPECT_EQ(result->command_count, 2u);
  EXPECT_EQ(result->bars, 6u);
  EXPECT_EQ(result->request_version, 1u);
  EXPECT_EQ(result->protocol_version, 1u);
}

TEST(ExecutionRunResult, DetailRowTotalsFollowTheAuditLimit) {
  const auto base = template_over(rising_market(6));
  const auto unlimited = execute_request(request_on(base, OutputProfile::audit));
  ASSERT_TRUE(unlimited.has_value()) << unlimited.error().text;
  // The unlimited audit run sets the number of detail rows produced, which the limited cases are
  // measured against.
  const std::uint64_t produced = unlimited->header.retained_rows;
  ASSERT_GT(produced, 0u);
  EXPECT_EQ(unlimited->header.dropped_rows, 0u);
  EXPECT_FALSE(unlimited->header.detail_truncated);

  struct Case {
    const char* name;
    ExecutionRequest request;
    std::uint64_t retained, dropped;
    bool truncated;
  };
  auto limited = [&](std::uint64_t limit) {
    auto request = with_audit_detail_limit(request_on(base, OutputProfile::audit), limit);
    if (!request) throw std::runtime_error(request.error().text);
    return std::move(*request);
  };
  // A limit of 0 keeps nothing and drops every row. A limit of 1 keeps one and is truncated only
  // if more than one row was produced. Score keeps and drops nothing. The limit never changes the
  // terminal fingerprint.
  const std::vector<Case> cases = {
      {"score", request_on(base, OutputProfile::score), 0, 0, false},
      {"audit_limit_zero", limited(0), 0, produced, true},
      {"audit_limit_one", limited(1), 1, produced - 1, produced > 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = execute_request(c.request);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->header.retained_rows, c.retained);
    EXPECT_EQ(result->header.dropped_rows, c.dropped);
    EXPECT_EQ(result->header.detail_truncated, c.truncated);
    EXPECT_EQ(result->header.terminal_fingerprint, unlimited->header.terminal_fingerprint);
  }
}

TEST(ContractBundleHash, FollowsTheAccountSettingsAndWorkloadKind) {
  const auto market = rising_market(6);
  // The two templates differ only in use_funding, yet their bundle hashes differ.
  const auto without_funding = execute_request(request_on(template_over(market, false), OutputProfile::score));
  const auto with_funding = execute_request(request_on(template_over(market, true), OutputProfile::score));
  ASSERT_TRUE(without_funding.has_value() && with_funding.has_value());
  EXPECT_NE(without_funding->header.contract_bundle_hash, with_funding->header.contract_bundle_hash);

  corvane::strategy_ir::StrategyProgramInput input;
  auto program = corvane::strategy_ir::new_strategy_program(input);
  ASSERT_TRUE(program.has_value());
  const auto base = template_over(market, false);
  // A default strategy program with six signal values, one per bar of the six-bar market. The
  // request is built on a template without funding, so only the workload sets it apart from
  // without_funding.
  const auto ir_request =
      new_strategy_ir_request(base, OutputProfile::score, *program, {0.0, 1.0, 1.0, 0.0, 0.0, 0.0}, std::nullopt);
  ASSERT_TRUE(ir_request.has_value()) << ir_request.error().text;
  const auto ir_run = execute_request(*ir_request);
  ASSERT_TRUE(ir_run.has_value()) << ir_run.error().text;
  EXPECT_EQ(ir_run->header.workload_kind, WorkloadKind::strategy_ir_v1);
  EXPECT_NE(ir_run->header.contract_bundle_hash, without_funding->header.contract_bundle_hash);
}

// Targets 2, 2, 0, -2: bar 0 emits nothing (a whole run never executes bar 0's commands), bar 1
// buys 2, bars 2 and 3 sell 2 each, so every bar's position is that bar's target from bar 1 on.
TEST(StrategyIrRun, AccountFollowsTheTargetsFromBarOne) {
  corvane::strategy_ir::StrategyProgramInput input;
  input.quantity = 2.0;
  input.threshold = 0.5;
  auto program = corvane::strategy_ir::new_strategy_program(input);
  ASSERT_TRUE(program.has_value());
  // Signals 0.7, 0.6, 0.2 and -0.9 against the 0.5 threshold.
  const auto request = new_strategy_ir_request(template_over(rising_market(4)), OutputProfile::compact, *program,
                                               {0.7, 0.6, 0.2, -0.9}, std::nullopt);
  ASSERT_TRUE(request.has_value()) << request.error().text;
  // The embedded tape {0, 0, 1, 2, 3} gives bar 0 no command and one command each to bars 1, 2 and
  // 3, so three commands fill three times.
  EXPECT_EQ(embedded_tape(request->workload).offsets, (std::vector<std::uint32_t>{0, 0, 1, 2, 3}));
  const auto result = execute_request(*request);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(std::get<corvane::engine::CompactRunOutput>(result->output).paths.positions,
            (std::vector<double>{0.0, 2.0, 0.0, -2.0}));
  EXPECT_EQ(totals(*result).fill_count, 3);
  EXPECT_EQ(result->command_count, 3u);
}

// Every totals field distinct, signed zero and infinity included, so that a field fed out of
// order or in the wrong encoding changes the digest.
corvane::engine::RunTotals distinct_totals() {
  // Starts from a capital other than the fresh case's 10000; every field set below is then
  // overwritten explicitly.
  corvane::engine::RunTotals totals = corvane::engine::new_run_totals(9876.5);
  totals.final_positions = {1.5, -0.0, -2.0};
  totals.metric_contract = corvane::engine::MetricContractV2{252.0, 0.01, 0, false};
  totals.total_fee = 1.25;
  totals.total_turnover = 300.0;
  totals.total_funding = -0.5;
  totals.fill_count = 3;
  totals.event_count = 7;
  totals.rejected_count = 1;
  totals.canceled_count = 2;
  totals.max_initial_margin = 60.0;
  totals.max_maintenance_margin = 0.75;
  totals.liquidation_bar = 4;
  totals.liquidation_reason = 2;
  totals.liquidated = true;
  corvane::engine::MetricSummary& m = totals.metrics;
  m.total_return = -0.01235;
  m.cagr = -0.5;
  m.mean_return = 0.001;
  m.variance = 0.0004;
  m.sharpe = 1.5;
  m.sortino = 2.5;
  m.max_drawdown = 0.2;
  m.calmar = -2.5;
  m.omega = 1.1;
  m.profit_factor = std::numeric_limits<double>::infinity();
  m.average_gross_exposure = 0.3;
  m.turnover = 300.0;
  m.total_fee = 1.25;
  m.total_funding = -0.5;
  m.fill_count = 3;
  m.event_count = 7;
  m.rejected_count = 1;
  m.canceled_count = 2;
  m.sample_count = 5;
  m.liquidated = true;
  return totals;
}

// Digests of an independent implementation of the terminal serialisation; every profile wraps the
// same totals, so every profile gives the same digest.
TEST(TerminalFingerprint, MatchesTheReferenceDigest) {
  struct Case {
    const char* name;
    corvane::engine::RunTotals totals;
    std::string hex;
  };
  // Fresh totals built from 10000 and left untouched form the first pinned case.
  corvane::engine::RunTotals fresh = corvane::engine::new_run_totals(10000.0);
  const std::vector<Case> cases = {
      {"fresh_totals", fresh, "ef0c20276608b44ffaa6d63e75b469d5676a9a377a4aff02b7bbed635797e901"},
      {"every_field_distinct", distinct_totals(), "73d6306dd5a08243722516a929ceb854c38cf53d7fc5f905e7e947724a85aaf7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same totals are wrapped as each of the three output alternatives, with empty paths and
    // detail columns. Each wrapping must give its case's pinned digest.
    const std::vector<corvane::engine::TypedRunOutput> outputs = {
        corvane::engine::TypedRunOutput{std::in_place_index<0>, c.totals},
        corvane::engine::TypedRunOutput{std::in_place_index<1>, corvane::engine::CompactRunOutput{c.totals, {}}},
        corvane::engine::TypedRunOutput{std::in_place_index<2>,
                                        corvane::engine::AuditRunOutput{c.totals, {}, {}, {}, {}}},
    };
    for (const corvane::engine::TypedRunOutput& output : outputs) {
      SCOPED_TRACE(corvane::engine::typed_run_output_name(output));
      EXPECT_EQ(fingerprint_hex(compute_terminal_fingerprint(output)), c.hex);
    }
  }
}

// The two-bar template whose fingerprint is pinned by the template tests
// (c348698bf589abe472ef28b7f6d53effbbc405cd8ab381323350e1fda7862213), with funding on.
std::shared_ptr<const ExecutionTemplate> reference_template() {
  // Two bars of one symbol with funding on. Every argument is fixed so that the template
  // fingerprint asserted below stays stable.
  auto market = corvane::engine::new_full_market_tape({1000, 2000}, {1.0, 2.0}, {1.5, 2.5}, {0.5, 1.5}, {1.25, 2.25},
                                                      {10.0, 20.0}, {0.0, 0.001}, {0, 1}, 1);
  if (!market) throw std::runtime_error(corvane::domain::domain_error_text(market.error()));
  auto table = new_instrument_table({1.0}, {2.0}, {0.001});
  if (!table) throw std::runtime_error(table.error().text);
  auto built = compute_template_fingerprint(std::make_shared<const corvane::engine::FullMarketTape>(std::move(*market)),
                                            0, 2, std::move(*table), AccountModel{1000.0, 0.01, 0.0, true},
                                            EventContractCode::event_lifecycle_v2_next_bar_close);
  if (!built) throw std::runtime_error(built.error().text);
  return std::make_shared<const ExecutionTemplate>(std::move(*built));
}

// Digests of an independent implementation of the bundle serialisation, printed lane 1 first.
TEST(ContractBundleHash, MatchesTheReferenceDigest) {
  const auto base = reference_template();
  ASSERT_EQ(fingerprint_hex(base->fingerprint), "c348698bf589abe472ef28b7f6d53effbbc405cd8ab381323350e1fda7862213");
  // An offsets vector of {0, 0, 0} over two bars with no commands, so the request carries an empty
  // tape.
  auto empty = corvane::domain::new_command_tape({0, 0, 0}, {});
  ASSERT_TRUE(empty.has_value());
  const auto request = build_execution_request(base, OutputProfile::score, CommandTapeWorkload{std::move(*empty)});
  ASSERT_TRUE(request.has_value()) << request.error().text;
  struct Case {
    const char* name;
    corvane::engine::ExecutionCostModel cost_model;
    corvane::engine::MetricContractV2 metric_contract;
    std::string hex;
  };
  // Each case replaces the session's cost model and metric contract and compares the 128-bit
  // bundle hash with a pinned value. The first two cases differ only in cost model; the third also
  // turns participation off and sets a metric contract.
  const std::vector<Case> cases = {
      {"slippage_only", corvane::engine::SlippageOnlyModel{0.0}, {}, "0bf90dab4f1154ce2ee39a62efc396a7"},
      {"participation_enabled",
       corvane::engine::ParticipationModel{true, 0.25, 0.0005, 2.0, 0.01, 0.1},
       {},
       "4fecb2ee97f09463a0bdd917386aefda"},
      {"participation_disabled_other_metrics", corvane::engine::ParticipationModel{false, 0.25, 0.0005, 2.0, 0.01, 0.1},
       corvane::engine::MetricContractV2{252.0, 0.01, 0, false}, "e07e362c2d89a2e433fa87b5b542f7f9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, so one case's overrides do not carry into the next.
    auto session = new_execution_session(*base);
    ASSERT_TRUE(session.has_value()) << session.error().text;
    session->cost_model = c.cost_model;
    session->metric_contract = c.metric_contract;
    EXPECT_EQ(hash128_hex(compute_contract_bundle_hash(*request, *session)), c.hex);
  }
}

}  // namespace

namespace {

using corvane::engine::AuditRunOutput;
using corvane::engine::CompactRunOutput;
using corvane::package::PackageLeg;

// Two symbols over four flat bars (open = high = low = close), leverage 10, no fees, no slippage:
// every market order fills at its bar's close and moves equity only through later closes.
std::shared_ptr<const ExecutionTemplate> two_symbol_template(const std::vector<double>& first,
                                                             const std::vector<double>& second) {
  std::vector<std::int64_t> timestamps;
  std::vector<double> closes;
  for (std::size_t b = 0; b < first.size(); ++b) {
    timestamps.push_back(static_cast<std::int64_t>(b + 1) * 86'400'000'000'000LL);
    // Closes are interleaved bar-major, symbol 0 then symbol 1, so cells is twice the bar count.
    // The same vector serves as open, high, low and close.
    closes.insert(closes.end(), {first[b], second[b]});
  }
  const std::size_t cells = closes.size();
  auto market = corvane::engine::new_full_market_tape(std::move(timestamps), closes, closes, closes, closes,
                                                      std::vector<double>(cells, 1e9), std::vector<double>(cells, 0.0),
                                                      std::vector<std::uint8_t>(first.size(), 0), 2);
  if (!market) throw std::runtime_error(corvane::domain::domain_error_text(market.error()));
  // Two symbols with the same instrument settings, no fee and leverage 10, as the existing note
  // says.
  auto table = new_instrument_table({1.0, 1.0}, {10.0, 10.0}, {0.0, 0.0});
  if (!table) throw std::runtime_error(table.error().text);
  auto built = compute_template_fingerprint(std::make_shared<const corvane::engine::FullMarketTape>(std::move(*market)),
                                            0, first.size(), std::move(*table), AccountModel{10000.0, 0.01, 0.0, false},
                                            EventContractCode::event_lifecycle_v2_next_bar_close);
  if (!built) throw std::runtime_error(built.error().text);
  return std::make_shared<const ExecutionTemplate>(std::move(*built));
}

// Symbol 0 closes 100, 100, 110, 120; symbol 1 holds at 50, then drops to 40 on bar 3.
std::shared_ptr<const ExecutionTemplate> rally_template() {
  return two_symbol_template({100.0, 100.0, 110.0, 120.0}, {50.0, 50.0, 50.0, 40.0});
}

// Targets and tradable flags are bar-major pairs, symbol 0 then symbol 1, over four bars. Bar 1
// targets 2 and -4, bar 2 repeats them, and bar 3 targets 0 and -4. The expected fill ids 1002,
// 1003 and 1006 match external_id_start + 2 × bar + symbol.
struct TargetRun {
  std::vector<double> targets = {5.0, 5.0, 2.0, -4.0, 2.0, -4.0, 0.0, -4.0};
  std::vector<std::uint8_t> tradable = std::vector<std::uint8_t>(8, 1);
  std::int64_t external_id_start = 1000;
};

ExecutionRequest target_request(std::shared_ptr<const ExecutionTemplate> base, OutputProfile profile,
                                const TargetRun& run = {}) {
  // The other per-cell and per-symbol inputs are held at zero here.
  auto built = new_portfolio_target_market_request(std::move(base), profile, run.targets, run.tradable,
                                                   std::vector<std::uint8_t>(8, 0), {0.0, 0.0}, {0.0, 0.0},
                                                   run.external_id_start);
  if (!built) throw std::runtime_error(built.error().text);
  return std::move(*built);
}

// source_age_ns defaults to 0. package_request sets it on the symbol-1 leg to make that leg stale.
PackageLeg package_leg(std::int64_t order_id, std::uint32_t symbol, double qty, std::int64_t source_age_ns = 0) {
  PackageLeg leg;
  leg.order_id = order_id;
  leg.symbol_id = symbol;
  leg.signed_qty = qty;
  leg.source_age_ns = source_age_ns;
  return leg;
}

// Buys 2 of symbol 0 and sells 1 of symbol 1 on bar 2.
ExecutionRequest package_request(std::shared_ptr<const ExecutionTemplate> base, OutputProfile profile,
                                 std::int64_t stale_age_ns = 0) {
  // The audit below reads back package id 9 and command bar 2 from the braced group. The legs buy
  // 2 of symbol 0 with order id 5 and sell 1 of symbol 1 with order id 6.
  auto built = new_atomic_package_request(std::move(base), profile, {{5, 6}, 9, 2},
                                          {package_leg(5, 0, 2.0), package_leg(6, 1, -1.0, stale_age_ns)}, 2, 0);
  if (!built) throw std::runtime_error(built.error().text);
  return std::move(*built);
}

ExecutionRequest limited(ExecutionRequest request, std::uint64_t limit) {
  auto built = with_audit_detail_limit(std::move(request), limit);
  if (!built) throw std::runtime_error(built.error().text);
  return std::move(*built);
}

ExecutionRunResult executed(const ExecutionRequest& request) {
  auto result = execute_request(request);
  if (!result) throw std::runtime_error(result.error().text);
  return std::move(*result);
}

// Views an audit result as a compact one by copying its totals and paths, so that paths from the
// two profiles can be compared directly.
const CompactRunOutput compact_of(const ExecutionRunResult& result) {
  if (const auto* audit = std::get_if<AuditRunOutput>(&result.output)) {
    return CompactRunOutput{audit->totals, audit->paths};
  }
  return std::get<CompactRunOutput>(result.output);
}

struct DecisionRow {
  std::uint64_t bar, code;
  double requested, accepted;
  friend bool operator==(const DecisionRow&, const DecisionRow&) = default;
};

// Zips the log's parallel columns up to the length of decision_bar. The other three columns must
// be at least that long.
std::vector<DecisionRow> decision_rows(const PortfolioTargetDecisionLog& log) {
  std::vector<DecisionRow> rows;
  for (std::size_t i = 0; i < log.decision_bar.size(); ++i) {
    rows.push_back({log.decision_bar[i], log.rejection_code[i], log.requested_units[i], log.accepted_units[i]});
  }
  return rows;
}

using corvane::package::PackageLegV2;
using corvane::package::PackageV2;
using corvane::package::PackageV2ExecutionPolicy;
using corvane::package::ResidualRiskPolicy;

using corvane::package::testing::v2_leg;
using corvane::package::testing::v2_package;

// Bar 1: buy 2 of symbol 0 of which half fills, hedged by selling twice the fill of symbol 1; the
// residual is kept. Bar 2: sell 1 of symbol 0 and buy 3 of symbol 1 below its minimum notional; the
// sale is unwound at once.
std::vector<PackageV2> hedged_packages() {
  // The hedge asks for no quantity of its own. It takes leg 0's filled quantity times -2, so a
  // fill of 1 yields -2.
  PackageLegV2 hedge = v2_leg(6, 1, 0.0);
  hedge.quantity_source = corvane::package::QuantitySource::source_filled;
  hedge.source_leg = 0;
  hedge.quantity_ratio = -2.0;
  PackageLegV2 small = v2_leg(8, 1, 3.0);
  // A 3-unit buy at symbol 1's close of 50 is 150 of notional, below the 1000 minimum, so this leg
  // is refused.
  small.min_notional = 1000.0;
  return {v2_package(9, 1, {v2_leg(5, 0, 2.0, 0.5), hedge}),
          v2_package(10, 2, {v2_leg(7, 0, -1.0), small}, ResidualRiskPolicy::unwind)};
}

ExecutionRequest v2_request(std::shared_ptr<const ExecutionTemplate> base, OutputProfile profile,
                            std::vector<PackageV2> packages = hedged_packages()) {
  auto built = new_package_v2_request(std::move(base), profile, std::move(packages));
  if (!built) throw std::runtime_error(built.error().text);
  return std::move(*built);
}

// Bar 0's targets are never read; bar 1 opens 2 long and 4 short, bar 2 repeats them (no decision),
// bar 3 closes the long. Orders fill at their bar's close.
TEST(PortfolioTargetRun, RebalancesBarByBarAtTheCloses) {
  struct Case {
    const char* name;
    TargetRun run;
    std::vector<double> positions;
    std::vector<double> equity;
    std::vector<std::int64_t> fill_order_ids;
    std::vector<DecisionRow> rows;
    std::uint64_t command_count, decisions, rejected;
  };
  TargetRun refused;
  refused.tradable[7] = 0;  // symbol 1 cannot trade at bar 3, though its target is unchanged
  // Equity: bar 2 gains 2 × (110 − 100) = 20 on the long. Bar 3 adds 2 × 10 on symbol 0 and 4 × 10
  // on the short as symbol 1 falls to 40, reaching 10080. The refused case keeps its long through
  // bar 3 and ends at the same equity.
  const std::vector<Case> cases = {
      {"all_bars_admitted",
       {},
       {0.0, 0.0, 2.0, -4.0, 2.0, -4.0, 0.0, -4.0},
       {10000.0, 10000.0, 10020.0, 10080.0},
       {1002, 1003, 1006},
       {{1, 0, 2.0, 2.0}, {1, 0, -4.0, -4.0}, {3, 0, 0.0, 0.0}, {3, 0, -4.0, -4.0}},
       3,
       2,
       0},
      {"bar_three_refused_as_a_whole",
       refused,
       {0.0, 0.0, 2.0, -4.0, 2.0, -4.0, 2.0, -4.0},
       {10000.0, 10000.0, 10020.0, 10080.0},
       {1002, 1003},
       {{1, 0, 2.0, 2.0}, {1, 0, -4.0, -4.0}, {3, 7, 0.0, 2.0}, {3, 1, -4.0, -4.0}},
       2,
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutionRunResult result = executed(target_request(rally_template(), OutputProfile::audit, c.run));
    const auto& audit = std::get<AuditRunOutput>(result.output);
    EXPECT_EQ(audit.paths.positions, c.positions);
    EXPECT_EQ(audit.paths.equity, c.equity);
    EXPECT_EQ(audit.fills.order_id, c.fill_order_ids);
    EXPECT_EQ(result.command_count, c.command_count);
    EXPECT_EQ(result.header.workload_kind, WorkloadKind::portfolio_target_market_v1);
    EXPECT_STREQ(workload_audit_kind_name(result.workload_audit), "portfolio_target_market_v1");
    const auto& log = std::get<PortfolioTargetDecisionLog>(result.workload_audit);
    // In the refused case, bar 3's rows carry non-zero codes, and symbol 0 keeps 2 accepted units
    // although its target is 0. Only the two bar-1 fills remain, and two commands.
    EXPECT_EQ(decision_rows(log), c.rows);
    EXPECT_EQ(log.decision_count, c.decisions);
    EXPECT_EQ(log.rejected_decision_count, c.rejected);
    EXPECT_EQ(log.row_limit, kDefaultAuditDetailLimit);
    EXPECT_EQ(log.retained_rows, c.rows.size());
    EXPECT_EQ(log.dropped_rows, 0u);
  }
}

// A 200-unit long bought at 100 is wiped out when the close falls to 40: the bar-2 decision sees the
// liquidating projection and logs code 6 with the pre-bar position; bar 3 sees the emptied account.
TEST(PortfolioTargetRun, LiquidatedProjectionRefusesEveryChangedBar) {
  TargetRun run;
  // Symbol 0 targets 200, 100 and 100 from bar 1; symbol 1 stays at 0.
  run.targets = {0.0, 0.0, 200.0, 0.0, 100.0, 0.0, 100.0, 0.0};
  const ExecutionRunResult result = executed(target_request(
      two_symbol_template({100.0, 100.0, 40.0, 40.0}, {50.0, 50.0, 50.0, 50.0}), OutputProfile::audit, run));
  const auto& log = std::get<PortfolioTargetDecisionLog>(result.workload_audit);
  // Bar 1 buys 200 at 100, its only command. At bar 2 the close of 40 loses 200 × 60 = 12000, more
  // than the 10000 capital. Bars 2 and 3 are therefore refused, and accepted units show the
  // position before the bar: 200, then 0.
  const std::vector<DecisionRow> rows = {
      {1, 0, 200.0, 200.0}, {1, 0, 0.0, 0.0},   {2, 6, 100.0, 200.0},
      {2, 6, 0.0, 0.0},     {3, 6, 100.0, 0.0}, {3, 6, 0.0, 0.0},
  };
  EXPECT_EQ(decision_rows(log), rows);
  EXPECT_EQ(log.decision_count, 3u);
  EXPECT_EQ(log.rejected_decision_count, 2u);
  EXPECT_EQ(result.command_count, 1u);
  EXPECT_TRUE(totals(result).liquidated);
  EXPECT_EQ(totals(result).liquidation_bar, 2);
}

TEST(PortfolioTargetRun, OrderIdsThatOverflowEndTheRun) {
  TargetRun run;
  // By the id pattern above, the bar-1 ids exceed the largest std::int64_t.
  run.external_id_start = std::numeric_limits<std::int64_t>::max() - 1;
  const ExecutionRequest request = target_request(rally_template(), OutputProfile::score, run);
  ExecutionRunner runner = runner_for(request.execution_template);
  const auto result = run_typed_request(runner, request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, kPortfolioExternalIdOverflow);
  // The run fails after generation advanced but before run_count did.
  EXPECT_EQ(runner.generation, 1u);
  EXPECT_EQ(runner.run_count, 0u);
}

TEST(AtomicPackageRun, SubmitsThePackageOnItsCommandBar) {
  struct Case {
    const char* name;
    std::int64_t stale_age_ns;
    std::vector<double> positions;
    std::vector<std::int64_t> fill_order_ids;
    std::vector<std::uint8_t> accepted;
    std::vector<std::uint64_t> codes;
    std::vector<std::uint64_t> transitions;
    double reserved_margin, residual_notional;
    std::uint64_t command_count;
  };
  // In the admitted case, positions show both legs from bar 2 on. In the stale case, a source age
  // of 1 ns on the symbol-1 leg refuses the whole package: no fill, no position, no margin
  // reserved and no command reaches the engine.
  const std::vector<Case> cases = {
      // Margined at the bar-2 closes 110 and 50 with leverage 10: 22 + 5.
      {"admitted",
       0,
       {0.0, 0.0, 0.0, 0.0, 2.0, -1.0, 2.0, -1.0},
       {5, 6},
       {1, 1},
       {0, 0},
       {0, 1, 3, 4, 5, 9},
       27.0,
       170.0,
       2},
      {"stale_leg_refuses_the_package",
       1,
       {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
       {},
       {0, 0},
       {7, 2},
       {0, 2, 8, 9},
       0.0,
       0.0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutionRunResult result = executed(package_request(rally_template(), OutputProfile::audit, c.stale_age_ns));
    const auto& output = std::get<AuditRunOutput>(result.output);
    EXPECT_EQ(output.paths.positions, c.positions);
    EXPECT_EQ(output.fills.order_id, c.fill_order_ids);
    EXPECT_EQ(result.command_count, c.command_count);
    EXPECT_EQ(result.header.workload_kind, WorkloadKind::package_atomic_market_v1);
    EXPECT_STREQ(workload_audit_kind_name(result.workload_audit), "package_atomic_market_v1");
    const auto& audit = std::get<AtomicPackageAudit>(result.workload_audit);
    EXPECT_TRUE(audit.attempted);
    EXPECT_EQ(audit.command_bar, 2u);
    EXPECT_EQ(audit.package_id, 9);
    EXPECT_EQ(audit.accepted, c.accepted);
    EXPECT_EQ(audit.rejection_code, c.codes);
    EXPECT_EQ(audit.transition_code, c.transitions);
    EXPECT_EQ(audit.reserved_margin, c.reserved_margin);
    // Released margin equals reserved margin in both cases.
    EXPECT_EQ(audit.released_margin, c.reserved_margin);
    EXPECT_EQ(audit.package_fee, 0.0);
    EXPECT_EQ(audit.residual_notional, c.residual_notional);
    // The audit keeps one row per leg and one per transition.
    EXPECT_EQ(audit.retained_rows, c.accepted.size() + c.transitions.size());
    EXPECT_EQ(audit.dropped_rows, 0u);
  }
}

// The plan does not know the market's symbols: a leg outside it, like legs out of venue order, is
// refused by the package execution on the command bar and ends the run with its message.
TEST(AtomicPackageRun, LegsTheMarketCannotPlaceEndTheRun) {
  const auto base = rally_template();
  PackageLeg late = package_leg(6, 1, -1.0);
  late.venue_sequence = 0;
  PackageLeg early = package_leg(5, 0, 2.0);
  early.venue_sequence = 1;
  struct Case {
    const char* name;
    std::vector<PackageLeg> legs;
  };
  const std::vector<Case> cases = {
      {"symbol_outside_the_market", {package_leg(5, 0, 2.0), package_leg(6, 2, -1.0)}},
      {"decreasing_venue_sequence", {early, late}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request builder accepts both leg sets; the refusal comes only when the run executes.
    const auto request = new_atomic_package_request(base, OutputProfile::score, {{5, 6}, 9, 2}, c.legs, 2, 0);
    ASSERT_TRUE(request.has_value()) << request.error().text;
    const auto result = execute_request(*request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, corvane::package::kAtomicLegsUnordered);
  }
}

// The workload log keeps `retained` rows and counts `dropped`; the header adds them to the output's own
// detail rows.
void expect_workload_detail_rows(const ExecutionRunResult& result, std::uint64_t retained, std::uint64_t dropped) {
  const DetailRowCounts rows = workload_audit_rows(result.workload_audit);
  EXPECT_EQ(rows.retained_rows, retained);
  EXPECT_EQ(rows.dropped_rows, dropped);
  std::uint64_t output_retained = 0;
  std::uint64_t output_dropped = 0;
  if (const auto* audit = std::get_if<AuditRunOutput>(&result.output)) {
    output_retained = audit->retention.retained_rows;
    output_dropped = audit->retention.dropped_rows;
  }
  EXPECT_EQ(result.header.retained_rows, output_retained + retained);
  EXPECT_EQ(result.header.dropped_rows, output_dropped + dropped);
  // Truncation is flagged whenever any row was dropped, from either source.
  EXPECT_EQ(result.header.detail_truncated, output_dropped + dropped != 0);
}

// Both logs keep rows while their own budget lasts and count the rest; the header adds them to the
// output's detail rows. Outside audit no row is offered, yet the decision counts are complete.
TEST(MarketRuns, WorkloadAuditRowsFollowTheDetailLimit) {
  const auto base = rally_template();
  struct Case {
    const char* name;
    ExecutionRequest request;
    std::uint64_t retained, dropped;
  };
  // Targets produce four decision rows, two decisions of two symbols: a limit of 3 keeps three and
  // counts one, and a limit of 0 counts all four. The package produces eight rows, two legs and
  // six transitions: a limit of 3 keeps both legs and one transition and counts five.
  const std::vector<Case> cases = {
      {"targets_score", target_request(base, OutputProfile::score), 0, 0},
      {"targets_compact", target_request(base, OutputProfile::compact), 0, 0},
      {"targets_limit_three", limited(target_request(base, OutputProfile::audit), 3), 3, 1},
      {"targets_limit_zero", limited(target_request(base, OutputProfile::audit), 0), 0, 4},
      {"package_score", package_request(base, OutputProfile::score), 0, 0},
      {"package_limit_three", limited(package_request(base, OutputProfile::audit), 3), 3, 5},
      {"package_limit_zero", limited(package_request(base, OutputProfile::audit), 0), 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutionRunResult result = executed(c.request);
    expect_workload_detail_rows(result, c.retained, c.dropped);
    if (const auto* log = std::get_if<PortfolioTargetDecisionLog>(&result.workload_audit)) {
      EXPECT_EQ(log->decision_bar.size(), c.retained);
      EXPECT_EQ(log->decision_count, 2u);
    } else {
      const auto& audit = std::get<AtomicPackageAudit>(result.workload_audit);
      EXPECT_EQ(audit.accepted.size() + audit.transition_code.size(), c.retained);
      EXPECT_TRUE(audit.attempted);
      // The reserved margin is 27 whatever the limit, so the budget decides only which rows are
      // kept.
      EXPECT_EQ(audit.reserved_margin, 27.0);
    }
  }
  // With a limit of 3, the two leg rows are offered first and take two places, leaving one
  // transition.
  const ExecutionRunResult package_run = executed(limited(package_request(base, OutputProfile::audit), 3));
  const auto& package_audit = std::get<AtomicPackageAudit>(package_run.workload_audit);
  EXPECT_EQ(package_audit.accepted, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(package_audit.transition_code, (std::vector<std::uint64_t>{0}));
}

TEST(MarketRuns, ProfilesAndRunnersShareTotalsAndTerminalFingerprint) {
  const auto base = rally_template();
  using Build = ExecutionRequest (*)(std::shared_ptr<const ExecutionTemplate>, OutputProfile);
  const std::vector<std::pair<const char*, Build>> routes = {
      {"portfolio_target",
       [](std::shared_ptr<const ExecutionTemplate> t, OutputProfile p) { return target_request(std::move(t), p); }},
      {"atomic_package",
       [](std::shared_ptr<const ExecutionTemplate> t, OutputProfile p) { return package_request(std::move(t), p); }},
      {"package_v2",
       [](std::shared_ptr<const ExecutionTemplate> t, OutputProfile p) { return v2_request(std::move(t), p); }},
  };
  // For each route: three one-shot profiles and two score runs on one runner. All five must agree
  // on fingerprints, bundle hash, command count and totals, and each runner run must count one
  // more than the last.
  for (const auto& [name, build] : routes) {
    SCOPED_TRACE(name);
    std::vector<ExecutionRunResult> results;
    for (const OutputProfile profile : {OutputProfile::score, OutputProfile::compact, OutputProfile::audit}) {
      results.push_back(executed(build(base, profile)));
    }
    ExecutionRunner runner = runner_for(base);
    const ExecutionRequest score = build(base, OutputProfile::score);
    for (int run = 0; run < 2; ++run) {
      auto repeated = run_typed_request(runner, score);
      ASSERT_TRUE(repeated.has_value()) << repeated.error().text;
      EXPECT_EQ(repeated->run_count, static_cast<std::uint64_t>(run + 1));
      results.push_back(std::move(*repeated));
    }
    const ExecutionRunResult& first = results.front();
    EXPECT_GT(totals(first).fill_count, 0);
    for (const ExecutionRunResult& result : results) {
      SCOPED_TRACE(output_profile_name(result.header.output_profile));
      EXPECT_EQ(result.header.terminal_fingerprint, first.header.terminal_fingerprint);
      EXPECT_EQ(result.header.contract_bundle_hash, first.header.contract_bundle_hash);
      EXPECT_EQ(result.command_count, first.command_count);
      EXPECT_EQ(totals(result).final_equity, totals(first).final_equity);
      EXPECT_EQ(totals(result).final_positions, totals(first).final_positions);
      EXPECT_EQ(totals(result).fill_count, totals(first).fill_count);
      EXPECT_EQ(totals(result).metrics.sharpe, totals(first).metrics.sharpe);
    }
    // Different profiles give different request fingerprints, while compact and audit report the
    // same paths.
    EXPECT_NE(results[0].header.request_fingerprint, results[1].header.request_fingerprint);
    EXPECT_NE(results[1].header.request_fingerprint, results[2].header.request_fingerprint);
    EXPECT_EQ(compact_of(results[1]).paths.equity, compact_of(results[2]).paths.equity);
    EXPECT_EQ(compact_of(results[1]).paths.positions, compact_of(results[2]).paths.positions);
  }
  // A command tape on the same template has a bundle hash different from the target run's.
  const ExecutionRunResult tape =
      executed(build_execution_request(base, OutputProfile::score, CommandTapeWorkload{round_trip(4)}).value());
  EXPECT_NE(executed(target_request(base, OutputProfile::score)).header.contract_bundle_hash,
            tape.header.contract_bundle_hash);
}

// Fills at the closes (no fees, no slippage, leverage 10). Bar 1 buys 1 of symbol 0 and sells 2 of
// symbol 1; bar 2 sells 1 of symbol 0 and buys it back through the unwind order, whose id carries the
// top bit. Reservations are the margin increases at the closes: 10 + 10 on bar 1, 0 + 11 on bar 2.
TEST(PackageV2Run, DecidesEachPackageOnItsBarAndReportsIt) {
  const std::int64_t unwind_id = std::numeric_limits<std::int64_t>::min() + 10'000'000;
  const ExecutionRunResult result = executed(v2_request(rally_template(), OutputProfile::audit));
  const auto& output = std::get<AuditRunOutput>(result.output);
  // Equity: bar 2 gains 1 × 10 on symbol 0. Bar 3 gains another 10 on that unit and 2 × 10 on the
  // short as symbol 1 falls to 40, giving 10040.
  EXPECT_EQ(output.paths.positions, (std::vector<double>{0.0, 0.0, 1.0, -2.0, 1.0, -2.0, 1.0, -2.0}));
  EXPECT_EQ(output.paths.equity, (std::vector<double>{10000.0, 10000.0, 10010.0, 10040.0}));
  EXPECT_EQ(output.fills.order_id, (std::vector<std::int64_t>{5, 6, 7, unwind_id}));
  EXPECT_EQ(result.command_count, 4u);
  EXPECT_EQ(result.header.workload_kind, WorkloadKind::package_market_v2);
  EXPECT_STREQ(workload_audit_kind_name(result.workload_audit), "package_market_v2");

  // The v2 report is held by shared pointer inside the variant. std::get throws if another
  // alternative is active.
  const PackageV2RunReport& r = *std::get<std::shared_ptr<const PackageV2RunReport>>(result.workload_audit);
  using I = std::vector<std::int64_t>;
  using U = std::vector<std::uint64_t>;
  using F = std::vector<double>;
  // Each comparison is evaluated up front into a flag, so a failing column is named by
  // SCOPED_TRACE.
  struct Column {
    const char* name;
    bool equal;
  };
  // Rows are columnar: two package rows, four legs, three residuals and eighteen transitions,
  // which makes the 27 retained rows. Residual notionals are quantity times that bar's close: 1 ×
  // 100 unfilled on bar 1, then 3 × 50 refused and 1 × 110 unwound on bar 2. The gross total of
  // 250 adds the two package figures 100 and 150.
  const std::vector<Column> columns = {
      {"package_id", r.package_id == U{9, 10}},
      {"command_bar", r.command_bar == I{1, 2}},
      {"policy_code", r.policy_code == I{1, 1}},
      {"final_state_code", r.final_state_code == I{11, 10}},
      {"reservation_created", r.reservation_created == F{20.0, 11.0}},
      {"reservation_consumed", r.reservation_consumed == F{20.0, 11.0}},
      {"reservation_released", r.reservation_released == F{0.0, 0.0}},
      {"package_fee", r.package_fee == F{0.0, 0.0}},
      {"residual_gross_notional", r.residual_gross_notional == F{100.0, 150.0}},
      {"outstanding_residual_gross_notional", r.outstanding_residual_gross_notional == F{200.0, 0.0}},
      {"leg_package_id", r.leg_package_id == U{9, 9, 10, 10}},
      {"leg_index", r.leg_index == I{0, 1, 0, 1}},
      {"leg_order_id", r.leg_order_id == I{5, 6, 7, 8}},
      {"leg_symbol", r.leg_symbol == I{0, 1, 0, 1}},
      {"leg_requested_qty", r.leg_requested_qty == F{2.0, -2.0, -1.0, 3.0}},
      {"leg_filled_qty", r.leg_filled_qty == F{1.0, -2.0, -1.0, 0.0}},
      {"leg_compensation_qty", r.leg_compensation_qty == F{0.0, 0.0, 1.0, 0.0}},
      {"leg_accepted", r.leg_accepted == std::vector<std::uint8_t>{1, 1, 1, 0}},
      {"leg_rejection_code", r.leg_rejection_code == I{0, 0, 0, 5}},
      {"residual_package_id", r.residual_package_id == U{9, 10, 10}},
      {"residual_leg_index", r.residual_leg_index == I{0, 1, 0}},
      {"residual_symbol", r.residual_symbol == I{0, 1, 0}},
      {"residual_qty", r.residual_qty == F{1.0, 3.0, 1.0}},
      {"residual_notional", r.residual_notional == F{100.0, 150.0, 110.0}},
      {"residual_reason_code", r.residual_reason_code == I{0, 1, 3}},
      {"transition_package_id",
       r.transition_package_id == U{9, 9, 9, 9, 9, 9, 9, 9, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
      {"transition_code", r.transition_code == I{0, 1, 3, 4, 5, 7, 11, 13, 0, 1, 3, 4, 5, 7, 8, 9, 10, 13}},
  };
  for (const Column& column : columns) {
    SCOPED_TRACE(column.name);
    EXPECT_TRUE(column.equal);
  }
  EXPECT_EQ(r.package_count, 2u);
  EXPECT_EQ(r.accepted_package_count, 2u);
  EXPECT_EQ(r.residual_package_count, 2u);
  // Totals are the sums of the per-package columns: 20 + 11 created and consumed.
  EXPECT_EQ(r.reservation_created_total, 31.0);
  EXPECT_EQ(r.reservation_consumed_total, 31.0);
  EXPECT_EQ(r.reservation_released_total, 0.0);
  EXPECT_EQ(r.package_fee_total, 0.0);
  EXPECT_EQ(r.residual_gross_notional_total, 250.0);
  EXPECT_EQ(r.outstanding_residual_gross_notional_total, 200.0);
  EXPECT_EQ(r.row_limit, kDefaultAuditDetailLimit);
  EXPECT_EQ(r.retained_rows, 27u);
  EXPECT_EQ(r.dropped_rows, 0u);
}

// A 200-unit long bought at 100 is wiped out when the close falls to 40: the package of bar 2 meets a
// liquidated projection and is refused as a whole with code 7, compiling nothing.
TEST(PackageV2Run, LiquidatedProjectionRefusesThePackage) {
  const std::vector<PackageV2> packages = {v2_package(1, 1, {v2_leg(5, 0, 200.0)}),
                                           v2_package(2, 2, {v2_leg(6, 0, -1.0), v2_leg(7, 1, 1.0)})};
  const ExecutionRunResult result = executed(v2_request(
      two_symbol_template({100.0, 100.0, 40.0, 40.0}, {50.0, 50.0, 50.0, 50.0}), OutputProfile::audit, packages));
  EXPECT_TRUE(totals(result).liquidated);
  EXPECT_EQ(totals(result).liquidation_bar, 2);
  EXPECT_EQ(result.command_count, 1u);
  const PackageV2RunReport& r = *std::get<std::shared_ptr<const PackageV2RunReport>>(result.workload_audit);
  // The second package ends in a different final state from the first, compiles nothing, and
  // leaves command_count at 1.
  EXPECT_EQ(r.final_state_code, (std::vector<std::int64_t>{10, 12}));
  EXPECT_EQ(r.leg_rejection_code, (std::vector<std::int64_t>{0, 7, 7}));
  EXPECT_EQ(r.leg_accepted, (std::vector<std::uint8_t>{1, 0, 0}));
  EXPECT_EQ(r.leg_requested_qty, (std::vector<double>{200.0, 0.0, 0.0}));
  EXPECT_EQ(r.transition_code, (std::vector<std::int64_t>{0, 1, 3, 4, 6, 10, 13, 0, 2, 12, 13}));
  // The bar-1 reservation is 200 × 100 / 10 = 2000. Refused legs report 0 as requested quantity
  // and reserve nothing.
  EXPECT_EQ(r.reservation_created, (std::vector<double>{2000.0, 0.0}));
  EXPECT_EQ(r.package_count, 2u);
  EXPECT_EQ(r.accepted_package_count, 1u);
  EXPECT_EQ(r.residual_package_count, 0u);
}

// Every row is offered under every profile: outside audit the budget is 0 and each group of a
// package counts one dropped row (package, legs, residuals, transitions: four per package).
TEST(PackageV2Run, ReportRowsFollowTheDetailLimitUnderEveryProfile) {
  const auto base = rally_template();
  struct Case {
    const char* name;
    ExecutionRequest request;
    std::uint64_t retained, dropped;
  };
  // Each case keeps whole groups in order until the budget runs out. Every group cut short counts
  // one dropped row, and the two packages make eight groups in all.
  const std::vector<Case> cases = {
      {"score", v2_request(base, OutputProfile::score), 0, 8},
      {"compact", v2_request(base, OutputProfile::compact), 0, 8},
      {"limit_zero", limited(v2_request(base, OutputProfile::audit), 0), 0, 8},
      // Package row and both legs of bar 1, then its residual and transition groups are refused.
      {"limit_three", limited(v2_request(base, OutputProfile::audit), 3), 3, 6},
      // Bar 1 keeps 1 + 2 + 1 rows and 6 of its 8 transitions; bar 2 keeps nothing.
      {"limit_ten", limited(v2_request(base, OutputProfile::audit), 10), 10, 5},
      {"default_limit", v2_request(base, OutputProfile::audit), 27, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutionRunResult result = executed(c.request);
    expect_workload_detail_rows(result, c.retained, c.dropped);
    const PackageV2RunReport& r = *std::get<std::shared_ptr<const PackageV2RunReport>>(result.workload_audit);
    // Adds up the row groups actually present, so the kept rows are checked independently of
    // retained_rows.
    EXPECT_EQ(r.package_id.size() + r.leg_index.size() + r.residual_qty.size() + r.transition_code.size(), c.retained);
    EXPECT_EQ(r.package_count, 2u);
    // Counts and totals stay complete however many rows are cut.
    EXPECT_EQ(r.residual_gross_notional_total, 250.0);
  }
}

TEST(PackageV2Run, CompilerErrorsEndTheRun) {
  // v2_package with -1 as its first argument: the package compiler refuses it when the run starts.
  const ExecutionRequest request =
      v2_request(rally_template(), OutputProfile::score, {v2_package(-1, 1, {v2_leg(5, 0, 1.0)})});
  ExecutionRunner runner = runner_for(request.execution_template);
  const auto result = run_typed_request(runner, request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, corvane::package::kPackageV2GroupIdRange);
  // Generation advanced before the refusal; run_count did not.
  EXPECT_EQ(runner.generation, 1u);
  EXPECT_EQ(runner.run_count, 0u);
}

// Ten legs meet a budget with two places left: two leg rows are kept and one dropped row is counted
// for the group; the residual and transition groups then count one each, while counters and totals
// still fold the whole report.
TEST(PackageV2RunReport, AGroupThatDoesNotFitCountsOneDroppedRow) {
  std::vector<PackageLegV2> legs;
  for (std::int64_t i = 0; i < 10; ++i) legs.push_back(v2_leg(i, 0, 1.0));
  const PackageV2 package = v2_package(4, 1, legs);
  // Builds a rejected report with one residual by hand, so the accumulator can be driven without a
  // run.
  corvane::package::PackageV2Report report =
      corvane::package::reject_package_v2(package, std::nullopt, corvane::package::PackageV2RejectCode::margin);
  report.residuals.push_back({0, 1.0, 100.0, 0, corvane::package::ResidualReason::not_executed});
  report.residual_gross_notional = 100.0;
  PackageV2RunReport run;
  // With a budget of 3, the package row takes one place and the ten legs fit only two. Their group
  // then counts one dropped row, and residuals and transitions count one each, three in all.
  run.row_limit = 3;
  accumulate_package_v2_report(run, package, report);
  EXPECT_EQ(run.package_id, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(run.leg_order_id, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(run.leg_index, (std::vector<std::int64_t>{0, 1}));
  EXPECT_TRUE(run.residual_qty.empty());
  EXPECT_TRUE(run.transition_code.empty());
  EXPECT_EQ(run.retained_rows, 3u);
  EXPECT_EQ(run.dropped_rows, 3u);
  EXPECT_EQ(run.package_count, 1u);
  EXPECT_EQ(run.accepted_package_count, 0u);
  EXPECT_EQ(run.residual_package_count, 1u);
  EXPECT_EQ(run.residual_gross_notional_total, 100.0);

  // Near-maximum counters: the three further drops stop dropped_rows at the maximum, and
  // package_count stays there too, instead of wrapping. The notional total still adds 100.
  run.dropped_rows = std::numeric_limits<std::uint64_t>::max() - 1;
  run.package_count = std::numeric_limits<std::uint64_t>::max();
  accumulate_package_v2_report(run, package, report);
  EXPECT_EQ(run.dropped_rows, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(run.package_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(run.residual_gross_notional_total, 200.0);
}

}  // namespace

namespace {

// Each log has its own budget. The decision log keeps its first row, counts the second, and once
// dropped_rows is at the maximum a further drop leaves it there. The package audit's budget of 2
// is shared by leg and transition rows in call order, so the later leg and transition are both
// dropped.
TEST(WorkloadAuditBudget, KeepsRowsWhileTheLimitLastsAndSaturatesTheDropCount) {
  PortfolioTargetDecisionLog log;
  log.row_limit = 1;
  push_portfolio_decision(log, 3, 0, 1.5, 1.5);
  push_portfolio_decision(log, 4, 6, 2.0, 1.5);
  EXPECT_EQ(log.decision_bar, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(log.retained_rows, 1u);
  EXPECT_EQ(log.dropped_rows, 1u);
  log.dropped_rows = kMax;
  push_portfolio_decision(log, 5, 0, 0.0, 0.0);
  EXPECT_EQ(log.dropped_rows, kMax);

  AtomicPackageAudit audit;
  audit.row_limit = 2;
  push_package_leg(audit, true, 0);
  push_package_transition(audit, 0);
  push_package_leg(audit, false, 5);
  push_package_transition(audit, 1);
  EXPECT_EQ(audit.accepted, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(audit.transition_code, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(audit.retained_rows, 2u);
  EXPECT_EQ(audit.dropped_rows, 2u);
}

}  // namespace
