/*
 * Converts a market order into a PLACE command with zero prices, immediate activation and GTC. The
 * target, parent and OCO handles and the expiry stay absent.
 */
#include "domain/market_order.hpp"

#include <cmath>

namespace corvane::domain {

TypedCommand market_order_command(const MarketOrder& order) {
  TypedCommand command;
  command.action = CommandAction::place;
  command.symbol_id = order.symbol_id;
  command.order_handle = order.order_id;
  command.group_handle = order.group_id;
  command.qty = std::abs(order.signed_qty);
  command.price = 0.0;
  command.trigger_price = 0.0;
  command.effective_bar = order.effective_bar;
  command.reduce_only = order.reduce_only;
  // Any signed_qty that is not above zero, including 0, becomes a sell.
  command.side = order.signed_qty > 0.0 ? OrderSide::buy : OrderSide::sell;
  command.activation = OrderActivation::immediate;
  command.order_type = OrderType::market;
  command.tif = TimeInForce::gtc;
  return command;
}

}  // namespace corvane::domain
