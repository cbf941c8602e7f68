/*
 * Maps workload names to PreparedWorkload values and decides which request classes and kinds each
 * workload may bind. One name table, indexed by enum value, serves both directions of the name
 * lookup. admit_prepared_request dispatches on the variant index. Execution requests are judged by
 * their workload kind and direct targets by their target kind; shared-portfolio and intrabar
 * requests are judged by class alone. The fingerprint and use-count helpers visit whichever
 * pointer the variant holds.
 */
#include "batch/prepared_eval_request.hpp"

#include <array>
#include <utility>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "domain/text.hpp"

namespace corvane::batch {

namespace {

using execution::DirectTargetKind;
using execution::WorkloadKind;

// Position i holds the name of enum value i, and both lookups rely on that. A new workload must be
// appended here in enum order, or names and values fall out of step.
constexpr std::array<const char*, 10> kWorkloadNames = {"static_command_tape",
                                                        "strategy_ir",
                                                        "target_units",
                                                        "target_notional",
                                                        "target_weight",
                                                        "target_equity_fraction",
                                                        "pct_equity_transition",
                                                        "shared_portfolio_target",
                                                        "bounded_same_account_package",
                                                        "single_symbol_intrabar"};

// Four workloads bind execution requests, and bounded_same_account_package is the only one that
// accepts two kinds. Every other workload, the direct-target ones included, falls to the default
// and refuses.
bool admits_execution_kind(PreparedWorkload workload, WorkloadKind kind) {
  switch (workload) {
    case PreparedWorkload::static_command_tape:
      return kind == WorkloadKind::command_tape_v5;
    case PreparedWorkload::strategy_ir:
      return kind == WorkloadKind::strategy_ir_v1;
    case PreparedWorkload::shared_portfolio_target:
      return kind == WorkloadKind::portfolio_target_market_v1;
    case PreparedWorkload::bounded_same_account_package:
      return kind == WorkloadKind::package_atomic_market_v1 || kind == WorkloadKind::package_market_v2;
    default:
      return false;
  }
}

// Each of the five direct-target workloads accepts exactly one DirectTargetKind; any other
// workload refuses.
bool admits_direct_kind(PreparedWorkload workload, DirectTargetKind kind) {
  switch (workload) {
    case PreparedWorkload::target_units:
      return kind == DirectTargetKind::target_units_v1;
    case PreparedWorkload::target_notional:
      return kind == DirectTargetKind::target_notional_v1;
    case PreparedWorkload::target_weight:
      return kind == DirectTargetKind::target_weight_v1;
    case PreparedWorkload::target_equity_fraction:
      return kind == DirectTargetKind::equity_fraction_v1;
    case PreparedWorkload::pct_equity_transition:
      return kind == DirectTargetKind::pct_equity_transition_v1;
    default:
      return false;
  }
}

// The shared start of every refusal, e.g. "prepared evaluation workload=target_weight".
std::string workload_prefix(PreparedWorkload workload) {
  return std::string("prepared evaluation workload=") + prepared_workload_name(workload);
}

// An empty pointer throws InternalFailure instead of returning an error value, so callers see it
// as an exception.
template <class Pointer>
const auto& payload_of(const Pointer& request) {
  if (!request) throw domain::InternalFailure("prepared evaluation request is missing");
  return *request;
}

}  // namespace

// A value outside the table, such as a byte cast to 10, reads "unknown" instead of indexing past
// the end.
const char* prepared_workload_name(PreparedWorkload workload) {
  const auto index = static_cast<std::size_t>(workload);
  return index < kWorkloadNames.size() ? kWorkloadNames[index] : "unknown";
}

// An exact linear match whose index is cast straight back to the enum. For example, "strategy_ir"
// is found at index 1 and gives strategy_ir, while "Strategy_IR" is refused.
std::expected<PreparedWorkload, domain::Error> prepared_workload_of_name(std::string_view name) {
  for (std::size_t i = 0; i < kWorkloadNames.size(); ++i) {
    if (name == kWorkloadNames[i]) return static_cast<PreparedWorkload>(i);
  }
  return std::unexpected(
      domain::value_error("unsupported prepared evaluation workload=" + domain::quoted_literal(name)));
}

std::expected<void, domain::Error> admit_prepared_request(PreparedWorkload workload, const PreparedRequest& request) {
  switch (request.index()) {
    case 0: {
      // The kind is derived from the execution request's workload field, and only then compared
      // with what the prepared workload admits.
      const WorkloadKind kind = execution::workload_kind(payload_of(std::get<0>(request)).workload);
      if (admits_execution_kind(workload, kind)) return {};
      return std::unexpected(domain::value_error(
          workload_prefix(workload) + " cannot bind native request workload=" + execution::workload_kind_name(kind)));
    }
    case 1: {
      const DirectTargetKind kind = payload_of(std::get<1>(request)).target_kind;
      if (admits_direct_kind(workload, kind)) return {};
      return std::unexpected(domain::value_error(
          workload_prefix(workload) + " cannot bind direct target kind=" + execution::direct_target_kind_name(kind)));
    }
    case 2:
      if (workload == PreparedWorkload::shared_portfolio_target) return {};
      return std::unexpected(
          domain::value_error(workload_prefix(workload) + " cannot bind a shared portfolio target request"));
    // Index 3, the intrabar alternative, is the only one left for the default.
    default:
      if (workload == PreparedWorkload::single_symbol_intrabar) return {};
      return std::unexpected(domain::value_error(workload_prefix(workload) + " cannot bind an intrabar request"));
  }
}

// The same text is later copied into every job and used for rows that never ran.
std::string prepared_request_fingerprint(const PreparedRequest& request) {
  return std::visit([](const auto& pointer) { return domain::fingerprint_hex(payload_of(pointer).fingerprint); },
                    request);
}

// Reads the owner count of the held pointer without touching the payload, so an empty pointer
// gives 0 rather than throwing.
std::uint64_t prepared_request_use_count(const PreparedRequest& request) {
  return std::visit([](const auto& pointer) { return static_cast<std::uint64_t>(pointer.use_count()); }, request);
}

}  // namespace corvane::batch
