#pragma once

// The coordinator of one walk-forward score or audit batch on the calling thread: admits the batch
// against the plan's budgets, claims the pool, queues every (candidate, fold) task costliest first,
// collects one row per task and returns the sorted matrix. Runs without the interpreter lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch/prepared_wfo_batch.hpp"
#include "batch/wfo_metric_matrix.hpp"
#include "batch/wfo_pool.hpp"
#include "domain/error.hpp"
#include "execution/output_profile.hpp"

namespace corvane::batch {

inline constexpr const char* kWfoSignalBarsDiffer =
    "prepared WFO signal bars differ from the immutable native WFO plan";
inline constexpr const char* kWfoFoldCubeMismatch = "prepared per-fold WFO signal cube does not match plan fold count";
inline constexpr const char* kWfoRowCountOverflow = "native WFO metric row count overflow";
inline constexpr const char* kWfoRowBudgetExceeded = "native WFO metric row budget exceeded before execution";
inline constexpr const char* kWfoAlreadyActive = "native WFO runtime already has an active score batch";
inline constexpr const char* kWfoScoreUnavailable = "native WFO worker is unavailable during score";
inline constexpr const char* kWfoInvalidWorkerId = "native WFO worker reported an invalid ID";
inline constexpr const char* kWfoResponseChannelClosed = "native WFO worker response channel closed";
inline constexpr const char* kWfoAuditFingerprintDiffers =
    "native WFO audit batch fingerprint differs from the scored prepared intent";
inline constexpr const char* kWfoAuditNeedsCandidate = "native WFO audit requires at least one selected candidate";
inline constexpr const char* kWfoAuditUnknownCandidate =
    "native WFO audit candidate was not present in the scored prepared intent";

// Selected candidate ids, ascending and distinct.
using WfoSelection = std::vector<std::uint64_t>;

// Scores every (candidate, fold) task of the batch, or only the selected candidates' tasks. Every refusal
// is a value error, a closed or busy runtime and a lost worker included.
std::expected<WfoMetricMatrix, domain::Error> score_wfo_batch(WfoWorkerPool& pool,
                                                              std::shared_ptr<const PreparedWfoSignalBatch> prepared,
                                                              execution::OutputProfile profile,
                                                              const std::optional<WfoSelection>& selection);

// Re-runs the selected candidates of the very batch that was scored, under the audit profile.
std::expected<WfoMetricMatrix, domain::Error> audit_wfo_batch(WfoWorkerPool& pool,
                                                              std::shared_ptr<const PreparedWfoSignalBatch> prepared,
                                                              std::span<const std::uint64_t> selected_ids,
                                                              const Fingerprint256& expected_intent_fingerprint);

// Rows as they arrive until every one of `worker_count` workers has reported done. The caller holds
// no sending end of the channel, so workers that end without reporting close it and the wait ends
// with kWfoResponseChannelClosed instead of lasting for ever.
std::expected<std::vector<WfoMetricRow>, domain::Error> collect_wfo_responses(
    const platform::Receiver<WfoResponse>& responses, std::uint64_t worker_count, std::uint64_t expected_rows);

WfoMetricRow new_timed_out_metric_row(std::uint64_t candidate_id, std::uint32_t fold_id, std::uint32_t scenario_id);
WfoMetricRow new_cancelled_metric_row(std::uint64_t candidate_id, std::uint32_t fold_id, std::uint32_t scenario_id);

}  // namespace corvane::batch
