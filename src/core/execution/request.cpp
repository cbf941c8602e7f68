/*
 * Builds and validates the requests that each fix one whole run. Each route constructor checks its
 * own inputs, wraps them into one ExecutionWorkload alternative and passes it to
 * build_execution_request. That function first calls validate_workload_against_market, which
 * checks the embedded tape length, then the kind rules picked by overload on the held alternative,
 * then every command. Only after that does it stamp the fingerprint from the template fingerprint,
 * output profile, audit limit and workload. The market routes first require the next-bar-close
 * event contract and carry an empty tape of window bars + 1 zero offsets.
 */
#include "execution/request.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "domain/numeric.hpp"
#include "execution/request_fingerprint.hpp"
#include "strategy_ir/compiler.hpp"

namespace corvane::execution {

namespace {

using domain::CommandAction;
using domain::OrderType;
using domain::TypedCommand;

// Joins the command's zero-based position in the tape with one of the fixed tails below. For
// example, index 3 with kCommandQuantityInvalid gives "native execution command 3 quantity is
// invalid".
std::string command_message(std::uint64_t index, const char* tail) {
  return "native execution command " + std::to_string(index) + tail;
}

// Each tail starts with a space so that command_message can append it straight after the index.
constexpr const char* kCommandSymbolOutside = " symbol is outside prepared market";
constexpr const char* kCommandNoOrderType = " has no order type";
constexpr const char* kCommandIncompleteOrder = " has incomplete order fields";
constexpr const char* kCommandQuantityInvalid = " quantity is invalid";
constexpr const char* kCommandPriceInvalid = " price is invalid";
constexpr const char* kCommandPriceOrTriggerInvalid = " order price or trigger is invalid";

// The rule that fails for one command, read from the command alone; nullptr when it passes.
const char* command_rule_failure(const TypedCommand& command, std::uint64_t n_symbols) {
  // The range is checked before the action, so a cancel or amend that names a symbol must also
  // name one inside the market; an absent symbol passes here. With n_symbols 4, symbol_id 4 fails.
  if (command.symbol_id.has_value() && *command.symbol_id >= n_symbols) {
    return kCommandSymbolOutside;
  }
  const CommandAction action = command.action;
  // These actions skip every order-field check below; only the symbol range applies to them.
  if (action == CommandAction::cancel || action == CommandAction::amend || action == CommandAction::cancel_all) {
    return nullptr;
  }
  // The type is checked before the other fields, so a new order missing both type and side reports
  // no order type.
  if (command.order_type == domain::kNoOrderType) {
    return kCommandNoOrderType;
  }
  if (!command.symbol_id.has_value() || command.side == domain::kNoSide || command.tif == domain::kNoTimeInForce) {
    return kCommandIncompleteOrder;
  }
  // isfinite rejects NaN and both infinities; the negated comparison then rejects zero and
  // negative quantities.
  if (!std::isfinite(command.qty) || !(command.qty > 0.0)) {
    return kCommandQuantityInvalid;
  }
  // Both prices must be finite for every order type, even a type that ignores one of them. For
  // example, a market order with a NaN trigger_price fails here.
  if (!std::isfinite(command.price) || !std::isfinite(command.trigger_price)) {
    return kCommandPriceInvalid;
  }
  bool prices_valid = true;
  // Which prices must be strictly positive depends on the type: none for market, price for limit,
  // trigger for stop_market, and both for stop_limit. A zero price counts as invalid.
  switch (command.order_type) {
    case OrderType::market:
      break;
    case OrderType::limit:
      prices_valid = command.price > 0.0;
      break;
    case OrderType::stop_market:
      prices_valid = command.trigger_price > 0.0;
      break;
    case OrderType::stop_limit:
      prices_valid = command.price > 0.0 && command.trigger_price > 0.0;
      break;
  }
  return prices_valid ? nullptr : kCommandPriceOrTriggerInvalid;
}

// A strategy program needs one signal value per window bar and a symbol inside the market.
std::expected<void, domain::Error> validate_kind_rules(const ExecutionTemplate& execution_template,
                                                       const StrategyIrWorkload& workload) {
  if (workload.signal.size() != window_bar_count(execution_template.window)) {
    return std::unexpected(domain::value_error(kStrategyIrSignalBarsMismatch));
  }
  if (workload.program.symbol_id >= execution_template.window.market->n_symbols) {
    return std::unexpected(domain::value_error(strategy_ir::kWorkloadSymbolMessage));
  }
  return {};
}

// A command tape has no rules of its own beyond the shared tape-length and per-command checks.
std::expected<void, domain::Error> validate_kind_rules(const ExecutionTemplate&, const CommandTapeWorkload&) {
  return {};
}

// W x n cells of a per-bar, per-symbol matrix; empty when the product overflows.
std::optional<std::uint64_t> matrix_cells(std::uint64_t bars, std::uint64_t symbols) {
  std::uint64_t cells = 0;
  // __builtin_mul_overflow returns true when the exact product does not fit in the result. For
  // example, 2^32 bars times 2^32 symbols gives nullopt.
  if (__builtin_mul_overflow(bars, symbols, &cells)) return std::nullopt;
  return cells;
}

std::expected<void, domain::Error> validate_kind_rules(const ExecutionTemplate& execution_template,
                                                       const PortfolioTargetMarketWorkload& workload) {
  const std::uint64_t bars = window_bar_count(execution_template.window);
  const std::uint64_t symbols = execution_template.window.market->n_symbols;
  const std::optional<std::uint64_t> cells = matrix_cells(bars, symbols);
  // Short-circuit order tests !cells before *cells is read. A product that overflows is reported
  // as a layout mismatch, not as a separate overflow error.
  if (workload.targets.bars != bars || workload.targets.symbols != symbols || !cells ||
      workload.tradable.size() != *cells || workload.stale.size() != *cells) {
    return std::unexpected(domain::value_error(kPortfolioMarketLayoutMismatch));
  }
  return {};
}

std::expected<void, domain::Error> validate_kind_rules(const ExecutionTemplate& execution_template,
                                                       const package::AtomicPackagePlan& plan) {
  const std::uint64_t bars = window_bar_count(execution_template.window);
  // The command bar must lie in [1, bars - 1], so 10 bars allow bars 1 through 9, and bar 0 is
  // always rejected. The policy must also be atomic_bar_simulation.
  if (plan.command_bar < 1 || plan.command_bar >= bars ||
      plan.policy != package::PackagePolicy::atomic_bar_simulation) {
    return std::unexpected(domain::value_error(kAtomicPackageOutsideClock));
  }
  return {};
}

std::expected<void, domain::Error> validate_kind_rules(const ExecutionTemplate& execution_template,
                                                       const PackageV2MarketWorkload& workload) {
  const std::uint64_t bars = window_bar_count(execution_template.window);
  // Written as bar + 2 <= bars, with bars >= 2 first, so that the largest bar cannot wrap around.
  const auto inside = [bars](const package::PackageV2& package) {
    // With 10 bars, command bars 1 through 8 pass. With 2 bars the upper bound is 0, so no bar
    // passes. A package with no legs fails whatever its bar.
    return !package.legs.empty() && package.command_bar >= 1 && bars >= 2 && package.command_bar <= bars - 2;
  };
  // An empty package list is rejected as well as any single package outside the clock.
  if (workload.packages.empty() || !std::all_of(workload.packages.begin(), workload.packages.end(), inside)) {
    return std::unexpected(domain::value_error(kPackageV2OutsideClock));
  }
  return {};
}

bool uses_next_bar_close(const ExecutionTemplate& execution_template) {
  // Each market route requires this event contract before it looks at its other inputs.
  return execution_template.event_contract_code == EventContractCode::event_lifecycle_v2_next_bar_close;
}

// The empty tape a market workload carries: one zero offset per window bar and one more.
std::expected<domain::CommandTapeV5, domain::Error> empty_window_tape(std::uint64_t bars) {
  // For example, 5 bars give six zero offsets and no commands. A failure from new_command_tape is
  // converted to a domain::Error.
  auto tape = domain::new_command_tape(std::vector<std::uint32_t>(bars + 1, 0), {});
  if (!tape) return std::unexpected(domain::to_error(tape.error()));
  return std::move(*tape);
}

}  // namespace

const char* workload_kind_name(WorkloadKind kind) {
  switch (kind) {
    case WorkloadKind::command_tape_v5:
      return "command_tape_v5";
    case WorkloadKind::strategy_ir_v1:
      return "strategy_ir_v1";
    case WorkloadKind::portfolio_target_tape_v1:
      return "portfolio_target_tape_v1";
    case WorkloadKind::package_tape_v1:
      return "package_tape_v1";
    case WorkloadKind::portfolio_target_market_v1:
      return "portfolio_target_market_v1";
    case WorkloadKind::package_atomic_market_v1:
      return "package_atomic_market_v1";
    case WorkloadKind::package_market_v2:
      return "package_market_v2";
  }
  // This line is reached only when kind holds a value outside the listed enumerators, such as one
  // cast from a raw byte.
  throw domain::InternalFailure("workload kind outside its table");
}

namespace {
// Each variant alternative maps to its own code, and kinds 2 and 3 have no alternative. An
// alternative added without an overload here makes workload_kind fail to compile.
WorkloadKind kind_of(const CommandTapeWorkload&) { return WorkloadKind::command_tape_v5; }
WorkloadKind kind_of(const StrategyIrWorkload&) { return WorkloadKind::strategy_ir_v1; }
WorkloadKind kind_of(const PortfolioTargetMarketWorkload&) { return WorkloadKind::portfolio_target_market_v1; }
WorkloadKind kind_of(const package::AtomicPackagePlan&) { return WorkloadKind::package_atomic_market_v1; }
WorkloadKind kind_of(const PackageV2MarketWorkload&) { return WorkloadKind::package_market_v2; }
}  // namespace

WorkloadKind workload_kind(const ExecutionWorkload& workload) {
  return std::visit([](const auto& payload) { return kind_of(payload); }, workload);
}

const domain::CommandTapeV5& embedded_tape(const ExecutionWorkload& workload) {
  // Every alternative must have a member named tape. The returned reference points into the
  // workload and is valid only while the workload lives.
  return std::visit([](const auto& payload) -> const domain::CommandTapeV5& { return payload.tape; }, workload);
}

std::expected<void, domain::Error> validate_workload_against_market(const ExecutionTemplate& execution_template,
                                                                    const ExecutionWorkload& workload) {
  const domain::CommandTapeV5& tape = embedded_tape(workload);
  // This check runs first for every kind, so a wrong tape length is reported before any kind rule.
  // For example, 10 window bars need 11 offsets.
  if (tape.offsets.size() != window_bar_count(execution_template.window) + 1) {
    return std::unexpected(domain::value_error(kWorkloadTapeBarsMismatch));
  }
  // Overload resolution picks the validate_kind_rules that matches the held alternative, and its
  // error is returned unchanged.
  if (auto kind =
          std::visit([&](const auto& payload) { return validate_kind_rules(execution_template, payload); }, workload);
      !kind) {
    return kind;
  }
  const std::uint64_t n_symbols = execution_template.window.market->n_symbols;
  // Commands are checked in tape order, and only the first failing index is reported. For the
  // market routes in this file the tape is empty, so this loop does nothing.
  for (std::size_t index = 0; index < tape.commands.size(); ++index) {
    if (const char* failure = command_rule_failure(tape.commands[index], n_symbols); failure != nullptr) {
      return std::unexpected(domain::value_error(command_message(index, failure)));
    }
  }
  return {};
}

std::expected<ExecutionRequest, domain::Error> build_execution_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, OutputProfile output_profile,
    ExecutionWorkload workload) {
  // Validation comes first, so no fingerprint is computed for a rejected workload.
  if (auto valid = validate_workload_against_market(*execution_template, workload); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  std::optional<std::uint64_t> audit_detail_limit;
  // Any other profile leaves the limit absent, which keeps the rule that the limit is present
  // exactly for audit output.
  if (output_profile == OutputProfile::audit) {
    audit_detail_limit = kDefaultAuditDetailLimit;
  }
  // The fingerprint is read from the workload before the workload is moved into the request below.
  const domain::Fingerprint256 fingerprint =
      compute_request_fingerprint(execution_template->fingerprint, output_profile, audit_detail_limit, workload);
  // Aggregate initialisation follows the field order of ExecutionRequest: limit, workload,
  // template, fingerprint, profile.
  return ExecutionRequest{audit_detail_limit, std::move(workload), std::move(execution_template), fingerprint,
                          output_profile};
}

std::expected<ExecutionRequest, domain::Error> new_strategy_ir_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, OutputProfile output_profile,
    strategy_ir::StrategyProgram program, std::vector<double> signal, std::optional<std::vector<double>> parameters) {
  // Errors from building the strategy workload are passed through. A built workload is then
  // validated again by build_execution_request.
  auto workload =
      build_strategy_ir_workload(*execution_template, std::move(program), std::move(signal), std::move(parameters));
  if (!workload) {
    return std::unexpected(std::move(workload.error()));
  }
  return build_execution_request(std::move(execution_template), output_profile,
                                 ExecutionWorkload(std::move(*workload)));
}

