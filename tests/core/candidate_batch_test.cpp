/*
 * Exercises the per-callback plumbing for candidate batches: a 64-bit candidate id set, the
 * command batch that decides which candidate may write commands and records failure codes, the
 * per-bar context projection that hands rows to a callback, the take-once batch output, and
 * candidate wake testing. The command-batch and context tests pin the order in which checks refuse
 * input, so each case is built to trip two checks at once. The wake tests step a real one-symbol
 * session and compare the mask returned per bar.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixtures.hpp"
#include "reactive/candidate_batch.hpp"
#include "reactive/candidate_wake.hpp"

namespace corvane::reactive {
namespace {

// Builds a CandidateSet from literal ids through insert, so duplicates collapse.
CandidateSet set_of(std::initializer_list<std::uint64_t> ids) {
  CandidateSet set;
  for (std::uint64_t id : ids) set.insert(id);
  return set;
}

// Returns a batch already opened for the given woken set.
CandidateCommandBatch open_batch(CandidateSet woken) {
  CandidateCommandBatch batch;
  open_candidate_command_batch(batch, woken);
  return batch;
}

struct Refusal {
  domain::ErrorKind kind;
  const char* message;
};

// An empty refusal means success is expected. The ASSERT stops before error() is read when success
// and failure disagree.
void expect_refusal(const std::expected<void, domain::Error>& result, const std::optional<Refusal>& refusal) {
  ASSERT_EQ(result.has_value(), !refusal.has_value());
  if (refusal) {
    EXPECT_EQ(result.error().kind, refusal->kind);
    EXPECT_EQ(result.error().text, refusal->message);
  }
}

// Each refusal pairs an error kind with the exact message constant the checks must return.
const Refusal kInactive{domain::ErrorKind::runtime, kCommandBatchInactive};
const Refusal kNegative{domain::ErrorKind::value, kCandidateIdNegative};
const Refusal kNotActive{domain::ErrorKind::value, kCandidateNotActive};
const Refusal kCodeRange{domain::ErrorKind::value, kCandidateErrorCodeRange};

// Iteration is ascending regardless of insert order. Ids below 0 or at 64 and above answer false
// from contains instead of being rejected.
TEST(CandidateSet, IteratesMembersInAscendingOrder) {
  const CandidateSet set = set_of({63, 0, 5, 17});
  std::vector<std::uint64_t> seen;
  set.for_each([&](std::uint64_t id) { seen.push_back(id); });
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 5, 17, 63}));
  EXPECT_EQ(set.size(), 4U);
  for (std::int64_t outside : {std::int64_t{-1}, std::int64_t{64}, std::int64_t{1} << 40})
    EXPECT_FALSE(set.contains(outside));
}

// The cases fix the order of checks: inactive batch first (even for a negative id), then a
// negative id, then membership in the woken set {3, 5}, then the code. Only
// record_candidate_failure checks the code, and it accepts 1 through 4: 0 and 5 are refused while
// 1 and 4 pass.
TEST(CandidateCommandBatch, WriterAndFailureChecksComeInOrder) {
  struct Case {
    std::string name;
    bool active;
    std::int64_t candidate_id;
    std::int64_t code;
    std::optional<Refusal> writer;
    std::optional<Refusal> failure;
  };
  const std::vector<Case> cases = {
      {"inactive even with a negative id", false, -1, 9, kInactive, kInactive},
      {"inactive with a woken id", false, 3, 1, kInactive, kInactive},
      {"negative id", true, -1, 1, kNegative, kNegative},
      {"id that did not wake", true, 4, 1, kNotActive, kNotActive},
      {"id beyond the candidates", true, 64, 1, kNotActive, kNotActive},
      {"id checked before the code", true, 2, 7, kNotActive, kNotActive},
      {"code zero", true, 3, 0, std::nullopt, kCodeRange},
      {"code five", true, 3, 5, std::nullopt, kCodeRange},
      {"lowest code", true, 3, 1, std::nullopt, std::nullopt},
      {"highest code", true, 5, 4, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateCommandBatch batch;
    if (c.active) open_candidate_command_batch(batch, set_of({3, 5}));
    expect_refusal(check_candidate_writer(batch, c.candidate_id), c.writer);
    // A copy taken before recording lets a refused record be shown to leave the failure bits and
    // the active flag untouched.
    const CandidateCommandBatch before = batch;
    expect_refusal(record_candidate_failure(batch, c.candidate_id, c.code), c.failure);
    if (c.failure) {
      EXPECT_EQ(batch.failures.failed.bits, before.failures.failed.bits);
      EXPECT_EQ(batch.active, before.active);
    } else {
      // On success the code is readable back under the same id.
      EXPECT_EQ(batch.failures.code_of(static_cast<std::uint64_t>(c.candidate_id)), c.code);
    }
  }
}

// A later record for the same id overwrites the earlier code. Closing keeps the failures, and only
// the next open discards them.
TEST(CandidateCommandBatch, LastFailureOfACallbackWinsAndTheNextCallbackForgetsIt) {
  CandidateCommandBatch batch = open_batch(set_of({1, 2}));
  ASSERT_TRUE(record_candidate_failure(batch, 1, 3));
  ASSERT_TRUE(record_candidate_failure(batch, 1, 4));
  EXPECT_EQ(batch.failures.code_of(1), 4);
  EXPECT_EQ(batch.failures.code_of(2), std::nullopt);

  clear_candidate_command_batch_state(batch);
  EXPECT_FALSE(batch.active);
  EXPECT_TRUE(batch.woken.empty());
  EXPECT_EQ(batch.failures.code_of(1), 4);  // kept while inactive

  // Reopening with a new woken set drops candidate 1's old code and makes it a non-writer, while
  // candidate 2 may write.
  open_candidate_command_batch(batch, set_of({2}));
  EXPECT_EQ(batch.failures.code_of(1), std::nullopt);
  expect_refusal(check_candidate_writer(batch, 1), kNotActive);
  expect_refusal(check_candidate_writer(batch, 2), std::nullopt);
}

// ---- batch context --------------------------------------------------------------------------------

CandidateContextProjection two_row_context() {
  // The projection is sized for two positions per row, matching positions_a and positions_b below.
  CandidateContextProjection context = new_candidate_context_projection(2);
  // Starting a bar makes the projection valid and raises the generation from 0 to 1 before any
  // rows are added.
  begin_candidate_context(context, 7, 7000);
  const double positions_a[] = {1.0, -2.0};
  const double positions_b[] = {0.5, 3.0};
  append_candidate_context_row(context, {.candidate_id = 2,
                                         .equity = 100.0,
                                         .positions = positions_a,
                                         .fill_count = 1,
                                         .event_count = 2,
                                         .wake_reason_mask = 0x4});
  append_candidate_context_row(context, {.candidate_id = 5,
                                         .equity = 90.0,
                                         .positions = positions_b,
                                         .fill_count = 0,
                                         .event_count = 0,
                                         .wake_reason_mask = 0x1});
  return context;
}

TEST(CandidateContext, ProjectionFillsRowsAndCountsGenerations) {
  CandidateContextProjection context = new_candidate_context_projection(2);
  EXPECT_FALSE(context.valid);
  EXPECT_EQ(context.generation, 0U);
  context = two_row_context();
  EXPECT_TRUE(context.valid);
  EXPECT_EQ(context.generation, 1U);
  EXPECT_EQ(context.bar_index, 7U);
  EXPECT_EQ(context.timestamp_ns, 7000);
  EXPECT_EQ(context.candidate_ids, (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(context.positions_flat, (std::vector<double>{1.0, -2.0, 0.5, 3.0}));
  EXPECT_EQ(context.wake_reason_masks, (std::vector<std::int64_t>{0x4, 0x1}));
  // The expected size is 8 bytes × 2 rows × 6 values per row for two symbols. The runner test
  // expects 5 per row with one symbol, so each row costs four fixed values plus one per symbol.
  EXPECT_EQ(candidate_context_copy_bytes(context), 8U * 2U * 6U);

  // A new begin empties the row columns and counts one more generation.
  begin_candidate_context(context, 8, 8000);
  EXPECT_EQ(context.generation, 2U);
  EXPECT_TRUE(context.candidate_ids.empty());
  EXPECT_TRUE(context.positions_flat.empty());

  // At the largest value the generation stays put instead of wrapping to 0.
  context.generation = std::numeric_limits<std::uint64_t>::max();
  begin_candidate_context(context, 9, 9000);
  EXPECT_EQ(context.generation, std::numeric_limits<std::uint64_t>::max());
}

// Reads are refused first for an invalidated projection, then for an id not among the rows, then
// for a symbol index outside the row's positions.
TEST(CandidateContext, PositionQtyChecksLivenessThenIdThenSymbol) {
  struct Case {
    std::string name;
    bool valid;
    std::int64_t candidate_id;
    std::uint64_t symbol_id;
    std::optional<double> value;
    Refusal refusal;
  };
  const Refusal ephemeral{domain::ErrorKind::runtime, kCandidateContextEphemeral};
  // This refusal is checked by its literal text, since no named constant is used for it.
  const Refusal outside{domain::ErrorKind::value, "symbol_id is outside the prepared market"};
  const std::vector<Case> cases = {
      {"second row, second symbol", true, 5, 1, 3.0, {}},
      {"first row, first symbol", true, 2, 0, 1.0, {}},
      {"invalid before the id", false, 99, 9, std::nullopt, ephemeral},
      {"id that did not wake", true, 3, 0, std::nullopt, kNotActive},
      {"id before symbol", true, -1, 9, std::nullopt, kNotActive},
      {"symbol outside", true, 2, 2, std::nullopt, outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateContextProjection context = two_row_context();
    // Invalidation makes even id 99 and symbol 9 report the ephemeral runtime error.
    if (!c.valid) invalidate_candidate_context(context);
    auto result = candidate_position_qty(context, c.candidate_id, c.symbol_id);
    ASSERT_EQ(result.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(*result, *c.value);
    } else {
      EXPECT_EQ(result.error().kind, c.refusal.kind);
      EXPECT_EQ(result.error().text, c.refusal.message);
    }
  }
}

// ---- batch output ---------------------------------------------------------------------------------

TEST(CandidateBatchOutput, PayloadsAreTakenOnce) {
  // Payloads move out of the output once, while the candidate ids stay behind.
  CandidateBatchOutput output;
  output.candidate_ids = {0, 1};
  // Constructs the optional holding two default payloads, one per candidate id.
  output.payloads.emplace(2);
  (*output.payloads)[1].totals.final_equity = 42.0;

  // Taking moves the vector out and leaves payloads empty, so later readers see it has been
  // consumed.
  auto taken = take_candidate_payloads(output);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2U);
  EXPECT_EQ((*taken)[1].totals.final_equity, 42.0);
  EXPECT_FALSE(output.payloads.has_value());
  EXPECT_EQ(output.candidate_ids, (std::vector<std::int64_t>{0, 1}));

  // A second take is a runtime error rather than an empty vector.
  auto again = take_candidate_payloads(output);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, domain::ErrorKind::runtime);
  EXPECT_EQ(again.error().text, kCandidateOutputConsumed);
}

// ---- candidate wake -------------------------------------------------------------------------------

TEST(CandidateWake, FirstStepWakesWithTheFirstBitThenThePlanDecides) {
  using engine::testing::one_symbol_market;
  using engine::testing::session_over;
  using engine::testing::step_ok;
  // Five bars with closes 100 to 104, so bar b closes at 100 + b.
  engine::FullSession session = session_over(one_symbol_market({100.0, 101.0, 102.0, 103.0, 104.0}));
  // A wake sized for one symbol, matching the session.
  CandidateWake wake = new_candidate_wake(1);
  WakePlan timer;
  timer.next_bar = 3;
  set_candidate_plan(wake, std::move(timer));  // a plan left from before the first bar is not tested on it
  NumericRunPayload payload;

  struct Step {
    std::uint64_t bar;
    WakeMask mask;
  };
  // Bar 0 wakes with bit 0x1 only because it is the first step. Bars 1 and 2 stay quiet, the timer
  // fires at bar 3 with 0x2, and bar 4 is quiet again, so the timer fires on bar 3 alone.
  for (const Step& s : std::vector<Step>{{0, 0x1}, {1, 0}, {2, 0}, {3, 0x2}, {4, 0}}) {
    SCOPED_TRACE(s.bar);
    const engine::StepOutcome outcome = step_ok(session, s.bar);
    auto mask = test_candidate_wake(wake, session, s.bar, outcome, payload);
    ASSERT_TRUE(mask) << mask.error().text;
    EXPECT_EQ(*mask, s.mask);
    EXPECT_EQ(wake.last_wake_mask, s.mask);
    EXPECT_TRUE(wake.primed);
    // After each test the stored previous observation is the bar just tested.
    EXPECT_EQ(wake.observations.previous().closes[0], 100.0 + static_cast<double>(s.bar));  // the tested bar
  }
  // One observation refresh is counted per tested bar, five in all.
  EXPECT_EQ(payload.wake_observation_refreshes, 5U);

  // Reset drops the primed state and the plan, but sets last_wake_mask back to the first-step bit
  // 0x1 and keeps the one-symbol observation buffer.
  reset_candidate_wake(wake);
  EXPECT_FALSE(wake.primed);
  EXPECT_FALSE(wake.plan.next_bar.has_value());
  EXPECT_EQ(wake.last_wake_mask, 0x1U);
  EXPECT_EQ(wake.observations.previous().closes.size(), 1U);
}

// An error from observing or testing comes back as an error value carrying a text constant.
TEST(CandidateWake, ObservationAndWakeTestErrorsBecomeTexts) {
  using engine::testing::one_symbol_market;
  using engine::testing::session_over;
  using engine::testing::step_ok;
  engine::FullSession session = session_over(one_symbol_market({100.0, 101.0}));
  NumericRunPayload payload;

  // A wake sized for two symbols on a one-symbol session fails with kWakeShapeChanged, stays
  // unprimed and counts no refresh.
  CandidateWake narrow = new_candidate_wake(2);
  const engine::StepOutcome first = step_ok(session, 0);
  auto shape = test_candidate_wake(narrow, session, 0, first, payload);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().text, kWakeShapeChanged);
  EXPECT_FALSE(narrow.primed);
  EXPECT_EQ(payload.wake_observation_refreshes, 0U);
}

}  // namespace
}  // namespace corvane::reactive
