/*
 * Tests for the reactive numeric runner: build-time validation, the every-bar run driver, command
 * ingestion and effective-bar resolution, reset and deadline rules, and wake-observation refresh.
 * Most tests build a runner over the five-bar market with `built()` and wrap its context and
 * command buffers in a `TestHost` through `host_of`. Callbacks stage orders with `write()`, and
 * `run_ok` drives `run_every_bar_mode` and returns the payload. The payload's fills, equity,
 * per-callback records and counters are then compared with values traced by hand from the closes
 * 100 to 104.
 */
#include "reactive/numeric_runner.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "reactive/command_ingestion.hpp"
#include "reactive/run_driver.hpp"
#include "reactive/wake_observation.hpp"

namespace corvane::reactive {
namespace {

using engine::testing::kNaN;

// Used both to ask for a command buffer too large to allocate and to push `reset_count` to its
// ceiling so the next reset is refused.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// One symbol over five flat bars closing at 100, 101, 102, 103 and 104.
std::shared_ptr<const engine::FullMarketTape> five_bar_market() {
  return engine::testing::one_symbol_market({100.0, 101.0, 102.0, 103.0, 104.0});
}

// Every vector has length n, so n must match the market's symbol count for a build to succeed. The
// first three columns are fixed and the last three come from the arguments. Zero defaults leave
// quantisation and both minimum filters off.
InstrumentVectors instruments(std::size_t n, double qty_step = 0.0, double min_qty = 0.0, double min_notional = 0.0) {
  return InstrumentVectors{std::vector<double>(n, 1.0),     std::vector<double>(n, 10.0),
                           std::vector<double>(n, 0.0),     std::vector<double>(n, qty_step),
                           std::vector<double>(n, min_qty), std::vector<double>(n, min_notional)};
}

// With these retention flags and no context needs, the mask test below expects a step output mask
// of 2|4.
RunnerSettings settings() {
  RunnerSettings s;
  s.initial_capital = 1000.0;
  s.maintenance_ratio = 0.05;
  s.market_mask = 8;
  s.account_mask = 1;
  s.positions_enabled = true;
  s.retain_fills = true;
  s.retain_events = true;
  return s;
}

// Turns a refused build into a thrown `InternalFailure`, so tests that need a working runner stop
// at once instead of checking the `expected`.
BuiltRunner built(InstrumentVectors vectors = instruments(1), const RunnerSettings& s = settings()) {
  auto made = build_numeric_runner_state(five_bar_market(), std::move(vectors), s);
  if (!made) throw domain::InternalFailure(made.error().text);
  return std::move(*made);
}

// A strategy in C++: each callback kind may write rows and choose its outcome.
using Callback = std::function<CallOutcome(const ContextProjection&, CommandColumns&)>;

// Stands in for the strategy host that the run driver calls through. It keeps references to one
// `BuiltRunner`'s context and command buffers, so `host_of`'s runner must outlive it. Callbacks
// are indexed by `CallbackKind` (0 initialize, 1 bar close, 2 finalize, going by the recorded
// kinds), and `calls` logs every invocation in order.
struct TestHost {
  ContextProjection& context_state;
  CommandColumns& command_state;
  std::array<Callback, 5> callbacks{};
  bool pinned = false;
  std::vector<std::pair<CallbackKind, std::uint64_t>> calls;
  std::function<void()> on_engine;

