// Worker threads joined by their owner: named groups, joins in start order, joins on release, and
// storage that cannot be had.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/channel.hpp"
#include "platform/thread.hpp"
#include "platform/worker_group.hpp"

namespace {

using namespace corvane::platform;

// A count no storage can hold. reserve and start_indexed must throw bad_alloc for it, and the note
// prints it as its decimal value.
constexpr std::uint64_t kImpossible = std::numeric_limits<std::uint64_t>::max();

TEST(WorkerGroup, StartsNamedWorkersInIndexOrderAndJoinsThemAll) {
  std::mutex mutex;
  std::vector<std::string> names(4);
  std::atomic<int> finished{0};
  WorkerGroup group;
  // The factory is called with each index from 0 to 3 and returns that worker's body. Each thread
  // is named with the prefix followed by its index.
  auto started = group.start_indexed(4, "corvane-test-", [&](std::uint64_t i) -> std::function<void()> {
    return [&, i] {
      std::string name = current_thread_name();
      // Workers run concurrently, so the slot write and the count go under the mutex. Each worker
      // writes only its own index.
      std::lock_guard lock(mutex);
      names[i] = std::move(name);
      ++finished;
    };
  });
  ASSERT_TRUE(started.has_value()) << started.error().text;
  EXPECT_EQ(group.size(), 4u);
  // join_all waits for every worker and empties the group. Size drops to 0 and all four bodies
  // have finished.
  group.join_all();
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(names, (std::vector<std::string>{"corvane-test-0", "corvane-test-1", "corvane-test-2", "corvane-test-3"}));
  group.join_all();  // a second join finds nothing to wait for
}

TEST(WorkerGroup, ReleaseAndMoveJoinEveryThreadTheyHeld) {
  struct Case {
    const char* name;
    // Lets go of the group holding the workers; the workers end once their channel closes.
    void (*release)(WorkerGroup& group);
  };
  const std::vector<Case> cases = {
      {"goes away", [](WorkerGroup& group) { WorkerGroup gone = std::move(group); }},
      {"is replaced", [](WorkerGroup& group) { group = WorkerGroup(); }},
      {"joins all", [](WorkerGroup& group) { group.join_all(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended = std::make_shared<std::atomic<int>>(0);
    WorkerGroup group;
    {
      auto [sender, receiver] = make_channel<int>();
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(group
                        .start("",
                               [receiver, ended]() mutable {
                                 while (receiver.recv().has_value()) {
                                 }
                                 ++*ended;
                               })
                        .has_value());
      }
      // Leaving this block destroys the only Sender, so after the one value every worker's loop
      // ends. Without that, the release would wait forever.
      sender.send(1);
    }
    c.release(group);
    // The count is read only after release returns, so reaching 3 shows each way of letting go
    // waited for all workers.
    EXPECT_EQ(ended->load(), 3) << "every worker was joined before the release returned";
  }
}

TEST(WorkerThread, MovingOntoAHandleJoinsTheThreadItHeld) {
  std::atomic<bool> first_done{false};
  auto first = start_thread("first", [&] { first_done = true; });
  auto second = start_thread("second", [] {});
  ASSERT_TRUE(first.has_value() && second.has_value());
  WorkerThread held = std::move(*first);
  // Move-assigning onto a handle that holds a running thread joins that thread first, so
  // `first_done` is already true.
  held = std::move(*second);
  EXPECT_TRUE(first_done.load());
  EXPECT_TRUE(held.joinable());
  held.join();
  EXPECT_FALSE(held.joinable());
  // Joining a handle that no longer holds a thread returns without effect.
  held.join();
}

TEST(WorkerGroup, ACountThatCannotBeStoredIsOutOfMemoryBeforeAnyThreadStarts) {
  std::atomic<int> ran{0};
  WorkerGroup group;
  EXPECT_THROW(group.reserve(kImpossible), std::bad_alloc);
  // The oversized count fails while storage is reserved, before any thread starts. The group stays
  // empty and `ran` stays 0.
  EXPECT_THROW((void)group.start_indexed(kImpossible, "never-",
                                         [&](std::uint64_t) -> std::function<void()> { return [&] { ++ran; }; }),
               std::bad_alloc);
  EXPECT_EQ(group.size(), 0u);
  std::vector<std::uint64_t> counts;
  EXPECT_THROW(reserve_storage(counts, kImpossible), std::bad_alloc);
  reserve_storage(counts, 2000);
  EXPECT_GE(counts.capacity(), 2000u);
  group.join_all();
  EXPECT_EQ(ran.load(), 0);
}

TEST(WorkerGroup, TheStartNoteNamesTheWorkersStarted) {
  // The note opens with a space and reads as the started count out of the requested count.
  EXPECT_EQ(workers_started_note(3, 64), " (3 of 64 workers started, all stopped)");
  EXPECT_EQ(workers_started_note(0, kImpossible), " (0 of 18446744073709551615 workers started, all stopped)");
}

}  // namespace
