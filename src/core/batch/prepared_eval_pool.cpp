#include "batch/prepared_eval_pool.hpp"

#include <utility>

#include "batch/prepared_eval_worker.hpp"
#include "domain/error.hpp"
#include "platform/forced_unwind.hpp"

namespace corvane::batch {

PreparedEvaluationRuntime::PreparedEvaluationRuntime(std::uint64_t id, std::uint64_t worker_count,
                                                     std::uint64_t metric_rows, std::uint64_t error_rows)
    : runtime_id(id),
      runtime_generation(1),
      workers(worker_count),
      max_metric_rows(metric_rows),
      max_error_rows(error_rows),
      native_entry_calls(0),
      failed_rows(0),
      worker_pool_creations(0),
      poison_recoveries(0),
      score_batches(0),
      active(false),
      canceled(false),
      closed(false),
      poisoned(false),
      worker_list(kPreparedWorkerLockPoisoned, PreparedWorkers{{}, std::make_shared<std::atomic<bool>>(false)}),
      job_sender(kPreparedSenderLockPoisoned, std::nullopt) {
  // Room for every worker before any starts: a count that cannot be had fails here, as out of memory.
  worker_list.lock()->threads.reserve(worker_count);
}

std::expected<void, std::string> spawn_prepared_workers(const std::shared_ptr<PreparedEvaluationRuntime>& runtime) {
  PreparedEvaluationRuntime& state = *runtime;
  // Declared before the channel, so that on every way out the sending end goes first, every started
  // worker finds the channel closed, and the group then joins them.
  PreparedWorkers started{{}, std::make_shared<std::atomic<bool>>(false)};
  auto [sender, receiver] = platform::make_channel<PreparedPoolMessage>();
  std::optional<PreparedJobSender> new_sender(std::move(sender));
  auto shared_receiver = std::make_shared<SharedPreparedReceiver>(kPreparedReceiverLockPoisoned, std::move(receiver));
  auto launched = started.threads.start_indexed(state.workers, kPreparedWorkerThreadPrefix,
                                                [&](std::uint64_t) -> std::function<void()> {
                                                  return [shared_receiver, &state, terminated = started.terminated]() {
                                                    try {
                                                      prepared_worker_loop(shared_receiver, state);
                                                    } catch (const platform::ForcedUnwind&) {
                                                      throw;
                                                    } catch (...) {
                                                      terminated->store(true);
                                                    }
                                                  };
                                                });
  if (!launched) {
    new_sender.reset();
    started.threads.join_all();
    return std::unexpected(kPreparedWorkerStartFailed + launched.error().text +
                           platform::workers_started_note(launched.error().started, state.workers));
  }
  PreparedWorkers replaced{{}, nullptr};
  try {
    // Both slots are taken before either changes, so the new workers are either all installed with
    // their sender or stopped and joined here. The worker lock is looked at before it is taken: a
    // failure while the sender lock is held would leave that lock unusable too.
    auto slot = state.job_sender.lock();
    if (state.worker_list.is_poisoned()) return std::unexpected(std::string(kPreparedWorkerLockPoisoned));
    auto list = state.worker_list.lock();
    *slot = std::move(new_sender);
    replaced = std::exchange(*list, std::move(started));
  } catch (const domain::InternalFailure& failure) {
    return std::unexpected(std::string(failure.what()));
  }
  // Workers of an earlier pool (none after a shutdown) lost their sender with the swap and end; they
  // are joined as `replaced` goes away.
  state.worker_pool_creations.fetch_add(1);
  return {};
}

std::expected<void, std::string> shutdown_prepared_workers(PreparedEvaluationRuntime& runtime) {
  std::optional<PreparedJobSender> sender;
  try {
    auto slot = runtime.job_sender.lock();
    sender.swap(*slot);
  } catch (const domain::InternalFailure& failure) {
    return std::unexpected(std::string(failure.what()));
  }
  if (sender.has_value()) {
    // Each worker ends on the first stop it takes; a surplus goes away with the channel.
    for (std::uint64_t i = 0; i < runtime.workers; ++i) sender->send(PreparedStopMessage{});
    sender.reset();
  }
  PreparedWorkers stopped{{}, nullptr};
  try {
    auto list = runtime.worker_list.lock();
    std::swap(stopped, *list);
  } catch (const domain::InternalFailure& failure) {
    // The stop messages are out, so the workers end; the runtime joins them as it goes away.
    return std::unexpected(std::string(failure.what()));
  }
  stopped.threads.join_all();
  if (stopped.terminated && stopped.terminated->load()) return std::unexpected(std::string(kPreparedWorkerTerminated));
  return {};
}

std::expected<void, std::string> restart_prepared_workers(const std::shared_ptr<PreparedEvaluationRuntime>& runtime) {
  auto stopped = shutdown_prepared_workers(*runtime);
  if (!stopped) return stopped;
  auto started = spawn_prepared_workers(runtime);
  if (!started) return started;
  runtime->poisoned.store(false);
  runtime->poison_recoveries.fetch_add(1);
  return {};
}

}  // namespace corvane::batch
