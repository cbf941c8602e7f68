/*
 * Runs a target walk-forward batch against a frozen plan and returns one metric row for each
 * (fold, selected candidate) pair. score_target_wfo_batch checks closed state, dimensions and
 * budgets, then claims the runtime's active flag. The fold loop then copies each candidate's fold
 * window, runs it on the direct or shared-portfolio route and records either a scored row or a
 * status row with a bounded error message. audit_target_wfo_batch only narrows the candidates to a
 * checked, sorted selection. The runtime's cancel, closed and active flags and its locked counters
 * are shared between calls; close and reset refuse while a batch holds the active flag.
 */
#include "batch/target_wfo.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "domain/numeric.hpp"
#include "engine/typed_run.hpp"
#include "execution/target/direct_run.hpp"
#include "platform/active_flag.hpp"
#include "platform/monotonic_clock.hpp"

namespace corvane::batch {

namespace {

using execution::OutputProfile;

// What one task copies out of the batch and the plan before it builds its request.
struct TaskInputs {
  std::vector<double> targets;
  std::vector<std::uint8_t> tradable;
  std::vector<std::uint8_t> stale;
  // Bytes charged to the batch's copy_bytes once the task has run.
  std::uint64_t bytes;
};

// The rows of one batch and the bounded messages they point into.
struct BatchRecord {
  explicit BatchRecord(std::uint64_t error_limit) : max_error_rows(error_limit) {}

  std::vector<WfoMetricRow> rows;
  std::vector<std::string> errors;
  // Counts messages that had no room once errors reached max_error_rows; their rows still exist,
  // pointing at kNoErrorSlot.
  std::uint64_t errors_dropped = 0;
  std::uint64_t copy_bytes = 0;
  std::uint64_t max_error_rows;

  // Keeps the message while there is room; the slot the row points at, or none.
  std::uint32_t record(std::string message) {
    // With max_error_rows 0, every message is dropped and every unscored row gets kNoErrorSlot.
    if (errors.size() >= max_error_rows) {
      errors_dropped = domain::saturating_add(errors_dropped, 1);
      return kNoErrorSlot;
    }
    errors.push_back(std::move(message));
    // The slot is the index of the message just pushed, capped at kNoErrorSlot so a very long list
    // cannot wrap to a wrong index.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(errors.size() - 1, kNoErrorSlot));
  }

