// Target walk-forward: plan validation and fingerprint, prepared target batches, and fold scoring.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/prepared_wfo_batch.hpp"
#include "batch/target_wfo.hpp"
#include "batch/target_wfo_plan.hpp"
#include "domain/error.hpp"
#include "execution/target/direct_run.hpp"
#include "execution/target/shared_run.hpp"
#include "target_fixtures.hpp"

namespace {

using namespace corvane::batch;
namespace execution = corvane::execution;
using execution::AdmissionPolicy;
using execution::DirectTargetKind;
using execution::InvalidTargetPolicy;
using execution::OutputProfile;

// Every plan and batch in this file spans these eight bars, so cell counts are kBars × symbols.
constexpr std::uint32_t kBars = 8;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Eight bars of one or two symbols with moving prices.
std::shared_ptr<const execution::ExecutionTemplate> template_of(std::size_t symbols) {
  std::vector<std::vector<double>> closes;
  for (std::uint32_t b = 0; b < kBars; ++b) {
    std::vector<double> row;
    // Symbol 0 rises 3 per bar from 100, and symbol 1 starts at 110 and falls 1.5 per bar, so bar
    // 2 gives 106 and 107. Prices stay positive over all eight bars. The 0.001 fee makes every
    // fill cost something, which gives total_fee a value to compare.
    for (std::size_t s = 0; s < symbols; ++s) row.push_back(100.0 + 3.0 * b * (s == 0 ? 1.0 : -0.5) + 10.0 * s);
    closes.push_back(std::move(row));
  }
  return execution::testing::flat_template(closes, execution::testing::TargetSettings{.fee_rate = 0.001});
}

// Two folds with ids 10 and 11; the windowing test checks that each test window spans three bars.
std::vector<WfoFold> two_folds() { return {WfoFold{10, 0, 0, 2, 2, 5}, WfoFold{11, 0, 2, 5, 5, 8}}; }

WfoBudgets budgets() {
  // Fields not set here stay zero from value-initialization; the plans built from these budgets
  // show that those zeros are accepted, while the first refusal case shows max_error_rows = 0 is
  // not.
  WfoBudgets limits{};
  limits.workers = 1;
  limits.max_metric_rows = 1000;
  limits.max_error_rows = 64;
  return limits;
}

// Inputs that build a valid plan: every cell tradable and fresh, zero step and minimums, and full
// equity fraction. Timing 0 and reject_run are the only settings the plan certifies. With more
// than one symbol an admission policy must be passed, or the plan is refused.
TargetWfoPlanInputs inputs_for(std::size_t symbols, std::optional<AdmissionPolicy> admission = std::nullopt) {
  const std::size_t cells = kBars * symbols;
  return TargetWfoPlanInputs{template_of(symbols),
                             two_folds(),
                             DirectTargetKind::target_units_v1,
                             0,
                             InvalidTargetPolicy::reject_run,
                             std::vector<std::uint8_t>(cells, 1),
                             std::vector<std::uint8_t>(cells, 0),
                             std::vector<double>(symbols, 0.0),
                             std::vector<double>(symbols, 0.0),
                             std::vector<double>(symbols, 0.0),
                             std::vector<double>(symbols, 1.0),
                             admission,
                             budgets()};
}

std::shared_ptr<const TargetWfoPlan> plan_of(TargetWfoPlanInputs inputs) {
  auto plan = build_target_wfo_plan(std::move(inputs));
  // A refused plan throws here, so tests that expect success fail loudly.
  if (!plan) throw std::runtime_error(plan.error().text);
  return std::make_shared<const TargetWfoPlan>(std::move(*plan));
}

// Candidate c holds c + 1 units of each symbol from bar 1 on, flat at the last bar.
std::vector<double> candidate_block(std::size_t symbols, std::uint64_t c) {
  // For two symbols and c = 1 there are sixteen cells: indices 0, 1, 14 and 15 are 0 and the rest
  // are 2.
  std::vector<double> block(kBars * symbols, static_cast<double>(c + 1));
  for (std::size_t s = 0; s < symbols; ++s) {
    block[s] = 0.0;
    block[(kBars - 1) * symbols + s] = 0.0;
  }
  return block;
}

PreparedWfoTargetBatch shared_batch(std::size_t symbols, const std::vector<std::uint64_t>& ids) {
  std::vector<double> targets;
  // Candidate ids are labels only: the i-th id gets block i, so with {9, 4} id 9 holds one unit of
  // each symbol and id 4 holds two.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto block = candidate_block(symbols, i);
    targets.insert(targets.end(), block.begin(), block.end());
  }
  // One fold's worth of targets shared by every fold (per_fold false), laid out candidate by
  // candidate, each block bar by bar with symbols innermost.
  auto batch = prepare_wfo_target_batch(ids, std::move(targets), kBars, symbols, 1, false);
  if (!batch) throw std::runtime_error(batch.error().text);
  return std::move(*batch);
}

