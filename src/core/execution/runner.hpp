#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "engine/session.hpp"
#include "engine/typed_run.hpp"
#include "execution/output_profile.hpp"
#include "execution/request.hpp"
#include "execution/template.hpp"
#include "execution/workload_audit.hpp"

namespace corvane::execution {

// One session kept alive for repeated, independent runs of requests on one template. Owned by one
// caller and never shared; every run resets the session first.
struct ExecutionRunner {
  engine::FullSession session;
  std::shared_ptr<const ExecutionTemplate> execution_template;
  std::uint64_t generation;
  std::uint64_t run_count;
  std::uint64_t reset_count;
};

// The audit of a tape workload: nothing was decided beyond the tape.
struct NoWorkloadAudit {};

// What a market route decided, by route; tape workloads carry none. The package V2 report, the
// largest, is held behind a pointer and never changes after its run.
using RunWorkloadAudit = std::variant<NoWorkloadAudit, PortfolioTargetDecisionLog, AtomicPackageAudit,
                                      std::shared_ptr<const PackageV2RunReport>>;

// "none" for tape workloads, else the name of the market route that decided.
const char* workload_audit_kind_name(const RunWorkloadAudit& audit);

struct DetailRowCounts {
  std::uint64_t retained_rows;
  std::uint64_t dropped_rows;
};

// Detail rows the workload audit kept and refused (0 and 0 for tape workloads).
DetailRowCounts workload_audit_rows(const RunWorkloadAudit& audit);

inline constexpr const char* kRuntimeClass = "whole_run_native";
inline constexpr const char* kAccountAuthority = "linear_account_v1";
inline constexpr std::uint16_t kResultVersion = 2;
inline constexpr const char* kRunnerTemplateMismatch = "native execution runner/template mismatch";

// What ran: request, template, contracts and terminal state, and the runner's counters.
struct ExecutionRunHeader {
  domain::Fingerprint256 request_fingerprint;
  domain::Fingerprint256 template_fingerprint;
  domain::Fingerprint256 terminal_fingerprint;
  domain::Hash128 contract_bundle_hash;
  std::uint64_t generation;
  std::uint64_t retained_rows;
  std::uint64_t dropped_rows;
  const char* runtime_class;
  const char* account_authority;
  const char* execution_model_id;
  std::uint16_t metric_contract_version;
  WorkloadKind workload_kind;
  std::uint16_t result_version;
  OutputProfile output_profile;
  bool detail_truncated;
};

// One whole run's typed result; owns its data and outlives the runner.
struct ExecutionRunResult {
  engine::TypedRunOutput output;
  ExecutionRunHeader header;
  RunWorkloadAudit workload_audit;
  std::uint64_t command_count;
  std::uint64_t bars;
  std::uint64_t run_count;
  std::uint16_t request_version;
  std::uint16_t protocol_version;
};

// One-shot run on a fresh session built from the request's template.
std::expected<ExecutionRunResult, domain::Error> execute_request(const ExecutionRequest& request);

// Runs the request on the runner's session; the request's template must be the runner's.
std::expected<ExecutionRunResult, domain::Error> run_typed_request(ExecutionRunner& runner,
                                                                   const ExecutionRequest& request);

// A runner with a fresh session, the given generation and zero run and reset counts.
std::expected<ExecutionRunner, domain::Error> rebuild_execution_runner(
    std::shared_ptr<const ExecutionTemplate> execution_template, std::uint64_t generation);

// Resets the session to its initial account and order state and advances generation and
// reset_count.
std::expected<void, domain::Error> reset_execution_runner(ExecutionRunner& runner);

// The 128-bit hash of the contracts a run executed under: template, workload kind, account
// settings, cost model and metric contract.
domain::Hash128 compute_contract_bundle_hash(const ExecutionRequest& request, const engine::FullSession& session);

// Digest of the run's terminal accounting (totals and metrics); paths and detail rows do not enter,
// so every profile of one workload gives the same digest.
domain::Fingerprint256 compute_terminal_fingerprint(const engine::TypedRunOutput& output);

}  // namespace corvane::execution
