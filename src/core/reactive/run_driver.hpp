#pragma once

// The machinery every numeric run driver shares, and the every-bar driver built from it.
//
// A run is driven by the core but talks to Python through a host, which the runner's face supplies (the
// tests supply a plain C++ one). A host type H provides:
//
//   std::expected<CallbackPlan, domain::Error> bind_callbacks();
//       reads the strategy's callback binding and, when pinned, looks its callbacks up once.
//   std::expected<bool, domain::Error> lookup(CallbackKind kind, NumericRunPayload& payload);
//       finds the callback of `kind` (the pinned table, or a dynamic lookup that it times and counts in
//       the payload); false when the strategy has none.
//   CallOutcome call(CallbackKind kind);
//       calls the callback just looked up with (context, out). A callback that fails is Failed: the host
//       keeps its failure, and the run ends with a reported error (domain::ErrorKind::reported) that
//       carries it unchanged to the host's caller.
//   template <class W> void engine(bool release, W&& work);
//       runs `work`, which touches no Python object, with the interpreter lock released when `release`.
//   template <class F> decltype(auto) context(F&& f);   // f(ContextProjection&), exclusive borrow
//   template <class F> decltype(auto) commands(F&& f);  // f(CommandColumns&), exclusive borrow
//       a buffer found borrowed is an internal failure (thrown).
//
// The sparse and block drivers reuse open_numeric_run, step_bar_checked (and its step_scheduled_bar in
// their native gaps), invoke_callback_with and close_numeric_run; only the choice of bars and callbacks,
// and how a plan is read from what a callback returns, is theirs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "domain/error.hpp"
#include "engine/step.hpp"
#include "platform/forced_unwind.hpp"
#include "platform/monotonic_clock.hpp"
#include "reactive/command_buffer.hpp"
#include "reactive/command_ingestion.hpp"
#include "reactive/context_buffer.hpp"
#include "reactive/numeric_runner.hpp"
#include "reactive/run_counters.hpp"
#include "reactive/run_payload.hpp"

