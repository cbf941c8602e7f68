#pragma once

// What a prepared-evaluation runtime runs: the immutable request of one of four classes, shared by
// reference, and the named workloads under which a request is bound. Each workload admits only the
// request classes and kinds whose runs it was certified for.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "domain/error.hpp"
#include "execution/intrabar/request.hpp"
#include "execution/request.hpp"
#include "execution/target/direct_request.hpp"
#include "execution/target/shared_run.hpp"

namespace corvane::batch {

// The immutable request a job runs; the alternative's index is the request class tag
// (0 execution, 1 direct target, 2 shared-portfolio target, 3 intrabar).
using PreparedRequest =
    std::variant<std::shared_ptr<const execution::ExecutionRequest>, std::shared_ptr<const execution::TargetRequest>,
                 std::shared_ptr<const execution::SharedPortfolioTargetRequest>,
                 std::shared_ptr<const execution::intrabar::IntrabarRequest>>;

enum class PreparedWorkload : std::uint8_t {
  static_command_tape = 0,
  strategy_ir = 1,
  target_units = 2,
  target_notional = 3,
  target_weight = 4,
  target_equity_fraction = 5,
  pct_equity_transition = 6,
  shared_portfolio_target = 7,
  bounded_same_account_package = 8,
  single_symbol_intrabar = 9,
};

const char* prepared_workload_name(PreparedWorkload workload);

inline constexpr const char* kPreparedRequestNotCertified =
    "prepared evaluation request must be a certified native request core";

// The workload of exactly this name (case-sensitive), or "unsupported prepared evaluation
// workload=" followed by the name as a quoted literal.
std::expected<PreparedWorkload, domain::Error> prepared_workload_of_name(std::string_view name);

// Whether `workload` admits the request's class and kind; the refusal names both.
std::expected<void, domain::Error> admit_prepared_request(PreparedWorkload workload, const PreparedRequest& request);

// The request's fingerprint as 64 lower-case hex characters, as its Python object shows it.
std::string prepared_request_fingerprint(const PreparedRequest& request);

// Holders of the shared request payload: the request object, each binding and each job in flight.
std::uint64_t prepared_request_use_count(const PreparedRequest& request);

}  // namespace corvane::batch
