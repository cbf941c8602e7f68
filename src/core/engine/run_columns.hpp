#pragma once

// The columns of one run, declared once. Every record that carries a run's columns (the typed output
// groups `DensePaths`, `AuditFillColumns` and `AuditEventColumns`, the flat `FlatRunOutput` and the
// reactive `NumericRunPayload`) declares its column members from the lists below, and each gets a
// constexpr table of (name, dtype, member pointer) from the same lists, so a column's key, its element
// type and its place in the order are written in one line.
//
// A list entry is X(key, group_member, Element): `key` is the dictionary key and the member name of the
// flat records; `group_member` the member name inside its group record (`fills.reason` for
// "fill_reason"); `Element` the element type, which fixes the dtype.
//
// Using a table: walk it with `for_each_column`, which calls the visitor with each column in order:
//
//   for_each_column(kFlatDetailColumns, [&](const auto& column) {
//     use(column.name, column.dtype, flat.*column.member);  // std::vector<Element>&
//   });
//
// The module walks the same tables into NumPy hand-overs and dictionary entries
// (binding/record.hpp: `hand_over_columns`, `list_columns`, `set_columns`), so the keys of a typed
// output, of the legacy dictionaries and of a reactive run's `consume()` follow one declaration.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::engine {

// The element type of a column as Python sees it.
enum class ColumnDtype : std::uint8_t { float64 = 0, int64 = 1, boolean = 2 };

// Flags are kept one byte each (0 or 1), so that their vectors hand over to NumPy bool arrays as they are.
template <class Element>
constexpr ColumnDtype column_dtype_of() {
  if constexpr (std::is_same_v<Element, double>) {
    return ColumnDtype::float64;
  } else if constexpr (std::is_same_v<Element, std::int64_t>) {
    return ColumnDtype::int64;
  } else {
    static_assert(std::is_same_v<Element, std::uint8_t>, "run columns hold float64, int64 or one-byte flags");
    return ColumnDtype::boolean;
  }
}

// One column of `Record`: its key and the member vector that holds it.
template <class Record, class Element>
struct RunColumn {
  using record_type = Record;
  using element_type = Element;
  static constexpr ColumnDtype dtype = column_dtype_of<Element>();

  const char* name;
  std::vector<Element> Record::* member;
};

// Calls `visit(column)` for every column of `table` (a tuple of RunColumn), in table order.
template <class Table, class Visit>
constexpr void for_each_column(const Table& table, Visit&& visit) {
  std::apply([&](const auto&... column) { (visit(column), ...); }, table);
}

// Calls `visit(from_column, to_column)` for the columns of two tables of the same shape, pairwise.
template <class From, class To, class Visit>
constexpr void for_each_column_pair(const From& from, const To& to, Visit&& visit) {
  static_assert(std::tuple_size_v<From> == std::tuple_size_v<To>);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(std::get<I>(from), std::get<I>(to)), ...);
  }(std::make_index_sequence<std::tuple_size_v<From>>{});
}

// Moves every column of `from` into the column of `to` in the same position (their element types agree).
template <class FromTable, class From, class ToTable, class To>
void move_columns(const FromTable& from_table, From& from, const ToTable& to_table, To& to) {
  for_each_column_pair(from_table, to_table, [&](const auto& source, const auto& target) {
    to.*target.member = std::move(from.*source.member);
  });
}

// Appends `count` rows to the detail columns of `to`, whose table `to_table` starts with the column of each
// row's bar: that bar, then the first `count` entries of each step column of `from` (`from_table`, a tuple of
// member pointers in the order of the remaining columns; engine/step_rows.hpp). The step may keep a code
// unsigned where the run shows it signed; the codes are small.
template <class ToTable, class To, class FromTable, class From>
void append_step_rows(const ToTable& to_table, To& to, const FromTable& from_table, const From& from, std::size_t count,
                      std::int64_t bar) {
  static_assert(std::tuple_size_v<ToTable> == std::tuple_size_v<FromTable> + 1);
  auto& bars = to.*std::get<0>(to_table).member;
  bars.insert(bars.end(), count, bar);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          auto& column = to.*std::get<I + 1>(to_table).member;
          const auto& source = from.*std::get<I>(from_table);
          column.insert(column.end(), source.begin(), source.begin() + static_cast<std::ptrdiff_t>(count));
        }(),
        ...);
  }(std::make_index_sequence<std::tuple_size_v<FromTable>>{});
}

// ---- the lists -----------------------------------------------------------------------------------

// Per-bar account paths; positions hold one value per symbol and bar, bar-major.
#define CORVANE_ACCOUNT_PATH_COLUMNS(X)     \
  X(equity, equity, double)                 \
  X(positions, positions, double)           \
  X(fees, fees, double)                     \
  X(turnover, turnover, double)             \
  X(funding, funding, double)               \
  X(initial_margin, initial_margin, double) \
  X(maintenance_margin, maintenance_margin, double)

// Fill rows: the bar of the row, then the eight fill columns of the step.
#define CORVANE_FILL_COLUMNS(X)            \
  X(fill_bar, bar, std::int64_t)           \
  X(fill_order_id, order_id, std::int64_t) \
  X(fill_symbol, symbol, std::int64_t)     \
  X(fill_side, side, std::int64_t)         \
  X(fill_qty, qty, double)                 \
  X(fill_price, price, double)             \
  X(fill_fee, fee, double)                 \
  X(fill_reason, reason, std::int64_t)     \
  X(fill_ambiguity, ambiguity, std::int64_t)

// Event rows: the bar of the row, then the six event columns of the step.
#define CORVANE_EVENT_COLUMNS(X)              \
  X(event_bar, bar, std::int64_t)             \
  X(event_kind, kind, std::int64_t)           \
  X(event_status, status, std::int64_t)       \
  X(event_order_id, order_id, std::int64_t)   \
  X(event_target_id, target_id, std::int64_t) \
  X(event_symbol, symbol, std::int64_t)       \
  X(event_reject_code, reject_code, std::int64_t)

// ---- what records and tables are made of them ----------------------------------------------------

// A member named by its key (flat records) or by its group member (group records).
#define CORVANE_KEY_MEMBER(key, group_member, Element) std::vector<Element> key;
#define CORVANE_GROUP_MEMBER(key, group_member, Element) std::vector<Element> group_member;

// The table entry of a column in a flat record, or in a group record; each ends with a comma, which a
// braced list accepts after its last element. CORVANE_COLUMN_RECORD names the record.
#define CORVANE_KEY_COLUMN(key, group_member, Element) \
  ::corvane::engine::RunColumn<CORVANE_COLUMN_RECORD, Element>{#key, &CORVANE_COLUMN_RECORD::key},
#define CORVANE_GROUP_COLUMN(key, group_member, Element) \
  ::corvane::engine::RunColumn<CORVANE_COLUMN_RECORD, Element>{#key, &CORVANE_COLUMN_RECORD::group_member},

}  // namespace corvane::engine
