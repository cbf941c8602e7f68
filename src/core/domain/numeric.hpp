#pragma once

// Small numeric rules every layer shares: finiteness tests, the comparison tolerance, signed counts
// read as never below 0 and counters that stop at their largest value instead of wrapping.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace corvane::domain {

// The tolerance of every comparison of quantities, prices and money that allows for rounding.
inline constexpr double kTolerance = 1e-12;

// Two ordered comparisons: NaN fails both and +inf fails the upper bound, so these equal
// isfinite(value) && value > 0 (>= 0) without isfinite's mask and compare on the hot paths.
inline bool finite_positive(double value) { return value > 0.0 && value <= std::numeric_limits<double>::max(); }
inline bool finite_non_negative(double value) { return value >= 0.0 && value <= std::numeric_limits<double>::max(); }
// The same tests over a column; an empty one passes.
inline bool all_finite(std::span<const double> values) {
  return std::ranges::all_of(values, [](double value) { return std::isfinite(value); });
}
inline bool all_finite_non_negative(std::span<const double> values) {
  return std::ranges::all_of(values, [](double value) { return finite_non_negative(value); });
}

// A count kept as a signed sum, read as never below 0: as it is, and as an unsigned count.
inline constexpr std::int64_t at_least_zero(std::int64_t count) { return count < 0 ? 0 : count; }
inline constexpr std::uint64_t count_at_least_zero(std::int64_t count) {
  return static_cast<std::uint64_t>(at_least_zero(count));
}

// Counters saturate at the largest value of their type.
inline constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
inline constexpr void saturating_increment(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}
inline constexpr void saturating_increment(std::int64_t& counter) {
  if (counter != std::numeric_limits<std::int64_t>::max()) ++counter;
}

}  // namespace corvane::domain
