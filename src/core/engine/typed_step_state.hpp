#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::engine {

// Position changes at or below this magnitude are not reported as position deltas.
inline constexpr double kPositionDeltaEpsilon = 1e-15;

// Running totals and stream cursors of the typed per-bar results of one reactive session, counted since
// construction or the last reset. Only typed steps advance it.
struct TypedStepState {
  std::vector<double> previous_positions;
  double total_fee = 0.0;
  double total_turnover = 0.0;
  double total_funding = 0.0;
  std::int64_t total_rejected = 0;
  std::int64_t total_canceled = 0;
  std::uint64_t fill_cursor = 0;
  std::uint64_t event_cursor = 0;
  std::uint64_t order_delta_cursor = 0;
  std::uint64_t position_delta_cursor = 0;
};

// The accounting of one executed bar that the typed state folds in.
struct TypedStepBar {
  double fee = 0.0;
  double turnover = 0.0;
  double funding = 0.0;
  std::int64_t rejected_count = 0;
  std::int64_t canceled_count = 0;
  std::int64_t fill_count = 0;
  std::int64_t event_count = 0;
};

// Half-open stream ranges [begin, end) that one bar occupies.
struct TypedStepRanges {
  std::uint64_t fill_begin = 0;
  std::uint64_t fill_end = 0;
  std::uint64_t event_begin = 0;
  std::uint64_t event_end = 0;
  std::uint64_t order_delta_begin = 0;
  std::uint64_t order_delta_end = 0;
  std::uint64_t position_delta_begin = 0;
  std::uint64_t position_delta_end = 0;
};

// A state with n_symbols flat previous positions and every total and cursor at zero.
TypedStepState new_typed_step_state(std::size_t n_symbols);

// Zeroes the totals and cursors and flattens the previous positions (their count is kept).
void reset_typed_step_state(TypedStepState& state);

// Number of symbols whose position moved by more than kPositionDeltaEpsilon against the previous
// positions (over the shorter of the two vectors; a NaN difference is no move).
std::uint64_t count_position_changes(std::span<const double> previous, std::span<const double> positions);

// Folds one executed bar into the state: counts the position changes against the previous positions,
// takes `positions` as the new previous positions, adds the bar to the totals (integer sums wrap) and
// returns the bar's ranges, moving every cursor to its range's end. Allocates nothing once the
// previous positions have the length of `positions`.
TypedStepRanges advance_typed_step_state(TypedStepState& state, std::span<const double> positions,
                                         const TypedStepBar& bar);

}  // namespace corvane::engine