  void unscored(std::uint64_t candidate_id, std::uint32_t fold_id, WfoRowStatus status, std::string message) {
    WfoMetricRow row = new_default_metric_row(candidate_id, fold_id, 0, status);
    row.error_slot = record(std::move(message));
    rows.push_back(row);
  }
};

// Steps 3 to 9 of a task: the candidate's target window and the plan's mask windows.
std::expected<TaskInputs, std::string> copy_task_inputs(const TargetWfoPlan& plan, const PreparedWfoTargetBatch& batch,
                                                        std::size_t fold_index, std::size_t candidate_index) {
  // Picks the (fold slice, candidate) block. With rows 3, fold 2 and candidate 1, the block is 7
  // per-fold, or 1 when every fold shares slice 0.
  const std::uint64_t block = (batch.per_fold ? fold_index : 0) * batch.rows + candidate_index;
  if (fold_index >= plan.folds->size()) return std::unexpected(std::string(kTargetWfoFoldOutsidePlan));
  const std::uint64_t bars = target_wfo_plan_bars(plan);
  const std::uint64_t symbols = target_wfo_plan_symbols(plan);
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(bars, symbols, &cells)) return std::unexpected(std::string(kTargetWfoTargetOverflow));
  // The batch's grid must hold as many cells as the plan's bars times symbols, or the offsets
  // below would fall outside its block.
  if (batch.bars * batch.symbols != cells) return std::unexpected(std::string(kTargetWfoTargetsDiffer));
  const WfoFold& fold = (*plan.folds)[fold_index];
  // A block is (bar, symbol) row-major, so a fold's test bars map to whole runs of cells, and the
  // two masks share those offsets. With 4 symbols and test bars 10 to 15, cells 40 to 60 are
  // copied, 20 values each.
  const std::uint64_t first = fold.test_start * symbols;
  const std::uint64_t last = fold.test_end * symbols;
  const auto* values = batch.targets->data() + block * cells;
  TaskInputs inputs{std::vector<double>(values + first, values + last),
                    std::vector<std::uint8_t>(plan.tradable->data() + first, plan.tradable->data() + last),
                    std::vector<std::uint8_t>(plan.stale->data() + first, plan.stale->data() + last), 0};
  if (fold_index >= plan.fold_templates->size()) return std::unexpected(std::string(kTargetWfoTemplateOutsidePlan));
  const std::uint64_t vector_values =
      plan.qty_step->size() + plan.min_qty->size() + plan.min_notional->size() + plan.equity_fraction->size();
  // Ten bytes per window cell (an 8-byte target and one byte for each mask) plus 8 per value of
  // the four plan vectors: 20 cells and four vectors of 4 values give 200 + 128 = 328.
  inputs.bytes = domain::saturating_add(10 * (last - first), 8 * vector_values);
  return inputs;
}

// Steps 10 to 12: the request of the plan's route over the fold's template, run.
void run_task(const TargetWfoPlan& plan, OutputProfile profile, std::size_t fold_index, std::uint64_t candidate_id,
              TaskInputs inputs, BatchRecord& record) {
  const std::uint32_t fold_id = (*plan.folds)[fold_index].fold_id;
  const auto& fold_template = (*plan.fold_templates)[fold_index];
  auto direct = execution::new_direct_target_request(
      fold_template, std::move(inputs.targets), plan.target_kind, plan.timing, plan.invalid_target_policy,
      std::move(inputs.tradable), std::move(inputs.stale), *plan.qty_step, *plan.min_qty, *plan.min_notional,
      *plan.equity_fraction, profile);
  // A request that cannot be built returns here, before copy_bytes is charged, as
  // failed_before_run.
  if (!direct)
    return record.unscored(candidate_id, fold_id, WfoRowStatus::failed_before_run, std::move(direct.error().text));
  // The shared route's request is the direct one stamped with the admission policy, as its own
  // constructor builds it.
  auto inner = std::make_shared<const execution::TargetRequest>(std::move(*direct));
  std::expected<WfoMetricRow, std::string> row;
  // The plan's admission policy picks the route. Without a policy the request runs direct; with
  // one it runs shared-portfolio, under a fingerprint derived from the inner request's fingerprint
  // and the policy.
  if (!plan.admission_policy.has_value()) {
    auto run = execution::run_direct_target(*inner);
    if (run) {
      row = scored_metric_row(candidate_id, fold_id, engine::run_totals_of(run->output), run->command_count,
                              run->request_fingerprint, run->terminal_fingerprint);
    } else {
      row = std::unexpected(std::move(run.error().text));
    }
  } else {
    const execution::SharedPortfolioTargetRequest shared{
        inner, execution::compute_shared_portfolio_fingerprint(inner->fingerprint, *plan.admission_policy),
        *plan.admission_policy};
    auto run = execution::run_shared_portfolio_target(shared);
    if (run) {
      row = scored_metric_row(candidate_id, fold_id, engine::run_totals_of(run->output), run->command_count,
                              run->request_fingerprint, run->terminal_fingerprint);
    } else {
      row = std::unexpected(std::move(run.error().text));
    }
  }
  // Charged whether the run scored or failed.
  record.copy_bytes = domain::saturating_add(record.copy_bytes, inputs.bytes);
  if (!row) return record.unscored(candidate_id, fold_id, WfoRowStatus::run_failed, std::move(row.error()));
  record.rows.push_back(*row);
}

// A null selection takes every candidate; otherwise binary_search requires the selection to be
// sorted ascending, as the audit path provides.
bool selected(const std::vector<std::uint64_t>* selection, std::uint64_t candidate_id) {
  return selection == nullptr || std::ranges::binary_search(*selection, candidate_id);
}

WfoMetricMatrix run_target_wfo_folds(TargetWfoRuntime& runtime, const PreparedWfoTargetBatch& batch,
                                     OutputProfile profile, const std::vector<std::uint64_t>* selection) {
  const TargetWfoPlan& plan = *runtime.plan;
  BatchRecord record(plan.budgets.max_error_rows);
  // The deadline is fixed once and checked before each task, so a task already running finishes,
  // and every later task gets a not_run row.
  std::optional<platform::MonotonicInstant> deadline;
  if (plan.budgets.max_wall_time_ms.has_value()) {
    deadline = platform::monotonic_after_ms(platform::monotonic_now(), *plan.budgets.max_wall_time_ms);
  }
  const std::vector<std::uint64_t>& candidates = *batch.candidate_ids;
  for (std::size_t f = 0; f < plan.folds->size(); ++f) {
    const std::uint32_t fold_id = (*plan.folds)[f].fold_id;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const std::uint64_t candidate_id = candidates[c];
      if (!selected(selection, candidate_id)) continue;
      // Cancel is checked before the deadline, so a cancelled batch reports cancelled even past
      // its deadline. Skipped tasks still push a row, keeping one row for every (fold, selected
      // candidate) pair.
      if (runtime.cancel.load()) {
        record.rows.push_back(new_default_metric_row(candidate_id, fold_id, 0, WfoRowStatus::cancelled));
        continue;
      }
      if (deadline.has_value() && platform::monotonic_now() >= *deadline) {
        record.rows.push_back(new_default_metric_row(candidate_id, fold_id, 0, WfoRowStatus::not_run));
        continue;
      }
      auto inputs = copy_task_inputs(plan, batch, f, c);
      if (!inputs) {
        record.unscored(candidate_id, fold_id, WfoRowStatus::failed_before_run, std::move(inputs.error()));
        continue;
      }
      run_task(plan, profile, f, candidate_id, std::move(*inputs), record);
    }
  }
  // Rows were pushed fold-major; their final order is whatever sort_metric_rows imposes.
  sort_metric_rows(record.rows);
  std::uint64_t completed = 0;
  {
    // completed_tasks adds every row, cancelled and not_run included, and runs across all batches
    // of this runtime, so the matrix reports the running total after this batch.
    auto counters = runtime.counters.lock();
    domain::saturating_increment(profile == OutputProfile::audit ? counters->audit_batches : counters->score_batches);
    counters->completed_tasks = domain::saturating_add(counters->completed_tasks, record.rows.size());
    completed = counters->completed_tasks;
  }
  return WfoMetricMatrix{std::move(record.rows),
                         std::move(record.errors),
                         record.errors_dropped,
                         plan.fingerprint,
                         batch.intent_fingerprint,
                         profile == OutputProfile::audit,
                         1,
                         1,
                         {completed},
                         0,
                         record.copy_bytes,
                         batch.intent_ingest_bytes,
                         0,
                         0,
                         0};
}

}  // namespace

