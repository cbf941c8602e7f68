#pragma once

// The sparse and block run drivers: the strategy is called only at the bars it asked for, and the bars
// between are stepped natively in gaps that touch no Python object (under the release policy without
// the interpreter lock), polling cancellation and the deadline every 64 bars and at the gap's end.
//
// Besides the host of run_driver.hpp, these drivers need from it:
//
//   CallOutcome call_on_wake();                                       // on_wake(context, out)
//   CallOutcome call_next_block(std::uint64_t start_bar, std::uint64_t max_stop_bar);
//       call the callback just looked up and keep what it returned (a failure stays with the host);
//   std::expected<void, domain::Error> read_wake_plan(WakeWire& wire);
//   std::expected<void, domain::Error> read_block_plan(std::uint64_t start_bar, std::uint64_t max_stop_bar,
//                                                      BlockPlan& plan);
//       read the kept return value through its native projection (a failure the host holds is reported).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "reactive/run_driver.hpp"
#include "reactive/wake_plan.hpp"
#include "reactive/wake_reasons.hpp"

namespace corvane::reactive {

inline constexpr const char* kSparseRunClass = "numeric_sparse_wake_v1";
inline constexpr const char* kBlockRunClass = "numeric_block_intent_v1";
inline constexpr const char* kSparseNeedsOnWake =
    "numeric sparse strategies must implement on_wake(context, out) -> WakePlanV1";
inline constexpr const char* kBlockNeedsNextBlock =
    "numeric block strategies must implement next_block(context, start_bar, max_stop_bar, out) -> BlockPlanV1";

// Bars of a gap between two cancellation and deadline checks.
inline constexpr std::uint64_t kGapCheckInterval = 64;

// The two observations of a wake-driven run: the state after the last tested bar, and after this one.
// They trade roles after every tested bar by flipping an index, so their storage never moves.
struct WakeObservations {
  std::array<WakeObservation, 2> slots;
  std::uint8_t current_slot = 1;

