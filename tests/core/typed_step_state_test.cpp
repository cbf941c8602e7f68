/*
 * Unit tests for the per-step bookkeeping of the typed engine: creating a state sized to a symbol
 * count, counting position changes, advancing the state by one step's counts and totals, and
 * resetting it. Each advance returns half-open ranges that start where the previous step's ranges
 * ended, so consecutive steps tile the fill, event, order-delta and position-delta columns. Every
 * test builds its own fresh state, so the tests do not depend on the order they run in.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/typed_step_state.hpp"

namespace {

using namespace corvane::engine;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TypedStepState, FreshStateHasFlatPositionsAndZeroCursors) {
  const TypedStepState state = new_typed_step_state(3);
  EXPECT_EQ(state.previous_positions, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(state.total_fee, 0.0);
  EXPECT_EQ(state.fill_cursor, 0u);
  EXPECT_EQ(state.position_delta_cursor, 0u);
}

// A move counts only when its absolute difference exceeds 1e-15. A NaN difference fails that
// comparison, and entries beyond the shorter vector are ignored.
TEST(TypedStepState, PositionChangesCountOnlyMovesStrictlyAboveTheEpsilon) {
  struct Case {
    std::string name;
    std::vector<double> previous;
    std::vector<double> positions;
    std::uint64_t changed;
  };
  const std::vector<Case> cases = {
      {"no move", {1.0, 2.0}, {1.0, 2.0}, 0},
      {"move below the epsilon", {0.0}, {1e-16}, 0},
      {"move of exactly the epsilon", {0.0}, {1e-15}, 0},
      {"move above the epsilon", {0.0}, {1e-14}, 1},
      {"two symbols move", {0.0, 0.0, 5.0}, {1.0, -1.0, 5.0}, 2},
      {"NaN difference is no change", {0.0}, {kNaN}, 0},
      {"only the shorter length is compared", {0.0}, {1.0, 1.0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_position_changes(c.previous, c.positions), c.changed);
  }
}

TEST(TypedStepState, RangesFollowEachOtherAndOrderDeltasCountEvents) {
  TypedStepState state = new_typed_step_state(2);
  // The step values are fee, turnover, funding, rejected, canceled, fills and events, in that
  // order, as the ranges and totals below confirm. Symbol 0 moving from 0 to 1 gives one position
  // delta.
  const TypedStepRanges first =
      advance_typed_step_state(state, std::vector<double>{1.0, 0.0}, {0.5, 100.0, 0.0, 1, 0, 1, 2});
  EXPECT_EQ(first.fill_begin, 0u);
  EXPECT_EQ(first.fill_end, 1u);
  EXPECT_EQ(first.event_begin, 0u);
  EXPECT_EQ(first.event_end, 2u);
  EXPECT_EQ(first.order_delta_begin, 0u);
  EXPECT_EQ(first.order_delta_end, 2u);
  EXPECT_EQ(first.position_delta_begin, 0u);
  EXPECT_EQ(first.position_delta_end, 1u);

  // Fills 1..4 follow from three fills after one. The event and order-delta ranges both grow by
  // the single event, and both symbols moving from {1, 0} to {0, 2} add two position deltas.
  const TypedStepRanges second =
      advance_typed_step_state(state, std::vector<double>{0.0, 2.0}, {0.25, 50.0, -1.0, 0, 1, 3, 1});
  EXPECT_EQ(second.fill_begin, 1u);
  EXPECT_EQ(second.fill_end, 4u);
  EXPECT_EQ(second.event_begin, 2u);
  EXPECT_EQ(second.event_end, 3u);
  EXPECT_EQ(second.order_delta_begin, 2u);
  EXPECT_EQ(second.order_delta_end, 3u);
  EXPECT_EQ(second.position_delta_begin, 1u);
  EXPECT_EQ(second.position_delta_end, 3u);

  // Totals accumulate across steps: fee 0.5 + 0.25, turnover 100 + 50, rejected 1 + 0 and canceled
  // 0 + 1.
  EXPECT_EQ(state.total_fee, 0.75);
  EXPECT_EQ(state.total_turnover, 150.0);
  EXPECT_EQ(state.total_funding, -1.0);
  EXPECT_EQ(state.total_rejected, 1);
  EXPECT_EQ(state.total_canceled, 1);
  EXPECT_EQ(state.previous_positions, (std::vector<double>{0.0, 2.0}));
}

// Counts of -4 fills and -1 event leave the fill and event ranges empty and the fill cursor at
// zero.
TEST(TypedStepState, NegativeCountsAdvanceNoRange) {
  TypedStepState state = new_typed_step_state(1);
  const TypedStepRanges ranges = advance_typed_step_state(state, std::vector<double>{0.0}, {0, 0, 0, 0, 0, -4, -1});
  EXPECT_EQ(ranges.fill_end, 0u);
  EXPECT_EQ(ranges.event_end, 0u);
  EXPECT_EQ(state.fill_cursor, 0u);
}

// Adding one rejected order to the int64 maximum is expected to wrap to the minimum.
TEST(TypedStepState, IntegerTotalsWrapOnOverflow) {
  TypedStepState state = new_typed_step_state(1);
  state.total_rejected = std::numeric_limits<std::int64_t>::max();
  advance_typed_step_state(state, std::vector<double>{0.0}, {0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(state.total_rejected, std::numeric_limits<std::int64_t>::min());
}

// Reset restores a fresh state but keeps previous_positions at two entries, zeroed rather than
// cleared.
TEST(TypedStepState, ResetZeroesTotalsAndKeepsThePositionCount) {
  TypedStepState state = new_typed_step_state(2);
  advance_typed_step_state(state, std::vector<double>{3.0, -1.0}, {1.0, 10.0, 0.5, 2, 1, 4, 5});
  reset_typed_step_state(state);
  EXPECT_EQ(state.previous_positions, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(state.total_fee, 0.0);
  EXPECT_EQ(state.total_rejected, 0);
  EXPECT_EQ(state.fill_cursor, 0u);
  EXPECT_EQ(state.event_cursor, 0u);
  EXPECT_EQ(state.order_delta_cursor, 0u);
  EXPECT_EQ(state.position_delta_cursor, 0u);
}

}  // namespace
