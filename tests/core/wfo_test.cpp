#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch_fingerprint.hpp"
#include "batch/prepared_wfo_batch.hpp"
#include "batch/wfo_plan.hpp"
#include "wfo_fixtures.hpp"

namespace {

using namespace corvane::batch;
using namespace wfo_fixtures;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::vector<double> ramp(std::size_t count, double scale = 1.0) {
  std::vector<double> values;
  for (std::size_t i = 0; i < count; ++i) values.push_back(scale * static_cast<double>(i % 7));
  return values;
}

std::string hex_of(const BatchFingerprintHasher& hasher) { return fingerprint_hex(batch_fingerprint_finish(hasher)); }

// --- batch fingerprints -----------------------------------------------------------------------

TEST(BatchFingerprint, KnownDigestsOfTagAloneAndTagWithOne) {
  BatchFingerprintHasher hasher = new_batch_fingerprint_hasher("abc");
  EXPECT_EQ(hex_of(hasher), "da0ca3472d3abd543bc98947b2611122e43ac7fe6beacbba9b36d90db195db42");
  batch_absorb_u64(hasher, 1);
  EXPECT_EQ(hex_of(hasher), "ced0d37edfea3c2bb18224483324672b69a145f0159803ca2ce4442f9b6099a6");
}

TEST(BatchFingerprint, OneByteCallChangesLaneZeroOnly) {
  BatchFingerprintHasher hasher = new_batch_fingerprint_hasher("abc");
  const BatchFingerprintHasher before = hasher;
  batch_absorb_u8(hasher, 7);
  EXPECT_NE(hasher.lanes[0], before.lanes[0]);
  for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(hasher.lanes[k], before.lanes[k]) << "lane " << k;
  const BatchFingerprintHasher after_byte = hasher;
  const std::vector<std::uint8_t> mask = {1, 0, 1};
  batch_absorb_u64(hasher, mask.size());
  const BatchFingerprintHasher after_length = hasher;
  for (const std::uint8_t b : mask) batch_absorb_u8(hasher, b);
  for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(hasher.lanes[k], after_length.lanes[k]) << "mask lane " << k;
  BatchFingerprintHasher masked = after_byte;
  batch_absorb_byte_sequence(masked, mask);
  EXPECT_EQ(masked.lanes, hasher.lanes);
}

TEST(BatchFingerprint, EncodingsThatMatchAndThatDiffer) {
  using Feed = std::function<void(BatchFingerprintHasher&)>;
  struct Case {
    std::string name;
    Feed first;
    Feed second;
    bool same;
  };
  const std::vector<std::uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchFingerprintHasher first = new_batch_fingerprint_hasher("t");
    BatchFingerprintHasher second = new_batch_fingerprint_hasher("t");
    c.first(first);
    c.second(second);
    EXPECT_EQ(hex_of(first) == hex_of(second), c.same);
  }
}

TEST(BatchFingerprint, ParsesTheTextFormOrNamesTheFault) {
  const std::string lower = "da0ca3472d3abd543bc98947b2611122e43ac7fe6beacbba9b36d90db195db42";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string with_g = lower;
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
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(fingerprint_hex(*parsed), lower);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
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
      {"duplicate ids with other rows", {4, 4}, {1, 2, 3, 4}, 2, 1, false, std::nullopt,
       kPreparedCandidateIdsNotUnique},
      {"three parameters", {1}, {1, 2}, 2, 1, false, std::vector<double>{1, 2, 3}, kPreparedParametersInvalid},
      {"NaN parameter", {1}, {1, 2}, 2, 1, false,
       std::vector<double>{1, 2, 3, std::numeric_limits<double>::quiet_NaN()}, kPreparedParametersInvalid},
      {"unsorted ids", {9, 2}, {1, 2, 3, 4}, 2, 1, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = prepare_wfo_signal_batch(c.ids, c.signals, c.bars, c.fold_count, c.per_fold, c.parameters);
    if (c.error.empty()) {
      EXPECT_TRUE(batch.has_value()) << batch.error();
    } else {
      ASSERT_FALSE(batch.has_value());
      EXPECT_EQ(batch.error(), c.error);
    }
  }
}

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
      {"shared", 1, false, false, 2424,
       "fbc2641fb1f940e4ac7c0b3661a573dec98b494d5c3e5ffbd5c858424af5110e"},
      {"shared with parameters", 1, false, true, 2520,
       "8bcda1b9fc7d09e1d115121ddbe9825279b02dfff99d82f94bf95ef87a0a57ce"},
      {"per-fold cube of two folds", 2, true, false, 4824,
       "d76d4bbaa5fb24d0762a0d88d33429d04437626f1d4211f47a2dd64890b10d38"},
      {"per-fold cube of one fold", 1, true, false, 2424,
       "b59850bc6f3c6d4c4db84c02d8c1f32669d3301a2cb012b4ac6d99f3ea0a683f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t slices = c.per_fold ? c.fold_count : 1;
    std::optional<std::vector<double>> parameters;
    if (c.parameters) parameters = std::vector<double>(12, 1.0);
    auto batch = prepare_wfo_signal_batch({5, 1, 3}, ramp(slices * 300), 100, c.fold_count, c.per_fold, parameters);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ(batch->intent_ingest_bytes, c.ingest_bytes);
    EXPECT_EQ(fingerprint_hex(batch->intent_fingerprint), c.fingerprint);
    EXPECT_EQ(batch->activity_costs->size(), slices * 3);
  }
}