// The generation starts at 1, the counters at zero and all three flags clear; the counter guard
// carries the message for a poisoned lock.
TargetWfoRuntime::TargetWfoRuntime(std::shared_ptr<const TargetWfoPlan> frozen)
    : plan(std::move(frozen)),
      worker_generation(1),
      counters(kTargetWfoCounterLockPoisoned, TargetWfoCounters{0, 0, 0}),
      closed(false),
      active(false),
      cancel(false) {}

// Every check runs before the active flag is claimed, so a rejected batch never blocks another.
std::expected<WfoMetricMatrix, domain::Error> score_target_wfo_batch(TargetWfoRuntime& runtime,
                                                                     const PreparedWfoTargetBatch& batch,
                                                                     OutputProfile profile,
                                                                     const std::vector<std::uint64_t>* selection) {
  const TargetWfoPlan& plan = *runtime.plan;
  if (runtime.closed.load()) return std::unexpected(domain::value_error(kTargetWfoClosed));
  if (batch.bars != target_wfo_plan_bars(plan) || batch.symbols != target_wfo_plan_symbols(plan)) {
    return std::unexpected(domain::value_error(kTargetWfoBatchDimensions));
  }
  const std::uint64_t folds = plan.folds->size();
  if (batch.per_fold && batch.fold_count != folds) return std::unexpected(domain::value_error(kTargetWfoPerFoldCount));
  // With a selection, rows are folds times selection size, so an audit of 2 candidates over 5
  // folds is checked as 10 rows whatever the batch size.
  const std::uint64_t candidates = selection != nullptr ? selection->size() : batch.rows;
  std::uint64_t rows = 0;
  if (__builtin_mul_overflow(folds, candidates, &rows)) {
    return std::unexpected(domain::value_error(kTargetWfoRowCountOverflow));
  }
  if (rows > plan.budgets.max_metric_rows) return std::unexpected(domain::value_error(kTargetWfoRowBudget));
  if (profile == OutputProfile::audit && plan.budgets.max_audit_rows.has_value() &&
      rows > *plan.budgets.max_audit_rows) {
    return std::unexpected(domain::value_error(wfo_budget_exceeded_message("audit row")));
  }
  // The saturating add makes an oversized sum compare as the maximum instead of wrapping below the
  // budget.
  if (plan.budgets.max_native_memory_bytes.has_value() &&
      domain::saturating_add(target_wfo_market_bytes(plan), batch.intent_ingest_bytes) >
          *plan.budgets.max_native_memory_bytes) {
    return std::unexpected(domain::value_error(wfo_budget_exceeded_message("native memory")));
  }
  // The claim gives the flag back on every exit, an internal failure included, so no abnormal end
  // leaves the runtime refusing work for ever.
  const platform::ActiveFlagClaim claim{runtime.active};
  // A concurrent second batch fails here at once instead of waiting.
  if (!claim.held()) return std::unexpected(domain::value_error(kTargetWfoBatchActive));
  return run_target_wfo_folds(runtime, batch, profile, selection);
}

