/*
 * Tests the scenario batch layer over an eight-bar market built in memory. The helpers build a
 * market tape, then an execution template, then a strategy program, then a batch context, in that
 * order. Each Scenario owns its signal and parameter vectors, and ScenarioSpec only borrows them.
 * The tests check that batch rows match single-scenario requests and do not depend on worker count
 * or chunk size. They also cover how failures become rows when keep is 1 and fail the batch when
 * keep is 0, how walk-forward folds shift and narrow the scored window, how worker outcomes merge,
 * and how platform threads are named.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/fold.hpp"
#include "batch/ir_scenarios.hpp"
#include "domain/error.hpp"
#include "engine/market_tape.hpp"
#include "execution/request.hpp"
#include "execution/runner.hpp"
#include "execution/template.hpp"
#include "platform/thread.hpp"
#include "strategy_ir/program.hpp"

namespace {

using namespace corvane::batch;
using corvane::engine::FullMarketTape;
using corvane::execution::ExecutionTemplate;
using corvane::strategy_ir::StrategyKind;
using corvane::strategy_ir::StrategyProgram;

// Used to poison single signal or parameter entries; same_value below treats two NaNs as equal, so
// failed rows still compare.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One day in nanoseconds: 86,400 seconds times 1e9.
constexpr std::int64_t kDayNs = 86'400'000'000'000LL;

// Eight bars, so every full-length signal in these tests has eight entries.
const std::vector<double> kCloses = {100.0, 101.0, 103.0, 102.0, 105.0, 107.0, 106.0, 108.0};

// Bars that open, trade and close at one price, one day apart (or one day back in time each bar).
std::shared_ptr<const FullMarketTape> market_of(const std::vector<double>& closes, std::int64_t step_ns = kDayNs) {
  const std::size_t bars = closes.size();
  std::vector<std::int64_t> timestamps;
  // Bar b sits at day 100 plus b steps; with a step of minus one day, bar 7 lands on day 93, so
  // the timestamps stay positive but decrease.
  for (std::size_t b = 0; b < bars; ++b) timestamps.push_back(100 * kDayNs + static_cast<std::int64_t>(b) * step_ns);
  auto tape = corvane::engine::new_full_market_tape(std::move(timestamps), closes, closes, closes, closes,
                                                    std::vector<double>(bars, 1e9), std::vector<double>(bars, 0.0),
                                                    std::vector<std::uint8_t>(bars, 0), 1);
  // Factory failures become exceptions so the helpers can be used inside expressions, and a bad
  // setup stops the test at once.
  if (!tape) throw std::runtime_error(corvane::domain::domain_error_text(tape.error()));
  // The tape goes behind a shared const pointer so templates and every context built from them can
  // share one copy.
  return std::make_shared<const FullMarketTape>(std::move(*tape));
}

std::shared_ptr<const ExecutionTemplate> template_over(std::shared_ptr<const FullMarketTape> market) {
  // The expected figures in ScoresFixedFiguresOnTheSmallMarket depend on these numbers and on the
  // account model below; changing any of them changes those figures.
  auto table = corvane::execution::new_instrument_table({1.0}, {5.0}, {0.001});
  if (!table) throw std::runtime_error(table.error().text);
  // The bar count is read before market is moved into the call below, because after the move the
  // pointer is empty.
  const std::uint64_t bars = market->n_bars;
  // The window runs from bar 0 to n_bars, so the template covers the whole tape.
  auto built = corvane::execution::compute_template_fingerprint(
      std::move(market), 0, bars, std::move(*table), corvane::execution::AccountModel{10000.0, 0.01, 0.0005, false},
      corvane::execution::EventContractCode::event_lifecycle_v2_next_bar_close);
  if (!built) throw std::runtime_error(built.error().text);
  return std::make_shared<const ExecutionTemplate>(std::move(*built));
}

// Defaults to a signal_target program on symbol 0, the only instrument in the table built above.
std::shared_ptr<const StrategyProgram> program_of(StrategyKind kind = StrategyKind::signal_target,
                                                  std::uint32_t symbol_id = 0) {
  corvane::strategy_ir::StrategyProgramInput input;
  input.kind = kind;
  input.symbol_id = symbol_id;
  // Quantity 2 gives the two-unit fills traced in the scoring test; a parameter row's first entry
  // replaces it.
  input.quantity = 2.0;
  // A threshold of 0.5 sits below a signal of 1.0, so long signals trade; a parameter row whose
  // second entry is 1.5 lifts it above and trades nothing.
  input.threshold = 0.5;
  auto program = corvane::strategy_ir::new_strategy_program(input);
  if (!program) throw std::runtime_error(corvane::domain::domain_error_text(program.error()));
  return std::make_shared<const StrategyProgram>(std::move(*program));
}

ScenarioBatchContext context_of(std::shared_ptr<const ExecutionTemplate> execution_template,
                                std::shared_ptr<const StrategyProgram> program = program_of()) {
  // Binding checks the program against the template, for example refusing a symbol outside the
  // market, and reports the error text.
  auto context = bind_program_to_template(std::move(execution_template), std::move(program));
  if (!context) throw std::runtime_error(context.error().text);
  return std::move(*context);
}

// A fresh context over the eight closes with the default program; each call builds a new tape and
// template.
ScenarioBatchContext default_context() { return context_of(template_over(market_of(kCloses))); }

// A scenario owning its arrays; specs borrow them.
struct Scenario {
  std::vector<double> signal;
  // nullopt means the scenario runs with the program's own quantity and threshold.
  std::optional<std::vector<double>> parameters;
  std::uint32_t id;
};

// The returned specs hold spans into the scenarios, so they are valid only while those scenarios
// live and their vectors are not resized.
std::vector<ScenarioSpec> specs_of(const std::vector<Scenario>& scenarios) {
  std::vector<ScenarioSpec> specs;
  for (const Scenario& s : scenarios) {
    std::optional<std::span<const double>> row;
    // A span is made only when a row exists; otherwise the spec carries nullopt.
    if (s.parameters) row = std::span<const double>(*s.parameters);
    specs.push_back(ScenarioSpec{s.signal, row, s.id});
  }
  return specs;
}

// Goes long at bar 1, holds through bar 3 and goes flat at bar 4; the fixed figures in the scoring
// test come from this signal.
const std::vector<double> kLongThenFlat = {0.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0};
// Goes short at bar 1, flips long at bar 3 and goes flat at bar 6.
const std::vector<double> kShortThenLong = {0.0, -1.0, -1.0, 1.0, 1.0, 1.0, 0.0, 0.0};
const std::vector<double> kAlwaysFlat = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
// Flips direction on every bar, giving the most trades among these signals.
const std::vector<double> kAlternating = {1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0};

// Ten scenarios mixing signals, parameter rows and ids out of order.
std::vector<Scenario> ten_scenarios() {
  std::vector<Scenario> scenarios;
  const std::vector<std::vector<double>> signals = {kLongThenFlat, kShortThenLong, kAlwaysFlat, kAlternating};
  for (std::uint32_t i = 0; i < 10; ++i) {
    std::optional<std::vector<double>> row;
    // Only i = 1, 4 and 7 get a row, with quantities 2, 5 and 8 and threshold 0.5.
    if (i % 3 == 1) row = std::vector<double>{1.0 + i, 0.5, 0.0, 0.0};
    // Ids run 9 down to 0 as i rises, so they are unique and cover 0..9. A sorted result can
    // therefore be indexed by id. Signals cycle through the four patterns.
    scenarios.push_back(Scenario{signals[i % signals.size()], row, 9 - i});
  }
  return scenarios;
}

// keep = 1 turns a failed scenario into a row; keep = 0 makes the first failure fail the whole
// batch.
ScenarioBatchOptions options(std::uint64_t workers, std::uint64_t chunk_size = 256, std::uint8_t keep = 1) {
  return ScenarioBatchOptions{workers, chunk_size, keep};
}

// NaN never equals itself, so two NaNs are matched explicitly.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Compares every field, so two runs count as identical only if nothing differs, error text
// included.
void expect_same_rows(const std::vector<ScenarioResultRow>& actual, const std::vector<ScenarioResultRow>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const ScenarioResultRow& a = actual[i];
    const ScenarioResultRow& e = expected[i];
    EXPECT_EQ(a.scenario_id, e.scenario_id);
    EXPECT_EQ(a.status, e.status);
    EXPECT_TRUE(same_value(a.final_equity, e.final_equity)) << a.final_equity << " vs " << e.final_equity;
    EXPECT_TRUE(same_value(a.total_fee, e.total_fee));
    EXPECT_TRUE(same_value(a.total_funding, e.total_funding));
    EXPECT_TRUE(same_value(a.turnover, e.turnover));
    EXPECT_EQ(a.fill_count, e.fill_count);
    EXPECT_EQ(a.rejected_count, e.rejected_count);
    EXPECT_EQ(a.liquidated, e.liquidated);
    EXPECT_EQ(a.error, e.error);
  }
}

// A failed row has NaN for every money figure, zero counts, no liquidation, and the given error
// text.
void expect_failed_row(const ScenarioResultRow& row, ScenarioRowStatus status, const std::string& message) {
  EXPECT_EQ(row.status, status);
  EXPECT_TRUE(std::isnan(row.final_equity));
  EXPECT_TRUE(std::isnan(row.total_fee));
  EXPECT_TRUE(std::isnan(row.total_funding));
  EXPECT_TRUE(std::isnan(row.turnover));
  EXPECT_EQ(row.fill_count, 0u);
  EXPECT_EQ(row.rejected_count, 0u);
  EXPECT_FALSE(row.liquidated);
  EXPECT_EQ(row.error, message);
}

std::vector<ScenarioResultRow> run_ok(const ScenarioBatchContext& context, const std::vector<Scenario>& scenarios,
                                      const ScenarioBatchOptions& batch_options) {
  // The specs live only for this call, which is enough because the batch returns owned rows.
  const std::vector<ScenarioSpec> specs = specs_of(scenarios);
  auto rows = run_scenario_batch(context, specs, batch_options);
  if (!rows) throw std::runtime_error(rows.error().text);
  return std::move(*rows);
}

// ---- scoring -------------------------------------------------------------------------------------

TEST(IrScenarioBatch, ScoresFixedFiguresOnTheSmallMarket) {
  struct Case {
    std::string name;
    std::vector<double> signal;
    std::optional<std::vector<double>> parameters;
    double final_equity;
    double total_fee;
    double turnover;
    std::uint64_t fill_count;
  };
  // Market orders fill at the close of the bar whose signal asked for them, moved by the 0.0005
  // slippage: long 2 at 101 x 1.0005 = 101.0505 (bar 1), flat at 105 x 0.9995 = 104.9475 (bar 4);
  // turnover 2 x 205.998, fee 0.001 of it, equity 10000 + 2 x 3.897 - 0.411996.
  const std::vector<Case> cases = {
      {"flat_signal_trades_nothing", kAlwaysFlat, std::nullopt, 10000.0, 0.0, 0.0, 0},
      {"long_then_flat", kLongThenFlat, std::nullopt, 10007.382004, 0.411996, 411.996, 2},
      {"row_replaces_quantity", kLongThenFlat, std::vector<double>{4.0, 0.5, 0.0, 0.0}, 10014.764008, 0.823992, 823.992,
       2},
      {"row_threshold_above_signal_trades_nothing", kLongThenFlat, std::vector<double>{4.0, 1.5, 0.0, 0.0}, 10000.0,
       0.0, 0.0, 0},
  };
  // One context serves all cases because binding does not depend on the scenario.
  const ScenarioBatchContext context = default_context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a one-scenario batch with id 7 on one worker.
    const auto rows = run_ok(context, {Scenario{c.signal, c.parameters, 7}}, options(1));
    ASSERT_EQ(rows.size(), 1u);
    const ScenarioResultRow& row = rows[0];
    EXPECT_EQ(row.scenario_id, 7u);
    EXPECT_EQ(row.status, ScenarioRowStatus::ok);
    // With quantity 4 everything doubles: turnover 4 x 101.0505 + 4 x 104.9475 = 823.992, fee
    // 0.823992, and equity 10000 + 4 x 3.897 - 0.823992 = 10014.764008.
    EXPECT_NEAR(row.final_equity, c.final_equity, 1e-9);
    EXPECT_NEAR(row.total_fee, c.total_fee, 1e-9);
    EXPECT_NEAR(row.turnover, c.turnover, 1e-9);
    // Funding is checked exactly, since nothing in this market accrues any.
    EXPECT_EQ(row.total_funding, 0.0);
    EXPECT_EQ(row.fill_count, c.fill_count);
    EXPECT_EQ(row.rejected_count, 0u);
    EXPECT_FALSE(row.liquidated);
    EXPECT_EQ(row.error, std::nullopt);
  }
}

TEST(IrScenarioBatch, RowsEqualTheSingleStrategyIrRequestOfEachScenario) {
  const auto execution_template = template_over(market_of(kCloses));
  const auto program = program_of();
  const ScenarioBatchContext context = context_of(execution_template, program);
  const std::vector<Scenario> scenarios = ten_scenarios();
  // Three workers, so rows from several workers are merged before comparison.
  const auto rows = run_ok(context, scenarios, options(3));
  ASSERT_EQ(rows.size(), scenarios.size());
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE("scenario " + std::to_string(s.id));
    auto request = corvane::execution::new_strategy_ir_request(
        execution_template, corvane::execution::OutputProfile::score, *program, s.signal, s.parameters);
    ASSERT_TRUE(request.has_value()) << request.error().text;
    auto run = corvane::execution::execute_request(*request);
    ASSERT_TRUE(run.has_value()) << run.error().text;
    // std::get throws if the output holds another alternative, which would fail the test.
    const auto& totals = std::get<corvane::engine::RunTotals>(run->output);
    // Rows come back sorted by id and the ids are exactly 0..9, so rows[s.id] is the row for s.
    const ScenarioResultRow& row = rows[s.id];
    EXPECT_EQ(row.scenario_id, s.id);
    // Exact equality: the batch must do the same arithmetic as a single request, not just come
    // close.
    EXPECT_EQ(row.final_equity, totals.final_equity);
    EXPECT_EQ(row.total_fee, totals.total_fee);
    EXPECT_EQ(row.turnover, totals.total_turnover);
    EXPECT_EQ(row.fill_count, static_cast<std::uint64_t>(totals.fill_count));
    EXPECT_EQ(row.liquidated, totals.liquidated);
  }
}

TEST(IrScenarioBatch, RowsDoNotDependOnWorkersOrChunkSize) {
  const ScenarioBatchContext context = default_context();
  std::vector<Scenario> scenarios = ten_scenarios();
  // The scenario at index 4 has id 5; a NaN in its signal makes it a bind_failed row in every run.
  scenarios[4].signal[3] = kNaN;  // one failed row travels with the others
  // The reference run uses one worker and one chunk holding all ten scenarios.
  const auto reference = run_ok(context, scenarios, options(1, 256));
  // Worker counts go past the ten scenarios, and chunk sizes range from one scenario per chunk to
  // more than the whole batch.
  for (const std::uint64_t workers : {1u, 2u, 3u, 4u, 7u, 10u, 100u}) {
    for (const std::uint64_t chunk_size : {1u, 2u, 3u, 256u}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + " chunk " + std::to_string(chunk_size));
      expect_same_rows(run_ok(context, scenarios, options(workers, chunk_size)), reference);
    }
  }
}

TEST(IrScenarioBatch, RowsComeBackInAscendingScenarioOrder) {
  // Input ids arrive as 9 down to 0; the rows must come out as 0 up to 9.
  const auto rows = run_ok(default_context(), ten_scenarios(), options(4));
  ASSERT_EQ(rows.size(), 10u);
  for (std::uint32_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].scenario_id, i);
}

TEST(IrScenarioBatch, FailedScenariosBecomeRowsOrFailTheBatch) {
  struct Case {
    std::string name;
    Scenario bad;
    ScenarioRowStatus status;
    std::string message;
  };
  std::vector<double> nan_signal = kLongThenFlat;
  nan_signal[2] = kNaN;
  std::vector<double> infinite_signal = kLongThenFlat;
  infinite_signal[5] = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"nan_signal", {nan_signal, std::nullopt, 1}, ScenarioRowStatus::bind_failed, kScenarioSignalNotFinite},
      {"infinite_signal", {infinite_signal, std::nullopt, 1}, ScenarioRowStatus::bind_failed, kScenarioSignalNotFinite},
      {"short_signal",
       {std::vector<double>(7, 0.0), std::nullopt, 1},
       ScenarioRowStatus::bind_failed,
       "native strategy IR signal must match prepared market bars"},
      {"row_of_three",
       {kLongThenFlat, std::vector<double>{1.0, 0.5, 0.0}, 1},
       ScenarioRowStatus::bind_failed,
       "native strategy IR parameters have an unsupported shape"},
      {"row_not_finite",
       {kLongThenFlat, std::vector<double>{1.0, kNaN, 0.0, 0.0}, 1},
       ScenarioRowStatus::bind_failed,
       "native strategy IR parameters have an unsupported shape"},
      {"row_refused_by_compiler",
       {kLongThenFlat, std::vector<double>{0.0, 0.5, 0.0, 0.0}, 1},
       ScenarioRowStatus::bind_failed,
       "strategy parameters must be finite with quantity > 0 and threshold >= 0"},
  };
  const ScenarioBatchContext context = default_context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad scenario sits between two good ones with ids 0 and 2, so any leak from its failure
    // would show in its neighbours.
    const std::vector<Scenario> scenarios = {{kLongThenFlat, std::nullopt, 0}, c.bad, {kAlternating, std::nullopt, 2}};
    const auto rows = run_ok(context, scenarios, options(2));
    ASSERT_EQ(rows.size(), 3u);
    expect_failed_row(rows[1], c.status, c.message);
    EXPECT_EQ(rows[0].status, ScenarioRowStatus::ok);
    EXPECT_EQ(rows[2].status, ScenarioRowStatus::ok);
    // Running the neighbours without the bad scenario must give the same rows, so one failure does
    // not change anyone else's score.
    const auto alone = run_ok(context, {scenarios[0], scenarios[2]}, options(1));
    expect_same_rows({rows[0], rows[2]}, alone);

    // The specs are rebuilt here because the ones inside run_ok are gone.
    const std::vector<ScenarioSpec> specs = specs_of(scenarios);
    // With keep = 0 the batch fails with the same text the failed row carries.
    const auto fail_fast = run_scenario_batch(context, specs, options(2, 256, 0));
    ASSERT_FALSE(fail_fast.has_value());
    EXPECT_EQ(fail_fast.error().text, c.message);
  }
}

TEST(IrScenarioBatch, FailFastReportsTheFirstUnboundScenarioInGivenOrder) {
  std::vector<double> nan_signal = kLongThenFlat;
  nan_signal[1] = kNaN;
  // The first scenario by given order has a three-entry row, and the second has a NaN signal but
  // the lower id. The reported error follows given order, not id order, even with four workers and
  // one-scenario chunks.
  const std::vector<Scenario> scenarios = {{kLongThenFlat, std::vector<double>{1.0, 0.5, 0.0}, 5},
                                           {nan_signal, std::nullopt, 0}};
  const std::vector<ScenarioSpec> specs = specs_of(scenarios);
  const auto rows = run_scenario_batch(default_context(), specs, options(4, 1, 0));
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().text, "native strategy IR parameters have an unsupported shape");
}

TEST(IrScenarioBatch, FailedRunsAreRunFailedRowsOrFailTheBatchAfterAllRan) {
  // Timestamps that go back in time pass binding but fail every run.
  const ScenarioBatchContext context = context_of(template_over(market_of(kCloses, -kDayNs)));
  // Both scenarios bind, but both runs fail on the decreasing timestamps.
  const std::vector<Scenario> scenarios = {{kLongThenFlat, std::nullopt, 1}, {kAlwaysFlat, std::nullopt, 0}};
  const auto rows = run_ok(context, scenarios, options(2));
  ASSERT_EQ(rows.size(), 2u);
  for (const ScenarioResultRow& row : rows) {
    expect_failed_row(row, ScenarioRowStatus::run_failed, "native metric timestamps must be monotonic");
  }
  const std::vector<ScenarioSpec> specs = specs_of(scenarios);
  // keep = 0 turns the run failure into a batch error with the same text.
  const auto fail_fast = run_scenario_batch(context, specs, options(2, 256, 0));
  ASSERT_FALSE(fail_fast.has_value());
  EXPECT_EQ(fail_fast.error().text, "native metric timestamps must be monotonic");
}

TEST(IrScenarioBatch, RefusesZeroWorkersOrChunkSizeEvenWithoutScenarios) {
  const ScenarioBatchContext context = default_context();
  const std::vector<ScenarioSpec> some = specs_of({{kLongThenFlat, std::nullopt, 0}});
  for (const auto& [workers, chunk_size] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 0}, {0, 0}}) {
    // Both an empty span and a non-empty one are tried, so the option check comes before any look
    // at the scenarios.
    for (const std::span<const ScenarioSpec> specs : {std::span<const ScenarioSpec>(), std::span(some)}) {
      const auto rows = run_scenario_batch(context, specs, options(workers, chunk_size));
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().text, "batch workers and chunk_size must be > 0");
    }
  }
  // Valid options with no scenarios give an empty result, even with keep = 0.
  const auto empty = run_scenario_batch(context, {}, options(3, 1, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// ---- contexts ------------------------------------------------------------------------------------

TEST(IrScenarioContext, ProjectsTheProgramSymbolOnce) {
  const auto execution_template = template_over(market_of(kCloses));
  const ScenarioBatchContext context = context_of(execution_template);
  // The context holds the program symbol's close column; with one symbol, that is the whole input.
  EXPECT_EQ(*context.closes, kCloses);
  EXPECT_EQ(context.closes_len, 8u);
  EXPECT_EQ(context.projection_offset, 0u);
  EXPECT_EQ(context.projection_len, 8u);
  EXPECT_EQ(context.symbol_id, 0u);
  // Builds a 64-bit value from fingerprint bytes 0..7 with byte 0 lowest. Starting at byte 7 and
  // shifting left eight bits per step leaves byte 7 in the top position.
  std::uint64_t lane0 = 0;
  for (int i = 7; i >= 0; --i)
    lane0 = (lane0 << 8) | execution_template->fingerprint.bytes[static_cast<std::size_t>(i)];
  EXPECT_EQ(context.template_tag, lane0);
  // 8 bars x (48 + 9) = 456 bytes for the projected market.
  EXPECT_EQ(scenario_batch_market_bytes(context), 8u * (48 + 9));
}

TEST(IrScenarioContext, RefusesAProgramSymbolOutsideTheMarket) {
  // Symbol 1 is refused because the instrument table built in template_over has one entry.
  const auto context =
      bind_program_to_template(template_over(market_of(kCloses)), program_of(StrategyKind::signal_target, 1));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().text, "strategy program symbol is outside prepared market");
}

TEST(IrScenarioContext, SessionContextScoresLikeTheTemplateContext) {
  const auto execution_template = template_over(market_of(kCloses));
  // A session built from the same template must give a context with the same fingerprint and the
  // same scores.
  auto session = corvane::execution::new_execution_session(*execution_template);
  ASSERT_TRUE(session.has_value()) << session.error().text;
  auto from_session = new_scenario_batch_context(*session, program_of());
  ASSERT_TRUE(from_session.has_value()) << from_session.error().text;
  EXPECT_EQ(from_session->execution_template->fingerprint, execution_template->fingerprint);
  expect_same_rows(run_ok(*from_session, ten_scenarios(), options(2)),
                   run_ok(context_of(execution_template), ten_scenarios(), options(2)));
}

// ---- folds ---------------------------------------------------------------------------------------

TEST(IrScenarioFold, CausalityRule) {
  struct Case {
    std::string name;
    WfoFold fold;
    bool causal;
  };
  // WfoFold fields in order are fold id, warmup_start, train_start, train_end, test_start and
  // test_end, as the result fields in the fold scoring test confirm. The cases follow warmup_start
  // <= train_start < train_end <= test_start < test_end <= 8 bars; each failing case breaks
  // exactly one of these.
  const std::vector<Case> cases = {
      {"ordinary", {0, 0, 1, 3, 4, 6}, true},
      {"test_end_at_bars", {0, 0, 0, 2, 2, 8}, true},
      {"train_end_after_test_start", {0, 0, 1, 4, 3, 6}, false},
      {"test_end_beyond_bars", {0, 0, 1, 3, 4, 9}, false},
      {"empty_test", {0, 0, 1, 3, 4, 4}, false},
      {"empty_train", {0, 0, 2, 2, 4, 6}, false},
      {"warmup_after_train_start", {0, 2, 1, 3, 4, 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold_is_causal(c.fold, 8), c.causal);
    // Building a fold context must agree with fold_is_causal and report the causality error text
    // on refusal.
    const auto context = new_fold_batch_context(default_context(), c.fold);
    EXPECT_EQ(context.has_value(), c.causal);
    if (!c.causal) {
      EXPECT_EQ(context.error().text, "fold plan is not causal or exceeds the prepared market tape");
    }
  }
}

TEST(IrScenarioFold, FoldContextsShareTheParentClosesAndAddOffsets) {
  const ScenarioBatchContext parent = default_context();
  // Test window 3..7 gives offset 3 and length 4 into the shared closes.
  const auto fold = new_fold_batch_context(parent, WfoFold{1, 0, 0, 2, 3, 7});
  ASSERT_TRUE(fold.has_value()) << fold.error().text;
  EXPECT_EQ(fold->closes, parent.closes);
  EXPECT_EQ(fold->projection_offset, 3u);
  EXPECT_EQ(fold->projection_len, 4u);
  EXPECT_EQ(fold->execution_template->window.start_bar, 3u);
  EXPECT_EQ(fold->execution_template->window.end_bar, 7u);
  EXPECT_EQ(fold->execution_template->window.market, parent.execution_template->window.market);
  // The windowed template differs from the parent, so its tag differs and results from the two
  // contexts cannot be mixed up.
  EXPECT_NE(fold->template_tag, parent.template_tag);

  // Fold offsets are relative to the parent fold: test 1..3 inside a window that starts at 3 gives
  // bars 4..6, offset 4, length 2.
  const auto inner = new_fold_batch_context(*fold, WfoFold{2, 0, 0, 1, 1, 3});
  ASSERT_TRUE(inner.has_value()) << inner.error().text;
  EXPECT_EQ(inner->projection_offset, 4u);
  EXPECT_EQ(inner->projection_len, 2u);
  EXPECT_EQ(inner->execution_template->window.start_bar, 4u);
  EXPECT_EQ(inner->execution_template->window.end_bar, 6u);
}

TEST(IrScenarioFold, ScoresOnlyTheTestWindowOfWholeSignalRows) {
  const auto execution_template = template_over(market_of(kCloses));
  const ScenarioBatchContext context = context_of(execution_template);
  // Fold 7 trains on bars 1..3 and tests on bars 3..7, so four bars are executed.
  const WfoFold fold{7, 0, 1, 3, 3, 7};
  std::vector<Scenario> scenarios = ten_scenarios();
  // Index 0 carries id 9; bar 0 lies before the test window, so its row stays ok.
  scenarios[0].signal[0] = kNaN;  // outside the test window: not read
  // Index 1 carries id 8; bar 5 lies inside the test window, so its row fails to bind.
  scenarios[1].signal[5] = kNaN;  // inside: fails the scenario (id 8)
  const std::vector<ScenarioSpec> specs = specs_of(scenarios);
  const auto result = run_fold_scenario_batch(context, specs, fold, options(3, 2));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->fold_id, 7u);
  EXPECT_EQ(result->warmup_start, 0u);
  EXPECT_EQ(result->train_start, 1u);
  EXPECT_EQ(result->train_end, 3u);
  EXPECT_EQ(result->test_start, 3u);
  EXPECT_EQ(result->test_end, 7u);
  EXPECT_EQ(result->execution_bars, 4u);
  EXPECT_EQ(result->fold_market_window_bytes, 0u);
  // 4 bars x 57 = 228 bytes for the fold view, against 8 x 57 = 456 for the source market.
  EXPECT_EQ(result->fold_market_view_bytes, 4u * (48 + 9));
  EXPECT_EQ(result->source_market_bytes, 8u * (48 + 9));
  ASSERT_EQ(result->rows.size(), 10u);
  EXPECT_EQ(result->rows[9].status, ScenarioRowStatus::ok);
  expect_failed_row(result->rows[8], ScenarioRowStatus::bind_failed, kScenarioSignalNotFinite);

  // The same scores as a plain batch over the windowed template with the signals cut to the window.
  auto windowed = corvane::execution::window_execution_template(*execution_template, 3, 7);
  ASSERT_TRUE(windowed.has_value()) << windowed.error().text;
  std::vector<Scenario> cut = scenarios;
  // Keeps bars 3..6, the half-open test window [3, 7).
  for (Scenario& s : cut) s.signal = std::vector<double>(s.signal.begin() + 3, s.signal.begin() + 7);
  expect_same_rows(result->rows, run_ok(context_of(std::make_shared<const ExecutionTemplate>(std::move(*windowed))),
                                        cut, options(1)));
}

TEST(IrScenarioFold, RefusesSignalsNotCoveringTheParentBars) {
  // The second signal has four entries, the size of the test window, but fold batches need signals
  // as long as the parent's eight bars.
  const std::vector<Scenario> scenarios = {{kLongThenFlat, std::nullopt, 0},
                                           {std::vector<double>(4, 0.0), std::nullopt, 1}};
  const std::vector<ScenarioSpec> specs = specs_of(scenarios);
  const auto result = run_fold_scenario_batch(default_context(), specs, WfoFold{0, 0, 0, 1, 4, 8}, options(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "fold batch signals must align to the parent prepared market");
  // With both a bad fold and a short signal, the causality error is the one reported, so the fold
  // plan is checked first.
  const auto not_causal = run_fold_scenario_batch(default_context(), specs, WfoFold{0, 0, 0, 1, 4, 9}, options(1));
  ASSERT_FALSE(not_causal.has_value());
  EXPECT_EQ(not_causal.error().text, "fold plan is not causal or exceeds the prepared market tape");
}

// ---- merging worker outcomes ---------------------------------------------------------------------

ScenarioResultRow ok_row(std::uint32_t id) {
  // An ok row with equity 1.0, zero costs, zero counts, no liquidation and no error text.
  return ScenarioResultRow{id, ScenarioRowStatus::ok, 1.0, 0.0, 0.0, 0.0, 0, 0, false, std::nullopt};
}

// A worker outcome as built here holds its rows, an optional error and an aborted flag, in that
// order.
WorkerOutcome rows_outcome(std::vector<ScenarioResultRow> rows) { return WorkerOutcome{std::move(rows), {}, false}; }
WorkerOutcome failed_outcome(std::string message) {
  return WorkerOutcome{{}, corvane::domain::value_error(std::move(message)), false};
}
WorkerOutcome aborted_outcome() { return WorkerOutcome{{}, {}, true}; }

TEST(IrScenarioMerge, FirstFailedWorkerInStartOrderEndsTheBatch) {
  struct Case {
    std::string name;
    std::vector<WorkerOutcome> outcomes;
    std::uint8_t keep;
    std::string message;
  };
  // A run_failed row with no error text, which the merge must still name when keep = 0.
  ScenarioResultRow unnamed_failure = ok_row(1);
  unnamed_failure.status = ScenarioRowStatus::run_failed;
  std::vector<Case> cases;
  // A failing middle worker ends the batch even with keep = 1, and the other workers' rows are
  // dropped.
  cases.push_back({"session_failure",
                   {rows_outcome({ok_row(0)}), failed_outcome("no session"), rows_outcome({ok_row(1)})},
                   1,
                   "no session"});
  cases.push_back(
      {"abort_before_failure", {aborted_outcome(), failed_outcome("no session")}, 1, "native batch worker panicked"});
  cases.push_back(
      {"fail_fast_row_without_text", {rows_outcome({unnamed_failure, ok_row(0)})}, 0, "native batch scenario failed"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = merge_worker_outcomes(std::move(c.outcomes), c.keep);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().text, c.message);
  }
}

TEST(IrScenarioMerge, AbortAfterAnEarlierFailureIsAnInternalFailure) {
  std::vector<WorkerOutcome> outcomes;
  outcomes.push_back(failed_outcome("no session"));
  outcomes.push_back(rows_outcome({ok_row(3)}));
  outcomes.push_back(aborted_outcome());
  // A failure followed by a later abort is treated as an internal fault that throws, not as an
  // ordinary error.
  EXPECT_THROW((void)merge_worker_outcomes(std::move(outcomes), 1), corvane::domain::InternalFailure);
}

TEST(IrScenarioMerge, RowsAreSortedStablyAcrossWorkers) {
  // Two rows share id 2; the first worker's row, with equity 10, must stay ahead of the second
  // worker's, with equity 20.
  ScenarioResultRow first = ok_row(2);
  first.final_equity = 10.0;
  ScenarioResultRow second = ok_row(2);
  second.final_equity = 20.0;
  std::vector<WorkerOutcome> outcomes;
  outcomes.push_back(rows_outcome({ok_row(4), first}));
  outcomes.push_back(rows_outcome({ok_row(0), second}));
  const auto merged = merge_worker_outcomes(std::move(outcomes), 1);
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->size(), 4u);
  EXPECT_EQ((*merged)[0].scenario_id, 0u);
  EXPECT_EQ((*merged)[1].final_equity, 10.0);
  EXPECT_EQ((*merged)[2].final_equity, 20.0);
  EXPECT_EQ((*merged)[3].scenario_id, 4u);
}

// ---- platform threads ----------------------------------------------------------------------------

TEST(PlatformThread, NamesAreCutToFifteenBytesAndThreadsJoinAtScopeEnd) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // The second name is 23 bytes long and keeps only its first 15.
  const std::vector<Case> cases = {{"corvane-wfo-12", "corvane-wfo-12"},
                                   {"corvane-prepared-eval-3", "corvane-prepare"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    {
      auto thread =
          corvane::platform::start_thread(c.name, [&seen] { seen = corvane::platform::current_thread_name(); });
      // The error is streamed directly, so start_thread's error type here is printable as it is.
      ASSERT_TRUE(thread.has_value()) << thread.error();
    }
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
