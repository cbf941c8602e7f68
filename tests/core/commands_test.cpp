/*
 * Tests the decoder that turns a legacy command tape into typed commands. The tape has per-bar
 * offsets into flat buffers of 16 codes, 3 values and one expiry per row. Tests pin which error is
 * reported first when several checks fail, how accepted rows map to typed fields, grouping by bar,
 * the offset checks of new_command_tape, and re-encoding through append_legacy_command back to an
 * equal tape. Error texts are compared exactly, so any change in wording or check order shows up
 * here.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "domain/commands.hpp"

namespace {

using namespace corvane::domain;

// Quiet NaN marks unused price and trigger values in rows.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One legacy command row: 16 codes, 3 values, 1 expiry.
struct Row {
  // Exactly 16 entries, indexed by LegacyColumn; other lengths only come from tests that corrupt
  // the flat buffers.
  std::vector<std::int64_t> codes;
  std::vector<double> values;
  // -1 is the expiry that decodes to absent.
  std::int64_t expiry = -1;
};

// A buy market PLACE for symbol 0 with order id 10.
Row place_row() { return Row{{0, 0, 1, 0, 0, 0, 10, -1, -1, -1, -1, 0, 0, -1, -1, -1}, {1.0, kNaN, kNaN}, -1}; }

// Takes the row by value, so every helper returns a modified copy and the source row is unchanged.
Row with_code(Row row, LegacyColumn column, std::int64_t value) {
  row.codes[static_cast<std::size_t>(column)] = value;
  return row;
}

Row with_values(Row row, double qty, double price, double trigger) {
  row.values = {qty, price, trigger};
  return row;
}

Row with_expiry(Row row, std::int64_t expiry) {
  row.expiry = expiry;
  return row;
}

// Action code 4 with side and order_type used as filters for cancelling all orders.
Row cancel_all_row(std::int64_t side, std::int64_t order_type) {
  Row row = with_code(place_row(), LegacyColumn::action, 4);
  row = with_code(row, LegacyColumn::side, side);
  return with_code(row, LegacyColumn::order_type, order_type);
}

// Owns the arrays that a LegacyCommandTape borrows.
struct LegacyArrays {
  // Per-bar offsets into the rows, n_bars + 1 entries when consistent.
  std::vector<std::int64_t> ptr;
  std::vector<std::int64_t> codes;
  std::vector<double> values;
  std::vector<std::int64_t> expiry;
  std::uint64_t n_bars = 0;

  // The view refers to these vectors, so the LegacyArrays must stay alive while the view is used.
  LegacyCommandTape view() const { return LegacyCommandTape{ptr, codes, values, expiry, n_bars}; }
};

// n_bars is taken from the offsets before they are moved, for example {0, 2, 2, 3} gives 3 bars.
// Empty offsets give 0.
LegacyArrays legacy(std::vector<std::int64_t> ptr, const std::vector<Row>& rows) {
  LegacyArrays arrays;
  arrays.n_bars = ptr.empty() ? 0 : ptr.size() - 1;
  arrays.ptr = std::move(ptr);
  for (const Row& row : rows) {
    arrays.codes.insert(arrays.codes.end(), row.codes.begin(), row.codes.end());
    arrays.values.insert(arrays.values.end(), row.values.begin(), row.values.end());
    arrays.expiry.push_back(row.expiry);
  }
  return arrays;
}

// One bar holding the given rows.
LegacyArrays one_bar(const std::vector<Row>& rows) { return legacy({0, static_cast<std::int64_t>(rows.size())}, rows); }

// Returns "decoded" on success, else the error text. The default of two symbols makes symbol id 2
// the first out of range.
std::string decode_error(const LegacyArrays& arrays, std::uint64_t n_symbols = 2) {
  const auto tape = decode_legacy_command_tape(arrays.view(), n_symbols);
  if (tape) return "decoded";
  return domain_error_text(tape.error());
}

struct BadTapeCase {
  const char* name;
  LegacyArrays arrays;
  std::string text;
};

// Each case breaks one or more checks and expects the earliest failing check's text. The order is:
// offsets start, offsets length against n_bars, buffer widths, count agreement, first and last
// offset bounds, each offset's order and range, and then per command: action, symbol, side, order
// type, time in force, activation, quantity, price or trigger, and expiry.
TEST(DecodeLegacyCommandTape, ReportsTheFirstFailureInCheckOrder) {
  const Row place = place_row();
  // One extra code makes the code buffer no longer a multiple of 16.
  auto wide = one_bar({place});
  wide.codes.push_back(0);
  // One extra value makes the value buffer no longer a multiple of 3.
  auto narrow_values = one_bar({place});
  narrow_values.values.push_back(0.0);
  // Zero expiries against one command trips the count check.
  auto short_expiry = one_bar({place});
  short_expiry.expiry.clear();
  // Two offsets claim one bar, but n_bars says two.
  auto bars_mismatch = one_bar({place});
  bars_mismatch.n_bars = 2;
  // n_bars at the largest value with no offsets: n_bars + 1 would wrap to 0 and match the empty
  // offsets, yet the length mismatch is still reported.
  auto largest_bar_count = legacy({}, {});
  largest_bar_count.n_bars = std::numeric_limits<std::uint64_t>::max();
  // A bad offset is reported before a bad command.
  const Row bad_action = with_code(place, LegacyColumn::action, 9);

  // Legacy offset errors name the bar by the offset's position in ptr, so {0, 2, 1, 3} reports bar
  // 2. A lone offset with zero bars is refused by the start check. A bad action behind bad offsets
  // is never reached. Symbols are refused before side, side before order type, and quantity before
  // price. Replace (action 2) still checks activation. Expiry 2^32 is out of range, and cancel-all
  // filters are still range-checked.
  const std::vector<BadTapeCase> cases = {
      {"zero_bars", legacy({0}, {}), "command offsets must start at zero"},
      {"ptr_length", bars_mismatch, "command_ptr length does not match bars"},
      {"ptr_empty_with_wrapping_bar_count", largest_bar_count, "command_ptr length does not match bars"},
      {"code_width", wide, "legacy command buffers have invalid width"},
      {"value_width", narrow_values, "legacy command buffers have invalid width"},
      {"count_disagreement", short_expiry, "legacy command buffers disagree on command count"},
      {"ptr_start", legacy({1, 1}, {place}), "legacy command offsets are not bounded"},
      {"ptr_end", legacy({0, 0}, {place}), "legacy command offsets are not bounded"},
      {"decreasing_offset", legacy({0, 2, 1, 3}, {place, place, place}), "invalid command offset 1 at bar 2"},
      {"negative_offset", legacy({0, -4, 1}, {place}), "invalid command offset -4 at bar 1"},
      {"offset_above_count", legacy({0, 5, 1}, {place}), "invalid command offset 5 at bar 1"},
      {"offset_before_command", legacy({0, 2, 1, 3}, {bad_action, place, place}), "invalid command offset 1 at bar 2"},
      {"action_negative", one_bar({with_code(place, LegacyColumn::action, -1)}), "invalid action code -1"},
      {"action_five", one_bar({with_code(place, LegacyColumn::action, 5)}), "invalid action code 5"},
      {"symbol_at_count", one_bar({place, with_code(place, LegacyColumn::symbol_id, 2)}),
       "invalid command 1: symbol is outside prepared market"},
      {"symbol_before_side", one_bar({with_code(with_code(place, LegacyColumn::side, 0), LegacyColumn::symbol_id, 7)}),
       "invalid command 0: symbol is outside prepared market"},
      {"place_side_zero", one_bar({with_code(place, LegacyColumn::side, 0)}), "invalid side code 0"},
      {"side_before_type", one_bar({with_code(with_code(place, LegacyColumn::order_type, 4), LegacyColumn::side, 2)}),
       "invalid side code 2"},
      {"order_type", one_bar({with_code(place, LegacyColumn::order_type, 4)}), "invalid order_type code 4"},
      {"order_type_negative", one_bar({with_code(place, LegacyColumn::order_type, -1)}), "invalid order_type code -1"},
      {"tif", one_bar({with_code(place, LegacyColumn::tif, 4)}), "invalid time_in_force code 4"},
      {"activation", one_bar({with_code(place, LegacyColumn::activation, 3)}), "invalid activation code 3"},
      {"replace_checks_activation",
       one_bar({with_code(with_code(place, LegacyColumn::action, 2), LegacyColumn::activation, -2)}),
       "invalid activation code -2"},
      {"qty_zero", one_bar({with_values(place, 0.0, kNaN, kNaN)}),
       "invalid command 0: quantity must be finite and positive"},
      {"qty_nan_before_price", one_bar({with_code(with_values(place, kNaN, 0.0, 0.0), LegacyColumn::order_type, 1)}),
       "invalid command 0: quantity must be finite and positive"},
      {"limit_price_zero", one_bar({with_code(with_values(place, 1.0, 0.0, kNaN), LegacyColumn::order_type, 1)}),
       "invalid command 0: order price or trigger is invalid"},
      {"stop_market_trigger_inf",
       one_bar({with_code(with_values(place, 1.0, 5.0, INFINITY), LegacyColumn::order_type, 2)}),
       "invalid command 0: order price or trigger is invalid"},
      {"stop_limit_trigger_nan", one_bar({with_code(with_values(place, 1.0, 5.0, kNaN), LegacyColumn::order_type, 3)}),
       "invalid command 0: order price or trigger is invalid"},
      {"expiry_above_range", one_bar({with_expiry(place, 4294967296)}),
       "invalid command 0: expiry bar exceeds ABI 0.5 range"},
      {"cancel_all_side_two", one_bar({cancel_all_row(2, -1)}), "invalid side code 2"},
      {"cancel_all_order_type_four", one_bar({cancel_all_row(1, 4)}), "invalid order_type code 4"},
  };
  // Every case decodes against two symbols through decode_error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.arrays), c.text);
  }
}

struct DecodeCase {
  const char* name;
  Row row;
  std::function<void(const TypedCommand&)> check;
};

TEST(DecodeLegacyCommandTape, DecodesAcceptedRows) {
  const Row place = place_row();
  // Action 1 with side 0, which would be refused for a place.
  const Row cancel = with_code(with_code(place, LegacyColumn::action, 1), LegacyColumn::side, 0);
  // Accepted rows show that cancel drops side, type, time-in-force and activation codes, even the
  // invalid 99, for the kNo constants. Amend keeps an unchecked quantity. A negative symbol or
  // expiry becomes absent. A negative effective bar clamps to 0, and (2^32)+7 keeps its low 32
  // bits, giving 7. Columns 13 and 15 are ignored. Any nonzero reduce_only code (5 here) reads as
  // true. Cancel-all side 0 and order type -1 mean no filter.
  const std::vector<DecodeCase> cases = {
      {"market_place_with_nan_prices", place,
       [](const TypedCommand& c) {
         EXPECT_EQ(c.action, CommandAction::place);
         EXPECT_EQ(c.side, OrderSide::buy);
         EXPECT_EQ(c.order_type, OrderType::market);
         EXPECT_EQ(c.tif, TimeInForce::gtc);
         EXPECT_EQ(c.activation, OrderActivation::immediate);
         EXPECT_EQ(c.symbol_id, std::optional<std::uint32_t>(0));
         EXPECT_EQ(c.order_handle, 10);
         EXPECT_TRUE(std::isnan(c.price));
       }},
      {"cancel_ignores_side_and_codes",
       with_code(with_code(cancel, LegacyColumn::tif, 99), LegacyColumn::activation, 99),
       [](const TypedCommand& c) {
         EXPECT_EQ(c.side, kNoSide);
         EXPECT_EQ(c.order_type, kNoOrderType);
         EXPECT_EQ(c.tif, kNoTimeInForce);
         EXPECT_EQ(c.activation, kNoActivation);
       }},
      {"amend_keeps_values_unchecked", with_values(with_code(place, LegacyColumn::action, 3), -2.0, kNaN, 0.0),
       [](const TypedCommand& c) {
         EXPECT_EQ(c.qty, -2.0);
         EXPECT_EQ(c.side, kNoSide);
       }},
      {"limit_keeps_unused_nan_trigger", with_code(with_values(place, 1.0, 5.0, kNaN), LegacyColumn::order_type, 1),
       [](const TypedCommand& c) { EXPECT_TRUE(std::isnan(c.trigger_price)); }},
      {"subnormal_qty_is_positive", with_values(place, std::numeric_limits<double>::denorm_min(), kNaN, kNaN),
       [](const TypedCommand& c) { EXPECT_GT(c.qty, 0.0); }},
      {"negative_symbol_is_absent", with_code(place, LegacyColumn::symbol_id, -5),
       [](const TypedCommand& c) { EXPECT_FALSE(c.symbol_id.has_value()); }},
      {"largest_expiry", with_expiry(place, 4294967295),
       [](const TypedCommand& c) { EXPECT_EQ(c.expiry, std::optional<std::uint32_t>(4294967295u)); }},
      {"negative_expiry_is_absent", with_expiry(place, -7),
       [](const TypedCommand& c) { EXPECT_FALSE(c.expiry.has_value()); }},
      {"negative_effective_bar_is_zero", with_code(place, LegacyColumn::effective_bar, -3),
       [](const TypedCommand& c) { EXPECT_EQ(c.effective_bar, 0u); }},
      {"wide_effective_bar_keeps_low_bits", with_code(place, LegacyColumn::effective_bar, (std::int64_t{1} << 32) + 7),
       [](const TypedCommand& c) { EXPECT_EQ(c.effective_bar, 7u); }},
      {"spare_columns_ignored",
       with_code(with_code(place, static_cast<LegacyColumn>(13), 123), static_cast<LegacyColumn>(15), -9),
       [](const TypedCommand& c) { EXPECT_EQ(c.action, CommandAction::place); }},
      {"reduce_only_and_ids",
       with_code(with_code(with_code(with_code(place, LegacyColumn::reduce_only, 5), LegacyColumn::parent_handle, 3),
                           LegacyColumn::group_handle, 4),
                 LegacyColumn::oco_handle, 6),
       [](const TypedCommand& c) {
         EXPECT_TRUE(c.reduce_only);
         EXPECT_EQ(c.parent_handle, 3);
         EXPECT_EQ(c.group_handle, 4);
         EXPECT_EQ(c.oco_handle, 6);
       }},
      {"cancel_all_any_filters", cancel_all_row(0, -1),
       [](const TypedCommand& c) {
         EXPECT_EQ(c.side, kNoSide);
         EXPECT_EQ(c.order_type, kNoOrderType);
       }},
      {"cancel_all_buy_limit", cancel_all_row(1, 1),
       [](const TypedCommand& c) {
         EXPECT_EQ(c.side, OrderSide::buy);
         EXPECT_EQ(c.order_type, OrderType::limit);
         EXPECT_EQ(c.tif, kNoTimeInForce);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each accepted row is decoded alone as a one-bar tape against two symbols.
    const auto arrays = one_bar({c.row});
    const auto tape = decode_legacy_command_tape(arrays.view(), 2);
    ASSERT_TRUE(tape.has_value()) << domain_error_text(tape.error());
    ASSERT_EQ(tape->commands.size(), 1u);
    c.check(tape->commands[0]);
  }
}

// Offsets {0, 2, 2, 3} give bar 0 the first two rows, bar 1 none and bar 2 the row with handle 12.
TEST(DecodeLegacyCommandTape, GroupsCommandsByBar) {
  const Row place = place_row();
  const auto arrays = legacy({0, 2, 2, 3}, {place, with_code(place, LegacyColumn::order_handle, 11),
                                            with_code(place, LegacyColumn::order_handle, 12)});
  const auto tape = decode_legacy_command_tape(arrays.view(), 1);
  ASSERT_TRUE(tape.has_value());
  ASSERT_EQ(command_tape_bar_count(*tape), 3u);
  EXPECT_EQ(command_tape_bar(*tape, 0).size(), 2u);
  EXPECT_TRUE(command_tape_bar(*tape, 1).empty());
  ASSERT_EQ(command_tape_bar(*tape, 2).size(), 1u);
  EXPECT_EQ(command_tape_bar(*tape, 2)[0].order_handle, 12);
}

struct SealCase {
  const char* name;
  std::vector<std::uint32_t> offsets;
  std::size_t n_commands;
  std::string text;
};

// Fewer than two offsets, or a first offset other than 0, are refused by the start check, which
// runs before the end check. The last offset must equal the command count. Inner offsets must not
// decrease or pass the count, and the message names the bar before the offset, so 4 at position 1
// in {0, 4, 3} is reported at bar 0.
TEST(NewCommandTape, ChecksOffsetInvariantsInOrder) {
  const std::vector<SealCase> cases = {
      {"no_offsets", {}, 0, "command offsets must start at zero"},
      {"one_offset", {0}, 0, "command offsets must start at zero"},
      {"nonzero_start", {1, 1}, 1, "command offsets must start at zero"},
      {"start_checked_before_end", {1, 5}, 1, "command offsets must start at zero"},
      {"end_below_count", {0, 1}, 2, "command offsets must end at command count"},
      {"decreasing", {0, 2, 1, 3}, 3, "invalid command offset 1 at bar 1"},
      {"above_count", {0, 4, 3}, 3, "invalid command offset 4 at bar 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tape = new_command_tape(c.offsets, std::vector<TypedCommand>(c.n_commands));
    ASSERT_FALSE(tape.has_value());
    EXPECT_EQ(domain_error_text(tape.error()), c.text);
  }
}

// Both vectors were reserved to 64 but the sealed tape holds them at capacity 3, their size.
// Offsets {0, 0, 3} give an empty bar 0 and three commands in bar 1.
TEST(NewCommandTape, SealsValidOffsetsExactlySized) {
  std::vector<TypedCommand> commands;
  commands.reserve(64);
  commands.resize(3);
  std::vector<std::uint32_t> offsets;
  offsets.reserve(64);
  offsets.assign({0, 0, 3});
  const auto tape = new_command_tape(std::move(offsets), std::move(commands));
  ASSERT_TRUE(tape.has_value());
  EXPECT_EQ(command_tape_bar_count(*tape), 2u);
  EXPECT_EQ(tape->offsets.capacity(), 3u);
  EXPECT_EQ(tape->commands.capacity(), 3u);
  EXPECT_TRUE(command_tape_bar(*tape, 0).empty());
  EXPECT_EQ(command_tape_bar(*tape, 1).size(), 3u);
}

// Field-by-field equality where a NaN value equals the same NaN bits.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Compares every field, with doubles compared by bits so NaN values match; == on doubles would
// make any NaN field unequal.
bool same_commands(const std::vector<TypedCommand>& a, const std::vector<TypedCommand>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const TypedCommand& x = a[i];
    const TypedCommand& y = b[i];
    const bool same = x.symbol_id == y.symbol_id && x.expiry == y.expiry && x.order_handle == y.order_handle &&
                      x.target_handle == y.target_handle && x.parent_handle == y.parent_handle &&
                      x.group_handle == y.group_handle && x.oco_handle == y.oco_handle && same_bits(x.qty, y.qty) &&
                      same_bits(x.price, y.price) && same_bits(x.trigger_price, y.trigger_price) &&
                      x.effective_bar == y.effective_bar && x.reduce_only == y.reduce_only && x.side == y.side &&
                      x.activation == y.activation && x.action == y.action && x.order_type == y.order_type &&
                      x.tif == y.tif;
    if (!same) return false;
  }
  return true;
}

// Re-encodes a decoded tape the way a typed tape run feeds the step, then decodes it again.
LegacyArrays reencode(const CommandTapeV5& tape) {
  // Offsets widen from uint32 to the legacy int64 offsets, and n_bars comes from the tape's bar
  // count.
  LegacyArrays arrays;
  arrays.n_bars = command_tape_bar_count(tape);
  for (const std::uint32_t offset : tape.offsets) arrays.ptr.push_back(offset);
  for (const TypedCommand& command : tape.commands) {
    // Each command appends its 16 codes, 3 values and one expiry, keeping the buffers in step.
    append_legacy_command(command, arrays.codes, arrays.values, arrays.expiry);
  }
  return arrays;
}

// Cancel-all filters: side 1, -1 and 0 survive as written, order types -1, 3 and 2 survive, and
// the negative order type -7 comes back as -1. Decoding the re-encoded buffers then gives the same
// commands and offsets.
TEST(AppendLegacyCommand, CancelAllFiltersSurviveTheRoundTrip) {
  const std::vector<Row> rows = {cancel_all_row(1, -1), cancel_all_row(-1, 3), cancel_all_row(0, -7),
                                 cancel_all_row(0, 2)};
  const auto first = decode_legacy_command_tape(one_bar(rows).view(), 2);
  ASSERT_TRUE(first.has_value());
  const LegacyArrays encoded = reencode(*first);
  // Columns 2 and 3 of each re-encoded row: the filters, with "any" as side 0 and order_type -1.
  const std::vector<std::pair<std::int64_t, std::int64_t>> filters = {{1, -1}, {-1, 3}, {0, -1}, {0, 2}};
  for (std::size_t j = 0; j < filters.size(); ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(encoded.codes[j * 16 + 2], filters[j].first);
    EXPECT_EQ(encoded.codes[j * 16 + 3], filters[j].second);
  }
  const auto second = decode_legacy_command_tape(encoded.view(), 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(same_commands(second->commands, first->commands));
  EXPECT_EQ(second->offsets, first->offsets);
}

// A place with activation 2 and expiry 9 and a cancel with symbol -1 re-encode to fixed codes: the
// absent symbol as -1, side 0, order type -1, and columns 13 to 15 as -1 in both rows. Expiry
// stays 9 for the place and is written -1 for the cancel.
TEST(AppendLegacyCommand, WritesAbsentCodesAndSpareColumns) {
  const Row place = with_expiry(with_code(place_row(), LegacyColumn::activation, 2), 9);
  const Row cancel = with_code(with_code(place_row(), LegacyColumn::action, 1), LegacyColumn::symbol_id, -1);
  const auto tape = decode_legacy_command_tape(one_bar({place, cancel}).view(), 2);
  ASSERT_TRUE(tape.has_value());
  const LegacyArrays encoded = reencode(*tape);
  const std::vector<std::int64_t> place_codes = {0, 0, 1, 0, 0, 0, 10, -1, -1, -1, -1, 2, 0, -1, -1, -1};
  const std::vector<std::int64_t> cancel_codes = {1, -1, 0, -1, 0, 0, 10, -1, -1, -1, -1, 0, 0, -1, -1, -1};
  EXPECT_EQ(std::vector<std::int64_t>(encoded.codes.begin(), encoded.codes.begin() + 16), place_codes);
  EXPECT_EQ(std::vector<std::int64_t>(encoded.codes.begin() + 16, encoded.codes.end()), cancel_codes);
  EXPECT_EQ(encoded.expiry, (std::vector<std::int64_t>{9, -1}));
  const auto again = decode_legacy_command_tape(encoded.view(), 2);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(same_commands(again->commands, tape->commands));
}

// Action names are upper case and the other enums lower case. Side code -1 parses as sell, while
// -1 is not a valid time-in-force code.
TEST(CodeTables, NamesAndParsers) {
  EXPECT_STREQ(command_action_name(CommandAction::cancel_all), "CANCEL_ALL");
  EXPECT_STREQ(order_side_name(OrderSide::sell), "sell");
  EXPECT_STREQ(order_type_name(OrderType::stop_limit), "stop_limit");
  EXPECT_STREQ(time_in_force_name(TimeInForce::gtd), "gtd");
  EXPECT_STREQ(order_activation_name(OrderActivation::on_parent_full_fill), "on_parent_full_fill");
  EXPECT_EQ(parse_command_action(3).value(), CommandAction::amend);
  EXPECT_EQ(parse_order_side(-1).value(), OrderSide::sell);
  EXPECT_EQ(domain_error_text(parse_time_in_force(-1).error()), "invalid time_in_force code -1");
}

}  // namespace
