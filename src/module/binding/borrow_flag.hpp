#pragma once

// Per-object borrow flag: 0 free, a positive value counts shared borrows, -1 marks an exclusive borrow.
// Plain C++ (no Python header) so that its rules are tested natively.

#include <atomic>
#include <cstdint>

namespace corvane::py::binding {

using BorrowFlag = std::atomic<std::intptr_t>;

inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

// Takes a shared borrow unless the object is exclusively borrowed.
inline bool try_borrow_shared(BorrowFlag& flag) {
  std::intptr_t current = flag.load(std::memory_order_relaxed);
  do {
    if (current == -1) return false;
  } while (!flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed));
  return true;
}

inline void release_shared(BorrowFlag& flag) { flag.fetch_sub(1, std::memory_order_release); }

// Takes the exclusive borrow only when nobody holds any borrow.
inline bool try_borrow_exclusive(BorrowFlag& flag) {
  std::intptr_t expected = 0;
  return flag.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
}

inline void release_exclusive(BorrowFlag& flag) { flag.store(0, std::memory_order_release); }

}  // namespace corvane::py::binding
