/*
 * Tests the numeric run payload's lifecycle. begin_numeric_run checks the bar window and score
 * settings and seeds the payload, observe_bar folds each stepped bar's outcome and retained rows
 * into it, and finish_numeric_run closes it. A shared fixture steps a two-symbol, four-bar session
 * with step_bar, reuses one StepColumns for every bar and feeds it to observe_bar, so the tests
 * can rebuild the expected payload from the outcomes they recorded. The calls follow one order:
 * begin, one observe per bar in bar order, then finish.
 */
#include "reactive/run_payload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"

namespace corvane::reactive {
namespace {

using engine::FullSession;
using engine::StepColumns;
using engine::StepOutcome;
using engine::testing::Command;
using engine::testing::kNaN;

// All four retention switches on, or all four off.
constexpr RetentionFlags kKeepAll{true, true, true, true};
constexpr RetentionFlags kKeepNone{false, false, false, false};
constexpr std::uint8_t kRowsMask = 2 | 4;

// Two symbols over four bars, closing at 100 + bar and 50 - bar.
FullSession two_symbol_session() {
  std::vector<std::vector<engine::testing::BarSpec>> bars;
  for (int b = 0; b < 4; ++b)
    bars.push_back({engine::testing::flat_bar(100.0 + b), engine::testing::flat_bar(50.0 - b)});
  return engine::testing::session_over(engine::testing::market_of(bars));
}

// Covers the whole session with 365 trading days and 365 bars a year, and passes false for the
// release flag. It throws, so a setup failure ends the test with the error text.
NumericRunPayload begin_ok(const FullSession& session, RetentionFlags retention, bool scalar_metrics) {
  auto payload = begin_numeric_run(session, 365, 365.0, retention, scalar_metrics, false, "numeric_every_bar_v1", 0,
                                   session.end_bar);
  if (!payload) throw domain::InternalFailure(payload.error());
  return std::move(*payload);
}

// Steps bar `bar` with `commands` into `columns` (fill and event rows on) and fails the test on an error.
StepOutcome step_into(FullSession& session, StepColumns& columns, std::uint64_t bar,
                      const std::vector<Command>& commands = {}) {
  // batch_of packs the commands into the parallel code, value and expiry arrays that step_bar
  // takes, plus their count.
  const engine::testing::CommandBatch batch = engine::testing::batch_of(commands);
  auto outcome =
      engine::step_bar(session, bar, batch.codes, batch.values, batch.expiry, batch.count, kRowsMask, false, columns);
  if (!outcome) throw domain::InternalFailure(domain::domain_error_text(outcome.error()));
  return std::move(*outcome);
}

// A run over the four bars: buys 2 of symbol 0 at bar 0, sells 1 of symbol 1 at bar 1 and leaves a
// sell limit of symbol 0 far above the market from bar 2 on.
struct ObservedRun {
  FullSession session;
  NumericRunPayload payload;
  std::vector<StepOutcome> outcomes;
  std::vector<std::vector<double>> positions;
  std::size_t fills = 0;
  std::size_t events = 0;
};

// Fields are assigned in declaration order, so the session is built before begin_ok reads it. The
// payload starts empty and is replaced right after.
ObservedRun observed_run(RetentionFlags retention, bool retain_rows, bool scalar_metrics) {
  ObservedRun run{two_symbol_session(), {}, {}, {}};
  run.payload = begin_ok(run.session, retention, scalar_metrics);
  StepColumns columns;
  const std::vector<std::vector<Command>> commands = {
      {Command{.qty = 2.0}},
      {Command{.symbol = 1, .side = -1}},
      {Command{.side = -1, .order_type = engine::testing::kLimit, .order_id = 77, .qty = 0.5, .price = 1000.0}},
      {},
  };
  for (std::uint64_t bar = 0; bar < commands.size(); ++bar) {
    run.outcomes.push_back(step_into(run.session, columns, bar, commands[bar]));
    // Snapshots positions after each step so the test can rebuild the flattened positions path.
    run.positions.push_back(run.session.positions);
    // Adds up the sizes of the step's fill and event columns after each bar. When rows are
    // retained, the payload's row columns are expected to reach these totals.
    run.fills += columns.fills.order_id.size();
    run.events += columns.events.kind.size();
    // Passes retain_rows for both row switches. Every bar of this run must be observed without
    // error.
    EXPECT_TRUE(observe_bar(run.session, columns, retain_rows, retain_rows, run.payload, bar, run.outcomes.back()));
  }
  // Called once after the last bar, so that totals and, with scalar metrics, the score figures are
  // final.
  finish_numeric_run(run.session, run.payload);
  return run;
}

// A case whose expected value is null must begin successfully. Any other case must fail with that
// exact error constant.
TEST(RunPayload, BeginChecksTheWindowBeforeTheScore) {
  struct WindowCase {
    std::string name;
    std::uint64_t start;
    std::uint64_t end;
    std::int64_t trading_days;
    const char* expected;
  };
  // The end bar is exclusive: 2..2 is empty, 3..1 runs backwards and 0..5 runs past the four bars.
  // window_before_score has both a bad window and zero trading days and expects the window error,
  // which shows the window is checked first.
  const std::vector<WindowCase> cases = {
      {"whole_market", 0, 4, 365, nullptr},
      {"last_bar", 3, 4, 365, nullptr},
      {"empty", 2, 2, 365, kRunWindow},
      {"backwards", 3, 1, 365, kRunWindow},
      {"past_the_market", 0, 5, 365, kRunWindow},
      {"window_before_score", 0, 5, 0, kRunWindow},
      {"score_settings", 0, 4, 0, kScoreInvalidAnnualization},
  };
  const FullSession session = two_symbol_session();
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = begin_numeric_run(session, c.trading_days, 365.0, kKeepAll, true, false, "label", c.start, c.end);
    if (c.expected == nullptr) {
      ASSERT_TRUE(payload.has_value());
      ASSERT_TRUE(payload->scalar_score.has_value());
      // Bar timestamps in this fixture are 60,000,000,000 ns apart, starting from zero. The window
      // 3..4 therefore gives 180,000,000,000 for both its first and its last timestamp.
      EXPECT_EQ(payload->scalar_score->first_timestamp_ns, static_cast<std::int64_t>(c.start) * 60'000'000'000);
      EXPECT_EQ(payload->scalar_score->last_timestamp_ns, static_cast<std::int64_t>(c.end - 1) * 60'000'000'000);
    } else {
      ASSERT_FALSE(payload.has_value());
      EXPECT_STREQ(payload.error(), c.expected);
    }
  }
}

// Covers both GIL modes. Holding it for the session counts one acquisition from the start;
// releasing between callbacks starts at zero. All other settings are copied into the payload
// unchanged.
TEST(RunPayload, BeginCopiesSettingsAndLabelsThePolicy) {
  struct BeginCase {
    bool release;
    bool scalar_metrics;
    RetentionFlags retention;
    const char* gil_policy;
    std::uint64_t gil_acquisitions;
  };
  const std::vector<BeginCase> cases = {
      {false, false, kKeepAll, "held_for_session", 1},
      {true, true, RetentionFlags{true, false, true, false}, "release_between_callbacks", 0},
  };
  const FullSession session = two_symbol_session();
  for (const BeginCase& c : cases) {
    SCOPED_TRACE(c.gil_policy);
    auto payload = begin_numeric_run(session, 252, 8760.0, c.retention, c.scalar_metrics, c.release,
                                     "numeric_sparse_wake_v1", 1, 3);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->gil_policy, c.gil_policy);
    EXPECT_EQ(payload->gil_acquisitions, c.gil_acquisitions);
    // These fields are the same whatever the inputs: one native entry call and a fixed callback
    // binding label.
    EXPECT_EQ(payload->native_entry_calls, 1u);
    EXPECT_EQ(payload->callback_binding_mode, "dynamic_compatibility_v1");
    EXPECT_EQ(payload->runtime_class, "numeric_sparse_wake_v1");
    EXPECT_EQ(payload->score_trading_days, 252);
    EXPECT_EQ(payload->score_bar_annualization, 8760.0);
    EXPECT_EQ(payload->retention_account_paths, c.retention.account_paths);
    EXPECT_EQ(payload->retention_command_rows, c.retention.command_rows);
    EXPECT_EQ(payload->retention_callback_trace, c.retention.callback_trace);
    EXPECT_EQ(payload->retention_terminal_active_orders, c.retention.terminal_active_orders);
    EXPECT_EQ(payload->scalar_metrics, c.scalar_metrics);
    EXPECT_EQ(payload->scalar_score.has_value(), c.scalar_metrics);
    // No score figures exist before finish, even when scalar metrics are on.
    EXPECT_FALSE(payload->score_metrics.has_value());
    // final_positions starts as one zero per symbol, two here, before any bar is observed.
    EXPECT_EQ(payload->final_positions, std::vector<double>(2, 0.0));
    EXPECT_EQ(payload->bars_processed, 0u);
    EXPECT_TRUE(payload->equity.empty());
  }
}

// Runs the fixture keeping everything and keeping nothing. Retained columns must match the
// outcomes exactly or stay empty, and the totals must be the same in both cases.
TEST(RunPayload, ObservedBarsFillTheRetainedColumnsAndAlwaysTheTotals) {
  struct RetentionCase {
    std::string name;
    RetentionFlags retention;
    bool retain_rows;
  };
  const std::vector<RetentionCase> cases = {{"everything", kKeepAll, true}, {"nothing", kKeepNone, false}};
  for (const RetentionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ObservedRun run = observed_run(c.retention, c.retain_rows, false);
    const NumericRunPayload& p = run.payload;
    ASSERT_GT(run.fills, 0u);
    ASSERT_GT(run.events, 0u);

    std::vector<double> equity, positions, fees, initial_margin;
    double total_fee = 0.0, total_turnover = 0.0, max_initial = 0.0;
    std::int64_t fill_count = 0, event_count = 0;
    // Rebuilds the expected paths and totals from the outcomes. Positions are flattened bar-major,
    // two entries per bar, and the maximum initial margin starts at 0.
    for (std::size_t b = 0; b < run.outcomes.size(); ++b) {
      const StepOutcome& o = run.outcomes[b];
      equity.push_back(o.equity);
      positions.insert(positions.end(), run.positions[b].begin(), run.positions[b].end());
      fees.push_back(o.fee);
      initial_margin.push_back(o.initial_margin);
      total_fee += o.fee;
      total_turnover += o.turnover;
      max_initial = std::max(max_initial, o.initial_margin);
      fill_count += static_cast<std::int64_t>(o.fill_count);
      event_count += static_cast<std::int64_t>(o.event_count);
    }
    const bool paths = c.retention.account_paths;
    EXPECT_EQ(p.equity, paths ? equity : std::vector<double>{});
    EXPECT_EQ(p.positions, paths ? positions : std::vector<double>{});
    EXPECT_EQ(p.fees, paths ? fees : std::vector<double>{});
    EXPECT_EQ(p.initial_margin, paths ? initial_margin : std::vector<double>{});
    // Only the length of turnover is checked: four entries, one per bar, when paths are kept.
    EXPECT_EQ(p.turnover.size(), paths ? 4u : 0u);
    EXPECT_EQ(p.fill_bar.size(), c.retain_rows ? run.fills : 0u);
    EXPECT_EQ(p.event_bar.size(), c.retain_rows ? run.events : 0u);
    // Each fill or event column grows by the same number of rows as its siblings.
    EXPECT_EQ(p.fill_ambiguity.size(), p.fill_bar.size());
    EXPECT_EQ(p.event_reject_code.size(), p.event_bar.size());
    if (c.retain_rows) {
      // The first fill is bar 0's buy of 2 of symbol 0 and the last is bar 1's sale of symbol 1.
      // The far limit placed at bar 2 adds no fill.
      EXPECT_EQ(p.fill_bar.front(), 0);
      EXPECT_EQ(p.fill_symbol.front(), 0);
      EXPECT_EQ(p.fill_qty.front(), 2.0);
      EXPECT_EQ(p.fill_bar.back(), 1);
      EXPECT_EQ(p.fill_side.back(), -1);
    }
    EXPECT_EQ(p.totals.final_equity, run.outcomes.back().equity);
    EXPECT_EQ(p.final_positions, run.session.positions);
    // Positions 2 and -1 come from the two market orders alone, so the resting limit never traded.
    EXPECT_EQ(p.final_positions, std::vector<double>({2.0, -1.0}));
    EXPECT_EQ(p.totals.total_fee, total_fee);
    EXPECT_EQ(p.totals.total_turnover, total_turnover);
    EXPECT_EQ(p.totals.max_initial_margin, max_initial);
    EXPECT_EQ(p.totals.fill_count, fill_count);
    EXPECT_EQ(p.totals.event_count, event_count);
    EXPECT_EQ(p.bars_processed, 4u);
    EXPECT_FALSE(p.totals.liquidated);
    // The resting limit is the only order still working at the end.
    EXPECT_EQ(p.terminal_active_order_id.size(), c.retention.terminal_active_orders ? 1u : 0u);
    if (c.retention.terminal_active_orders) {
      EXPECT_EQ(p.terminal_active_symbol.front(), 0);
      EXPECT_EQ(p.terminal_active_side.front(), -1);
      EXPECT_EQ(p.terminal_active_order_type.front(), engine::testing::kLimit);
      EXPECT_EQ(p.terminal_active_qty.front(), 0.5);
      EXPECT_EQ(p.terminal_active_price.front(), 1000.0);
    }
    // This path leaves command rows and callback traces empty even when all retention flags are
    // on.
    EXPECT_TRUE(p.command_bar.empty());
    EXPECT_TRUE(p.callback_kind.empty());
  }
}

// Uses scalar metrics with nothing retained. Finish moves the streaming score into score_metrics
// and clears scalar_score.
TEST(RunPayload, FinishTurnsTheStreamingScoreIntoItsFigures) {
  const ObservedRun run = observed_run(kKeepNone, false, true);
  ASSERT_TRUE(run.payload.score_metrics.has_value());
  EXPECT_FALSE(run.payload.scalar_score.has_value());
  EXPECT_EQ(run.payload.score_metrics->score_final_equity, run.outcomes.back().equity);
  EXPECT_EQ(run.payload.score_metrics->score_initial_capital, 10000.0);
  // One per symbol, plus symbol 1's change at bar 1; symbol 0's buy at the first bar is not counted.
  EXPECT_EQ(run.payload.score_metrics->score_num_trades, 3);
}

// Feeds a hand-built outcome instead of a stepped one, so the margins can be set to NaN directly.
TEST(RunPayload, NanMarginsNeverReplaceTheMaximaButFailTheScore) {
  const FullSession session = two_symbol_session();
  StepColumns columns;
  // One fill row in the step columns, reused for every observation below.
  engine::push_fill_row(columns.fills, 1, 0, 1, 0, 0, 1.0, 100.0, 0.1);
  StepOutcome outcome{};
  outcome.equity = 10000.0;
  outcome.initial_margin = 40.0;
  outcome.maintenance_margin = 20.0;

  NumericRunPayload plain = begin_ok(session, kKeepAll, false);
  ASSERT_TRUE(observe_bar(session, columns, true, true, plain, 0, outcome));
  outcome.initial_margin = kNaN;
  outcome.maintenance_margin = kNaN;
  // Without a score, a NaN margin is accepted and leaves the earlier maxima of 40 and 20 in place.
  // The bar's fill row is still appended, which gives {0, 1}.
  ASSERT_TRUE(observe_bar(session, columns, true, true, plain, 1, outcome));
  EXPECT_EQ(plain.totals.max_initial_margin, 40.0);
  EXPECT_EQ(plain.totals.max_maintenance_margin, 20.0);
  EXPECT_EQ(plain.fill_bar, std::vector<std::int64_t>({0, 1}));

  NumericRunPayload scored = begin_ok(session, kKeepAll, true);
  // The scored payload gets the NaN outcome on its very first bar.
  auto observed = observe_bar(session, columns, true, true, scored, 0, outcome);
  ASSERT_FALSE(observed.has_value());
  EXPECT_STREQ(observed.error(), kScoreInvalidAccounting);
  // The totals were taken before the score refused the bar; its fill rows were not appended.
  EXPECT_EQ(scored.bars_processed, 1u);
  EXPECT_EQ(scored.equity.size(), 1u);
  EXPECT_TRUE(scored.fill_bar.empty());
}

}  // namespace
}  // namespace corvane::reactive
