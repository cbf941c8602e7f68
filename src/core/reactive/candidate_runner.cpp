/*
 * Builds and operates a batch of candidate numeric runners. It covers construction with each
 * candidate's two buffer states, the batch-wide deadline, event-contract and cancel-flag setters,
 * and the pieces of one batch callback: projecting the woken candidates into the shared context,
 * recording the call, applying a candidate's plan and switching a candidate off. It also closes
 * the run into a CandidateBatchOutput. Index k means the same candidate in batch.candidates,
 * run.runs, contexts and commands, and every loop visits candidates in id order.
 */
#include "reactive/candidate_runner.hpp"

#include <string>

#include "reactive/command_ingestion.hpp"

namespace corvane::reactive {

std::string candidate_count_message() { return "candidate_count must be in 1..=" + std::to_string(kMaxCandidates); }

std::expected<BuiltCandidateBatch, domain::Error> build_candidate_batch_runner(
    std::shared_ptr<const engine::FullMarketTape> market, std::uint64_t candidate_count,
    const InstrumentVectors& vectors, const RunnerSettings& settings) {
  // The count is checked before the score settings; 0 and 65 are both refused.
  if (candidate_count < 1 || candidate_count > kMaxCandidates) {
    return std::unexpected(domain::value_error(candidate_count_message()));
  }
  auto score = check_scalar_score_settings(settings);
  if (!score) return std::unexpected(std::move(score.error()));
  BuiltCandidateBatch built;
  const auto n = static_cast<std::size_t>(candidate_count);
  built.batch.candidates.reserve(n);
  built.contexts.reserve(n);
  built.commands.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Each candidate gets its own build call. A failure partway through returns the error, and the
    // candidates built so far are dropped with built.
    auto runner = build_numeric_runner_state(market, vectors, settings);
    if (!runner) return std::unexpected(std::move(runner.error()));
    built.batch.candidates.push_back(
        CandidateRunner{std::move(runner->runner), new_candidate_wake(market->n_symbols), kCandidateNoError, true});
    // contexts and commands are pushed in the same order as the candidates, so index k stays
    // aligned with candidate k.
    built.contexts.push_back(std::move(runner->context));
    built.commands.push_back(std::move(runner->commands));
  }
  return built;
}

std::expected<void, domain::Error> set_candidate_deadline_ms(CandidateBatchRunner& batch,
                                                             std::optional<std::uint64_t> deadline_ms) {
  // Checked first, so even a valid deadline is refused once a run has started. An empty optional
  // compares unequal to 0 and goes on to clear every candidate's deadline.
  if (batch.started) return std::unexpected(domain::runtime_error(kCandidateDeadlineLocked));
  if (deadline_ms == std::uint64_t{0}) return std::unexpected(domain::value_error(kDeadlineZero));
  for (CandidateRunner& candidate : batch.candidates) {
    auto set = set_runner_deadline_ms(candidate.runner, deadline_ms);
    if (!set) return set;
  }
  return {};
}

// Unlike the deadline, this is not refused after a run has started.
std::expected<void, domain::Error> set_candidate_event_contract(CandidateBatchRunner& batch, std::int64_t code) {
  for (CandidateRunner& candidate : batch.candidates) {
    auto set = set_runner_event_contract(candidate.runner, code);
    if (!set) return set;
  }
  return {};
}

void set_candidate_cancel_flags(const CandidateBatchRunner& batch, bool canceled) {
  for (const CandidateRunner& candidate : batch.candidates) candidate.runner.cancel_flag->store(canceled);
}

