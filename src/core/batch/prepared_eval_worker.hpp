#pragma once

// What one prepared-evaluation worker does: take one job at a time from the shared job channel, run
// its request with the run of its class, cross-check the run's metric summary against its
// accounting totals and answer with exactly one row. A worker keeps nothing between jobs.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "batch/prepared_eval_matrix.hpp"
#include "batch/prepared_eval_pool.hpp"
#include "engine/metrics.hpp"
#include "execution/intrabar/result.hpp"

namespace corvane::batch {

inline constexpr const char* kPreparedWorkerPanicked = "InternalInvariantFailure: native prepared worker panicked";
inline constexpr const char* kPreparedScoreReconciliationFailed =
    "prepared native score metric/accounting reconciliation failed";
inline constexpr const char* kPreparedIntrabarReconciliationFailed =
    "prepared intrabar metric/accounting reconciliation failed";
inline constexpr const char* kPreparedRequestMissing = "prepared evaluation job carries no request";

std::string prepared_score_version_message(std::uint16_t version);
std::string prepared_score_annualization_message(double annualization_factor);

// |a - b| <= 1e-10 * max(|a|, |b|, 1), the maximum ignoring a NaN operand; a NaN or infinite
// difference never holds.
bool prepared_values_close(double a, double b);

// The row of a job that did not run to a result: cancelled (no message) or failed.
PreparedEvaluationRow prepared_unrun_row(const PreparedJob& job, PreparedRowStatus status,
                                         std::optional<std::string> message);

// Status-0 row of an execution, direct-target or shared-portfolio run, or the first check's message.
std::expected<PreparedMatrixRow, std::string> reconcile_prepared_score(const PreparedJob& job,
                                                                       const engine::RunTotals& totals,
                                                                       std::uint64_t report_trade_count,
                                                                       std::string request_text,
                                                                       std::string terminal_text);

// Status-0 row of an intrabar run, or the one intrabar reconciliation message.
std::expected<PreparedMatrixRow, std::string> reconcile_prepared_intrabar(
    const PreparedJob& job, const execution::intrabar::IntrabarRunResult& result, std::string request_text,
    std::string terminal_text);

// Runs the job's request by class and reconciles it. A broken internal assumption escapes as an
// exception.
PreparedEvaluationRow run_prepared_job(const PreparedJob& job);

// One job as a worker answers it: a cancelled row when the runtime is canceled, else the counted,
// guarded run; a failure inside the run becomes the panic row and poisons the runtime.
PreparedEvaluationRow answer_prepared_job(PreparedEvaluationRuntime& runtime, const PreparedJob& job);

// The body of every pool thread; returns on a stop message, a closed channel or an unusable
// receiver lock. The runtime is not owned: it joins its workers before it goes away.
void prepared_worker_loop(std::shared_ptr<SharedPreparedReceiver> receiver, PreparedEvaluationRuntime& runtime);

}  // namespace corvane::batch
