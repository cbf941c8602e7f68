/*
 * Drives the bars between callbacks without calling back. A pair of wake observation buffers is
 * allocated once; the previous one is seeded at the run's start bar. The gap loop steps and
 * records each bar, refills the current buffer, and derives a wake mask by comparing it with the
 * previous one. It swaps the buffers to keep going until a wake reason, a liquidation or the gap's
 * last bar, and only then runs the cancel and deadline checks. Scheduled commands from a bar
 * onward can be dropped, with their output rows flagged invalidated.
 */
#include "reactive/wake_drivers.hpp"

#include <string>

#include "domain/error.hpp"

namespace corvane::reactive {

namespace {

// The checks at a gap's end: the deadline is counted only when armed, the cancel check is not counted.
std::expected<void, domain::Error> check_gap_exit(const NumericRunner& runner, NumericRunPayload& payload) {
  // The cancel flag is read with relaxed ordering, and a cancel is reported before an expired
  // deadline.
  if (runner.armed_deadline.has_value()) add_saturating(payload.native_deadline_checks, 1);
  if (runner.cancel_flag->load(std::memory_order_relaxed)) return std::unexpected(domain::runtime_error(kRunCanceled));
  if (runner.armed_deadline.has_value() && platform::monotonic_now() >= *runner.armed_deadline) {
    return std::unexpected(domain::runtime_error(kRunDeadline));
  }
  return {};
}

}  // namespace

std::expected<void, domain::Error> snapshot_wake_observation(const NumericRunner& runner, NumericRun& run,
                                                             std::uint64_t bar, WakeObservation& observation) {
  // Fill errors become value errors here, and a refresh is counted only when the fill succeeds.
  auto filled = fill_wake_observation(observation, runner.session, bar, run.outcome);
  if (!filled) return std::unexpected(domain::value_error(filled.error()));
  add_saturating(run.payload.wake_observation_refreshes, 1);
  return {};
}

std::expected<WakeObservations, domain::Error> begin_wake_observations(const NumericRunner& runner, NumericRun& run) {
  const std::uint64_t n_symbols = runner.session.market->n_symbols;
  WakeObservations observations{{alloc_wake_observation(n_symbols), alloc_wake_observation(n_symbols)}};
  // Set rather than added, since this runs once per run with exactly two buffers.
  run.payload.wake_observation_buffer_allocations = 2;
  auto filled = snapshot_wake_observation(runner, run, run.start_bar, observations.previous());
  if (!filled) return std::unexpected(std::move(filled.error()));
  return observations;
}

std::expected<GapResult, domain::Error> native_gap_loop(NumericRunner& runner, NumericRun& run, std::uint64_t from_bar,
                                                        std::uint64_t to_bar, const WakePlan& plan,
                                                        WakeObservations& observations) {
  NumericRunPayload& payload = run.payload;
  // The gap run is counted before the range check, so an empty range still counts one gap before
  // it throws.
  add_saturating(payload.native_gap_runs, 1);
  if (from_bar >= to_bar) throw domain::InternalFailure("reactive native gap must cover at least one bar");
  // Most plans wait on a timer alone: their bars need only the timer comparison of the full test.
  const bool timers_only = wake_plan_tests_timers_only(plan);
  for (std::uint64_t bar = from_bar;; ++bar) {
    // Boundary checks run on the gap's first bar and then every kGapCheckInterval bars after it.
    if ((bar - from_bar) % kGapCheckInterval == 0) {
      if (auto boundary = check_bar_boundary(runner, payload); !boundary) return std::unexpected(boundary.error());
    }
    if (auto stepped = step_scheduled_bar(runner, run, bar); !stepped) {
      return std::unexpected(domain::runtime_error(domain::domain_error_text(stepped.error())));
    }
    if (auto observed = observe_stepped_bar(runner, run, bar); !observed) return std::unexpected(observed.error());
    if (auto filled = fill_wake_observation(observations.current(), runner.session, bar, run.outcome); !filled) {
      return std::unexpected(domain::runtime_error(filled.error()));
    }
    add_saturating(payload.wake_observation_refreshes, 1);
    add_saturating(payload.native_gap_bars, 1);
    WakeMask mask = 0;
    if (timers_only) {
      mask = timer_reason(plan, bar);
    } else {
      auto reasons = compute_wake_reasons(runner.session, plan, bar, run.outcome.fill_count, run.outcome.event_count,
                                          observations.previous(), observations.current());
      if (!reasons) return std::unexpected(domain::runtime_error(domain::domain_error_text(reasons.error())));
      mask = *reasons;
    }
    // The loop continues only if another bar remains, no reason fired and the bar did not
    // liquidate. The swap turns this bar's observation into the baseline for the next bar.
    if (bar + 1 < to_bar && mask == 0 && !run.outcome.liquidated) {
      observations.swap();
      continue;
    }
    if (auto exit = check_gap_exit(runner, payload); !exit) return std::unexpected(exit.error());
    // The mask can be 0 when the gap ended on its last bar or on a liquidation.
    return GapResult{bar, mask};
  }
}

void discard_block_commands(CommandSchedule& scheduled, std::uint64_t from_bar,
                            std::vector<std::uint8_t>& invalidated) {
  // lower_bound finds the first scheduled entry at or after from_bar, and everything from there on
  // is discarded.
  const auto first = scheduled.lower_bound(from_bar);
  for (auto it = first; it != scheduled.end(); ++it) {
    for (const std::uint64_t row : it->second.output_rows) {
      // Rows beyond the invalidated column are skipped rather than written.
      if (row < invalidated.size()) invalidated[static_cast<std::size_t>(row)] = 1;
    }
  }
  scheduled.erase(first, scheduled.end());
}

}  // namespace corvane::reactive
