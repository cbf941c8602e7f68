#pragma once

// The arithmetic of a run's diagnostics: unsigned 64-bit counters that saturate, and 128-bit sums of
// monotonic-clock differences in nanoseconds.

#include <chrono>
#include <cstdint>

#include "domain/numeric.hpp"
#include "platform/monotonic_clock.hpp"

namespace corvane::reactive {

// Sums of monotonic-clock differences in nanoseconds.
using NanosecondTimer = unsigned __int128;

inline void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
  counter = domain::saturating_add(counter, amount);
}

// Nanoseconds from `since` to `until`; a clock difference that cannot be taken (negative) gives 0.
inline NanosecondTimer elapsed_between(platform::MonotonicInstant since, platform::MonotonicInstant until) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - since).count();
  return ns > 0 ? static_cast<NanosecondTimer>(ns) : 0;
}

// Nanoseconds from `since` to now.
inline NanosecondTimer elapsed_ns(platform::MonotonicInstant since) {
  return elapsed_between(since, platform::monotonic_now());
}

// A plain 128-bit addition of the time elapsed since `since`; returns the instant read, so that the next
// interval of a chain of timed steps can start there without reading the clock again.
inline platform::MonotonicInstant add_elapsed_ns(NanosecondTimer& timer, platform::MonotonicInstant since) {
  const platform::MonotonicInstant now = platform::monotonic_now();
  timer += elapsed_between(since, now);
  return now;
}

// The same, held at the largest 128-bit value instead of wrapping.
inline void add_elapsed_ns_saturating(NanosecondTimer& timer, platform::MonotonicInstant since) {
  const NanosecondTimer elapsed = elapsed_ns(since);
  const NanosecondTimer max = ~NanosecondTimer{0};
  timer = elapsed > max - timer ? max : timer + elapsed;
}

}  // namespace corvane::reactive
