#include "platform/monotonic_clock.hpp"

namespace corvane::platform {

MonotonicInstant monotonic_now() { return std::chrono::steady_clock::now(); }

MonotonicInstant monotonic_after_ms(MonotonicInstant start, std::uint64_t milliseconds) {
  using Duration = MonotonicInstant::duration;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicInstant::max() - start);
  if (room.count() < 0 || milliseconds >= static_cast<std::uint64_t>(room.count())) return MonotonicInstant::max();
  return start + std::chrono::duration_cast<Duration>(std::chrono::milliseconds(milliseconds));
}

}  // namespace corvane::platform
