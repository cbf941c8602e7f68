#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/orders/arena.hpp"

namespace corvane::engine {

// One entry per fill; reason and ambiguity are the codes of the order match.
struct FillColumns {
  std::vector<std::int64_t> order_id;
  std::vector<std::int64_t> symbol;
  std::vector<std::int64_t> side;
  std::vector<double> qty;
  std::vector<double> price;
  std::vector<double> fee;
  std::vector<std::uint64_t> reason;
  std::vector<std::uint64_t> ambiguity;
};

// One entry per step event; absent ids are -1.
struct EventColumns {
  std::vector<std::int64_t> kind;
  std::vector<std::int64_t> status;
  std::vector<std::int64_t> order_id;
  std::vector<std::int64_t> target_id;
  std::vector<std::int64_t> symbol;
  std::vector<std::int64_t> reject_code;
};

// One entry per live order.
struct OrderColumns {
  std::vector<std::int64_t> order_id;
  std::vector<std::int64_t> symbol;
  std::vector<std::int64_t> side;
  std::vector<std::int64_t> order_type;
  std::vector<double> qty;
  std::vector<double> price;
  std::vector<double> trigger_price;
  std::vector<std::int64_t> tif;
  std::vector<std::int64_t> reduce_only;
  std::vector<std::int64_t> parent_handle;
  std::vector<std::int64_t> group_handle;
  std::vector<std::int64_t> oco_handle;
  std::vector<std::int64_t> activation;
  std::vector<std::int64_t> waiting;
};

// The step's output columns, owned by the caller and refilled every bar; a default-constructed
// value holds 28 empty vectors.
struct StepColumns {
  FillColumns fills;
  EventColumns events;
  OrderColumns orders;
};

// Materialised rows: a fill row is order_id, symbol, side, qty, price, fee; an event row the six
// event columns; an order row the fourteen order columns, integers converted to floats.
using FillRow = std::array<double, 6>;
using EventRow = std::array<std::int64_t, 6>;
using OrderRow = std::array<double, 14>;

void push_fill_row(FillColumns& fills, std::int64_t order_id, std::int64_t symbol, std::int64_t side,
                   std::uint64_t reason, std::uint64_t ambiguity, double qty, double price, double fee);
void push_event_row(EventColumns& events, std::int64_t kind, std::int64_t status, std::int64_t order_id,
                    std::int64_t target_id, std::int64_t symbol, std::int64_t reject_code);
// Counts one event and one replacement; appends the replaced event (kind 2, status 0) when `sink`
// is not null, that is when the step records rows.
void push_replace_event(EventColumns* sink, std::uint64_t& event_count, std::uint64_t& replaced_count,
                        std::int64_t order_id, std::int64_t target_id, std::int64_t symbol);
void push_order_row(OrderColumns& orders, const OrderRecord& order);

// Empties every column and keeps its capacity.
void clear_step_columns(StepColumns& columns);

std::vector<FillRow> fill_rows(const FillColumns& fills);
std::vector<EventRow> event_rows(const EventColumns& events);
std::vector<OrderRow> order_rows(const OrderColumns& orders);

// Order rows of every live order by ascending sequence, waiting orders included; reads only.
std::vector<OrderRow> collect_active_order_rows(const OrderArena& arena);

}  // namespace corvane::engine
