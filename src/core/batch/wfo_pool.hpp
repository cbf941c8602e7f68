#pragma once

// The persistent walk-forward worker pool of one runtime. Each worker keeps one execution runner per
// fold of the plan for its whole life, pulls (candidate, fold) tasks of the current batch from a
// shared queue, turns each into exactly one metric row and reports when it has no more to give.
// Nothing on a worker touches Python.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "batch/ir_scenarios.hpp"
#include "batch/prepared_wfo_batch.hpp"
#include "batch/wfo_metric_matrix.hpp"
#include "batch/wfo_plan.hpp"
#include "domain/error.hpp"
#include "execution/output_profile.hpp"
#include "execution/runner.hpp"
#include "platform/channel.hpp"
#include "platform/monotonic_clock.hpp"
#include "platform/poison_mutex.hpp"
#include "platform/thread.hpp"

namespace corvane::batch {

inline constexpr const char* kWfoQueueLockPoisoned = "native WFO queue lock poisoned";
inline constexpr const char* kWfoErrorTableLockPoisoned = "native WFO error table lock poisoned";
inline constexpr const char* kWfoCounterLockPoisoned = "native WFO counter lock poisoned";
inline constexpr const char* kWfoJoinLockPoisoned = "native WFO join lock poisoned";

inline constexpr const char* kWfoWorkerThreadPrefix = "corvane-wfo-";
inline constexpr const char* kWfoWorkerStartFailed = "failed to start native WFO worker: ";
inline constexpr const char* kWfoBatchActive = "native WFO runtime cannot reset/close while a score batch is active";
inline constexpr const char* kWfoRuntimeClosed = "native WFO runtime is closed";
inline constexpr const char* kWfoResetUnavailable = "native WFO worker is unavailable during reset";
inline constexpr const char* kWfoResetResponseUnavailable = "native WFO worker reset response is unavailable";
inline constexpr const char* kWfoRebuildFailed = "native WFO worker could not rebuild fold sessions";
inline constexpr const char* kWfoWorkerPanickedClosing = "native WFO worker panicked while closing";
inline constexpr const char* kWfoNoFoldSession = "native WFO worker has no fold session";
inline constexpr const char* kWfoPanicRecovered = "native WFO worker panic recovered with fresh sessions";

// Running totals of the pool's life; every increment saturates.
struct WfoCounters {
  std::vector<std::uint64_t> worker_tasks;
  std::uint64_t worker_pool_creations;
  std::uint64_t score_batches;
  std::uint64_t audit_batches;
  std::uint64_t completed_tasks;
  std::uint64_t canceled_tasks;
  std::uint64_t poison_recoveries;
};

struct WfoTask {
  std::uint64_t candidate;  // position in the prepared batch
  std::uint64_t fold;       // position in the plan's folds
  std::uint64_t cost;
};

// The messages of the failing rows that come first in the matrix's row order, at most `limit` of
// them, whatever order the workers record them in: `kept` is a heap whose front is the last of them in
// row order, which a failure earlier in row order displaces once the table is full. `errors_dropped`
// counts the failing rows whose message is not kept.
struct WfoErrorTable {
  std::vector<WfoRowMessage> kept;
  std::uint64_t errors_dropped;
  std::uint64_t limit;
};

// A worker that will send nothing more for the batch.
struct WfoWorkerDone {
  std::uint64_t worker;
};

using WfoResponse = std::variant<WfoMetricRow, WfoWorkerDone>;

using WfoTaskQueue = platform::PoisonMutex<std::deque<WfoTask>>;
using WfoErrorTableLock = platform::PoisonMutex<WfoErrorTable>;

// One score or audit batch, shared by the coordinator and every worker. The queue, error table and
// timed-out flag are held by their own references so the coordinator can read them while holding
// no sending end of the response channel: once every worker has let go of the batch, its receive
// learns that nothing more can arrive.
struct WfoScoreBatch {
  platform::Sender<WfoResponse> responses;
  std::optional<platform::MonotonicInstant> deadline;
  std::shared_ptr<const PreparedWfoSignalBatch> prepared;
  std::shared_ptr<WfoTaskQueue> queue;
  std::shared_ptr<WfoErrorTableLock> errors;
  execution::OutputProfile profile;
  std::shared_ptr<std::atomic<bool>> timed_out;
};

using WfoResetReply = std::expected<void, domain::Error>;

struct WfoScoreCommand {
  std::shared_ptr<const WfoScoreBatch> batch;
};
struct WfoResetCommand {
  platform::Sender<WfoResetReply> reply;
};
struct WfoShutdownCommand {};

using WfoCommand = std::variant<WfoScoreCommand, WfoResetCommand, WfoShutdownCommand>;

// A started worker thread, joined by the pool; `panicked` is set when its loop ended by an exception.
struct WfoWorkerThread {
  platform::WorkerThread thread;
  std::shared_ptr<std::atomic<bool>> panicked;
};

struct WfoWorkerHandle {
  platform::Sender<WfoCommand> commands;
  // Taken when the worker is joined, so each worker is joined at most once.
  std::unique_ptr<platform::PoisonMutex<std::optional<WfoWorkerThread>>> join;
};

using WfoCounterLock = platform::PoisonMutex<WfoCounters>;

struct WfoWorkerPool {
  // Releasing a pool shuts down and joins its workers (join_wfo_workers).
  ~WfoWorkerPool();