// ---------------------------------------------------------------------------------------------
// Plan.

TEST(TargetWfoPlan, RefusesInOrderWithExactMessages) {
  struct Case {
    const char* name;
    std::size_t symbols;
    std::function<void(TargetWfoPlanInputs&)> change;
    std::string message;
  };
  const std::string constraints = "native target WFO constraints do not match the prepared template";
  // The cases that break two things at once pin the order: timing is checked before the fold list,
  // and the bar budget before the admission policy. Every other case breaks one input. The four
  // constraint breaks, covering mask length, step sign, a NaN minimum and an infinite fraction,
  // all share one message.
  const std::vector<Case> cases = {
      {"zero budget", 1, [](TargetWfoPlanInputs& in) { in.budgets.max_error_rows = 0; },
       "native WFO runtime budget values must be > 0"},
      {"timing before folds", 1,
       [](TargetWfoPlanInputs& in) {
         in.timing = 1;
         in.folds.clear();
       },
       "native target WFO currently certifies only close_target_v2_same_close"},
      {"policy", 1, [](TargetWfoPlanInputs& in) { in.invalid_target_policy = InvalidTargetPolicy::hold_prior; },
       "native target WFO certifies only invalid_target_policy='reject_run'"},
      {"no folds", 1, [](TargetWfoPlanInputs& in) { in.folds.clear(); },
       "native target WFO plan requires at least one causal fold"},
      {"bar budget before admission", 2, [](TargetWfoPlanInputs& in) { in.budgets.max_bars = kBars - 1; },
       "native WFO bar budget exceeded"},
      {"admission", 2, [](TargetWfoPlanInputs&) {},
       "native target WFO without admission_policy is single-symbol only; shared-account multi-symbol target WFO "
       "requires an explicit portfolio admission policy"},
      {"mask length", 1, [](TargetWfoPlanInputs& in) { in.stale.pop_back(); }, constraints},
      {"negative step", 1, [](TargetWfoPlanInputs& in) { in.qty_step[0] = -1e-300; }, constraints},
      {"NaN minimum", 1, [](TargetWfoPlanInputs& in) { in.min_qty[0] = kNaN; }, constraints},
      {"infinite fraction", 1,
       [](TargetWfoPlanInputs& in) { in.equity_fraction[0] = std::numeric_limits<double>::infinity(); }, constraints},
      {"not causal", 1, [](TargetWfoPlanInputs& in) { in.folds[1].test_end = kBars + 1; },
       "fold plan is not causal or exceeds the prepared market tape"},
      {"repeated fold id", 1, [](TargetWfoPlanInputs& in) { in.folds[1].fold_id = in.folds[0].fold_id; },
       "native target WFO fold IDs must be unique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetWfoPlanInputs in = inputs_for(c.symbols);
    // Each case starts from the valid fixture and applies one change, so the refusal comes from
    // that change alone.
    c.change(in);
    auto plan = build_target_wfo_plan(std::move(in));
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().text, c.message);
  }
}

