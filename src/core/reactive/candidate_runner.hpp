#pragma once

// The candidate batch runner: up to 64 independent numeric runners over one shared market, stepped
// together bar by bar, with one batch callback for every bar on which at least one active candidate
// woke. Each candidate is a complete numeric runner (its own session, buffers, schedule, cancel flag and
// deadline) plus its wake state; the candidates share only the immutable market tape.
//
// The driver talks to Python through a host that the runner's face supplies. A host type H provides:
//
//   std::expected<CallbackPlan, RunError> bind_callbacks();
//       reads the strategy's callback binding and, when pinned, looks "on_wake_batch" up once.
//   template <class W> void engine(bool release, W&& work);
//       runs `work`, which touches no Python object, with the interpreter lock released when `release`.
//   std::expected<void, RunError> wake_batch(std::uint64_t bar, CandidateSet woken, CandidateBatchRun& run);
//       the one batch callback of `bar` for the woken candidates, with the plan and row handling of
//       each (the face's candidate_runner.cpp, built from the helpers below).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/error.hpp"
#include "engine/market_tape.hpp"
#include "platform/monotonic_clock.hpp"
#include "reactive/candidate_batch.hpp"
#include "reactive/candidate_wake.hpp"
#include "reactive/numeric_runner.hpp"
#include "reactive/run_counters.hpp"
#include "reactive/run_driver.hpp"

