// Proves that warmed-up callbacks allocate nothing in the command buffer: activation empties the
// columns without releasing them, and the set of used order handles reuses its slots until it has to
// grow. The global allocation functions of this binary count every call while counting is switched on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "alloc_counter.hpp"
#include "reactive/command_buffer.hpp"

namespace corvane::reactive {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

CommandRow place_row(std::int64_t order_handle) {
  return CommandRow{0, 0, 1, 1, 0, 0, order_handle, -1, -1, -1, -1, 0, -1, 1.0, 100.0, kNaN};
}

CommandRow cancel_row(std::int64_t target_handle) {
  return CommandRow{1, -1, 0, -1, 0, 0, -1, target_handle, -1, -1, -1, 0, -1, kNaN, kNaN, kNaN};
}

// One callback: four new orders with automatic handles and four cancels.
void callback(CommandColumns& buffer) {
  activate_command_buffer(buffer);
  for (int i = 0; i < 4; ++i) {
    auto handle = take_order_handle(buffer, std::nullopt);
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(push_command_row(buffer, place_row(*handle)).has_value());
    ASSERT_TRUE(push_command_row(buffer, cancel_row(*handle)).has_value());
  }
  deactivate_command_buffer(buffer);
}

TEST(CommandBufferAllocations, WarmedUpCallbacksAllocateNothing) {
  auto made = new_command_buffer(2, 1024);
  ASSERT_TRUE(made.has_value());
  CommandColumns buffer = std::move(*made);
  // Warm-up: the columns grow to a callback's eight rows and the handle set to 64 slots (32 handles).
  for (int i = 0; i < 8; ++i) callback(buffer);
  ASSERT_EQ(buffer.used_order_handles.slot_count(), 64u);
  counting.store(true);
  // Four more callbacks bring the set to 48 handles, still within three quarters of its slots.
  for (int i = 0; i < 4; ++i) callback(buffer);
  counting.store(false);
  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_EQ(buffer.used_order_handles.size(), 48u);
  EXPECT_EQ(buffer.used_order_handles.slot_count(), 64u);
  EXPECT_EQ(buffer.high_water_mark, 8u);
}

}  // namespace
}  // namespace corvane::reactive
