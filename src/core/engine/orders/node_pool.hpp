#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <type_traits>

namespace corvane::engine {

// Allocator for the node-based order maps: nodes freed by a removal go back to a pool that later
// insertions take them from, so a steady order turnover allocates nothing from the heap. Every
// copy shares ownership of the pool, so a container never outlives the memory its nodes live in.
// The pool is unsynchronised: containers using it belong to one session on one thread.
template <class T>
struct NodePoolAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  std::shared_ptr<std::pmr::memory_resource> pool;

  explicit NodePoolAllocator(std::shared_ptr<std::pmr::memory_resource> resource) : pool(std::move(resource)) {}
  // Copies share the pool; a move copies too, so a moved-from container keeps a usable allocator.
  NodePoolAllocator(const NodePoolAllocator&) = default;
  template <class U>
  NodePoolAllocator(const NodePoolAllocator<U>& other) : pool(other.pool) {}  // NOLINT: rebinding is implicit
  NodePoolAllocator& operator=(const NodePoolAllocator&) = default;

  T* allocate(std::size_t n) { return static_cast<T*>(pool->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) { pool->deallocate(p, n * sizeof(T), alignof(T)); }

  template <class U>
  friend bool operator==(const NodePoolAllocator& a, const NodePoolAllocator<U>& b) {
    return a.pool == b.pool;
  }
};

// A fresh pool for one owner's maps.
inline std::shared_ptr<std::pmr::memory_resource> new_node_pool() {
  return std::make_shared<std::pmr::unsynchronized_pool_resource>();
}

}  // namespace corvane::engine
