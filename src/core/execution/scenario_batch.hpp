#pragma once

// Package scenario batch: many alternative package V2 schedules evaluated against one template in one
// call. Each scenario becomes its own score request; all of them run one after another on a single
// runner, so the market is shared and every scenario starts from a fresh account. The result is one
// compact row of totals, package counters and fingerprints per scenario.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "execution/request.hpp"
#include "execution/template.hpp"
#include "package/v2.hpp"

namespace corvane::execution {

inline constexpr const char* kScenarioBatchEmpty =
    "native package V2 scenario batch requires at least one non-empty scenario";
inline constexpr const char* kScenarioBatchNonPackageResult =
    "native package V2 scenario batch received a non-package result";

// Immutable once built: the template of every scenario and one score package V2 request per scenario,
// in scenario order, all sharing that template.
struct PackageScenarioBatch {
  std::shared_ptr<const ExecutionTemplate> execution_template;
  std::vector<ExecutionRequest> requests;
};

// The score result of one scenario.
struct PackageScenarioRow {
  std::uint64_t scenario_id;
  double final_equity;
  double total_fee;
  double total_funding;
  double total_turnover;
  std::int64_t fill_count;
  std::int64_t rejected_count;
  std::uint64_t package_count;
  std::uint64_t accepted_package_count;
  std::uint64_t residual_package_count;
  double residual_gross_notional_total;
  double outstanding_residual_gross_notional_total;
  domain::Fingerprint256 terminal_fingerprint;
  domain::Fingerprint256 request_fingerprint;
  bool liquidated;
};

// The rows in scenario order. The counters describe the call: one worker, one native entry, and no
// copy of the market, which every scenario shares.
struct PackageScenarioBatchResult {
  std::vector<PackageScenarioRow> rows;
  std::uint64_t worker_count;
  std::uint64_t native_entry_calls;
  std::uint64_t market_copy_bytes;
};

// Builds one score request per scenario; the first failure is returned unchanged and nothing is kept.
std::expected<PackageScenarioBatch, domain::Error> new_package_scenario_batch(
    std::shared_ptr<const ExecutionTemplate> execution_template,
    std::vector<std::vector<package::PackageV2>> scenarios);

// Runs every scenario on one runner. The batch is only read, so it can run again; the first failure
// ends the batch and no rows are returned.
std::expected<PackageScenarioBatchResult, domain::Error> run_package_scenario_batch(const PackageScenarioBatch& batch);

}  // namespace corvane::execution
