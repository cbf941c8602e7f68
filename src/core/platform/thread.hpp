#pragma once

// Native threads of our own: started with an optional name and joined by their owner, never detached,
// so no thread outlives the owner that started it.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::platform {

// The system keeps at most this many bytes of a thread name.
inline constexpr std::size_t kThreadNameBytes = 15;

// One started thread. Its owner joins it, by join() or at the latest when the handle goes away; moving a
// handle onto another first joins the thread the target held. A thread must never join itself: whatever
// a thread's body holds must not own the thread's handle (directly or through its owner).
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread();

  bool joinable() const noexcept { return thread_.joinable(); }
  std::thread::native_handle_type native_handle() { return thread_.native_handle(); }
  // Waits for the thread to end; nothing when there is none or it was already joined. A wait the system
  // refuses is an internal failure (the handle then still holds the thread).
  void join();

 private:
  friend std::expected<WorkerThread, std::string> start_thread(std::string_view name, std::function<void()> body);
  explicit WorkerThread(std::thread thread) : thread_(std::move(thread)) {}

  std::thread thread_;
};

// Starts `body` on a new thread. A non-empty `name` is given to the thread, cut to its first 15 bytes;
// an empty one leaves the thread unnamed. When the system refuses the thread, returns the system's
// error text. `body` must not let an exception escape.
std::expected<WorkerThread, std::string> start_thread(std::string_view name, std::function<void()> body);

// The calling thread's name as the system keeps it.
std::string current_thread_name();

}  // namespace corvane::platform
