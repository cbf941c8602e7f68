/*
 * Coordinates one signal walk-forward score or audit batch over a worker pool. score_wfo_batch
 * runs every admission check first, then claims the pool's active flag, counts the batch and
 * orders the tasks costliest first. It gives one shared batch to every worker and collects rows
 * until each worker reports done. Tasks still queued afterwards become timed-out or cancelled
 * rows. The rows are sorted, kept errors are placed in row order and pool counters are copied into
 * the matrix. audit_wfo_batch checks the intent fingerprint and normalises the selection before
 * delegating under the audit profile.
 */
#include "batch/wfo_coordinator.hpp"

#include <algorithm>
#include <utility>

#include "domain/numeric.hpp"
#include "platform/active_flag.hpp"

namespace corvane::batch {

namespace {

using domain::saturating_add;

// No selection means every candidate; otherwise binary_search needs the selection ascending, which
// audit_wfo_batch ensures by sorting.
bool selected(const std::optional<WfoSelection>& selection, std::uint64_t id) {
  return !selection.has_value() || std::ranges::binary_search(*selection, id);
}

// Builds tasks fold-major, then sorts. A per-fold cube is indexed f * rows + c (3 rows, fold 2,
// candidate 1 gives index 7); otherwise each candidate has one cost for all folds.
std::vector<WfoTask> ordered_tasks(const WfoPlan& plan, const PreparedWfoSignalBatch& prepared,
                                   const std::optional<WfoSelection>& selection, std::uint64_t row_count) {
  const std::vector<std::uint64_t>& ids = *prepared.candidate_ids;
  std::vector<WfoTask> tasks;
  tasks.reserve(row_count);
  for (std::uint64_t f = 0; f < plan.folds->size(); ++f) {
    for (std::uint64_t c = 0; c < prepared.rows; ++c) {
      if (!selected(selection, ids[c])) continue;
      const std::uint64_t cost = (*prepared.activity_costs)[prepared.per_fold ? f * prepared.rows + c : c];
      tasks.push_back(WfoTask{c, f, cost});
    }
  }
  // Costliest first keeps every worker busy until the queue drains; ids and folds make it total.
  std::ranges::stable_sort(tasks, [&ids](const WfoTask& a, const WfoTask& b) {
    // Cost descending, then candidate id ascending, then fold ascending. At equal cost 5, (id 10,
    // fold 1) precedes (id 10, fold 2), which precedes (id 11, fold 0).
    if (a.cost != b.cost) return a.cost > b.cost;
    if (ids[a.candidate] != ids[b.candidate]) return ids[a.candidate] < ids[b.candidate];
    return a.fold < b.fold;
  });
  return tasks;
}

}  // namespace

WfoMetricRow new_timed_out_metric_row(std::uint64_t candidate_id, std::uint32_t fold_id, std::uint32_t scenario_id) {
  return new_default_metric_row(candidate_id, fold_id, scenario_id, WfoRowStatus::not_run);
}

WfoMetricRow new_cancelled_metric_row(std::uint64_t candidate_id, std::uint32_t fold_id, std::uint32_t scenario_id) {
  return new_default_metric_row(candidate_id, fold_id, scenario_id, WfoRowStatus::cancelled);
}

std::expected<std::vector<WfoMetricRow>, domain::Error> collect_wfo_responses(
    const platform::Receiver<WfoResponse>& responses, std::uint64_t worker_count, std::uint64_t expected_rows) {
  std::vector<WfoMetricRow> rows;
  rows.reserve(expected_rows);
  std::uint64_t done = 0;
  // The loop counts done messages rather than rows, so rows may arrive interleaved with them;
  // expected_rows only sizes the reservation.
  while (done < worker_count) {
    std::optional<WfoResponse> response = responses.recv();
    // An empty receive is taken as the channel having closed, and the rows gathered so far are
    // discarded.
    if (!response.has_value()) return std::unexpected(domain::value_error(kWfoResponseChannelClosed));
    if (const auto* finished = std::get_if<WfoWorkerDone>(&*response)) {
      if (finished->worker >= worker_count) return std::unexpected(domain::value_error(kWfoInvalidWorkerId));
      ++done;
      continue;
    }
    rows.push_back(std::get<WfoMetricRow>(*response));
  }
  return rows;
}

std::expected<WfoMetricMatrix, domain::Error> audit_wfo_batch(WfoWorkerPool& pool,
                                                              std::shared_ptr<const PreparedWfoSignalBatch> prepared,
                                                              std::span<const std::uint64_t> selected_ids,
                                                              const Fingerprint256& expected_intent_fingerprint) {
  // The fingerprint is checked before the selection is even built, so a batch with a different
  // intent is refused whatever ids are passed.
  if (prepared->intent_fingerprint != expected_intent_fingerprint) {
    return std::unexpected(domain::value_error(kWfoAuditFingerprintDiffers));
  }
  // Sorted and deduplicated: {7, 3, 7} becomes {3, 7}. Emptiness is tested after deduplication,
  // and each remaining id is looked up linearly in the prepared ids.
  WfoSelection selection(selected_ids.begin(), selected_ids.end());
  std::ranges::sort(selection);
  selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
  if (selection.empty()) return std::unexpected(domain::value_error(kWfoAuditNeedsCandidate));
  const std::vector<std::uint64_t>& ids = *prepared->candidate_ids;
  for (const std::uint64_t id : selection) {
    if (std::ranges::find(ids, id) == ids.end()) return std::unexpected(domain::value_error(kWfoAuditUnknownCandidate));
  }
  return score_wfo_batch(pool, std::move(prepared), execution::OutputProfile::audit, selection);
}

std::expected<WfoMetricMatrix, domain::Error> score_wfo_batch(WfoWorkerPool& pool,
                                                              std::shared_ptr<const PreparedWfoSignalBatch> prepared,
                                                              execution::OutputProfile profile,
                                                              const std::optional<WfoSelection>& selection) {
  const WfoPlan& plan = *pool.plan;
  const WfoBudgets& budgets = plan.budgets;
  const bool audit = profile == execution::OutputProfile::audit;

  // Admission: nothing is reserved or changed until every check has passed.
  if (pool.closed.load()) return std::unexpected(domain::value_error(kWfoRuntimeClosed));
  // All of these checks run before the active flag is claimed, so a refused batch leaves the pool
  // untouched.
  if (prepared->bars != wfo_plan_bars(plan)) return std::unexpected(domain::value_error(kWfoSignalBarsDiffer));
  const std::uint64_t fold_count = plan.folds->size();
  if (prepared->per_fold && prepared->fold_count != fold_count) {
    return std::unexpected(domain::value_error(kWfoFoldCubeMismatch));
  }
  // row_count is folds times candidates; 4 folds and 250 selected candidates give 1000 rows, which
  // the row budgets then bound.
  const std::uint64_t candidates = selection.has_value() ? selection->size() : prepared->rows;
  std::uint64_t row_count = 0;
  if (__builtin_mul_overflow(fold_count, candidates, &row_count)) {
    return std::unexpected(domain::value_error(kWfoRowCountOverflow));
  }
  if (row_count > budgets.max_metric_rows) return std::unexpected(domain::value_error(kWfoRowBudgetExceeded));
  if (audit && budgets.max_audit_rows.has_value() && row_count > *budgets.max_audit_rows) {
    return std::unexpected(domain::value_error(wfo_budget_exceeded_message("audit row")));
  }
  // The sum saturates, so a huge ingest size cannot wrap below the memory budget.
  if (budgets.max_native_memory_bytes.has_value() &&
      saturating_add(wfo_market_bytes(plan), prepared->intent_ingest_bytes) > *budgets.max_native_memory_bytes) {
    return std::unexpected(domain::value_error(wfo_budget_exceeded_message("native memory")));
  }
  const platform::ActiveFlagClaim claim(pool.batch_active);
  if (!claim.held()) return std::unexpected(domain::value_error(kWfoAlreadyActive));
  // A close may have finished between the first look and the claim; from here on none can start.
  if (pool.closed.load()) return std::unexpected(domain::value_error(kWfoRuntimeClosed));

  {
    // Counted once admission passes, before any task runs, so a batch that later fails to reach a
    // worker is still counted.
    auto counters = pool.counters->lock();
    domain::saturating_increment(audit ? counters->audit_batches : counters->score_batches);
  }

  std::vector<WfoTask> tasks = ordered_tasks(plan, *prepared, selection, row_count);
  const std::uint64_t worker_count = pool.workers.size();
  // With 3 tasks and 8 workers this is 3, yet all 8 get the command and collection waits for all 8
  // to report done.
  const std::uint64_t active_worker_count = std::min<std::uint64_t>(tasks.size(), worker_count);

  auto [sender, responses] = platform::make_channel<WfoResponse>();
  std::optional<platform::MonotonicInstant> deadline;
  if (budgets.max_wall_time_ms.has_value()) {
    // The deadline is taken from the monotonic clock before any command is sent.
    deadline = platform::monotonic_after_ms(platform::monotonic_now(), *budgets.max_wall_time_ms);
  }
  // The queue holds the tasks in sorted order; whatever is left in it after collection is turned
  // into rows below.
  auto queue = std::make_shared<WfoTaskQueue>(kWfoQueueLockPoisoned, std::deque<WfoTask>(tasks.begin(), tasks.end()));
  // The error table starts with nothing kept, zero dropped and the budget's max_error_rows as its
  // limit.
  auto errors =
      std::make_shared<WfoErrorTableLock>(kWfoErrorTableLockPoisoned, WfoErrorTable{{}, 0, budgets.max_error_rows});
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  {
    // Only the workers hold the batch, and with it the response channel's sending end: when the last
    // of them lets go, the receive below ends instead of waiting for ever.
    auto batch = std::make_shared<const WfoScoreBatch>(
        WfoScoreBatch{std::move(sender), deadline, prepared, queue, errors, profile, timed_out});
    for (const WfoWorkerHandle& worker : pool.workers) {
      // A worker that refuses the command ends the batch with a value error before any rows are
      // collected.
      if (!worker.commands.send(WfoScoreCommand{batch})) {
        return std::unexpected(domain::value_error(kWfoScoreUnavailable));
      }
    }
  }

  auto collected = collect_wfo_responses(responses, worker_count, row_count);
  if (!collected) return std::unexpected(std::move(collected.error()));
  std::vector<WfoMetricRow> rows = std::move(*collected);

  {
    auto left = queue->lock();
    // The flag is read once under the queue lock, so all leftover rows share one status, and each
    // gets scenario 0.
    const bool was_timed_out = timed_out->load();
    for (const WfoTask& task : *left) {
      const std::uint64_t id = (*prepared->candidate_ids)[task.candidate];
      const std::uint32_t fold_id = (*plan.folds)[task.fold].fold_id;
      rows.push_back(was_timed_out ? new_timed_out_metric_row(id, fold_id, 0)
                                   : new_cancelled_metric_row(id, fold_id, 0));
    }
    // Cleared so the queue is empty once the batch is returned.
    left->clear();
  }
  // Sorting makes the row order independent of which worker finished first.
  sort_metric_rows(rows);

  // Positional initialisation, so the order must follow WfoMetricMatrix's fields; the zeroed
  // counts are filled in below.
  WfoMetricMatrix matrix{{},
                         {},
                         0,
                         plan.fingerprint,
                         prepared->intent_fingerprint,
                         audit,
                         worker_count,
                         active_worker_count,
                         {},
                         0,
                         0,
                         prepared->intent_ingest_bytes,
                         0,
                         0,
                         0};
  std::vector<WfoRowMessage> kept;
  {
    auto table = errors->lock();
    kept = std::move(table->kept);
    matrix.errors_dropped = table->errors_dropped;
  }
  // Kept errors are ordered against the final sorted rows, so they must be matched after the sort.
  matrix.errors = errors_in_row_order(rows, std::move(kept));
  matrix.rows = std::move(rows);
  {
    // These counters span the pool's life, not this batch; the batch total adds score and audit
    // batches with saturation.
    auto counters = pool.counters->lock();
    matrix.worker_tasks = counters->worker_tasks;
    matrix.worker_pool_creations = counters->worker_pool_creations;
    matrix.worker_pool_batches = saturating_add(counters->score_batches, counters->audit_batches);
    matrix.poison_recoveries = counters->poison_recoveries;
  }
  return matrix;
}

}  // namespace corvane::batch
