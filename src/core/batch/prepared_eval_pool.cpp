#include "batch/prepared_eval_pool.hpp"

#include <system_error>
#include <utility>

#include "batch/prepared_eval_worker.hpp"
#include "domain/error.hpp"
#include "platform/thread.hpp"

namespace corvane::batch {

namespace {

void detach_all(std::vector<PreparedWorkerThread>& threads) {
  for (PreparedWorkerThread& worker : threads) {
    if (worker.thread.joinable()) worker.thread.detach();
  }
}

}  // namespace

PreparedEvaluationRuntime::PreparedEvaluationRuntime(std::uint64_t id, std::uint64_t worker_count,
                                                     std::uint64_t metric_rows, std::uint64_t error_rows)
    : worker_list(kPreparedWorkerLockPoisoned, {}),
      runtime_id(id),
      runtime_generation(1),
      workers(worker_count),
      max_metric_rows(metric_rows),
      max_error_rows(error_rows),
      job_sender(kPreparedSenderLockPoisoned, std::nullopt),
      native_entry_calls(0),
      failed_rows(0),
      worker_pool_creations(0),
      poison_recoveries(0),
      score_batches(0),
      active(false),
      canceled(false),
      closed(false),
      poisoned(false) {
  worker_list.lock()->reserve(worker_count);
}

std::expected<void, std::string> spawn_prepared_workers(const std::shared_ptr<PreparedEvaluationRuntime>& runtime) {
  auto [sender, receiver] = platform::make_channel<PreparedPoolMessage>();
  std::optional<PreparedJobSender> new_sender(std::move(sender));
  auto shared_receiver = std::make_shared<SharedPreparedReceiver>(kPreparedReceiverLockPoisoned, std::move(receiver));
  std::vector<PreparedWorkerThread> started;
  started.reserve(runtime->workers);
  for (std::uint64_t i = 0; i < runtime->workers; ++i) {
    auto terminated = std::make_shared<std::atomic<bool>>(false);
    auto thread = platform::start_thread(kPreparedWorkerThreadPrefix + std::to_string(i),
                                         [shared_receiver, runtime, terminated]() {
                                           try {
                                             prepared_worker_loop(shared_receiver, runtime);
                                           } catch (...) {
                                             terminated->store(true);
                                           }
                                         });
    if (!thread) {
      // Without a sending end the started workers find the channel closed and end on their own.
      detach_all(started);
      new_sender.reset();
      return std::unexpected(kPreparedWorkerStartFailed + thread.error());
    }
    started.push_back(PreparedWorkerThread{std::move(*thread), std::move(terminated)});
  }
  try {
    auto slot = runtime->job_sender.lock();
    *slot = std::move(new_sender);
  } catch (const domain::InternalFailure& failure) {
    detach_all(started);
    new_sender.reset();
    return std::unexpected(std::string(failure.what()));
  }
  std::vector<PreparedWorkerThread> replaced;
  try {
    auto list = runtime->worker_list.lock();
    replaced = std::exchange(*list, std::move(started));
  } catch (const domain::InternalFailure& failure) {
    // The new sender is installed, so these workers go on serving without a handle.
    detach_all(started);
    return std::unexpected(std::string(failure.what()));
  }
  detach_all(replaced);
  runtime->worker_pool_creations.fetch_add(1);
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
  std::vector<PreparedWorkerThread> threads;
  try {
    auto list = runtime.worker_list.lock();
    threads.swap(*list);
  } catch (const domain::InternalFailure& failure) {
    return std::unexpected(std::string(failure.what()));
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    PreparedWorkerThread& worker = threads[i];
    if (worker.thread.joinable()) {
      try {
        worker.thread.join();
      } catch (const std::system_error& failure) {
        detach_all(threads);
        throw domain::InternalFailure(failure.what());
      }
    }
    if (worker.terminated->load()) {
      detach_all(threads);
      return std::unexpected(std::string(kPreparedWorkerTerminated));
    }
  }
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