TEST(TargetWfoPlan, WindowsOneTemplatePerFoldAndFingerprintsEveryInput) {
  TargetWfoPlanInputs windowed = inputs_for(1);
  windowed.qty_step[0] = -0.0;
  // Setting test_end to kBars keeps the second fold inside the tape, unlike kBars + 1 in the
  // causality case above.
  windowed.folds[1].test_end = kBars;
  const auto plan = plan_of(std::move(windowed));
  // The plan holds one template per fold, each cut to that fold's three test bars, and the stored
  // fingerprint matches one recomputed from the plan.
  ASSERT_EQ(plan->fold_templates->size(), 2u);
  EXPECT_EQ(execution::window_bar_count((*plan->fold_templates)[0]->window), 3u);
  EXPECT_EQ(execution::window_bar_count((*plan->fold_templates)[1]->window), 3u);
  EXPECT_EQ(target_wfo_plan_fingerprint(*plan), plan->fingerprint);

  struct Case {
    const char* name;
    std::function<void(TargetWfoPlanInputs&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"nothing", [](TargetWfoPlanInputs&) {}, true},
      {"min_notional -0.0", [](TargetWfoPlanInputs& in) { in.min_notional[0] = -0.0; }, true},
      {"max_fills", [](TargetWfoPlanInputs& in) { in.budgets.max_fills = 5; }, false},
      {"target kind", [](TargetWfoPlanInputs& in) { in.target_kind = DirectTargetKind::target_weight_v1; }, false},
      {"admission", [](TargetWfoPlanInputs& in) { in.admission_policy = AdmissionPolicy{}; }, false},
      {"stale mask", [](TargetWfoPlanInputs& in) { in.stale[3] = 1; }, false},
  };
  // Each case changes one input of the base plan. Only -0.0 for 0.0 leaves the fingerprint equal,
  // so signed zeros fingerprint alike. A budget, the target kind, the admission policy and a
  // single stale flag each change it.
  const Fingerprint256 base = plan_of(inputs_for(1))->fingerprint;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetWfoPlanInputs changed = inputs_for(1);
    c.change(changed);
    EXPECT_EQ(plan_of(std::move(changed))->fingerprint.bytes == base.bytes, c.same);
  }
}

// ---------------------------------------------------------------------------------------------
// Prepared target batches.

TEST(PreparedTargetBatch, RefusesInOrderAndCountsItsIngestBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ids;
    std::vector<double> targets;
    std::uint64_t bars, symbols, folds;
    bool per_fold;
    std::string message;
  };
  // The overflow case also has empty targets, and bars × symbols with bars at the uint64 maximum
  // cannot be represented, so the size check runs before the length check.
  const std::vector<Case> cases = {
      {"no candidates", {}, {}, 2, 1, 1, false, "prepared WFO target batch dimensions must be non-zero"},
      {"overflow",
       {1, 2},
       {},
       std::numeric_limits<std::uint64_t>::max(),
       2,
       1,
       false,
       "prepared WFO target matrix size overflow"},
      {"length",
       {1, 2},
       {1.0, 2.0, 3.0},
       2,
       1,
       1,
       false,
       "prepared WFO target matrix has an invalid shape or non-finite value"},
      {"NaN",
       {1, 2},
       {1.0, kNaN, 3.0, 4.0},
       2,
       1,
       1,
       false,
       "prepared WFO target matrix has an invalid shape or non-finite value"},
      {"repeated id", {4, 4}, {1.0, 2.0, 3.0, 4.0}, 2, 1, 1, false, "prepared WFO target candidate IDs must be unique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = prepare_wfo_target_batch(c.ids, c.targets, c.bars, c.symbols, c.folds, c.per_fold);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().text, c.message);
  }
  // Two candidates of four bars and two symbols make 16 target values; the batches differ only in
  // the per-fold flag, the target sign and the id order.
  auto shared = prepare_wfo_target_batch({7, 3}, std::vector<double>(2 * 4 * 2, 1.0), 4, 2, 1, false);
  auto per_fold = prepare_wfo_target_batch({7, 3}, std::vector<double>(2 * 4 * 2, 1.0), 4, 2, 1, true);
  auto zero = prepare_wfo_target_batch({7, 3}, std::vector<double>(2 * 4 * 2, 0.0), 4, 2, 1, false);
  auto negative_zero = prepare_wfo_target_batch({7, 3}, std::vector<double>(2 * 4 * 2, -0.0), 4, 2, 1, false);
  auto swapped = prepare_wfo_target_batch({3, 7}, std::vector<double>(2 * 4 * 2, 1.0), 4, 2, 1, false);
  ASSERT_TRUE(shared && per_fold && zero && negative_zero && swapped);
  // 8 bytes for each of the 2 ids and 16 targets: 8 × 18 = 144.
  EXPECT_EQ(shared->intent_ingest_bytes, 8u * (2 + 16));
  // The intent fingerprint covers the per-fold flag and the order of ids, but targets of -0.0 and
  // 0.0 fingerprint alike.
  EXPECT_NE(shared->intent_fingerprint.bytes, per_fold->intent_fingerprint.bytes);
  EXPECT_NE(shared->intent_fingerprint.bytes, swapped->intent_fingerprint.bytes);
  EXPECT_EQ(zero->intent_fingerprint.bytes, negative_zero->intent_fingerprint.bytes);
}

