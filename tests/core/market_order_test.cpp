/*
 * Checks that market_order_command turns a MarketOrder into a good-till-cancelled market place
 * command. The order's symbol, id, group, effective bar and reduce flag are copied through. The
 * side comes from the sign of signed_qty and qty is its magnitude. Price, trigger, expiry and the
 * target, parent and oco handles stay empty.
 */
#include "domain/market_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace corvane::domain;

// One table row: the input order, plus the unsigned quantity and side the command must carry.
struct Case {
  const char* name;
  MarketOrder order;
  double qty;
  OrderSide side;
};

TEST(MarketOrderCommand, PlacesAGoodTillCancelledMarketOrderOnTheSideOfItsQuantity) {
  // The third row shows that a signed_qty of 0.0 must give side sell with qty 0.0, so only a
  // strictly positive quantity counts as a buy.
  const std::vector<Case> cases = {
      {"buy in a group",
       {.symbol_id = 2, .order_id = 7, .signed_qty = 1.5, .effective_bar = 3, .group_id = 40},
       1.5,
       OrderSide::buy},
      {"sell, reducing",
       {.symbol_id = 0, .order_id = 8, .signed_qty = -2.0, .reduce_only = true},
       2.0,
       OrderSide::sell},
      {"zero sells", {.symbol_id = 1, .order_id = 9, .signed_qty = 0.0}, 0.0, OrderSide::sell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TypedCommand command = market_order_command(c.order);
    EXPECT_EQ(command.action, CommandAction::place);
    EXPECT_EQ(command.symbol_id, c.order.symbol_id);
    EXPECT_EQ(command.order_handle, c.order.order_id);
    EXPECT_EQ(command.group_handle, c.order.group_id);
    EXPECT_EQ(command.target_handle, kNoOrderId);
    EXPECT_EQ(command.parent_handle, kNoOrderId);
    EXPECT_EQ(command.oco_handle, kNoOrderId);
    EXPECT_FALSE(command.expiry.has_value());
    EXPECT_EQ(command.qty, c.qty);
    EXPECT_EQ(command.price, 0.0);
    EXPECT_EQ(command.trigger_price, 0.0);
    EXPECT_EQ(command.effective_bar, c.order.effective_bar);
    EXPECT_EQ(command.reduce_only, c.order.reduce_only);
    EXPECT_EQ(command.side, c.side);
    EXPECT_EQ(command.activation, OrderActivation::immediate);
    EXPECT_EQ(command.order_type, OrderType::market);
    EXPECT_EQ(command.tif, TimeInForce::gtc);
  }
}

}  // namespace