TEST(PreparedSignalBatch, ActivityCountsValuesAboveTheEpsilonPlusOne) {
  const double eps = 2.220446049250313e-16;
  auto batch = prepare_wfo_signal_batch({1, 2, 3}, {0, 0, 0, 0, eps, -eps, 0.5, -2.0, 3 * eps}, 3, 1, false,
                                        std::nullopt);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(*batch->activity_costs, (std::vector<std::uint64_t>{1, 1, 4}));
}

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
      EXPECT_EQ(kind.error(), kWfoUnknownIntentKind);
    }
  }
  EXPECT_EQ(parse_optimizer_schedule(" Fixed_Matrix_V1\n").value(), WfoOptimizerSchedule::fixed_matrix_v1);
  EXPECT_EQ(parse_optimizer_schedule("throughput_batch_v1").value(), WfoOptimizerSchedule::throughput_batch_v1);
  EXPECT_EQ(parse_optimizer_schedule("fixed").error(), kWfoUnknownSchedule);
  EXPECT_EQ(wfo_optimizer_schedule_name(WfoOptimizerSchedule::certified_sequential_v1), "certified_sequential_v1");
}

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
  for (const Shape& shape : {Shape{0, 6, 0}, Shape{2, 5, 10}, Shape{2, 7, 14}}) {
    SCOPED_TRACE(std::to_string(shape.rows) + "x" + std::to_string(shape.columns));
    const std::vector<std::uint32_t> data(shape.values, 1);
    EXPECT_EQ(read_wfo_folds(data, shape.rows, shape.columns).error(), kWfoFoldsShape);
  }
}

TEST(WfoPlanValidation, ChecksInOrderWithExactMessages) {
  const std::uint64_t market_bytes = 8 * (12 + 6 * 12) + 12;
  struct Case {
    std::string name;
    std::function<void(WfoBudgets&, std::vector<WfoFold>&, WfoIntentKind&)> change;
    std::string error;
  };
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
    WfoBudgets limits = budgets();
    std::vector<WfoFold> folds = three_folds();
    WfoIntentKind kind = WfoIntentKind::strategy_ir_signal_target_v1;
    c.change(limits, folds, kind);
    auto plan = build_wfo_plan(default_context(), folds, kind, WfoOptimizerSchedule::certified_sequential_v1, limits);
    if (c.error.empty()) {
      ASSERT_TRUE(plan.has_value()) << plan.error();
      EXPECT_EQ(plan->fold_contexts->size(), folds.size());
      EXPECT_EQ(wfo_market_bytes(*plan), market_bytes);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), c.error);
    }
  }
}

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
      {"max_workers set", WfoOptimizerSchedule::certified_sequential_v1,
       [](auto& b, auto&) { b.max_workers = 2; },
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
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(fingerprint_hex(plan->fingerprint), c.hex);
    EXPECT_EQ(plan->fingerprint,
              wfo_plan_fingerprint(*context.execution_template, *context.program, folds, c.schedule, limits));
  }
}

}  // namespace