std::expected<ExecutionRequest, domain::Error> build_prepared_strategy_ir_request(
    std::shared_ptr<const engine::FullMarketTape> market, InstrumentTable instruments, AccountModel account,
    EventContractCode event_contract_code, strategy_ir::StrategyProgram program, OutputProfile output_profile,
    std::vector<double> signal, std::optional<std::vector<double>> parameters) {
  // A null market gives a window of zero bars instead of being dereferenced. Otherwise the
  // template covers bars 0 through n_bars.
  const std::uint64_t n_bars = market == nullptr ? 0 : market->n_bars;
  auto built =
      compute_template_fingerprint(std::move(market), 0, n_bars, std::move(instruments), account, event_contract_code);
  if (!built) {
    return std::unexpected(std::move(built.error()));
  }
  return new_strategy_ir_request(std::make_shared<const ExecutionTemplate>(std::move(*built)), output_profile,
                                 std::move(program), std::move(signal), std::move(parameters));
}

std::expected<ExecutionRequest, domain::Error> new_portfolio_target_market_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, OutputProfile output_profile,
    std::vector<double> target_units, std::vector<std::uint8_t> tradable, std::vector<std::uint8_t> stale,
    std::vector<double> min_qty, std::vector<double> min_notional, std::int64_t external_id_start) {
  // The contract is checked before any size, so a wrong contract is reported even when the inputs
  // are also malformed.
  if (!uses_next_bar_close(*execution_template)) {
    return std::unexpected(domain::value_error(kPortfolioMarketRouteContract));
  }
  const std::uint64_t bars = window_bar_count(execution_template->window);
  const std::uint64_t symbols = execution_template->window.market->n_symbols;
  auto targets = portfolio::new_portfolio_target_tape(bars, symbols, std::move(target_units));
  if (!targets) return std::unexpected(std::move(targets.error()));
  // Overflow gets its own message here. Otherwise each mask needs one byte per cell and each
  // minimum list one finite, non-negative value per symbol. For example, 3 bars and 2 symbols need
  // masks of 6 bytes and minimums of 2 values.
  const std::optional<std::uint64_t> cells = matrix_cells(bars, symbols);
  if (!cells) return std::unexpected(domain::value_error(kPortfolioMarketDimensionsOverflow));
  if (tradable.size() != *cells || stale.size() != *cells || min_qty.size() != symbols ||
      min_notional.size() != symbols || !domain::all_finite_non_negative(min_qty) ||
      !domain::all_finite_non_negative(min_notional)) {
    return std::unexpected(domain::value_error(kPortfolioMarketConstraintsInvalid));
  }
  // The empty tape lets the shared tape-length check in validate_workload_against_market pass.
  auto tape = empty_window_tape(bars);
  if (!tape) return std::unexpected(std::move(tape.error()));
  return build_execution_request(
      std::move(execution_template), output_profile,
      PortfolioTargetMarketWorkload{std::move(*targets), std::move(tradable), std::move(stale), std::move(min_qty),
                                    std::move(min_notional), std::move(*tape), external_id_start});
}

