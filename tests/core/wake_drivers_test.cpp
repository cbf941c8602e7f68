/*
 * Tests the sparse and block run drivers, mostly on a one-symbol, five-bar market, with WakeHost
 * supplying the strategy callbacks as C++ functions. Each test builds a fresh runner with
 * runner_over, binds the runner's context and command columns into a WakeHost, then calls
 * run_sparse_mode or run_block_mode. The host records the bar and wake-reason mask at every
 * callback and returns to the driver whatever wire or block plan the callback produced. The tests
 * then check when wakes happen and why, what the run reports, and which refusals poison the
 * runner. A final test calls discard_block_commands directly on a hand-built schedule.
 */
#include "reactive/wake_drivers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "reactive/numeric_runner.hpp"

namespace corvane::reactive {
namespace {

using engine::testing::kNaN;

// Each of the six vectors holds one entry, matching the single symbol of the markets built below.
InstrumentVectors instruments() { return InstrumentVectors{{1.0}, {10.0}, {0.0}, {0.0}, {0.0}, {0.0}}; }

// One symbol whose bars close at 100, 101, ... (n bars), or at the given closes.
BuiltRunner runner_over(std::size_t n_bars, std::vector<double> closes = {}) {
  // Given closes are kept and only the missing bars are filled with 100 + b. So runner_over(5,
  // {100, 100, 150, 150, 150}) uses the five given closes, and runner_over(200) closes from 100 to
  // 299.
  for (std::size_t b = closes.size(); b < n_bars; ++b) closes.push_back(100.0 + static_cast<double>(b));
  RunnerSettings s;
  s.initial_capital = 1000.0;
  s.maintenance_ratio = 0.05;
  // positions_enabled lets the market buys below change the position, which the threshold and
  // liquidation cases depend on.
  s.positions_enabled = true;
  s.retain_fills = true;
  s.retain_events = true;
  auto made = build_numeric_runner_state(engine::testing::one_symbol_market(closes), instruments(), s);
  // A failed build is turned into an exception, so a test stops at once instead of running on a
  // runner that was never built.
  if (!made) throw domain::InternalFailure(made.error().text);
  return std::move(*made);
}

// side 1 buys and -1 sells. effective_bar -1 leaves the bar unset, and such an order fills on the
// following bar, while an explicit later bar is refused in sparse mode. Both price fields are NaN
// for a market order.
CommandRow market_buy(double qty, std::int64_t effective_bar = -1, std::int64_t side = 1) {
  return CommandRow{0, 0, side, 0, 0, 0, -1, -1, -1, -1, -1, 0, effective_bar, qty, kNaN, kNaN};
}

void write(CommandColumns& commands, CommandRow row) {
  // The handle is taken from the command columns themselves. A refused push throws, so a dropped
  // order fails the test instead of going unnoticed.
  auto handle = take_order_handle(commands, std::nullopt);
  row.order_handle = *handle;
  if (!push_command_row(commands, row)) throw domain::InternalFailure("row refused");
}

// A sparse or block strategy in C++: on_wake returns a wire, next_block a block plan; either may write
// rows. A callback left empty is one the strategy does not have.
struct WakeHost {
  // These references point into the BuiltRunner, so callbacks read the live context and write
  // straight into the runner's command columns.
  ContextProjection& context_state;
  CommandColumns& command_state;
  std::function<WakeWire(const ContextProjection&, CommandColumns&)> on_wake;
  std::function<BlockPlan(const ContextProjection&, std::uint64_t, std::uint64_t, CommandColumns&)> next_block{};
  std::vector<std::pair<std::uint64_t, std::int64_t>> wakes{};  // (bar, mask) of every wake-up
  // These hold the result of the latest callback until the driver fetches it through
  // read_wake_plan or read_block_plan, so each read must follow its call.
  WakeWire returned_wire{};
  BlockPlan returned_block{};

