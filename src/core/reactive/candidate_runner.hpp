#pragma once

// The candidate batch runner: up to 64 independent numeric runners over one shared market, stepped
// together bar by bar, with one batch callback for every bar on which at least one active candidate
// woke. Each candidate is a complete numeric runner (its own session, buffers, schedule, cancel flag and
// deadline) plus its wake state; the candidates share only the immutable market tape.
//
// The driver talks to Python through a host that the runner's face supplies. A host type H provides:
//
//   std::expected<CallbackPlan, domain::Error> bind_callbacks();
//       reads the strategy's callback binding and, when pinned, looks "on_wake_batch" up once.
//   template <class W> void engine(bool release, W&& work);
//       runs `work`, which touches no Python object, with the interpreter lock released when `release`.
//   std::expected<void, domain::Error> wake_batch(std::uint64_t bar, CandidateSet woken, CandidateBatchRun& run);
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
inline constexpr const char* kCandidateRunAfterRun =
    "ReactiveCandidateBatchRunnerCore must be reset before a second run";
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
std::expected<BuiltCandidateBatch, domain::Error> build_candidate_batch_runner(
    std::shared_ptr<const engine::FullMarketTape> market, std::uint64_t candidate_count,
    const InstrumentVectors& vectors, const RunnerSettings& settings);

