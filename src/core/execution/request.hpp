#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "engine/market_tape.hpp"
#include "engine/typed_run.hpp"
#include "execution/output_profile.hpp"
#include "execution/package/v2_workload.hpp"
#include "execution/strategy_ir_workload.hpp"
#include "execution/template.hpp"
#include "package/atomic.hpp"
#include "package/preflight.hpp"
#include "portfolio/market.hpp"
#include "strategy_ir/program.hpp"

namespace corvane::execution {

// Workload kind codes; the names are what the output layer reports as the workload. Kinds 2 and 3
// are reserved codes that no route builds.
enum class WorkloadKind : std::uint8_t {
  command_tape_v5 = 0,
  strategy_ir_v1 = 1,
  portfolio_target_tape_v1 = 2,
  package_tape_v1 = 3,
  portfolio_target_market_v1 = 4,
  package_atomic_market_v1 = 5,
  package_market_v2 = 6,
};

const char* workload_kind_name(WorkloadKind kind);

// Kind 0: an already decoded tape, run as it is.
struct CommandTapeWorkload {
  domain::CommandTapeV5 tape;
};

// Kind 4: rebalance to a target-units tape bar by bar. The masks are bars x symbols, row-major like
// the targets; the minimums have one entry per symbol. Order ids are numbered from external_id_start.
struct PortfolioTargetMarketWorkload {
  portfolio::PortfolioTargetTape targets;
  std::vector<std::uint8_t> tradable;  // non-zero = the symbol may trade at the bar
  std::vector<std::uint8_t> stale;     // non-zero = the symbol's price is stale at the bar
  std::vector<double> min_qty;
  std::vector<double> min_notional;
  domain::CommandTapeV5 tape;  // empty: window bars + 1 zero offsets, no commands
  std::int64_t external_id_start;
};

// What one whole run executes. Every alternative embeds one tape of exactly the template window's
// bar count; the alternative decides the kind (see workload_kind), not its index. Kind 5 is the
// atomic package plan itself, whose tape is the empty one of its window.
using ExecutionWorkload = std::variant<CommandTapeWorkload, StrategyIrWorkload, PortfolioTargetMarketWorkload,
                                       package::AtomicPackagePlan, PackageV2MarketWorkload>;

WorkloadKind workload_kind(const ExecutionWorkload& workload);

// The tape every workload carries: the commands to run or the compiled program.
const domain::CommandTapeV5& embedded_tape(const ExecutionWorkload& workload);

inline constexpr std::uint16_t kRequestVersion = 1;
inline constexpr std::uint16_t kProtocolVersion = 1;
// Audit detail limit of every audit request until with_audit_detail_limit replaces it: the tape
// run's own limit.
inline constexpr std::uint64_t kDefaultAuditDetailLimit = engine::kAuditDetailRowLimit;

// Everything one whole run needs, fixed before the run and stamped with its fingerprint. Immutable;
// with_audit_detail_limit produces a new value.
struct ExecutionRequest {
  // Present exactly when output_profile is audit.
  std::optional<std::uint64_t> audit_detail_limit;
  ExecutionWorkload workload;
  std::shared_ptr<const ExecutionTemplate> execution_template;
  domain::Fingerprint256 fingerprint;
  OutputProfile output_profile;
};

inline constexpr const char* kAuditLimitNeedsAudit = "audit detail limit is only valid for audit output";
inline constexpr const char* kWorkloadTapeBarsMismatch =
    "native execution workload tape does not match prepared market bars";
inline constexpr const char* kStrategyIrSignalBarsMismatch =
    "native strategy IR signal does not match prepared market bars";
inline constexpr const char* kPortfolioMarketRouteContract =
    "native portfolio target market route requires event_lifecycle_v2_next_bar_close";
inline constexpr const char* kAtomicPackageRouteContract =
    "native atomic package market route requires event_lifecycle_v2_next_bar_close";
inline constexpr const char* kPackageV2RouteContract =
    "native package V2 market route requires event_lifecycle_v2_next_bar_close";
inline constexpr const char* kPortfolioMarketConstraintsInvalid =
    "portfolio target market workload has invalid constraints";
inline constexpr const char* kPortfolioMarketLayoutMismatch =
    "portfolio target market workload does not match prepared market layout";
inline constexpr const char* kAtomicPackageOutsideClock =
    "native atomic package workload is outside the prepared market clock";
inline constexpr const char* kPackageV2OutsideClock = "native package V2 workload is outside the prepared market clock";

// The fixed overflow messages of the execution layer, each a complete message.
inline constexpr const char* kDynamicCommandCountOverflow = "dynamic native command count overflow";
inline constexpr const char* kPortfolioExternalIdOverflow = "portfolio target external id range overflow";
inline constexpr const char* kDirectTargetDimensionsOverflow = "native direct target dimensions overflow";
inline constexpr const char* kPortfolioMarketDimensionsOverflow = "portfolio target market dimensions overflow";
inline constexpr const char* kRunnerGenerationOverflow = "native execution runner generation overflow";
inline constexpr const char* kRunnerResetCountOverflow = "native execution runner reset count overflow";
inline constexpr const char* kRunnerRunCountOverflow = "native execution runner run count overflow";
inline constexpr const char* kDirectTargetOrderIdOverflow = "native direct target order id overflow";
inline constexpr const char* kSharedPortfolioOrderIdOverflow = "shared portfolio target order id overflow";

// Validates the workload against the template's market, stamps the request fingerprint and gives
// audit requests the default detail limit.
std::expected<ExecutionRequest, domain::Error> build_execution_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, OutputProfile output_profile,
    ExecutionWorkload workload);

