#pragma once

// Target walk-forward scoring: every (fold, candidate) task of a prepared target batch runs one after
// another on the calling thread through the direct-target or shared-portfolio route and becomes one
// metric row. There is no pool: the runtime is serial by construction.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "batch/prepared_wfo_batch.hpp"
#include "batch/target_wfo_plan.hpp"
#include "batch/wfo_metric_matrix.hpp"
#include "domain/error.hpp"
#include "execution/output_profile.hpp"
#include "platform/poison_mutex.hpp"

namespace corvane::batch {

inline constexpr const char* kTargetWfoClosed = "native target WFO runtime is closed";
inline constexpr const char* kTargetWfoBatchDimensions =
    "prepared native target WFO batch differs from immutable plan dimensions";
inline constexpr const char* kTargetWfoPerFoldCount =
    "prepared per-fold native target batch differs from plan fold count";
inline constexpr const char* kTargetWfoRowCountOverflow = "native target WFO metric row count overflow";
inline constexpr const char* kTargetWfoRowBudget = "native target WFO metric row budget exceeded before execution";
inline constexpr const char* kTargetWfoBatchActive = "native target WFO runtime already has an active score batch";
inline constexpr const char* kTargetWfoAuditFingerprint =
    "native target WFO audit batch fingerprint differs from the scored prepared intent";
inline constexpr const char* kTargetWfoAuditEmpty = "native target WFO audit requires at least one selected candidate";
inline constexpr const char* kTargetWfoAuditUnknown =
    "native target WFO audit candidate was not present in the scored prepared intent";
inline constexpr const char* kTargetWfoFoldOutsidePlan = "native target WFO fold index is outside plan";
inline constexpr const char* kTargetWfoTargetOverflow = "native target WFO target dimensions overflow";
inline constexpr const char* kTargetWfoTargetsDiffer =
    "prepared native target WFO targets differ from plan market dimensions";
inline constexpr const char* kTargetWfoTemplateOutsidePlan = "native target WFO template is outside plan";
inline constexpr const char* kTargetWfoCounterLockPoisoned = "native target WFO counter lock poisoned";
inline constexpr const char* kTargetWfoCloseWhileActive = "native target WFO runtime cannot close during a score batch";
inline constexpr const char* kTargetWfoResetWhileActive = "native target WFO runtime cannot reset during a score batch";

// Cumulative over the runtime's life, saturating.
struct TargetWfoCounters {
  std::uint64_t score_batches;
  std::uint64_t audit_batches;
  std::uint64_t completed_tasks;
};

// The state a target runtime object and its running batch share.
struct TargetWfoRuntime {
  explicit TargetWfoRuntime(std::shared_ptr<const TargetWfoPlan> frozen);

  std::shared_ptr<const TargetWfoPlan> plan;
  std::atomic<std::uint64_t> worker_generation;
  platform::PoisonMutex<TargetWfoCounters> counters;
  std::atomic<bool> closed;
  std::atomic<bool> active;
  std::atomic<bool> cancel;
};

// Admits the batch against the plan and budgets, then runs its tasks (only the selected candidates'
// when `selection` is given: distinct ids, ascending). Every task failure becomes a row; only an
// admission refusal is returned, as a value error (a closed or busy runtime included).
std::expected<WfoMetricMatrix, domain::Error> score_target_wfo_batch(TargetWfoRuntime& runtime,
                                                                     const PreparedWfoTargetBatch& batch,
                                                                     execution::OutputProfile profile,
                                                                     const std::vector<std::uint64_t>* selection);

// Proves the intent fingerprint and the selection (any order, duplicates allowed), then scores the
// selected candidates under the audit profile.
std::expected<WfoMetricMatrix, domain::Error> audit_target_wfo_batch(
    TargetWfoRuntime& runtime, const PreparedWfoTargetBatch& batch,
    std::span<const std::uint64_t> selected_candidate_ids, const Fingerprint256& expected_intent_fingerprint);

// The three counters read together.
TargetWfoCounters snapshot_target_wfo_counters(TargetWfoRuntime& runtime);

// Refused while a batch runs (a runtime error, as every refusal of the runtime's life cycle); closing
// again is harmless.
std::expected<void, domain::Error> close_target_wfo_runtime(TargetWfoRuntime& runtime);

// Refused when closed or while a batch runs; clears the cancellation and moves to the next generation.
std::expected<void, domain::Error> reset_target_wfo_runtime(TargetWfoRuntime& runtime);

}  // namespace corvane::batch
