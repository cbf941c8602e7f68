#pragma once

// The prepared-evaluation runtime: scores many already built, immutable requests in one call on its
// persistent worker pool and returns their rows as a sorted matrix. A runtime id and a generation
// make jobs of another runtime, or of bindings made before a reset, fail loudly.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/prepared_eval_matrix.hpp"
#include "batch/prepared_eval_pool.hpp"
#include "batch/prepared_eval_request.hpp"
#include "domain/error.hpp"

namespace corvane::batch {

inline constexpr const char* kPreparedRuntimeName = "native_prepared_evaluation_core_v1";
inline constexpr const char* kPreparedBoundsMustBePositive = "prepared evaluation workers and bounds must be positive";
inline constexpr const char* kPreparedRuntimeClosed = "prepared evaluation runtime is closed";
inline constexpr const char* kPreparedNoBindings = "prepared evaluation requires at least one binding";
inline constexpr const char* kPreparedBatchActive = "prepared evaluation runtime already has an active batch";
inline constexpr const char* kPreparedOtherRuntime = "prepared evaluation binding belongs to a different runtime";
inline constexpr const char* kPreparedEarlierGeneration =
    "prepared evaluation binding belongs to an earlier runtime generation";
inline constexpr const char* kPreparedPoolUnavailable = "prepared evaluation worker pool is unavailable";
inline constexpr const char* kPreparedWorkerExited = "prepared evaluation worker exited before returning a row";
inline constexpr const char* kPreparedResetWhileActive =
    "cannot reset a prepared evaluation runtime while work is active";
inline constexpr const char* kPreparedCloseWhileActive =
    "cannot close a prepared evaluation runtime while work is active";
inline constexpr const char* kPreparedCostMustBePositive = "prepared evaluation estimated_cost must be positive";

std::string prepared_metric_budget_message(std::uint64_t requested, std::uint64_t limit);
std::string prepared_recovery_failed_message(const std::string& restart_message);

// Owns one reference to a runtime's state. Releasing it closes the runtime and shuts its pool down
// unless a batch is active (drop_prepared_runtime).
struct PreparedRuntimeHandle {
  explicit PreparedRuntimeHandle(std::shared_ptr<PreparedEvaluationRuntime> runtime);
  PreparedRuntimeHandle(const PreparedRuntimeHandle&) = delete;
  PreparedRuntimeHandle& operator=(const PreparedRuntimeHandle&) = delete;
  ~PreparedRuntimeHandle();

  std::shared_ptr<PreparedEvaluationRuntime> state;
};

// Checks the bounds, takes the next runtime id and starts the pool; a refusal is a value error.
std::expected<std::unique_ptr<PreparedRuntimeHandle>, domain::Error> new_prepared_runtime(std::uint64_t workers,
                                                                                          std::uint64_t max_metric_rows,
                                                                                          std::uint64_t max_error_rows);

// A request bound to one runtime under a workload. Immutable; valid on that runtime until its next
// reset. Binding many candidates of one request shares the request and copies nothing of it. Each
// job of a score call is a copy of its binding, the request shared once more.
using PreparedEvaluationBinding = PreparedJob;

// Where a binding sits in a study, and what it is expected to cost (dispatch order only).
struct PreparedBindingKeys {
  std::uint64_t candidate_id = 0;
  std::uint32_t fold_id = 0;
  std::uint32_t scenario_id = 0;
  std::uint64_t estimated_cost = 1;
};

// Binds `request` (absent when the object was of no request class) under the named workload and
// stamps it with the runtime's id and current generation. Refusals in order: closed (a runtime error),
// then a zero cost, an unknown workload, no request class, a class or kind the workload does not
// admit (value errors).
std::expected<PreparedEvaluationBinding, domain::Error> bind_prepared_request(const PreparedEvaluationRuntime& runtime,
                                                                              std::optional<PreparedRequest> request,
                                                                              std::string_view workload,
                                                                              const PreparedBindingKeys& keys);

// Scores every job once on the pool and returns the sorted matrix. Blocks until every job has
// answered; touches no Python.
std::expected<PreparedEvaluationMatrix, domain::Error> execute_prepared_score(
    const std::shared_ptr<PreparedEvaluationRuntime>& runtime, std::vector<PreparedJob> jobs);

// Costliest first, so the longest jobs start earliest; ties by candidate, fold and scenario
// ascending; equal keys keep list order.
void order_prepared_jobs_for_dispatch(std::vector<PreparedJob>& jobs);

// Every job taken from now on, in this batch or a later one, answers as cancelled until a reset.
void cancel_prepared_runtime(PreparedEvaluationRuntime& runtime);

// Clears the cancellation and moves to the next generation; the pool keeps running.
std::expected<void, domain::Error> reset_prepared_runtime(PreparedEvaluationRuntime& runtime);

// Closes the runtime and shuts its pool down; a second close does nothing.
std::expected<void, domain::Error> close_prepared_runtime(PreparedEvaluationRuntime& runtime);

// The release path: nothing while a batch is active, else close ignoring a shutdown failure.
void drop_prepared_runtime(PreparedEvaluationRuntime& runtime);

struct PreparedRuntimeDiagnostics {
  const char* runtime;
  std::uint64_t runtime_id;
  std::uint64_t runtime_generation;
  std::uint64_t workers;
  bool closed;
  std::uint64_t active_batches;
  std::uint64_t worker_pool_creations;
  std::uint64_t score_batches;
  std::uint64_t native_entry_calls;
  std::uint64_t failed_rows;
  bool poisoned;
  std::uint64_t poison_recoveries;
  bool canceled;
};

// One atomic read per value, no lock taken.
PreparedRuntimeDiagnostics prepared_runtime_diagnostics(const PreparedEvaluationRuntime& runtime);

}  // namespace corvane::batch
