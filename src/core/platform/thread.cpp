#include "platform/thread.hpp"

#include <pthread.h>

#include <array>
#include <exception>
#include <system_error>
#include <utility>

#include "domain/error.hpp"

namespace corvane::platform {

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WorkerThread::~WorkerThread() {
  // Only a thread joining itself can make the wait fail, which the ownership rule above rules out; a
  // destructor has nowhere to report it, so it ends the process rather than leave the thread running.
  if (thread_.joinable()) join();
}

void WorkerThread::join() {
  if (!thread_.joinable()) return;
  try {
    thread_.join();
  } catch (const std::system_error& error) {
    throw domain::InternalFailure("failed to join a native worker thread: " + error.code().message());
  }
}

std::expected<WorkerThread, std::string> start_thread(std::string_view name, std::function<void()> body) {
  std::string kept(name.substr(0, kThreadNameBytes));
  try {
    return WorkerThread(std::thread([kept = std::move(kept), body = std::move(body)] {
      // Named from inside, before any work, so the name is in place whatever the thread does. A name
      // of at most 15 bytes is always accepted.
      if (!kept.empty()) pthread_setname_np(pthread_self(), kept.c_str());
      body();
    }));
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().message());
  }
}

std::string current_thread_name() {
  std::array<char, kThreadNameBytes + 1> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return std::string(buffer.data());
}

}  // namespace corvane::platform
