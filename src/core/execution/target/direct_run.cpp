/*
 * Runs a direct target request on an account of its own over the template's window, booking each
 * symbol's target at the bar's close. run_direct_target builds a read-only DirectRunContext and a
 * DirectAccount, then walks window bars from 1. Each live bar goes through step_direct_bar: open
 * checks with marking and funding, then decide_symbol for every symbol in index order, then a
 * post-trade maintenance check and the bar-end record. All decisions of a bar share the account's
 * `available` margin and `running_equity`. After a liquidation, later bars are only recorded as
 * dead bars.
 */
#include "execution/target/direct_run.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"
#include "execution/request.hpp"
#include "execution/runner.hpp"
#include "execution/target/recording.hpp"

namespace corvane::execution {

namespace {

using domain::saturating_increment;

// Upper bound for order ids, so that every id passes the cast to std::int64_t unchanged.
constexpr std::uint64_t kI64MaxAsU64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Deltas below this are no trade at all: no decision, nothing counted.

constexpr TargetOutputMessages kDirectOutputMessages{kCompactDirectTargetNeedsPaths, kAuditDirectTargetNeedsPaths,
                                                     kAuditDirectTargetNeedsFills, kAuditDirectTargetNeedsEvents,
                                                     kAuditDirectTargetNeedsRetention};

// b * symbols + s + 1: ids start at symbols + 1 because window bar 0 is never traded.
std::expected<std::int64_t, domain::Error> direct_order_id(std::uint64_t b, std::uint64_t symbols, std::uint64_t s) {
  std::uint64_t base = 0;
  std::uint64_t id = 0;
  // Each step is checked, so a product or sum that wraps ends the run with an error. Example: b =
  // 2, symbols = 3, s = 1 gives 2 * 3 + 1 + 1 = 8.
  if (__builtin_mul_overflow(b, symbols, &base) || __builtin_add_overflow(base, s, &id) ||
      __builtin_add_overflow(id, std::uint64_t{1}, &id)) {
    return std::unexpected(domain::value_error(kDirectTargetOrderIdOverflow));
  }
  // A sum that fits in 64 unsigned bits can still be larger than the signed maximum, and such an
  // id is refused here.
  if (id > kI64MaxAsU64) return std::unexpected(domain::value_error(kDirectTargetOrderIdExceedsI64));
  return static_cast<std::int64_t>(id);
}

// The run's own linear account: one position per symbol and one equity.
struct DirectAccount {
  // Signed units per symbol, indexed like the request's columns.
  std::vector<double> positions;
  std::vector<double> snapshot;  // positions at the last comparison
  double equity = 0.0;
  double available = 0.0;       // margin left for this bar's trades
  double running_equity = 0.0;  // equity less the costs already booked on this bar
  double bar_fee = 0.0;
  double bar_turnover = 0.0;
  double bar_funding = 0.0;
  // Counts each decision whose quantised delta is not negligible, whether it is then accepted or
  // refused; saturating.
  std::uint64_t command_count = 0;
  // run_direct_target sets this to the symbol count before the first bar; each moved position then
  // adds one.
  std::uint64_t report_trade_count = 0;
};

// Every symbol whose position moved since the last comparison counts as one reported trade.
void compare_snapshot(DirectAccount& account) {
  for (std::size_t s = 0; s < account.positions.size(); ++s) {
    // The test is written as negated equality, so a NaN position counts as moved at every
    // comparison.
    if (!(account.positions[s] == account.snapshot[s])) {
      account.snapshot[s] = account.positions[s];
      saturating_increment(account.report_trade_count);
    }
  }
}

// The market, settings and request of one run, read-only.
struct DirectRunContext {
  const TargetRequest& request;
  const engine::FullMarketTape& market;
  const InstrumentTable& instruments;
  const AccountModel& model;
  std::uint64_t start;
  std::uint64_t symbols;
};

// Decides symbol s at window bar b (tape bar t) and books an admitted trade on the account.
std::expected<void, domain::Error> decide_symbol(const DirectRunContext& context, DirectAccount& account,
                                                 TargetRunRecorder& recorder, std::uint64_t b, std::uint64_t t,
                                                 std::size_t s) {
  const TargetRequest& request = context.request;
  const DirectTargetKind kind = request.target_kind;
  const bool transition = kind == DirectTargetKind::pct_equity_transition_v1;
  // Bar-major cell of the request matrices. Example: b = 2, symbols = 3, s = 1 gives cell 7.
  const std::size_t cell = static_cast<std::size_t>(b * context.symbols) + s;
  // The transition kind sizes against equity already reduced by this bar's earlier bookings. The
  // other kinds use the equity at the start of the bar's decisions.
  const double basis = transition ? account.running_equity : account.equity;
  const double target = request.targets[cell];
  const double close = context.market.closes[static_cast<std::size_t>(t * context.symbols) + s];
  double& position = account.positions[s];

  // For the transition kind, a target equal to the previous bar's leaves no trace: no command, no
  // decision and no refusal. b is at least 1, so cell - symbols stays in range. A NaN target never
  // compares equal, so it is decided again.
  if (transition && target == request.targets[cell - static_cast<std::size_t>(context.symbols)]) {
    return {};
  }
  // A units target with no grid and no minimums that already equals the position is skipped before
  // resolution, leaving no record.
  if (kind == DirectTargetKind::target_units_v1 && request.qty_step[s] == 0.0 && request.min_qty[s] == 0.0 &&
      request.min_notional[s] == 0.0 && std::isfinite(target) && target == position) {
    return {};
  }
  const double contract_size = context.instruments.contract_sizes[s];
  auto resolution = resolve_direct_target(kind, request.invalid_target_policy, target, close, contract_size, basis,
                                          request.equity_fraction[s], request.qty_step[s], request.min_qty[s],
                                          request.min_notional[s]);
  // A resolution error, such as a non-finite value under reject_run, ends the whole run.
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  // The id is built before the outcome is known, so an id overflow ends the run even for a
  // refusal.
  auto order_id = direct_order_id(b, context.symbols, s);
  if (!order_id) return std::unexpected(std::move(order_id.error()));

  // The policy kept the target out of trading: a refusal is recorded and the log shows the
  // unchanged position as accepted.
  if (std::holds_alternative<InvalidTarget>(*resolution)) {
    const TargetDecisionCode code = std::get<InvalidTarget>(*resolution).code;
    record_target_refusal(recorder, b, *order_id, s, code);
    log_target_decision(recorder, b, s, code, target, position);
    return {};
  }

  const ResolvedTarget resolved = std::get<ResolvedTarget>(*resolution);
  const double quantised = resolved.quantised_units;
  const double delta = quantised - position;
  // A delta below tolerance after quantisation is no trade, and it is not counted as a command.
  if (std::fabs(delta) < domain::kTolerance) return {};
  saturating_increment(account.command_count);

  TargetDecisionCode code = TargetDecisionCode::accepted;
  // The tradable mask is checked before staleness. Both refusals skip the cost computation and
  // leave the margin untouched.
  if (request.tradable[cell] == 0) {
    code = TargetDecisionCode::not_tradable;
  } else if (request.stale[cell] != 0) {
    code = TargetDecisionCode::stale;
  } else {
    const TargetTradeCost trade =
        target_trade_cost(position, quantised, close, context.model.slippage_rate, contract_size,
                          context.instruments.leverages[s], context.instruments.fee_rates[s]);
    // The transition kind tests the signed margin change, so a negative change counts as released
    // margin. The other kinds count only a positive change. Example: margin_change -50 is credited
    // here, but tested as 0 on the other branch.
    if (transition) {
      // The transition kind may spend margin released by its own reductions; `available` is not clamped.
      if (trade.cost + trade.margin_change > account.available) {
        code = TargetDecisionCode::margin;
      } else {
        account.available = account.available - trade.fee - trade.slippage_cost - trade.margin_change;
      }
    } else if (std::max(trade.margin_change, 0.0) + trade.cost > account.available) {
      code = TargetDecisionCode::margin;
    } else {
      // The other kinds clamp `available` at 0 after each booking.
      account.available = std::max(account.available - trade.fee - trade.slippage_cost - trade.margin_change, 0.0);
    }
    // Only an accepted booking moves the position and lowers running_equity by the trade's cost.
    // Later symbols of the bar see the reduced basis and margin.
    if (code == TargetDecisionCode::accepted) {
      position = quantised;
      record_target_trade(recorder, b, *order_id, s, delta, trade.price, trade.fee);
      account.running_equity -= trade.cost;
      account.bar_fee += trade.fee;
      account.bar_turnover += trade.notional;
    }
  }
  if (code != TargetDecisionCode::accepted) {
    record_target_refusal(recorder, b, *order_id, s, code);
  }
  // The log holds the pre-quantisation units as requested and the resulting position as accepted.
  log_target_decision(recorder, b, s, code, resolved.units, position);
  return {};
}

// Zeroes the positions and records the liquidation of window bar b.
std::expected<void, domain::Error> liquidate(DirectAccount& account, TargetRunRecorder& recorder,
                                             std::int64_t timestamp, std::uint64_t b, TargetLiquidationReason reason) {
  // Zeroing first lets compare_snapshot count every symbol that held a non-zero position as one
  // reported trade.
  std::fill(account.positions.begin(), account.positions.end(), 0.0);
  compare_snapshot(account);
  if (auto recorded = record_target_liquidation(recorder, account.positions, timestamp, b, reason, account.bar_fee,
                                                account.bar_turnover, account.bar_funding);
      !recorded) {
    return recorded;
  }
  // Equity is zeroed only after a successful record. A recording error returns with the account's
  // equity unchanged.
  account.equity = 0.0;
  return {};
}

// One bar of a live account: mark, intrabar check, funding, close maintenance, decisions, post-trade
// check, bar end.
std::expected<void, domain::Error> step_direct_bar(const DirectRunContext& context, DirectAccount& account,
                                                   TargetRunRecorder& recorder, std::uint64_t b) {
  const engine::FullMarketTape& market = context.market;
  const std::span<const double> closes = market.closes;
  const std::span<const double> contract_sizes = context.instruments.contract_sizes;
  // Window bar b maps to tape bar start + b, which indexes the timestamps, closes and funding.
  const std::uint64_t t = context.start + b;
  const std::int64_t timestamp = market.timestamps_ns[static_cast<std::size_t>(t)];
  const std::size_t symbols = account.positions.size();

  // Funding is reset before the opening checks, so a liquidation at the open records only this
  // bar's funding.
  account.bar_funding = 0.0;
  // This run keeps a single equity, so the per-symbol shares passed by mark and funding are
  // dropped.
  const auto no_share = [](std::size_t, double) {};
  // A returned reason means the account is liquidated at this bar, before any target is decided.
  const std::optional<TargetLiquidationReason> opening = open_target_bar(
      market, t, context.model, account.positions, contract_sizes, account.equity,
      [&] { mark_target_positions(account.positions, closes, t, contract_sizes, account.equity, no_share); },
      [&] {
        account.bar_funding = charge_target_funding(account.positions, closes, market.funding, t, contract_sizes,
                                                    account.equity, no_share);
      });
  if (opening) return liquidate(account, recorder, timestamp, b, *opening);

  // Free margin at this close, with a negative value floored to 0.
  const double free = account.equity - target_initial_margin(account.positions, closes, t, contract_sizes,
                                                             context.instruments.leverages);
  account.available = free > 0.0 ? free : 0.0;
  account.running_equity = account.equity;
  account.bar_fee = 0.0;
  account.bar_turnover = 0.0;
  // Symbols are decided in index order, so lower indices use the shared margin first. The first
  // error stops the bar.
  for (std::size_t s = 0; s < symbols; ++s) {
    if (auto decided = decide_symbol(context, account, recorder, b, t, s); !decided) {
      return decided;
    }
  }
  // Equity after the decisions is the starting equity less the costs of every accepted trade.
  account.equity = account.running_equity;
  const double initial_margin =
      target_initial_margin(account.positions, closes, t, contract_sizes, context.instruments.leverages);
  const double maintenance_margin =
      target_maintenance_margin(account.positions, closes, t, context.model.maintenance_ratio, contract_sizes);
  // The transition kind carries no maintenance check after its trades.
  if (context.request.target_kind != DirectTargetKind::pct_equity_transition_v1 &&
      engine::account::breaches_maintenance(maintenance_margin, account.equity)) {
    return liquidate(account, recorder, timestamp, b, TargetLiquidationReason::post_trade_maintenance);
  }
  // Reported trades are counted only after the bar survives the post-trade check.
  compare_snapshot(account);
  return record_target_bar_end(recorder, account.positions, closes, t, contract_sizes, timestamp, account.equity,
                               account.bar_fee, account.bar_turnover, account.bar_funding, initial_margin,
                               maintenance_margin);
}

}  // namespace

std::uint64_t count_target_transitions(const TargetRequest& request, std::uint64_t bars, std::uint64_t symbols) {
  // Example: bars = 3, symbols = 2, targets [1,2, 1,3, 4,3]. Cells 3 and 4 differ from the bar
  // before, so the count is 2 + 2 = 4.
  std::uint64_t count = symbols;
  if (bars < 2) return count;
  const std::size_t width = static_cast<std::size_t>(symbols);
  for (std::size_t cell = width; cell < static_cast<std::size_t>(bars * symbols); ++cell) {
    if (!(request.targets[cell] == request.targets[cell - width])) saturating_increment(count);
  }
  return count;
}

std::expected<DirectTargetRunResult, domain::Error> run_direct_target(const TargetRequest& request) {
  // A failure to start the recorder returns its error before anything is read from the template.
  auto started = start_target_run(request);
  if (!started) return std::unexpected(std::move(started.error()));
  TargetRunRecorder& recorder = *started;

  const ExecutionTemplate& execution_template = *request.execution_template;
  const engine::FullMarketTape& market = *execution_template.window.market;
  const std::uint64_t bars = window_bar_count(execution_template.window);
  const std::uint64_t symbols = market.n_symbols;
  const DirectRunContext context{
      request, market, execution_template.instruments, execution_template.account, execution_template.window.start_bar,
      symbols};
  const std::size_t width = static_cast<std::size_t>(symbols);
  DirectAccount account;
  account.positions.assign(width, 0.0);
  account.snapshot.assign(width, 0.0);
  account.equity = execution_template.account.initial_capital;
  // Starts the reported trade count at one per symbol, matching the baseline of
  // count_target_transitions.
  account.report_trade_count = symbols;

  // Window bar 0 is never stepped, and the decide step reads the previous bar's targets through
  // this start at 1.
  for (std::uint64_t b = 1; b < bars; ++b) {
    std::expected<void, domain::Error> stepped;
    // After a liquidation, each remaining bar is only compared and recorded at its timestamp.
    if (recorder.sums.liquidated) {
      compare_snapshot(account);
      const std::uint64_t t = context.start + b;
      stepped = record_target_dead_bar(recorder, account.positions, market.timestamps_ns[static_cast<std::size_t>(t)]);
    } else {
      stepped = step_direct_bar(context, account, recorder, b);
    }
    if (!stepped) return std::unexpected(std::move(stepped.error()));
  }
  // For the transition kind, the count of target changes replaces the count of moved positions.
  if (request.target_kind == DirectTargetKind::pct_equity_transition_v1) {
    account.report_trade_count = count_target_transitions(request, bars, symbols);
  }

  engine::TypedRunOutput output =
      finish_target_output(recorder, account.positions, account.equity, kDirectOutputMessages);
  // The terminal fingerprint is taken from the finished output before that output is moved into
  // the result.
  const domain::Fingerprint256 terminal = compute_terminal_fingerprint(output);
  return DirectTargetRunResult{std::move(recorder.decision_log),
                               std::move(output),
                               request.fingerprint,
                               execution_template.fingerprint,
                               direct_target_contract_bundle_hash(request),
                               terminal,
                               std::move(recorder.rejected_by_bar),
                               std::move(recorder.reject_code_by_bar),
                               account.command_count,
                               account.report_trade_count,
                               bars,
                               symbols,
                               request.invalid_target_policy,
                               request.target_kind,
                               request.timing};
}

}  // namespace corvane::execution
