/*
 * Checks the column tables that describe a run's output. Each table is walked with for_each_column
 * into a list of name and dtype pairs, and that list is compared with one expected list of 58
 * payload keys or with position slices of it. Two further tests drive the generic copiers:
 * append_step_rows adds a prefix of a step's fill or event columns to a run's columns under a
 * given bar, and move_columns hands vectors from one table to another by matching name.
 */
#include "engine/run_columns.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/typed_run.hpp"
#include "reactive/run_payload.hpp"

namespace {

using corvane::engine::ColumnDtype;

// Reduces a column descriptor to the two properties compared here. The defaulted equality lets
// whole vectors be compared with EXPECT_EQ, so any difference in name, dtype or position fails the
// test.
struct NamedColumn {
  std::string name;
  ColumnDtype dtype;
  friend bool operator==(const NamedColumn&, const NamedColumn&) = default;
};

// Works on any table for_each_column accepts. The visitor is a generic lambda because each column
// has its own element type. Only name and dtype are kept, in visiting order, so the result also
// records column order.
template <class Table>
std::vector<NamedColumn> named_columns(const Table& table) {
  std::vector<NamedColumn> columns;
  corvane::engine::for_each_column(table, [&](const auto& column) { columns.push_back({column.name, column.dtype}); });
  return columns;
}

// One-letter aliases keep the 58-entry list below readable. They cover the only three dtypes that
// list uses.
constexpr ColumnDtype F = ColumnDtype::float64;
constexpr ColumnDtype I = ColumnDtype::int64;
constexpr ColumnDtype B = ColumnDtype::boolean;

// The keys and dtypes a consumed reactive run shows as its 58 arrays, in order.
const std::vector<NamedColumn> kPayloadColumns = {
    {"equity", F},
    {"positions", F},
    {"fees", F},
    {"turnover", F},
    {"funding", F},
    {"initial_margin", F},
    {"maintenance_margin", F},
    {"fill_bar", I},
    {"fill_order_id", I},
    {"fill_symbol", I},
    {"fill_side", I},
    {"fill_qty", F},
    {"fill_price", F},
    {"fill_fee", F},
    {"fill_reason", I},
    {"fill_ambiguity", I},
    {"event_bar", I},
    {"event_kind", I},
    {"event_status", I},
    {"event_order_id", I},
    {"event_target_id", I},
    {"event_symbol", I},
    {"event_reject_code", I},
    {"command_bar", I},
    {"command_effective_bar", I},
    {"command_action", I},
    {"command_symbol", I},
    {"command_side", I},
    {"command_order_type", I},
    {"command_tif", I},
    {"command_flags", I},
    {"command_order_id", I},
    {"command_target_id", I},
    {"command_parent_id", I},
    {"command_group_id", I},
    {"command_oco_id", I},
    {"command_activation", I},
    {"command_qty", F},
    {"command_price", F},
    {"command_trigger", F},
    {"command_accepted", B},
    {"command_outside_tape", B},
    {"command_invalidated", B},
    {"callback_kind", I},
    {"callback_bar", I},
    {"callback_timestamp_ns", I},
    {"callback_equity", F},
    {"callback_position_0", F},
    {"wake_bar", I},
    {"wake_reason_mask", I},
    {"terminal_active_order_id", I},
    {"terminal_active_symbol", I},
    {"terminal_active_side", I},
    {"terminal_active_order_type", I},
    {"terminal_active_qty", F},
    {"terminal_active_price", F},
    {"terminal_active_trigger", F},
    {"final_positions", F},
};

// Compares the payload table with the expected list element by element. Adding, removing,
// renaming, retyping or reordering any payload key fails here.
TEST(RunColumnsTest, PayloadColumnsAreTheConsumedArraysInKeyOrder) {
  EXPECT_EQ(named_columns(corvane::reactive::kNumericRunPayloadColumns), kPayloadColumns);
}

// Every record that carries a run's columns shows them under the same keys and dtypes, in one order.
TEST(RunColumnsTest, EveryRecordOfARunAgreesWithThePayload) {
  // Slices by position. Entries 0 to 6 are the account paths (equity through maintenance_margin),
  // 7 to 15 the nine fill columns and 16 to 22 the seven event columns. These offsets must move if
  // kPayloadColumns is reordered.
  const std::vector<NamedColumn> paths(kPayloadColumns.begin(), kPayloadColumns.begin() + 7);
  const std::vector<NamedColumn> fills(kPayloadColumns.begin() + 7, kPayloadColumns.begin() + 16);
  const std::vector<NamedColumn> events(kPayloadColumns.begin() + 16, kPayloadColumns.begin() + 23);
  // Flat details are expected as every fill column followed by every event column, with no other
  // key between them.
  std::vector<NamedColumn> details = fills;
  details.insert(details.end(), events.begin(), events.end());
  struct Case {
    const char* name;
    std::vector<NamedColumn> columns;
    std::vector<NamedColumn> expected;
  };
  const std::vector<Case> cases = {
      {"dense paths", named_columns(corvane::engine::kDensePathColumns), paths},
      {"audit fills", named_columns(corvane::engine::kAuditFillColumns), fills},
      {"audit events", named_columns(corvane::engine::kAuditEventColumns), events},
      {"flat paths", named_columns(corvane::engine::kFlatPathColumns), paths},
      {"flat details", named_columns(corvane::engine::kFlatDetailColumns), details},
  };
  for (const Case& c : cases) {
    // All five comparisons share one EXPECT_EQ, so the case name is what tells a failure apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.columns, c.expected);
  }
}

// The first rows of the step's columns join the run's, after their bar; unsigned codes are shown signed.
TEST(RunColumnsTest, AppendStepRowsTakesThePrefixUnderItsBar) {
  corvane::engine::FillColumns step;
  // Builds three step rows that differ by index: order ids 10, 11, 12, symbols 0, 1, 2, quantities
  // 1, 2, 3 and ambiguity codes 0, 1, 2 pushed as unsigned. This makes it visible which rows were
  // taken.
  for (std::int64_t i = 0; i < 3; ++i) {
    corvane::engine::push_fill_row(step, 10 + i, i, 1, 5, static_cast<std::uint64_t>(i), 1.0 + i, 100.0, 0.5);
  }
  corvane::engine::AuditFillColumns fills;
  fills.bar = {2};
  fills.order_id = {9};
  fills.reason = {4};
  // Row count 2 and bar 7: only step rows 0 and 1 are taken. Each one gets bar 7 and is appended
  // after the existing row, so bar becomes {2, 7, 7} and order_id becomes {9, 10, 11}.
  corvane::engine::append_step_rows(corvane::engine::kAuditFillColumns, fills, corvane::engine::kStepFillColumns, step,
                                    2, 7);
  EXPECT_EQ(fills.bar, (std::vector<std::int64_t>{2, 7, 7}));
  EXPECT_EQ(fills.order_id, (std::vector<std::int64_t>{9, 10, 11}));
  // Columns that started empty hold only the two appended rows. The destination's columns are not
  // padded to a common length.
  EXPECT_EQ(fills.symbol, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(fills.qty, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(fills.reason, (std::vector<std::int64_t>{4, 5, 5}));
  // The ambiguity codes went in as std::uint64_t and come out as std::int64_t values 0 and 1.
  EXPECT_EQ(fills.ambiguity, (std::vector<std::int64_t>{0, 1}));

  corvane::engine::EventColumns step_events;
  // One event row with kind 6 and target id -1. With count 1 and bar 5 it lands in the payload's
  // event columns, and the -1 survives unchanged.
  corvane::engine::push_event_row(step_events, 6, 4, 3, -1, 0, 0);
  corvane::reactive::NumericRunPayload payload;
  // The same function writes into a reactive payload through that payload's own event table, so
  // the destination type is set only by the table passed in.
  corvane::engine::append_step_rows(corvane::reactive::kNumericRunEventColumns, payload,
                                    corvane::engine::kStepEventColumns, step_events, 1, 5);
  EXPECT_EQ(payload.event_bar, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(payload.event_kind, (std::vector<std::int64_t>{6}));
  EXPECT_EQ(payload.event_target_id, (std::vector<std::int64_t>{-1}));
}

// Moves an audit fill table into a flat output by column name. Flat columns with no counterpart in
// the source, such as event_bar, keep their previous empty state.
TEST(RunColumnsTest, MoveColumnsHandsEachVectorToItsNamesake) {
  corvane::engine::AuditFillColumns fills;
  fills.bar = {3, 4};
  fills.reason = {7, 8};
  fills.qty = {1.5, 2.5};
  corvane::engine::FlatRunOutput flat;
  corvane::engine::move_columns(corvane::engine::kAuditFillColumns, fills, corvane::engine::kFlatFillColumns, flat);
  EXPECT_EQ(flat.fill_bar, (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(flat.fill_reason, (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(flat.fill_qty, (std::vector<double>{1.5, 2.5}));
  EXPECT_TRUE(flat.event_bar.empty());
}

}  // namespace
