/*
 * Decides an atomic package of market legs at the bar closes, against a copy of the account.
 * new_atomic_package_plan checks the command bar and the order ids, and builds a command tape with
 * no commands. execute_market_package validates shapes, instruments and leg order, then runs
 * per-leg preflight. It then applies the legs in order to copied positions and equity, refusing
 * the whole package on the first leg whose added margin and fee exceed the free equity.
 * compile_atomic_package_commands turns accepted legs into market orders grouped under the package
 * id.
 */
#include "package/atomic.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "domain/error.hpp"
#include "domain/market_order.hpp"
#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"

namespace corvane::package {

namespace account = engine::account;

namespace {

using domain::finite_non_negative;
using domain::finite_positive;

// Requires at least one leg, every per-symbol column as long as the positions, positive equity and
// non-negative slippage.
bool dimensions_hold(const MarketPackageInputs& in) {
  const std::size_t n = in.positions.size();
  return !in.legs.empty() && in.closes.size() == n && in.contract_sizes.size() == n && in.leverages.size() == n &&
         in.fee_rates.size() == n && finite_positive(in.equity) && finite_non_negative(in.slippage_rate);
}

bool instruments_hold(const MarketPackageInputs& in) {
  for (std::size_t s = 0; s < in.positions.size(); ++s) {
    // Every symbol is checked, not just those the legs touch. Positions may be any finite sign,
    // while closes, sizes and leverages must be positive.
    if (!std::isfinite(in.positions[s]) || !finite_positive(in.closes[s]) || !finite_positive(in.contract_sizes[s]) ||
        !finite_positive(in.leverages[s]) || !finite_non_negative(in.fee_rates[s])) {
      return false;
    }
  }
  return true;
}

bool legs_ordered(const MarketPackageInputs& in) {
  for (std::size_t i = 0; i < in.legs.size(); ++i) {
    if (in.legs[i].symbol_id >= in.positions.size()) return false;
    // Legs must be in non-decreasing venue sequence, and equal sequences are allowed. Every leg's
    // symbol must exist.
    if (i > 0 && in.legs[i].venue_sequence < in.legs[i - 1].venue_sequence) return false;
  }
  return true;
}

// Margin of the whole book at the closes, summed in symbol order.
double book_margin(std::span<const double> positions, const MarketPackageInputs& in) {
  double sum = -0.0;
  for (std::size_t j = 0; j < positions.size(); ++j) {
    // Each symbol's margin is |position| × close × contract size ÷ leverage, valued at the close
    // and not at the fill.
    sum += std::abs(positions[j]) * in.closes[j] * in.contract_sizes[j] / in.leverages[j];
  }
  return sum;
}

PackagePreflightResult refused_package(std::uint64_t package_id, std::vector<PackageRejectCode> codes) {
  PackagePreflightResult result;
  result.accepted.assign(codes.size(), 0);
  result.rejection_code = std::move(codes);
  // Refused packages carry the fixed refused transition list and end in the no-leg-admitted state,
  // with all totals 0.
  result.transitions.assign(std::begin(kMarketPackageRefusedTransitions), std::end(kMarketPackageRefusedTransitions));
  result.package_id = package_id;
  result.reserved_margin = 0.0;
  result.released_margin = 0.0;
  result.package_fee = 0.0;
  result.residual_notional = 0.0;
  result.policy = PackagePolicy::atomic_bar_simulation;
  result.final_state = kNoLegAdmittedState;
  return result;
}

}  // namespace

std::expected<AtomicPackagePlan, domain::Error> new_atomic_package_plan(std::uint64_t window_bars,
                                                                        AtomicPackageOrders package,
                                                                        std::vector<PackageLeg> legs,
                                                                        std::uint64_t command_bar,
                                                                        std::int64_t max_staleness_ns) {
  // Legs and order ids must match one for one, in the same order.
  const bool ids_match =
      package.order_ids.size() == legs.size() &&
      std::equal(legs.begin(), legs.end(), package.order_ids.begin(),
                 [](const PackageLeg& leg, std::int64_t order_id) { return leg.order_id == order_id; });
  // The command bar must fall in 1 to window_bars − 1, so it is never the first bar and never
  // outside the window.
  if (command_bar < 1 || command_bar >= window_bars ||
      package.policy != static_cast<std::uint8_t>(PackagePolicy::atomic_bar_simulation) || !ids_match) {
    return std::unexpected(domain::value_error(kAtomicPlanInvalid));
  }
  // The tape has window_bars + 1 zero entries and no commands; the package's orders come from the
  // route on its command bar.
  auto tape = domain::new_command_tape(std::vector<std::uint32_t>(window_bars + 1, 0), {});
  if (!tape) return std::unexpected(domain::to_error(tape.error()));
  return AtomicPackagePlan{std::move(*tape),
                           std::move(legs),
                           command_bar,
                           max_staleness_ns,
                           std::move(package.order_ids),
                           package.package_id,
                           PackagePolicy::atomic_bar_simulation};
}

std::expected<PackagePreflightResult, domain::Error> execute_market_package(const MarketPackageInputs& in) {
  if (in.policy != PackagePolicy::atomic_bar_simulation) {
    return std::unexpected(domain::value_error(kMarketPackagePolicyUnsupported));
  }
  if (!dimensions_hold(in)) return std::unexpected(domain::value_error(kMarketPackageAccountInvalid));
  if (!instruments_hold(in)) return std::unexpected(domain::value_error(kMarketPackageInstrumentsInvalid));
  if (!legs_ordered(in)) return std::unexpected(domain::value_error(kAtomicLegsUnordered));

  // If any leg fails preflight, legs that passed are re-marked sibling_preflight_rejected, so the
  // whole package falls. For example, [accepted, stale] becomes [sibling_preflight_rejected,
  // stale].
  std::vector<PackageRejectCode> codes = package_leg_reject_codes(in.legs, in.max_staleness_ns);
  if (std::any_of(codes.begin(), codes.end(), [](PackageRejectCode c) { return c != PackageRejectCode::accepted; })) {
    for (PackageRejectCode& code : codes) {
      if (code == PackageRejectCode::accepted) code = PackageRejectCode::sibling_preflight_rejected;
    }
    return refused_package(in.package_id, std::move(codes));
  }

  // Positions and equity are copies, so the legs apply one after another without touching the
  // inputs.
  std::vector<double> positions(in.positions.begin(), in.positions.end());
  double equity = in.equity;
  double package_fee = 0.0;
  for (const PackageLeg& leg : in.legs) {
    const std::size_t s = leg.symbol_id;
    const double close = in.closes[s];
    const double contract_size = in.contract_sizes[s];
    const double leverage = in.leverages[s];
    const double qty = leg.signed_qty;
    // Buys fill above the close and sells below it. With close 100 and slippage 0.01, a buy fills
    // at 101 and a sell at 99.
    const double fill_price = qty > 0.0 ? (1.0 + in.slippage_rate) * close : (1.0 - in.slippage_rate) * close;
    if (!finite_positive(fill_price)) return std::unexpected(domain::value_error(kMarketPackagePriceInvalid));
    const double fee = std::abs(qty) * fill_price * contract_size * in.fee_rates[s];
    // Used margin is recomputed over the whole book after the earlier legs, so each leg sees their
    // effect.
    const double used = book_margin(positions, in);
    const double new_margin = account::initial_margin_of(
        account::contract_notional_of(positions[s] + qty, fill_price, contract_size), leverage);
    const double old_margin =
        account::initial_margin_of(account::contract_notional_of(positions[s], close, contract_size), leverage);
    // Only an increase in this symbol's margin counts, plus the fee. For example, with equity
    // 1000, used 600, new 500, old 200 and fee 5: 300 + 5 = 305 ≤ 400, so the leg is admitted.
    if (std::max(new_margin - old_margin, 0.0) + fee > equity - used + domain::kTolerance) {
      // A margin failure overwrites every code with post_cost_margin, including those of legs
      // already applied.
      std::fill(codes.begin(), codes.end(), PackageRejectCode::post_cost_margin);
      return refused_package(in.package_id, std::move(codes));
    }
    // Equity is marked to the close. A buy of 2 filled at 101 against close 100 loses 2, minus the
    // fee.
    equity = equity + (close - fill_price) * qty * contract_size - fee;
    positions[s] = positions[s] + qty;
    package_fee += fee;
  }

  PackagePreflightResult result;
  result.accepted.assign(in.legs.size(), 1);
  result.rejection_code = std::move(codes);
  result.transitions.assign(std::begin(kAllLegsAdmittedTransitions), std::end(kAllLegsAdmittedTransitions));
  result.package_id = in.package_id;
  // Reserved and released margin are both the book margin after every leg is applied.
  result.reserved_margin = book_margin(positions, in);
  result.released_margin = result.reserved_margin;
  result.package_fee = package_fee;
  double residual = -0.0;
  // The residual sums each leg's signed notional at the close, so offsetting legs cancel.
  for (const PackageLeg& leg : in.legs) {
    residual += leg.signed_qty * in.closes[leg.symbol_id] * in.contract_sizes[leg.symbol_id];
  }
  result.residual_notional = residual;
  result.policy = PackagePolicy::atomic_bar_simulation;
  result.final_state = kAllLegsAdmittedState;
  return result;
}

std::expected<void, domain::Error> compile_atomic_package_commands(std::uint64_t package_id,
                                                                   std::span<const PackageLeg> legs,
                                                                   const PackagePreflightResult& result,
                                                                   std::vector<domain::TypedCommand>& commands) {
  // The result must belong to this package and have one accepted flag per leg.
  if (result.package_id != package_id || result.accepted.size() != legs.size()) {
    return std::unexpected(domain::value_error(kPackageCommandsMismatch));
  }
  for (std::size_t i = 0; i < legs.size(); ++i) {
    if (result.accepted[i] == 0) continue;
    commands.push_back(domain::market_order_command({.symbol_id = legs[i].symbol_id,
                                                     .order_id = legs[i].order_id,
                                                     .signed_qty = legs[i].signed_qty,
                                                     .effective_bar = static_cast<std::uint32_t>(i),
                                                     .group_id = static_cast<std::int64_t>(package_id)}));
  }
  return {};
}

}  // namespace corvane::package
