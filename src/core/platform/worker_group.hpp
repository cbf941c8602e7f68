#pragma once

// The one way the module runs worker threads: a group of named threads owned by one owner (a worker
// pool, or a call that scores scenarios on scoped threads), joined by that owner on close or release and
// at the latest when the group goes away. No thread of a group is ever detached. A worker must not own
// the group's owner, so that the owner always goes away on a thread outside the group.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread.hpp"

namespace corvane::platform {

// A thread the system refused: the system's error text and how many threads of the group were running.
struct WorkerStartRefused {
  std::string text;
  std::uint64_t started;
};

// " (N of M workers started, all stopped)": what a pool adds to its start failure message.
std::string workers_started_note(std::uint64_t started, std::uint64_t count);

// Storage for `count` items, or std::bad_alloc when that much cannot be had, also when the count is
// beyond what a vector can hold at all, so that an impossible count is a plain out-of-memory failure.
template <class T>
void reserve_storage(std::vector<T>& items, std::uint64_t count) {
  if (count > items.max_size()) throw std::bad_alloc();
  items.reserve(static_cast<std::size_t>(count));
}

class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(WorkerGroup&&) noexcept = default;
  WorkerGroup& operator=(WorkerGroup&& other) noexcept;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { join_all(); }

  // Room for `count` threads in all; std::bad_alloc when that cannot be had. Asked for before the
  // first start, so that a count that cannot be had fails before any thread runs.
  void reserve(std::uint64_t count) { reserve_storage(threads_, count); }

  // Starts one more thread named `name` (see start_thread) running `body`. On a refusal the threads
  // already started keep running; their owner stops them and then joins them.
  std::expected<void, WorkerStartRefused> start(std::string_view name, std::function<void()> body);

  // Starts `count` threads named `prefix` followed by the index in decimal, running body_of(index), in
  // index order, after reserving their room. Stops at the first refusal, as start does.
  std::expected<void, WorkerStartRefused> start_indexed(
      std::uint64_t count, std::string_view prefix, const std::function<std::function<void()>(std::uint64_t)>& body_of);

  std::size_t size() const noexcept { return threads_.size(); }

  // Waits for every thread in start order, also after a failed wait: the first failure goes on once
  // every other thread was waited for. The group is empty afterwards, unless a wait failed.
  void join_all();

 private:
  std::vector<WorkerThread> threads_;
};

}  // namespace corvane::platform
