/*
 * Implements the non-template steps that the header's host templates call in a fixed order:
 * check_run_start and begin_run open a run, check_bar_boundary and observe_stepped_bar surround
 * each engine step, project_context fills the context before each callback, add_buffer_call_counts
 * and poison_runner follow a call, and finalize_outcome and close_numeric_run end the run. The
 * runner carries state across these steps: its started and poisoned flags guard reuse, its session
 * and step columns feed projection and observation, and the payload gathers counters and timings
 * throughout. Payload-level message errors come back wrapped as value errors.
 */
#include "reactive/run_driver.hpp"

#include <string>

#include "domain/error.hpp"
#include "domain/text.hpp"

namespace corvane::reactive {

namespace {

// One context column and the step column it mirrors.
template <class T>
struct ColumnCopy {
  // The context column that is overwritten or cleared; `from` is only read.
  std::vector<T>& to;
  const std::vector<T>& from;
};

// Copies every column of a group (reusing the context columns' capacity) when the callback asked for
// the group, else empties them; returns the bytes copied.
template <class... T>
std::uint64_t mirror_group(bool wanted, ColumnCopy<T>... columns) {
  // clear keeps each vector's capacity, so a group that is wanted again later reuses its buffers.
  if (!wanted) {
    (columns.to.clear(), ...);
    return 0;
  }
  (columns.to.assign(columns.from.begin(), columns.from.end()), ...);
  // The fold adds sizeof(T) times the row count for each column. For example, two 8-byte columns
  // of 3 rows give 48 bytes.
  return (std::uint64_t{0} + ... + (sizeof(T) * columns.from.size()));
}

}  // namespace

std::expected<GilPolicy, domain::Error> parse_gil_policy(std::string_view text) {
  // Lowercasing first lets "HELD" or "Release" match; both the long and the short spelling are
  // accepted.
  const std::string lowered = domain::ascii_lower(text);
  if (lowered == "held_for_session" || lowered == "held") return GilPolicy::Held;
  if (lowered == "release_between_callbacks" || lowered == "release") return GilPolicy::Release;
  return std::unexpected(domain::value_error(kGilPolicy));
}

std::expected<std::uint64_t, domain::Error> check_run_start(const NumericRunner& runner, std::uint64_t start_bar,
                                                            std::optional<std::uint64_t> end_bar) {
  // started is tested before poisoned, so a runner that is both reports kRunAfterRun.
  if (runner.started) return std::unexpected(domain::runtime_error(kRunAfterRun));
  if (runner.poisoned) return std::unexpected(domain::runtime_error(kRunPoisoned));
  const std::uint64_t bars = engine::window_length(runner.session);
  const std::uint64_t end = end_bar.value_or(bars);
  // The window must be non-empty and inside the market. With 100 bars, start 10 and no end gives
  // end 100; start 100, or an explicit end of 101, fails.
  if (!(start_bar < end && end <= bars)) return std::unexpected(domain::value_error(kRunWindow));
  return end;
}

std::expected<NumericRun, domain::Error> begin_run(NumericRunner& runner, std::uint64_t start_bar,
                                                   std::uint64_t end_bar, GilPolicy policy, const char* run_class,
                                                   CallbackPlan plan, platform::MonotonicInstant opened_at) {
  // The runner is marked started before anything that can fail, so any failure below still leaves
  // it used and unable to run again.
  runner.started = true;
  add_saturating(runner.run_count, 1);
  // A positioning error is converted with to_error, while a payload error below is wrapped as a
  // value error.
  auto positioned = engine::start_fresh_session_at(runner.session, start_bar);
  if (!positioned) return std::unexpected(domain::to_error(positioned.error()));
  arm_deadline(runner);
  const bool release = policy == GilPolicy::Release;
  auto payload = begin_numeric_run(runner.session, runner.score_trading_days, runner.score_bar_annualization,
                                   runner.retention, runner.scalar_metrics, release, run_class, start_bar, end_bar);
  if (!payload) return std::unexpected(domain::value_error(payload.error()));
  NumericRun run{std::move(*payload), start_bar, end_bar, release, {}};
  // Timed from opened_at, taken before bind_callbacks, to now, so the figure includes binding,
  // positioning and payload setup.
  run.payload.callback_plan_compile_ns = elapsed_ns(opened_at);
  run.payload.callback_plan_compile_lookup_count = plan.lookups;
  // begin_numeric_run set the dynamic mode; it is replaced only when the plan is pinned.
  if (plan.pinned) run.payload.callback_binding_mode = kBindingModePinned;
  return run;
}

std::expected<void, domain::Error> check_bar_boundary(const NumericRunner& runner, NumericRunPayload& payload) {
  // Both counters rise before the checks, so a boundary that fails is still counted; the deadline
  // counter moves only while a deadline is armed.
  add_saturating(payload.native_cancellation_checks, 1);
  if (runner.armed_deadline.has_value()) add_saturating(payload.native_deadline_checks, 1);
  // Cancellation is tested first, so it wins when both conditions hold.
  if (runner.cancel_flag->load(std::memory_order_relaxed)) return std::unexpected(domain::runtime_error(kRunCanceled));
  if (runner.armed_deadline.has_value() && platform::monotonic_now() >= *runner.armed_deadline) {
    return std::unexpected(domain::runtime_error(kRunDeadline));
  }
  return {};
}

std::expected<void, domain::Error> observe_stepped_bar(NumericRunner& runner, NumericRun& run, std::uint64_t bar) {
  auto observed = observe_bar(runner.session, runner.step_columns, runner.retain_fills, runner.retain_events,
                              run.payload, bar, run.outcome);
  if (!observed) return std::unexpected(domain::value_error(observed.error()));
  return {};
}

std::expected<platform::MonotonicInstant, domain::Error> project_context(const NumericRunner& runner,
                                                                         ContextProjection& context,
                                                                         NumericRunPayload& payload, std::uint64_t bar,
                                                                         std::int64_t wake_reason_mask,
                                                                         const engine::StepOutcome& outcome) {
  const platform::MonotonicInstant started = platform::monotonic_now();
  // Each projection gets a new generation, and getter_calls restarts so that
  // add_buffer_call_counts sees only this callback's reads.
  ++context.generation;
  context.valid = true;
  context.getter_calls.clear();
  context.bar_index = bar;
  context.wake_reason_mask = wake_reason_mask;
  const engine::FullSession& session = runner.session;
  if (bar >= engine::window_length(session)) return std::unexpected(domain::value_error(kTimestampOutside));
  // `bar` is relative to the session start. For example, session.start_bar 500 and bar 3 read
  // timestamps_ns[503].
  context.timestamp_ns = session.market->timestamps_ns[static_cast<std::size_t>(session.start_bar + bar)];
  context.equity = outcome.equity;
  context.initial_margin = outcome.initial_margin;
  context.maintenance_margin = outcome.maintenance_margin;
  context.liquidated = outcome.liquidated;
  const engine::StepColumns& rows = runner.step_columns;
  // Positions mirror the session's live positions; the other groups mirror the runner's step
  // columns.
  std::uint64_t copied = mirror_group(context.positions_enabled, ColumnCopy{context.positions, session.positions});
  copied +=
      mirror_group(context.need_context_fills, ColumnCopy{context.fill_order_handle, rows.fills.order_id},
                   ColumnCopy{context.fill_symbol_id, rows.fills.symbol},
                   ColumnCopy{context.fill_side, rows.fills.side}, ColumnCopy{context.fill_qty, rows.fills.qty},
                   ColumnCopy{context.fill_price, rows.fills.price}, ColumnCopy{context.fill_fee, rows.fills.fee});
  copied += mirror_group(context.need_context_events, ColumnCopy{context.event_kind, rows.events.kind},
                         ColumnCopy{context.event_status, rows.events.status},
                         ColumnCopy{context.event_order_handle, rows.events.order_id},
                         ColumnCopy{context.event_target_handle, rows.events.target_id},
                         ColumnCopy{context.event_symbol_id, rows.events.symbol},
                         ColumnCopy{context.event_reject_code, rows.events.reject_code});
  copied += mirror_group(
      context.need_context_active_orders, ColumnCopy{context.active_order_handle, rows.orders.order_id},
      ColumnCopy{context.active_order_symbol_id, rows.orders.symbol},
      ColumnCopy{context.active_order_side, rows.orders.side},
      ColumnCopy{context.active_order_type, rows.orders.order_type},
      ColumnCopy{context.active_order_qty, rows.orders.qty}, ColumnCopy{context.active_order_price, rows.orders.price},
      ColumnCopy{context.active_order_trigger_price, rows.orders.trigger_price});
  // The returned end instant becomes the start of the callback's own timing, so the clock is not
  // read twice.
  const platform::MonotonicInstant ended = add_elapsed_ns(payload.context_projection_ns, started);
  payload.context_copy_bytes += copied;
  add_saturating(payload.context_projection_count, 1);
  return ended;
}

void poison_runner(NumericRunner& runner, ContextProjection& context, CommandColumns& commands,
                   NumericRunPayload& payload) {
  // Staged rows are discarded before the context is invalidated. The count goes into the payload's
  // cumulative total and, as this callback's figure alone, into the runner.
  const std::uint64_t discarded = discard_command_rows(commands);
  invalidate_context(context);
  add_saturating(payload.command_staged_rows_discarded, discarded);
  payload.callback_state_dirty = true;
  runner.last_callback_staged_rows_discarded = discarded;
  runner.last_callback_state_dirty = true;
  // From here on, check_run_start refuses any further run with kRunPoisoned.
  runner.poisoned = true;
}

void add_buffer_call_counts(const ContextProjection& context, const CommandColumns& commands,
                            NumericRunPayload& payload) {
  // These counts cover only the last callback, because project_context clears getter_calls before
  // each call.
  add_saturating(payload.context_getter_calls, context.getter_calls.load());
  add_saturating(payload.command_writer_calls, commands.writer_calls.load());
}

engine::StepOutcome finalize_outcome(const NumericRunner& runner, const NumericRunPayload& payload) {
  // Value-initialised, so rows and counts are zero; liquidated is forced false whatever the
  // session recorded.
  engine::StepOutcome outcome{};
  outcome.equity = payload.totals.final_equity;
  outcome.initial_margin = payload.last_initial_margin;
  outcome.maintenance_margin = payload.last_maintenance_margin;
  outcome.liquidation_bar = runner.session.liquidation_bar;
  outcome.liquidation_reason = runner.session.liquidation_reason;
  outcome.liquidated = false;
  return outcome;
}

NumericRunPayload close_numeric_run(NumericRunner& runner, NumericRun&& run) {
  NumericRunPayload& payload = run.payload;
  // Under the release policy, each callback call counts as one lock acquisition, plus one more.
  // For example, 250 calls give 251. Under the held policy, begin_numeric_run already set 1.
  if (run.release) {
    payload.gil_acquisitions = payload.python_callback_calls;
    add_saturating(payload.gil_acquisitions, 1);
  }
  // Runs after the lock count, so the payload's finish sees the final figure.
  finish_numeric_run(runner.session, payload);
  return std::move(payload);
}

}  // namespace corvane::reactive