std::expected<WfoMetricMatrix, domain::Error> audit_target_wfo_batch(
    TargetWfoRuntime& runtime, const PreparedWfoTargetBatch& batch,
    std::span<const std::uint64_t> selected_candidate_ids, const Fingerprint256& expected_intent_fingerprint) {
  // An audit runs only on the exact batch the caller expects, compared byte for byte.
  if (expected_intent_fingerprint.bytes != batch.intent_fingerprint.bytes) {
    return std::unexpected(domain::value_error(kTargetWfoAuditFingerprint));
  }
  // Sorting and dropping repeats lets selected() binary-search and gives a repeated id only one
  // row per fold: {9, 4, 9} becomes {4, 9}.
  std::vector<std::uint64_t> selection(selected_candidate_ids.begin(), selected_candidate_ids.end());
  std::ranges::sort(selection);
  selection.erase(std::ranges::unique(selection).begin(), selection.end());
  if (selection.empty()) return std::unexpected(domain::value_error(kTargetWfoAuditEmpty));
  for (const std::uint64_t id : selection) {
    // Any id absent from the batch rejects the whole audit before any run starts.
    if (std::ranges::find(*batch.candidate_ids, id) == batch.candidate_ids->end()) {
      return std::unexpected(domain::value_error(kTargetWfoAuditUnknown));
    }
  }
  return score_target_wfo_batch(runtime, batch, OutputProfile::audit, &selection);
}

// The copy is taken while the counter lock is held.
TargetWfoCounters snapshot_target_wfo_counters(TargetWfoRuntime& runtime) { return *runtime.counters.lock(); }

std::expected<void, domain::Error> close_target_wfo_runtime(TargetWfoRuntime& runtime) {
  if (runtime.active.load()) return std::unexpected(domain::runtime_error(kTargetWfoCloseWhileActive));
  // Closing is one-way here: nothing in this code clears closed, and reset refuses a closed
  // runtime.
  runtime.closed.store(true);
  return {};
}

std::expected<void, domain::Error> reset_target_wfo_runtime(TargetWfoRuntime& runtime) {
  if (runtime.closed.load()) return std::unexpected(domain::runtime_error(kTargetWfoClosed));
  if (runtime.active.load()) return std::unexpected(domain::runtime_error(kTargetWfoResetWhileActive));
  // Clearing cancel lets the next batch run its tasks; the generation is bumped with each reset.
  runtime.cancel.store(false);
  runtime.worker_generation.fetch_add(1);
  return {};
}

}  // namespace corvane::batch
