/*
 * Stores order handles in an open-addressed table that probes linearly over a power-of-two slot
 * array. The empty-slot marker value is tracked by a flag, so every int64 handle can be stored.
 * Handles are only removed all at once, so no tombstones are needed.
 */
#include "reactive/handle_set.hpp"

#include <algorithm>
#include <limits>

namespace corvane::reactive {

namespace {

constexpr std::int64_t kFree = std::numeric_limits<std::int64_t>::min();
constexpr std::size_t kInitialSlots = 16;

// Spreads consecutive handles over the table (a 64-bit finaliser).
std::uint64_t mix(std::int64_t handle) {
  auto x = static_cast<std::uint64_t>(handle);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

// The power-of-two size lets the mask stand in for a modulo. The method needs at least one slot
// and at least one free slot; the load limit in insert keeps both.
std::size_t HandleSet::find_slot(std::int64_t handle) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = static_cast<std::size_t>(mix(handle)) & mask;
  while (slots_[slot] != kFree && slots_[slot] != handle) slot = (slot + 1) & mask;
  return slot;
}

bool HandleSet::contains(std::int64_t handle) const {
  if (handle == kFree) return holds_free_value_;
  return !slots_.empty() && slots_[find_slot(handle)] == handle;
}

bool HandleSet::insert(std::int64_t handle) {
  if (handle == kFree) {
    if (holds_free_value_) return false;
    holds_free_value_ = true;
    ++size_;
    return true;
  }
  // Keep at most three quarters of the slots used, so that probing stays short and always ends.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t slot = find_slot(handle);
  if (slots_[slot] == handle) return false;
  slots_[slot] = handle;
  ++size_;
  return true;
}

void HandleSet::clear() {
  std::fill(slots_.begin(), slots_.end(), kFree);
  size_ = 0;
  holds_free_value_ = false;
}

void HandleSet::grow() {
  // An empty table grows to 16 slots, and a larger one doubles: the first insert grows it to 16,
  // and the 13th grows it to 32 because 13*4 > 48. Every kept handle is probed again, since its
  // slot depends on the mask.
  std::vector<std::int64_t> old(std::max(kInitialSlots, slots_.size() * 2), kFree);
  old.swap(slots_);
  for (std::int64_t handle : old) {
    if (handle != kFree) slots_[find_slot(handle)] = handle;
  }
}

}  // namespace corvane::reactive
