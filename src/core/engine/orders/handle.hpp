#pragma once

#include <cstdint>

namespace corvane::engine {

// Internal reference to an order: an arena slot and the slot's generation when the order was
// inserted. Distinct from the caller's order ids, which the id registry maps to handles.
struct OrderHandle {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;

  friend bool operator==(const OrderHandle&, const OrderHandle&) = default;
};

}  // namespace corvane::engine