  std::expected<CallbackPlan, domain::Error> bind_callbacks() { return CallbackPlan{false, 0}; }
  // A callback counts as present only when its std::function is non-empty, which is how the
  // missing-callback refusals below arise.
  std::expected<bool, domain::Error> lookup(CallbackKind kind, NumericRunPayload&) {
    if (kind == CallbackKind::OnWake) return static_cast<bool>(on_wake);
    if (kind == CallbackKind::NextBlock) return static_cast<bool>(next_block);
    return false;
  }
  // Any other callback kind does nothing and reports ReturnedNone.
  CallOutcome call(CallbackKind) { return CallOutcome::ReturnedNone; }
  CallOutcome call_on_wake() {
    // The wake is recorded before the callback runs, so each entry shows the bar and mask the
    // callback saw.
    wakes.emplace_back(context_state.bar_index, context_state.wake_reason_mask);
    returned_wire = on_wake(context_state, command_state);
    return CallOutcome::ReturnedOther;
  }
  CallOutcome call_next_block(std::uint64_t start_bar, std::uint64_t max_stop_bar) {
    wakes.emplace_back(context_state.bar_index, context_state.wake_reason_mask);
    returned_block = next_block(context_state, start_bar, max_stop_bar, command_state);
    return CallOutcome::ReturnedOther;
  }
  std::expected<void, domain::Error> read_wake_plan(WakeWire& wire) {
    wire = returned_wire;
    return {};
  }
  std::expected<void, domain::Error> read_block_plan(std::uint64_t start_bar, std::uint64_t max_stop_bar,
                                                     BlockPlan& plan) {
    // The stop bar goes through check_block_stop_bar with this block's bounds, so a bad stop bar
    // reaches the driver as an error. For example, stop 1 against start 1 and maximum 5 fails.
    auto stop = check_block_stop_bar(static_cast<std::int64_t>(returned_block.stop_bar), start_bar, max_stop_bar);
    if (!stop) return std::unexpected(std::move(stop.error()));
    plan = returned_block;
    return {};
  }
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

using Wakes = std::vector<std::pair<std::uint64_t, std::int64_t>>;

TEST(SparseRunTest, WakesAtPlannedBarsWithTheirReasons) {
  struct Case {
    std::string name;
    std::function<WakeWire(const ContextProjection&, CommandColumns&)> on_wake;
    Wakes wakes;
    std::uint64_t gap_runs;
    std::uint64_t gap_bars;
  };
  // Masks seen here are 0x1 at the start bar, 0x2 for a timer, 0x4 for a fill and 0x80 for a
  // position threshold; 0x6 is a fill and a timer in one wake. Every case advances 4 gap bars, the
  // bars after bar 0, and each gap run ends at a wake bar or at the last bar. For example, wakes
  // at 0 and 2 give runs 1–2 and 3–4.
  const std::vector<Case> cases = {
      {"timer two bars on, then nothing",
       [](const ContextProjection& c, CommandColumns&) {
         return c.bar_index == 0 ? WakeWire{.next_bar = 2} : WakeWire{};
       },
       {{0, 0x1}, {2, 0x2}},
       2,
       4},
      {"never wakes again", [](const ContextProjection&, CommandColumns&) { return WakeWire{}; }, {{0, 0x1}}, 1, 4},
      {"own fill wakes at the next bar",
       [](const ContextProjection& c, CommandColumns& out) {
         // The buy at bar 0 fills at bar 1 and wakes there. At bar 1 on_fill is still set, but no
         // new order is written, so no further wake follows.
         if (c.bar_index == 0) write(out, market_buy(1.0));
         return WakeWire{.on_fill = true};
       },
       {{0, 0x1}, {1, 0x4}},
       2,
       4},
      {"fill and timer at one bar",
       [](const ContextProjection& c, CommandColumns& out) {
         if (c.bar_index > 0) return WakeWire{};
         write(out, market_buy(1.0));
         return WakeWire{.next_bar = 1, .on_fill = true};
       },
       {{0, 0x1}, {1, 0x6}},
       2,
       4},
      {"position threshold",
       [](const ContextProjection& c, CommandColumns& out) {
         // Bar 0 sets a timer for bar 1 and a threshold of 1.5 on symbol 0. The buy of 2 written
         // at bar 1 lifts the position past 1.5, so bar 2 wakes for the threshold alone, and the
         // empty wire returned there ends the waking.
         if (c.bar_index == 2) return WakeWire{};
         if (c.bar_index == 1) write(out, market_buy(2.0));
         return WakeWire{.next_bar = c.bar_index == 0 ? std::optional<std::int64_t>(1) : std::nullopt,
                         .position_thresholds = {{0, 1.5, 1}}};
       },
       {{0, 0x1}, {1, 0x2}, {2, 0x80}},
       3,
       4},
      {"wake at the last bar",
       [](const ContextProjection& c, CommandColumns&) {
         // next_bar 4 is the last of the five bars and is accepted, giving a single gap run that
         // ends on the wake.
         return c.bar_index == 0 ? WakeWire{.next_bar = 4} : WakeWire{};
       },
       {{0, 0x1}, {4, 0x2}},
       1,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRunner b = runner_over(5);
    // next_block is left empty, so lookup reports only on_wake.
    WakeHost host{b.context, b.commands, c.on_wake, {}};
    auto run = run_sparse_mode(b.runner, host, 0, std::nullopt, "held");
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(host.wakes, c.wakes);
    EXPECT_EQ(run->native_gap_runs, c.gap_runs);
    EXPECT_EQ(run->native_gap_bars, c.gap_bars);
    EXPECT_EQ(run->bars_processed, 5u);
    // There is one callback and one wake_bar entry per recorded wake. In every case the
    // observation buffers are allocated twice and refreshed once per bar.
    EXPECT_EQ(run->python_callback_calls, c.wakes.size());
    EXPECT_EQ(run->wake_bar.size(), c.wakes.size());
    EXPECT_EQ(run->wake_observation_buffer_allocations, 2u);
    EXPECT_EQ(run->wake_observation_refreshes, 5u);
    EXPECT_EQ(run->runtime_class, kSparseRunClass);
  }
}

TEST(SparseRunTest, RefusalsAndWhetherTheyPoison) {
  struct Case {
    std::string name;
    std::function<WakeWire(const ContextProjection&, CommandColumns&)> on_wake;
    domain::ErrorKind kind;
    std::string message;
    bool poisoned;
  };
  // A missing on_wake is refused as a type error without poisoning the runner, while a refused
  // plan or command is a value error that poisons it. The runner counts as started in all three
  // cases.
  const std::vector<Case> cases = {
      {"no on_wake", {}, domain::ErrorKind::type, kSparseNeedsOnWake, false},
      {"plan refused", [](const ContextProjection&, CommandColumns&) { return WakeWire{.next_bar = 0}; },
       domain::ErrorKind::value, kWakeNextBarOutside, true},
      {"row for a later bar",
       [](const ContextProjection&, CommandColumns& out) {
         // An order for bar 3 written at bar 0 is refused with kEffectiveBarNotNext.
         write(out, market_buy(1.0, 3));
         return WakeWire{};
       },
       domain::ErrorKind::value, kEffectiveBarNotNext, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRunner b = runner_over(5);
    WakeHost host{b.context, b.commands, c.on_wake, {}};
    auto run = run_sparse_mode(b.runner, host, 0, std::nullopt, "held");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, c.kind);
    EXPECT_EQ(run.error().text, c.message);
    EXPECT_EQ(b.runner.poisoned, c.poisoned);
    EXPECT_TRUE(b.runner.started);
  }
}

TEST(SparseRunTest, GapPollsCancellationEverySixtyFourBarsAndAtItsEnd) {
  BuiltRunner b = runner_over(200);
  // An on_wake that never asks for another wake leaves one 199-bar gap after bar 0.
  WakeHost host{b.context, b.commands, [](const ContextProjection&, CommandColumns&) { return WakeWire{}; }, {}};
  auto run = run_sparse_mode(b.runner, host, 0, std::nullopt, "held");
  ASSERT_TRUE(run) << run.error().text;
  // One checked start bar, then one gap of 199 bars checked before bars 1, 65, 129 and 193.
  EXPECT_EQ(run->native_cancellation_checks, 5u);
  EXPECT_EQ(run->native_deadline_checks, 0u);

  BuiltRunner canceled = runner_over(200);
  WakeHost canceling{canceled.context,
                     canceled.commands,
                     [&](const ContextProjection&, CommandColumns&) {
                       // Setting the flag inside the first callback stops the run with
                       // kRunCanceled as a runtime error, and cancellation leaves the runner
                       // unpoisoned.
                       canceled.runner.cancel_flag->store(true);
                       return WakeWire{};
                     },
                     {}};
  auto stopped = run_sparse_mode(canceled.runner, canceling, 0, std::nullopt, "held");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, domain::ErrorKind::runtime);
  EXPECT_EQ(stopped.error().text, kRunCanceled);
  EXPECT_FALSE(canceled.runner.poisoned);
}

TEST(SparseRunTest, LiquidationEndsTheRunWithoutFinalize) {
  // A short of 90 at 100 is liquidated when the close jumps to 150 at bar 2.
  for (const bool on_liquidation : {true, false}) {
    SCOPED_TRACE(on_liquidation);
    // The loss on the short is 50 on each of 90 units, 4500 against a capital of 1000. So the run
    // ends at bar 2 with bars_processed at 3.
    BuiltRunner b = runner_over(5, {100.0, 100.0, 150.0, 150.0, 150.0});
    WakeHost host{b.context,
                  b.commands,
                  [&](const ContextProjection& c, CommandColumns& out) {
                    if (c.bar_index == 0) write(out, market_buy(90.0, -1, -1));
                    // on_liquidation only decides whether bar 2 wakes with 0x10; the run ends
                    // there either way.
                    return WakeWire{.on_liquidation = on_liquidation};
                  },
                  {}};
    auto run = run_sparse_mode(b.runner, host, 0, std::nullopt, "held");
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_TRUE(run->totals.liquidated);
    EXPECT_EQ(run->bars_processed, 3u);
    EXPECT_EQ(host.wakes, on_liquidation ? (Wakes{{0, 0x1}, {2, 0x10}}) : (Wakes{{0, 0x1}}));
  }
}

TEST(BlockRunTest, BlocksEndAtTheirStopBarOrWhenInvalidated) {
  struct Case {
    std::string name;
    std::function<BlockPlan(const ContextProjection&, std::uint64_t, std::uint64_t, CommandColumns&)> next_block;
    Wakes wakes;
    std::vector<std::uint8_t> invalidated;
  };
  // A block's next wake falls on its last bar, stop_bar - 1. Starting at bar 1 with stop 2 wakes
  // at bar 1, and a stop equal to the maximum of 5 ends the run with no further wakes.
  const std::vector<Case> cases = {
      {"one-bar blocks",
       [](const ContextProjection&, std::uint64_t start, std::uint64_t, CommandColumns&) {
         return BlockPlan{start + 1, false, false, false};
       },
       {{0, 0x1}, {1, 0x2}, {2, 0x2}, {3, 0x2}},
       {}},
      {"one block to the end",
       [](const ContextProjection&, std::uint64_t, std::uint64_t max_stop, CommandColumns&) {
         return BlockPlan{max_stop, false, false, false};
       },
       {{0, 0x1}},
       {}},
      {"fill invalidates the block",
       [](const ContextProjection& c, std::uint64_t start, std::uint64_t max_stop, CommandColumns& out) {
         // At bar 0, buys for bars 1 and 3 are written into a block that would run to the end. The
         // fill at bar 1 cuts the block and wakes with 0x400, and the order still scheduled for
         // bar 3 is dropped, marking its row 1. From there, one-bar blocks wake at bars 2 and 3.
         if (c.bar_index == 0) {
           write(out, market_buy(1.0, 1));
           write(out, market_buy(1.0, 3));
         }
         return BlockPlan{c.bar_index == 0 ? max_stop : start + 1, true, false, false};
       },
       {{0, 0x1}, {1, 0x400}, {2, 0x2}, {3, 0x2}},
       {0, 1}},
      {"invalidated at the block's last bar",
       [](const ContextProjection& c, std::uint64_t start, std::uint64_t max_stop, CommandColumns& out) {
         // The fill at bar 2 lands on the block's last bar, so that wake carries 0x402, timer and
         // invalidation together. The executed row 0 stays unmarked.
         if (c.bar_index == 0) write(out, market_buy(1.0, 2));
         return BlockPlan{c.bar_index == 0 ? start + 2 : max_stop, true, false, false};
       },
       {{0, 0x1}, {2, 0x402}},
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRunner b = runner_over(5);
    WakeHost host{b.context, b.commands, {}, c.next_block};
    auto run = run_block_mode(b.runner, host, 0, std::nullopt, "held");
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(host.wakes, c.wakes);
    // command_invalidated has one entry per retained command row, set to 1 where the row was
    // discarded.
    EXPECT_EQ(run->command_invalidated, c.invalidated);
    EXPECT_EQ(run->bars_processed, 5u);
    EXPECT_EQ(run->runtime_class, kBlockRunClass);
    // No scheduled bucket survives a completed run.
    EXPECT_TRUE(b.runner.scheduled.empty());
  }
}

TEST(BlockRunTest, RefusalsAndWhetherTheyPoison) {
  struct Case {
    std::string name;
    std::function<BlockPlan(const ContextProjection&, std::uint64_t, std::uint64_t, CommandColumns&)> next_block;
    std::string message;
    bool poisoned;
  };
  // A missing next_block does not poison the runner. A stop bar outside 1 < stop_bar <= 5, or an
  // order outside the half-open window [1, stop_bar), does; for example, effective bar 3 with stop
  // 3 is refused.
  const std::vector<Case> cases = {
      {"no next_block", {}, kBlockNeedsNextBlock, false},
      {"stop bar at the start bar",
       [](const ContextProjection&, std::uint64_t start, std::uint64_t, CommandColumns&) {
         return BlockPlan{start, false, false, false};
       },
       "block stop_bar must satisfy 1 < stop_bar <= 5", true},
      {"order at the stop bar",
       [](const ContextProjection&, std::uint64_t start, std::uint64_t, CommandColumns& out) {
         write(out, market_buy(1.0, 3));
         return BlockPlan{start + 2, false, false, false};
       },
       "block command effective_bar=3 is outside [1, 3)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRunner b = runner_over(5);
    WakeHost host{b.context, b.commands, {}, c.next_block};
    auto run = run_block_mode(b.runner, host, 0, std::nullopt, "held");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text, c.message);
    EXPECT_EQ(b.runner.poisoned, c.poisoned);
  }
}

// Buckets at bar 3 and later are removed and their rows marked. Row 9 lies past the four-entry
// column and is skipped, and the rows of bucket 2 stay unmarked.
TEST(BlockRunTest, DiscardDropsBucketsFromABarOnAndMarksTheirRows) {
  CommandSchedule scheduled;
  scheduled[2].output_rows = {0, 1};
  scheduled[3].output_rows = {2};
  scheduled[5].output_rows = {9};  // outside the retained column: not marked
  std::vector<std::uint8_t> invalidated(4, 0);
  discard_block_commands(scheduled, 3, invalidated);
  EXPECT_EQ(scheduled.size(), 1u);
  EXPECT_TRUE(scheduled.contains(2));
  EXPECT_EQ(invalidated, (std::vector<std::uint8_t>{0, 0, 1, 0}));
}

}  // namespace
}  // namespace corvane::reactive
