// Worker pools and scenario batches when the system refuses to start some of their threads.
// pthread_create is replaced for this binary alone, so that a chosen number of thread starts can fail.

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "batch/ir_scenarios.hpp"
#include "batch/prepared_eval_runtime.hpp"
#include "batch/wfo_pool.hpp"
#include "platform/thread.hpp"
#include "platform/worker_group.hpp"
#include "wfo_fixtures.hpp"

namespace {

std::atomic<int> g_starts_left{-1};  // below zero: no limit

// Lets `starts` more threads start, then refuses the rest until the scope ends.
class ThreadStartLimit {
 public:
  explicit ThreadStartLimit(int starts) { g_starts_left.store(starts); }
  ThreadStartLimit(const ThreadStartLimit&) = delete;
  ThreadStartLimit& operator=(const ThreadStartLimit&) = delete;
  ~ThreadStartLimit() { g_starts_left.store(-1); }
};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  for (int left = g_starts_left.load(); left >= 0;) {
    if (left == 0) return EAGAIN;
    if (g_starts_left.compare_exchange_weak(left, left - 1)) break;
  }
  return real(thread, attributes, start, argument);
}

namespace {

using corvane::batch::ScenarioResultRow;
using corvane::batch::ScenarioSpec;

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(ScenarioBatchThreads, RefusedThreadsLeaveTheirScenariosToTheCallingThread) {
  const auto context = wfo_fixtures::default_context();
  const std::vector<std::vector<double>> signals = {{0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0},
                                                    {0, -1, -1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
                                                    std::vector<double>(12, 0.0),
                                                    {1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1}};
  std::vector<ScenarioSpec> specs;
  for (std::uint32_t i = 0; i < 12; ++i) specs.push_back(ScenarioSpec{signals[i % signals.size()], std::nullopt, i});
  const corvane::batch::ScenarioBatchOptions options{6, 1, 1};

  const auto expected = corvane::batch::run_scenario_batch(context, specs, options);
  ASSERT_TRUE(expected.has_value()) << expected.error().text;
  {
    ThreadStartLimit none(0);
    ASSERT_FALSE(corvane::platform::start_thread("refused", [] {}).has_value());
  }
  for (const int starts : {0, 1, 3}) {
    SCOPED_TRACE("threads allowed to start: " + std::to_string(starts));
    std::optional<ThreadStartLimit> limit;
    limit.emplace(starts);
    const auto rows = corvane::batch::run_scenario_batch(context, specs, options);
    limit.reset();
    ASSERT_TRUE(rows.has_value()) << rows.error().text;
    ASSERT_EQ(rows->size(), expected->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const ScenarioResultRow& a = (*rows)[i];
      const ScenarioResultRow& e = (*expected)[i];
      EXPECT_EQ(a.scenario_id, e.scenario_id);
      EXPECT_EQ(a.status, e.status);
      EXPECT_TRUE(same(a.final_equity, e.final_equity));
      EXPECT_EQ(a.fill_count, e.fill_count);
    }
  }
}

// The threads of this process.
long thread_count() {
  long count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The thread count once it reaches `expected`, or as it stands after a few seconds. A joined thread can
// still be listed for a moment: the join returns when the thread has let go of its stack, a little before
// the kernel takes it out of the process's task list.
long thread_count_settled_at(long expected) {
  for (int attempt = 0; attempt < 500 && thread_count() != expected; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return thread_count();
}

TEST(WorkerPoolThreads, ARefusedThreadStopsAndJoinsTheWorkersStartedAndSaysHowMany) {
  struct Case {
    const char* name;
    // Starts a pool of five workers; returns its start failure message, or empty when it started.
    std::function<std::string()> start;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"walk-forward",
       [] {
         auto pool = corvane::batch::spawn_wfo_worker_pool(wfo_fixtures::plan_of(wfo_fixtures::budgets(5)));
         return pool ? std::string() : pool.error().text;
       },
       "failed to start native WFO worker: "},
      {"prepared evaluation",
       [] {
         auto runtime = corvane::batch::new_prepared_runtime(5, 10, 10);
         return runtime ? std::string() : runtime.error().text;
       },
       "failed to create prepared evaluation worker: "},
      {"group",
       [] {
         corvane::platform::WorkerGroup group;
         auto started = group.start_indexed(5, "group-", [](std::uint64_t) -> std::function<void()> { return [] {}; });
         return started ? std::string()
                        : "group: " + started.error().text +
                              corvane::platform::workers_started_note(started.error().started, 5);
       },
       "group: "},
  };
  for (const Case& c : cases) {
    for (const int starts : {0, 2, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", threads allowed to start: " + std::to_string(starts));
      const long before = thread_count();
      std::string message;
      {
        ThreadStartLimit limit(starts);
        message = c.start();
      }
      EXPECT_EQ(message, c.prefix + std::strerror(EAGAIN) + " (" + std::to_string(starts) +
                             " of 5 workers started, all stopped)");
      EXPECT_EQ(thread_count_settled_at(before), before) << "every started worker was joined";
    }
    const long before = thread_count();
    EXPECT_EQ(c.start(), "") << "without a limit the pool starts";
    EXPECT_EQ(thread_count_settled_at(before), before);
  }
}

}  // namespace
