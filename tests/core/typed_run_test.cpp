/*
 * Exercises the typed command-tape runner: it builds a small synthetic market and a session, runs
 * a tape of typed commands per bar under one of three output profiles, and checks totals, per-bar
 * paths and audit rows. Score, compact and audit runs must agree exactly on every terminal figure
 * and differ only in what they keep, and audit detail rows share one row budget. Bad inputs must
 * be refused before any bar is stepped, and the commands of the window's first bar never execute.
 * The last tests check flattening into one record, and that CANCEL_ALL decoded from legacy rows
 * cancels exactly what stepping those rows directly cancels.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "engine/market_tape.hpp"
#include "engine/session.hpp"
#include "engine/step.hpp"
#include "engine/step_rows.hpp"
#include "engine/typed_run.hpp"

namespace {

using namespace corvane::engine;
using corvane::domain::CommandAction;
using corvane::domain::CommandTapeV5;
using corvane::domain::domain_error_text;
using corvane::domain::OrderActivation;
using corvane::domain::OrderSide;
using corvane::domain::OrderType;
using corvane::domain::TimeInForce;
using corvane::domain::TypedCommand;

// kNaN shows that a non-finite starting equity is refused. kDay is one day in nanoseconds, the
// unit of the timestamps built here.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kDay = 86'400'000'000'000;

// A market whose bar b closes at closes[b][s], with open = close and a range of one price unit either
// side, ample volume, no funding, one bar per UTC day unless timestamps are given.
std::shared_ptr<const FullMarketTape> market_of(const std::vector<std::vector<double>>& closes,
                                                std::vector<std::int64_t> timestamps = {}) {
  // The symbol count comes from the first bar, so closes must not be empty and every row must have
  // the same length.
  const std::size_t n_symbols = closes.front().size();
  std::vector<double> opens, highs, lows, flat_closes, volumes, funding;
  for (std::size_t b = 0; b < closes.size(); ++b) {
    // With no timestamps given, bar b is stamped b days; for example, three bars get 0, kDay and
    // 2*kDay.
    if (timestamps.size() < closes.size()) timestamps.push_back(static_cast<std::int64_t>(b) * kDay);
    for (double close : closes[b]) {
      opens.push_back(close);
      // High and low sit one unit either side of the close, so a limit order can trade only if its
      // price lies within close ± 1. The resting book and four_bar_tape below rely on this.
      highs.push_back(close + 1.0);
      lows.push_back(close - 1.0);
      flat_closes.push_back(close);
      volumes.push_back(1e9);
      funding.push_back(0.0);
    }
  }
  std::vector<std::uint8_t> mask(closes.size(), 0);
  auto market =
      new_full_market_tape(std::move(timestamps), std::move(opens), std::move(highs), std::move(lows),
                           std::move(flat_closes), std::move(volumes), std::move(funding), std::move(mask), n_symbols);
  // value() throws std::bad_expected_access if construction failed, so a malformed market stops
  // the test instead of yielding a broken tape.
  return std::make_shared<const FullMarketTape>(std::move(market).value());
}

// One symbol with the given closes.
std::shared_ptr<const FullMarketTape> one_symbol_market(const std::vector<double>& closes) {
  std::vector<std::vector<double>> rows;
  for (double close : closes) rows.push_back({close});
  return market_of(rows);
}

// Session over the market from start_bar up to its bar count, with the given starting capital and
// the same leverage for every symbol. The other settings are the same in every test.
FullSession session_on(std::shared_ptr<const FullMarketTape> market, double capital = 10000.0, double leverage = 10.0,
                       std::uint64_t start_bar = 0) {
  const std::size_t n_symbols = market->n_symbols;
  const std::uint64_t n_bars = market->n_bars;
  auto session = new_full_session(std::move(market), start_bar, n_bars, std::vector<double>(n_symbols, 1.0),
                                  std::vector<double>(n_symbols, leverage), capital, 0.05, 0.0,
                                  std::vector<double>(n_symbols, 0.001), false);
  return std::move(session).value();
}

// Builds an immediately active GTC place command. The caller's id becomes the order handle that
// cancels target and that fill rows report as order_id.
TypedCommand place(std::int64_t id, std::uint32_t symbol, OrderSide side, OrderType order_type, double qty,
                   double price = 0.0) {
  TypedCommand command;
  command.symbol_id = symbol;
  command.order_handle = id;
  command.qty = qty;
  command.price = price;
  command.trigger_price = 0.0;
  command.side = side;
  command.activation = OrderActivation::immediate;
  command.action = CommandAction::place;
  command.order_type = order_type;
  command.tif = TimeInForce::gtc;
  return command;
}

TypedCommand market_buy(std::int64_t id, double qty) { return place(id, 0, OrderSide::buy, OrderType::market, qty); }
TypedCommand market_sell(std::int64_t id, double qty) { return place(id, 0, OrderSide::sell, OrderType::market, qty); }
TypedCommand limit_order(std::int64_t id, OrderSide side, double qty, double price) {
  return place(id, 0, side, OrderType::limit, qty, price);
}

// Only the target handle and the action are set, and everything else keeps the TypedCommand
// defaults. A target with no live order, like 99 in four_bar_tape, counts as a rejection rather
// than failing the run.
TypedCommand cancel(std::int64_t target) {
  TypedCommand command;
  command.target_handle = target;
  command.action = CommandAction::cancel;
  return command;
}

// A sealed tape holding the given commands per bar.
CommandTapeV5 tape_of(const std::vector<std::vector<TypedCommand>>& bars) {
  // Offsets are prefix sums of the command count per bar, starting at 0. Bars of 1 and 2 commands
  // give {0, 1, 3}, and an empty bar repeats the previous offset.
  std::vector<std::uint32_t> offsets{0};
  std::vector<TypedCommand> commands;
  for (const auto& bar : bars) {
    commands.insert(commands.end(), bar.begin(), bar.end());
    offsets.push_back(static_cast<std::uint32_t>(commands.size()));
  }
  auto tape = corvane::domain::new_command_tape(std::move(offsets), std::move(commands));
  return std::move(tape).value();
}

// Fields are row limit, dense paths, detail columns and profile.
OutputRequirements score_requirements() { return {std::nullopt, false, false, OutputProfile::score}; }
OutputRequirements compact_requirements() { return {std::nullopt, true, false, OutputProfile::compact}; }
OutputRequirements audit_requirements(std::uint64_t limit) { return {limit, true, true, OutputProfile::audit}; }

// Four bars with buys, a sell, a cancel, a rejected cancel and a resting limit that fills later.
std::shared_ptr<const FullMarketTape> four_bar_market() { return one_symbol_market({100.0, 101.0, 103.0, 102.0}); }
// Traced at closes 100, 101, 103, 102. The bar-0 buy never runs. Bar 1 buys 5 at 101 and rests a
// sell limit at 200, outside the 100–102 range. Bar 2 sells 2 at 103 and cancels order 2, while
// cancel(99) is rejected. Bar 3's buy limit at 101.5 lies inside 101–103 and fills, so positions
// run 0, 5, 3, 4.
CommandTapeV5 four_bar_tape() {
  return tape_of({
      {market_buy(90, 4.0)},
      {market_buy(1, 5.0), limit_order(2, OrderSide::sell, 3.0, 200.0)},
      {market_sell(3, 2.0), cancel(2), cancel(99)},
      {limit_order(4, OrderSide::buy, 1.0, 101.5)},
  });
}

// Maps success to a placeholder so that one EXPECT_EQ against the expected message also catches
// runs that wrongly succeed.
std::string error_of(const std::expected<TypedRunOutput, corvane::domain::DomainError>& result) {
  return result.has_value() ? std::string("<no error>") : domain_error_text(result.error());
}

// Score keeps neither paths nor columns, compact keeps paths only, and audit keeps both and needs
// a row limit, which may be zero. Any other profile given a limit, even zero, is refused, and a
// shape conflict is reported before any limit rule.
TEST(OutputRequirements, AcceptsOnlyTheShapeOfTheirProfile) {
  struct Case {
    const char* name;
    OutputRequirements requirements;
    const char* error;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"score", score_requirements(), nullptr},
      {"compact", compact_requirements(), nullptr},
      {"audit with limit 0", audit_requirements(0), nullptr},
      {"score with paths", {std::nullopt, true, false, OutputProfile::score}, kRequirementsConflict},
      {"compact without paths", {std::nullopt, false, false, OutputProfile::compact}, kRequirementsConflict},
      {"compact with columns", {std::nullopt, true, true, OutputProfile::compact}, kRequirementsConflict},
      {"audit without columns", {5, true, false, OutputProfile::audit}, kRequirementsConflict},
      {"conflict reported before the limit", {5, true, false, OutputProfile::score}, kRequirementsConflict},
      {"audit without limit", {std::nullopt, true, true, OutputProfile::audit}, kAuditNeedsLimit},
      {"score with limit", {0, false, false, OutputProfile::score}, kNonAuditLimit},
      {"compact with limit", {7, true, false, OutputProfile::compact}, kNonAuditLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_output_requirements(c.requirements);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(domain_error_text(checked.error()), c.error);
    }
  }
}

// The window holds three bars, so tapes of four or two bars are refused. The first case has zero
// equity yet reports the conflict, so requirements are checked first. last_bar staying empty shows
// that no refusal stepped a bar.
TEST(RunCommandTape, RefusesBadInputsInOrderBeforeAnyBar) {
  struct Case {
    const char* name;
    OutputRequirements requirements;
    std::size_t tape_bars;
    double start_equity;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"requirements first", {std::nullopt, true, false, OutputProfile::score}, 4, 0.0, kRequirementsConflict},
      {"tape longer than the window", score_requirements(), 4, 10000.0, kTapeBarsMismatch},
      {"tape shorter than the window", audit_requirements(10), 2, 10000.0, kTapeBarsMismatch},
      {"zero starting equity", compact_requirements(), 3, 0.0,
       "native metric reducer needs positive finite initial equity"},
      {"NaN starting equity", score_requirements(), 3, kNaN,
       "native metric reducer needs positive finite initial equity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession session = session_on(one_symbol_market({100.0, 101.0, 102.0}));
    // Equity is overwritten after construction, so the check reads the session's current equity,
    // not the capital passed to session_on.
    session.equity = c.start_equity;
    std::vector<std::vector<TypedCommand>> bars(c.tape_bars);
    auto result = run_command_tape(session, tape_of(bars), c.requirements);
    EXPECT_EQ(error_of(result), c.error);
    EXPECT_FALSE(session.last_bar.has_value());
  }
}

TEST(RunCommandTape, FailsWithTheStepMessageWhenTheSessionHasAlreadyStepped) {
  FullSession session = session_on(four_bar_market());
  StepColumns columns = new_step_columns();
  // Stepping bar 0 by hand advances the session's clock, and the runner then reports the step's
  // own clock error.
  ASSERT_TRUE(step_bar(session, 0, {}, {}, {}, 0, 0, false, columns).has_value());
  EXPECT_EQ(error_of(run_command_tape(session, four_bar_tape(), score_requirements())), kStepClock);
}

TEST(RunCommandTape, ProfilesShareTerminalFiguresAndDifferOnlyInWhatTheyKeep) {
  FullSession score_session = session_on(four_bar_market());
  FullSession compact_session = session_on(four_bar_market());
  FullSession audit_session = session_on(four_bar_market());
  auto score = run_tape_score_output(score_session, four_bar_tape());
  auto compact = run_tape_compact_output(compact_session, four_bar_tape());
  auto audit = run_tape_audit_output(audit_session, four_bar_tape());
  ASSERT_TRUE(score.has_value());
  ASSERT_TRUE(compact.has_value());
  ASSERT_TRUE(audit.has_value());

  // Bar 1: two accepted, one fill; bar 2: accepted, fill, cancel, rejected cancel; bar 3: accepted, fill.
  EXPECT_EQ(score->fill_count, 3);
  EXPECT_EQ(score->event_count, 9);
  EXPECT_EQ(score->rejected_count, 1);
  EXPECT_EQ(score->canceled_count, 1);
  EXPECT_EQ(score->final_positions, std::vector<double>{4.0});
  EXPECT_EQ(score->metrics.fill_count, 3);
  EXPECT_EQ(score->metrics.sample_count, 3u);

  // Figures are compared exactly, not within a tolerance, so every profile must produce
  // bit-identical results.
  for (const RunTotals* other : {&compact->totals, &audit->totals}) {
    EXPECT_EQ(other->final_positions, score->final_positions);
    EXPECT_EQ(other->final_equity, score->final_equity);
    EXPECT_EQ(other->total_fee, score->total_fee);
    EXPECT_EQ(other->total_turnover, score->total_turnover);
    EXPECT_EQ(other->total_funding, score->total_funding);
    EXPECT_EQ(other->fill_count, score->fill_count);
    EXPECT_EQ(other->event_count, score->event_count);
    EXPECT_EQ(other->rejected_count, score->rejected_count);
    EXPECT_EQ(other->canceled_count, score->canceled_count);
    EXPECT_EQ(other->max_initial_margin, score->max_initial_margin);
    EXPECT_EQ(other->max_maintenance_margin, score->max_maintenance_margin);
    EXPECT_EQ(other->liquidated, score->liquidated);
    EXPECT_EQ(other->metrics.sharpe, score->metrics.sharpe);
    EXPECT_EQ(other->metrics.max_drawdown, score->metrics.max_drawdown);
    EXPECT_EQ(other->metrics.average_gross_exposure, score->metrics.average_gross_exposure);
  }

  // Paths: one entry per bar, bar 0 untouched by its tape commands, the last equity the final one.
  const DensePaths& paths = compact->paths;
  ASSERT_EQ(paths.equity.size(), 4u);
  EXPECT_EQ(paths.equity.front(), 10000.0);
  EXPECT_EQ(paths.equity.back(), score->final_equity);
  EXPECT_EQ(paths.positions, (std::vector<double>{0.0, 5.0, 3.0, 4.0}));
  EXPECT_EQ(paths.fees.size(), 4u);
  // No command runs at bar 0, so its fee is zero.
  EXPECT_EQ(paths.fees[0], 0.0);
  // Turnover is quantity times fill price: bar 1 buys 5 at 101 (505), bar 2 sells 2 at 103 (206),
  // and bar 3 buys 1 at its limit price of 101.5 rather than the close of 102.
  EXPECT_EQ(paths.turnover, (std::vector<double>{0.0, 505.0, 206.0, 101.5}));
  EXPECT_EQ(paths.funding, (std::vector<double>(4, 0.0)));
  EXPECT_EQ(paths.initial_margin.size(), 4u);
  EXPECT_EQ(paths.maintenance_margin.size(), 4u);
  EXPECT_EQ(audit->paths.equity, paths.equity);
  EXPECT_EQ(audit->paths.positions, paths.positions);
  EXPECT_EQ(audit->paths.initial_margin, paths.initial_margin);

  // Without row output the score run still counts exactly what the audit run records as rows.
  EXPECT_EQ(audit->fills.order_id, (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(audit->fills.bar, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(static_cast<std::int64_t>(audit->events.kind.size()), score->event_count);
  EXPECT_EQ(audit->events.bar, (std::vector<std::int64_t>{1, 1, 1, 2, 2, 2, 2, 3, 3}));
  EXPECT_EQ(audit->retention.detail_row_limit, kAuditDetailRowLimit);
  // The 12 kept rows are 3 fills plus 9 events, all within the default audit limit.
  EXPECT_EQ(audit->retention.retained_rows, 12u);
  EXPECT_EQ(audit->retention.dropped_rows, 0u);
}

// On three flat bars at 100, a buy placed at bar 0 leaves no fill, event or position, while at bar
// 1 it yields an accepted and a filled event and a position of 1. No order rests in the arena
// either way, so bar-0 commands are not queued for later either.
TEST(RunCommandTape, NeverExecutesTheCommandsOfBarZero) {
  struct Case {
    const char* name;
    std::size_t place_bar;
    std::int64_t fills;
    std::int64_t events;
    double final_position;
  };
  const std::vector<Case> cases = {
      {"placed at bar 0", 0, 0, 0, 0.0},
      {"placed at bar 1", 1, 1, 2, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<TypedCommand>> bars(3);
    bars[c.place_bar].push_back(market_buy(7, 1.0));
    FullSession session = session_on(one_symbol_market({100.0, 100.0, 100.0}));
    auto audit = run_tape_audit_output(session, tape_of(bars));
    ASSERT_TRUE(audit.has_value());
    EXPECT_EQ(audit->totals.fill_count, c.fills);
    EXPECT_EQ(audit->totals.event_count, c.events);
    EXPECT_EQ(audit->totals.final_positions, std::vector<double>{c.final_position});
    for (std::int64_t bar : audit->events.bar) EXPECT_EQ(bar, 1);
    EXPECT_EQ(session.arena.live_orders, 0u);
  }
}

TEST(RunCommandTape, DetailRowsShareOneBudgetWithABarsFillsBeforeItsEvents) {
  // Bar 1: events accepted 1, accepted 2, filled 1, filled 2; fills 1, 2.
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::int64_t> fill_ids;
    std::vector<std::int64_t> event_kinds;
    std::uint64_t dropped;
  };
  const std::vector<Case> cases = {
      {"limit 0 keeps nothing", 0, {}, {}, 6},
      {"limit 3 keeps both fills and the first event", 3, {1, 2}, {0}, 3},
      {"limit 5", 5, {1, 2}, {0, 0, 4}, 1},
      {"ample limit", 100, {1, 2}, {0, 0, 4, 4}, 0},
  };
  // Fills of a bar use the budget before its events. With limit 3 the two fills take two slots and
  // only the first accepted event fits, dropping 3 of the 6 rows. Kind 0 marks accepted events and
  // kind 4 filled ones, as the ample case shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession session = session_on(one_symbol_market({100.0, 100.0}));
    auto result =
        run_command_tape(session, tape_of({{}, {market_buy(1, 1.0), market_buy(2, 2.0)}}), audit_requirements(c.limit));
    ASSERT_TRUE(result.has_value());
    const AuditRunOutput& audit = std::get<AuditRunOutput>(*result);
    EXPECT_EQ(audit.fills.order_id, c.fill_ids);
    EXPECT_EQ(audit.fills.bar, std::vector<std::int64_t>(c.fill_ids.size(), 1));
    EXPECT_EQ(audit.fills.qty.size(), c.fill_ids.size());
    EXPECT_EQ(audit.fills.ambiguity.size(), c.fill_ids.size());
    EXPECT_EQ(audit.events.kind, c.event_kinds);
    EXPECT_EQ(audit.events.reject_code.size(), c.event_kinds.size());
    EXPECT_EQ(audit.retention.retained_rows, c.fill_ids.size() + c.event_kinds.size());
    EXPECT_EQ(audit.retention.dropped_rows, c.dropped);
    // Totals count every fill and event no matter how many rows were kept.
    EXPECT_EQ(audit.totals.fill_count, 2);
    EXPECT_EQ(audit.totals.event_count, 4);
  }
}

TEST(AppendAuditDetailRows, CopiesEveryColumnAndSaturatesTheDroppedCount) {
  StepColumns sink = new_step_columns();
  // As the checks below show, the arguments are order id, symbol, side, reason, ambiguity, qty,
  // price and fee.
  push_fill_row(sink.fills, 5, 1, -1, 3, 1, 2.5, 99.0, 0.25);
  // The arguments are kind, status, order id, target id, symbol and reject code.
  push_event_row(sink.events, 4, 1, 5, -1, 1, 0);
  push_event_row(sink.events, 7, 3, 6, 8, 1, 1);
  AuditFillColumns fills;
  AuditEventColumns events;
  // The limit is 2, none is kept yet, and the dropped count is already at the maximum. The sink
  // holds three rows, so the fill and the first event are kept, and dropping the third leaves the
  // count at the maximum instead of wrapping to 0.
  DetailRetention retention{2, 0, std::numeric_limits<std::uint64_t>::max()};
  // Every copied row is stamped with the bar passed here, 9.
  append_audit_detail_rows(fills, events, retention, sink, 9);

  EXPECT_EQ(fills.bar, std::vector<std::int64_t>{9});
  EXPECT_EQ(fills.order_id, std::vector<std::int64_t>{5});
  EXPECT_EQ(fills.symbol, std::vector<std::int64_t>{1});
  EXPECT_EQ(fills.side, std::vector<std::int64_t>{-1});
  EXPECT_EQ(fills.qty, std::vector<double>{2.5});
  EXPECT_EQ(fills.price, std::vector<double>{99.0});
  EXPECT_EQ(fills.fee, std::vector<double>{0.25});
  EXPECT_EQ(fills.reason, std::vector<std::int64_t>{3});
  EXPECT_EQ(fills.ambiguity, std::vector<std::int64_t>{1});
  EXPECT_EQ(events.bar, std::vector<std::int64_t>{9});
  EXPECT_EQ(events.kind, std::vector<std::int64_t>{4});
  EXPECT_EQ(events.status, std::vector<std::int64_t>{1});
  EXPECT_EQ(events.order_id, std::vector<std::int64_t>{5});
  EXPECT_EQ(events.target_id, std::vector<std::int64_t>{-1});
  EXPECT_EQ(events.symbol, std::vector<std::int64_t>{1});
  EXPECT_EQ(events.reject_code, std::vector<std::int64_t>{0});
  EXPECT_EQ(retention.retained_rows, 2u);
  EXPECT_EQ(retention.dropped_rows, std::numeric_limits<std::uint64_t>::max());
}

TEST(RunCommandTape, KeepsSteppingAfterLiquidationAndReportsTheLastBarsLiquidation) {
  // 90 contracts bought at 100 with 1000 of equity; the crash to 80 wipes the account out at bar 2.
  FullSession session = session_on(one_symbol_market({100.0, 100.0, 80.0, 80.0}), 1000.0, 10.0);
  // The bar-3 sell does not fill (fill_count stays 1), yet the run still steps bar 3, as last_bar
  // shows.
  auto compact = run_tape_compact_output(session, tape_of({{}, {market_buy(1, 90.0)}, {}, {market_sell(2, 1.0)}}));
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(compact->paths.equity.size(), 4u);
  EXPECT_EQ(compact->paths.equity[2], 0.0);
  EXPECT_EQ(compact->paths.equity[3], 0.0);
  EXPECT_EQ(compact->totals.final_equity, 0.0);
  EXPECT_TRUE(compact->totals.liquidated);
  EXPECT_EQ(compact->totals.liquidation_bar, 2);
  EXPECT_EQ(compact->totals.liquidation_reason, 1u);
  EXPECT_EQ(compact->totals.fill_count, 1);
  EXPECT_TRUE(compact->totals.metrics.liquidated);
  // A drawdown of 1.0 is the full loss from peak equity down to zero.
  EXPECT_EQ(compact->totals.metrics.max_drawdown, 1.0);
  EXPECT_EQ(session.last_bar, std::optional<std::uint64_t>{3});
}

TEST(RunCommandTape, StepsTheSessionsWindowWithTheTimestampsOfItsMarketBars) {
  // The window starts at market bar 1; its observations span market bars 1 to 3, exactly 365.25 days,
  // so the growth rate over them equals the total return.
  const auto market =
      market_of({{100.0}, {100.0}, {100.0}, {110.0}}, {0, kDay, 2 * kDay, kDay + 365 * kDay + kDay / 4});
  // With start_bar 1 the window covers market bars 1 to 3, so the tape has three bars. Its bar-1
  // buy executes at market bar 2, at a close of 100.
  FullSession session = session_on(market, 10000.0, 10.0, 1);
  auto compact = run_tape_compact_output(session, tape_of({{}, {market_buy(1, 10.0)}, {}}));
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(compact->paths.positions, (std::vector<double>{0.0, 10.0, 10.0}));
  // Buying 10 at 100 gives 1000 of turnover; holding it through bar 3 adds none.
  EXPECT_EQ(compact->paths.turnover, (std::vector<double>{0.0, 1000.0, 0.0}));
  const MetricSummary& metrics = compact->totals.metrics;
  EXPECT_GT(metrics.total_return, 0.0);
  EXPECT_EQ(metrics.cagr, metrics.total_return);
  // Each bar's exposure is taken at that bar's own close: 10 x 100 over 9999 (after the fee), then
  // 10 x 110 over 10099.
  EXPECT_DOUBLE_EQ(metrics.average_gross_exposure, (0.0 + 1000.0 / 9999.0 + 1100.0 / 10099.0) / 3.0);
}

// Each flat runner must match the audit reference on every total. It carries the reference's paths
// and detail columns only when its profile keeps them, and empty vectors otherwise.
TEST(FlattenTypedOutput, MovesEachProfilesPartsAndLeavesTheRestEmpty) {
  struct Case {
    const char* name;
    std::expected<FlatRunOutput, corvane::domain::DomainError> (*run)(FullSession&, const CommandTapeV5&);
    bool paths;
    bool details;
  };
  const std::vector<Case> cases = {
      {"score", run_tape_score_flat, false, false},
      {"compact", run_tape_compact_flat, true, false},
      {"audit", run_tape_audit_flat, true, true},
  };
  // The reference gets its own session, because a session that has already stepped cannot be run
  // through its window again.
  FullSession reference_session = session_on(four_bar_market());
  auto reference = run_tape_audit_output(reference_session, four_bar_tape());
  ASSERT_TRUE(reference.has_value());
  const RunTotals& totals = reference->totals;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession session = session_on(four_bar_market());
    auto flat = c.run(session, four_bar_tape());
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->totals.final_positions, totals.final_positions);
    EXPECT_EQ(flat->totals.final_equity, totals.final_equity);
    EXPECT_EQ(flat->totals.total_fee, totals.total_fee);
    EXPECT_EQ(flat->totals.total_turnover, totals.total_turnover);
    EXPECT_EQ(flat->totals.total_funding, totals.total_funding);
    EXPECT_EQ(flat->totals.fill_count, totals.fill_count);
    EXPECT_EQ(flat->totals.event_count, totals.event_count);
    EXPECT_EQ(flat->totals.rejected_count, totals.rejected_count);
    EXPECT_EQ(flat->totals.canceled_count, totals.canceled_count);
    EXPECT_EQ(flat->totals.max_initial_margin, totals.max_initial_margin);
    EXPECT_EQ(flat->totals.max_maintenance_margin, totals.max_maintenance_margin);
    EXPECT_EQ(flat->totals.liquidation_bar, totals.liquidation_bar);
    EXPECT_EQ(flat->totals.liquidation_reason, totals.liquidation_reason);
    EXPECT_EQ(flat->totals.liquidated, totals.liquidated);

    const DensePaths& paths = reference->paths;
    const DensePaths empty_paths;
    const DensePaths& want = c.paths ? paths : empty_paths;
    EXPECT_EQ(flat->equity, want.equity);
    EXPECT_EQ(flat->positions, want.positions);
    EXPECT_EQ(flat->fees, want.fees);
    EXPECT_EQ(flat->turnover, want.turnover);
    EXPECT_EQ(flat->funding, want.funding);
    EXPECT_EQ(flat->initial_margin, want.initial_margin);
    EXPECT_EQ(flat->maintenance_margin, want.maintenance_margin);

    const AuditFillColumns no_fills;
    const AuditEventColumns no_events;
    const AuditFillColumns& fills = c.details ? reference->fills : no_fills;
    const AuditEventColumns& events = c.details ? reference->events : no_events;
    EXPECT_EQ(flat->fill_bar, fills.bar);
    EXPECT_EQ(flat->fill_order_id, fills.order_id);
    EXPECT_EQ(flat->fill_symbol, fills.symbol);
    EXPECT_EQ(flat->fill_side, fills.side);
    EXPECT_EQ(flat->fill_qty, fills.qty);
    EXPECT_EQ(flat->fill_price, fills.price);
    EXPECT_EQ(flat->fill_fee, fills.fee);
    EXPECT_EQ(flat->fill_reason, fills.reason);
    EXPECT_EQ(flat->fill_ambiguity, fills.ambiguity);
    EXPECT_EQ(flat->event_bar, events.bar);
    EXPECT_EQ(flat->event_kind, events.kind);
    EXPECT_EQ(flat->event_status, events.status);
    EXPECT_EQ(flat->event_order_id, events.order_id);
    EXPECT_EQ(flat->event_target_id, events.target_id);
    EXPECT_EQ(flat->event_symbol, events.symbol);
    EXPECT_EQ(flat->event_reject_code, events.reject_code);
  }
}

// Each alternative of TypedRunOutput has a fixed name, and score output is held as bare RunTotals.
TEST(FlattenTypedOutput, NamesTheVariants) {
  EXPECT_STREQ(typed_run_output_name(TypedRunOutput{RunTotals{}}), "Score");
  EXPECT_STREQ(typed_run_output_name(TypedRunOutput{CompactRunOutput{}}), "Compact");
  EXPECT_STREQ(typed_run_output_name(TypedRunOutput{AuditRunOutput{}}), "Audit");
}

// ---- CANCEL_ALL through the typed tape and through the rows it came from ----

// One legacy command row: 16 codes, 3 values, the expiry.
struct LegacyRow {
  // As place_row lays them out, code 0 is the action (0 to place, 4 for cancel-all), 1 the symbol,
  // 2 the side, 3 the order type, 6 the order handle and 10 the OCO group; values are qty, price
  // and trigger.
  std::vector<std::int64_t> codes;
  std::vector<double> values;
  std::int64_t expiry = -1;
};

LegacyRow place_row(std::int64_t id, std::int64_t symbol, std::int64_t side, std::int64_t order_type, double price,
                    double trigger, std::int64_t oco = -1) {
  // Quantity is always 1 and the OCO group defaults to -1.
  return {{0, symbol, side, order_type, 0, 0, id, -1, -1, -1, oco, 0, 0, -1, -1, -1}, {1.0, price, trigger}, -1};
}

LegacyRow cancel_all_row(std::int64_t symbol, std::int64_t side, std::int64_t order_type, std::int64_t oco) {
  // As the cases below show, -1 for symbol, order type or OCO group matches any order, and side 0
  // matches both sides. Handle 50 belongs to no resting order.
  return {{4, symbol, side, order_type, 0, 0, 50, -1, -1, -1, oco, 0, 0, -1, -1, -1}, {0.0, 0.0, 0.0}, -1};
}

// Orders none of which can trade in a bar that ranges 99 to 101 (unused prices are 0: matching needs
// both finite).
std::vector<LegacyRow> resting_book() {
  return {
      place_row(1, 0, 1, 1, 50.0, 0.0),       // buy limit, symbol 0
      place_row(2, 0, -1, 1, 200.0, 0.0),     // sell limit, symbol 0
      place_row(3, 1, 1, 1, 50.0, 0.0),       // buy limit, symbol 1
      place_row(4, 0, 1, 2, 0.0, 200.0),      // buy stop_market, symbol 0
      place_row(5, 1, -1, 1, 200.0, 0.0, 7),  // sell limit, symbol 1, OCO group 7
  };
}

struct LegacyArrays {
  // ptr holds row offsets per bar, starting at 0 like tape_of's offsets. codes and values are
  // flat, 16 and 3 per row, so bar b's codes start at ptr[b] * 16.
  std::vector<std::int64_t> ptr{0};
  std::vector<std::int64_t> codes;
  std::vector<double> values;
  std::vector<std::int64_t> expiry;

  void add_bar(const std::vector<LegacyRow>& rows) {
    for (const LegacyRow& row : rows) {
      codes.insert(codes.end(), row.codes.begin(), row.codes.end());
      values.insert(values.end(), row.values.begin(), row.values.end());
      expiry.push_back(row.expiry);
    }
    ptr.push_back(static_cast<std::int64_t>(expiry.size()));
  }
};

// Ids of the orders still in the arena, read from the first column of each active order row, in
// the order collect_active_order_rows returns them.
std::vector<std::int64_t> live_order_ids(const FullSession& session) {
  std::vector<std::int64_t> ids;
  for (const OrderRow& row : collect_active_order_rows(session.arena)) ids.push_back(static_cast<std::int64_t>(row[0]));
  return ids;
}

// Five orders rest from bar 1, and bar 2 applies one cancel-all filter. For example, buy limits
// (side 1, type 1) removes orders 1 and 3, leaving 2, 4 and 5.
TEST(RunCommandTape, CancelAllFromATapeCancelsWhatTheSameRowsSteppedDirectlyCancel) {
  struct Case {
    const char* name;
    LegacyRow cancel_all;
    std::vector<std::int64_t> survivors;
  };
  const std::vector<Case> cases = {
      {"every order", cancel_all_row(-1, 0, -1, -1), {}},
      {"sells only", cancel_all_row(-1, -1, -1, -1), {1, 3, 4}},
      {"stop markets only", cancel_all_row(-1, 0, 2, -1), {1, 2, 3, 5}},
      {"symbol 1 only", cancel_all_row(1, 0, -1, -1), {1, 2, 4}},
      {"buys of symbol 0", cancel_all_row(0, 1, -1, -1), {2, 3, 5}},
      {"buy limits", cancel_all_row(-1, 1, 1, -1), {2, 4, 5}},
      {"OCO group 7", cancel_all_row(-1, 0, -1, 7), {1, 2, 3, 4}},
  };
  const auto market = market_of({{100.0, 100.0}, {100.0, 100.0}, {100.0, 100.0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bar 0 stays empty because the commands of that bar are never executed.
    const std::vector<std::vector<LegacyRow>> bars = {{}, resting_book(), {c.cancel_all}};
    LegacyArrays arrays;
    for (const auto& bar : bars) arrays.add_bar(bar);

    // Through the typed tape.
    auto tape = corvane::domain::decode_legacy_command_tape(
        {arrays.ptr, arrays.codes, arrays.values, arrays.expiry, bars.size()}, market->n_symbols);
    ASSERT_TRUE(tape.has_value());
    FullSession typed_session = session_on(market);
    auto typed = run_tape_audit_output(typed_session, *tape);
    ASSERT_TRUE(typed.has_value());

    // The same rows stepped directly.
    FullSession direct_session = session_on(market);
    StepColumns columns = new_step_columns();
    std::int64_t direct_canceled = 0;
    std::vector<std::int64_t> direct_event_kinds;
    for (std::size_t b = 0; b < bars.size(); ++b) {
      const auto first = static_cast<std::size_t>(arrays.ptr[b]);
      // Row count of bar b, taken from the difference of consecutive offsets.
      const std::size_t count = static_cast<std::size_t>(arrays.ptr[b + 1]) - first;
      auto outcome =
          step_bar(direct_session, b, std::span(arrays.codes).subspan(first * 16, count * 16),
                   std::span(arrays.values).subspan(first * 3, count * 3),
                   std::span(arrays.expiry).subspan(first, count), count, kOutputFills | kOutputEvents, false, columns);
      ASSERT_TRUE(outcome.has_value());
      direct_canceled += static_cast<std::int64_t>(outcome->canceled_count);
      // Each bar's event kinds are appended after its step, so the sequence lines up with the
      // typed run's single event column.
      direct_event_kinds.insert(direct_event_kinds.end(), columns.events.kind.begin(), columns.events.kind.end());
    }

    EXPECT_EQ(live_order_ids(typed_session), c.survivors);
    EXPECT_EQ(live_order_ids(direct_session), c.survivors);
    EXPECT_EQ(typed->totals.canceled_count, direct_canceled);
    // Every order that does not survive was canceled: five rested, so the count is 5 minus the
    // survivors.
    EXPECT_EQ(typed->totals.canceled_count, static_cast<std::int64_t>(5 - c.survivors.size()));
    EXPECT_EQ(typed->events.kind, direct_event_kinds);
  }
}

}  // namespace
