#pragma once

// Counters that stop at the largest unsigned 64-bit value instead of wrapping.

#include <cstdint>
#include <limits>

namespace corvane::platform {

inline constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kCounterMax - b ? kCounterMax : a + b; }

constexpr void saturating_increment(std::uint64_t& counter) {
  if (counter != kCounterMax) ++counter;
}

}  // namespace corvane::platform
