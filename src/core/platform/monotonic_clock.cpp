/*
 * Reads the steady clock and adds a millisecond span to an instant in clock ticks, returning empty
 * when the product or the sum would not fit the tick type.
 */
#include "platform/monotonic_clock.hpp"

#include <limits>

namespace corvane::platform {

MonotonicInstant monotonic_now() { return std::chrono::steady_clock::now(); }

std::optional<MonotonicInstant> monotonic_after_ms(MonotonicInstant start, std::uint64_t milliseconds) {
  using Duration = MonotonicInstant::duration;
  using Rep = Duration::rep;
  constexpr Rep kTicksPerMs = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)).count();
  // Rejecting spans above max / ticks-per-ms first keeps the multiplication below from wrapping.
  if (milliseconds > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / kTicksPerMs)) return std::nullopt;
  Rep sum = 0;
  // The sum can still overflow when start lies near the maximum.
  if (__builtin_add_overflow(start.time_since_epoch().count(), static_cast<Rep>(milliseconds) * kTicksPerMs, &sum)) {
    return std::nullopt;
  }
  return MonotonicInstant(Duration(sum));
}

}  // namespace corvane::platform
