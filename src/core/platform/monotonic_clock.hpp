#pragma once

// The monotonic clock that deadlines are polled against; it never goes back when the wall clock is set.

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane::platform {

using MonotonicInstant = std::chrono::steady_clock::time_point;

MonotonicInstant monotonic_now();

// `start` plus `milliseconds`, added without wrapping. A sum the clock cannot represent lies beyond
// any instant the clock will ever read, so it is no deadline at all: empty.
std::optional<MonotonicInstant> monotonic_after_ms(MonotonicInstant start, std::uint64_t milliseconds);

}  // namespace corvane::platform
