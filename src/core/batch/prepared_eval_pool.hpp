#pragma once

// The shared state of one prepared-evaluation runtime and its worker pool. One job channel feeds
// every worker; its receiving end is shared behind a mutex so that one worker at a time waits on it.
// The runtime holds the sending end and the worker threads, and joins them on shutdown or, at the
// latest, when it goes away. A worker refers to the runtime without owning it, so the runtime always
// goes away on a thread that is not one of its workers. Nothing here touches Python.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "batch/prepared_eval_matrix.hpp"
#include "batch/prepared_eval_request.hpp"
#include "platform/channel.hpp"
#include "platform/poison_mutex.hpp"
#include "platform/worker_group.hpp"

namespace corvane::batch {

inline constexpr const char* kPreparedWorkerLockPoisoned = "prepared runtime worker lock poisoned";
inline constexpr const char* kPreparedSenderLockPoisoned = "prepared runtime sender lock poisoned";
inline constexpr const char* kPreparedReceiverLockPoisoned = "prepared runtime receiver lock poisoned";
inline constexpr const char* kPreparedWorkerThreadPrefix = "corvane-prepared-eval-";
inline constexpr const char* kPreparedWorkerStartFailed = "failed to create prepared evaluation worker: ";
inline constexpr const char* kPreparedWorkerTerminated = "prepared evaluation worker terminated unexpectedly";

// What one binding becomes inside a score call.
struct PreparedJob {
  PreparedRequest request;
  std::string request_fingerprint;
  std::uint64_t candidate_id;
  std::uint64_t estimated_cost;
  std::uint64_t runtime_id;
  std::uint64_t runtime_generation;
  std::uint32_t fold_id;
  std::uint32_t scenario_id;
  PreparedWorkload workload;
};

struct PreparedJobMessage {
  platform::Sender<PreparedEvaluationRow> reply;
  PreparedJob job;
};
struct PreparedStopMessage {};

using PreparedPoolMessage = std::variant<PreparedJobMessage, PreparedStopMessage>;

using PreparedJobSender = platform::Sender<PreparedPoolMessage>;
using SharedPreparedReceiver = platform::PoisonMutex<platform::Receiver<PreparedPoolMessage>>;

// The running workers of one pool: their threads, and a flag any of them sets when its loop ended by an
// uncaught failure.
struct PreparedWorkers {
  platform::WorkerGroup threads;
  std::shared_ptr<std::atomic<bool>> terminated;
};

struct PreparedEvaluationRuntime {
  PreparedEvaluationRuntime(std::uint64_t id, std::uint64_t worker_count, std::uint64_t metric_rows,
                            std::uint64_t error_rows);

  std::uint64_t runtime_id;
  std::atomic<std::uint64_t> runtime_generation;
  std::uint64_t workers;
  std::uint64_t max_metric_rows;
  std::uint64_t max_error_rows;
  std::atomic<std::uint64_t> native_entry_calls;
  std::atomic<std::uint64_t> failed_rows;
  std::atomic<std::uint64_t> worker_pool_creations;
  std::atomic<std::uint64_t> poison_recoveries;
  std::atomic<std::uint64_t> score_batches;
  std::atomic<bool> active;
  std::atomic<bool> canceled;
  std::atomic<bool> closed;
  std::atomic<bool> poisoned;
  // Declared last, so that a runtime going away with its pool still running (its locks unusable, say)
  // first drops the job sender, which ends every worker, then joins the workers, and only then the
  // state they read.
  platform::PoisonMutex<PreparedWorkers> worker_list;
  platform::PoisonMutex<std::optional<PreparedJobSender>> job_sender;
};

// Starts `workers` named threads on a new job channel and installs its sender and their handles. When
// the system refuses a thread, the workers already started are stopped and joined and the message names
// how many had started.
std::expected<void, std::string> spawn_prepared_workers(const std::shared_ptr<PreparedEvaluationRuntime>& runtime);

// Stops and joins the running workers, leaving the sender slot and the worker list empty.
std::expected<void, std::string> shutdown_prepared_workers(PreparedEvaluationRuntime& runtime);

// A shutdown, then a spawn; on success clears `poisoned` and counts the recovery.
std::expected<void, std::string> restart_prepared_workers(const std::shared_ptr<PreparedEvaluationRuntime>& runtime);

}  // namespace corvane::batch
