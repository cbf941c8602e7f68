/*
 * Runs one job on a pool worker and turns its outcome into a row. prepared_worker_loop takes
 * messages from the shared receiver and passes each job to answer_prepared_job, which checks
 * cancellation and catches failures around run_prepared_job. run_prepared_job sends each request
 * class to its own execution entry. The reconcile functions then check the run's metric summary
 * against the run's own totals before ok_row builds a status-0 row. Any refusal becomes a failed
 * row carrying its message, and only a thrown failure marks the runtime poisoned.
 */
#include "batch/prepared_eval_worker.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "domain/numeric.hpp"
#include "execution/intrabar/run.hpp"
#include "execution/runner.hpp"
#include "execution/target/direct_run.hpp"
#include "platform/forced_unwind.hpp"

namespace corvane::batch {

namespace {

// Every accepted run must carry this annualization factor, within prepared_values_close.
constexpr double kCryptoDailyAnnualization = 365.0;
// The contract version a run's metric summary must report; anything else is refused.
constexpr std::uint16_t kMetricContractV2 = 2;

using domain::at_least_zero;
using domain::count_at_least_zero;

// A negative count never matches. Without the sign check, -1 cast to unsigned would equal
// 18446744073709551615.
bool count_equals(std::int64_t summary_count, std::uint64_t count) {
  return summary_count >= 0 && static_cast<std::uint64_t>(summary_count) == count;
}

// What a status-0 row takes from its run besides the metric summary.
struct RunFigures {
  double final_equity;
  double total_fee;
  double total_funding;
  double turnover;
  double annualization_factor;
  std::uint64_t report_trade_count;
};

// The status-0 row of a reconciled run: the run's figures and the metric summary's values and counts.
PreparedMatrixRow ok_row(const PreparedJob& job, const engine::MetricSummary& summary, const RunFigures& figures,
                         std::string request_text, std::string terminal_text) {
  // Money and turnover figures come from the run's totals and the ratios from the summary.
  // Negative summary counts are clamped through count_at_least_zero, and there is never an error
  // slot.
  return PreparedMatrixRow{.candidate_id = job.candidate_id,
                           .fold_id = job.fold_id,
                           .scenario_id = job.scenario_id,
                           .status = PreparedRowStatus::ok,
                           .final_equity = figures.final_equity,
                           .total_fee = figures.total_fee,
                           .total_funding = figures.total_funding,
                           .turnover = figures.turnover,
                           .total_return = summary.total_return,
                           .sharpe = summary.sharpe,
                           .sortino = summary.sortino,
                           .max_drawdown = summary.max_drawdown,
                           .cagr = summary.cagr,
                           .calmar = summary.calmar,
                           .omega = summary.omega,
                           .profit_factor = summary.profit_factor,
                           .average_gross_exposure = summary.average_gross_exposure,
                           .metric_contract_version = kMetricContractV2,
                           .annualization_factor = figures.annualization_factor,
                           .fill_count = count_at_least_zero(summary.fill_count),
                           .report_trade_count = figures.report_trade_count,
                           .event_count = count_at_least_zero(summary.event_count),
                           .rejected_count = count_at_least_zero(summary.rejected_count),
                           .canceled_count = count_at_least_zero(summary.canceled_count),
                           .sample_count = summary.sample_count,
                           .liquidated = summary.liquidated,
                           .request_fingerprint = std::move(request_text),
                           .terminal_fingerprint = std::move(terminal_text),
                           .error_slot = kPreparedNoErrorSlot};
}

// A refusal becomes a failed row whose fingerprint is the binding's; the run's own fingerprints
// are dropped.
PreparedEvaluationRow row_of(const PreparedJob& job, std::expected<PreparedMatrixRow, std::string> reconciled) {
  if (!reconciled) return prepared_unrun_row(job, PreparedRowStatus::failed, std::move(reconciled.error()));
  return PreparedEvaluationRow{std::move(*reconciled), std::nullopt};
}

// The InternalFailure thrown here is not a ForcedUnwind, so answer_prepared_job's catch-all turns
// it into a poisoned, failed row.
template <class Pointer>
const auto& payload_of(const Pointer& request) {
  if (!request) throw domain::InternalFailure(kPreparedRequestMissing);
  return *request;
}

}  // namespace

// For example, version 1 gives "...got version=1".
std::string prepared_score_version_message(std::uint16_t version) {
  return "prepared native score requires MetricContractV2, got version=" + std::to_string(version);
}

std::string prepared_score_annualization_message(double annualization_factor) {
  // Shortest text that reads back to the same value; an integral value has no fractional part.
  char text[64];
  // For example, 252.0 prints as "252" and 365.25 as "365.25".
  const auto written = std::to_chars(text, text + sizeof(text), annualization_factor);
  return "prepared native score supports the crypto-daily MetricContractV2 only, got annualization_factor=" +
         std::string(text, written.ptr);
}

// Uses a relative tolerance of 1e-10, with a scale never below 1, so small values get an absolute
// bound. For example, 1e6 against 1e6+5e-5 differs by 5e-5 within the bound of 1e-4 and counts as
// close. A NaN or infinite difference is never close, so two equal infinities fail too.
bool prepared_values_close(double a, double b) {
  const double difference = std::fabs(a - b);
  if (!std::isfinite(difference)) return false;
  double scale = 1.0;
  if (!std::isnan(a)) scale = std::max(scale, std::fabs(a));
  if (!std::isnan(b)) scale = std::max(scale, std::fabs(b));
  return difference <= 1e-10 * scale;
}

// Only the keys, status and bind-time fingerprint are set; every other field keeps its default.
PreparedEvaluationRow prepared_unrun_row(const PreparedJob& job, PreparedRowStatus status,
                                         std::optional<std::string> message) {
  return PreparedEvaluationRow{PreparedMatrixRow{.candidate_id = job.candidate_id,
                                                 .fold_id = job.fold_id,
                                                 .scenario_id = job.scenario_id,
                                                 .status = status,
                                                 .request_fingerprint = job.request_fingerprint,
                                                 .error_slot = kPreparedNoErrorSlot},
                               std::move(message)};
}

// The version and the annualization factor are checked first, each with its own message. All the
// remaining mismatches share one reconciliation message. Negative total counts are clamped by
// at_least_zero before the summary's counts are compared with them.
std::expected<PreparedMatrixRow, std::string> reconcile_prepared_score(const PreparedJob& job,
                                                                       const engine::RunTotals& totals,
                                                                       std::uint64_t report_trade_count,
                                                                       std::string request_text,
                                                                       std::string terminal_text) {
  const engine::MetricSummary summary = totals.metrics;
  if (summary.contract_version != kMetricContractV2) {
    return std::unexpected(prepared_score_version_message(summary.contract_version));
  }
  const double annualization = totals.metric_contract.annualization_factor;
  if (!prepared_values_close(annualization, kCryptoDailyAnnualization)) {
    return std::unexpected(prepared_score_annualization_message(annualization));
  }
  const bool reconciled = prepared_values_close(summary.final_equity, totals.final_equity) &&
                          prepared_values_close(summary.turnover, totals.total_turnover) &&
                          prepared_values_close(summary.total_fee, totals.total_fee) &&
                          prepared_values_close(summary.total_funding, totals.total_funding) &&
                          summary.fill_count == at_least_zero(totals.fill_count) &&
                          summary.event_count == at_least_zero(totals.event_count) &&
                          summary.rejected_count == at_least_zero(totals.rejected_count) &&
                          summary.canceled_count == at_least_zero(totals.canceled_count) &&
                          summary.liquidated == totals.liquidated;
  if (!reconciled) return std::unexpected(std::string(kPreparedScoreReconciliationFailed));
  // The report trade count is supplied by the caller, because each request class gets it
  // differently.
  return ok_row(job, summary,
                {totals.final_equity, totals.total_fee, totals.total_funding, totals.total_turnover, annualization,
                 report_trade_count},
                std::move(request_text), std::move(terminal_text));
}

// Unlike the score path, every check sits in one conjunction, so a wrong version or factor also
// gives the generic intrabar message. The event count must equal fills plus rejections, added with
// saturation, and the canceled count must be 0.
std::expected<PreparedMatrixRow, std::string> reconcile_prepared_intrabar(
    const PreparedJob& job, const execution::intrabar::IntrabarRunResult& result, std::string request_text,
    std::string terminal_text) {
  const engine::MetricSummary summary = result.metrics;
  const double annualization = result.metric_contract.annualization_factor;
  const bool reconciled =
      summary.contract_version == kMetricContractV2 &&
      prepared_values_close(annualization, kCryptoDailyAnnualization) &&
      prepared_values_close(summary.final_equity, result.final_equity) &&
      prepared_values_close(summary.turnover, result.total_turnover) &&
      prepared_values_close(summary.total_fee, result.total_fee) && summary.canceled_count == 0 &&
      count_equals(summary.rejected_count, result.rejected_count) &&
      count_equals(summary.event_count, domain::saturating_add(result.fill_count, result.rejected_count)) &&
      count_equals(summary.fill_count, result.fill_count) &&
      prepared_values_close(summary.total_funding, result.total_funding) && summary.liquidated == result.liquidated;
  if (!reconciled) return std::unexpected(std::string(kPreparedIntrabarReconciliationFailed));
  // The reconciliation holds the summary's canceled count at 0; every event is a reported trade.
  return ok_row(job, summary,
                {result.final_equity, result.total_fee, result.total_funding, result.total_turnover, annualization,
                 count_at_least_zero(summary.event_count)},
                std::move(request_text), std::move(terminal_text));
}

// For execution and shared-portfolio runs the report trade count is the clamped event count, while
// direct-target runs supply their own. A run error's text becomes a failed row's message without
// poisoning the pool.
PreparedEvaluationRow run_prepared_job(const PreparedJob& job) {
  switch (job.request.index()) {
    case 0: {
      auto run = execution::execute_request(payload_of(std::get<0>(job.request)));
      if (!run) return prepared_unrun_row(job, PreparedRowStatus::failed, std::move(run.error().text));
      // A reference into the run's output, used while run is still in scope.
      const engine::RunTotals& totals = engine::run_totals_of(run->output);
      return row_of(job, reconcile_prepared_score(job, totals, count_at_least_zero(totals.event_count),
                                                  domain::fingerprint_hex(run->header.request_fingerprint),
                                                  domain::fingerprint_hex(run->header.terminal_fingerprint)));
    }
    case 1: {
      auto run = execution::run_direct_target(payload_of(std::get<1>(job.request)));
      if (!run) return prepared_unrun_row(job, PreparedRowStatus::failed, std::move(run.error().text));
      return row_of(job, reconcile_prepared_score(job, engine::run_totals_of(run->output), run->report_trade_count,
                                                  domain::fingerprint_hex(run->request_fingerprint),
                                                  domain::fingerprint_hex(run->terminal_fingerprint)));
    }
    case 2: {
      auto run = execution::run_shared_portfolio_target(payload_of(std::get<2>(job.request)));
      if (!run) return prepared_unrun_row(job, PreparedRowStatus::failed, std::move(run.error().text));
      const engine::RunTotals& totals = engine::run_totals_of(run->output);
      return row_of(job, reconcile_prepared_score(job, totals, count_at_least_zero(totals.event_count),
                                                  domain::fingerprint_hex(run->request_fingerprint),
                                                  domain::fingerprint_hex(run->terminal_fingerprint)));
    }
    default: {
      auto run = execution::intrabar::run_intrabar_bracket(payload_of(std::get<3>(job.request)));
      if (!run) return prepared_unrun_row(job, PreparedRowStatus::failed, std::move(run.error().text));
      return row_of(job, reconcile_prepared_intrabar(job, *run, domain::fingerprint_hex(run->request_fingerprint),
                                                     domain::fingerprint_hex(run->terminal_fingerprint)));
    }
  }
}

// Cancellation is checked before native_entry_calls is counted, so a cancelled job is not counted.
// A ForcedUnwind is rethrown so it keeps unwinding the worker thread.
PreparedEvaluationRow answer_prepared_job(PreparedEvaluationRuntime& runtime, const PreparedJob& job) {
  if (runtime.canceled.load()) return prepared_unrun_row(job, PreparedRowStatus::cancelled, std::nullopt);
  runtime.native_entry_calls.fetch_add(1);
  try {
    return run_prepared_job(job);
  } catch (const platform::ForcedUnwind&) {
    throw;
  } catch (...) {
    // What went wrong is not kept: the row says the job failed and the batch restarts the pool.
  }
  // Reached only through the catch-all. The batch restarts the pool after it has gathered all its
  // rows.
  runtime.poisoned.store(true);
  return prepared_unrun_row(job, PreparedRowStatus::failed, std::string(kPreparedWorkerPanicked));
}

// The loop ends on a poisoned receiver lock, on a closed and drained channel, or on a stop
// message. Any other message is a job.
void prepared_worker_loop(std::shared_ptr<SharedPreparedReceiver> receiver, PreparedEvaluationRuntime& runtime) {
  while (true) {
    std::optional<PreparedPoolMessage> message;
    try {
      // The lock is held through the wait, so one worker at a time waits on the channel.
      auto guard = receiver->lock();
      message = guard->recv();
    } catch (const domain::InternalFailure&) {
      return;
    }
    if (!message.has_value()) return;
    auto* work = std::get_if<PreparedJobMessage>(&*message);
    // A stop message ends only the worker that took it. Others keep waiting, so stopping n workers
    // takes n stop messages.
    if (work == nullptr) return;
    // The guard was released when the try block closed, so another worker can take the next
    // message while this job runs.
    PreparedEvaluationRow row = answer_prepared_job(runtime, work->job);
    // The job, and with it its reference to the request, is destroyed before the row is sent. A
    // batch that has all its rows therefore no longer counts these jobs among the request's
    // holders.
    platform::Sender<PreparedEvaluationRow> reply = std::move(work->reply);
    message.reset();
    // A batch that stopped listening loses the row; the worker goes on serving.
    reply.send(std::move(row));
  }
}

}  // namespace corvane::batch
