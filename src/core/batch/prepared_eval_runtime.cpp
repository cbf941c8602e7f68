/*
 * Drives a runtime's lifecycle and its score calls over the shared state and pool.
 * new_prepared_runtime gives the state a fresh id and starts the workers, and
 * bind_prepared_request turns a request into a job stamped with that id and the current
 * generation. execute_prepared_score first checks the batch and claims the active flag. It then
 * validates and sorts the jobs, sends them down the pool's channel and collects one reply per job.
 * If a worker marked the pool poisoned, it restarts the pool before assembling the matrix. Reset
 * and close refuse while the active flag is held, and close and drop both set closed by exchange,
 * so the pool is shut down only once.
 */
#include "batch/prepared_eval_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <tuple>
#include <utility>

#include "domain/error.hpp"
#include "platform/active_flag.hpp"

namespace corvane::batch {

namespace {

// The only process-wide state of the runtimes: each constructed runtime takes the next id.
std::atomic<std::uint64_t> next_runtime_id{1};

// The generation is read once, so every job is compared with the same value. For each job the
// runtime id is checked before the generation, and the first mismatch decides the error.
std::expected<void, domain::Error> validate_jobs(const PreparedEvaluationRuntime& runtime,
                                                 const std::vector<PreparedJob>& jobs) {
  const std::uint64_t generation = runtime.runtime_generation.load();
  for (const PreparedJob& job : jobs) {
    if (job.runtime_id != runtime.runtime_id) return std::unexpected(domain::runtime_error(kPreparedOtherRuntime));
    if (job.runtime_generation != generation) {
      return std::unexpected(domain::runtime_error(kPreparedEarlierGeneration));
    }
  }
  return {};
}

// Copies the sender while holding the slot's lock, so the batch sends without holding that lock. A
// poisoned lock arrives as InternalFailure and becomes a runtime error.
std::expected<PreparedJobSender, domain::Error> clone_job_sender(PreparedEvaluationRuntime& runtime) {
  try {
    auto slot = runtime.job_sender.lock();
    // The slot is empty after a shutdown, which the caller reports as a closed runtime.
    if (!slot->has_value()) return std::unexpected(domain::runtime_error(kPreparedRuntimeClosed));
    return **slot;
  } catch (const domain::InternalFailure& failure) {
    return std::unexpected(domain::runtime_error(failure.what()));
  }
}

// Sends every job and gathers one row per job; the rows arrive in the order the workers finish.
std::expected<std::vector<PreparedEvaluationRow>, domain::Error> run_jobs_on_pool(PreparedEvaluationRuntime& runtime,
                                                                                  std::vector<PreparedJob> jobs) {
  auto job_sender = clone_job_sender(runtime);
  if (!job_sender) return std::unexpected(std::move(job_sender.error()));
  auto [reply_sender, replies] = platform::make_channel<PreparedEvaluationRow>();
  // The count is taken before the jobs are moved into messages.
  const std::size_t sent = jobs.size();
  {
    // The batch lets go of its own reply sender once every job is out, so the reply channel closes
    // when the last job has been answered or dropped.
    platform::Sender<PreparedEvaluationRow> batch_reply = std::move(reply_sender);
    for (PreparedJob& job : jobs) {
      // Each message carries its own copy of batch_reply. A failed send returns before
      // score_batches is counted; jobs already sent may still answer into a reply channel nobody
      // reads.
      if (!job_sender->send(PreparedJobMessage{batch_reply, std::move(job)})) {
        return std::unexpected(domain::runtime_error(kPreparedPoolUnavailable));
      }
    }
  }
  // Counted only after every job is out, so a batch refused at send time does not count.
  runtime.score_batches.fetch_add(1);
  std::vector<PreparedEvaluationRow> rows;
  rows.reserve(sent);
  // Stops at exactly one row per job sent. An empty recv means every reply sender went away before
  // all the rows arrived, for example when a worker ended without answering.
  while (rows.size() < sent) {
    std::optional<PreparedEvaluationRow> row = replies.recv();
    if (!row.has_value()) return std::unexpected(domain::runtime_error(kPreparedWorkerExited));
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

// For example, 12 and 10 give "runtime budget exceeded: 12 metric rows requested, limit=10".
std::string prepared_metric_budget_message(std::uint64_t requested, std::uint64_t limit) {
  return "runtime budget exceeded: " + std::to_string(requested) +
         " metric rows requested, limit=" + std::to_string(limit);
}

std::string prepared_recovery_failed_message(const std::string& restart_message) {
  return "prepared evaluation worker recovery failed; runtime closed: " + restart_message;
}

// The request is moved out of the optional, so the binding shares the payload rather than copying
// it. The generation read here is what validate_jobs later compares, so any reset after binding
// makes this binding fail at score time.
std::expected<PreparedEvaluationBinding, domain::Error> bind_prepared_request(const PreparedEvaluationRuntime& runtime,
                                                                              std::optional<PreparedRequest> request,
                                                                              std::string_view workload,
                                                                              const PreparedBindingKeys& keys) {
  if (runtime.closed.load()) return std::unexpected(domain::runtime_error(kPreparedRuntimeClosed));
  if (keys.estimated_cost == 0) return std::unexpected(domain::value_error(kPreparedCostMustBePositive));
  auto code = prepared_workload_of_name(workload);
  if (!code) return std::unexpected(std::move(code.error()));
  if (!request.has_value()) return std::unexpected(domain::value_error(kPreparedRequestNotCertified));
  auto admitted = admit_prepared_request(*code, *request);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // Computed once at bind time and carried by every job built from this binding. Rows that never
  // ran still carry it.
  std::string fingerprint = prepared_request_fingerprint(*request);
  return PreparedEvaluationBinding{std::move(*request), std::move(fingerprint), keys.candidate_id,
                                   keys.estimated_cost, runtime.runtime_id,     runtime.runtime_generation.load(),
                                   keys.fold_id,        keys.scenario_id,       *code};
}

PreparedRuntimeHandle::PreparedRuntimeHandle(std::shared_ptr<PreparedEvaluationRuntime> runtime)
    : state(std::move(runtime)) {}

// A handle built around no state has nothing to release.
PreparedRuntimeHandle::~PreparedRuntimeHandle() {
  if (!state) return;
  try {
    // Destructors are implicitly noexcept, so an exception escaping drop_prepared_runtime here
    // would terminate the process; the catch-all keeps that from happening.
    drop_prepared_runtime(*state);
  } catch (...) {
    // A failed join leaves the remaining workers detached; the release itself cannot fail.
  }
}

std::expected<std::unique_ptr<PreparedRuntimeHandle>, domain::Error> new_prepared_runtime(
    std::uint64_t workers, std::uint64_t max_metric_rows, std::uint64_t max_error_rows) {
  // A zero bound is refused before an id is taken. A later spawn failure, however, has already
  // used up its id.
  if (workers == 0 || max_metric_rows == 0 || max_error_rows == 0) {
    return std::unexpected(domain::value_error(kPreparedBoundsMustBePositive));
  }
  const std::uint64_t id = next_runtime_id.fetch_add(1);
  auto runtime = std::make_shared<PreparedEvaluationRuntime>(id, workers, max_metric_rows, max_error_rows);
  auto started = spawn_prepared_workers(runtime);
  // The spawn's message becomes a value error, and the local shared state is released on return.
  if (!started) return std::unexpected(domain::value_error(std::move(started.error())));
  return std::make_unique<PreparedRuntimeHandle>(std::move(runtime));
}

std::expected<PreparedEvaluationMatrix, domain::Error> execute_prepared_score(
    const std::shared_ptr<PreparedEvaluationRuntime>& runtime, std::vector<PreparedJob> jobs) {
  PreparedEvaluationRuntime& state = *runtime;
  if (state.closed.load()) return std::unexpected(domain::runtime_error(kPreparedRuntimeClosed));
  if (jobs.empty()) return std::unexpected(domain::value_error(kPreparedNoBindings));
  // One metric row per job, so the budget is the job count. For example, 5 jobs against
  // max_metric_rows 4 are refused before the active flag is claimed.
  if (jobs.size() > state.max_metric_rows) {
    return std::unexpected(domain::runtime_error(prepared_metric_budget_message(jobs.size(), state.max_metric_rows)));
  }
  // The claim gives the flag back however the batch leaves, so a released runtime can always stop its pool.
  const platform::ActiveFlagClaim batch{state.active};
  // A second concurrent call returns at once instead of waiting for the running batch.
  if (!batch.held()) return std::unexpected(domain::runtime_error(kPreparedBatchActive));

  // Validation runs while the flag is held, and reset refuses while the flag is set.
  auto valid = validate_jobs(state, jobs);
  if (!valid) return std::unexpected(std::move(valid.error()));
  order_prepared_jobs_for_dispatch(jobs);
  auto rows = run_jobs_on_pool(state, std::move(jobs));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The exchange clears the flag, so one poisoning causes one restart. The restart runs after
  // every row is in, so no job of this batch is lost to it. If the restart fails, the runtime is
  // closed and the rows gathered are dropped.
  if (state.poisoned.exchange(false)) {
    auto restarted = restart_prepared_workers(runtime);
    if (!restarted) {
      state.closed.store(true);
      return std::unexpected(domain::runtime_error(prepared_recovery_failed_message(restarted.error())));
    }
  }
  AssembledPreparedMatrix assembled = assemble_prepared_matrix(std::move(*rows), state.max_error_rows);
  // failed_rows accumulates across batches by the count the assembly reports.
  state.failed_rows.fetch_add(assembled.failed_rows);
  return std::move(assembled.matrix);
}

// The comparator is a strict order: cost descending, then candidate, fold and scenario ascending.
// For example, A (cost 5, candidate 2), B (cost 9, candidate 7) and C (cost 5, candidate 1)
// dispatch as B, C, A.
void order_prepared_jobs_for_dispatch(std::vector<PreparedJob>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const PreparedJob& a, const PreparedJob& b) {
    if (a.estimated_cost != b.estimated_cost) return a.estimated_cost > b.estimated_cost;
    return std::tie(a.candidate_id, a.fold_id, a.scenario_id) < std::tie(b.candidate_id, b.fold_id, b.scenario_id);
  });
}

// Only sets the flag. Workers read it before each job, so a job already running finishes normally
// while later ones answer cancelled. The generation is not changed.
void cancel_prepared_runtime(PreparedEvaluationRuntime& runtime) { runtime.canceled.store(true); }

// Bumping the generation invalidates every binding made before this point; the pool itself is left
// untouched.
std::expected<void, domain::Error> reset_prepared_runtime(PreparedEvaluationRuntime& runtime) {
  if (runtime.closed.load()) return std::unexpected(domain::runtime_error(kPreparedRuntimeClosed));
  if (runtime.active.load()) return std::unexpected(domain::runtime_error(kPreparedResetWhileActive));
  runtime.canceled.store(false);
  runtime.runtime_generation.fetch_add(1);
  return {};
}

// The active check comes before the exchange, so a close refused while active leaves the runtime
// open. Once closed is set, it stays set even if the shutdown fails.
std::expected<void, domain::Error> close_prepared_runtime(PreparedEvaluationRuntime& runtime) {
  if (runtime.active.load()) return std::unexpected(domain::runtime_error(kPreparedCloseWhileActive));
  if (runtime.closed.exchange(true)) return {};
  auto stopped = shutdown_prepared_workers(runtime);
  if (!stopped) return std::unexpected(domain::runtime_error(std::move(stopped.error())));
  return {};
}

void drop_prepared_runtime(PreparedEvaluationRuntime& runtime) {
  // A batch still running keeps its pool: the workers hold the state and go on waiting.
  if (runtime.active.load()) return;
  // The exchange makes a runtime that is already closed skip a second shutdown.
  if (runtime.closed.exchange(true)) return;
  auto ignored = shutdown_prepared_workers(runtime);
  (void)ignored;
}

// The active flag is reported as a batch count of 0 or 1. The values are read independently of one
// another, so they need not agree as a single snapshot.
PreparedRuntimeDiagnostics prepared_runtime_diagnostics(const PreparedEvaluationRuntime& runtime) {
  return PreparedRuntimeDiagnostics{kPreparedRuntimeName,
                                    runtime.runtime_id,
                                    runtime.runtime_generation.load(),
                                    runtime.workers,
                                    runtime.closed.load(),
                                    runtime.active.load() ? 1u : 0u,
                                    runtime.worker_pool_creations.load(),
                                    runtime.score_batches.load(),
                                    runtime.native_entry_calls.load(),
                                    runtime.failed_rows.load(),
                                    runtime.poisoned.load(),
                                    runtime.poison_recoveries.load(),
                                    runtime.canceled.load()};
}

}  // namespace corvane::batch