  WakeObservation& previous() { return slots[current_slot ^ 1u]; }
  WakeObservation& current() { return slots[current_slot]; }
  void swap() { current_slot ^= 1u; }
};

// Where a gap ended (its outcome is left in the run) and the wake reasons found there (0 for none).
struct GapResult {
  std::uint64_t bar = 0;
  WakeMask mask = 0;
};

// Allocates the run's two observations and fills `previous` for the start bar just stepped.
std::expected<WakeObservations, domain::Error> begin_wake_observations(const NumericRunner& runner, NumericRun& run);

// Fills `observation` for `bar` from the session and the run's last outcome (a value error on failure).
std::expected<void, domain::Error> snapshot_wake_observation(const NumericRunner& runner, NumericRun& run,
                                                             std::uint64_t bar, WakeObservation& observation);

// The bar loop of a gap over [from_bar, to_bar): steps, observes and tests every bar, and stops at the
// first bar with a wake reason, the first bar after which the account is liquidated, or the last bar.
// Touches no Python object.
std::expected<GapResult, domain::Error> native_gap_loop(NumericRunner& runner, NumericRun& run, std::uint64_t from_bar,
                                                        std::uint64_t to_bar, const WakePlan& plan,
                                                        WakeObservations& observations);

// Drops every bucket scheduled for `from_bar` or later and marks their retained command rows invalidated.
void discard_block_commands(CommandSchedule& scheduled, std::uint64_t from_bar, std::vector<std::uint8_t>& invalidated);

// One gap with its lock policy and its engine time; every failure inside becomes a runtime error.
template <class Host>
std::expected<GapResult, domain::Error> run_native_gap(NumericRunner& runner, Host& host, NumericRun& run,
                                                       std::uint64_t from_bar, std::uint64_t to_bar,
                                                       const WakePlan& plan, WakeObservations& observations) {
  // Timed from the end of the last ingestion when one precedes the gap, as a checked step is.
  const platform::MonotonicInstant started = run.ingested_at.value_or(platform::monotonic_now());
  run.ingested_at.reset();
  std::expected<GapResult, domain::Error> gap;
  host.engine(run.release, [&] { gap = native_gap_loop(runner, run, from_bar, to_bar, plan, observations); });
  add_elapsed_ns_saturating(run.payload.engine_ns, started);
  if (!gap) {
    gap.error().kind = domain::ErrorKind::runtime;
    return std::unexpected(std::move(gap.error()));
  }
  return gap;
}

// What a sparse run reads its plans with: the market they are checked against, the values read from
// Python, and the current plan (each on_wake replaces it whole; the storage is kept).
struct WakePlanState {
  WakePlanMarket market;
  WakeWire wire;
  WakePlan plan;
};

// One on_wake call at `bar` with `mask`: its commands take effect at the next bar and its plan becomes
// the current plan. A strategy without on_wake is refused without poisoning the runner.
template <class Host>
std::expected<void, domain::Error> invoke_wake_callback(NumericRunner& runner, Host& host, NumericRun& run,
                                                        std::uint64_t bar, WakeMask mask,
                                                        const engine::StepOutcome& outcome, WakePlanState& plans) {
  const CallbackCall spec{CallbackKind::OnWake, bar, static_cast<std::int64_t>(mask), next_bar_rule(bar), true};
  auto called = invoke_callback_with(
      runner, host, run, spec, outcome, [&] { return host.call_on_wake(); },
      [&](CallOutcome, IngestRule&) -> std::expected<void, domain::Error> {
        auto read = host.read_wake_plan(plans.wire);
        if (!read) return read;
        return validate_wake_plan(plans.market, plans.wire, bar, plans.plan);
      });
  if (!called) return std::unexpected(std::move(called.error()));
  if (!*called) return std::unexpected(domain::type_error(kSparseNeedsOnWake));
  return {};
}

// A wake-driven run past its first bar, with its two observations.
struct WakeRun {
  NumericRun run;
  WakeObservations observations;
};

// The opening of the sparse and block runs: the run's opening, the start bar stepped with its checks,
// initialize called for it as the every-bar run calls it, and the observations begun at it.
template <class Host>
std::expected<WakeRun, domain::Error> open_wake_run(NumericRunner& runner, Host& host, std::uint64_t start_bar,
                                                    std::optional<std::uint64_t> end_bar, std::string_view gil_policy,
                                                    const char* run_class) {
  auto opened = open_numeric_run(runner, host, start_bar, end_bar, gil_policy, run_class);
  if (!opened) return std::unexpected(std::move(opened.error()));
  NumericRun& run = *opened;
  if (auto stepped = step_bar_checked(runner, host, run, run.start_bar); !stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  auto initialized = invoke_callback(
      runner, host, run, CallbackCall{CallbackKind::Initialize, run.start_bar, 0, next_bar_rule(run.start_bar), false},
      run.outcome);
  if (!initialized) return std::unexpected(std::move(initialized.error()));
  auto observations = begin_wake_observations(runner, run);
  if (!observations) return std::unexpected(std::move(observations.error()));
  return WakeRun{std::move(run), std::move(*observations)};
}

// finalize at the window's last bar unless the account was liquidated, then the run's closing.
template <class Host>
std::expected<NumericRunPayload, domain::Error> finalize_and_close(NumericRunner& runner, Host& host, NumericRun& run) {
  if (!runner.session.liquidated) {
    const engine::StepOutcome last = finalize_outcome(runner, run.payload);
    auto finalized = invoke_callback(
        runner, host, run,
        CallbackCall{CallbackKind::Finalize, run.end_bar - 1, 0, next_bar_rule(run.end_bar - 1), false}, last);
    if (!finalized) return std::unexpected(std::move(finalized.error()));
  }
  return close_numeric_run(runner, std::move(run));
}

// The sparse run: initialize and on_wake (reason 0x1) at the start bar, then gaps, each ending in an
// on_wake call when its last bar has a wake reason; finalize at the last bar unless liquidated.
template <class Host>
std::expected<NumericRunPayload, domain::Error> run_sparse_mode(NumericRunner& runner, Host& host,
                                                                std::uint64_t start_bar,
                                                                std::optional<std::uint64_t> end_bar,
                                                                std::string_view gil_policy) {
  auto opened = open_wake_run(runner, host, start_bar, end_bar, gil_policy, kSparseRunClass);
  if (!opened) return std::unexpected(std::move(opened.error()));
  NumericRun& run = opened->run;
  WakeObservations& observations = opened->observations;
  WakePlanState plans{WakePlanMarket{runner.session.market.get()}, {}, {}};
  if (!run.outcome.liquidated) {
    auto woken =
        invoke_wake_callback(runner, host, run, run.start_bar, wake_bit(WakeReason::First), run.outcome, plans);
    if (!woken) return std::unexpected(std::move(woken.error()));
  }
  std::uint64_t next = run.start_bar + 1;
  while (next < run.end_bar) {
    auto gap = run_native_gap(runner, host, run, next, run.end_bar, plans.plan, observations);
    if (!gap) return std::unexpected(std::move(gap.error()));
    if (gap->mask != 0) {
      auto woken = invoke_wake_callback(runner, host, run, gap->bar, gap->mask, run.outcome, plans);
      if (!woken) return std::unexpected(std::move(woken.error()));
    }
    observations.swap();
    next = gap->bar + 1;
    if (run.outcome.liquidated) break;
  }
  return finalize_and_close(runner, host, run);
}

// One next_block call at `bar` for the block starting at bar + 1: its plan says where the block stops,
// and its commands may take effect at any bar of the block.
template <class Host>
std::expected<BlockPlan, domain::Error> invoke_block_callback(NumericRunner& runner, Host& host, NumericRun& run,
                                                              std::uint64_t bar, WakeMask mask,
                                                              const engine::StepOutcome& outcome) {
  const std::uint64_t start_bar = bar + 1;
  const std::uint64_t max_stop_bar = run.end_bar;
  const CallbackCall spec{CallbackKind::NextBlock, bar, static_cast<std::int64_t>(mask),
                          IngestRule{bar, start_bar, true, BarWindow{start_bar, max_stop_bar}}, true};
  BlockPlan plan{};
  auto called = invoke_callback_with(
      runner, host, run, spec, outcome, [&] { return host.call_next_block(start_bar, max_stop_bar); },
      [&](CallOutcome, IngestRule& rule) -> std::expected<void, domain::Error> {
        auto read = host.read_block_plan(start_bar, max_stop_bar, plan);
        if (!read) return read;
        rule.window = BarWindow{start_bar, plan.stop_bar};
        return {};
      });
  if (!called) return std::unexpected(std::move(called.error()));
  if (!*called) return std::unexpected(domain::type_error(kBlockNeedsNextBlock));
  return plan;
}

// The block run: initialize at the start bar, next_block (reason 0x1) when a later bar remains, then
// every bar stepped with its checks; a block's last bar (0x2) or an invalidating bar (0x400, or 0x402
// when it is also the last) drops the block's unexecuted orders and calls next_block again.
template <class Host>
std::expected<NumericRunPayload, domain::Error> run_block_mode(NumericRunner& runner, Host& host,
                                                               std::uint64_t start_bar,
                                                               std::optional<std::uint64_t> end_bar,
                                                               std::string_view gil_policy) {
  auto opened = open_wake_run(runner, host, start_bar, end_bar, gil_policy, kBlockRunClass);
  if (!opened) return std::unexpected(std::move(opened.error()));
  NumericRun& run = opened->run;
  WakeObservations& observations = opened->observations;
  std::optional<BlockPlan> plan;
  if (run.start_bar + 1 < run.end_bar && !run.outcome.liquidated) {
    auto first = invoke_block_callback(runner, host, run, run.start_bar, wake_bit(WakeReason::First), run.outcome);
    if (!first) return std::unexpected(std::move(first.error()));
    plan = *first;
  }
  for (std::uint64_t bar = run.start_bar + 1; bar < run.end_bar; ++bar) {
    if (auto stepped = step_bar_checked(runner, host, run, bar); !stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (auto observed = snapshot_wake_observation(runner, run, bar, observations.current()); !observed) {
      return std::unexpected(std::move(observed.error()));
    }
    if (plan) {
      const bool last_of_block = bar + 1 >= plan->stop_bar;
      WakeMask mask = 0;
      if (block_invalidated(*plan, run.outcome, observations.previous(), observations.current())) {
        discard_block_commands(runner.scheduled, bar + 1, run.payload.command_invalidated);
        mask = wake_bit(WakeReason::BlockInvalidated) | (last_of_block ? wake_bit(WakeReason::Timer) : 0);
      } else if (last_of_block) {
        mask = wake_bit(WakeReason::Timer);
      }
      if (mask != 0 && bar + 1 < run.end_bar && !run.outcome.liquidated) {
        auto next = invoke_block_callback(runner, host, run, bar, mask, run.outcome);
        if (!next) return std::unexpected(std::move(next.error()));
        plan = *next;
      }
    }
    observations.swap();
    if (run.outcome.liquidated) break;
  }
  return finalize_and_close(runner, host, run);
}

}  // namespace corvane::reactive
