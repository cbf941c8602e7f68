#include "execution/workload_driver.hpp"

#include <limits>
#include <utility>

#include "domain/error.hpp"
#include "engine/session.hpp"

namespace corvane::execution {

namespace {

constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

// Tape workloads run their embedded tape as it is; the workload audit stays empty.
std::expected<WorkloadRunOutcome, std::string> run_tape_workload(engine::FullSession& session,
                                                                 const domain::CommandTapeV5& tape,
                                                                 const engine::OutputRequirements& requirements) {
  auto output = engine::run_command_tape(session, tape, requirements);
  if (!output) {
    return std::unexpected(domain::domain_error_text(output.error()));
  }
  return WorkloadRunOutcome{std::move(*output), tape.commands.size(), NoWorkloadAudit{}};
}

std::expected<WorkloadRunOutcome, std::string> run_workload(engine::FullSession& session,
                                                            const engine::OutputRequirements& requirements,
                                                            const CommandTapeWorkload& workload) {
  return run_tape_workload(session, workload.tape, requirements);
}

std::expected<WorkloadRunOutcome, std::string> run_workload(engine::FullSession& session,
                                                            const engine::OutputRequirements& requirements,
                                                            const StrategyIrWorkload& workload) {
  return run_tape_workload(session, workload.tape, requirements);
}

}  // namespace

std::expected<WorkloadRunOutcome, std::string> run_market_workload(ExecutionRunner& runner,
                                                                   const engine::OutputRequirements& requirements,
                                                                   const ExecutionWorkload& workload) {
  const ExecutionTemplate& execution_template = *runner.execution_template;
  if (auto valid = validate_workload_against_market(execution_template, workload); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  engine::reset_full_session(runner.session);
  if (auto applied =
          apply_event_contract_code(runner.session, static_cast<std::uint64_t>(execution_template.event_contract_code));
      !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  if (runner.generation == kCounterMax) {
    return std::unexpected(std::string(kRunnerGenerationOverflow));
  }
  runner.generation += 1;

  auto outcome =
      std::visit([&](const auto& payload) { return run_workload(runner.session, requirements, payload); }, workload);
  if (!outcome) {
    return outcome;
  }
  if (runner.run_count == kCounterMax) {
    return std::unexpected(std::string(kRunnerRunCountOverflow));
  }
  runner.run_count += 1;
  return outcome;
}

}  // namespace corvane::execution