// ---------------------------------------------------------------------------------------------
// Scoring.

// The row of running one candidate's window alone on the route the plan names.
struct AloneRun {
  double final_equity;
  double total_fee;
  corvane::domain::Fingerprint256 request_fingerprint;
};

AloneRun run_alone(const TargetWfoPlan& plan, const std::vector<double>& block, const WfoFold& fold,
                   std::size_t fold_index) {
  const std::size_t symbols = target_wfo_plan_symbols(plan);
  // Only the fold's test bars are sliced out of the full-tape block, matching that fold template's
  // window, so the request can be compared with the batch row's.
  std::vector<double> targets(block.begin() + fold.test_start * symbols, block.begin() + fold.test_end * symbols);
  const std::size_t cells = targets.size();
  auto request = execution::new_direct_target_request(
      (*plan.fold_templates)[fold_index], std::move(targets), plan.target_kind, 0, InvalidTargetPolicy::reject_run,
      std::vector<std::uint8_t>(cells, 1), std::vector<std::uint8_t>(cells, 0), *plan.qty_step, *plan.min_qty,
      *plan.min_notional, *plan.equity_fraction, OutputProfile::score);
  if (!request) throw std::runtime_error(request.error().text);
  // Without an admission policy the plan runs the direct route. With one, the same request is
  // wrapped in a shared portfolio request, and its fingerprint combines the inner request's
  // fingerprint with the policy.
  if (!plan.admission_policy.has_value()) {
    auto run = execution::run_direct_target(*request);
    const auto& totals = corvane::engine::run_totals_of(run->output);
    return {totals.final_equity, totals.total_fee, run->request_fingerprint};
  }
  auto inner = std::make_shared<const execution::TargetRequest>(std::move(*request));
  const execution::SharedPortfolioTargetRequest shared{
      inner, execution::compute_shared_portfolio_fingerprint(inner->fingerprint, *plan.admission_policy),
      *plan.admission_policy};
  auto run = execution::run_shared_portfolio_target(shared);
  const auto& totals = corvane::engine::run_totals_of(run->output);
  return {totals.final_equity, totals.total_fee, run->request_fingerprint};
}

