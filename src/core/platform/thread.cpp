#include "platform/thread.hpp"

#include <pthread.h>

#include <array>
#include <system_error>
#include <utility>

namespace corvane::platform {

std::expected<std::jthread, std::string> start_thread(std::string_view name, std::function<void()> body) {
  std::string kept(name.substr(0, kThreadNameBytes));
  try {
    return std::jthread([kept = std::move(kept), body = std::move(body)] {
      // Named from inside, before any work, so the name is in place whatever the thread does. A name
      // of at most 15 bytes is always accepted.
      if (!kept.empty()) pthread_setname_np(pthread_self(), kept.c_str());
      body();
    });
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