namespace corvane::reactive {

inline constexpr const char* kCandidateRunClass = "numeric_candidate_batch_v1";
inline constexpr const char* kWakeBatchCallbackName = "on_wake_batch";
inline constexpr const char* kCandidateRunAfterRun = "ReactiveCandidateBatchRunnerCore must be reset before a second run";
inline constexpr const char* kCandidateDeadlineLocked =
    "ReactiveCandidateBatchRunnerCore deadline cannot change during an active run";

// "candidate_count must be in 1..=64"
std::string candidate_count_message();

struct CandidateRunner {
  NumericRunner runner;
  CandidateWake wake;
  std::int64_t error_code = kCandidateNoError;
  bool active = true;
};

struct CandidateBatchRunner {
  std::vector<CandidateRunner> candidates;
  std::string last_callback_name;
  std::int64_t last_callback_bar = -1;
  bool started = false;
};

// A built batch and the states of each candidate's two buffer objects, in candidate order.
struct BuiltCandidateBatch {
  CandidateBatchRunner batch;
  std::vector<ContextProjection> contexts;
  std::vector<CommandColumns> commands;
};

// One batch run in progress: a numeric run per candidate (its payload and the outcome of its last
// stepped bar) and the trace of the batch callbacks.
struct CandidateBatchRun {
  std::vector<NumericRun> runs;
  std::vector<std::int64_t> callback_bars;
  std::vector<std::int64_t> callback_counts;
  std::uint64_t start_bar = 0;
  std::uint64_t end_bar = 0;
};

// Builds `candidate_count` candidates with the same arguments: the count (1 to 64) and the score settings
// are checked first, then every candidate gets its own copy of the vectors and its runner.
std::expected<BuiltCandidateBatch, RunError> build_candidate_batch_runner(
    std::shared_ptr<const engine::FullMarketTape> market, std::uint64_t candidate_count,
    const InstrumentVectors& vectors, const RunnerSettings& settings);

// Resets the candidates in id order (each runner, then its wake state, code and flag) and then the batch's
// own fields; the first runner failing to reset ends it, leaving the later candidates and the batch as
// they were. The buffers of candidate k are passed through `context(k, f)` and `commands(k, f)`.
template <class WithContext, class WithCommands>
std::expected<void, RunError> reset_candidate_batch(CandidateBatchRunner& batch, WithContext&& context,
                                                    WithCommands&& commands) {
  for (std::size_t k = 0; k < batch.candidates.size(); ++k) {
    CandidateRunner& candidate = batch.candidates[k];
    auto reset = context(k, [&](ContextProjection& c) {
      return commands(k, [&](CommandColumns& m) { return reset_numeric_runner(candidate.runner, c, m); });
    });
    if (!reset) return reset;
    reset_candidate_wake(candidate.wake);
    candidate.error_code = kCandidateNoError;
    candidate.active = true;
  }
  batch.started = false;
  batch.last_callback_name.clear();
  batch.last_callback_bar = -1;
  return {};
}

// Candidate by candidate: none clears the deadline, a positive value sets it; refused after a run until
// reset, and 0 refused before any candidate changes.
std::expected<void, RunError> set_candidate_deadline_ms(CandidateBatchRunner& batch,
                                                        std::optional<std::uint64_t> deadline_ms);

// Candidate by candidate; a refusal leaves the candidates before it with the new code.
std::expected<void, RunError> set_candidate_event_contract(CandidateBatchRunner& batch, std::int64_t code);

// Sets or clears every candidate's cancel flag.
void set_candidate_cancel_flags(const CandidateBatchRunner& batch, bool canceled);

// ---- pieces of the batch callback ----------------------------------------------------------------

// Projects the woken candidates into the batch context for `bar` and counts the projection (time and
// copied bytes) and the trace rows in each woken candidate's payload.
void project_candidate_batch(const CandidateBatchRunner& batch, CandidateBatchRun& run, CandidateContextProjection& context,
                             std::uint64_t bar, CandidateSet woken);

// Records the batch callback of `bar`, made at `called_at`: the trace of the run and the call time and
// count of every woken candidate, whether the call returned or raised.
void record_wake_batch_call(CandidateBatchRun& run, std::uint64_t bar, CandidateSet woken,
                            platform::MonotonicInstant called_at);

// Switches candidate `id` off with `code`: inactive, the code kept, its writer and context closed.
void deactivate_candidate(CandidateRunner& candidate, std::int64_t code, ContextProjection& context,
                          CommandColumns& commands);

// Installs a woken candidate's checked plan and schedules its rows for the next bar; refused rows switch
// it off with code 2 instead (the plan is then dropped).
void apply_candidate_plan(CandidateRunner& candidate, NumericRun& run, std::uint64_t bar, WakePlan&& plan,
                          ContextProjection& context, CommandColumns& commands);

// Adds an even share of `elapsed` to the engine time of every candidate in `stepped`.
void share_engine_time(CandidateBatchRun& run, CandidateSet stepped, NanosecondTimer elapsed);

// Ends the batch run: every payload finished, wrapped with the batch trace and the candidates' codes.
CandidateBatchOutput close_candidate_batch_run(CandidateBatchRunner& batch, CandidateBatchRun&& run);

// ---- the driver ------------------------------------------------------------------------------------

// The opening of a batch run from the checks to the begun payloads. A failure before the runner is marked
// started leaves it as it was.
template <class Host>
std::expected<CandidateBatchRun, RunError> open_candidate_batch_run(CandidateBatchRunner& batch, Host& host,
                                                                    std::uint64_t start_bar,
                                                                    std::optional<std::uint64_t> end_bar,
                                                                    std::string_view gil_policy) {
  if (batch.started) return std::unexpected(RunError{BufferErrorKind::RuntimeError, kCandidateRunAfterRun});
  const std::uint64_t bars = engine::window_length(batch.candidates.front().runner.session);
  const std::uint64_t end = end_bar.value_or(bars);
  if (!(start_bar < end && end <= bars)) return std::unexpected(RunError{BufferErrorKind::ValueError, kRunWindow});
  auto policy = parse_gil_policy(gil_policy);
  if (!policy) return std::unexpected(std::move(policy.error()));
  const platform::MonotonicInstant opened_at = platform::monotonic_now();
  auto plan = host.bind_callbacks();
  if (!plan) return std::unexpected(std::move(plan.error()));
  const NanosecondTimer compile_ns = elapsed_ns(opened_at);
  batch.started = true;
  CandidateBatchRun run;
  run.start_bar = start_bar;
  run.end_bar = end;
  run.runs.reserve(batch.candidates.size());
  for (CandidateRunner& candidate : batch.candidates) {
    auto begun = begin_run(candidate.runner, start_bar, end, *policy, kCandidateRunClass, *plan, opened_at);
    if (!begun) return std::unexpected(std::move(begun.error()));
    begun->payload.callback_plan_compile_ns = compile_ns;
    begun->payload.wake_observation_buffer_allocations = 2;
    run.runs.push_back(std::move(*begun));
  }
  return run;
}

// One candidate's bar: the bar-boundary checks, the engine step of its scheduled commands (without the
// interpreter lock under the release policy), the bar's observation and the wake test. Returns the
// candidate's wake mask for the bar.
template <class Host>
std::expected<WakeMask, RunError> step_candidate_bar(CandidateRunner& candidate, Host& host, NumericRun& run,
                                                     std::uint64_t bar) {
  auto boundary = check_bar_boundary(candidate.runner, run.payload);
  if (!boundary) return std::unexpected(std::move(boundary.error()));
  std::expected<void, domain::DomainError> stepped;
  host.engine(run.release, [&] { stepped = step_scheduled_bar(candidate.runner, run, bar); });
  if (!stepped) return std::unexpected(RunError{BufferErrorKind::ValueError, domain::domain_error_text(stepped.error())});
  auto observed = observe_stepped_bar(candidate.runner, run, bar);
  if (!observed) return std::unexpected(std::move(observed.error()));
  auto mask = test_candidate_wake(candidate.wake, candidate.runner.session, bar, run.outcome, run.payload);
  if (!mask) return std::unexpected(RunError{BufferErrorKind::ValueError, std::move(mask.error())});
  return *mask;
}

// One run of the batch over [start_bar, end_bar or the market's bars): every active candidate steps a
// bar and is tested before the bar's one batch callback; liquidated candidates are switched off after it.
template <class Host>
std::expected<CandidateBatchOutput, RunError> run_candidate_batch(CandidateBatchRunner& batch, Host& host,
                                                                  std::uint64_t start_bar,
                                                                  std::optional<std::uint64_t> end_bar,
                                                                  std::string_view gil_policy) {
  auto opened = open_candidate_batch_run(batch, host, start_bar, end_bar, gil_policy);
  if (!opened) return std::unexpected(std::move(opened.error()));
  CandidateBatchRun& run = *opened;
  const std::size_t n = batch.candidates.size();
  for (std::uint64_t bar = run.start_bar; bar < run.end_bar; ++bar) {
    // One clock pair per bar: on a machine whose clock read costs as much as a quiet bar, timing each
    // candidate's step would double the run's cost. Each stepped candidate's engine time is its even
    // share of the bar's stepping.
    const platform::MonotonicInstant bar_started = platform::monotonic_now();
    CandidateSet stepped;
    CandidateSet woken;
    for (std::size_t k = 0; k < n; ++k) {
      CandidateRunner& candidate = batch.candidates[k];
      if (!candidate.active) continue;
      auto step = step_candidate_bar(candidate, host, run.runs[k], bar);
      if (!step) return std::unexpected(std::move(step.error()));
      stepped.insert(k);
      if (*step != 0) woken.insert(k);
    }
    share_engine_time(run, stepped, elapsed_ns(bar_started));
    if (!woken.empty()) {
      auto called = host.wake_batch(bar, woken, run);
      if (!called) return std::unexpected(std::move(called.error()));
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (batch.candidates[k].active && run.runs[k].outcome.liquidated) batch.candidates[k].active = false;
    }
  }
  return close_candidate_batch_run(batch, std::move(run));
}

}  // namespace corvane::reactive
