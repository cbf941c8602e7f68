/*
 * Tests the WFO batch layer from its hashing primitives up to full scoring. The sections cover, in
 * order: fingerprint encodings, preparing candidate signal batches, validating and fingerprinting
 * a fold plan, scoring and auditing batches through a worker pool built from that plan, and
 * flattening result rows into columns. The middle helpers (`three_candidates`, `forty_candidates`,
 * `pool_of`, `score`) throw on any refusal, so scoring tests only see the success path. Most tests
 * are tables of cases run under SCOPED_TRACE, and they compare error texts exactly against the
 * shared message constants. A pool keeps its counters, its `batch_active` claim and its cancel
 * flag across batches, so several tests score more than once on one pool and expect bit-identical
 * rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "batch/batch_fingerprint.hpp"
#include "batch/prepared_wfo_batch.hpp"
#include "batch/wfo_coordinator.hpp"
#include "batch/wfo_plan.hpp"
#include "batch/wfo_pool.hpp"
#include "domain/error.hpp"
#include "engine/metrics.hpp"
#include "execution/request.hpp"
#include "execution/runner.hpp"
#include "strategy_ir/program.hpp"
#include "wfo_fixtures.hpp"

namespace {

using namespace corvane::batch;
using namespace wfo_fixtures;

// Absent optional u64 values hash as this value, so it marks where "absent" and "maximum" collide.
// It also sets the size-overflow boundary in the preparation cases.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Cycles through 0..6 times `scale`, so no value is infinite or NaN and any length gives a
// deterministic batch. For example, count 9 yields 0,1,2,3,4,5,6,0,1.
std::vector<double> ramp(std::size_t count, double scale = 1.0) {
  std::vector<double> values;
  for (std::size_t i = 0; i < count; ++i) values.push_back(scale * static_cast<double>(i % 7));
  return values;
}

// Takes the hasher by const reference. A test can therefore read a digest partway through and keep
// absorbing into the same hasher, as the known-digest test does.
std::string hex_of(const BatchFingerprintHasher& hasher) { return fingerprint_hex(batch_fingerprint_finish(hasher)); }

// --- batch fingerprints -----------------------------------------------------------------------

TEST(BatchFingerprint, KnownDigestsOfTagAloneAndTagWithOne) {
  // Pins the digest of the tag alone and then after one u64. Any change to tag handling, lane
  // mixing or finishing changes these strings.
  BatchFingerprintHasher hasher = new_batch_fingerprint_hasher("abc");
  EXPECT_EQ(hex_of(hasher), "da0ca3472d3abd543bc98947b2611122e43ac7fe6beacbba9b36d90db195db42");
  batch_absorb_u64(hasher, 1);
  EXPECT_EQ(hex_of(hasher), "ced0d37edfea3c2bb18224483324672b69a145f0159803ca2ce4442f9b6099a6");
}

// The hasher exposes at least four lanes. A single u8 absorb must alter lane 0 and leave lanes
// 1..3 bit-identical.
TEST(BatchFingerprint, OneByteCallChangesLaneZeroOnly) {
  BatchFingerprintHasher hasher = new_batch_fingerprint_hasher("abc");
  // The hasher is a copyable value, so snapshots taken here can be compared lane by lane later.
  const BatchFingerprintHasher before = hasher;
  batch_absorb_u8(hasher, 7);
  EXPECT_NE(hasher.lanes[0], before.lanes[0]);
  for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(hasher.lanes[k], before.lanes[k]) << "lane " << k;
  const BatchFingerprintHasher after_byte = hasher;
  const std::vector<std::uint8_t> mask = {1, 0, 1};
  // The length prefix is absorbed as a u64. Lanes are snapshotted after it, so the following check
  // covers only the per-byte absorbs.
  batch_absorb_u64(hasher, mask.size());
  const BatchFingerprintHasher after_length = hasher;
  for (const std::uint8_t b : mask) batch_absorb_u8(hasher, b);
  // The mask bytes, like the single byte above, touch lane 0 only.
  for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(hasher.lanes[k], after_length.lanes[k]) << "mask lane " << k;
  BatchFingerprintHasher masked = after_byte;
  batch_absorb_byte_sequence(masked, mask);
  // Shows that a byte sequence is encoded as its u64 length followed by one u8 absorb per byte.
  // This must match the hand-built stream exactly.
  EXPECT_EQ(masked.lanes, hasher.lanes);
}

// Each case feeds two fresh hashers with the same tag. It expects their digests to be equal or
// different, which pins which encodings are interchangeable.
TEST(BatchFingerprint, EncodingsThatMatchAndThatDiffer) {
  using Feed = std::function<void(BatchFingerprintHasher&)>;
  struct Case {
    std::string name;
    Feed first;
    Feed second;
    bool same;
  };
  const std::vector<std::uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  // Both signs of zero hash alike, and an f64 hashes as its IEEE-754 bits (the u64 is the bit
  // pattern of 1.5). Absent optionals cannot be told from u64 max, or from a lone zero byte for
  // u8. A present u8 is a 1 flag then the value, and an f64 sequence is its count then its values.
  // The one-call span absorb of eight bytes must differ from eight u8 calls.
  const std::vector<Case> cases = {
      {"negative and positive zero", [](auto& h) { batch_absorb_f64(h, -0.0); },
       [](auto& h) { batch_absorb_f64(h, 0.0); }, true},
      {"float by bit pattern", [](auto& h) { batch_absorb_f64(h, 1.5); },
       [](auto& h) { batch_absorb_u64(h, 0x3ff8000000000000ULL); }, true},
      {"absent optional as uint64 max", [](auto& h) { batch_absorb_optional_u64(h, std::nullopt); },
       [](auto& h) { batch_absorb_optional_u64(h, kU64Max); }, true},
      {"absent optional code is one zero byte", [](auto& h) { batch_absorb_optional_u8(h, std::nullopt); },
       [](auto& h) { batch_absorb_u8(h, 0); }, true},
      {"present optional code is two calls", [](auto& h) { batch_absorb_optional_u8(h, 3); },
       [](auto& h) {
         batch_absorb_u8(h, 1);
         batch_absorb_u8(h, 3);
       },
       true},
      {"f64 sequence is count then values", [](auto& h) { batch_absorb_f64_sequence(h, std::vector<double>{2.0}); },
       [](auto& h) {
         batch_absorb_u64(h, 1);
         batch_absorb_f64(h, 2.0);
       },
       true},
      {"eight bytes in one call or eight calls", [&](auto& h) { batch_absorb(h, eight); },
       [&](auto& h) {
         for (const std::uint8_t b : eight) batch_absorb_u8(h, b);
       },
       false},
      {"one and two", [](auto& h) { batch_absorb_f64(h, 1.0); }, [](auto& h) { batch_absorb_f64(h, 2.0); }, false},
  };
  // Both hashers start from tag "t", so only the two feeds can make the digests differ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchFingerprintHasher first = new_batch_fingerprint_hasher("t");
    BatchFingerprintHasher second = new_batch_fingerprint_hasher("t");
    c.first(first);
    c.second(second);
    EXPECT_EQ(hex_of(first) == hex_of(second), c.same);
  }
}

// Parsing accepts either letter case and prints back in lower case. Length is checked in bytes
// before any digit is inspected, so a 64-character string that takes 65 bytes gets the length
// error rather than the not-hex error.
TEST(BatchFingerprint, ParsesTheTextFormOrNamesTheFault) {
  const std::string lower = "da0ca3472d3abd543bc98947b2611122e43ac7fe6beacbba9b36d90db195db42";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string with_g = lower;
  // Keeps the length at 64, so only the not-hex check can fail.
  with_g[40] = 'g';
  std::string non_ascii = lower.substr(0, 63) + "\xc3\xa9";  // 64 characters, 65 bytes
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lower case", lower, ""},
      {"upper case", upper, ""},
      {"63 characters", lower.substr(0, 63), kFingerprintHexLength},
      {"65 characters", lower + "0", kFingerprintHexLength},
      {"non-ascii character", non_ascii, kFingerprintHexLength},
      {"letter g", with_g, kFingerprintHexNotHex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_fingerprint_hex(c.text);
    // An empty expected error marks a case that must parse and round-trip to the lower-case form.
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
      EXPECT_EQ(fingerprint_hex(*parsed), lower);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text, c.error);
    }
  }
}

// --- prepared signal batches -------------------------------------------------------------------

TEST(PreparedSignalBatch, RefusesInOrderWithExactMessages) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<std::uint64_t> ids;
    std::vector<double> signals;
    std::uint64_t bars;
    std::uint64_t fold_count;
    bool per_fold;
    std::optional<std::vector<double>> parameters;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no candidates", {}, {}, 3, 1, false, std::nullopt, kPreparedSignalDimensionsZero},
      {"no bars", {1}, {}, 0, 1, false, std::nullopt, kPreparedSignalDimensionsZero},
      {"no folds", {1}, {1, 2, 3}, 3, 0, true, std::nullopt, kPreparedSignalDimensionsZero},
      {"size overflow", {1, 2}, {}, kU64Max / 2 + 1, 1, false, std::nullopt, kPreparedSignalSizeOverflow},
      {"short signals", {1, 2}, {1, 2, 3}, 2, 1, false, std::nullopt, kPreparedSignalInvalid},
      {"infinite signal", {1}, {1, inf}, 2, 1, false, std::nullopt, kPreparedSignalInvalid},
      {"duplicate ids with other rows",
       {4, 4},
       {1, 2, 3, 4},
       2,
       1,
       false,
       std::nullopt,
       kPreparedCandidateIdsNotUnique},
      {"three parameters", {1}, {1, 2}, 2, 1, false, std::vector<double>{1, 2, 3}, kPreparedParametersInvalid},
      {"NaN parameter",
       {1},
       {1, 2},
       2,
       1,
       false,
       std::vector<double>{1, 2, 3, std::numeric_limits<double>::quiet_NaN()},
       kPreparedParametersInvalid},
      {"unsorted ids", {9, 2}, {1, 2, 3, 4}, 2, 1, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Argument order: ids, flat signals, bars per candidate, fold count, per-fold flag, optional
    // parameters.
    auto batch = prepare_wfo_signal_batch(c.ids, c.signals, c.bars, c.fold_count, c.per_fold, c.parameters);
    if (c.error.empty()) {
      EXPECT_TRUE(batch.has_value()) << batch.error().text;
    } else {
      ASSERT_FALSE(batch.has_value());
      EXPECT_EQ(batch.error().text, c.error);
    }
  }
}

// Ingest bytes are 8 times the count of ids, signals and parameters. Shared: 8*(3+300)=2424.
// Adding 12 parameters gives 2520. Two per-fold slices give 8*(3+600)=4824. A one-fold cube
// ingests the same 2424 bytes as the shared case, yet its fingerprint differs, so the per-fold
// flag is part of the hash.
TEST(PreparedSignalBatch, IngestBytesActivityCostsAndIntentFingerprints) {
  struct Case {
    std::string name;
    std::uint64_t fold_count;
    bool per_fold;
    bool parameters;
    std::uint64_t ingest_bytes;
    std::string fingerprint;
  };
  const std::vector<Case> cases = {
      {"shared", 1, false, false, 2424, "fbc2641fb1f940e4ac7c0b3661a573dec98b494d5c3e5ffbd5c858424af5110e"},
      {"shared with parameters", 1, false, true, 2520,
       "8bcda1b9fc7d09e1d115121ddbe9825279b02dfff99d82f94bf95ef87a0a57ce"},
      {"per-fold cube of two folds", 2, true, false, 4824,
       "d76d4bbaa5fb24d0762a0d88d33429d04437626f1d4211f47a2dd64890b10d38"},
      {"per-fold cube of one fold", 1, true, false, 2424,
       "b59850bc6f3c6d4c4db84c02d8c1f32669d3301a2cb012b4ac6d99f3ea0a683f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A per-fold batch carries one signal slice per fold; a shared batch carries one slice for all
    // folds.
    const std::uint64_t slices = c.per_fold ? c.fold_count : 1;
    std::optional<std::vector<double>> parameters;
    if (c.parameters) parameters = std::vector<double>(12, 1.0);
    // 300 values per slice fill 3 candidates of 100 bars each. Ids 5, 1, 3 are deliberately
    // unsorted.
    auto batch = prepare_wfo_signal_batch({5, 1, 3}, ramp(slices * 300), 100, c.fold_count, c.per_fold, parameters);
    ASSERT_TRUE(batch.has_value()) << batch.error().text;
    EXPECT_EQ(batch->intent_ingest_bytes, c.ingest_bytes);
    EXPECT_EQ(fingerprint_hex(batch->intent_fingerprint), c.fingerprint);
    // One activity cost is kept per candidate per slice.
    EXPECT_EQ(batch->activity_costs->size(), slices * 3);
  }
}

// Each candidate's cost is 1 plus the count of values whose magnitude is strictly above machine
// epsilon. Candidate 1 {0,0,0} gives 1. Candidate 2 {0,eps,-eps} gives 1, since equal to epsilon
// does not count. Candidate 3 {0.5,-2,3eps} gives 1+3=4.
TEST(PreparedSignalBatch, ActivityCountsValuesAboveTheEpsilonPlusOne) {
  const double eps = 2.220446049250313e-16;
  auto batch =
      prepare_wfo_signal_batch({1, 2, 3}, {0, 0, 0, 0, eps, -eps, 0.5, -2.0, 3 * eps}, 3, 1, false, std::nullopt);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(*batch->activity_costs, (std::vector<std::uint64_t>{1, 1, 4}));
}

// Candidate rows here are the same pairs, id 1 {0,1} and id 2 {2,0}, only listed in swapped order.
// The intent fingerprint hashes rows in the order given, not sorted by id. Zero signs fold
// together as in the f64 encoding.
TEST(PreparedSignalBatch, ZeroSignsShareAFingerprintAndRowOrderDoesNot) {
  auto base = prepare_wfo_signal_batch({1, 2}, {0.0, 1.0, 2.0, 0.0}, 2, 1, false, std::nullopt);
  auto signed_zero = prepare_wfo_signal_batch({1, 2}, {-0.0, 1.0, 2.0, -0.0}, 2, 1, false, std::nullopt);
  auto swapped = prepare_wfo_signal_batch({2, 1}, {2.0, 0.0, 0.0, 1.0}, 2, 1, false, std::nullopt);
  EXPECT_EQ(base->intent_fingerprint, signed_zero->intent_fingerprint);
  EXPECT_NE(base->intent_fingerprint, swapped->intent_fingerprint);
}

// --- plan ---------------------------------------------------------------------------------------

TEST(WfoPlanNames, IntentKindsAndSchedulesAreTrimmedAndLowerCased) {
  struct Case {
    std::string text;
    std::optional<WfoIntentKind> kind;
  };
  const std::vector<Case> kinds = {
      {"  Signal_TARGET \t", WfoIntentKind::strategy_ir_signal_target_v1},
      {"strategy_ir_signal_target_v1", WfoIntentKind::strategy_ir_signal_target_v1},
      {"target_units", WfoIntentKind::target_units_v2},
      {"\xe3\x80\x80strategy_ir\xc2\xa0", WfoIntentKind::strategy_ir_v2},
      {"Portfolio_Targets_V2", WfoIntentKind::portfolio_targets_v2},
      {"signal target", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kinds) {
    SCOPED_TRACE(c.text);
    auto kind = parse_wfo_intent_kind(c.text);
    if (c.kind.has_value()) {
      ASSERT_TRUE(kind.has_value());
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind.has_value());
      EXPECT_EQ(kind.error().text, kWfoUnknownIntentKind);
    }
  }
  // Schedules follow the same trim and lower-case rule. A bare prefix such as "fixed" is not
  // accepted.
  EXPECT_EQ(parse_optimizer_schedule(" Fixed_Matrix_V1\n").value(), WfoOptimizerSchedule::fixed_matrix_v1);
  EXPECT_EQ(parse_optimizer_schedule("throughput_batch_v1").value(), WfoOptimizerSchedule::throughput_batch_v1);
  EXPECT_EQ(parse_optimizer_schedule("fixed").error().text, kWfoUnknownSchedule);
  EXPECT_EQ(wfo_optimizer_schedule_name(WfoOptimizerSchedule::certified_sequential_v1), "certified_sequential_v1");
}

// Folds arrive as a row-major u32 matrix. Each row holds fold_id, warmup_start, train_start,
// train_end, test_start and test_end, so the second row's sixth value, 5, is its test_end.
TEST(WfoPlanFolds, ReadsSixColumnsInMemoryOrderAndRefusesOtherShapes) {
  const std::vector<std::uint32_t> values = {7, 0, 1, 2, 3, 4, 9, 1, 2, 3, 4, 5};
  auto folds = read_wfo_folds(values, 2, 6);
  ASSERT_TRUE(folds.has_value());
  ASSERT_EQ(folds->size(), 2u);
  EXPECT_EQ((*folds)[1].fold_id, 9u);
  EXPECT_EQ((*folds)[1].test_end, 5u);
  struct Shape {
    std::uint64_t rows;
    std::uint64_t columns;
    std::size_t values;
  };
  // Zero rows, five columns and seven columns are all refused with the same shape message, even
  // when the value count matches rows times columns.
  for (const Shape& shape : {Shape{0, 6, 0}, Shape{2, 5, 10}, Shape{2, 7, 14}}) {
    SCOPED_TRACE(std::to_string(shape.rows) + "x" + std::to_string(shape.columns));
    const std::vector<std::uint32_t> data(shape.values, 1);
    EXPECT_EQ(read_wfo_folds(data, shape.rows, shape.columns).error().text, kWfoFoldsShape);
  }
}

// The fixture plan has 12 bars and expects this market byte count back from `wfo_market_bytes`.
// Every budget here is inclusive: the value equal to the need passes and one less fails.
TEST(WfoPlanValidation, ChecksInOrderWithExactMessages) {
  const std::uint64_t market_bytes = 8 * (12 + 6 * 12) + 12;
  struct Case {
    std::string name;
    std::function<void(WfoBudgets&, std::vector<WfoFold>&, WfoIntentKind&)> change;
    std::string error;
  };
  // The default budgets use two workers, since max_workers of 2 passes and 1 fails. A zero budget
  // value is reported before the intent kind is refused. The intent refusal in turn comes before
  // the empty-fold check. Causality is checked ahead of fold-id uniqueness, so a fold that is both
  // duplicated and non-causal reports causality.
  const std::vector<Case> cases = {
      {"defaults", [](auto&, auto&, auto&) {}, ""},
      {"zero workers wins over the intent kind",
       [](auto& b, auto&, auto& k) {
         b.workers = 0;
         k = WfoIntentKind::target_units_v2;
       },
       kWfoBudgetValuesZero},
      {"zero metric rows", [](auto& b, auto&, auto&) { b.max_metric_rows = 0; }, kWfoBudgetValuesZero},
      {"zero error rows", [](auto& b, auto&, auto&) { b.max_error_rows = 0; }, kWfoBudgetValuesZero},
      {"max_workers below workers", [](auto& b, auto&, auto&) { b.max_workers = 1; }, kWfoWorkersExceedMax},
      {"max_workers equal to workers", [](auto& b, auto&, auto&) { b.max_workers = 2; }, ""},
      {"alias named by its canonical name",
       [](auto&, auto& f, auto& k) {
         k = WfoIntentKind::target_units_v2;
         f.clear();
       },
       "native WFO intent 'target_units_v2' is not certified in Phase 65; use the explicit compatibility route"},
      {"no folds", [](auto&, auto& f, auto&) { f.clear(); }, kWfoPlanNeedsFold},
      {"bars over max_bars", [](auto& b, auto&, auto&) { b.max_bars = 11; }, "native WFO bar budget exceeded"},
      {"bars equal to max_bars", [](auto& b, auto&, auto&) { b.max_bars = 12; }, ""},
      {"market over memory", [&](auto& b, auto&, auto&) { b.max_native_memory_bytes = market_bytes - 1; },
       "native WFO native memory budget exceeded"},
      {"market equal to memory", [&](auto& b, auto&, auto&) { b.max_native_memory_bytes = market_bytes; }, ""},
      {"test_end past the bars", [](auto&, auto& f, auto&) { f[2].test_end = 13; }, kFoldNotCausal},
      {"empty training range", [](auto&, auto& f, auto&) { f[1].train_end = f[1].train_start; }, kFoldNotCausal},
      {"empty test range", [](auto&, auto& f, auto&) { f[1].test_end = f[1].test_start; }, kFoldNotCausal},
      {"warm-up at train start and train end at test start",
       [](auto&, auto& f, auto&) { f[1] = WfoFold{10, 2, 2, 5, 5, 8}; }, ""},
      {"duplicate id", [](auto&, auto& f, auto&) { f[2].fold_id = 30; }, kWfoFoldIdsNotUnique},
      {"non-causal duplicate reports causality",
       [](auto&, auto& f, auto&) {
         f[2].fold_id = 30;
         f[2].test_end = 13;
       },
       kFoldNotCausal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the fixture's budgets, three folds and the signal-target kind, then
    // applies only its own change.
    WfoBudgets limits = budgets();
    std::vector<WfoFold> folds = three_folds();
    WfoIntentKind kind = WfoIntentKind::strategy_ir_signal_target_v1;
    c.change(limits, folds, kind);
    auto plan = build_wfo_plan(default_context(), folds, kind, WfoOptimizerSchedule::certified_sequential_v1, limits);
    if (c.error.empty()) {
      ASSERT_TRUE(plan.has_value()) << plan.error().text;
      // A built plan holds one fold context per fold it was given.
      EXPECT_EQ(plan->fold_contexts->size(), folds.size());
      EXPECT_EQ(wfo_market_bytes(*plan), market_bytes);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().text, c.error);
    }
  }
}

// Returns the index of the first fold whose id already appeared earlier, or the fold count when
// all ids are unique. In {1,2,2,1}, index 2 repeats before index 3 does, so the result is 2. In
// {4,8,6,8,4}, the result is 3. The extreme ids show that no u32 value is used as a sentinel.
TEST(WfoPlanValidation, FirstRepeatedFoldIdIsTheEarliestFoldWhoseIdCameBefore) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> ids;
    std::size_t position;  // the fold count when every id is unique
  };
  const std::vector<Case> cases = {
      {"no folds", {}, 0},
      {"unique, out of order", {3, 1, 2}, 3},
      {"one repeat", {5, 7, 5}, 2},
      {"adjacent repeat", {9, 9, 9}, 1},
      {"the later-listed id repeats first", {1, 2, 2, 1}, 2},
      {"a smaller id repeating later loses", {4, 8, 6, 8, 4}, 3},
      {"extreme ids", {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WfoFold> folds;
    // Every fold gets the same valid ranges, so only the ids vary.
    for (const std::uint32_t id : c.ids) folds.push_back(WfoFold{id, 0, 0, 1, 1, 2});
    EXPECT_EQ(first_repeated_fold_id(folds), c.position);
  }
}

// Plan folds keep the caller's order. Each fold context views exactly its test range: offset is
// test_start and length is test_end minus test_start, giving 3, 3 and 4 of the 12 bars.
TEST(WfoPlanValidation, FoldContextsViewEachTestRangeInCallerOrder) {
  auto plan = plan_of(budgets());
  ASSERT_EQ(plan->folds->size(), 3u);
  EXPECT_EQ(wfo_plan_bars(*plan), 12u);
  const std::vector<std::uint64_t> bars = {3, 3, 4};
  for (std::size_t f = 0; f < bars.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ((*plan->folds)[f].fold_id, three_folds()[f].fold_id);
    EXPECT_EQ((*plan->fold_contexts)[f].projection_len, bars[f]);
    EXPECT_EQ((*plan->fold_contexts)[f].projection_offset, three_folds()[f].test_start);
  }
  EXPECT_EQ(plan->intent_kind, WfoIntentKind::strategy_ir_signal_target_v1);
}

// The stored plan fingerprint equals `wfo_plan_fingerprint` over template, program, folds,
// schedule and budgets. Changing the schedule, max_workers or a fold's warm-up start changes it.
// Setting max_fills to u64 max leaves it equal to the default, because an absent budget is hashed
// as that value.
TEST(WfoPlanFingerprint, CoversScheduleBudgetsAndFoldsButNotAbsentVersusMax) {
  struct Case {
    std::string name;
    WfoOptimizerSchedule schedule;
    std::function<void(WfoBudgets&, std::vector<WfoFold>&)> change;
    std::string hex;
  };
  const std::string base = "ddcc5ad16e278cc9b8f323f4c1ee688c7b24d20f46c4b9d6fc88f157ca33515e";
  const std::vector<Case> cases = {
      {"defaults", WfoOptimizerSchedule::certified_sequential_v1, [](auto&, auto&) {}, base},
      {"absent budget equals uint64 max", WfoOptimizerSchedule::certified_sequential_v1,
       [](auto& b, auto&) { b.max_fills = kU64Max; }, base},
      {"another schedule", WfoOptimizerSchedule::fixed_matrix_v1, [](auto&, auto&) {},
       "40faa90525c5cd8231e3880054b1b7294220b1d14f73f302c688fa62bad575c0"},
      {"max_workers set", WfoOptimizerSchedule::certified_sequential_v1, [](auto& b, auto&) { b.max_workers = 2; },
       "2809e7a70022dbcf5663618838c2b992742364dc9b7eeb34490e3b2b76fc418e"},
      {"another warm-up start", WfoOptimizerSchedule::certified_sequential_v1,
       [](auto&, auto& f) { f[2].warmup_start = 0; },
       "fa383820be3f3b86352ac60b91d50090dfff278c2260119db2dcf9d827958635"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WfoBudgets limits = budgets();
    std::vector<WfoFold> folds = three_folds();
    c.change(limits, folds);
    const ScenarioBatchContext context = default_context();
    auto plan = build_wfo_plan(context, folds, WfoIntentKind::strategy_ir_signal_target_v1, c.schedule, limits);
    ASSERT_TRUE(plan.has_value()) << plan.error().text;
    EXPECT_EQ(fingerprint_hex(plan->fingerprint), c.hex);
    EXPECT_EQ(plan->fingerprint,
              wfo_plan_fingerprint(*context.execution_template, *context.program, folds, c.schedule, limits));
  }
}

// --- score and audit coordinator ----------------------------------------------------------------

const std::vector<double> kLongSignal = {0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 1};
const std::vector<double> kFlatSignal(12, 0.0);
const std::vector<double> kSwingSignal = {1, -1, 1, 1, -1, -1, 1, 0, 1, -1, 1, 1};

// Candidates 7 (long), 3 (flat) and 5 (swing); with parameters, 5's quantity of 0 fails to bind.
std::shared_ptr<const PreparedWfoSignalBatch> three_candidates(bool failing_parameters = false) {
  // Signals are concatenated in id order 7, 3, 5, matching the ids passed below.
  std::vector<double> signals = kLongSignal;
  signals.insert(signals.end(), kFlatSignal.begin(), kFlatSignal.end());
  signals.insert(signals.end(), kSwingSignal.begin(), kSwingSignal.end());
  std::optional<std::vector<double>> parameters;
  // Four parameters per candidate. Candidate 5's group starts with 0, which makes its bind fail.
  if (failing_parameters) parameters = std::vector<double>{2, 0.5, 0, 0, 1, 0.5, 0, 0, 0, 0.5, 0, 0};
  auto batch = prepare_wfo_signal_batch({7, 3, 5}, std::move(signals), 12, 1, false, std::move(parameters));
  if (!batch) throw std::runtime_error(batch.error().text);
  return std::make_shared<const PreparedWfoSignalBatch>(std::move(*batch));
}

// Builds a plan from the given budgets, the fixture's three folds and closes, then spawns its
// pool. Any refusal is turned into an exception so the calling test fails loudly.
std::unique_ptr<WfoWorkerPool> pool_of(const WfoBudgets& limits, const std::vector<double>& closes = kCloses) {
  auto pool = spawn_wfo_worker_pool(plan_of(limits, three_folds(), closes));
  if (!pool) throw std::runtime_error(pool.error().text);
  return std::move(*pool);
}

// Scores under the score profile with no selection, which yields one row per candidate per fold.
WfoMetricMatrix score(WfoWorkerPool& pool, std::shared_ptr<const PreparedWfoSignalBatch> prepared) {
  auto matrix = score_wfo_batch(pool, std::move(prepared), corvane::execution::OutputProfile::score, std::nullopt);
  if (!matrix) throw std::runtime_error(matrix.error().text);
  return std::move(*matrix);
}

// Same bits, NaN included.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares every row field. Doubles are compared by bits through the member-pointer list, so NaN
// rows must match exactly too.
void expect_same_rows(const std::vector<WfoMetricRow>& actual, const std::vector<WfoMetricRow>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const WfoMetricRow& a = actual[i];
    const WfoMetricRow& e = expected[i];
    EXPECT_EQ(a.candidate_id, e.candidate_id);
    EXPECT_EQ(a.fold_id, e.fold_id);
    EXPECT_EQ(a.status, e.status);
    for (auto field : {&WfoMetricRow::final_equity, &WfoMetricRow::fold_return, &WfoMetricRow::fold_sharpe,
                       &WfoMetricRow::fold_sortino, &WfoMetricRow::max_drawdown, &WfoMetricRow::turnover,
                       &WfoMetricRow::total_fee, &WfoMetricRow::total_funding, &WfoMetricRow::fill_rate}) {
      EXPECT_TRUE(same_double(a.*field, e.*field)) << a.*field << " vs " << e.*field;
    }
    EXPECT_EQ(a.fill_count, e.fill_count);
    EXPECT_EQ(a.rejected_count, e.rejected_count);
    EXPECT_EQ(a.liquidated, e.liquidated);
    EXPECT_EQ(a.request_fingerprint, e.request_fingerprint);
    EXPECT_EQ(a.terminal_fingerprint, e.terminal_fingerprint);
    EXPECT_EQ(a.error_slot, e.error_slot);
  }
}

// The bind error that candidate 5's zero quantity produces, used as the expected error-table
// entry.
const std::string kBadQuantity = corvane::strategy_ir::kParameterMessage;

// Rows come back sorted by candidate id and then fold id, even though candidates were prepared as
// 7, 3, 5 and folds are listed in plan order. The flat candidate never trades and keeps equity at
// 10000 with fill rate 1. Candidate 5 fails before running on each fold, so its rows are NaN, take
// error slots 0, 1, 2 in row order, and carry a zero request fingerprint.
TEST(WfoCoordinator, ScoresEveryTaskWithExactFiguresSortedByCandidateThenFold) {
  struct Expected {
    std::uint64_t candidate_id;
    std::uint32_t fold_id;
    WfoRowStatus status;
    double final_equity;
    double fold_return;
    double max_drawdown;
    double total_fee;
    std::uint64_t fill_count;
    double fill_rate;
    std::uint32_t error_slot;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Expected> expected = {
      {3, 10, WfoRowStatus::completed, 10000, 0, 0, 0, 0, 1, kNoErrorSlot},
      {3, 20, WfoRowStatus::completed, 10000, 0, 0, 0, 0, 1, kNoErrorSlot},
      {3, 30, WfoRowStatus::completed, 10000, 0, 0, 0, 0, 1, kNoErrorSlot},
      {5, 10, WfoRowStatus::failed_before_run, nan, nan, nan, nan, 0, nan, 0},
      {5, 20, WfoRowStatus::failed_before_run, nan, nan, nan, nan, 0, nan, 1},
      {5, 30, WfoRowStatus::failed_before_run, nan, nan, nan, nan, 0, nan, 2},
      // Folds 10 and 30 open with a long target: bought at their second bar, sold when the signal drops.
      {7, 10, WfoRowStatus::completed, 10003.358001999999, 0.00033580020000001376, 3.1810600000062548e-05,
       0.42799799999999999, 2, 1, kNoErrorSlot},
      {7, 20, WfoRowStatus::completed, 10015.690897, 0.0015690897000000259, 3.0910299999959533e-05, 0.20610299999999998,
       1, 1, kNoErrorSlot},
      {7, 30, WfoRowStatus::completed, 10005.379003, 0.00053790029999989386, 3.0610200000046459e-05, 0.413997, 2, 1,
       kNoErrorSlot},
  };
  auto pool = pool_of(budgets(2));
  auto prepared = three_candidates(true);
  const WfoMetricMatrix matrix = score(*pool, prepared);
  ASSERT_EQ(matrix.rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const WfoMetricRow& row = matrix.rows[i];
    const Expected& e = expected[i];
    EXPECT_EQ(row.candidate_id, e.candidate_id);
    EXPECT_EQ(row.fold_id, e.fold_id);
    EXPECT_EQ(row.scenario_id, 0u);
    EXPECT_EQ(row.status, e.status);
    EXPECT_TRUE(same_double(row.final_equity, e.final_equity)) << row.final_equity;
    EXPECT_TRUE(same_double(row.fold_return, e.fold_return)) << row.fold_return;
    EXPECT_TRUE(same_double(row.max_drawdown, e.max_drawdown)) << row.max_drawdown;
    EXPECT_TRUE(same_double(row.total_fee, e.total_fee)) << row.total_fee;
    EXPECT_EQ(row.fill_count, e.fill_count);
    EXPECT_TRUE(same_double(row.fill_rate, e.fill_rate)) << row.fill_rate;
    EXPECT_EQ(row.error_slot, e.error_slot);
    EXPECT_FALSE(row.liquidated);
    // A request fingerprint is zero exactly when the row did not complete.
    EXPECT_EQ(row.request_fingerprint == Fingerprint256{}, e.status != WfoRowStatus::completed);
  }
  EXPECT_EQ(matrix.errors, (std::vector<std::string>{kBadQuantity, kBadQuantity, kBadQuantity}));
  EXPECT_EQ(matrix.errors_dropped, 0u);
  EXPECT_EQ(matrix.plan_fingerprint, pool->plan->fingerprint);
  EXPECT_EQ(matrix.intent_fingerprint, prepared->intent_fingerprint);
  EXPECT_FALSE(matrix.audit);
  EXPECT_EQ(matrix.worker_count, 2u);
  EXPECT_EQ(matrix.active_worker_count, 2u);
  EXPECT_EQ(matrix.worker_tasks.size(), 2u);
  // Two workers together ran 3 candidates times 3 folds, which is 9 tasks.
  EXPECT_EQ(matrix.worker_tasks[0] + matrix.worker_tasks[1], 9u);
  EXPECT_EQ(matrix.market_copy_bytes, 0u);
  EXPECT_EQ(matrix.candidate_execution_copy_bytes, 0u);
  // Ingest is 3 ids, 36 signals and 12 parameters at 8 bytes each. Market data and candidate
  // execution are not copied per task.
  EXPECT_EQ(matrix.intent_ingest_bytes, 8u * (3 + 36 + 12));
  EXPECT_EQ(matrix.worker_pool_creations, 1u);
  EXPECT_EQ(matrix.worker_pool_batches, 1u);
  EXPECT_EQ(matrix.poison_recoveries, 0u);
}

// Rebuilds the candidate-7, fold-30 run by hand from the fold's own template and program on bars
// [2, 5). Its totals and terminal fingerprint must match the pooled row exactly, so the pool adds
// nothing to a run.
TEST(WfoCoordinator, AScoredCellMatchesTheSameRunMadeOutsideThePool) {
  auto pool = pool_of(budgets(2));
  const WfoMetricMatrix matrix = score(*pool, three_candidates());
  const ScenarioBatchContext& fold = (*pool->plan->fold_contexts)[0];  // fold 30: bars [2, 5)
  auto request = corvane::execution::new_strategy_ir_request(
      fold.execution_template, corvane::execution::OutputProfile::score, *fold.program,
      std::vector<double>(kLongSignal.begin() + 2, kLongSignal.begin() + 5), std::nullopt);
  ASSERT_TRUE(request.has_value()) << request.error().text;
  auto run = corvane::execution::execute_request(*request);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  const auto& totals = std::get<corvane::engine::RunTotals>(run->output);
  // With rows sorted by candidate then fold, the last row is the largest candidate id on the
  // largest fold id.
  const WfoMetricRow& row = matrix.rows.back();
  ASSERT_EQ(row.candidate_id, 7u);
  ASSERT_EQ(row.fold_id, 30u);
  EXPECT_TRUE(same_double(row.final_equity, totals.final_equity));
  EXPECT_TRUE(same_double(row.fold_sharpe, totals.metrics.sharpe));
  EXPECT_EQ(row.fill_count, static_cast<std::uint64_t>(totals.fill_count));
  EXPECT_EQ(row.terminal_fingerprint, run->header.terminal_fingerprint);
}

// A single-worker run is the reference. Any worker count and repeated batches on the same pool
// must give bit-identical rows and errors. Active workers are capped at the 9 tasks, while
// worker_tasks keeps one entry per configured worker, idle ones included.
TEST(WfoCoordinator, RowsAreIdenticalForOneAndSeveralWorkers) {
  auto reference_pool = pool_of(budgets(1));
  const WfoMetricMatrix reference = score(*reference_pool, three_candidates(true));
  EXPECT_EQ(reference.active_worker_count, 1u);
  for (const std::uint64_t workers : {2u, 4u, 12u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    auto pool = pool_of(budgets(workers));
    for (int repeat = 0; repeat < 3; ++repeat) {
      const WfoMetricMatrix matrix = score(*pool, three_candidates(true));
      expect_same_rows(matrix.rows, reference.rows);
      EXPECT_EQ(matrix.errors, reference.errors);
      EXPECT_EQ(matrix.active_worker_count, std::min<std::uint64_t>(workers, 9));
      EXPECT_EQ(matrix.worker_tasks.size(), workers);
    }
  }
}

// Forty candidates whose ids are not in list order and whose signals differ in activity, so the
// costliest-first queue order is not the matrix's row order. Every third has a quantity of 0 when
// `refused_rows` is set, and fails to bind on every fold.
std::shared_ptr<const PreparedWfoSignalBatch> forty_candidates(bool refused_rows) {
  std::vector<std::uint64_t> ids;
  std::vector<double> signals;
  std::vector<double> parameters;
  for (std::uint64_t i = 0; i < 40; ++i) {
    // 37 has an inverse modulo 101, so the ids (i * 37) % 101 are distinct for i below 101 and
    // land out of list order.
    ids.push_back((i * 37) % 101);
    // Bar values are 0 where (bar + i) is divisible by i % 4 + 2, so the period runs from 2 to 5
    // and activity varies between candidates.
    for (std::uint64_t bar = 0; bar < 12; ++bar) signals.push_back((bar + i) % (i % 4 + 2) == 0 ? 0.0 : 1.0);
    // Four parameters per candidate. The first is 0 for every third candidate when `refused_rows`
    // is set.
    parameters.insert(parameters.end(), {refused_rows && i % 3 == 0 ? 0.0 : 1.0, 0.5, 0.0, 0.0});
  }
  auto batch = prepare_wfo_signal_batch(std::move(ids), std::move(signals), 12, 1, false, std::move(parameters));
  if (!batch) throw std::runtime_error(batch.error().text);
  return std::make_shared<const PreparedWfoSignalBatch>(std::move(*batch));
}

// Failing rows take error slots 0, 1, 2... in sorted row order until max_error_rows is reached.
// Later failing rows get kNoErrorSlot and are counted in errors_dropped. The table must come out
// the same whichever worker finishes first.
TEST(WfoCoordinator, TheErrorTableKeepsTheFirstFailingRowsInRowOrderForAnyWorkerCount) {
  // A NaN close in fold 10's test window [5, 8) fails every candidate's run on that fold.
  std::vector<double> nan_in_fold_10 = kCloses;
  // Index 6 lies in fold 10's test window [5, 8).
  nan_in_fold_10[6] = std::numeric_limits<double>::quiet_NaN();
  struct Kind {
    std::string name;
    bool refused_rows;
    bool nan_fold;
  };
  const std::vector<Kind> kinds = {
      {"refused parameter rows", true, false}, {"a run failure on one fold", false, true}, {"both", true, true}};
  for (const Kind& kind : kinds) {
    for (const std::uint64_t max_error_rows : {1u, 5u, 1000u}) {
      SCOPED_TRACE(kind.name + ", max_error_rows " + std::to_string(max_error_rows));
      auto pool_with = [&](std::uint64_t workers) {
        WfoBudgets limits = budgets(workers);
        limits.max_error_rows = max_error_rows;
        return pool_of(limits, kind.nan_fold ? nan_in_fold_10 : kCloses);
      };
      auto score_with = [&](WfoWorkerPool& pool) { return score(pool, forty_candidates(kind.refused_rows)); };
      // The reference comes from a fresh single-worker pool. The checks below walk its rows to
      // derive the expected slot of each failing row.
      const WfoMetricMatrix reference = score_with(*pool_with(1));

      std::uint64_t failing = 0;
      for (const WfoMetricRow& row : reference.rows) {
        const bool refused = row.status == WfoRowStatus::failed_before_run;
        if (!refused && row.status != WfoRowStatus::run_failed) {
          EXPECT_EQ(row.error_slot, kNoErrorSlot);
          continue;
        }
        // Only the first max_error_rows failing rows, counted in row order, own a slot and a
        // message.
        if (failing < max_error_rows) {
          EXPECT_EQ(row.error_slot, failing);
          ASSERT_LT(failing, reference.errors.size());
          EXPECT_EQ(reference.errors[failing], refused ? kBadQuantity : corvane::engine::kMetricObservationMessage);
        } else {
          EXPECT_EQ(row.error_slot, kNoErrorSlot);
        }
        ++failing;
      }
      // With limits 1 and 5 the table must actually overflow, so the dropped path is exercised.
      // With 1000 the test only needs some failure.
      EXPECT_GT(failing, max_error_rows == 1000u ? 0u : max_error_rows) << "the table must overflow";
      EXPECT_EQ(reference.errors.size(), std::min(failing, max_error_rows));
      EXPECT_EQ(reference.errors_dropped, failing - reference.errors.size());

      // Each worker count is scored five times on the same pool, and each run must match the
      // reference exactly.
      for (const std::uint64_t workers : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        auto pool = pool_with(workers);
        for (int repeat = 0; repeat < 5; ++repeat) {
          const WfoMetricMatrix matrix = score_with(*pool);
          expect_same_rows(matrix.rows, reference.rows);
          EXPECT_EQ(matrix.errors, reference.errors);
          EXPECT_EQ(matrix.errors_dropped, reference.errors_dropped);
        }
      }
    }
  }
}

// Admission checks run in a fixed order: closed runtime, bar count, fold-cube size, row budget,
// audit row budget under the audit profile, memory budget, then the active-batch claim. A refused
// batch must leave both batch counters and completed_tasks at zero.
TEST(WfoCoordinator, AdmissionRefusesInOrderAndLeavesThePoolUntouched) {
  // Market bytes for the 12-bar plan, plus 3 ids and 36 signals at 8 bytes each.
  // three_candidates() is called here without parameters.
  const std::uint64_t market_and_intent = (8 * (12 + 6 * 12) + 12) + 8 * (3 + 36);
  auto per_fold_of = [](std::uint64_t folds) {
    // One candidate with a 12-bar slice per fold. Only a cube whose slice count equals the plan's
    // three folds is admitted.
    auto batch = prepare_wfo_signal_batch({1}, std::vector<double>(12 * folds, 1.0), 12, folds, true, std::nullopt);
    return std::make_shared<const PreparedWfoSignalBatch>(std::move(*batch));
  };
  auto eleven_bars = [] {
    auto batch = prepare_wfo_signal_batch({1}, std::vector<double>(11, 1.0), 11, 1, false, std::nullopt);
    return std::make_shared<const PreparedWfoSignalBatch>(std::move(*batch));
  };
  struct Case {
    std::string name;
    std::function<void(WfoBudgets&)> limits;
    std::function<void(WfoWorkerPool&)> before;
    std::shared_ptr<const PreparedWfoSignalBatch> prepared;
    bool audit;
    std::string error;
  };
  const auto none = [](auto&) {};
  // Nine rows are needed, so a metric row budget of 8 fails and 9 passes. Selecting candidate 7
  // for audit needs 3 rows, which exceeds an audit budget of 2, but score batches ignore that
  // budget.
  const std::vector<Case> cases = {
      {"closed wins over the bars", none, [](auto& p) { ASSERT_TRUE(close_wfo_runtime(p).has_value()); }, eleven_bars(),
       false, kWfoRuntimeClosed},
      {"bars differ", none, none, eleven_bars(), false, kWfoSignalBarsDiffer},
      {"per-fold cube of two folds", none, none, per_fold_of(2), false, kWfoFoldCubeMismatch},
      {"per-fold cube of three folds", none, none, per_fold_of(3), false, ""},
      {"rows over the budget", [](auto& b) { b.max_metric_rows = 8; }, none, three_candidates(), false,
       kWfoRowBudgetExceeded},
      {"rows equal to the budget", [](auto& b) { b.max_metric_rows = 9; }, none, three_candidates(), false, ""},
      {"audit rows over the budget", [](auto& b) { b.max_audit_rows = 2; }, none, three_candidates(), true,
       "native WFO audit row budget exceeded"},
      {"score batches ignore the audit row budget", [](auto& b) { b.max_audit_rows = 2; }, none, three_candidates(),
       false, ""},
      {"market and intent over memory", [&](auto& b) { b.max_native_memory_bytes = market_and_intent - 1; }, none,
       three_candidates(), false, "native WFO native memory budget exceeded"},
      {"market and intent equal to memory", [&](auto& b) { b.max_native_memory_bytes = market_and_intent; }, none,
       three_candidates(), false, ""},
      {"another batch active", none, [](auto& p) { p.batch_active.store(true); }, three_candidates(), false,
       kWfoAlreadyActive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WfoBudgets limits = budgets(2);
    c.limits(limits);
    auto pool = pool_of(limits);
    c.before(*pool);
    std::optional<WfoSelection> selection;
    // Audit cases select candidate 7; score cases pass no selection.
    if (c.audit) selection = WfoSelection{7};
    auto matrix = score_wfo_batch(
        *pool, c.prepared,
        c.audit ? corvane::execution::OutputProfile::audit : corvane::execution::OutputProfile::score, selection);
    const WfoCounters counters = wfo_counters_snapshot(*pool);
    if (c.error.empty()) {
      ASSERT_TRUE(matrix.has_value()) << matrix.error().text;
      EXPECT_EQ(counters.score_batches, 1u);
    } else {
      ASSERT_FALSE(matrix.has_value());
      EXPECT_EQ(matrix.error().text, c.error);
      EXPECT_EQ(counters.score_batches + counters.audit_batches, 0u);
      EXPECT_EQ(counters.completed_tasks, 0u);
    }
    // Clears the claim that the "another batch active" case sets by hand, so no pool leaves the
    // loop still marked busy.
    pool->batch_active.store(false);
  }
}

// An audit reruns the selected candidates of a scored batch under the audit profile, with a
// repeated id run once per fold. Equity and terminal fingerprint must match the scored rows, which
// sit at 6..8 because candidate 7 sorts last. The request fingerprint must differ, because the
// profile is part of the request. worker_pool_batches counts the earlier score batch as well.
TEST(WfoCoordinator, AuditReRunsSelectedCandidatesOfTheScoredBatchUnderTheAuditProfile) {
  auto pool = pool_of(budgets(3));
  auto prepared = three_candidates();
  const WfoMetricMatrix scored = score(*pool, prepared);
  const std::vector<std::uint64_t> selected = {7, 7};
  auto audited = audit_wfo_batch(*pool, prepared, selected, prepared->intent_fingerprint);
  ASSERT_TRUE(audited.has_value()) << audited.error().text;
  EXPECT_TRUE(audited->audit);
  ASSERT_EQ(audited->rows.size(), 3u) << "a repeated id is audited once per fold";
  EXPECT_EQ(audited->active_worker_count, 3u);
  EXPECT_EQ(audited->worker_pool_batches, 2u);
  for (std::size_t f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    const WfoMetricRow& audit_row = audited->rows[f];
    const WfoMetricRow& score_row = scored.rows[6 + f];
    ASSERT_EQ(audit_row.candidate_id, 7u);
    EXPECT_EQ(audit_row.fold_id, score_row.fold_id);
    EXPECT_TRUE(same_double(audit_row.final_equity, score_row.final_equity));
    EXPECT_NE(audit_row.request_fingerprint, score_row.request_fingerprint) << "built with the audit profile";
    EXPECT_EQ(audit_row.terminal_fingerprint, score_row.terminal_fingerprint);
  }
  EXPECT_EQ(wfo_counters_snapshot(*pool).audit_batches, 1u);
}

// Audit checks run before admission: the intent fingerprint is checked first, then an empty
// selection, then unknown ids. Only after those does the closed runtime surface, so a mismatched
// fingerprint is reported even on a closed pool.
TEST(WfoCoordinator, AuditRefusalsComeInOrderBeforeAdmission) {
  auto pool = pool_of(budgets(2));
  auto prepared = three_candidates();
  ASSERT_TRUE(close_wfo_runtime(*pool).has_value());
  Fingerprint256 other = prepared->intent_fingerprint;
  // Flipping one bit yields a fingerprint that cannot equal the batch's own.
  other.bytes[31] ^= 1;
  struct Case {
    std::string name;
    std::vector<std::uint64_t> ids;
    Fingerprint256 fingerprint;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fingerprint wins over a closed runtime", {}, other, kWfoAuditFingerprintDiffers},
      {"no candidate", {}, prepared->intent_fingerprint, kWfoAuditNeedsCandidate},
      {"unknown candidate", {7, 8}, prepared->intent_fingerprint, kWfoAuditUnknownCandidate},
      {"then admission", {3}, prepared->intent_fingerprint, kWfoRuntimeClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audit_wfo_batch(*pool, prepared, c.ids, c.fingerprint).error().text, c.error);
  }
}

// A cancel flag set before scoring turns every task into a cancelled row, and a zero wall-time
// budget turns every task into not_run. Cancellation wins when both apply. Neither case takes
// error slots or messages, and both still return all 9 rows.
TEST(WfoCoordinator, CancelledAndTimedOutBatchesReturnEveryTaskAsARow) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> wall_time_ms;
    bool cancel;
    WfoRowStatus status;
  };
  const std::vector<Case> cases = {
      {"cancelled", std::nullopt, true, WfoRowStatus::cancelled},
      {"zero wall time", 0, false, WfoRowStatus::not_run},
      {"cancelled with zero wall time", 0, true, WfoRowStatus::cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WfoBudgets limits = budgets(2);
    limits.max_wall_time_ms = c.wall_time_ms;
    auto pool = pool_of(limits);
    pool->cancel->store(c.cancel);
    for (int batch = 0; batch < 2; ++batch) {
      const WfoMetricMatrix matrix = score(*pool, three_candidates(true));
      ASSERT_EQ(matrix.rows.size(), 9u);
      for (const WfoMetricRow& row : matrix.rows) {
        EXPECT_EQ(row.status, c.status);
        EXPECT_TRUE(std::isnan(row.final_equity));
        EXPECT_TRUE(std::isnan(row.fill_rate));
        EXPECT_EQ(row.fill_count, 0u);
        EXPECT_EQ(row.error_slot, kNoErrorSlot);
        EXPECT_EQ(row.request_fingerprint, Fingerprint256{});
      }
      EXPECT_TRUE(matrix.errors.empty());
    }
    // After two cancelled batches of nine rows each the counter reads 4, so it does not count rows
    // one for one.
    EXPECT_EQ(wfo_counters_snapshot(*pool).canceled_tasks, c.cancel ? 4u : 0u);
    if (c.cancel) {
      // Resetting clears the cancel state. The follow-up score runs only without a wall-time
      // budget, since a zero budget would still time every task out.
      ASSERT_TRUE(reset_wfo_runtime(*pool).has_value());
      if (!c.wall_time_ms) {
        EXPECT_EQ(score(*pool, three_candidates()).rows[0].status, WfoRowStatus::completed);
      }
    }
  }
}

// A u64-max millisecond budget cannot be expressed as a deadline and is treated as none, so all
// nine tasks complete.
TEST(WfoCoordinator, AnUnrepresentableWallTimeBudgetIsNoDeadline) {
  WfoBudgets limits = budgets(2);
  limits.max_wall_time_ms = std::numeric_limits<std::uint64_t>::max();
  auto pool = pool_of(limits);
  const WfoMetricMatrix matrix = score(*pool, three_candidates());
  ASSERT_EQ(matrix.rows.size(), 9u);
  for (const WfoMetricRow& row : matrix.rows) EXPECT_EQ(row.status, WfoRowStatus::completed);
}

// Collection returns rows once each worker index below the pool size (2 here) has sent its done
// report. A done report naming index 2 is refused. A channel that closes before every worker is
// done yields the closed-channel error instead of waiting forever.
TEST(WfoCoordinator, CollectionEndsOnEveryDoneReportOrWhenTheChannelCanNoLongerDeliver) {
  struct Case {
    std::string name;
    std::vector<WfoResponse> sent;
    std::optional<std::string> error;
    std::size_t rows;
  };
  const WfoMetricRow row = new_cancelled_metric_row(1, 2, 0);
  const std::vector<Case> cases = {
      {"every worker reports done", {row, WfoWorkerDone{1}, row, WfoWorkerDone{0}}, std::nullopt, 2},
      {"a worker reports an index beyond the pool", {row, WfoWorkerDone{2}}, kWfoInvalidWorkerId, 0},
      {"a worker ends without reporting done", {row, WfoWorkerDone{0}}, kWfoResponseChannelClosed, 0},
      {"no worker reports anything", {}, kWfoResponseChannelClosed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, responses] = corvane::platform::make_channel<WfoResponse>();
    for (const WfoResponse& response : c.sent) sender.send(response);
    {
      // Moving the sender into this block's local destroys it at the closing brace. The channel
      // then reports that nothing more can arrive.
      auto gone = std::move(sender);
    }
    auto collected = collect_wfo_responses(responses, 2, 4);
    ASSERT_EQ(collected.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(collected.error().text, *c.error);
    } else {
      EXPECT_EQ(collected->size(), c.rows);
    }
  }
}

// Scoring runs on a thread while the main thread closes the pool. Either the close is refused
// because a batch is active, and succeeds once the batch ends, or the batch is refused as closed
// or already active. A batch never ends half-sent. Sixty rounds vary the interleaving.
TEST(WfoCoordinator, ABatchRacingACloseIsScoredOrRefusedAsClosedButNeverSentToGoneWorkers) {
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    auto pool = pool_of(budgets(1));
    auto prepared = three_candidates();
    // Starts as an error, so a result is always present to inspect after the join.
    std::expected<WfoMetricMatrix, corvane::domain::Error> scored =
        std::unexpected(corvane::domain::runtime_error("not run"));
    std::thread scoring(
        [&] { scored = score_wfo_batch(*pool, prepared, corvane::execution::OutputProfile::score, std::nullopt); });
    std::expected<void, corvane::domain::Error> closed = close_wfo_runtime(*pool);
    scoring.join();
    if (!closed) {
      EXPECT_EQ(closed.error().text, kWfoBatchActive);
      EXPECT_TRUE(close_wfo_runtime(*pool).has_value());
    }
    if (scored) {
      EXPECT_EQ(scored->rows.size(), 9u);
    } else {
      EXPECT_TRUE(scored.error().text == kWfoRuntimeClosed || scored.error().text == kWfoAlreadyActive)
          << scored.error().text;
    }
  }
}

// Throwing while the counter guard is held poisons the lock. Every later batch must then throw
// InternalFailure carrying the poison message and still release its `batch_active` claim, and
// closing the pool must still succeed.
TEST(WfoCoordinator, APoisonedCounterLockFailsEveryLaterBatchWithItsMessage) {
  auto pool = pool_of(budgets(2));
  try {
    auto counters = pool->counters->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    try {
      score(*pool, three_candidates());
      ADD_FAILURE() << "a batch ran past a poisoned counter lock";
    } catch (const corvane::domain::InternalFailure& failure) {
      EXPECT_STREQ(failure.what(), kWfoCounterLockPoisoned);
    }
    EXPECT_FALSE(pool->batch_active.load()) << "the claim is released on every exit";
  }
  EXPECT_TRUE(close_wfo_runtime(*pool).has_value());
}

// Binds each candidate's test slice on each fold directly to find the largest command count. A
// max_orders budget equal to that count lets every task complete. One less stops at least one task
// as not_run, without an error slot or message.
TEST(WfoCoordinator, APerTaskBudgetEqualToTheCommandCountPassesAndOneLessDoesNot) {
  const std::shared_ptr<const WfoPlan> plan = plan_of(budgets(1));
  std::uint64_t most = 0;
  for (const std::vector<double>* signal : {&kLongSignal, &kFlatSignal, &kSwingSignal}) {
    for (std::size_t f = 0; f < plan->folds->size(); ++f) {
      const WfoFold& fold = (*plan->folds)[f];
      const std::vector<double> slice(signal->begin() + fold.test_start, signal->begin() + fold.test_end);
      // The slice covers only the fold's test range, matching what the pool binds for that task.
      auto tape = bind_scenario_signals((*plan->fold_contexts)[f], ScenarioSpec{slice, std::nullopt, 0});
      ASSERT_TRUE(tape.has_value()) << tape.error().text;
      most = std::max<std::uint64_t>(most, tape->commands.size());
    }
  }
  ASSERT_GT(most, 0u);
  struct Case {
    std::string name;
    std::uint64_t limit;
    bool all_completed;
  };
  for (const Case& c : {Case{"equal", most, true}, Case{"one less", most - 1, false}}) {
    SCOPED_TRACE(c.name);
    WfoBudgets limits = budgets(2);
    limits.max_orders = c.limit;
    auto pool = pool_of(limits);
    const WfoMetricMatrix matrix = score(*pool, three_candidates());
    const bool all_completed =
        std::ranges::all_of(matrix.rows, [](const WfoMetricRow& row) { return row.status == WfoRowStatus::completed; });
    EXPECT_EQ(all_completed, c.all_completed);
    for (const WfoMetricRow& row : matrix.rows) {
      if (row.status == WfoRowStatus::not_run) {
        EXPECT_EQ(row.error_slot, kNoErrorSlot);
      }
    }
    EXPECT_TRUE(matrix.errors.empty());
  }
}

// --- metric matrix columns ----------------------------------------------------------------------

TEST(WfoMetricMatrixColumns, CopyEachFieldInRowOrder) {
  auto pool = pool_of(budgets(2));
  const WfoMetricMatrix matrix = score(*pool, three_candidates(true));
  EXPECT_EQ(metric_row_column(std::span<const WfoMetricRow>(matrix.rows), &WfoMetricRow::candidate_id),
            (std::vector<std::uint64_t>{3, 3, 3, 5, 5, 5, 7, 7, 7}));
  EXPECT_EQ(metric_row_column(std::span<const WfoMetricRow>(matrix.rows), &WfoMetricRow::fold_id),
            (std::vector<std::uint32_t>{10, 20, 30, 10, 20, 30, 10, 20, 30}));
  EXPECT_EQ(metric_status_column(matrix.rows), (std::vector<std::uint16_t>{0, 0, 0, 2, 2, 2, 0, 0, 0}));
  EXPECT_EQ(metric_liquidated_column(matrix.rows), std::vector<std::uint8_t>(9, 0));
  const std::vector<std::string> requests = metric_fingerprint_column(matrix.rows, &WfoMetricRow::request_fingerprint);
  EXPECT_EQ(requests[3], std::string(64, '0'));
  EXPECT_EQ(requests[6], fingerprint_hex(matrix.rows[6].request_fingerprint));
}

// Cancelled and timed-out rows both carry the quiet NaN bit pattern in their metrics, u32 max as
// their error slot (no message) and a zero terminal fingerprint. They differ only in status, and a
// timed-out row reports not_run.
TEST(WfoMetricMatrixColumns, DefaultRowsCarryQuietNaNAndNoMessage) {
  for (const WfoMetricRow& row : {new_cancelled_metric_row(4, 9, 0), new_timed_out_metric_row(4, 9, 0)}) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &row.fold_sortino, sizeof bits);
    EXPECT_EQ(bits, 0x7ff8000000000000ULL);
    EXPECT_EQ(row.error_slot, 4294967295u);
    EXPECT_EQ(row.terminal_fingerprint, Fingerprint256{});
  }
  EXPECT_EQ(new_cancelled_metric_row(4, 9, 0).status, WfoRowStatus::cancelled);
  EXPECT_EQ(new_timed_out_metric_row(4, 9, 0).status, WfoRowStatus::not_run);
  EXPECT_EQ(wfo_row_status_name(WfoRowStatus::run_failed), "run_failed");
}

}  // namespace
