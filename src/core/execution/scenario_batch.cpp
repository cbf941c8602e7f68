/*
 * Builds and runs a batch of package V2 scenarios on one template. new_package_scenario_batch
 * rejects an empty scenario list, or any empty scenario, before building anything. It then turns
 * each scenario into a score-profile package V2 request that shares the batch template.
 * run_package_scenario_batch creates one runner at generation 0 and passes every request through
 * run_typed_request in order. Each result becomes one row of totals, package counters and
 * fingerprints.
 */
#include "execution/scenario_batch.hpp"

#include <utility>
#include <variant>

#include "engine/metrics.hpp"
#include "engine/typed_run.hpp"
#include "execution/runner.hpp"
#include "execution/workload_audit.hpp"

namespace corvane::execution {

std::expected<PackageScenarioBatch, domain::Error> new_package_scenario_batch(
    std::shared_ptr<const ExecutionTemplate> execution_template,
    std::vector<std::vector<package::PackageV2>> scenarios) {
  if (scenarios.empty()) {
    return std::unexpected(domain::value_error(kScenarioBatchEmpty));
  }
  // Every scenario is checked before any request is built, so an empty scenario anywhere fails the
  // whole call up front.
  for (const auto& scenario : scenarios) {
    if (scenario.empty()) {
      return std::unexpected(domain::value_error(kScenarioBatchEmpty));
    }
  }
  PackageScenarioBatch batch{std::move(execution_template), {}};
  batch.requests.reserve(scenarios.size());
  for (auto& scenario : scenarios) {
    auto request = new_package_v2_request(batch.execution_template, OutputProfile::score, std::move(scenario));
    if (!request) {
      return std::unexpected(std::move(request.error()));
    }
    batch.requests.push_back(std::move(*request));
  }
  return batch;
}

std::expected<PackageScenarioBatchResult, domain::Error> run_package_scenario_batch(const PackageScenarioBatch& batch) {
  auto runner = rebuild_execution_runner(batch.execution_template, 0);
  if (!runner) {
    return std::unexpected(std::move(runner.error()));
  }
  // Rows start empty; the worker, entry and copy counters are fixed at 1, 1 and 0.
  PackageScenarioBatchResult result{{}, 1, 1, 0};
  result.rows.reserve(batch.requests.size());
  for (std::size_t i = 0; i < batch.requests.size(); ++i) {
    auto run = run_typed_request(*runner, batch.requests[i]);
    if (!run) {
      return std::unexpected(std::move(run.error()));
    }
    // A row needs a non-null package V2 report. Any other audit alternative, or a null pointer,
    // ends the batch with kScenarioBatchNonPackageResult.
    const auto* report = std::get_if<std::shared_ptr<const PackageV2RunReport>>(&run->workload_audit);
    if (report == nullptr || *report == nullptr) {
      return std::unexpected(domain::value_error(kScenarioBatchNonPackageResult));
    }
    const engine::RunTotals& totals = engine::run_totals_of(run->output);
    const PackageV2RunReport& packages = **report;
    // scenario_id is the request's index in batch.requests, so for three scenarios the rows read
    // 0, 1 and 2.
    result.rows.push_back(PackageScenarioRow{
        static_cast<std::uint64_t>(i),
        totals.final_equity,
        totals.total_fee,
        totals.total_funding,
        totals.total_turnover,
        totals.fill_count,
        totals.rejected_count,
        packages.package_count,
        packages.accepted_package_count,
        packages.residual_package_count,
        packages.residual_gross_notional_total,
        packages.outstanding_residual_gross_notional_total,
        run->header.terminal_fingerprint,
        batch.requests[i].fingerprint,
        totals.liquidated,
    });
  }
  return result;
}

}  // namespace corvane::execution
