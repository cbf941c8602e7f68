#pragma once

// Native threads of our own: started with an optional name and joined when their handle goes out of
// scope, so no thread outlives the scope that started it.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::platform {

// The system keeps at most this many bytes of a thread name.
inline constexpr std::size_t kThreadNameBytes = 15;

// Starts `body` on a new thread. A non-empty `name` is given to the thread, cut to its first 15 bytes;
// an empty one leaves the thread unnamed. The handle joins the thread when it is destroyed. When the
// system refuses the thread, returns the system's error text. `body` must not let an exception escape.
std::expected<std::jthread, std::string> start_thread(std::string_view name, std::function<void()> body);

// The calling thread's name as the system keeps it.
std::string current_thread_name();

}  // namespace corvane::platform
