#pragma once

// A counter of calls made through a buffer object. Atomic because readers under a shared borrow may
// count concurrently; movable so that the state holding it can be moved into its Python object.

#include <atomic>
#include <cstdint>

namespace corvane::reactive {

class CallCounter {
 public:
  CallCounter() = default;
  CallCounter(CallCounter&& other) noexcept : value_(other.load()) {}
  CallCounter& operator=(CallCounter&& other) noexcept {
    value_.store(other.load(), std::memory_order_relaxed);
    return *this;
  }

  // Wraps at the largest 64-bit value; the runner adds the count to its own saturating total.
  void add_one() { value_.fetch_add(1, std::memory_order_relaxed); }
  void clear() { value_.store(0, std::memory_order_relaxed); }
  std::uint64_t load() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace corvane::reactive