// Resets the candidates in id order (each runner, then its wake state, code and flag) and then the batch's
// own fields; the first runner failing to reset ends it, leaving the later candidates and the batch as
// they were. The buffers of candidate k are passed through `context(k, f)` and `commands(k, f)`.
template <class WithContext, class WithCommands>
std::expected<void, domain::Error> reset_candidate_batch(CandidateBatchRunner& batch, WithContext&& context,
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
std::expected<void, domain::Error> set_candidate_deadline_ms(CandidateBatchRunner& batch,
                                                             std::optional<std::uint64_t> deadline_ms);

// Candidate by candidate; a refusal leaves the candidates before it with the new code.
std::expected<void, domain::Error> set_candidate_event_contract(CandidateBatchRunner& batch, std::int64_t code);

// Sets or clears every candidate's cancel flag.
void set_candidate_cancel_flags(const CandidateBatchRunner& batch, bool canceled);

// ---- pieces of the batch callback ----------------------------------------------------------------

// Projects the woken candidates into the batch context for `bar` and counts the projection (time and
// copied bytes) and the trace rows in each woken candidate's payload.
void project_candidate_batch(const CandidateBatchRunner& batch, CandidateBatchRun& run,
                             CandidateContextProjection& context, std::uint64_t bar, CandidateSet woken);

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

// Ends the batch run: every payload finished, wrapped with the batch trace and the candidates' codes.
CandidateBatchOutput close_candidate_batch_run(CandidateBatchRunner& batch, CandidateBatchRun&& run);

// ---- the driver ------------------------------------------------------------------------------------

// The opening of a batch run from the checks to the begun payloads. A failure before the runner is marked
// started leaves it as it was.
template <class Host>
std::expected<CandidateBatchRun, domain::Error> open_candidate_batch_run(CandidateBatchRunner& batch, Host& host,
                                                                         std::uint64_t start_bar,
                                                                         std::optional<std::uint64_t> end_bar,
                                                                         std::string_view gil_policy) {
  if (batch.started) return std::unexpected(domain::runtime_error(kCandidateRunAfterRun));
  const std::uint64_t bars = engine::window_length(batch.candidates.front().runner.session);
  const std::uint64_t end = end_bar.value_or(bars);
  if (!(start_bar < end && end <= bars)) return std::unexpected(domain::value_error(kRunWindow));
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

// Steps one candidate natively from `from` on, bar after bar (the bar-boundary checks, the engine step
// of its scheduled commands, the bar's observation and the wake test), until a bar wakes it or liquidates
// its account, or the window ends. Returns the bar it stopped at (`run.end_bar` at the window's end). The
// interpreter lock is released for the whole stretch under the release policy.
template <class Host>
std::expected<std::uint64_t, domain::Error> advance_candidate(CandidateRunner& candidate, Host& host, NumericRun& run,
                                                              std::uint64_t from) {
  const platform::MonotonicInstant started = platform::monotonic_now();
  std::expected<std::uint64_t, domain::Error> stopped = run.end_bar;
  host.engine(run.release, [&] {
    for (std::uint64_t bar = from; bar < run.end_bar; ++bar) {
      auto boundary = check_bar_boundary(candidate.runner, run.payload);
      if (!boundary) {
        stopped = std::unexpected(std::move(boundary.error()));
        return;
      }
      auto step = step_scheduled_bar(candidate.runner, run, bar);
      if (!step) {
        stopped = std::unexpected(domain::to_error(step.error()));
        return;
      }
      auto observed = observe_stepped_bar(candidate.runner, run, bar);
      if (!observed) {
        stopped = std::unexpected(std::move(observed.error()));
        return;
      }
      auto mask = test_candidate_wake(candidate.wake, candidate.runner.session, bar, run.outcome, run.payload);
      if (!mask) {
        stopped = std::unexpected(std::move(mask.error()));
        return;
      }
      if (*mask != 0 || run.outcome.liquidated) {
        stopped = bar;
        return;
      }
    }
  });
  add_elapsed_ns(run.payload.engine_ns, started);
  return stopped;
}

// One run of the batch over [start_bar, end_bar or the market's bars). Candidates never see each other,
// so each one is stepped ahead natively to the next bar that wakes it (or liquidates it); the batch
// callbacks then follow in bar order, each for exactly the candidates that stopped woken at its bar, after
// every active candidate has stepped that bar. A candidate liquidated at a bar is switched off after that
// bar's callback; one switched off is never stepped again.
template <class Host>
std::expected<CandidateBatchOutput, domain::Error> run_candidate_batch(CandidateBatchRunner& batch, Host& host,
                                                                       std::uint64_t start_bar,
                                                                       std::optional<std::uint64_t> end_bar,
                                                                       std::string_view gil_policy) {
  auto opened = open_candidate_batch_run(batch, host, start_bar, end_bar, gil_policy);
  if (!opened) return std::unexpected(std::move(opened.error()));
  CandidateBatchRun& run = *opened;
  const std::size_t n = batch.candidates.size();
  // The bar each candidate stopped at; end_bar once it ran to the window's end.
  std::vector<std::uint64_t> stopped(n, run.end_bar);
  auto advance = [&](std::size_t k, std::uint64_t from) -> std::expected<void, domain::Error> {
    auto stop = advance_candidate(batch.candidates[k], host, run.runs[k], from);
    if (!stop) return std::unexpected(std::move(stop.error()));
    stopped[k] = *stop;
    return {};
  };
  for (std::size_t k = 0; k < n; ++k) {
    if (!batch.candidates[k].active) continue;
    if (auto advanced = advance(k, run.start_bar); !advanced) return std::unexpected(std::move(advanced.error()));
  }
  for (;;) {
    std::uint64_t bar = run.end_bar;
    for (std::size_t k = 0; k < n; ++k) {
      if (batch.candidates[k].active && stopped[k] < bar) bar = stopped[k];
    }
    if (bar == run.end_bar) break;
    CandidateSet at_bar;
    CandidateSet woken;
    for (std::size_t k = 0; k < n; ++k) {
      if (!batch.candidates[k].active || stopped[k] != bar) continue;
      at_bar.insert(k);
      if (batch.candidates[k].wake.last_wake_mask != 0) woken.insert(k);
    }
    if (!woken.empty()) {
      auto called = host.wake_batch(bar, woken, run);
      if (!called) return std::unexpected(std::move(called.error()));
    }
    std::expected<void, domain::Error> advanced;
    at_bar.for_each([&](std::uint64_t k) {
      CandidateRunner& candidate = batch.candidates[k];
      if (!advanced || !candidate.active) return;
      if (run.runs[k].outcome.liquidated) {
        candidate.active = false;
        return;
      }
      advanced = advance(k, bar + 1);
    });
    if (!advanced) return std::unexpected(std::move(advanced.error()));
  }
  return close_candidate_batch_run(batch, std::move(run));
}

}  // namespace corvane::reactive
