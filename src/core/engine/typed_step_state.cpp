/*
 * Keeps the running totals and stream cursors of a session's typed bar results. A state is created
 * at the symbol count, advanced once per executed bar and reset in place. Each advance counts
 * position changes against the stored positions, then stores the new ones. It adds the bar's fees,
 * turnover, funding and counts, and returns the half-open ranges the bar occupies. The cursors are
 * the only link between bars, so consecutive bars get adjacent ranges, and advancing twice for one
 * bar shifts every later range.
 */
#include "engine/typed_step_state.hpp"

#include <algorithm>
#include <cmath>

#include "domain/numeric.hpp"

namespace corvane::engine {

namespace {

// Adds through unsigned arithmetic so overflow wraps modulo 2^64 rather than being signed
// overflow; INT64_MAX plus 1 yields INT64_MIN.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

TypedStepState new_typed_step_state(std::size_t n_symbols) {
  TypedStepState state;
  // Starting flat means any nonzero position on the first advanced bar counts as a change.
  state.previous_positions.assign(n_symbols, 0.0);
  return state;
}

void reset_typed_step_state(TypedStepState& state) {
  // The vector is moved out and back so its buffer and length survive the reassignment; a 3-symbol
  // state comes back as {0, 0, 0}.
  std::vector<double> positions = std::move(state.previous_positions);
  std::fill(positions.begin(), positions.end(), 0.0);
  state = TypedStepState{};
  state.previous_positions = std::move(positions);
}

std::uint64_t count_position_changes(std::span<const double> previous, std::span<const double> positions) {
  // Only the common prefix is compared; extra entries in either span never count as changes.
  const std::size_t n = std::min(previous.size(), positions.size());
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Written so that a NaN difference compares false and counts as no change.
    if (std::fabs(positions[i] - previous[i]) > kPositionDeltaEpsilon) ++changed;
  }
  return changed;
}

TypedStepRanges advance_typed_step_state(TypedStepState& state, std::span<const double> positions,
                                         const TypedStepBar& bar) {
  // The count must be taken before the previous positions are overwritten, or each bar would
  // compare against itself and report zero.
  const std::uint64_t changed = count_position_changes(state.previous_positions, positions);
  state.previous_positions.assign(positions.begin(), positions.end());

  state.total_fee += bar.fee;
  state.total_turnover += bar.turnover;
  state.total_funding += bar.funding;
  state.total_rejected = wrapping_add(state.total_rejected, bar.rejected_count);
  state.total_canceled = wrapping_add(state.total_canceled, bar.canceled_count);

  const std::uint64_t fills = domain::count_at_least_zero(bar.fill_count);
  const std::uint64_t events = domain::count_at_least_zero(bar.event_count);
  // With cursors at fill 10, event 4, order delta 4 and position delta 2, a bar of 3 fills, 2
  // events and 1 changed position gets fills [10,13), events [4,6), order deltas [4,6) and
  // position deltas [2,3).
  TypedStepRanges ranges;
  ranges.fill_begin = state.fill_cursor;
  ranges.fill_end = ranges.fill_begin + fills;
  ranges.event_begin = state.event_cursor;
  ranges.event_end = ranges.event_begin + events;
  // An order delta is counted per event row of the bar, not per distinct order.
  ranges.order_delta_begin = state.order_delta_cursor;
  ranges.order_delta_end = ranges.order_delta_begin + events;
  ranges.position_delta_begin = state.position_delta_cursor;
  ranges.position_delta_end = ranges.position_delta_begin + changed;

  // Each cursor moves to its range's end so the next bar's range begins where this one stops.
  state.fill_cursor = ranges.fill_end;
  state.event_cursor = ranges.event_end;
  state.order_delta_cursor = ranges.order_delta_end;
  state.position_delta_cursor = ranges.position_delta_end;
  return ranges;
}

}  // namespace corvane::engine
