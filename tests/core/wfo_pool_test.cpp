/*
 * Exercises the walk-forward worker pool from spawn to close. It covers named worker threads,
 * score batches handed straight to workers, and how task outcomes become metric rows with error
 * slots. It also covers cancellation and deadlines, reset and close under the active-batch flag,
 * and what a poisoned error table does to a worker and to the pool afterwards. run_direct builds a
 * response channel, a shared task queue, an error table and a timed-out flag, and sends one
 * WfoScoreBatch to every worker. It then drains responses until every worker has dropped its copy
 * of the batch and the channel closes. Rows are sorted and given error slots only after all of
 * them have arrived.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch/prepared_wfo_batch.hpp"
#include "batch/wfo_coordinator.hpp"
#include "batch/wfo_pool.hpp"
#include "domain/error.hpp"
#include "platform/monotonic_clock.hpp"
#include "strategy_ir/program.hpp"
#include "wfo_fixtures.hpp"

namespace {

using namespace corvane::batch;
using namespace wfo_fixtures;
using corvane::execution::OutputProfile;

// kLong is candidate 7's twelve-bar signal series, and kFlat, all zeros, is candidate 3's. The
// flat candidate's rows are checked below to submit no command.
const std::vector<double> kLong = {0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 1};
const std::vector<double> kFlat(12, 0.0);

// Candidates 7 and 3 over the shared signals; with `quantities`, one parameter row per candidate.
std::shared_ptr<const PreparedWfoSignalBatch> two_candidates(std::optional<std::array<double, 2>> quantities = {}) {
  // Signals are laid out candidate by candidate, matching the order of the ids passed below. The
  // first twelve values belong to candidate 7 and the next twelve to candidate 3.
  std::vector<double> signals = kLong;
  signals.insert(signals.end(), kFlat.begin(), kFlat.end());
  std::optional<std::vector<double>> parameters;
  // Each candidate's row holds four values, starting with its quantity. Passing {0.0, 1.0} gives
  // candidate 7 a quantity of 0, which the tests below expect to fail binding with
  // kParameterMessage.
  if (quantities) parameters = std::vector<double>{(*quantities)[0], 0.5, 0.0, 0.0, (*quantities)[1], 0.5, 0.0, 0.0};
  auto batch = prepare_wfo_signal_batch({7, 3}, std::move(signals), 12, 1, false, std::move(parameters));
  if (!batch) throw std::runtime_error(batch.error().text);
  return std::make_shared<const PreparedWfoSignalBatch>(std::move(*batch));
}

std::unique_ptr<WfoWorkerPool> spawn(const WfoBudgets& limits) {
  auto pool = spawn_wfo_worker_pool(plan_of(limits));
  if (!pool) throw std::runtime_error(pool.error().text);
  return std::move(*pool);
}

// Holds what run_direct gathered: the rows in row order, the indices of workers that reported
// done, and the kept error messages in row order with the dropped count. It also records whether
// the deadline was hit and how many tasks no worker took.
struct DirectBatch {
  std::vector<WfoMetricRow> rows;
  std::vector<std::uint64_t> done;
  std::vector<std::string> errors;
  std::uint64_t errors_dropped;
  bool timed_out;
  std::size_t left_in_queue;
};

// Hands the tasks straight to every worker, as a coordinator would, and collects what comes back.
DirectBatch run_direct(WfoWorkerPool& pool, std::shared_ptr<const PreparedWfoSignalBatch> prepared,
                       const std::vector<WfoTask>& tasks,
                       std::optional<corvane::platform::MonotonicInstant> deadline = std::nullopt,
                       std::shared_ptr<WfoErrorTableLock> errors = nullptr) {
  // The receiving end stays here, and the sending end is moved into the batch. The channel
  // therefore closes only when every copy of the batch, held by the workers, is gone.
  auto [sender, responses] = corvane::platform::make_channel<WfoResponse>();
  // A fresh queue of the given tasks, in order. Workers pop from it, so what is left after the
  // batch shows how far they got.
  auto queue = std::make_shared<WfoTaskQueue>(kWfoQueueLockPoisoned, std::deque<WfoTask>(tasks.begin(), tasks.end()));
  if (!errors) {
    // When the caller supplies no table, one is made with the plan's max_error_rows as its limit.
    errors = std::make_shared<WfoErrorTableLock>(kWfoErrorTableLockPoisoned,
                                                 WfoErrorTable{{}, 0, pool.plan->budgets.max_error_rows});
  }
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  {
    auto batch = std::make_shared<const WfoScoreBatch>(
        WfoScoreBatch{std::move(sender), deadline, prepared, queue, errors, OutputProfile::score, timed_out});
    for (const WfoWorkerHandle& worker : pool.workers) EXPECT_TRUE(worker.commands.send(WfoScoreCommand{batch}));
  }
  DirectBatch out;
  // recv returns an empty value once the channel is closed, which ends the loop after the last
  // worker drops the batch.
  while (auto response = responses.recv()) {
    if (const auto* done = std::get_if<WfoWorkerDone>(&*response)) {
      out.done.push_back(done->worker);
    } else {
      out.rows.push_back(std::get<WfoMetricRow>(*response));
    }
  }
  // Slots are given in row order once every row is in, as the coordinator gives them.
  sort_metric_rows(out.rows);
  if (!errors->is_poisoned()) {
    auto table = errors->lock();
    // Maps the kept messages onto the sorted rows. The failing rows get slots 0, 1, 2 and so on,
    // and the messages come back in that order.
    out.errors = errors_in_row_order(out.rows, table->kept);
    out.errors_dropped = table->errors_dropped;
  }
  out.timed_out = timed_out->load();
  // Tasks still queued were never popped by any worker.
  out.left_in_queue = queue->lock()->size();
  return out;
}

// Tasks are fold-major. c is an index into the batch's candidates (0 is candidate 7, 1 is
// candidate 3), not the id. The defaults give 2 × 3 = 6 tasks.
std::vector<WfoTask> every_task(std::uint64_t candidates = 2, std::uint64_t folds = 3) {
  std::vector<WfoTask> tasks;
  for (std::uint64_t f = 0; f < folds; ++f) {
    for (std::uint64_t c = 0; c < candidates; ++c) tasks.push_back(WfoTask{c, f, 1});
  }
  return tasks;
}

// Reads the kernel thread name of the worker's joinable thread through its join slot. Sixteen
// bytes is the Linux limit including the terminator, and the zeroed buffer keeps the result
// terminated.
std::string thread_name(WfoWorkerHandle& worker) {
  auto slot = worker.join->lock();
  std::array<char, 16> name{};
  pthread_getname_np((*slot)->thread.native_handle(), name.data(), name.size());
  return name.data();
}

// Spawning is generation 1. With three workers and six tasks, each worker reports done once, and
// the per-worker task counters add up to six however the tasks were shared out.
TEST(WfoWorkerPool, StartsNamedWorkersThatRunEveryTaskOnceAndJoinOnClose) {
  auto pool = spawn(budgets(3));
  EXPECT_EQ(pool->worker_generation.load(), 1u);
  DirectBatch batch = run_direct(*pool, two_candidates(), every_task());
  ASSERT_EQ(batch.rows.size(), 6u);
  std::sort(batch.done.begin(), batch.done.end());
  EXPECT_EQ(batch.done, (std::vector<std::uint64_t>{0, 1, 2}));
  for (const WfoMetricRow& row : batch.rows) {
    EXPECT_EQ(row.status, WfoRowStatus::completed);
    EXPECT_EQ(row.error_slot, kNoErrorSlot);
  }
  // Every worker has taken up the batch, so each has named itself.
  for (std::size_t i = 0; i < pool->workers.size(); ++i) {
    EXPECT_EQ(thread_name(pool->workers[i]), "corvane-wfo-" + std::to_string(i));
  }
  const WfoCounters counters = wfo_counters_snapshot(*pool);
  EXPECT_EQ(counters.completed_tasks, 6u);
  EXPECT_EQ(counters.worker_tasks[0] + counters.worker_tasks[1] + counters.worker_tasks[2], 6u);
  EXPECT_EQ(counters.worker_pool_creations, 1u);
  EXPECT_EQ(counters.canceled_tasks, 0u);

  // Closing sets the cancel flag and joins every worker, emptying their join slots. Later reset
  // and score calls are refused with kWfoRuntimeClosed, reset as a runtime error and score as a
  // value error.
  ASSERT_TRUE(close_wfo_runtime(*pool).has_value());
  for (WfoWorkerHandle& worker : pool->workers) EXPECT_FALSE(worker.join->lock()->has_value()) << "joined";
  EXPECT_TRUE(pool->cancel->load());
  EXPECT_TRUE(close_wfo_runtime(*pool).has_value()) << "a second close does nothing";
  const auto reset = reset_wfo_runtime(*pool);
  EXPECT_EQ(reset.error().kind, corvane::domain::ErrorKind::runtime);
  EXPECT_EQ(reset.error().text, kWfoRuntimeClosed);
  const auto scored = score_wfo_batch(*pool, two_candidates(), OutputProfile::score, std::nullopt);
  EXPECT_EQ(scored.error().kind, corvane::domain::ErrorKind::value) << "a score refusal is a value error";
  EXPECT_EQ(scored.error().text, kWfoRuntimeClosed);
}

// An empty task list is enough to make all thirteen workers take up the batch and name themselves.
// "corvane-wfo-12" is fourteen characters, which with the terminator fits the sixteen-byte limit.
TEST(WfoWorkerPool, WorkerTwelveIsNamedWithinFifteenBytes) {
  auto pool = spawn(budgets(13));
  run_direct(*pool, two_candidates(), {});
  EXPECT_EQ(thread_name(pool->workers[12]), "corvane-wfo-12");
}

// Only candidate 7 varies between cases: it is refused by a fills budget of 0, or it fails binding
// on all three folds because of a quantity of 0. Candidate 3 completes in every case.
TEST(WfoWorkerPool, TaskOutcomesBecomeRowsWithStatusesAndMessages) {
  struct Case {
    std::string name;
    WfoBudgets limits;
    std::optional<std::array<double, 2>> quantities;
    WfoRowStatus long_status;
    std::vector<std::string> errors;
    std::uint64_t dropped;
  };
  WfoBudgets one_command = budgets(2);
  one_command.max_fills = 0;
  // With max_error_rows set to 1, the three binding failures keep one message and drop two. Only
  // the row that owns the kept message gets a slot.
  WfoBudgets one_error = budgets(2);
  one_error.max_error_rows = 1;
  const std::string bad_quantity = corvane::strategy_ir::kParameterMessage;
  const std::vector<Case> cases = {
      {"fills budget below the command count", one_command, std::nullopt, WfoRowStatus::not_run, {}, 0},
      {"binding fails for every fold",
       budgets(1),
       std::array<double, 2>{0.0, 1.0},
       WfoRowStatus::failed_before_run,
       {bad_quantity, bad_quantity, bad_quantity},
       0},
      {"messages beyond the table's limit are dropped",
       one_error,
       std::array<double, 2>{0.0, 1.0},
       WfoRowStatus::failed_before_run,
       {bad_quantity},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = spawn(c.limits);
    DirectBatch batch = run_direct(*pool, two_candidates(c.quantities), every_task());
    ASSERT_EQ(batch.rows.size(), 6u);
    std::size_t with_slot = 0;
    for (const WfoMetricRow& row : batch.rows) {
      if (row.candidate_id == 3) {
        // The flat candidate submits no command: it passes every budget and fills at rate 1.0.
        EXPECT_EQ(row.status, WfoRowStatus::completed);
        EXPECT_EQ(row.fill_rate, 1.0);
        continue;
      }
      EXPECT_EQ(row.status, c.long_status);
      // Every row of candidate 7 has a NaN final equity, whether it was refused by the budget or
      // failed before running.
      EXPECT_TRUE(std::isnan(row.final_equity));
      if (row.error_slot != kNoErrorSlot) {
        ++with_slot;
        ASSERT_LT(row.error_slot, batch.errors.size());
        EXPECT_EQ(batch.errors[row.error_slot], bad_quantity);
      }
    }
    EXPECT_EQ(batch.errors, c.errors);
    // Rows with a slot match the kept messages one to one, so rows whose message was dropped carry
    // kNoErrorSlot.
    EXPECT_EQ(with_slot, c.errors.size());
    EXPECT_EQ(batch.errors_dropped, c.dropped);
  }
}

// The cancel is set before any worker takes up the batch. Each of the three workers reports done
// without popping, and all six tasks stay queued. canceled_tasks counts one per worker, not one
// per task left.
TEST(WfoWorkerPool, CancellationIsPolledWhenABatchIsTakenUp) {
  auto pool = spawn(budgets(3));
  pool->cancel->store(true);
  DirectBatch batch = run_direct(*pool, two_candidates(), every_task());
  EXPECT_TRUE(batch.rows.empty());
  EXPECT_EQ(batch.done.size(), 3u);
  EXPECT_EQ(batch.left_in_queue, 6u);
  EXPECT_EQ(wfo_counters_snapshot(*pool).canceled_tasks, 3u);
  EXPECT_EQ(wfo_counters_snapshot(*pool).completed_tasks, 0u);
}

TEST(WfoWorkerPool, CancellationStopsEachWorkerAtItsNextTaskBoundary) {
  auto pool = spawn(budgets(2));
  const std::vector<WfoTask> tasks = every_task();
  auto [sender, responses] = corvane::platform::make_channel<WfoResponse>();
  auto queue = std::make_shared<WfoTaskQueue>(kWfoQueueLockPoisoned, std::deque<WfoTask>(tasks.begin(), tasks.end()));
  auto errors = std::make_shared<WfoErrorTableLock>(kWfoErrorTableLockPoisoned, WfoErrorTable{{}, 0, 16});
  {
    // Workers that take up the batch before the cancel wait at the queue; each then runs the one
    // task it pops and stops. Workers that take it up later run nothing.
    auto hold = queue->lock();
    auto batch = std::make_shared<const WfoScoreBatch>(WfoScoreBatch{std::move(sender), std::nullopt, two_candidates(),
                                                                     queue, errors, OutputProfile::score,
                                                                     std::make_shared<std::atomic<bool>>(false)});
    // Every send happens while the queue lock is held, and the cancel is stored before that lock
    // is released. No task can be popped before the cancel flag is set.
    for (const WfoWorkerHandle& worker : pool->workers) worker.commands.send(WfoScoreCommand{batch});
    pool->cancel->store(true);
  }
  std::uint64_t rows = 0;
  std::uint64_t done = 0;
  while (auto response = responses.recv()) {
    if (std::holds_alternative<WfoWorkerDone>(*response)) {
      ++done;
    } else {
      ++rows;
    }
  }
  // Both workers report done whatever they ran, and every task either produced a row or is still
  // queued.
  EXPECT_EQ(done, 2u);
  EXPECT_LE(rows, 2u) << "at most the one task each worker popped runs after the cancel";
  EXPECT_EQ(rows + queue->lock()->size(), tasks.size());
  // One cancellation is counted per worker, as in the test above.
  EXPECT_EQ(wfo_counters_snapshot(*pool).canceled_tasks, 2u);
}

TEST(WfoWorkerPool, APassedDeadlineSetsTimedOutAndRunsNothing) {
  auto pool = spawn(budgets(2));
  // monotonic_now is already past by the time a worker checks it. Both workers set timed_out and
  // report done without running a task, leaving all six tasks queued.
  DirectBatch batch = run_direct(*pool, two_candidates(), every_task(), corvane::platform::monotonic_now());
  EXPECT_TRUE(batch.rows.empty());
  EXPECT_TRUE(batch.timed_out);
  EXPECT_EQ(batch.left_in_queue, 6u);
  EXPECT_EQ(batch.done.size(), 2u);
}

TEST(WfoWorkerPool, ResetClearsCancellationAndAdvancesTheGeneration) {
  auto pool = spawn(budgets(2));
  pool->cancel->store(true);
  // Reset clears a stored cancel and advances the generation to 2, after which a full batch runs
  // all six tasks again.
  ASSERT_TRUE(reset_wfo_runtime(*pool).has_value());
  EXPECT_FALSE(pool->cancel->load());
  EXPECT_EQ(pool->worker_generation.load(), 2u);
  EXPECT_EQ(run_direct(*pool, two_candidates(), every_task()).rows.size(), 6u);

  // With batch_active set, reset and close both refuse with kWfoBatchActive, and close leaves
  // closed false.
  pool->batch_active.store(true);
  EXPECT_EQ(reset_wfo_runtime(*pool).error().text, kWfoBatchActive);
  EXPECT_EQ(close_wfo_runtime(*pool).error().text, kWfoBatchActive);
  EXPECT_FALSE(pool->closed.load()) << "a refused close changes nothing";
  // The flag is cleared again before the pool goes out of scope.
  pool->batch_active.store(false);
}

TEST(WfoWorkerPool, KeepsTheMessagesOfTheFirstRowsInRowOrderWhateverOrderTheyAreRecordedIn) {
  // Failing rows (candidate, fold), recorded in an order no worker count would reproduce.
  const std::vector<WfoRowKey> recorded = {{7, 20}, {3, 30}, {7, 10}, {5, 10}, {3, 10}, {5, 20}};
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::vector<std::string> kept;
  };
  // Row order sorts by candidate id and then by fold id, so the first failing rows are 3/10, 3/30,
  // 5/10 and so on. The limit keeps exactly those and the rest count as dropped; for example,
  // limit 3 keeps three and drops 6 - 3 = 3.
  const std::vector<Case> cases = {
      {"one", 1, {"3/10"}},
      {"three", 3, {"3/10", "3/30", "5/10"}},
      {"more than the failures", 16, {"3/10", "3/30", "5/10", "5/20", "7/10", "7/20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, responses] = corvane::platform::make_channel<WfoResponse>();
    // The batch is never sent to a worker; record_wfo_error is called on it directly. Its empty
    // queue and unused channel only complete the struct.
    const WfoScoreBatch batch{
        std::move(sender),
        std::nullopt,
        two_candidates(),
        std::make_shared<WfoTaskQueue>(kWfoQueueLockPoisoned, std::deque<WfoTask>{}),
        std::make_shared<WfoErrorTableLock>(kWfoErrorTableLockPoisoned, WfoErrorTable{{}, 0, c.limit}),
        OutputProfile::score,
        std::make_shared<std::atomic<bool>>(false)};
    std::vector<WfoMetricRow> rows;
    for (const WfoRowKey& key : recorded) {
      record_wfo_error(batch, key, std::to_string(key.candidate_id) + "/" + std::to_string(key.fold_id));
      rows.push_back(new_default_metric_row(key.candidate_id, key.fold_id, 0, WfoRowStatus::failed_before_run));
      // Each failing row has a completed neighbour one fold later, so the slot check below also
      // proves that completed rows get no slot.
      rows.push_back(new_default_metric_row(key.candidate_id, key.fold_id + 1, 0, WfoRowStatus::completed));
    }
    auto table = batch.errors->lock();
    EXPECT_LE(table->kept.size(), c.limit);
    EXPECT_EQ(table->errors_dropped, recorded.size() - c.kept.size());
    sort_metric_rows(rows);
    // The kept messages, recorded in scrambled order, come back in row order.
    EXPECT_EQ(errors_in_row_order(rows, std::move(table->kept)), c.kept);
    // The failing rows hold slots 0, 1, 2, ... in row order while their messages last; no other row has one.
    std::uint32_t next_slot = 0;
    for (const WfoMetricRow& row : rows) {
      const bool has_slot = row.status == WfoRowStatus::failed_before_run && next_slot < c.kept.size();
      EXPECT_EQ(row.error_slot, has_slot ? next_slot++ : kNoErrorSlot);
    }
  }
}

// The error table is poisoned by throwing while its lock is held. A single worker then runs one
// task for candidate 7 with quantity 0, and that binding failure needs the table.
TEST(WfoWorkerPool, APoisonedErrorTableEndsTheWorkerThatNeedsIt) {
  auto pool = spawn(budgets(1));
  auto errors = std::make_shared<WfoErrorTableLock>(kWfoErrorTableLockPoisoned, WfoErrorTable{{}, 0, 16});
  try {
    auto guard = errors->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The failing candidate's message cannot be recorded, nor can the recovery's: the worker ends
  // without reporting done, and the batch's channel closes when it lets go.
  DirectBatch batch =
      run_direct(*pool, two_candidates(std::array<double, 2>{0.0, 1.0}), {WfoTask{0, 0, 1}}, {}, errors);
  EXPECT_TRUE(batch.rows.empty());
  EXPECT_TRUE(batch.done.empty());
  // The poison is permanent: every later lock throws InternalFailure carrying
  // kWfoErrorTableLockPoisoned.
  for (int use = 0; use < 2; ++use) {
    try {
      errors->lock();
      ADD_FAILURE() << "a poisoned lock was granted";
    } catch (const corvane::domain::InternalFailure& failure) {
      EXPECT_STREQ(failure.what(), kWfoErrorTableLockPoisoned);
    }
  }
  // Once its worker has ended, the pool refuses further scoring, reset and close, each with its
  // own error, and no batch is left marked active.
  EXPECT_EQ(score_wfo_batch(*pool, two_candidates(), OutputProfile::score, std::nullopt).error().text,
            kWfoScoreUnavailable);
  EXPECT_FALSE(pool->batch_active.load());
  EXPECT_EQ(reset_wfo_runtime(*pool).error().text, kWfoResetUnavailable);
  EXPECT_EQ(close_wfo_runtime(*pool).error().text, kWfoWorkerPanickedClosing);
}

// An error table whose lock a failed holder left unusable.
std::shared_ptr<WfoErrorTableLock> poisoned_error_table() {
  // Same poisoning as in the test above: the guard is destroyed while the exception unwinds.
  auto errors = std::make_shared<WfoErrorTableLock>(kWfoErrorTableLockPoisoned, WfoErrorTable{{}, 0, 16});
  try {
    auto guard = errors->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  return errors;
}

// Sends worker `index` alone a batch whose one task fails to bind and cannot record its message, so
// that worker ends mid-batch; returns the batch's response channel and its rows.
corvane::platform::Receiver<WfoResponse> end_worker_mid_batch(WfoWorkerPool& pool, std::size_t index) {
  auto [sender, responses] = corvane::platform::make_channel<WfoResponse>();
  auto batch = std::make_shared<const WfoScoreBatch>(
      WfoScoreBatch{std::move(sender), std::nullopt, two_candidates(std::array<double, 2>{0.0, 1.0}),
                    std::make_shared<WfoTaskQueue>(kWfoQueueLockPoisoned, std::deque<WfoTask>{WfoTask{0, 0, 1}}),
                    poisoned_error_table(), OutputProfile::score, std::make_shared<std::atomic<bool>>(false)});
  EXPECT_TRUE(pool.workers[index].commands.send(WfoScoreCommand{batch}));
  // The caller receives the only receiving end. The sending end lives in the batch, so the channel
  // closes when the ended worker lets the batch go.
  return std::move(responses);
}

TEST(WfoWorkerPool, AWorkerEndingMidBatchClosesTheResponseChannelInsteadOfHangingTheCollector) {
  auto pool = spawn(budgets(2));
  const auto responses = end_worker_mid_batch(*pool, 1);
  // Worker 0 never took the batch and worker 1 ended without reporting done: the collector, holding
  // no sending end, learns it instead of waiting for two done reports for ever.
  EXPECT_EQ(collect_wfo_responses(responses, 2, 1).error().text, kWfoResponseChannelClosed);
}

TEST(WfoWorkerPool, CloseAfterAWorkerFailedStillJoinsEveryWorker) {
  // Whichever of the three workers ends, close reports kWfoWorkerPanickedClosing yet still joins
  // all of them, marks the pool closed and clears batch_active. A second close then succeeds.
  for (const std::size_t failed : {0u, 1u, 2u}) {
    SCOPED_TRACE("worker " + std::to_string(failed) + " failed");
    auto pool = spawn(budgets(3));
    const auto responses = end_worker_mid_batch(*pool, failed);
    // The receive returns nothing, because the ended worker sent no row and no other worker holds
    // the batch.
    EXPECT_FALSE(responses.recv().has_value());
    EXPECT_EQ(close_wfo_runtime(*pool).error().text, kWfoWorkerPanickedClosing);
    for (WfoWorkerHandle& worker : pool->workers) EXPECT_FALSE(worker.join->lock()->has_value()) << "joined";
    EXPECT_TRUE(pool->closed.load());
    EXPECT_FALSE(pool->batch_active.load());
    EXPECT_TRUE(close_wfo_runtime(*pool).has_value()) << "a second close does nothing";
  }
}

// await_wfo_reset_replies waits for three replies. All ok replies succeed, and the first error
// reply decides the result. A channel that closes with fewer than three replies gives
// kWfoResetResponseUnavailable.
TEST(WfoWorkerPool, ResetRepliesEndTheWaitWhateverTheWorkersDo) {
  struct Case {
    std::string name;
    std::vector<WfoResetReply> replies;
    std::optional<std::string> error;
  };
  const WfoResetReply ok{};
  const WfoResetReply failed = std::unexpected(corvane::domain::runtime_error(kWfoRebuildFailed));
  const std::vector<Case> cases = {
      {"every worker replies ok", {ok, ok, ok}, std::nullopt},
      {"the first error reply wins", {ok, failed, ok}, kWfoRebuildFailed},
      {"a worker ends without replying", {ok, ok}, kWfoResetResponseUnavailable},
      {"no worker replies", {}, kWfoResetResponseUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, replies] = corvane::platform::make_channel<WfoResetReply>();
    for (const WfoResetReply& reply : c.replies) sender.send(reply);
    {
      // Dropping the only sender closes the channel, so the wait ends after the queued replies
      // instead of blocking for missing ones.
      auto gone = std::move(sender);
    }
    const auto waited = await_wfo_reset_replies(replies, 3);
    EXPECT_EQ(waited.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(waited.error().text, *c.error);
    }
  }
}

// Whichever operation runs, a score started meanwhile is refused, and reset and close are refused
// with kWfoBatchActive until the operation returns. The operation can return only after the worker
// is released.
TEST(WfoWorkerPool, ResetAndCloseHoldTheActiveBatchFlagForTheirWholeDuration) {
  struct Case {
    std::string name;
    std::expected<void, corvane::domain::Error> (*operation)(WfoWorkerPool&);
    std::string score_error;  // what a batch started meanwhile is told
    std::uint64_t generation_after;
    bool closed_after;
  };
  const std::vector<Case> cases = {
      {"reset", reset_wfo_runtime, kWfoAlreadyActive, 2, false},
      {"close", close_wfo_runtime, kWfoRuntimeClosed, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = spawn(budgets(1));
    auto [sender, responses] = corvane::platform::make_channel<WfoResponse>();
    auto queue =
        std::make_shared<WfoTaskQueue>(kWfoQueueLockPoisoned, std::deque<WfoTask>{WfoTask{1, 0, 1}, WfoTask{0, 0, 1}});
    std::expected<void, corvane::domain::Error> outcome = std::unexpected(corvane::domain::runtime_error("not run"));
    std::thread operating;
    {
      // The worker takes up a batch, runs its first task and then waits for the counters, which this
      // thread holds; only once it has taken a task (and so is past its cancel check) does the
      // operation start, which then waits for the worker while it holds the flag.
      auto busy = pool->counters->lock();
      {
        auto batch = std::make_shared<const WfoScoreBatch>(
            WfoScoreBatch{std::move(sender), std::nullopt, two_candidates(), queue,
                          std::make_shared<WfoErrorTableLock>(kWfoErrorTableLockPoisoned, WfoErrorTable{{}, 0, 16}),
                          OutputProfile::score, std::make_shared<std::atomic<bool>>(false)});
        ASSERT_TRUE(pool->workers[0].commands.send(WfoScoreCommand{batch}));
      }
      while (queue->lock()->size() == 2) std::this_thread::yield();
      operating = std::thread([&] { outcome = c.operation(*pool); });
      while (!pool->batch_active.load() || pool->closed.load() != c.closed_after) std::this_thread::yield();
      // A score during reset is told kWfoAlreadyActive. During close, which has already set
      // closed, it is told kWfoRuntimeClosed.
      EXPECT_EQ(score_wfo_batch(*pool, two_candidates(), OutputProfile::score, std::nullopt).error().text,
                c.score_error);
      EXPECT_EQ(reset_wfo_runtime(*pool).error().text, kWfoBatchActive);
      EXPECT_EQ(close_wfo_runtime(*pool).error().text, kWfoBatchActive);
    }
    // Leaving the block above released the counters lock, so the worker can finish and the
    // operation can complete.
    operating.join();
    EXPECT_TRUE(outcome.has_value()) << outcome.error().text;
    EXPECT_FALSE(pool->batch_active.load()) << "released when the operation ends";
    // Reset advances the generation from 1 to 2, while close leaves it at 1.
    EXPECT_EQ(pool->worker_generation.load(), c.generation_after);
    EXPECT_EQ(pool->closed.load(), c.closed_after);
    // The scores tried during the operation were refused before admission, so score_batches stays
    // 0.
    EXPECT_EQ(wfo_counters_snapshot(*pool).score_batches, 0u) << "the refused batch was never admitted";
  }
}

// rebuild_fold_sessions yields one runner per fold context, here three. Each runner shares its
// context's execution template and starts at generation 0 with no runs.
TEST(WfoWorkerPool, RebuildsOneRunnerPerFoldContext) {
  auto plan = plan_of(budgets(1));
  auto runners = rebuild_fold_sessions(*plan->fold_contexts);
  ASSERT_TRUE(runners.has_value());
  ASSERT_EQ(runners->size(), 3u);
  for (std::size_t f = 0; f < 3; ++f) {
    EXPECT_EQ((*runners)[f].execution_template, (*plan->fold_contexts)[f].execution_template);
    EXPECT_EQ((*runners)[f].generation, 0u);
    EXPECT_EQ((*runners)[f].run_count, 0u);
  }
}

}  // namespace
