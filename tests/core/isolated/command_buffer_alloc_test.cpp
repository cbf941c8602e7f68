// Proves that warmed-up callbacks allocate nothing in the command buffer: activation empties the
// columns without releasing them, and the set of used order handles reuses its slots until it has to
// grow. The global allocation functions of this binary count every call while counting is switched on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "reactive/command_buffer.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};

void* counted_allocation(std::size_t size, std::size_t alignment) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  const std::size_t bytes = size == 0 ? 1 : size;
  void* p = alignment <= alignof(std::max_align_t) ? std::malloc(bytes)
                                                   : std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return counted_allocation(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted_allocation(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted_allocation(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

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