// Compiles the program over the template window into a kind 1 workload, then builds the request.
std::expected<ExecutionRequest, domain::Error> new_strategy_ir_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, OutputProfile output_profile,
    strategy_ir::StrategyProgram program, std::vector<double> signal, std::optional<std::vector<double>> parameters);

// A strategy-IR request over a template covering the whole prepared market.
std::expected<ExecutionRequest, domain::Error> build_prepared_strategy_ir_request(
    std::shared_ptr<const engine::FullMarketTape> market, InstrumentTable instruments, AccountModel account,
    EventContractCode event_contract_code, strategy_ir::StrategyProgram program, OutputProfile output_profile,
    std::vector<double> signal, std::optional<std::vector<double>> parameters);

// A kind 4 request: rebalances to target_units (window bars x symbols, row-major by bar) under the
// all-or-none market admission. The template must use event_lifecycle_v2_next_bar_close; the masks
// must have one byte per target and the minimums one finite, non-negative value per symbol.
std::expected<ExecutionRequest, domain::Error> new_portfolio_target_market_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, OutputProfile output_profile,
    std::vector<double> target_units, std::vector<std::uint8_t> tradable, std::vector<std::uint8_t> stale,
    std::vector<double> min_qty, std::vector<double> min_notional, std::int64_t external_id_start);

// A kind 5 request: one atomic package submitted on command_bar. The template must use
// event_lifecycle_v2_next_bar_close; the plan's checks are those of new_atomic_package_plan.
std::expected<ExecutionRequest, domain::Error> new_atomic_package_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, OutputProfile output_profile,
    package::AtomicPackageOrders package, std::vector<package::PackageLeg> legs, std::uint64_t command_bar,
    std::int64_t max_staleness_ns);

// A kind 6 request: V2 packages, at most one per bar. The template must use
// event_lifecycle_v2_next_bar_close; the packages' checks are those of validate_package_v2_workload.
std::expected<ExecutionRequest, domain::Error> new_package_v2_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, OutputProfile output_profile,
    std::vector<package::PackageV2> packages);

// The audit request with a new detail limit (0 included) and its fingerprint recomputed.
std::expected<ExecutionRequest, domain::Error> with_audit_detail_limit(ExecutionRequest request, std::uint64_t limit);

// The workload's tape and kind rules against the template window and market; the first failure.
std::expected<void, domain::Error> validate_workload_against_market(const ExecutionTemplate& execution_template,
                                                                    const ExecutionWorkload& workload);

// True when any value of the three slices is +infinity or -infinity; NaN does not count.
bool contains_infinite_value(std::span<const double> first, std::span<const double> second,
                             std::span<const double> third);

}  // namespace corvane::execution
