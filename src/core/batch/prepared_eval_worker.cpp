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

constexpr double kCryptoDailyAnnualization = 365.0;
constexpr std::uint16_t kMetricContractV2 = 2;

std::int64_t at_least_zero(std::int64_t count) { return count < 0 ? 0 : count; }

bool count_equals(std::int64_t summary_count, std::uint64_t count) {
  return summary_count >= 0 && static_cast<std::uint64_t>(summary_count) == count;
}

// Fills the fields every status-0 row takes from the metric summary.
PreparedMatrixRow ok_row(const PreparedJob& job, const engine::MetricSummary& summary, std::string request_text,
                         std::string terminal_text) {
  return PreparedMatrixRow{job.candidate_id,
                           job.fold_id,
                           job.scenario_id,
                           PreparedRowStatus::ok,
                           0.0,
                           0.0,
                           0.0,
                           0.0,
                           summary.total_return,
                           summary.sharpe,
                           summary.sortino,
                           summary.max_drawdown,
                           summary.cagr,
                           summary.calmar,
                           summary.omega,
                           summary.profit_factor,
                           summary.average_gross_exposure,
                           kMetricContractV2,
                           0.0,
                           static_cast<std::uint64_t>(at_least_zero(summary.fill_count)),
                           0,
                           static_cast<std::uint64_t>(at_least_zero(summary.event_count)),
                           static_cast<std::uint64_t>(at_least_zero(summary.rejected_count)),
                           static_cast<std::uint64_t>(at_least_zero(summary.canceled_count)),
                           summary.sample_count,
                           summary.liquidated,
                           std::move(request_text),
                           std::move(terminal_text),
                           kPreparedNoErrorSlot};
}

PreparedEvaluationRow row_of(const PreparedJob& job, std::expected<PreparedMatrixRow, std::string> reconciled) {
  if (!reconciled) return prepared_unrun_row(job, PreparedRowStatus::failed, std::move(reconciled.error()));
  return PreparedEvaluationRow{std::move(*reconciled), std::nullopt};
}

template <class Pointer>
const auto& payload_of(const Pointer& request) {
  if (!request) throw domain::InternalFailure(kPreparedRequestMissing);
  return *request;
}

}  // namespace

std::string prepared_score_version_message(std::uint16_t version) {
  return "prepared native score requires MetricContractV2, got version=" + std::to_string(version);
}

std::string prepared_score_annualization_message(double annualization_factor) {
  // Shortest text that reads back to the same value; an integral value has no fractional part.
  char text[64];
  const auto written = std::to_chars(text, text + sizeof(text), annualization_factor);
  return "prepared native score supports the crypto-daily MetricContractV2 only, got annualization_factor=" +
         std::string(text, written.ptr);
}

bool prepared_values_close(double a, double b) {
  const double difference = std::fabs(a - b);
  if (!std::isfinite(difference)) return false;
  double scale = 1.0;
  if (!std::isnan(a)) scale = std::max(scale, std::fabs(a));
  if (!std::isnan(b)) scale = std::max(scale, std::fabs(b));
  return difference <= 1e-10 * scale;
}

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
  PreparedMatrixRow row = ok_row(job, summary, std::move(request_text), std::move(terminal_text));
  row.final_equity = totals.final_equity;
  row.total_fee = totals.total_fee;
  row.total_funding = totals.total_funding;
  row.turnover = totals.total_turnover;
  row.annualization_factor = annualization;
  row.report_trade_count = report_trade_count;
  return row;
}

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
  PreparedMatrixRow row = ok_row(job, summary, std::move(request_text), std::move(terminal_text));
  row.final_equity = result.final_equity;
  row.total_fee = result.total_fee;
  row.total_funding = result.total_funding;
  row.turnover = result.total_turnover;
  row.annualization_factor = annualization;
  row.report_trade_count = row.event_count;
  row.canceled_count = 0;
  return row;
}

PreparedEvaluationRow run_prepared_job(const PreparedJob& job) {
  switch (job.request.index()) {
    case 0: {
      auto run = execution::execute_request(payload_of(std::get<0>(job.request)));
      if (!run) return prepared_unrun_row(job, PreparedRowStatus::failed, std::move(run.error()));
      const engine::RunTotals& totals = engine::run_totals_of(run->output);
      return row_of(job,
                    reconcile_prepared_score(job, totals, static_cast<std::uint64_t>(at_least_zero(totals.event_count)),
                                             domain::fingerprint_hex(run->header.request_fingerprint),
                                             domain::fingerprint_hex(run->header.terminal_fingerprint)));
    }
    case 1: {
      auto run = execution::run_direct_target(payload_of(std::get<1>(job.request)));
      if (!run) return prepared_unrun_row(job, PreparedRowStatus::failed, std::move(run.error()));
      return row_of(job, reconcile_prepared_score(job, engine::run_totals_of(run->output), run->report_trade_count,
                                                  domain::fingerprint_hex(run->request_fingerprint),
                                                  domain::fingerprint_hex(run->terminal_fingerprint)));
    }
    case 2: {
      auto run = execution::run_shared_portfolio_target(payload_of(std::get<2>(job.request)));
      if (!run) return prepared_unrun_row(job, PreparedRowStatus::failed, std::move(run.error()));
      const engine::RunTotals& totals = engine::run_totals_of(run->output);
      return row_of(job,
                    reconcile_prepared_score(job, totals, static_cast<std::uint64_t>(at_least_zero(totals.event_count)),
                                             domain::fingerprint_hex(run->request_fingerprint),
                                             domain::fingerprint_hex(run->terminal_fingerprint)));
    }
    default: {
      auto run = execution::intrabar::run_intrabar_bracket(payload_of(std::get<3>(job.request)));
      if (!run) return prepared_unrun_row(job, PreparedRowStatus::failed, std::move(run.error()));
      return row_of(job, reconcile_prepared_intrabar(job, *run, domain::fingerprint_hex(run->request_fingerprint),
                                                     domain::fingerprint_hex(run->terminal_fingerprint)));
    }
  }
}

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
  runtime.poisoned.store(true);
  return prepared_unrun_row(job, PreparedRowStatus::failed, std::string(kPreparedWorkerPanicked));
}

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
    if (work == nullptr) return;
    PreparedEvaluationRow row = answer_prepared_job(runtime, work->job);
    platform::Sender<PreparedEvaluationRow> reply = std::move(work->reply);
    message.reset();
    // A batch that stopped listening loses the row; the worker goes on serving.
    reply.send(std::move(row));
  }
}

}  // namespace corvane::batch
