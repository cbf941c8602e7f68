#pragma once

// The monotonic clock that deadlines are polled against; it never goes back when the wall clock is set.

#include <chrono>
#include <cstdint>

namespace corvane::platform {

using MonotonicInstant = std::chrono::steady_clock::time_point;

MonotonicInstant monotonic_now();

// `start` plus `milliseconds`, held at the clock's last representable instant instead of wrapping.
MonotonicInstant monotonic_after_ms(MonotonicInstant start, std::uint64_t milliseconds);

}  // namespace corvane::platform
