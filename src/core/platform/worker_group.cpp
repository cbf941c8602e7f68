/*
 * Starts and joins the named threads of one group. start reserves room in the vector before the
 * thread is created, so storing a running thread's handle cannot fail afterwards. start_indexed
 * reserves the whole batch once and then calls start for each index. join_all is also run by move
 * assignment and by the destructor, so a group's threads are waited for before the group lets go
 * of them.
 */
#include "platform/worker_group.hpp"

#include <exception>
#include <limits>
#include <utility>

#include "domain/error.hpp"

namespace corvane::platform {

std::string workers_started_note(std::uint64_t started, std::uint64_t count) {
  return " (" + std::to_string(started) + " of " + std::to_string(count) + " workers started, all stopped)";
}

WorkerGroup& WorkerGroup::operator=(WorkerGroup&& other) noexcept {
  if (this != &other) {
    // The threads this group holds are waited for before they are replaced by the other group's.
    join_all();
    threads_ = std::move(other.threads_);
  }
  return *this;
}

std::expected<void, WorkerStartRefused> WorkerGroup::start(std::string_view name, std::function<void()> body) {
  // Room first: a handle that cannot be stored must not leave its thread running unowned.
  if (threads_.size() == threads_.capacity()) reserve_storage(threads_, threads_.size() + 1);
  auto thread = start_thread(name, std::move(body));
  // The count in the refusal is every thread the group holds, including any started before this
  // call.
  if (!thread) return std::unexpected(WorkerStartRefused{std::move(thread.error()), threads_.size()});
  threads_.push_back(std::move(*thread));
  return {};
}

std::expected<void, WorkerStartRefused> WorkerGroup::start_indexed(
    std::uint64_t count, std::string_view prefix, const std::function<std::function<void()>(std::uint64_t)>& body_of) {
  const std::uint64_t held = threads_.size();
  // held + count saturates at the largest uint64 instead of wrapping, so reserve_storage sees an
  // impossible count and throws std::bad_alloc. For example, held 3 and count max - 1 give max,
  // which is above max_size.
  reserve(count > std::numeric_limits<std::uint64_t>::max() - held ? std::numeric_limits<std::uint64_t>::max()
                                                                   : held + count);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto started = start(std::string(prefix) + std::to_string(i), body_of(i));
    // The threads started before the refusal stay in the group and keep running.
    if (!started) return started;
  }
  return {};
}

void WorkerGroup::join_all() {
  std::exception_ptr failure;
  for (WorkerThread& thread : threads_) {
    try {
      thread.join();
    } catch (const domain::InternalFailure&) {
      // Only the first InternalFailure is kept, and the loop goes on joining the rest; any other
      // exception leaves join_all at once.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  // Reached only when every join succeeded, so after a failure the handles stay in the group.
  threads_.clear();
}

}  // namespace corvane::platform