  // An unpinned host (the `host_of` default) binds zero callbacks, so the driver looks each kind
  // up per call.
  std::expected<CallbackPlan, domain::Error> bind_callbacks() { return CallbackPlan{pinned, pinned ? 5u : 0u}; }
  std::expected<bool, domain::Error> lookup(CallbackKind kind, NumericRunPayload& payload) {
    // Counts one dynamic lookup per unpinned lookup; seven callbacks give seven lookups in the
    // first run test.
    if (!pinned) ++payload.callback_dynamic_lookup_count;
    // An empty slot reports false, and the run tests show such kinds are never called.
    return static_cast<bool>(callbacks[static_cast<std::size_t>(kind)]);
  }
  CallOutcome call(CallbackKind kind) {
    // Logs the bar from the context before invoking, so `calls` shows the bar each callback saw.
    // An empty slot would throw `std::bad_function_call`.
    calls.emplace_back(kind, context_state.bar_index);
    return callbacks[static_cast<std::size_t>(kind)](context_state, command_state);
  }
  template <class W>
  void engine(bool, W&& work) {
    // The hook runs before each engine step, which lets the cancellation test count steps and
    // raise the flag between bars.
    if (on_engine) on_engine();
    work();
  }
  template <class F>
  decltype(auto) context(F&& f) {
    // Returns whatever `f` yields, references included, through `decltype(auto)`.
    return f(context_state);
  }
  template <class F>
  decltype(auto) commands(F&& f) {
    return f(command_state);
  }
};

// Unpinned, with no callbacks, no hook and an empty call log.
TestHost host_of(BuiltRunner& b) { return TestHost{b.context, b.commands, {}, false, {}, {}}; }

// Side 1 buys and -1 sells, as the fills in the first run test show. An `effective_bar` of -1 asks
// for the default, which `resolve_effective_bar` maps to the bar after the callback.
CommandRow market_row(double qty, std::int64_t side = 1, std::int64_t effective_bar = -1) {
  return CommandRow{0, 0, side, 0, 0, 0, -1, -1, -1, -1, -1, 0, effective_bar, qty, kNaN, kNaN};
}

// Takes a fresh order handle for each row, so two writes in one callback stage two distinct
// orders. Returns `ReturnedNone` so a callback can end with `return write(...)`.
CallOutcome write(CommandColumns& commands, CommandRow row) {
  auto handle = take_order_handle(commands, std::nullopt);
  row.order_handle = *handle;
  if (!push_command_row(commands, row)) throw domain::InternalFailure("row refused");
  return CallOutcome::ReturnedNone;
}

// Setting this in a slot makes that kind run and be counted without staging rows.
CallOutcome nothing(const ContextProjection&, CommandColumns&) { return CallOutcome::ReturnedNone; }

NumericRunPayload run_ok(BuiltRunner& b, TestHost& host, std::uint64_t start = 0,
                         std::optional<std::uint64_t> end = std::nullopt) {
  // Runs with the "held" policy; a refusal becomes a thrown `InternalFailure`.
  auto run = run_every_bar_mode(b.runner, host, start, end, "held");
  if (!run) throw domain::InternalFailure(run.error().text);
  return std::move(*run);
}

// Each case breaks one rule, or several where the order of checks matters. An empty instrument set
// with a one-element negative `qty_step` reports the array-length error, not the sign error.
TEST(NumericRunnerBuild, RefusesInOrder) {
  struct Case {
    std::string name;
    InstrumentVectors vectors;
    RunnerSettings settings;
    domain::ErrorKind kind;
    std::string message;
  };
  RunnerSettings zero_capacity = settings();
  zero_capacity.command_initial_capacity = 0;
  RunnerSettings huge_capacity = settings();
  huge_capacity.command_initial_capacity = kNoLimit;
  huge_capacity.command_hard_limit = kNoLimit;
  RunnerSettings bad_capital = settings();
  bad_capital.initial_capital = 0.0;
  InstrumentVectors short_and_negative = instruments(0);
  short_and_negative.qty_step = {-1.0};
  const std::vector<Case> cases = {
      {"length before sign", std::move(short_and_negative), settings(), domain::ErrorKind::value, kInstrumentArrays},
      {"negative min_notional", instruments(1, 0.0, 0.0, -0.5), settings(), domain::ErrorKind::value,
       kQuantityConstraints},
      {"session settings", instruments(1), bad_capital, domain::ErrorKind::value, engine::kInvalidSessionParameters},
      {"zero capacity", instruments(1), zero_capacity, domain::ErrorKind::value, kCommandBufferSizes},
      {"capacity beyond memory", instruments(1), huge_capacity, domain::ErrorKind::memory, kCommandBufferMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so each build gets its own copy of the vectors to consume.
    InstrumentVectors vectors = c.vectors;
    auto made = build_numeric_runner_state(five_bar_market(), std::move(vectors), c.settings);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, c.kind);
    EXPECT_EQ(made.error().text, c.message);
  }
  // A NaN `qty_step` and a negative-zero `min_qty` pass the sign check.
  InstrumentVectors nan_and_negative_zero = instruments(1, kNaN, -0.0, 0.0);
  EXPECT_TRUE(build_numeric_runner_state(five_bar_market(), nan_and_negative_zero, settings()).has_value());
}

TEST(NumericRunnerBuild, StepOutputMaskFollowsTheDeclarations) {
  RunnerSettings s = settings();
  s.retain_fills = false;
  s.retain_events = false;
  // With neither retention flag nor any context need, no step outputs are requested.
  EXPECT_EQ(built(instruments(1), s).runner.step_output_mask, 0);
  s.need_context_events = true;
  s.need_context_active_orders = true;
  // The two context needs give 4|8, while the default retention flags give 2|4, so bit 4 comes
  // from either pair.
  EXPECT_EQ(built(instruments(1), s).runner.step_output_mask, 4 | 8);
  EXPECT_EQ(built().runner.step_output_mask, 2 | 4);
}

TEST(EveryBarRun, CallsBackEveryBarAndStepsRowsAtTheNextBar) {
  BuiltRunner b = built();
  TestHost host = host_of(b);
  // Initialize stages a buy of 2 at bar 0; it defaults to bar 1 and fills at that bar's close.
  host.callbacks[0] = [](const ContextProjection&, CommandColumns& out) { return write(out, market_row(2.0)); };
  host.callbacks[1] = [](const ContextProjection& context, CommandColumns& out) {
    // The sell staged at bar 2 takes effect at bar 3.
    return context.bar_index == 2 ? write(out, market_row(1.0, -1)) : CallOutcome::ReturnedNone;
  };
  host.callbacks[2] = nothing;
  NumericRunPayload p = run_ok(b, host);

  using Calls = std::vector<std::pair<CallbackKind, std::uint64_t>>;
  EXPECT_EQ(host.calls, (Calls{{CallbackKind::Initialize, 0},
                               {CallbackKind::OnBarClose, 0},
                               {CallbackKind::OnBarClose, 1},
                               {CallbackKind::OnBarClose, 2},
                               {CallbackKind::OnBarClose, 3},
                               {CallbackKind::OnBarClose, 4},
                               {CallbackKind::Finalize, 4}}));
  // Bought 2 at the close of bar 1 (101), sold 1 at the close of bar 3 (103); no fees.
  EXPECT_EQ(p.equity, (std::vector<double>{1000.0, 1000.0, 1002.0, 1004.0, 1005.0}));
  EXPECT_EQ(p.positions, (std::vector<double>{0.0, 2.0, 2.0, 1.0, 1.0}));
  EXPECT_EQ(p.fill_bar, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(p.fill_price, (std::vector<double>{101.0, 103.0}));
  // 1000 plus 2×(103−101) held through bar 3, plus 1×(104−103) on the unit kept into bar 4.
  EXPECT_EQ(p.totals.final_equity, 1005.0);
  EXPECT_EQ(p.totals.fill_count, 2);
  EXPECT_EQ(p.bars_processed, 5u);
  // One initialize, five bar closes and one finalize.
  EXPECT_EQ(p.python_callback_calls, 7u);
  EXPECT_EQ(p.command_rows, 2u);
  EXPECT_EQ(p.command_effective_bar, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(p.command_ingest_bytes, 320u);
  EXPECT_EQ(p.callback_kind, (std::vector<std::int64_t>{0, 1, 1, 1, 1, 1, 2}));
  // One entry per callback, taken before it runs: the bar-1 close already sees the filled 2, and
  // finalize sees the 1 left after bar 3.
  EXPECT_EQ(p.callback_position_0, (std::vector<double>{0.0, 0.0, 2.0, 2.0, 1.0, 1.0, 1.0}));
  EXPECT_EQ(p.callback_dynamic_lookup_count, 7u);
  // One cancellation check per processed bar; no deadline is set, so no deadline checks are made.
  EXPECT_EQ(p.native_cancellation_checks, 5u);
  EXPECT_EQ(p.native_deadline_checks, 0u);
  EXPECT_EQ(p.gil_acquisitions, 1u);
  EXPECT_EQ(p.runtime_class, kEveryBarRunClass);
  EXPECT_EQ(b.runner.last_callback_name, "finalize");
  EXPECT_EQ(b.runner.last_callback_bar, 4);
  EXPECT_TRUE(b.runner.started);
  // A finished run leaves the context invalid and the command buffer inactive.
  EXPECT_FALSE(b.context.valid);
  EXPECT_FALSE(b.commands.active);
}

TEST(EveryBarRun, RowsOfTheLastBarAreOutsideTheTapeOrWaitInTheirBucket) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> end_bar;
    bool accepted;
    std::size_t buckets;
  };
  // The window end is exclusive. With end 3 the last callback bar is 2, and its default bar 3 is
  // still inside the five-bar market.
  const std::vector<Case> cases = {{"window ends with the market", std::nullopt, false, 0},
                                   {"window ends inside the market", 3, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRunner b = built();
    TestHost host = host_of(b);
    // Finalize stages a buy at the window's last bar, which can only take effect one bar later.
    host.callbacks[2] = [](const ContextProjection&, CommandColumns& out) { return write(out, market_row(1.0)); };
    NumericRunPayload p = run_ok(b, host, 0, c.end_bar);
    ASSERT_EQ(p.command_accepted.size(), 1u);
    EXPECT_EQ(p.command_accepted[0], c.accepted ? 1 : 0);
    EXPECT_EQ(p.command_outside_tape[0], c.accepted ? 0 : 1);
    // An accepted row waits in the bucket of its effective bar, because the run ends before that
    // bar is stepped.
    EXPECT_EQ(b.runner.scheduled.size(), c.buckets);
    EXPECT_EQ(p.totals.fill_count, 0);
    // Reset drops any rows still waiting in their buckets.
    ASSERT_TRUE(reset_numeric_runner(b.runner, b.context, b.commands).has_value());
    EXPECT_TRUE(b.runner.scheduled.empty());
  }
}

TEST(EveryBarRun, FailedCallbacksPoisonAndDiscardTheirRows) {
  struct Case {
    std::string name;
    CallOutcome outcome;
    std::int64_t effective_bar;
    domain::ErrorKind kind;
    std::string message;
  };
  // Only the first two cases fail through the outcome alone, since their rows default to the next
  // bar. The last two fail on the second row's bar.
  const std::vector<Case> cases = {
      {"raised", CallOutcome::Failed, -1, domain::ErrorKind::reported, ""},
      {"returned a value", CallOutcome::ReturnedOther, -1, domain::ErrorKind::type, kCallbackReturn},
      {"row at its own bar", CallOutcome::ReturnedNone, 2, domain::ErrorKind::value, kEffectiveBarNotAfterCallback},
      {"row two bars ahead", CallOutcome::ReturnedNone, 4, domain::ErrorKind::value, kEffectiveBarNotNext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRunner b = built();
    TestHost host = host_of(b);
    // At bar 2 both a valid row and the case's row are staged before the outcome is returned, so
    // both count as discarded.
    host.callbacks[1] = [&c](const ContextProjection& context, CommandColumns& out) {
      if (context.bar_index != 2) return CallOutcome::ReturnedNone;
      write(out, market_row(1.0));
      write(out, market_row(1.0, 1, c.effective_bar));
      // Any failure must discard both staged rows, poison the runner and leave no scheduled
      // buckets.
      return c.outcome;
    };
    auto run = run_every_bar_mode(b.runner, host, 0, std::nullopt, "held_for_session");
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind, c.kind);
    EXPECT_EQ(run.error().text, c.message);
    EXPECT_TRUE(b.runner.poisoned);
    EXPECT_TRUE(b.runner.last_callback_state_dirty);
    EXPECT_EQ(b.runner.last_callback_staged_rows_discarded, 2u);
    EXPECT_TRUE(b.runner.scheduled.empty());
    EXPECT_FALSE(b.context.valid);
    EXPECT_FALSE(b.commands.active);
    EXPECT_EQ(b.commands.length, 0u);
    // A poisoned runner refuses further runs with the run-after-run error.
    auto again = run_every_bar_mode(b.runner, host, 0, std::nullopt, "held");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, kRunAfterRun);
  }
}

TEST(EveryBarRun, OpeningRefusalsLeaveTheRunnerFresh) {
  struct Case {
    std::string name;
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    std::string policy;
    std::string message;
  };
  // The window is checked before the policy: start 5 with the default end of 5 is empty, so the
  // nonsense policy is never reached. An end of 6 passes the five bars.
  const std::vector<Case> cases = {
      {"empty window", 3, 3, "held", kRunWindow},
      {"past the market", 0, 6, "held", kRunWindow},
      {"window before policy", 5, std::nullopt, "nonsense", kRunWindow},
      {"unknown policy", 0, std::nullopt, "held-for-session", kGilPolicy},
      {"empty policy", 0, std::nullopt, "", kGilPolicy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRunner b = built();
    TestHost host = host_of(b);
    auto run = run_every_bar_mode(b.runner, host, c.start, c.end, c.policy);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().text, c.message);
    // These refusals come before the run is counted or marked started.
    EXPECT_FALSE(b.runner.started);
    EXPECT_EQ(b.runner.run_count, 0u);
  }
  // Policy names are matched without regard to case, and only the underscore spelling of the
  // session policy is accepted.
  for (const char* accepted : {"HELD", "Release", "release_between_callbacks", "held_for_session"}) {
    SCOPED_TRACE(accepted);
    EXPECT_TRUE(parse_gil_policy(accepted).has_value());
  }
}

TEST(EveryBarRun, CancellationAndDeadlineStopAtBarBoundariesWithoutPoisoning) {
  struct Case {
    std::string name;
    bool cancel_before;
    std::uint64_t cancel_at_bar;  // set from inside the engine call of this bar's successor
    bool deadline;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"flag set before the run", true, 0, false, kRunCanceled},
      {"flag set during the run", false, 2, false, kRunCanceled},
      {"deadline passed", false, 0, true, kRunDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRunner b = built();
    TestHost host = host_of(b);
    std::uint64_t steps = 0;
    host.callbacks[1] = nothing;
    // `steps` counts engine calls; a `cancel_at_bar` of 0 means the flag is never raised from
    // inside.
    host.on_engine = [&] {
      ++steps;
      if (c.cancel_at_bar != 0 && steps == c.cancel_at_bar) b.runner.cancel_flag->store(true);
    };
    if (c.cancel_before) b.runner.cancel_flag->store(true);
    if (c.deadline) {
      // A 1 ms deadline, shorter than the 2 ms spin each bar close below makes.
      ASSERT_TRUE(set_runner_deadline_ms(b.runner, 1).has_value());
      host.callbacks[1] = [](const ContextProjection&, CommandColumns&) {
        // Spins on the monotonic clock until 2 ms have passed, so the deadline is over by the next
        // bar-boundary check.
        const auto until = platform::monotonic_now() + std::chrono::milliseconds(2);
        while (platform::monotonic_now() < until) {
        }
        return CallOutcome::ReturnedNone;
      };
    }
    auto run = run_every_bar_mode(b.runner, host, 0, std::nullopt, "held");
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind, domain::ErrorKind::runtime);
    EXPECT_EQ(run.error().text, c.message);
    // Cancellation and deadline stops count as a run and mark the runner started, but do not
    // poison it.
    EXPECT_TRUE(b.runner.started);
    EXPECT_FALSE(b.runner.poisoned);
    EXPECT_EQ(b.runner.run_count, 1u);
    // Reset also lowers the cancel flag, so a later run is not stopped at once.
    ASSERT_TRUE(reset_numeric_runner(b.runner, b.context, b.commands).has_value());
    EXPECT_FALSE(b.runner.cancel_flag->load());
  }
}

TEST(EveryBarRun, LiquidationStopsCallbacksButNotSteps) {
  // Fully levered long into a crash at bar 2.
  auto market = engine::testing::one_symbol_market({100.0, 100.0, 10.0, 10.0, 10.0});
  RunnerSettings s = settings();
  auto made = build_numeric_runner_state(market, instruments(1), s);
  ASSERT_TRUE(made.has_value());
  BuiltRunner& b = *made;
  TestHost host = host_of(b);
  // A buy of 90 fills at 100, worth 9000 against 1000 capital. The fall to 10 at bar 2 loses 8100,
  // more than the account holds.
  host.callbacks[0] = [](const ContextProjection&, CommandColumns& out) { return write(out, market_row(90.0)); };
  host.callbacks[1] = nothing;
  host.callbacks[2] = nothing;
  NumericRunPayload p = run_ok(b, host);
  EXPECT_TRUE(p.totals.liquidated);
  EXPECT_EQ(p.bars_processed, 5u);
  // Only initialize and the bar closes of bars 0 and 1 run; after liquidation no callback runs,
  // yet all five bars are still stepped.
  EXPECT_EQ(p.callback_kind, (std::vector<std::int64_t>{0, 1, 1}));
}

TEST(CommandIngestion, QuantisesAndFiltersNewOrders) {
  struct Case {
    std::string name;
    double qty;
    double price;
    double qty_step;
    double min_qty;
    double min_notional;
    bool accepted;
    double recorded_qty;
    std::uint64_t quantized;
  };
  // The recorded quantity is the quantised one when a row is accepted and the requested one when
  // dropped. A row snapped within tolerance is not counted as quantised.
  const std::vector<Case> cases = {
      {"within tolerance of a step", 1.0000000000004, kNaN, 0.5, 0.0, 0.0, true, 1.0, 0},
      {"rounded down to the step", 1.26, kNaN, 0.25, 0.0, 0.0, true, 1.25, 1},
      {"floored to zero", 0.2, kNaN, 0.5, 0.0, 0.0, false, 0.2, 0},
      {"limit notional at the minimum", 0.01, 100.0, 0.0, 0.0, 1.0, true, 0.01, 0},
      {"limit notional below the minimum", 0.01, 100.0, 0.0, 0.0, 1.01, false, 0.01, 0},
      {"below the minimum quantity", 0.5, kNaN, 0.0, 0.6, 0.0, false, 0.5, 0},
      {"NaN step disables quantisation", 1.26, kNaN, kNaN, kNaN, 0.0, true, 1.26, 0},
      // A market row is valued at the close of its effective bar (101), not of the callback's (100).
      {"market valued at its effective bar", 1.0, kNaN, 0.0, 0.0, 101.0, true, 1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRunner b = built(instruments(1, c.qty_step, c.min_qty, c.min_notional));
    // Opens a run payload over bars 0 to 5 without the driver, so the buffer must be activated by
    // hand before rows can be pushed.
    NumericRunPayload payload =
        *begin_numeric_run(b.runner.session, 365, 365.0, b.runner.retention, false, false, kEveryBarRunClass, 0, 5);
    activate_command_buffer(b.commands);
    CommandRow row = market_row(c.qty);
    if (!std::isnan(c.price)) {
      // Order type 1 with a price makes a limit row, valued at its own price: 0.01×100 = 1.0,
      // which meets a minimum of 1.0 but not 1.01.
      row.order_type = 1;
      row.price = c.price;
    }
    write(b.commands, row);
    // `next_bar_rule(0)` sends accepted rows to bar 1, which is the bucket read below.
    ASSERT_TRUE(ingest_command_rows(b.runner, b.commands, b.context, payload, next_bar_rule(0)).has_value());
    ASSERT_EQ(payload.command_accepted.size(), 1u);
    EXPECT_EQ(payload.command_accepted[0], c.accepted ? 1 : 0);
    EXPECT_EQ(payload.command_qty[0], c.recorded_qty);
    EXPECT_EQ(payload.command_rows_quantized, c.quantized);
    EXPECT_EQ(payload.command_rows_dropped, c.accepted ? 0u : 1u);
    EXPECT_EQ(b.runner.scheduled.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      const CommandBucket& bucket = b.runner.scheduled.at(1);
      EXPECT_EQ(bucket.values[0], c.recorded_qty);
      EXPECT_EQ(bucket.codes[12], 0);  // the row's sequence number
      EXPECT_EQ(bucket.expiry, (std::vector<std::int64_t>{-1}));
    }
    // Ingestion leaves the command buffer inactive.
    EXPECT_FALSE(b.commands.active);
  }
}

TEST(CommandIngestion, ResolvesEffectiveBars) {
  struct Case {
    std::string name;
    std::int64_t requested;
    IngestRule rule;
    std::optional<std::uint64_t> bar;
    std::string message;
  };
  // A block rule for a callback at bar 5 that admits effective bars in the half-open window [6,
  // 9).
  const IngestRule block{5, 6, true, BarWindow{6, 9}};
  const std::vector<Case> cases = {
      {"default", -1, next_bar_rule(5), 6, ""},
      {"explicit next", 6, next_bar_rule(5), 6, ""},
      {"own bar", 5, next_bar_rule(5), std::nullopt, kEffectiveBarNotAfterCallback},
      {"later bar outside block mode", 7, next_bar_rule(5), std::nullopt, kEffectiveBarNotNext},
      {"later bar in its block", 8, block, 8, ""},
      {"past the block", 9, block, std::nullopt, "block command effective_bar=9 is outside [6, 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bar = resolve_effective_bar(c.requested, c.rule);
    ASSERT_EQ(bar.has_value(), c.bar.has_value());
    if (bar) {
      EXPECT_EQ(*bar, *c.bar);
    } else {
      EXPECT_EQ(bar.error().text, c.message);
    }
  }
}

TEST(NumericRunnerLifecycle, ResetKeepsSettingsAndCountsAndClearsRunState) {
  BuiltRunner b = built();
  // 1500 ms is stored as 1 s plus 500,000,000 ns, as checked after the reset.
  ASSERT_TRUE(set_runner_deadline_ms(b.runner, 1500).has_value());
  ASSERT_TRUE(set_runner_event_contract(b.runner, 3).has_value());
  TestHost host = host_of(b);
  host.callbacks[1] = nothing;
  // Starts at bar 2; after a run, both setters are locked.
  run_ok(b, host, 2);
  EXPECT_EQ(set_runner_deadline_ms(b.runner, 100).error().text, kDeadlineLocked);
  EXPECT_EQ(set_runner_event_contract(b.runner, 2).error().text, engine::kEventContractLocked);
  // Code 4 reports unsupported, not locked, so the code is checked before the lock.
  EXPECT_EQ(set_runner_event_contract(b.runner, 4).error().text, "unsupported native-event contract code 4");
  // Reset clears the last-callback record but keeps the settings and the run and reset counts.
  ASSERT_TRUE(reset_numeric_runner(b.runner, b.context, b.commands).has_value());
  EXPECT_EQ(b.runner.reset_count, 1u);
  EXPECT_EQ(b.runner.run_count, 1u);
  EXPECT_EQ(b.runner.session.event_contract_code, 3u);
  EXPECT_EQ(b.runner.deadline->seconds, 1u);
  EXPECT_EQ(b.runner.deadline->nanoseconds, 500'000'000u);
  EXPECT_EQ(b.runner.last_callback_bar, -1);
  EXPECT_EQ(b.runner.last_callback_name, "");
  run_ok(b, host);
  EXPECT_EQ(b.runner.run_count, 2u);
  EXPECT_EQ(set_runner_deadline_ms(b.runner, std::nullopt).error().text, kDeadlineLocked);
  // At the ceiling the next reset cannot be counted, so it is refused.
  b.runner.reset_count = kNoLimit;
  auto exhausted = reset_numeric_runner(b.runner, b.context, b.commands);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().text, kResetExhausted);
  // Even the refused reset leaves the runner not started, so the next setter gets past the lock
  // and reaches the zero check.
  EXPECT_FALSE(b.runner.started);
  EXPECT_EQ(set_runner_deadline_ms(b.runner, 0).error().text, kDeadlineZero);
}

}  // namespace
}  // namespace corvane::reactive

