#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "engine/orders/arena.hpp"

namespace corvane::engine {

// The step's columns, declared once: X(member, Element) per column, in column order. The records below
// declare their members from these lists, and each has a table of member pointers in the same order, so
// that a walk over every column (clearing, shrinking, copying rows out) is one loop over its table.
//
// Fill columns: one entry per fill; reason and ambiguity are the codes of the order match.
#define CORVANE_STEP_FILL_COLUMNS(X) \
  X(order_id, std::int64_t)          \
  X(symbol, std::int64_t)            \
  X(side, std::int64_t)              \
  X(qty, double)                     \
  X(price, double)                   \
  X(fee, double)                     \
  X(reason, std::uint64_t)           \
  X(ambiguity, std::uint64_t)

// Event columns: one entry per step event; absent ids are -1.
#define CORVANE_STEP_EVENT_COLUMNS(X) \
  X(kind, std::int64_t)               \
  X(status, std::int64_t)             \
  X(order_id, std::int64_t)           \
  X(target_id, std::int64_t)          \
  X(symbol, std::int64_t)             \
  X(reject_code, std::int64_t)

// Order columns: one entry per live order.
#define CORVANE_STEP_ORDER_COLUMNS(X) \
  X(order_id, std::int64_t)           \
  X(symbol, std::int64_t)             \
  X(side, std::int64_t)               \
  X(order_type, std::int64_t)         \
  X(qty, double)                      \
  X(price, double)                    \
  X(trigger_price, double)            \
  X(tif, std::int64_t)                \
  X(reduce_only, std::int64_t)        \
  X(parent_handle, std::int64_t)      \
  X(group_handle, std::int64_t)       \
  X(oco_handle, std::int64_t)         \
  X(activation, std::int64_t)         \
  X(waiting, std::int64_t)

#define CORVANE_STEP_MEMBER(member, Element) std::vector<Element> member;
#define CORVANE_STEP_POINTER(member, Element) &CORVANE_COLUMN_RECORD::member,

struct FillColumns {
  CORVANE_STEP_FILL_COLUMNS(CORVANE_STEP_MEMBER)
};

struct EventColumns {
  CORVANE_STEP_EVENT_COLUMNS(CORVANE_STEP_MEMBER)
};

struct OrderColumns {
  CORVANE_STEP_ORDER_COLUMNS(CORVANE_STEP_MEMBER)
};

#define CORVANE_COLUMN_RECORD FillColumns
inline constexpr std::tuple kStepFillColumns{CORVANE_STEP_FILL_COLUMNS(CORVANE_STEP_POINTER)};
#undef CORVANE_COLUMN_RECORD
#define CORVANE_COLUMN_RECORD EventColumns
inline constexpr std::tuple kStepEventColumns{CORVANE_STEP_EVENT_COLUMNS(CORVANE_STEP_POINTER)};
#undef CORVANE_COLUMN_RECORD
#define CORVANE_COLUMN_RECORD OrderColumns
inline constexpr std::tuple kStepOrderColumns{CORVANE_STEP_ORDER_COLUMNS(CORVANE_STEP_POINTER)};
#undef CORVANE_COLUMN_RECORD

// The step's output columns, owned by the caller and refilled every bar; a default-constructed
// value holds 28 empty vectors.
struct StepColumns {
  FillColumns fills;
  EventColumns events;
  OrderColumns orders;
};

// Calls `visit(column)` with each of the 28 vectors of `columns` (a StepColumns, const or not): the fill
// columns, the event columns, then the order columns, each group in its table's order.
template <class Columns, class Visit>
void for_each_step_column(Columns& columns, Visit&& visit) {
  const auto walk = [&](auto& group, const auto& table) {
    std::apply([&](const auto... member) { (visit(group.*member), ...); }, table);
  };
  walk(columns.fills, kStepFillColumns);
  walk(columns.events, kStepEventColumns);
  walk(columns.orders, kStepOrderColumns);
}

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
