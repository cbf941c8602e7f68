#pragma once

// The set of order handles a command buffer has accepted: open addressing over one flat array that
// grows geometrically and keeps its capacity when cleared, so that after warm-up an insert allocates
// nothing (a node-based set would allocate once per accepted order).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::reactive {

class HandleSet {
 public:
  // Adds `handle`; false when it was already present.
  bool insert(std::int64_t handle);
  bool contains(std::int64_t handle) const;
  // Forgets every handle and keeps the slots.
  void clear();
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t slot_count() const { return slots_.size(); }

 private:
  std::size_t find_slot(std::int64_t handle) const;
  void grow();

  // A power-of-two number of slots; kFree marks an unused one, so the handle equal to kFree is kept
  // aside in holds_free_value_.
  std::vector<std::int64_t> slots_;
  std::size_t size_ = 0;
  bool holds_free_value_ = false;
};

}  // namespace corvane::reactive
