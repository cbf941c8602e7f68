#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "domain/error.hpp"
#include "engine/typed_run.hpp"
#include "execution/request.hpp"
#include "execution/runner.hpp"

namespace corvane::execution {

// What one driven run returns to run_typed_request.
struct WorkloadRunOutcome {
  engine::TypedRunOutput output;
  std::uint64_t command_count;
  RunWorkloadAudit workload_audit;
};

// Checks the workload, resets the runner's session, sets its event contract, advances the
// generation and runs the workload; run_count advances only when the run succeeds.
std::expected<WorkloadRunOutcome, domain::Error> run_market_workload(ExecutionRunner& runner,
                                                                     const engine::OutputRequirements& requirements,
                                                                     const ExecutionWorkload& workload);

}  // namespace corvane::execution