std::expected<ExecutionRequest, domain::Error> new_atomic_package_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, OutputProfile output_profile,
    package::AtomicPackageOrders package, std::vector<package::PackageLeg> legs, std::uint64_t command_bar,
    std::int64_t max_staleness_ns) {
  if (!uses_next_bar_close(*execution_template)) {
    return std::unexpected(domain::value_error(kAtomicPackageRouteContract));
  }
  // The plan receives the window bar count for its own checks, and validate_kind_rules checks its
  // bar and policy again afterwards.
  auto plan = package::new_atomic_package_plan(window_bar_count(execution_template->window), std::move(package),
                                               std::move(legs), command_bar, max_staleness_ns);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return build_execution_request(std::move(execution_template), output_profile, ExecutionWorkload(std::move(*plan)));
}

std::expected<ExecutionRequest, domain::Error> new_package_v2_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, OutputProfile output_profile,
    std::vector<package::PackageV2> packages) {
  if (!uses_next_bar_close(*execution_template)) {
    return std::unexpected(domain::value_error(kPackageV2RouteContract));
  }
  // The packages are checked against the window bar count here, and then again by the V2 kind rule
  // inside build_execution_request.
  auto workload = validate_package_v2_workload(window_bar_count(execution_template->window), std::move(packages));
  if (!workload) return std::unexpected(std::move(workload.error()));
  return build_execution_request(std::move(execution_template), output_profile,
                                 ExecutionWorkload(std::move(*workload)));
}

std::expected<ExecutionRequest, domain::Error> with_audit_detail_limit(ExecutionRequest request, std::uint64_t limit) {
  // A limit is rejected for non-audit requests so that the limit stays present only with audit
  // output.
  if (request.output_profile != OutputProfile::audit) {
    return std::unexpected(domain::value_error(kAuditLimitNeedsAudit));
  }
  request.audit_detail_limit = limit;
  // The limit is hashed, so changing it must change the fingerprint; for example, limit 0 gives a
  // different fingerprint from the default. The request is taken by value, so the caller's copy
  // keeps its old limit and fingerprint.
  request.fingerprint = compute_request_fingerprint(request.execution_template->fingerprint, request.output_profile,
                                                    request.audit_detail_limit, request.workload);
  return request;
}

bool contains_infinite_value(std::span<const double> first, std::span<const double> second,
                             std::span<const double> third) {
  // The three spans are scanned in order, and the scan stops at the first infinity. Empty spans
  // add nothing, so three empty spans give false.
  for (const std::span<const double> values : {first, second, third}) {
    for (const double value : values) {
      if (std::isinf(value)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace corvane::execution
