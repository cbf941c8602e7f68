#pragma once

// The market order that the package and portfolio routes place for each leg or symbol they trade: a
// good-till-cancelled market order, active at once, on the side of its signed quantity.

#include <cstdint>

#include "domain/commands.hpp"

namespace corvane::domain {

struct MarketOrder {
  std::uint32_t symbol_id = 0;
  std::int64_t order_id = kNoOrderId;  // the command's order handle
  double signed_qty = 0.0;             // positive buys, anything else sells
  // Recorded by the step as the order's effective bar without being consulted; the routes store their
  // own index (a leg's, an order row's or a column) in it.
  std::uint32_t effective_bar = 0;
  std::int64_t group_id = kNoOrderId;  // the command's group handle
  bool reduce_only = false;
};

// The place command of `order`: its quantity is the magnitude of the signed one, its price and trigger 0.
TypedCommand market_order_command(const MarketOrder& order);

}  // namespace corvane::domain