namespace corvane::reactive {

enum class CallbackKind : std::int64_t { Initialize = 0, OnBarClose = 1, Finalize = 2, OnWake = 3, NextBlock = 4 };
inline constexpr const char* kCallbackNames[] = {"initialize", "on_bar_close", "finalize", "on_wake", "next_block"};
inline const char* callback_name(CallbackKind kind) { return kCallbackNames[static_cast<std::size_t>(kind)]; }

enum class GilPolicy : std::uint8_t { Held = 0, Release = 1 };

// What bind_callbacks found: whether the callbacks are pinned for the run, and the lookups it made.
struct CallbackPlan {
  bool pinned = false;
  std::uint64_t lookups = 0;
};

// How a callback call ended: Failed means the host holds the callback's failure.
enum class CallOutcome : std::uint8_t { ReturnedNone = 0, Failed = 1, ReturnedOther = 2 };

inline constexpr const char* kEveryBarRunClass = "numeric_every_bar_v1";
inline constexpr const char* kRunAfterRun = "ReactiveNumericRunnerCore must be reset before a second run";
inline constexpr const char* kRunPoisoned = "ReactiveNumericRunnerCore is poisoned after a prior callback failure";
inline constexpr const char* kGilPolicy = "gil_policy must be held_for_session or release_between_callbacks";
inline constexpr const char* kRunCanceled = "reactive native execution canceled at a certified bar boundary";
inline constexpr const char* kRunDeadline = "reactive native execution deadline exceeded at a certified bar boundary";
inline constexpr const char* kCallbackReturn =
    "numeric strategy callbacks must write to ReactiveCommandBufferV2 and return None";
inline constexpr const char* kTimestampOutside = "native execution timestamp projection is outside prepared market";

// One run in progress: its payload, window and policy, and the outcome of the last stepped bar (kept
// and rewritten bar after bar, so that stepping allocates nothing).
struct NumericRun {
  NumericRunPayload payload;
  std::uint64_t start_bar = 0;
  std::uint64_t end_bar = 0;
  bool release = false;
  engine::StepOutcome outcome{};
  // The instant at which the last callback's ingestion ended: the next engine step's timing starts there
  // instead of reading the clock again (only the bar-boundary checks lie between them).
  std::optional<platform::MonotonicInstant> ingested_at{};
};

// One callback call: its kind and bar, the wake reasons its context shows, where its rows may take
// effect, and whether it also leaves a wake row (sparse, block and candidate wake-ups).
struct CallbackCall {
  CallbackKind kind;
  std::uint64_t bar;
  std::int64_t wake_reason_mask = 0;
  IngestRule rule;
  bool wake_row = false;
};

// "held_for_session"/"held" or "release_between_callbacks"/"release", ASCII case-insensitive.
std::expected<GilPolicy, domain::Error> parse_gil_policy(std::string_view text);

// The checks of a run's opening that leave the runner untouched: not started, not poisoned, and the
// window [start_bar, end_bar or the market's bars) within the market. Returns the end bar.
std::expected<std::uint64_t, domain::Error> check_run_start(const NumericRunner& runner, std::uint64_t start_bar,
                                                            std::optional<std::uint64_t> end_bar);

// The opening from the point where the runner is marked started: run count, session positioned at the
// start bar, deadline armed, payload begun and the binding's plan recorded.
std::expected<NumericRun, domain::Error> begin_run(NumericRunner& runner, std::uint64_t start_bar,
                                                   std::uint64_t end_bar, GilPolicy policy, const char* run_class,
                                                   CallbackPlan plan, platform::MonotonicInstant opened_at);

// The bar-boundary checks of a checked step (and of the native gaps): cancel flag, then deadline.
std::expected<void, domain::Error> check_bar_boundary(const NumericRunner& runner, NumericRunPayload& payload);

// Records a stepped bar in the payload (its error is a value error).
std::expected<void, domain::Error> observe_stepped_bar(NumericRunner& runner, NumericRun& run, std::uint64_t bar);

// Fills the context for a callback at `bar` and makes it valid; returns the instant its timing ended.
std::expected<platform::MonotonicInstant, domain::Error> project_context(const NumericRunner& runner,
                                                                         ContextProjection& context,
                                                                         NumericRunPayload& payload, std::uint64_t bar,
                                                                         std::int64_t wake_reason_mask,
                                                                         const engine::StepOutcome& outcome);

// After a failed callback: the staged rows are thrown away and the runner is poisoned.
void poison_runner(NumericRunner& runner, ContextProjection& context, CommandColumns& commands,
                   NumericRunPayload& payload);

// After every callback call: the buffers' read and write counts go into the payload.
void add_buffer_call_counts(const ContextProjection& context, const CommandColumns& commands,
                            NumericRunPayload& payload);

// The outcome finalize sees: no rows, the equity and margins of the last observed bar, the session's
// liquidation bar and reason, zero counts and not liquidated.
engine::StepOutcome finalize_outcome(const NumericRunner& runner, const NumericRunPayload& payload);

// Ends a run after its last callback: the lock count of the release policy, then the payload's finish.
NumericRunPayload close_numeric_run(NumericRunner& runner, NumericRun&& run);

// ---- templates over the host ---------------------------------------------------------------------

// The whole opening of a run, in order: the untouched-runner checks, the policy, the binding, then
// begin_run. A failure before begin_run leaves the runner as it was.
template <class Host>
std::expected<NumericRun, domain::Error> open_numeric_run(NumericRunner& runner, Host& host, std::uint64_t start_bar,
                                                          std::optional<std::uint64_t> end_bar,
                                                          std::string_view gil_policy, const char* run_class) {
  auto end = check_run_start(runner, start_bar, end_bar);
  if (!end) return std::unexpected(std::move(end.error()));
  auto policy = parse_gil_policy(gil_policy);
  if (!policy) return std::unexpected(std::move(policy.error()));
  const platform::MonotonicInstant opened_at = platform::monotonic_now();
  auto plan = host.bind_callbacks();
  if (!plan) return std::unexpected(std::move(plan.error()));
  return begin_run(runner, start_bar, *end, *policy, run_class, *plan, opened_at);
}

// Takes the bar's bucket out of the schedule and steps the session over it into the runner's own step
// columns, leaving the outcome in `run.outcome`. Touches no Python object.
inline std::expected<void, domain::DomainError> step_scheduled_bar(NumericRunner& runner, NumericRun& run,
                                                                   std::uint64_t bar) {
  CommandSchedule::node_type bucket = runner.scheduled.extract(bar);
  // Without any row output no step ever fills the columns, so there is nothing to empty before a step.
  const bool columns_hold_rows = runner.step_output_mask != 0;
  if (bucket.empty()) {
    return engine::step_bar_into(runner.session, bar, {}, {}, {}, 0, runner.step_output_mask, false,
                                 runner.step_columns, columns_hold_rows, run.outcome);
  }
  const CommandBucket& rows = bucket.mapped();
  return engine::step_bar_into(runner.session, bar, rows.codes, rows.values, rows.expiry, rows.expiry.size(),
                               runner.step_output_mask, false, runner.step_columns, columns_hold_rows, run.outcome);
}

// One engine bar with the cancellation and deadline checks; the bar's bucket is taken out of the
// schedule and stepped, and the bar is observed. The outcome is left in `run.outcome`.
template <class Host>
std::expected<void, domain::Error> step_bar_checked(NumericRunner& runner, Host& host, NumericRun& run,
                                                    std::uint64_t bar) {
  auto boundary = check_bar_boundary(runner, run.payload);
  if (!boundary) return boundary;
  const platform::MonotonicInstant started = run.ingested_at.value_or(platform::monotonic_now());
  run.ingested_at.reset();
  std::expected<void, domain::DomainError> stepped;
  host.engine(run.release, [&] { stepped = step_scheduled_bar(runner, run, bar); });
  if (!stepped) return std::unexpected(domain::to_error(stepped.error()));
  add_elapsed_ns(run.payload.engine_ns, started);
  return observe_stepped_bar(runner, run, bar);
}

// The return rule of the (context, out) callbacks: None and nothing else.
inline std::expected<void, domain::Error> require_none_return(CallOutcome called, IngestRule&) {
  if (called == CallOutcome::ReturnedOther) return std::unexpected(domain::type_error(kCallbackReturn));
  return {};
}

// Calls one strategy callback if the strategy has it: projects the context, activates the command
// buffer, calls, counts, reads what the callback returned, and ingests the written rows. Returns whether
// it was called; a failed call, a refused return value or refused rows poison the runner.
// `call()` makes the Python call and returns its CallOutcome; `accept(outcome, rule)` reads a callback
// that did not raise and may narrow where its rows take effect (a block ends where its plan says).
template <class Host, class Call, class Accept>
std::expected<bool, domain::Error> invoke_callback_with(NumericRunner& runner, Host& host, NumericRun& run,
                                                        CallbackCall spec, const engine::StepOutcome& outcome,
                                                        Call&& call, Accept&& accept) {
  NumericRunPayload& payload = run.payload;
  auto found = host.lookup(spec.kind, payload);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  auto projected = host.context([&](ContextProjection& context) {
    return project_context(runner, context, payload, spec.bar, spec.wake_reason_mask, outcome);
  });
  if (!projected) return std::unexpected(std::move(projected.error()));
  runner.last_callback_name.assign(callback_name(spec.kind));
  runner.last_callback_bar = static_cast<std::int64_t>(spec.bar);
  host.commands([](CommandColumns& commands) { activate_command_buffer(commands); });
  if (payload.retention_callback_trace) {
    host.context([&](ContextProjection& context) {
      payload.callback_kind.push_back(static_cast<std::int64_t>(spec.kind));
      payload.callback_bar.push_back(static_cast<std::int64_t>(spec.bar));
      payload.callback_timestamp_ns.push_back(context.timestamp_ns);
      payload.callback_equity.push_back(context.equity);
      payload.callback_position_0.push_back(context.positions.empty() ? 0.0 : context.positions.front());
    });
    if (spec.wake_row) {
      payload.wake_bar.push_back(static_cast<std::int64_t>(spec.bar));
      payload.wake_reason_mask.push_back(spec.wake_reason_mask);
    }
  }
  // The timed steps follow each other: the call is timed from the end of the projection (the buffer's
  // activation included) and ingestion from the end of the call (the call counts included).
  const CallOutcome called = call();
  const platform::MonotonicInstant returned_at = add_elapsed_ns(payload.python_callback_ns, *projected);
  ++payload.python_callback_calls;
  auto poison = [&] {
    host.context([&](ContextProjection& context) {
      host.commands([&](CommandColumns& commands) { poison_runner(runner, context, commands, payload); });
    });
  };
  host.context([&](ContextProjection& context) {
    host.commands([&](CommandColumns& commands) { add_buffer_call_counts(context, commands, payload); });
  });
  if (called == CallOutcome::Failed) {
    poison();
    return std::unexpected(domain::reported_error());
  }
  // Reading what the callback returned may call back into Python, where an internal failure raised
  // there resumes natively as an exception: it ends the run like a callback that raised, poisoned and
  // with both buffers inactive. An unwind that ends the thread passes untouched.
  auto accepted = platform::on_failure_of([&] { return accept(called, spec.rule); }, poison);
  if (!accepted) {
    poison();
    return std::unexpected(std::move(accepted.error()));
  }
  auto ingested = host.context([&](ContextProjection& context) {
    return host.commands([&](CommandColumns& commands) {
      return ingest_command_rows(runner, commands, context, payload, spec.rule, returned_at);
    });
  });
  if (!ingested) {
    poison();
    return std::unexpected(std::move(ingested.error()));
  }
  run.ingested_at = *ingested;
  return true;
}

// invoke_callback_with for the (context, out) callbacks, which must return None.
template <class Host>
std::expected<bool, domain::Error> invoke_callback(NumericRunner& runner, Host& host, NumericRun& run,
                                                   const CallbackCall& spec, const engine::StepOutcome& outcome) {
  return invoke_callback_with(
      runner, host, run, spec, outcome, [&] { return host.call(spec.kind); }, require_none_return);
}

// The every-bar run: initialize and on_bar_close at the start bar, on_bar_close after every later bar
// while the account is not liquidated, finalize at the last bar. Returns the finished payload.
template <class Host>
std::expected<NumericRunPayload, domain::Error> run_every_bar_mode(NumericRunner& runner, Host& host,
                                                                   std::uint64_t start_bar,
                                                                   std::optional<std::uint64_t> end_bar,
                                                                   std::string_view gil_policy) {
  auto opened = open_numeric_run(runner, host, start_bar, end_bar, gil_policy, kEveryBarRunClass);
  if (!opened) return std::unexpected(std::move(opened.error()));
  NumericRun& run = *opened;
  auto bar_callback = [&](CallbackKind kind, std::uint64_t bar, const engine::StepOutcome& outcome) {
    return invoke_callback(runner, host, run, CallbackCall{kind, bar, 0, next_bar_rule(bar), false}, outcome);
  };
  for (std::uint64_t bar = run.start_bar; bar < run.end_bar; ++bar) {
    auto stepped = step_bar_checked(runner, host, run, bar);
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (bar == run.start_bar) {
      auto initialized = bar_callback(CallbackKind::Initialize, bar, run.outcome);
      if (!initialized) return std::unexpected(std::move(initialized.error()));
    }
    if (!run.outcome.liquidated) {
      auto closed = bar_callback(CallbackKind::OnBarClose, bar, run.outcome);
      if (!closed) return std::unexpected(std::move(closed.error()));
    }
  }
  if (!runner.session.liquidated) {
    const engine::StepOutcome last = finalize_outcome(runner, run.payload);
    auto finalized = bar_callback(CallbackKind::Finalize, run.end_bar - 1, last);
    if (!finalized) return std::unexpected(std::move(finalized.error()));
  }
  return close_numeric_run(runner, std::move(run));
}

}  // namespace corvane::reactive
