/*
 * Tests three platform helpers. Channel delivers values in send order and reports closure to the
 * receiver only after every Sender is gone and the queue is drained. Send fails once every
 * Receiver is gone, and the channel then releases what it held. PoisonMutex hands out a guard to
 * its value, and an exception that unwinds through a live guard poisons the lock for good. The
 * monotonic clock adds milliseconds to an instant and gives nullopt when the result cannot be
 * represented.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "domain/error.hpp"
#include "platform/channel.hpp"
#include "platform/monotonic_clock.hpp"
#include "platform/poison_mutex.hpp"

namespace {

using namespace corvane::platform;

TEST(Channel, DeliversInOrderThenReportsEverySenderGone) {
  auto [sender, receiver] = make_channel<int>();
  {
    // A copied Sender is a second sender, and values sent through either copy arrive in send
    // order. The channel stays open to the receiver until both copies are gone.
    Sender<int> second = sender;
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(second.send(2));
  }
  {
    // Moving into a scoped Sender and letting it die ends the last sender. The moved-from `sender`
    // must no longer count as one, since the third recv expects nullopt.
    Sender<int> last = std::move(sender);
  }
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.recv(), 2);
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, SendFailsAndReleasesTheValueOnceEveryReceiverIsGone) {
  auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(sender.send(queued));
  {
    // Moving the only Receiver into a scope that ends leaves the channel with no receiver while
    // `queued` is still inside it.
    Receiver<std::shared_ptr<int>> gone = std::move(receiver);
  }
  EXPECT_EQ(queued.use_count(), 1) << "values nobody can receive are released";
  auto refused = std::make_shared<int>(2);
  // With no receiver left, send returns false and keeps no copy, so `refused` is again held only
  // by this test.
  EXPECT_FALSE(sender.send(refused));
  EXPECT_EQ(refused.use_count(), 1);
}

TEST(Channel, ManyProducersAndConsumersDeliverEveryValueOnce) {
  constexpr int kPerProducer = 500;
  auto [sender, receiver] = make_channel<int>();
  std::vector<std::vector<int>> received(3);
  {
    // The jthreads join as this block ends, so every sink is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int p = 0; p < 3; ++p) {
      threads.emplace_back([p, tx = sender] {
        for (int i = 0; i < kPerProducer; ++i) tx.send(p * kPerProducer + i);
      });
    }
    for (auto& sink : received) {
      threads.emplace_back([&sink, rx = receiver] {
        while (auto value = rx.recv()) sink.push_back(*value);
      });
    }
    {
      // Dropping the original Sender leaves only the producers' copies. Without this, the
      // consumers' recv would never return nullopt and the joins at block end would hang.
      Sender<int> drop = std::move(sender);
    }
  }
  std::vector<int> all;
  for (const auto& sink : received) all.insert(all.end(), sink.begin(), sink.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 3u * kPerProducer);
  // After sorting, position i must hold i for 0 to 1499. A lost value leaves the vector short, and
  // a duplicated one shifts the sequence.
  for (int i = 0; i < 3 * kPerProducer; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);
}

TEST(PoisonMutex, GuardsItsValueUntilAHolderFails) {
  PoisonMutex<int> counter("native WFO queue lock poisoned", 0);
  {
    ++*counter.lock();
  }
  EXPECT_EQ(*counter.lock(), 1);
  EXPECT_FALSE(counter.is_poisoned());
}

TEST(PoisonMutex, AHolderLeavingByExceptionMakesEveryLaterUseFailWithTheLocksMessage) {
  PoisonMutex<int> counter("native WFO queue lock poisoned", 0);
  // The guard is destroyed while the runtime_error unwinds, and that is what poisons the lock. The
  // write of 5 happens before the throw.
  EXPECT_THROW(
      {
        auto guard = counter.lock();
        *guard = 5;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(counter.is_poisoned());
  // Poisoning is permanent: each of three later lock calls throws InternalFailure carrying the
  // message given at construction.
  for (int use = 0; use < 3; ++use) {
    SCOPED_TRACE(use);
    try {
      auto guard = counter.lock();
      FAIL() << "a poisoned lock was granted";
    } catch (const corvane::domain::InternalFailure& failure) {
      EXPECT_STREQ(failure.what(), "native WFO queue lock poisoned");
    }
  }
}

TEST(PoisonMutex, AnExceptionCaughtInsideTheHoldLeavesTheLockUsable) {
  PoisonMutex<int> counter("native WFO counter lock poisoned", 0);
  {
    // The exception is thrown and caught while the guard is alive. The guard therefore dies by a
    // normal scope exit and the lock stays unpoisoned.
    auto guard = counter.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(counter.is_poisoned());
}

TEST(MonotonicClock, DeadlinesAddMillisecondsOrAreNoneWhenUnrepresentable) {
  const MonotonicInstant start = monotonic_now();
  EXPECT_LE(start, monotonic_now());
  EXPECT_EQ(monotonic_after_ms(start, 0), start);
  EXPECT_EQ(*monotonic_after_ms(start, 1500) - start, std::chrono::milliseconds(1500));
  struct Case {
    const char* name;
    MonotonicInstant start;
    std::uint64_t milliseconds;
  };
  // This is the largest whole-millisecond count the clock's duration can hold; one more cannot be
  // converted without overflow.
  const auto max_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicInstant::duration::max()).count());
  const std::vector<Case> unrepresentable = {
      {"milliseconds beyond any duration", start, std::numeric_limits<std::uint64_t>::max()},
      {"milliseconds just beyond the duration range", start, max_ms + 1},
      {"a sum past the clock's last instant", MonotonicInstant::max() - std::chrono::milliseconds(1), 2},
  };
  for (const Case& c : unrepresentable) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monotonic_after_ms(c.start, c.milliseconds), std::nullopt);
  }
  EXPECT_EQ(monotonic_after_ms(MonotonicInstant::max() - std::chrono::milliseconds(1), 1), MonotonicInstant::max())
      << "the last representable instant is still a deadline";
}

}  // namespace