TEST(TargetWfoScoring, RowsEqualEachTaskRunAloneOnItsRoute) {
  struct Case {
    const char* name;
    std::size_t symbols;
    std::optional<AdmissionPolicy> admission;
  };
  // A single-symbol direct case and a two-symbol shared-account case; the plan refuses two symbols
  // without a policy.
  for (const Case& c : std::vector<Case>{{"direct", 1, std::nullopt}, {"shared", 2, AdmissionPolicy{}}}) {
    SCOPED_TRACE(c.name);
    TargetWfoRuntime runtime(plan_of(inputs_for(c.symbols, c.admission)));
    const PreparedWfoTargetBatch batch = shared_batch(c.symbols, {9, 4});
    auto matrix = score_target_wfo_batch(runtime, batch, OutputProfile::score, nullptr);
    ASSERT_TRUE(matrix.has_value()) << matrix.error().text;
    ASSERT_EQ(matrix->rows.size(), 4u);
    EXPECT_TRUE(matrix->errors.empty());
    // Rows come out sorted by candidate id and then fold: id 4 comes before id 9 though 9 was
    // prepared first, and the fold index alternates as r % 2.
    const std::vector<std::uint64_t> order = {4, 4, 9, 9};
    for (std::size_t r = 0; r < 4; ++r) {
      SCOPED_TRACE(r);
      const WfoMetricRow& row = matrix->rows[r];
      EXPECT_EQ(row.candidate_id, order[r]);
      const std::size_t fold_index = r % 2;
      EXPECT_EQ(row.fold_id, (*runtime.plan->folds)[fold_index].fold_id);
      EXPECT_EQ(row.status, WfoRowStatus::completed);
      // Id 9 was prepared first and so holds block 0, while id 4 holds block 1.
      const std::size_t candidate_index = row.candidate_id == 9 ? 0 : 1;
      const AloneRun alone = run_alone(*runtime.plan, candidate_block(c.symbols, candidate_index),
                                       (*runtime.plan->folds)[fold_index], fold_index);
      // Equality is exact: scoring a task inside the batch must give the same bits as running it
      // alone.
      EXPECT_EQ(row.final_equity, alone.final_equity);
      EXPECT_EQ(row.total_fee, alone.total_fee);
      EXPECT_EQ(row.request_fingerprint.bytes, alone.request_fingerprint.bytes);
      // Every window holds nonzero targets, so each task must fill at least once.
      EXPECT_GT(row.fill_count, 0u);
      EXPECT_LE(row.fill_rate, 1.0);
    }
    // With one worker, all four tasks (two candidates × two folds) land on it. The market is never
    // copied, and the per-task execution copies scale with the symbol count.
    EXPECT_EQ(matrix->worker_tasks, std::vector<std::uint64_t>{4});
    EXPECT_EQ(matrix->market_copy_bytes, 0u);
    EXPECT_EQ(matrix->candidate_execution_copy_bytes, 4 * (10 * 3 * c.symbols + 8 * 4 * c.symbols));
    // The matrix reports the batch's own ingest count unchanged.
    EXPECT_EQ(matrix->intent_ingest_bytes, batch.intent_ingest_bytes);
    EXPECT_FALSE(matrix->audit);
    // One score batch completing four tasks; the counters are read through a snapshot taken after
    // the batch.
    const TargetWfoCounters counters = snapshot_target_wfo_counters(runtime);
    EXPECT_EQ(counters.score_batches, 1u);
    EXPECT_EQ(counters.completed_tasks, 4u);
  }
}

