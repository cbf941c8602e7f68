/*
 * Runs whole candidate batches over a one-symbol market through run_candidate_batch, with
 * BatchHost standing in for the host that binds callbacks and serves each batch wake. The host
 * projects the woken rows, lets a C++ decide function write commands and choose the next plan, and
 * either applies that plan or switches the candidate off. Tests check the wake schedule each timer
 * produces, per-candidate payload counters, how a switched-off candidate stops, the window,
 * GIL-policy and run-once checks, reset, and cancellation.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixtures.hpp"
#include "reactive/candidate_runner.hpp"

namespace corvane::reactive {
namespace {

using engine::testing::kNaN;

// Instrument vectors with a single entry each, one per field, for the single symbol.
InstrumentVectors instruments() { return InstrumentVectors{{1.0}, {10.0}, {0.0}, {0.0}, {0.0}, {0.0}}; }

// Shared runner settings with positions, fills and events all kept so payload counters have
// something to count.
RunnerSettings settings() {
  RunnerSettings s;
  s.initial_capital = 1000.0;
  s.account_mask = 1;
  s.positions_enabled = true;
  s.retain_fills = true;
  s.retain_events = true;
  return s;
}

// Throws on a build error so tests can take the batch by value. The default six closes give bars 0
// to 5.
BuiltCandidateBatch built(std::uint64_t count, const std::vector<double>& closes = {100, 101, 102, 103, 104, 105}) {
  auto made =
      build_candidate_batch_runner(engine::testing::one_symbol_market(closes), count, instruments(), settings());
  if (!made) throw domain::InternalFailure(made.error().text);
  return std::move(*made);
}

// A batch strategy in C++: `decide(id, bar, mask, commands)` writes rows and returns the candidate's
// next plan, or nothing to switch it off with code 2.
using Decide = std::function<std::optional<WakePlan>(std::uint64_t, std::uint64_t, std::uint64_t, CommandColumns&)>;

// Supplies the three hooks run_candidate_batch calls on its host: bind_callbacks, engine and
// wake_batch. It records each wake call as a bar and the candidate ids projected for it.
struct BatchHost {
  BatchHost(BuiltCandidateBatch& b, Decide d) : built(b), decide(std::move(d)) {}

  BuiltCandidateBatch& built;
  Decide decide;
  // One position per row, matching the one-symbol market.
  CandidateContextProjection context = new_candidate_context_projection(1);
  std::vector<std::pair<std::uint64_t, std::vector<std::int64_t>>> calls;

  // Every run binds with the same fixed plan and never fails.
  std::expected<CallbackPlan, domain::Error> bind_callbacks() { return CallbackPlan{true, 1}; }
  // The bool argument is ignored and the work runs inline on the calling thread.
  template <class W>
  void engine(bool, W&& work) {
    work();
  }
  // Projects the woken rows, records the call and its time on the run, then serves each woken
  // candidate in ascending id order with an activated command buffer. The context is invalidated
  // at the end so reads after the callback are refused.
  std::expected<void, domain::Error> wake_batch(std::uint64_t bar, CandidateSet woken, CandidateBatchRun& run) {
    project_candidate_batch(built.batch, run, context, bar, woken);
    calls.emplace_back(bar, context.candidate_ids);
    record_wake_batch_call(run, bar, woken, platform::monotonic_now());
    std::size_t row = 0;
    woken.for_each([&](std::uint64_t id) {
      CommandColumns& commands = built.commands[id];
      activate_command_buffer(commands);
      std::optional<WakePlan> plan =
          decide(id, bar, static_cast<std::uint64_t>(context.wake_reason_masks[row++]), commands);
      CandidateRunner& candidate = built.batch.candidates[id];
      // No plan switches the candidate off with kCandidatePlanOrRowsRefused, which
      // SwitchedOffCandidateStopsStepping expects to read back as code 2.
      if (!plan) {
        deactivate_candidate(candidate, kCandidatePlanOrRowsRefused, built.contexts[id], commands);
      } else {
        apply_candidate_plan(candidate, run.runs[id], bar, std::move(*plan), built.contexts[id], commands);
      }
    });
    invalidate_candidate_context(context);
    return {};
  }
};

WakePlan timer(std::uint64_t next_bar) {
  WakePlan plan;
  plan.next_bar = next_bar;
  return plan;
}

// Uses the "held" policy and throws on a run error. end defaults to no limit.
CandidateBatchOutput run_ok(BuiltCandidateBatch& b, BatchHost& host, std::uint64_t start = 0,
                            std::optional<std::uint64_t> end = std::nullopt) {
  auto output = run_candidate_batch(b.batch, host, start, end, "held");
  if (!output) throw domain::InternalFailure(output.error().text);
  return std::move(*output);
}

// 0 and 65 are refused with a value error, and 64 is the largest count accepted.
TEST(CandidateBatchBuild, RefusesCountsOutsideOneToSixtyFour) {
  for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{65}}) {
    SCOPED_TRACE(count);
    auto made =
        build_candidate_batch_runner(engine::testing::one_symbol_market({1.0}), count, instruments(), settings());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, domain::ErrorKind::value);
    EXPECT_EQ(made.error().text, "candidate_count must be in 1..=64");
  }
  EXPECT_EQ(built(64).batch.candidates.size(), 64U);
}

// Trace with six bars: all three wake at bar 0. Candidate 0 asks for 2, then 4, then 6; 6 is not
// below 6, so it gets an empty plan. Candidate 1 asks for 3, then 6 (empty), and candidate 2 asks
// for 4, then 8 (empty). That gives calls {0:{0,1,2}}, {2:{0}}, {3:{1}}, {4:{0,2}}.
TEST(CandidateBatchRun, EachCandidateWakesOnItsOwnTimer) {
  BuiltCandidateBatch b = built(3);
  // Candidate k trades one unit at every wake and wakes again k + 2 bars later.
  BatchHost host{b, [](std::uint64_t id, std::uint64_t bar, std::uint64_t, CommandColumns& commands) {
                   // A buy of one unit whose order handle is replaced by a freshly taken one
                   // before the row is pushed.
                   CommandRow row{0, 0, 1, 0, 0, 0, -1, -1, -1, -1, -1, 0, -1, 1.0, kNaN, kNaN};
                   row.order_handle = *take_order_handle(commands, std::nullopt);
                   EXPECT_TRUE(push_command_row(commands, row));
                   // An empty WakePlan ends timer wakes without switching the candidate off.
                   return bar + id + 2 < 6 ? std::optional<WakePlan>(timer(bar + id + 2))
                                           : std::optional<WakePlan>(WakePlan{});
                 }};
  CandidateBatchOutput output = run_ok(b, host);

  using Call = std::pair<std::uint64_t, std::vector<std::int64_t>>;
  EXPECT_EQ(host.calls, (std::vector<Call>{{0, {0, 1, 2}}, {2, {0}}, {3, {1}}, {4, {0, 2}}}));
  EXPECT_EQ(output.batch_callback_bar, (std::vector<std::int64_t>{0, 2, 3, 4}));
  EXPECT_EQ(output.batch_callback_candidate_count, (std::vector<std::int64_t>{3, 1, 1, 2}));
  EXPECT_EQ(output.batch_callback_count, 4U);
  EXPECT_EQ(output.candidate_ids, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(output.candidate_error_codes, (std::vector<std::int64_t>{0, 0, 0}));
  ASSERT_TRUE(output.payloads);
  const std::vector<std::vector<std::int64_t>> wake_bars = {{0, 2, 4}, {0, 3}, {0, 4}};
  // Each candidate's first wake carries the first-step bit 1, and every later wake carries the
  // timer bit 2.
  const std::vector<std::vector<std::int64_t>> masks = {{1, 2, 2}, {1, 2}, {1, 2}};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const NumericRunPayload& payload = (*output.payloads)[k];
    EXPECT_EQ(payload.wake_bar, wake_bars[k]);
    EXPECT_EQ(payload.wake_reason_mask, masks[k]);
    EXPECT_EQ(payload.callback_kind, std::vector<std::int64_t>(wake_bars[k].size(), 3));
    EXPECT_EQ(payload.python_callback_calls, wake_bars[k].size());
    EXPECT_EQ(payload.totals.fill_count, static_cast<std::int64_t>(wake_bars[k].size()));  // every order fills next bar
    EXPECT_EQ(payload.bars_processed, 6U);
    EXPECT_EQ(payload.wake_observation_refreshes, 6U);
    EXPECT_EQ(payload.wake_observation_buffer_allocations, 2U);
    EXPECT_EQ(payload.runtime_class, kCandidateRunClass);
    EXPECT_EQ(payload.callback_plan_compile_lookup_count, 1U);
    EXPECT_EQ(payload.callback_binding_mode, kBindingModePinned);
    // 8 bytes × 5 values per one-symbol row × the rows in each call the candidate took part in.
    // Candidate 0 sat in calls of 3, 1 and 2 rows, candidate 1 in 3 and 1, and candidate 2 in 3
    // and 2.
    EXPECT_EQ(payload.context_copy_bytes, 8U * 5U * (std::vector<std::uint64_t>{3 + 1 + 2, 3 + 1, 3 + 2})[k]);
  }
}

// With window 1 to 5, candidate 1 refuses at its first wake on bar 1 and stops after one bar with
// code 2. Candidate 0 steps bars 1 to 4, four bars, so the end bar is not stepped.
TEST(CandidateBatchRun, SwitchedOffCandidateStopsStepping) {
  BuiltCandidateBatch b = built(2);
  BatchHost host{b, [](std::uint64_t id, std::uint64_t bar, std::uint64_t, CommandColumns&) -> std::optional<WakePlan> {
                   if (id == 1) return std::nullopt;
                   return bar + 1 < 6 ? timer(bar + 1) : WakePlan{};
                 }};
  CandidateBatchOutput output = run_ok(b, host, 1, 5);
  EXPECT_EQ(output.candidate_error_codes, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ((*output.payloads)[0].bars_processed, 4U);
  EXPECT_EQ((*output.payloads)[1].bars_processed, 1U);
  EXPECT_EQ((*output.payloads)[1].equity.size(), 1U);
  EXPECT_EQ(output.batch_callback_bar, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(b.batch.candidates[1].active);
  EXPECT_EQ(b.batch.candidates[1].error_code, 2);
}

// An empty window (3, 3) and an unknown GIL policy are both refused before the batch counts as
// started. After one run, both a second run and a deadline change are refused until reset.
TEST(CandidateBatchRun, SecondRunNeedsResetAndWindowIsCheckedFirst) {
  BuiltCandidateBatch b = built(2);
  BatchHost host{b, [](std::uint64_t, std::uint64_t, std::uint64_t, CommandColumns&) {
                   return std::optional<WakePlan>(WakePlan{});
                 }};
  auto bad = run_candidate_batch(b.batch, host, 3, 3, "held");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, kRunWindow);
  EXPECT_FALSE(b.batch.started);
  auto policy = run_candidate_batch(b.batch, host, 0, std::nullopt, "sometimes");
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().text, kGilPolicy);
  EXPECT_FALSE(b.batch.started);

  run_ok(b, host);
  auto again = run_candidate_batch(b.batch, host, 0, std::nullopt, "held");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, domain::ErrorKind::runtime);
  EXPECT_EQ(again.error().text, kCandidateRunAfterRun);
  auto deadline = set_candidate_deadline_ms(b.batch, 5);
  ASSERT_FALSE(deadline);
  EXPECT_EQ(deadline.error().text, kCandidateDeadlineLocked);

  // Reset reaches each candidate's context and command buffer through accessors that hand entry k
  // to the callable they receive.
  auto reset = reset_candidate_batch(
      b.batch, [&](std::size_t k, auto&& f) { return f(b.contexts[k]); },
      [&](std::size_t k, auto&& f) { return f(b.commands[k]); });
  ASSERT_TRUE(reset);
  EXPECT_FALSE(b.batch.started);
  EXPECT_FALSE(b.batch.candidates[0].wake.primed);
  host.calls.clear();
  run_ok(b, host);
  // The decide function always returns an empty plan, so after reset the run makes only the bar-0
  // call.
  EXPECT_EQ(host.calls.size(), 1U);  // every candidate woke at bar 0 and never again
}

// A cancel flag set before the run fails the first step with kRunCanceled. The batch is already
// marked started and no wake call is made.
TEST(CandidateBatchRun, CancelFlagFailsTheFirstStep) {
  BuiltCandidateBatch b = built(2);
  BatchHost host{b, [](std::uint64_t, std::uint64_t, std::uint64_t, CommandColumns&) {
                   return std::optional<WakePlan>(WakePlan{});
                 }};
  set_candidate_cancel_flags(b.batch, true);
  auto run = run_candidate_batch(b.batch, host, 0, std::nullopt, "held");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, kRunCanceled);
  EXPECT_TRUE(b.batch.started);
  EXPECT_TRUE(host.calls.empty());
}

}  // namespace
}  // namespace corvane::reactive
