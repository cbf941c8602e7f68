#pragma once

// The arithmetic of a run's diagnostics: unsigned 64-bit counters that saturate, and 128-bit sums of
// monotonic-clock differences in nanoseconds.

#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/monotonic_clock.hpp"

namespace corvane::reactive {

// Sums of monotonic-clock differences in nanoseconds.
using NanosecondTimer = unsigned __int128;

inline void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
  counter = amount > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                          : counter + amount;
}

// Nanoseconds from `since` to now; a clock difference that cannot be taken (negative) gives 0.
inline NanosecondTimer elapsed_ns(platform::MonotonicInstant since) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::monotonic_now() - since).count();
  return ns > 0 ? static_cast<NanosecondTimer>(ns) : 0;
}

// A plain 128-bit addition of the time elapsed since `since`.
inline void add_elapsed_ns(NanosecondTimer& timer, platform::MonotonicInstant since) { timer += elapsed_ns(since); }

// The same, held at the largest 128-bit value instead of wrapping.
inline void add_elapsed_ns_saturating(NanosecondTimer& timer, platform::MonotonicInstant since) {
  const NanosecondTimer elapsed = elapsed_ns(since);
  const NanosecondTimer max = ~NanosecondTimer{0};
  timer = elapsed > max - timer ? max : timer + elapsed;
}

}  // namespace corvane::reactive