TEST(TargetWfoScoring, AdmissionRefusesInOrderAndCountsNothing) {
  struct Case {
    const char* name;
    std::function<void(TargetWfoPlanInputs&)> plan_change;
    std::function<void(TargetWfoRuntime&)> runtime_change;
    PreparedWfoTargetBatch batch;
    OutputProfile profile;
    std::string message;
  };
  const auto none = [](TargetWfoPlanInputs&) {};
  const auto idle = [](TargetWfoRuntime&) {};
  // A per-fold batch for three folds where the plan has two, and a batch one bar shorter than the
  // plan.
  auto per_fold = prepare_wfo_target_batch({1}, std::vector<double>(3 * kBars, 1.0), kBars, 1, 3, true);
  auto other_bars = prepare_wfo_target_batch({1}, std::vector<double>(kBars - 1, 1.0), kBars - 1, 1, 1, false);
  ASSERT_TRUE(per_fold && other_bars);
  // The closed runtime also gets a batch of the wrong bar count, so closure is checked before
  // dimensions. The metric budget of 3 is below the 4 rows that two candidates over two folds
  // need, so the refusal comes before anything runs.
  const std::vector<Case> cases = {
      {"closed before dimensions", none, [](TargetWfoRuntime& r) { r.closed.store(true); }, *other_bars,
       OutputProfile::score, "native target WFO runtime is closed"},
      {"dimensions", none, idle, *other_bars, OutputProfile::score,
       "prepared native target WFO batch differs from immutable plan dimensions"},
      {"per-fold count", none, idle, *per_fold, OutputProfile::score,
       "prepared per-fold native target batch differs from plan fold count"},
      {"metric rows", [](TargetWfoPlanInputs& in) { in.budgets.max_metric_rows = 3; }, idle, shared_batch(1, {1, 2}),
       OutputProfile::score, "native target WFO metric row budget exceeded before execution"},
      {"audit rows", [](TargetWfoPlanInputs& in) { in.budgets.max_audit_rows = 3; }, idle, shared_batch(1, {1, 2}),
       OutputProfile::audit, "native WFO audit row budget exceeded"},
      {"memory", [](TargetWfoPlanInputs& in) { in.budgets.max_native_memory_bytes = 8 * 7 * kBars + kBars + 10; }, idle,
       shared_batch(1, {1, 2}), OutputProfile::score, "native WFO native memory budget exceeded"},
      {"active", none, [](TargetWfoRuntime& r) { r.active.store(true); }, shared_batch(1, {1, 2}), OutputProfile::score,
       "native target WFO runtime already has an active score batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetWfoPlanInputs in = inputs_for(1);
    c.plan_change(in);
    TargetWfoRuntime runtime(plan_of(std::move(in)));
    c.runtime_change(runtime);
    // A refusal must leave the active flag as it found it, set or not, and count no batch or task.
    const bool was_active = runtime.active.load();
    auto matrix = score_target_wfo_batch(runtime, c.batch, c.profile, nullptr);
    ASSERT_FALSE(matrix.has_value());
    EXPECT_EQ(matrix.error().text, c.message);
    EXPECT_EQ(runtime.active.load(), was_active);
    const TargetWfoCounters counters = snapshot_target_wfo_counters(runtime);
    EXPECT_EQ(counters.score_batches + counters.audit_batches + counters.completed_tasks, 0u);
  }
}

TEST(TargetWfoScoring, CancellationDeadlineAndRunFailuresBecomeRows) {
  {
    TargetWfoRuntime runtime(plan_of(inputs_for(1)));
    // Cancelling before the batch starts still yields a matrix. Every row is cancelled, with NaN
    // equity and no error slot, yet all four tasks count as completed and the active flag is
    // released.
    runtime.cancel.store(true);
    auto matrix = score_target_wfo_batch(runtime, shared_batch(1, {1, 2}), OutputProfile::score, nullptr);
    ASSERT_TRUE(matrix.has_value());
    for (const WfoMetricRow& row : matrix->rows) {
      EXPECT_EQ(row.status, WfoRowStatus::cancelled);
      EXPECT_EQ(row.error_slot, kNoErrorSlot);
      EXPECT_TRUE(std::isnan(row.final_equity));
    }
    EXPECT_EQ(snapshot_target_wfo_counters(runtime).completed_tasks, 4u);
    EXPECT_FALSE(runtime.active.load());
  }
  {
    TargetWfoPlanInputs in = inputs_for(1);
    // A zero wall-time budget leaves every task not_run instead of refusing the batch.
    in.budgets.max_wall_time_ms = 0;
    TargetWfoRuntime runtime(plan_of(std::move(in)));
    auto matrix = score_target_wfo_batch(runtime, shared_batch(1, {1}), OutputProfile::score, nullptr);
    ASSERT_TRUE(matrix.has_value());
    for (const WfoMetricRow& row : matrix->rows) EXPECT_EQ(row.status, WfoRowStatus::not_run);
  }
  {
    // A zero close in the second fold's window leaves the target resolution without a denominator.
    TargetWfoPlanInputs in = inputs_for(1);
    in.execution_template =
        execution::testing::flat_template({{100.0}, {101.0}, {102.0}, {103.0}, {104.0}, {105.0}, {0.0}, {107.0}});
    // With room for one error row, the first failure takes slot 0 and the second gets no slot and
    // is counted in errors_dropped.
    in.budgets.max_error_rows = 1;
    TargetWfoRuntime runtime(plan_of(std::move(in)));
    auto matrix = score_target_wfo_batch(runtime, shared_batch(1, {5, 6}), OutputProfile::score, nullptr);
    ASSERT_TRUE(matrix.has_value());
    ASSERT_EQ(matrix->rows.size(), 4u);
    EXPECT_EQ(matrix->rows[0].status, WfoRowStatus::completed);
    EXPECT_EQ(matrix->rows[1].status, WfoRowStatus::run_failed);
    EXPECT_EQ(matrix->rows[3].status, WfoRowStatus::run_failed);
    EXPECT_EQ(matrix->rows[1].error_slot, 0u);
    EXPECT_EQ(matrix->rows[3].error_slot, kNoErrorSlot);
    EXPECT_EQ(matrix->errors.size(), 1u);
    EXPECT_EQ(matrix->errors_dropped, 1u);
    // The failed runs' copies still count.
    EXPECT_EQ(matrix->candidate_execution_copy_bytes, 4 * (10 * 3 + 8 * 4));
  }
}

TEST(TargetWfoScoring, AuditsProveTheIntentAndScoreTheDistinctSelection) {
  TargetWfoRuntime runtime(plan_of(inputs_for(1)));
  const PreparedWfoTargetBatch batch = shared_batch(1, {8, 3, 5});
  const Fingerprint256 wrong{};
  struct Case {
    const char* name;
    std::vector<std::uint64_t> selection;
    Fingerprint256 fingerprint;
    std::string message;
  };
  // The checks run in order: the intent fingerprint before the selection is looked at, then an
  // empty selection, then unknown ids; 4 was never prepared.
  const std::vector<Case> cases = {
      {"fingerprint before selection",
       {},
       wrong,
       "native target WFO audit batch fingerprint differs from the scored prepared intent"},
      {"empty", {}, batch.intent_fingerprint, "native target WFO audit requires at least one selected candidate"},
      {"unknown",
       {3, 4},
       batch.intent_fingerprint,
       "native target WFO audit candidate was not present in the scored prepared intent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto matrix = audit_target_wfo_batch(runtime, batch, c.selection, c.fingerprint);
    ASSERT_FALSE(matrix.has_value());
    EXPECT_EQ(matrix.error().text, c.message);
  }
  // Repeats collapse: {8, 3, 8} audits the two distinct ids over two folds, four rows sorted by
  // id.
  const std::vector<std::uint64_t> selection = {8, 3, 8};
  auto matrix = audit_target_wfo_batch(runtime, batch, selection, batch.intent_fingerprint);
  ASSERT_TRUE(matrix.has_value()) << matrix.error().text;
  ASSERT_EQ(matrix->rows.size(), 4u);
  EXPECT_EQ(matrix->rows[0].candidate_id, 3u);
  EXPECT_EQ(matrix->rows[3].candidate_id, 8u);
  EXPECT_TRUE(matrix->audit);
  // The audit is counted once under audit_batches.
  EXPECT_EQ(snapshot_target_wfo_counters(runtime).audit_batches, 1u);
}

TEST(TargetWfoRuntime, AnInternalFailureDuringABatchStillGivesTheActiveFlagBack) {
  TargetWfoRuntime runtime(plan_of(inputs_for(1)));
  try {
    // The guard is destroyed while the exception unwinds. The test then expects the next score
    // batch to fail with InternalFailure, yet the active flag is given back and the runtime can
    // still be reset.
    auto guard = runtime.counters.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(score_target_wfo_batch(runtime, shared_batch(1, {1}), OutputProfile::score, nullptr),
               corvane::domain::InternalFailure);
  EXPECT_FALSE(runtime.active.load());
  EXPECT_TRUE(reset_target_wfo_runtime(runtime).has_value());
}

TEST(TargetWfoRuntime, CloseAndResetAreRefusedWhileActiveAndResetNeedsAnOpenRuntime) {
  TargetWfoRuntime runtime(plan_of(inputs_for(1)));
  // With active set by hand, close and reset see a batch in progress and both refuse.
  runtime.active.store(true);
  EXPECT_EQ(close_target_wfo_runtime(runtime).error().text,
            "native target WFO runtime cannot close during a score batch");
  EXPECT_EQ(reset_target_wfo_runtime(runtime).error().text,
            "native target WFO runtime cannot reset during a score batch");
  runtime.active.store(false);
  runtime.cancel.store(true);
  // Reset clears cancel and advances worker_generation, here to 2.
  ASSERT_TRUE(reset_target_wfo_runtime(runtime).has_value());
  EXPECT_FALSE(runtime.cancel.load());
  EXPECT_EQ(runtime.worker_generation.load(), 2u);
  ASSERT_TRUE(close_target_wfo_runtime(runtime).has_value());
  // A second close of a closed runtime also succeeds.
  ASSERT_TRUE(close_target_wfo_runtime(runtime).has_value());
  const auto reset = reset_target_wfo_runtime(runtime);
  // After close, reset is refused as a runtime error while scoring is refused as a value error,
  // both with the same text.
  EXPECT_EQ(reset.error().kind, corvane::domain::ErrorKind::runtime);
  EXPECT_EQ(reset.error().text, "native target WFO runtime is closed");
  const auto scored = score_target_wfo_batch(runtime, shared_batch(1, {1}), OutputProfile::score, nullptr);
  EXPECT_EQ(scored.error().kind, corvane::domain::ErrorKind::value) << "a score refusal is a value error";
  EXPECT_EQ(scored.error().text, "native target WFO runtime is closed");
}

}  // namespace
