#include "batch/wfo_pool.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "domain/numeric.hpp"
#include "execution/request.hpp"
#include "platform/active_flag.hpp"
#include "platform/forced_unwind.hpp"
#include "platform/worker_group.hpp"

namespace corvane::batch {

namespace {

using domain::saturating_increment;

// What one worker thread owns.
struct WfoWorker {
  std::uint64_t index;
  std::shared_ptr<const WfoPlan> plan;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<WfoCounterLock> counters;
  std::vector<execution::ExecutionRunner> runners;
};

void rebuild_worker_runners(WfoWorker& worker) {
  auto rebuilt = rebuild_fold_sessions(*worker.plan->fold_contexts);
  if (rebuilt) {
    worker.runners = std::move(*rebuilt);
  } else {
    worker.runners.clear();
  }
}

WfoMetricRow failed_row(WfoMetricRow row, WfoRowStatus status, const WfoScoreBatch& batch, std::string message) {
  row.status = status;
  record_wfo_error(batch, metric_row_key(row), std::move(message));
  return row;
}

// Binds the candidate's signals to the fold, checks the per-task budgets, builds the request and
// runs it on the fold's runner; every outcome is a row.
WfoMetricRow run_wfo_task(WfoWorker& worker, const WfoScoreBatch& batch, const WfoTask& task) {
  const WfoPlan& plan = *worker.plan;
  const PreparedWfoSignalBatch& prepared = *batch.prepared;
  const WfoFold& fold = plan.folds->at(task.fold);
  WfoMetricRow row =
      new_default_metric_row(prepared.candidate_ids->at(task.candidate), fold.fold_id, 0, WfoRowStatus::completed);

  const std::uint64_t signal_row = prepared.per_fold ? task.fold * prepared.rows + task.candidate : task.candidate;
  const std::span<const double> slice =
      std::span<const double>(*prepared.signals)
          .subspan(signal_row * prepared.bars + fold.test_start, fold.test_end - fold.test_start);
  std::optional<std::span<const double>> parameters;
  if (prepared.parameters) {
    parameters =
        std::span<const double>(*prepared.parameters).subspan(task.candidate * kWfoParameterWidth, kWfoParameterWidth);
  }
  const ScenarioBatchContext& context = plan.fold_contexts->at(task.fold);
  auto tape = bind_scenario_signals(context, ScenarioSpec{slice, parameters, 0});
  if (!tape) return failed_row(row, WfoRowStatus::failed_before_run, batch, std::move(tape.error().text));

  // The tape's command count bounds its orders, active orders and fills alike.
  const std::uint64_t commands = tape->commands.size();
  const WfoBudgets& budgets = plan.budgets;
  for (const std::optional<std::uint64_t>& limit :
       {budgets.max_commands, budgets.max_orders, budgets.max_active_orders, budgets.max_fills}) {
    if (limit.has_value() && *limit < commands) {
      row.status = WfoRowStatus::not_run;
      return row;
    }
  }
  auto request = execution::build_execution_request(context.execution_template, batch.profile,
                                                    execution::CommandTapeWorkload{std::move(*tape)});
  if (!request) return failed_row(row, WfoRowStatus::failed_before_run, batch, std::move(request.error().text));
  if (task.fold >= worker.runners.size()) {
    return failed_row(row, WfoRowStatus::run_failed, batch, kWfoNoFoldSession);
  }
  auto run = execution::run_typed_request(worker.runners[task.fold], *request);
  if (!run) return failed_row(row, WfoRowStatus::run_failed, batch, std::move(run.error().text));
  return scored_metric_row(row.candidate_id, row.fold_id, engine::run_totals_of(run->output), commands,
                           run->header.request_fingerprint, run->header.terminal_fingerprint);
}

// A failure inside a task leaves the worker's runners in an unknown state: they are rebuilt and the
// task is reported as failed. A failure of the recovery itself ends the worker.
WfoMetricRow run_guarded_wfo_task(WfoWorker& worker, const WfoScoreBatch& batch, const WfoTask& task) {
  try {
    return run_wfo_task(worker, batch, task);
  } catch (const platform::ForcedUnwind&) {
    throw;
  } catch (...) {
  }
  rebuild_worker_runners(worker);
  const WfoMetricRow row =
      new_default_metric_row(batch.prepared->candidate_ids->at(task.candidate),
                             worker.plan->folds->at(task.fold).fold_id, 0, WfoRowStatus::run_failed);
  record_wfo_error(batch, metric_row_key(row), kWfoPanicRecovered);
  saturating_increment(worker.counters->lock()->poison_recoveries);
  return row;
}

void run_worker_batch(WfoWorker& worker, const WfoScoreBatch& batch) {
  // The cancel flag is polled when the batch is taken up and after every row; the deadline before
  // every pop. A popped task always runs to its row.
  if (!worker.cancel->load()) {
    while (true) {
      if (batch.deadline.has_value() && platform::monotonic_now() >= *batch.deadline) {
        batch.timed_out->store(true);
        break;
      }
      std::optional<WfoTask> task;
      {
        auto queue = batch.queue->lock();
        if (queue->empty()) break;
        task = queue->front();
        queue->pop_front();
      }
      const WfoMetricRow row = run_guarded_wfo_task(worker, batch, *task);
      {
        auto counters = worker.counters->lock();
        saturating_increment(counters->completed_tasks);
        if (worker.index < counters->worker_tasks.size()) saturating_increment(counters->worker_tasks[worker.index]);
      }
      batch.responses.send(row);
      if (worker.cancel->load()) break;
    }
  }
  if (worker.cancel->load()) saturating_increment(worker.counters->lock()->canceled_tasks);
  batch.responses.send(WfoWorkerDone{worker.index});
}

}  // namespace

WfoWorkerPool::~WfoWorkerPool() { join_wfo_workers(*this); }

std::expected<std::vector<execution::ExecutionRunner>, domain::Error> rebuild_fold_sessions(
    const std::vector<ScenarioBatchContext>& fold_contexts) {
  std::vector<execution::ExecutionRunner> runners;
  runners.reserve(fold_contexts.size());
  for (const ScenarioBatchContext& context : fold_contexts) {
    auto runner = execution::rebuild_execution_runner(context.execution_template, 0);
    if (!runner) return std::unexpected(std::move(runner.error()));
    runners.push_back(std::move(*runner));
  }
  return runners;
}

void record_wfo_error(const WfoScoreBatch& batch, WfoRowKey row, std::string message) {
  // A max-heap on the row: its front is the kept message latest in row order.
  auto table = batch.errors->lock();
  std::vector<WfoRowMessage>& kept = table->kept;
  if (kept.size() < table->limit) {
    kept.push_back(WfoRowMessage{row, std::move(message)});
    std::ranges::push_heap(kept, {}, &WfoRowMessage::row);
    return;
  }
  saturating_increment(table->errors_dropped);
  if (kept.empty() || !(row < kept.front().row)) return;
  std::ranges::pop_heap(kept, {}, &WfoRowMessage::row);
  kept.back() = WfoRowMessage{row, std::move(message)};
  std::ranges::push_heap(kept, {}, &WfoRowMessage::row);
}

void wfo_worker_loop(std::uint64_t index, std::shared_ptr<const WfoPlan> plan, platform::Receiver<WfoCommand> commands,
                     std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<WfoCounterLock> counters) {
  auto runners = rebuild_fold_sessions(*plan->fold_contexts);
  if (!runners) return;
  WfoWorker worker{index, std::move(plan), std::move(cancel), std::move(counters), std::move(*runners)};
  while (true) {
    std::optional<WfoCommand> command = commands.recv();
    if (!command.has_value() || std::holds_alternative<WfoShutdownCommand>(*command)) return;
    if (auto* reset = std::get_if<WfoResetCommand>(&*command)) {
      rebuild_worker_runners(worker);
      if (worker.runners.size() == worker.plan->fold_contexts->size()) {
        reset->reply.send(WfoResetReply{});
      } else {
        reset->reply.send(std::unexpected(domain::runtime_error(kWfoRebuildFailed)));
      }
      continue;
    }
    auto& score = std::get<WfoScoreCommand>(*command);
    try {
      run_worker_batch(worker, *score.batch);
    } catch (const platform::ForcedUnwind&) {
      throw;
    } catch (...) {
      // The worker is ending: it stops taking commands before it lets go of the batch, so whoever
      // learns that the batch's channel closed also finds this worker unavailable.
      {
        platform::Receiver<WfoCommand> closed = std::move(commands);
      }
      throw;
    }
  }
}

std::expected<std::unique_ptr<WfoWorkerPool>, domain::Error> spawn_wfo_worker_pool(
    std::shared_ptr<const WfoPlan> plan) {
  const std::uint64_t workers = plan->budgets.workers;
  // Room for every worker before the pool exists and any thread starts: a count that cannot be had
  // fails here, as out of memory.
  std::vector<std::uint64_t> worker_tasks;
  platform::reserve_storage(worker_tasks, workers);
  worker_tasks.resize(static_cast<std::size_t>(workers), 0);
  std::vector<WfoWorkerHandle> handles;
  platform::reserve_storage(handles, workers);
  auto pool = std::make_unique<WfoWorkerPool>();
  pool->workers = std::move(handles);
  pool->plan = plan;
  pool->cancel = std::make_shared<std::atomic<bool>>(false);
  pool->counters =
      std::make_shared<WfoCounterLock>(kWfoCounterLockPoisoned, WfoCounters{std::move(worker_tasks), 1, 0, 0, 0, 0, 0});
  pool->worker_generation.store(1);
  pool->closed.store(false);
  pool->batch_active.store(false);
  for (std::uint64_t i = 0; i < workers; ++i) {
    auto [sender, receiver] = platform::make_channel<WfoCommand>();
    auto panicked = std::make_shared<std::atomic<bool>>(false);
    auto thread = platform::start_thread(
        kWfoWorkerThreadPrefix + std::to_string(i),
        [i, plan, receiver, cancel = pool->cancel, counters = pool->counters, panicked]() mutable {
          try {
            // The loop holds the only receiving end, so sends fail as soon as it ends.
            wfo_worker_loop(i, std::move(plan), std::move(receiver), std::move(cancel), std::move(counters));
          } catch (const platform::ForcedUnwind&) {
            throw;
          } catch (...) {
            panicked->store(true);
          }
        });
    // The pool goes away with the workers already started; releasing it shuts them down and joins them.
    if (!thread)
      return std::unexpected(
          domain::runtime_error(kWfoWorkerStartFailed + thread.error() + platform::workers_started_note(i, workers)));
    pool->workers.push_back(WfoWorkerHandle{
        std::move(sender), std::make_unique<platform::PoisonMutex<std::optional<WfoWorkerThread>>>(
                               kWfoJoinLockPoisoned, WfoWorkerThread{std::move(*thread), std::move(panicked)})});
  }
  return pool;
}

std::expected<void, domain::Error> await_wfo_reset_replies(const platform::Receiver<WfoResetReply>& replies,
                                                           std::uint64_t workers) {
  for (std::uint64_t i = 0; i < workers; ++i) {
    std::optional<WfoResetReply> reply = replies.recv();
    if (!reply.has_value()) return std::unexpected(domain::runtime_error(kWfoResetResponseUnavailable));
    if (!reply->has_value()) return std::unexpected(std::move(reply->error()));
  }
  return {};
}

std::expected<void, domain::Error> reset_wfo_runtime(WfoWorkerPool& pool) {
  // Held for the whole reset, so no batch can start while the workers rebuild.
  const platform::ActiveFlagClaim claim(pool.batch_active);
  if (!claim.held()) return std::unexpected(domain::runtime_error(kWfoBatchActive));
  if (pool.closed.load()) return std::unexpected(domain::runtime_error(kWfoRuntimeClosed));
  pool.cancel->store(false);
  auto [sender, replies] = platform::make_channel<WfoResetReply>();
  {
    // The reset holds no sending end while it waits, so a worker that ends without replying closes
    // the channel instead of leaving the wait without end.
    platform::Sender<WfoResetReply> reply = std::move(sender);
    for (const WfoWorkerHandle& worker : pool.workers) {
      if (!worker.commands.send(WfoResetCommand{reply})) {
        return std::unexpected(domain::runtime_error(kWfoResetUnavailable));
      }
    }
  }
  auto replied = await_wfo_reset_replies(replies, pool.workers.size());
  if (!replied) return replied;
  pool.worker_generation.fetch_add(1);
  return {};
}

namespace {

// Takes the worker's thread out of its join lock and waits for it; true when it ended by a panic. A
// wait that fails is an internal failure, and the thread goes back into its join lock, which is then
// unusable: the handle waits for it once more as it goes away.
bool join_wfo_worker(WfoWorkerHandle& worker) {
  auto slot = worker.join->lock();
  if (!slot->has_value()) return false;
  (*slot)->thread.join();
  std::optional<WfoWorkerThread> taken;
  taken.swap(*slot);
  return taken->panicked->load();
}

// Waits for every worker, also after one of them failed or its join lock is unusable; true when any
// worker ended by a panic. Shutdown has already been sent to all of them.
bool join_every_wfo_worker(WfoWorkerPool& pool) {
  bool panicked = false;
  for (WfoWorkerHandle& worker : pool.workers) {
    try {
      panicked = join_wfo_worker(worker) || panicked;
    } catch (const domain::InternalFailure&) {
      // An unusable join lock still holds its thread, which joins as the handle goes away.
      panicked = true;
    }
  }
  return panicked;
}

void shut_down_workers(WfoWorkerPool& pool) {
  // A pool whose start failed part-way may have no cancel flag yet (and then no worker).
  if (pool.cancel) pool.cancel->store(true);
  for (const WfoWorkerHandle& worker : pool.workers) worker.commands.send(WfoShutdownCommand{});
}

}  // namespace

std::expected<void, domain::Error> close_wfo_runtime(WfoWorkerPool& pool) {
  // Held for the whole close, so no batch or reset can reach the workers while they shut down.
  const platform::ActiveFlagClaim claim(pool.batch_active);
  if (!claim.held()) return std::unexpected(domain::runtime_error(kWfoBatchActive));
  if (pool.closed.exchange(true)) return {};
  shut_down_workers(pool);
  if (join_every_wfo_worker(pool)) return std::unexpected(domain::runtime_error(kWfoWorkerPanickedClosing));
  return {};
}

void join_wfo_workers(WfoWorkerPool& pool) {
  if (pool.closed.exchange(true)) return;
  shut_down_workers(pool);
  join_every_wfo_worker(pool);
}

WfoCounters wfo_counters_snapshot(const WfoWorkerPool& pool) { return *pool.counters->lock(); }

}  // namespace corvane::batch
