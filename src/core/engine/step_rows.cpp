/*
 * Appends single rows to the step's column records and copies those columns back out as fixed-size
 * row arrays. Each push function adds exactly one entry to every column of its record, so all
 * columns of a record stay the same length. The row builders depend on that: they size the loop by
 * one column and index every other column with the same position. collect_active_order_rows builds
 * temporary order columns from the arena's live orders and then converts them in the same way.
 */
#include "engine/step_rows.hpp"

#include <utility>

namespace corvane::engine {

namespace {

// Equals StepEventKind::replaced, written as a plain integer because the event columns store int64
// values.
constexpr std::int64_t kReplacedEventKind = 2;

}  // namespace

// The arguments come in a different order from the columns (reason and ambiguity before qty), but
// the pushes follow column order.
void push_fill_row(FillColumns& fills, std::int64_t order_id, std::int64_t symbol, std::int64_t side,
                   std::uint64_t reason, std::uint64_t ambiguity, double qty, double price, double fee) {
  fills.order_id.push_back(order_id);
  fills.symbol.push_back(symbol);
  fills.side.push_back(side);
  fills.qty.push_back(qty);
  fills.price.push_back(price);
  fills.fee.push_back(fee);
  fills.reason.push_back(reason);
  fills.ambiguity.push_back(ambiguity);
}

void push_event_row(EventColumns& events, std::int64_t kind, std::int64_t status, std::int64_t order_id,
                    std::int64_t target_id, std::int64_t symbol, std::int64_t reject_code) {
  events.kind.push_back(kind);
  events.status.push_back(status);
  events.order_id.push_back(order_id);
  events.target_id.push_back(target_id);
  events.symbol.push_back(symbol);
  events.reject_code.push_back(reject_code);
}

// Both counters rise even when sink is null, so the tallies match whether or not rows are
// recorded; the row's status 0 and reject code 0 are open and none.
void push_replace_event(EventColumns* sink, std::uint64_t& event_count, std::uint64_t& replaced_count,
                        std::int64_t order_id, std::int64_t target_id, std::int64_t symbol) {
  ++event_count;
  ++replaced_count;
  if (sink != nullptr) push_event_row(*sink, kReplacedEventKind, 0, order_id, target_id, symbol, 0);
}

// Enum fields are stored as their underlying integers and the two flags as 1 or 0, so every order
// column holds a number.
void push_order_row(OrderColumns& orders, const OrderRecord& order) {
  orders.order_id.push_back(order.order_handle);
  orders.symbol.push_back(order.symbol);
  orders.side.push_back(std::to_underlying(order.side));
  orders.order_type.push_back(std::to_underlying(order.order_type));
  orders.qty.push_back(order.qty);
  orders.price.push_back(order.price);
  orders.trigger_price.push_back(order.trigger_price);
  orders.tif.push_back(std::to_underlying(order.tif));
  orders.reduce_only.push_back(order.reduce_only ? 1 : 0);
  orders.parent_handle.push_back(order.parent_handle);
  orders.group_handle.push_back(order.group_handle);
  orders.oco_handle.push_back(order.oco_handle);
  orders.activation.push_back(std::to_underlying(order.activation));
  orders.waiting.push_back(order.waiting ? 1 : 0);
}

void clear_step_columns(StepColumns& columns) {
  for_each_step_column(columns, [](auto& column) { column.clear(); });
}

std::vector<FillRow> fill_rows(const FillColumns& fills) {
  std::vector<FillRow> rows;
  rows.reserve(fills.order_id.size());
  for (std::size_t i = 0; i < fills.order_id.size(); ++i) {
    rows.push_back(FillRow{static_cast<double>(fills.order_id[i]), static_cast<double>(fills.symbol[i]),
                           static_cast<double>(fills.side[i]), fills.qty[i], fills.price[i], fills.fee[i]});
  }
  return rows;
}

// Unlike fill and order rows, event rows keep their int64 values, with no conversion.
std::vector<EventRow> event_rows(const EventColumns& events) {
  std::vector<EventRow> rows;
  rows.reserve(events.kind.size());
  for (std::size_t i = 0; i < events.kind.size(); ++i) {
    rows.push_back(EventRow{events.kind[i], events.status[i], events.order_id[i], events.target_id[i], events.symbol[i],
                            events.reject_code[i]});
  }
  return rows;
}

std::vector<OrderRow> order_rows(const OrderColumns& orders) {
  std::vector<OrderRow> rows;
  rows.reserve(orders.order_id.size());
  for (std::size_t i = 0; i < orders.order_id.size(); ++i) {
    rows.push_back(OrderRow{static_cast<double>(orders.order_id[i]), static_cast<double>(orders.symbol[i]),
                            static_cast<double>(orders.side[i]), static_cast<double>(orders.order_type[i]),
                            orders.qty[i], orders.price[i], orders.trigger_price[i], static_cast<double>(orders.tif[i]),
                            static_cast<double>(orders.reduce_only[i]), static_cast<double>(orders.parent_handle[i]),
                            static_cast<double>(orders.group_handle[i]), static_cast<double>(orders.oco_handle[i]),
                            static_cast<double>(orders.activation[i]), static_cast<double>(orders.waiting[i])});
  }
  return rows;
}

// Walks the index in its sequence order and skips any handle that resolve_order does not turn into
// a record.
std::vector<OrderRow> collect_active_order_rows(const OrderArena& arena) {
  OrderColumns orders;
  for (const auto& [sequence, handle] : arena.indexes.all_by_sequence) {
    if (const OrderRecord* order = resolve_order(arena, handle)) push_order_row(orders, *order);
  }
  return order_rows(orders);
}

}  // namespace corvane::engine
