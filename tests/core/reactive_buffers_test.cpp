/*
 * Unit tests for the reactive command buffer and the context projection, the two per-callback
 * buffers that strategy code writes commands into and reads market and account state from. The
 * command tests build a buffer, activate it, push rows and check growth, row validation, handle
 * allocation, the lifecycle calls and the name and code tables. The context tests project two
 * symbols at bar 1 through projected_context and run each read as a Read closure, checking the
 * returned value or error and the getter_calls counter. Rows may only be pushed between
 * activate_command_buffer and deactivation, and reads only succeed while the projection is valid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "reactive/command_buffer.hpp"
#include "reactive/context_buffer.hpp"

namespace corvane::reactive {
namespace {

using engine::testing::kInf;
using engine::testing::kNaN;

// Largest int64 order handle, used to check that automatic handles stop at the top of the range
// and that HandleSet stores extreme keys.
constexpr std::int64_t kMaxHandle = std::numeric_limits<std::int64_t>::max();

// ---- command buffer ------------------------------------------------------------------------------

CommandColumns buffer_of(std::uint64_t initial_capacity, std::uint64_t hard_limit) {
  // new_command_buffer reports refusal through its expected error rather than by throwing, so this
  // helper turns a refusal into an exception to keep setup failures out of the cases under test.
  auto buffer = new_command_buffer(initial_capacity, hard_limit);
  if (!buffer) throw domain::InternalFailure(buffer.error().text);
  return std::move(*buffer);
}

// Buffers start inactive and refuse writes, so most tests need this activated form; the defaults
// match the {8, 65536} size case accepted in the construction test.
CommandColumns active_buffer(std::uint64_t initial_capacity = 8, std::uint64_t hard_limit = 65536) {
  CommandColumns buffer = buffer_of(initial_capacity, hard_limit);
  activate_command_buffer(buffer);
  return buffer;
}

// A well-formed buy market PLACE of symbol 0 with the given order handle.
CommandRow place_row(std::int64_t order_handle) {
  // Fields follow column order: action 0, symbol 0, side 1, order_type 0, tif 0, reduce_only 0,
  // order_handle, four unset link handles at -1, activation 0, effective_bar -1, qty 1.0, then NaN
  // price and trigger price.
  return CommandRow{0, 0, 1, 0, 0, 0, order_handle, -1, -1, -1, -1, 0, -1, 1.0, kNaN, kNaN};
}

// Only the action code changes, so non-PLACE rows still carry the given handle; this lets the
// tests show that CANCEL, AMEND and CANCEL_ALL skip the duplicate-handle check.
CommandRow action_row(CommandAction action, std::int64_t order_handle) {
  CommandRow row = place_row(order_handle);
  row.action = static_cast<std::int64_t>(action);
  return row;
}

// A size is accepted only when 0 < initial_capacity <= hard_limit; sizes that pass that check but
// cannot be allocated fail with a memory error and a different message.
TEST(CommandBuffer, ConstructionRequiresCapacityWithinHardLimit) {
  struct SizeCase {
    std::uint64_t initial_capacity;
    std::uint64_t hard_limit;
    bool accepted;
    // Defaults to the value error, so only the two oversized cases need to name memory as the
    // refusal kind.
    domain::ErrorKind refusal = domain::ErrorKind::value;
  };
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  // For example {11, 10} is refused because capacity exceeds the limit, {0, 0} because capacity is
  // zero, and {1 << 61, kHuge} passes the range check but is refused for memory.
  const std::vector<SizeCase> cases = {{0, 10, false},
                                       {11, 10, false},
                                       {10, 10, true},
                                       {1, 1, true},
                                       {8, 65536, true},
                                       {0, 0, false},
                                       {kHuge, kHuge, false, domain::ErrorKind::memory},
                                       {std::uint64_t{1} << 61, kHuge, false, domain::ErrorKind::memory}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.initial_capacity) + "/" + std::to_string(c.hard_limit));
    auto buffer = new_command_buffer(c.initial_capacity, c.hard_limit);
    ASSERT_EQ(buffer.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(buffer.error().kind, c.refusal);
      EXPECT_EQ(buffer.error().text,
                c.refusal == domain::ErrorKind::value ? kCommandBufferSizes : kCommandBufferMemory);
      continue;
    }
    // An accepted buffer keeps the requested capacity exactly, reserves at least that much column
    // storage, starts inactive with no rows or counters, and hands out 1 as its first automatic
    // handle.
    EXPECT_EQ(buffer->capacity, c.initial_capacity);
    EXPECT_EQ(buffer->hard_limit, c.hard_limit);
    EXPECT_GE(buffer->columns.trigger_price.capacity(), c.initial_capacity);
    EXPECT_EQ(buffer->length, 0u);
    EXPECT_EQ(buffer->generation, 0u);
    EXPECT_EQ(buffer->growth_count, 0u);
    EXPECT_EQ(buffer->high_water_mark, 0u);
    EXPECT_EQ(buffer->next_handle, 1);
    EXPECT_FALSE(buffer->active);
  }
}

// A write to an inactive buffer fails before anything is recorded: writer_calls, length and the
// used-handle set all stay empty.
TEST(CommandBuffer, InactiveBufferRefusesWritesWithoutCountingThem) {
  CommandColumns buffer = buffer_of(8, 65536);
  auto pushed = push_command_row(buffer, place_row(1));
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().kind, domain::ErrorKind::runtime);
  EXPECT_EQ(pushed.error().text, "ReactiveCommandBufferV2 is only writable during its active strategy callback");
  EXPECT_EQ(buffer.writer_calls.load(), 0u);
  EXPECT_EQ(buffer.length, 0u);
  EXPECT_TRUE(buffer.used_order_handles.empty());
}

// Capacity doubles when a write finds the buffer full and is clamped to hard_limit: 1 -> 2 -> 4 ->
// 5, which is three growths for five rows.
TEST(CommandBuffer, CapacityGrowsGeometricallyUpToTheHardLimit) {
  CommandColumns buffer = active_buffer(1, 5);
  const std::vector<std::uint64_t> capacity_after_write = {1, 2, 4, 4, 5};
  for (std::size_t i = 0; i < capacity_after_write.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(push_command_row(buffer, place_row(static_cast<std::int64_t>(i) + 1)).has_value());
    EXPECT_EQ(buffer.capacity, capacity_after_write[i]);
    EXPECT_EQ(buffer.length, i + 1);
  }
  EXPECT_EQ(buffer.growth_count, 3u);
  // The sixth write exceeds the hard limit of 5; it is still counted in writer_calls (6) but adds
  // no row and leaves the high-water mark at 5.
  auto sixth = push_command_row(buffer, place_row(6));
  ASSERT_FALSE(sixth.has_value());
  EXPECT_EQ(sixth.error().kind, domain::ErrorKind::runtime);
  EXPECT_EQ(sixth.error().text, "ReactiveCommandBufferV2 command capacity exceeded: 5");
  EXPECT_EQ(buffer.length, 5u);
  EXPECT_EQ(buffer.writer_calls.load(), 6u);
  EXPECT_EQ(buffer.high_water_mark, 5u);
}

// Each case starts from one PLACE of handle 3 in a capacity-1 buffer, so the second write must
// grow the buffer first; the case then shows what validation does after that growth.
TEST(CommandBuffer, PlaceAndReplaceRowsAreCheckedAfterGrowth) {
  struct RowCase {
    std::string name;
    CommandRow row;
    domain::ErrorKind kind;
    std::string message;  // empty when accepted
  };
  // Copies a base row and applies one mutation, so each refusal case differs from a valid row in a
  // single field.
  auto with = [](CommandRow row, auto change) {
    change(row);
    return row;
  };
  // PLACE and REPLACE need symbol_id >= 0, a side of 1 or -1, an order_type from 0 to 3, a finite
  // positive qty and an unused handle; the last three cases show the other actions pass rows that
  // would fail those checks.
  const std::vector<RowCase> cases = {
      {"valid_place", place_row(7), {}, ""},
      {"valid_replace", action_row(CommandAction::Replace, 7), {}, ""},
      {"negative_symbol", with(place_row(7), [](CommandRow& r) { r.symbol_id = -1; }), domain::ErrorKind::value,
       "PLACE/REPLACE requires valid symbol_id, side, and order_type"},
      {"side_zero", with(place_row(7), [](CommandRow& r) { r.side = 0; }), domain::ErrorKind::value,
       "PLACE/REPLACE requires valid symbol_id, side, and order_type"},
      {"order_type_any", with(action_row(CommandAction::Replace, 7), [](CommandRow& r) { r.order_type = -1; }),
       domain::ErrorKind::value, "PLACE/REPLACE requires valid symbol_id, side, and order_type"},
      {"order_type_four", with(place_row(7), [](CommandRow& r) { r.order_type = 4; }), domain::ErrorKind::value,
       "PLACE/REPLACE requires valid symbol_id, side, and order_type"},
      {"zero_qty", with(place_row(7), [](CommandRow& r) { r.qty = 0.0; }), domain::ErrorKind::value,
       "PLACE/REPLACE requires qty > 0"},
      {"nan_qty", with(place_row(7), [](CommandRow& r) { r.qty = kNaN; }), domain::ErrorKind::value,
       "PLACE/REPLACE requires qty > 0"},
      {"infinite_qty", with(place_row(7), [](CommandRow& r) { r.qty = kInf; }), domain::ErrorKind::value,
       "PLACE/REPLACE requires qty > 0"},
      {"duplicate_handle", place_row(3), domain::ErrorKind::value, "duplicate numeric order_handle=3"},
      {"cancel_skips_every_check",
       with(action_row(CommandAction::Cancel, 3), [](CommandRow& r) { r.qty = kNaN; }),
       {},
       ""},
      {"amend_skips_every_check", with(action_row(CommandAction::Amend, 3), [](CommandRow& r) { r.side = 0; }), {}, ""},
      {"cancel_all_skips_every_check",
       with(action_row(CommandAction::CancelAll, 3), [](CommandRow& r) { r.symbol_id = -1; }),
       {},
       ""},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    CommandColumns buffer = active_buffer(1, 10);
    // Seeds handle 3 in the used set, which the duplicate_handle case collides with and the
    // CANCEL, AMEND and CANCEL_ALL cases reuse without error.
    ASSERT_TRUE(push_command_row(buffer, place_row(3)).has_value());
    auto pushed = push_command_row(buffer, c.row);
    // The growth from 1 to 2 is kept even when the row is then refused, and the refused write
    // still increments writer_calls.
    EXPECT_EQ(buffer.capacity, 2u);  // grown before the row was checked
    EXPECT_EQ(buffer.writer_calls.load(), 2u);
    if (c.message.empty()) {
      ASSERT_TRUE(pushed.has_value());
      // Action codes 0 and 2 are PLACE and REPLACE; a successful push returns the row's order
      // handle for those and -1 for every other action.
      const bool places = c.row.action == 0 || c.row.action == 2;
      EXPECT_EQ(*pushed, places ? c.row.order_handle : -1);
      EXPECT_EQ(buffer.length, 2u);
    } else {
      ASSERT_FALSE(pushed.has_value());
      EXPECT_EQ(pushed.error().kind, c.kind);
      EXPECT_EQ(pushed.error().text, c.message);
      EXPECT_EQ(buffer.length, 1u);
      // A refused row adds no row and records no handle, so the used set still holds only handle
      // 3.
      EXPECT_EQ(buffer.used_order_handles.size(), 1u);
    }
  }
}

// All sixteen values are written with distinct, non-default numbers so any swapped or dropped
// column would show in the read-back at index 0.
TEST(CommandBuffer, RowsKeepTheirSixteenValuesInColumnOrder) {
  CommandColumns buffer = active_buffer();
  const CommandRow written{2, 3, -1, 3, 2, 1, 40, 41, 42, 43, 44, 2, 9, 1.5, 101.25, 99.5};
  ASSERT_EQ(push_command_row(buffer, written), 40);
  const CommandRow read = command_row(buffer, 0);
  EXPECT_EQ(std::vector<std::int64_t>({read.action, read.symbol_id, read.side, read.order_type, read.tif,
                                       read.reduce_only, read.order_handle, read.target_handle, read.parent_handle,
                                       read.group_handle, read.oco_handle, read.activation, read.effective_bar}),
            std::vector<std::int64_t>({2, 3, -1, 3, 2, 1, 40, 41, 42, 43, 44, 2, 9}));
  EXPECT_EQ(std::vector<double>({read.qty, read.price, read.trigger_price}), std::vector<double>({1.5, 101.25, 99.5}));
}

// take_order_handle returns the explicit handle when one is given without moving next_handle; only
// automatic allocation consumes and advances the counter.
TEST(CommandBuffer, AutomaticHandlesCountOnAndExplicitHandlesDoNotAdvanceThem) {
  CommandColumns buffer = active_buffer();
  struct HandleCase {
    std::optional<std::int64_t> explicit_handle;
    std::int64_t expected;  // -2: refused as negative
    std::int64_t next_after;
  };
  // Each step is {explicit handle, expected result, next_handle afterwards}: 7 and 0 are taken as
  // given with next_handle left at 3, -1 is refused, and the following automatic handle is 3.
  const std::vector<HandleCase> steps = {
      {std::nullopt, 1, 2}, {std::nullopt, 2, 3}, {7, 7, 3}, {0, 0, 3}, {-1, -2, 3}, {std::nullopt, 3, 4},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto handle = take_order_handle(buffer, steps[i].explicit_handle);
    if (steps[i].expected == -2) {
      ASSERT_FALSE(handle.has_value());
      EXPECT_EQ(handle.error().text, "order_handle must be >= 0");
    } else {
      EXPECT_EQ(handle, steps[i].expected);
    }
    EXPECT_EQ(buffer.next_handle, steps[i].next_after);
  }
  // At the top of the range the counter does not wrap: two automatic allocations in a row both
  // return the maximum handle.
  buffer.next_handle = kMaxHandle;
  EXPECT_EQ(take_order_handle(buffer, std::nullopt), kMaxHandle);
  EXPECT_EQ(take_order_handle(buffer, std::nullopt), kMaxHandle);
}

// Tracks which lifecycle calls clear rows, counters and handles and which keep capacity, growth
// and high-water history.
TEST(CommandBuffer, LifecycleTransitionsKeepCapacityAndHistory) {
  CommandColumns buffer = active_buffer(1, 100);
  for (std::int64_t handle = 1; handle <= 3; ++handle) ASSERT_TRUE(push_command_row(buffer, place_row(handle)));
  // The rows above used explicit handles, which do not advance next_handle, so it is set by hand
  // to follow them.
  buffer.next_handle = 4;
  const std::uint64_t capacity = buffer.capacity;
  const std::uint64_t growths = buffer.growth_count;

  // Deactivation ends the writable window and bumps the generation but leaves the rows in place
  // for the caller to read.
  deactivate_command_buffer(buffer);
  EXPECT_FALSE(buffer.active);
  EXPECT_EQ(buffer.length, 3u);  // rows readable until the next activation
  EXPECT_EQ(buffer.generation, 1u);

  // Activation clears the rows and writer_calls and bumps the generation again; the used-handle
  // set survives, as the duplicate refusal of handle 2 below shows.
  activate_command_buffer(buffer);
  EXPECT_TRUE(buffer.active);
  EXPECT_EQ(buffer.length, 0u);
  EXPECT_TRUE(buffer.columns.qty.empty());
  EXPECT_EQ(buffer.writer_calls.load(), 0u);
  EXPECT_EQ(buffer.generation, 2u);
  // Handles stay used across callbacks.
  EXPECT_EQ(push_command_row(buffer, place_row(2)).error().text, "duplicate numeric order_handle=2");
  ASSERT_TRUE(push_command_row(buffer, place_row(4)));

  // discard_command_rows returns the number of rows dropped and deactivates the buffer, but unlike
  // deactivation it leaves the generation and writer_calls as they were.
  EXPECT_EQ(discard_command_rows(buffer), 1u);
  EXPECT_FALSE(buffer.active);
  EXPECT_EQ(buffer.length, 0u);
  EXPECT_EQ(buffer.generation, 2u);
  EXPECT_EQ(buffer.writer_calls.load(), 2u);

  // reset clears handles, counters and next_handle while keeping allocated capacity, growth_count
  // and the high-water mark of 3; after it, handle 2 can be placed again.
  reset_command_buffer(buffer);
  EXPECT_FALSE(buffer.active);
  EXPECT_EQ(buffer.generation, 3u);
  EXPECT_EQ(buffer.writer_calls.load(), 0u);
  EXPECT_EQ(buffer.next_handle, 1);
  EXPECT_TRUE(buffer.used_order_handles.empty());
  EXPECT_EQ(buffer.capacity, capacity);
  EXPECT_EQ(buffer.growth_count, growths);
  EXPECT_EQ(buffer.high_water_mark, 3u);
  activate_command_buffer(buffer);
  EXPECT_TRUE(push_command_row(buffer, place_row(2)).has_value());
}

// HandleSet must store any int64 key, including both extremes, zero and negatives, keep inserts
// unique through table growth and keep its slots after clear.
TEST(HandleSet, InsertsEachHandleOnceAcrossGrowthAndClear) {
  HandleSet set;
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::int64_t> handles = {1, 2, 0, kMaxHandle, kMin, -7, 16, 32, 1 << 20};
  for (std::int64_t handle : handles) EXPECT_TRUE(set.insert(handle)) << handle;
  // Enough consecutive handles to grow the table several times.
  for (std::int64_t handle = 100; handle < 1100; ++handle) ASSERT_TRUE(set.insert(handle));
  EXPECT_EQ(set.size(), handles.size() + 1000);
  for (std::int64_t handle : handles) {
    SCOPED_TRACE(handle);
    EXPECT_TRUE(set.contains(handle));
    EXPECT_FALSE(set.insert(handle));
  }
  for (std::int64_t handle = 100; handle < 1100; ++handle) ASSERT_TRUE(set.contains(handle));
  EXPECT_FALSE(set.contains(3));
  EXPECT_FALSE(set.contains(1100));

  const std::size_t slots = set.slot_count();
  // clear empties the set without freeing slots, and both an extreme key and an ordinary one can
  // be inserted again after it.
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.slot_count(), slots);
  for (std::int64_t handle : handles) EXPECT_FALSE(set.contains(handle)) << handle;
  EXPECT_TRUE(set.insert(kMin));
  EXPECT_TRUE(set.insert(1));
}

// Refilling up to an already reached capacity must reuse the same column storage, so the data
// pointers of the first and last columns are compared across three callbacks.
TEST(CommandBuffer, RefillingWithinCapacityReusesTheColumnStorage) {
  CommandColumns buffer = active_buffer(4, 100);
  for (std::int64_t handle = 1; handle <= 4; ++handle) ASSERT_TRUE(push_command_row(buffer, place_row(handle)));
  const std::int64_t* codes = buffer.columns.action.data();
  const double* values = buffer.columns.trigger_price.data();
  for (int callback = 0; callback < 3; ++callback) {
    activate_command_buffer(buffer);
    for (std::int64_t i = 0; i < 4; ++i) {
      // CANCEL rows skip the handle checks, so handles 0 to 3 can be pushed in every callback even
      // though 1 to 4 are already used.
      ASSERT_TRUE(push_command_row(buffer, action_row(CommandAction::Cancel, i)).has_value());
    }
  }
  EXPECT_EQ(buffer.columns.action.data(), codes);
  EXPECT_EQ(buffer.columns.trigger_price.data(), values);
  EXPECT_EQ(buffer.growth_count, 0u);
}

// Names match after ASCII lower-casing only: no trimming and no separator changes, so " buy" and
// "stop-limit" are refused and their text is echoed in the message.
TEST(CommandCodes, NamesAreMatchedAfterAsciiLowerCasing) {
  struct NameCase {
    const CodeTable* table;
    std::string text;
    std::int64_t code;    // when accepted
    std::string message;  // empty when accepted
  };
  // The last two cases fix how the echoed text in a refusal is escaped, covering quotes,
  // backslashes, control characters and bytes outside ASCII.
  const std::vector<NameCase> cases = {
      {&kSideCodes, "buy", 1, ""},
      {&kSideCodes, "SELL", -1, ""},
      {&kSideCodes, "Sell", -1, ""},
      {&kSideCodes, "short", 0, "unsupported side=\"short\""},
      {&kSideCodes, " buy", 0, "unsupported side=\" buy\""},
      {&kOrderTypeCodes, "STOP_LIMIT", 3, ""},
      {&kOrderTypeCodes, "stop-limit", 0, "unsupported order_type=\"stop-limit\""},
      {&kTifCodes, "GtD", 3, ""},
      {&kTifCodes, "day", 0, "unsupported tif=\"day\""},
      {&kActivationCodes, "On_Parent_Full_Fill", 2, ""},
      {&kActivationCodes, "IMMEDIATE", 0, ""},
      {&kActivationCodes, "Ünknown\"\\\n\t\r", 0, "unsupported activation=\"Ünknown\\\"\\\\\\n\\t\\r\""},
      {&kSideCodes, std::string("b\0y\x01\x7f\xc2\x85", 7), 0, "unsupported side=\"b\\0y\\u{1}\\u{7f}\\u{85}\""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto code = code_of_name(*c.table, c.text);
    if (c.message.empty()) {
      EXPECT_EQ(code, c.code);
    } else {
      ASSERT_FALSE(code.has_value());
      EXPECT_EQ(code.error().text, c.message);
    }
  }
}

// Each table accepts only its own integer codes, and the CANCEL_ALL tables also accept one extra
// value: side 0 and order_type -1.
TEST(CommandCodes, EachArgumentAcceptsItsOwnIntegers) {
  struct AcceptCase {
    const CodeTable* table;
    std::vector<std::int64_t> accepted;
    std::vector<std::int64_t> refused;
  };
  // The refused lists sit just outside each accepted range, for example 4 for order types 0 to 3
  // and 3 for activations 0 to 2.
  const std::vector<AcceptCase> cases = {
      {&kSideCodes, {1, -1}, {0, 2, -2}},        {&kCancelAllSideCodes, {0, 1, -1}, {2, -2}},
      {&kOrderTypeCodes, {0, 1, 2, 3}, {-1, 4}}, {&kCancelAllOrderTypeCodes, {-1, 0, 1, 2, 3}, {-2, 4}},
      {&kTifCodes, {0, 1, 2, 3}, {-1, 4}},       {&kActivationCodes, {0, 1, 2}, {-1, 3}},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.table->argument);
    for (std::int64_t code : c.accepted) EXPECT_TRUE(accepts_code(*c.table, code)) << code;
    for (std::int64_t code : c.refused) EXPECT_FALSE(accepts_code(*c.table, code)) << code;
    EXPECT_EQ(unsupported_code_message(*c.table),
              std::string(c.table->argument) + " must be a supported numeric code or string");
  }
}

// ---- context buffer ------------------------------------------------------------------------------

// Two symbols over three bars; each field is distinct: open 10 x (bar + 1) + symbol, high + 0.5, low
// - 0.5, close + 0.25, volume 1000 + the same.
std::shared_ptr<const engine::FullMarketTape> two_symbol_market() {
  std::vector<std::vector<engine::testing::BarSpec>> bars;
  for (int b = 0; b < 3; ++b) {
    std::vector<engine::testing::BarSpec> row;
    for (int s = 0; s < 2; ++s) {
      // At bar 1, which projected_context selects, symbol 0 opens at 20 and symbol 1 at 21, so
      // symbol 1 has high 21.5, low 20.5, close 21.25 and volume 1021.
      const double base = 10.0 * (b + 1) + s;
      row.push_back({base, base + 0.5, base - 0.5, base + 0.25, 1000.0 + base});
    }
    bars.push_back(row);
  }
  return engine::testing::market_of(bars);
}

// A context projected at bar 1 with one fill, two events and one active order.
ContextProjection projected_context(std::uint8_t market_mask, std::uint8_t account_mask, bool positions_enabled) {
  // The three trailing true arguments enable fills, events and active orders, in that order, as
  // the new-context test confirms.
  ContextProjection context =
      new_context_projection(two_symbol_market(), market_mask, account_mask, positions_enabled, true, true, true);
  context.generation = 1;
  context.valid = true;
  context.bar_index = 1;
  context.timestamp_ns = 60'000'000'000;
  // Two wake-reason bits, 0x4 and 0x8, are set; the wake-reason test checks its masks against
  // them.
  context.wake_reason_mask = 0x4 | 0x8;
  context.equity = 1000.0;
  context.initial_margin = 150.0;
  context.maintenance_margin = 75.0;
  context.liquidated = false;
  context.positions = {2.0, -1.5};
  context.fill_order_handle = {5};
  context.fill_symbol_id = {1};
  context.fill_side = {-1};
  context.fill_qty = {1.5};
  context.fill_price = {21.0};
  context.fill_fee = {0.03};
  context.event_kind = {1, 2};
  context.event_status = {3, 4};
  context.event_order_handle = {5, 6};
  context.event_target_handle = {-1, 5};
  context.event_symbol_id = {1, 0};
  context.event_reject_code = {0, 7};
  context.active_order_handle = {6};
  context.active_order_symbol_id = {0};
  context.active_order_side = {1};
  context.active_order_type = {1};
  context.active_order_qty = {2.0};
  context.active_order_price = {19.5};
  context.active_order_trigger_price = {kNaN};
  return context;
}

using Read = std::function<std::expected<double, domain::Error>(const ContextProjection&)>;

// Wraps a single market-field read so it can sit in the shared ReadCase table next to the account,
// position and row reads.
Read market(MarketField field, std::uint64_t symbol) {
  return [=](const ContextProjection& c) { return read_context_market_field(c, field, symbol); };
}

// Only the declaration check and the read counter are exercised; the answered value is the one
// passed in, not one taken from the context.
Read account(AccountField field, double value) {
  return [=](const ContextProjection& c) -> std::expected<double, domain::Error> {
    auto checked = check_context_account_field(c, field);
    if (!checked) return std::unexpected(checked.error());
    return value;
  };
}

// Reads one element of a projected column through a pointer to member, checking the index against
// the column length and failing with the given message when it is outside.
template <class T>
Read row(const std::vector<T> ContextProjection::* column, std::uint64_t index, const char* outside) {
  return [=](const ContextProjection& c) -> std::expected<double, domain::Error> {
    auto value = read_context_row(c, c.*column, index, outside);
    if (!value) return std::unexpected(value.error());
    return static_cast<double>(*value);
  };
}

// A case is answered when message is empty; otherwise kind and message describe the expected error
// and value is ignored.
struct ReadCase {
  std::string name;
  std::uint8_t market_mask;
  std::uint8_t account_mask;
  bool positions_enabled;
  Read read;
  double value;  // when answered
  domain::ErrorKind kind;
  std::string message;  // empty when answered
};

// Each read, answered or refused, must add exactly one to getter_calls; a declaration failure is
// reported before the bounds check, as undeclared_before_bound with symbol 9 shows.
TEST(ContextBuffer, LiveReadsAnswerOrFailTheirDeclarationAndBoundChecksAndAreCounted) {
  using CP = ContextProjection;
  const auto V = domain::ErrorKind::value;
  const auto A = domain::ErrorKind::attribute;
  // Mask bits as these cases use them: market 0x08 is close and 0x10 volume; account 0x01 is
  // equity, 0x02 available_equity, 0x08 maintenance_margin and 0x10 liquidated.
  const std::vector<ReadCase> cases = {
      {"open", 0x1f, 0, false, market(MarketField::Open, 1), 21.0, {}, ""},
      {"high", 0x1f, 0, false, market(MarketField::High, 0), 20.5, {}, ""},
      {"low", 0x1f, 0, false, market(MarketField::Low, 1), 20.5, {}, ""},
      {"close", 0x08, 0, false, market(MarketField::Close, 0), 20.25, {}, ""},
      {"volume", 0x10, 0, false, market(MarketField::Volume, 1), 1021.0, {}, ""},
      {"open_undeclared", 0x08, 0, false, market(MarketField::Open, 0), 0, A,
       "strategy did not declare market field open"},
      {"volume_undeclared", 0x0f, 0, false, market(MarketField::Volume, 0), 0, A,
       "strategy did not declare market field volume"},
      {"undeclared_before_bound", 0x00, 0, false, market(MarketField::Close, 9), 0, A,
       "strategy did not declare market field close"},
      {"close_symbol_count", 0x08, 0, false, market(MarketField::Close, 2), 0, V,
       "symbol_id is outside the prepared market"},
      {"equity", 0, 0x01, false, account(AccountField::Equity, 1000.0), 1000.0, {}, ""},
      {"available_equity_alone", 0, 0x02, false, account(AccountField::AvailableEquity, 850.0), 850.0, {}, ""},
      {"equity_undeclared", 0, 0x02, false, account(AccountField::Equity, 0), 0, A,
       "strategy did not declare account field equity"},
      {"initial_margin_undeclared", 0, 0x02, false, account(AccountField::InitialMargin, 0), 0, A,
       "strategy did not declare account field initial_margin"},
      {"maintenance_margin_undeclared", 0, 0x17, false, account(AccountField::MaintenanceMargin, 0), 0, A,
       "strategy did not declare account field maintenance_margin"},
      {"liquidated_undeclared", 0, 0x0f, false, account(AccountField::Liquidated, 0), 0, A,
       "strategy did not declare account field liquidated"},
      {"available_equity_undeclared", 0, 0xfd, false, account(AccountField::AvailableEquity, 0), 0, A,
       "strategy did not declare account field available_equity"},
      {"position", 0, 0, true, [](const CP& c) { return read_context_position(c, 1); }, -1.5, {}, ""},
      {"position_undeclared", 0, 0, false, [](const CP& c) { return read_context_position(c, 0); }, 0, A,
       "strategy did not declare positions"},
      {"position_outside", 0, 0, true, [](const CP& c) { return read_context_position(c, 2); }, 0, V,
       "symbol_id is outside the prepared market"},
      {"fill_qty", 0, 0, false, row(&CP::fill_qty, 0, kFillIndexOutside), 1.5, {}, ""},
      {"fill_side", 0, 0, false, row(&CP::fill_side, 0, kFillIndexOutside), -1.0, {}, ""},
      {"fill_outside", 0, 0, false, row(&CP::fill_fee, 1, kFillIndexOutside), 0, V,
       "fill index is outside the current delta"},
      {"event_target", 0, 0, false, row(&CP::event_target_handle, 1, kEventIndexOutside), 5.0, {}, ""},
      {"event_outside", 0, 0, false, row(&CP::event_kind, 2, kEventIndexOutside), 0, V,
       "event index is outside the current delta"},
      {"active_price", 0, 0, false, row(&CP::active_order_price, 0, kActiveOrderIndexOutside), 19.5, {}, ""},
      {"active_outside", 0, 0, false, row(&CP::active_order_handle, 1, kActiveOrderIndexOutside), 0, V,
       "active-order index is outside the current snapshot"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ContextProjection context = projected_context(c.market_mask, c.account_mask, c.positions_enabled);
    auto value = c.read(context);
    // Counted once per read even when the read fails, so getter_calls measures attempts rather
    // than successes.
    EXPECT_EQ(context.getter_calls.load(), 1u);
    if (c.message.empty()) {
      EXPECT_EQ(value, c.value);
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().kind, c.kind);
      EXPECT_EQ(value.error().text, c.message);
    }
  }
}

// Once invalidated, every counted read fails with the same runtime error before any declaration or
// bounds check and is not counted.
TEST(ContextBuffer, InvalidatedContextRefusesEveryCountedReadWithoutCountingIt) {
  using CP = ContextProjection;
  const std::vector<std::pair<std::string, Read>> reads = {
      {"close", market(MarketField::Close, 0)},
      {"undeclared_open", market(MarketField::Open, 0)},
      {"equity", account(AccountField::Equity, 0)},
      {"position", [](const CP& c) { return read_context_position(c, 0); }},
      {"fill", row(&CP::fill_qty, 0, kFillIndexOutside)},
      {"live_check",
       [](const CP& c) -> std::expected<double, domain::Error> {
         auto live = count_context_read(c);
         if (!live) return std::unexpected(live.error());
         return 0.0;
       }},
      {"wake_reason",
       [](const CP& c) -> std::expected<double, domain::Error> {
         auto has = context_has_wake_reason(c, -1);
         if (!has) return std::unexpected(has.error());
         return *has ? 1.0 : 0.0;
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    ContextProjection context = projected_context(0x08, 0x01, true);
    // Invalidation keeps generation and bar_index, so only the validity flag stops the reads.
    invalidate_context(context);
    auto value = read(context);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind, domain::ErrorKind::runtime);
    EXPECT_EQ(value.error().text,
              "ReactiveContextBufferV1 is ephemeral and is no longer valid; copy primitive values inside the callback");
    EXPECT_EQ(context.getter_calls.load(), 0u);
    EXPECT_EQ(context.generation, 1u);
    EXPECT_EQ(context.bar_index, 1u);
  }
}

// context_has_wake_reason is true when the mask shares any bit with 0x4 | 0x8: 0x5 matches on 0x4,
// 0x1 and 0x400 do not, and -1 matches every bit.
TEST(ContextBuffer, WakeReasonTestIsABitwiseAnd) {
  const std::vector<std::pair<std::int64_t, bool>> cases = {{0, false},   {-1, true},     {0x4, true}, {0x8, true},
                                                            {0x1, false}, {0x400, false}, {0x5, true}};
  for (const auto& [mask, expected] : cases) {
    SCOPED_TRACE(mask);
    const ContextProjection context = projected_context(0, 0, false);
    EXPECT_EQ(context_has_wake_reason(context, mask), expected);
    EXPECT_EQ(context.getter_calls.load(), 1u);
  }
}

// A fresh projection is invalid with zeroed positions sized to the two symbols, empty deltas and
// zero counters; it stores the masks and the four enable flags exactly as passed.
TEST(ContextBuffer, NewContextIsInvalidWithZeroPositionsAndFixedDeclarations) {
  const ContextProjection context = new_context_projection(two_symbol_market(), 0x09, 0x12, true, false, true, false);
  EXPECT_FALSE(context.valid);
  EXPECT_EQ(context.positions, std::vector<double>(2, 0.0));
  EXPECT_TRUE(context.fill_qty.empty());
  EXPECT_TRUE(context.event_kind.empty());
  EXPECT_TRUE(context.active_order_handle.empty());
  EXPECT_EQ(context.generation, 0u);
  EXPECT_EQ(context.bar_index, 0u);
  EXPECT_EQ(context.getter_calls.load(), 0u);
  EXPECT_EQ(context.market_mask, 0x09);
  EXPECT_EQ(context.account_mask, 0x12);
  EXPECT_TRUE(context.positions_enabled);
  EXPECT_FALSE(context.need_context_fills);
  EXPECT_TRUE(context.need_context_events);
  EXPECT_FALSE(context.need_context_active_orders);
  EXPECT_FALSE(context.liquidated);
}

// Three failing reads, two undeclared and one out of range, each add one to getter_calls.
TEST(ContextBuffer, SeveralFailedLiveReadsAreEachCounted) {
  const ContextProjection context = projected_context(0x08, 0x00, false);
  EXPECT_FALSE(read_context_market_field(context, MarketField::Open, 0).has_value());
  EXPECT_FALSE(check_context_account_field(context, AccountField::Equity).has_value());
  EXPECT_FALSE(read_context_market_field(context, MarketField::Close, 5).has_value());
  EXPECT_EQ(context.getter_calls.load(), 3u);
}

}  // namespace
}  // namespace corvane::reactive