void project_candidate_batch(const CandidateBatchRunner& batch, CandidateBatchRun& run,
                             CandidateContextProjection& context, std::uint64_t bar, CandidateSet woken) {
  // Every candidate shares one tape, so the first candidate's is used. build guarantees at least
  // one candidate.
  const engine::FullMarketTape& market = *batch.candidates.front().runner.session.market;
  const std::int64_t timestamp_ns = market.timestamps_ns[static_cast<std::size_t>(bar)];
  // Only the context reset and the row appends are timed. The whole projection time is then added
  // to each woken candidate's payload rather than split between them.
  const platform::MonotonicInstant started = platform::monotonic_now();
  begin_candidate_context(context, bar, timestamp_ns);
  // for_each visits ids in ascending order, so context rows follow ascending ids. The second pass
  // relies on this order to pair each woken candidate with its row.
  woken.for_each([&](std::uint64_t id) {
    const CandidateRunner& candidate = batch.candidates[id];
    const engine::StepOutcome& outcome = run.runs[id].outcome;
    append_candidate_context_row(context, {.candidate_id = id,
                                           .equity = outcome.equity,
                                           .positions = candidate.runner.session.positions,
                                           .fill_count = static_cast<std::int64_t>(outcome.fill_count),
                                           .event_count = static_cast<std::int64_t>(outcome.event_count),
                                           .wake_reason_mask = candidate.wake.last_wake_mask});
  });
  const NanosecondTimer projection_ns = elapsed_ns(started);
  const std::uint64_t copied = candidate_context_copy_bytes(context);
  std::size_t row = 0;
  woken.for_each([&](std::uint64_t id) {
    NumericRunPayload& payload = run.runs[id].payload;
    payload.context_projection_ns += projection_ns;
    // Each woken candidate is charged the full batch size: 3 woken candidates and 2 symbols give
    // 144 bytes each.
    add_saturating(payload.context_copy_bytes, copied);
    if (payload.retention_callback_trace) {
      // Position in symbol 0 of this candidate's row; the guard covers a market with no symbols,
      // where positions_flat is empty.
      const double position_0 = context.symbol_count == 0 ? 0.0 : context.positions_flat[row * context.symbol_count];
      payload.callback_kind.push_back(static_cast<std::int64_t>(CallbackKind::OnWake));
      payload.callback_bar.push_back(static_cast<std::int64_t>(bar));
      payload.callback_timestamp_ns.push_back(timestamp_ns);
      payload.callback_equity.push_back(context.equity[row]);
      payload.callback_position_0.push_back(position_0);
      payload.wake_bar.push_back(static_cast<std::int64_t>(bar));
      payload.wake_reason_mask.push_back(context.wake_reason_masks[row]);
    }
    // Advanced whether or not the trace is kept, so that row stays aligned with the woken order.
    ++row;
  });
}

void record_wake_batch_call(CandidateBatchRun& run, std::uint64_t bar, CandidateSet woken,
                            platform::MonotonicInstant called_at) {
  // Measured once and added in full to every woken candidate.
  const NanosecondTimer call_ns = elapsed_ns(called_at);
  run.callback_bars.push_back(static_cast<std::int64_t>(bar));
  // Number of candidates woken on this callback, e.g. 3 for ids {0, 2, 5}.
  run.callback_counts.push_back(static_cast<std::int64_t>(woken.size()));
  woken.for_each([&](std::uint64_t id) {
    NumericRunPayload& payload = run.runs[id].payload;
    payload.python_callback_ns += call_ns;
    add_saturating(payload.python_callback_calls, 1);
  });
}

void deactivate_candidate(CandidateRunner& candidate, std::int64_t code, ContextProjection& context,
                          CommandColumns& commands) {
  candidate.active = false;
  candidate.error_code = code;
  // Closes the candidate's own command buffer and context along with the flag, so both are
  // switched off together.
  deactivate_command_buffer(commands);
  invalidate_context(context);
}

void apply_candidate_plan(CandidateRunner& candidate, NumericRun& run, std::uint64_t bar, WakePlan&& plan,
                          ContextProjection& context, CommandColumns& commands) {
  // Rows are scheduled under next_bar_rule(bar), so they act on the following bar. The plan is
  // installed only after the rows are accepted; on refusal the moved-in plan is simply dropped.
  auto ingested = ingest_command_rows(candidate.runner, commands, context, run.payload, next_bar_rule(bar));
  if (!ingested) {
    deactivate_candidate(candidate, kCandidatePlanOrRowsRefused, context, commands);
    return;
  }
  set_candidate_plan(candidate.wake, std::move(plan));
}

CandidateBatchOutput close_candidate_batch_run(CandidateBatchRunner& batch, CandidateBatchRun&& run) {
  CandidateBatchOutput output;
  // Every candidate appears in the output, switched-off ones included, with ids 0 to n - 1 and
  // their final codes.
  const std::size_t n = batch.candidates.size();
  output.candidate_ids.reserve(n);
  output.candidate_error_codes.reserve(n);
  std::vector<NumericRunPayload> payloads;
  payloads.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    output.candidate_ids.push_back(static_cast<std::int64_t>(k));
    output.candidate_error_codes.push_back(batch.candidates[k].error_code);
    // Requires run.runs to hold one run per candidate, indexed like batch.candidates.
    payloads.push_back(close_numeric_run(batch.candidates[k].runner, std::move(run.runs[k])));
  }
  // Taken before callback_bars is moved out below.
  output.batch_callback_count = run.callback_bars.size();
  output.batch_callback_bar = std::move(run.callback_bars);
  output.batch_callback_candidate_count = std::move(run.callback_counts);
  output.payloads = std::move(payloads);
  return output;
}

}  // namespace corvane::reactive