  std::vector<WfoWorkerHandle> workers;
  std::shared_ptr<const WfoPlan> plan;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<WfoCounterLock> counters;
  std::atomic<std::uint64_t> worker_generation;
  std::atomic<bool> closed;
  std::atomic<bool> batch_active;
};

// Starts one named worker per `workers` budget. The pool is pinned in memory (it holds atomics);
// release it with join_wfo_workers. Storage for a count that cannot be had is std::bad_alloc, before any
// thread starts. When the system refuses a thread, the workers already started are stopped and joined
// and the message names how many had started.
std::expected<std::unique_ptr<WfoWorkerPool>, domain::Error> spawn_wfo_worker_pool(std::shared_ptr<const WfoPlan> plan);

// The body of worker `index`; returns when its channel closes or it is told to shut down.
void wfo_worker_loop(std::uint64_t index, std::shared_ptr<const WfoPlan> plan, platform::Receiver<WfoCommand> commands,
                     std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<WfoCounterLock> counters);

// One runner per fold context, in order, or the first error of the execution layer.
std::expected<std::vector<execution::ExecutionRunner>, domain::Error> rebuild_fold_sessions(
    const std::vector<ScenarioBatchContext>& fold_contexts);

// Offers the failing row's message to the batch's error table; the row's slot is given when the
// matrix is assembled (errors_in_row_order).
void record_wfo_error(const WfoScoreBatch& batch, WfoRowKey row, std::string message);

// Clears the cancel flag and has every worker rebuild its runners. Holds the active-batch flag for its
// whole duration: refused while a batch, a close or another reset holds it. The pool's life cycle (start,
// reset, close) refuses with runtime errors.
std::expected<void, domain::Error> reset_wfo_runtime(WfoWorkerPool& pool);

// One reply per worker; the first error reply ends the wait. The caller holds no sending end, so a
// worker that ends without replying closes the channel instead of leaving the wait without end.
std::expected<void, domain::Error> await_wfo_reset_replies(const platform::Receiver<WfoResetReply>& replies,
                                                           std::uint64_t workers);

// Cancels, shuts down and joins every worker, also after one of them failed; a second close does
// nothing. Holds the active-batch flag for its whole duration, like reset.
std::expected<void, domain::Error> close_wfo_runtime(WfoWorkerPool& pool);

// The release path: like close, whatever batch state, and waiting for every worker.
void join_wfo_workers(WfoWorkerPool& pool);

// The pool's counters as they stand.
WfoCounters wfo_counters_snapshot(const WfoWorkerPool& pool);

}  // namespace corvane::batch