namespace corvane::reactive {
namespace {

TEST(WakeObservation, RefreshesInPlaceAndRefusesShapeAndBar) {
  std::vector<std::vector<engine::testing::BarSpec>> bars;
  // Three bars of two symbols with closes 100+b and 50−b, so bar 2 reads 102 and 48.
  for (int b = 0; b < 3; ++b)
    bars.push_back({engine::testing::flat_bar(100.0 + b), engine::testing::flat_bar(50.0 - b)});
  engine::FullSession session = engine::testing::session_over(engine::testing::market_of(bars));
  session.positions = {1.5, -2.0};
  engine::StepOutcome outcome{};
  outcome.equity = 990.0;
  outcome.initial_margin = 12.0;
  outcome.maintenance_margin = 3.0;
  outcome.liquidated = true;

  // Allocates one zeroed close per symbol; a fill must keep this shape.
  WakeObservation observation = alloc_wake_observation(2);
  EXPECT_EQ(observation.closes, (std::vector<double>{0.0, 0.0}));
  const double* storage = observation.closes.data();
  ASSERT_TRUE(fill_wake_observation(observation, session, 2, outcome).has_value());
  EXPECT_EQ(observation.closes, (std::vector<double>{102.0, 48.0}));
  EXPECT_EQ(observation.positions, (std::vector<double>{1.5, -2.0}));
  EXPECT_EQ(observation.equity, 990.0);
  EXPECT_EQ(observation.initial_margin, 12.0);
  EXPECT_EQ(observation.maintenance_margin, 3.0);
  EXPECT_TRUE(observation.liquidated);
  // The fill overwrites the existing buffer in place rather than reallocating it.
  EXPECT_EQ(observation.closes.data(), storage);

  struct Case {
    std::string name;
    WakeObservation observation;
    std::uint64_t bar;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"fewer closes", alloc_wake_observation(1), 0, kWakeShapeChanged},
      {"bar past the window", alloc_wake_observation(2), 3, engine::kCloseProjectionOutside}};
  // Each case is copied because the fill writes into the observation and the cases are const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    auto filled = fill_wake_observation(c.observation, session, c.bar, outcome);
    ASSERT_FALSE(filled.has_value());
    EXPECT_STREQ(filled.error(), c.message);
    // A refused fill leaves the observation's equity at its zero start.
    EXPECT_EQ(c.observation.equity, 0.0);
  }
}

}  // namespace
}  // namespace corvane::reactive
