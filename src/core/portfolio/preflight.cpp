/*
 * Checks a bar of portfolio targets and decides how much of each symbol to accept under one of
 * four margin policies. portfolio_target_preflight parses the policy and checks the inputs. It
 * then gives each symbol a screening code, derived in order from tradability, price, target,
 * minimums and fill price. Symbols still accepted form an eligibility mask. Prices are valued with
 * unusable ones set to zero, and accepted units start at the previous book before the chosen
 * admission routine changes them. Traded notional, fees, slippage, margin and remaining equity are
 * then derived from the accepted book. The exported vector helpers are shared with market
 * execution.
 */
#include "portfolio/preflight.hpp"

#include <algorithm>
#include <cmath>

#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"

namespace corvane::portfolio {

namespace account = engine::account;

namespace {

using domain::finite_non_negative;
using domain::finite_positive;

// copysign(1, x), except that a NaN stays NaN so that its sign equals no other sign; -0.0 is negative.
double unit_sign(double value) { return std::isnan(value) ? value : std::copysign(1.0, value); }

double sum_of(std::span<const double> values) {
  // The sum starts at -0.0, the additive identity of IEEE doubles, so an empty sum or a sum of
  // negative zeros stays -0.0 rather than turning into +0.0.
  double sum = -0.0;
  for (const double value : values) sum += value;
  return sum;
}

bool lengths_match(const PortfolioTargetInputs& in) {
  const std::size_t n = in.previous_units.size();
  // At least one symbol is needed, and every per-symbol vector must be as long as previous_units.
  return n >= 1 && in.requested_units.size() == n && in.prices.size() == n && in.contract_sizes.size() == n &&
         in.leverages.size() == n && in.fee_rates.size() == n && in.slippage_rates.size() == n &&
         in.tradable.size() == n && in.stale.size() == n && in.min_qty.size() == n && in.min_notional.size() == n;
}

bool constraints_hold(const PortfolioTargetInputs& in) {
  for (std::size_t i = 0; i < in.previous_units.size(); ++i) {
    // Prices and requested units are not checked here; a bad one is screened per symbol instead of
    // failing the whole call.
    if (!std::isfinite(in.previous_units[i]) || !finite_positive(in.contract_sizes[i]) ||
        !finite_positive(in.leverages[i]) || !finite_non_negative(in.fee_rates[i]) ||
        !finite_non_negative(in.slippage_rates[i]) || !finite_non_negative(in.min_qty[i]) ||
        !finite_non_negative(in.min_notional[i])) {
      return false;
    }
  }
  return true;
}

// A screened move whose slippage-adjusted fill price is unusable cannot be traded.
bool fill_price_usable(const PortfolioTargetInputs& in, std::size_t i) {
  const double move = in.requested_units[i] - in.previous_units[i];
  // An untraded move has no fill price to check. A sell at price 100 with slippage rate 1.5 fills
  // at -50, which is not positive, so it cannot be traded.
  if (!(std::abs(move) > domain::kTolerance)) return true;
  const double fill_price =
      move > 0.0 ? in.prices[i] * (1.0 + in.slippage_rates[i]) : in.prices[i] * (1.0 - in.slippage_rates[i]);
  return finite_positive(fill_price);
}

// A move that is not a pure reduction (a close, or a shrink on the same side) increases exposure.
bool is_increase(double previous, double requested) {
  // Previous 5 and requested -2 flip the side, so this is an increase. Previous -0.0 and requested
  // 3 also count as a flip, because -0.0 has a negative sign.
  if (requested == 0.0) return false;
  return unit_sign(previous) != unit_sign(requested) || std::abs(previous) < std::abs(requested);
}

// Scratch of the sequential admissions, sized once per call.
struct TrialBuffers {
  // These buffers are declared once, outside the loop, so their storage is reused on every trial.
  std::vector<double> units;
  std::vector<double> deltas;
  std::vector<double> costs;
  std::vector<double> margins;
};

// Visits the symbols in `order`; each eligible one is accepted when the whole book with its target and
// every move accepted so far still fits the equity after costs.
void admit_sequentially(const PortfolioTargetInputs& in, std::span<const double> valued,
                        std::span<const std::size_t> order, std::span<const std::uint8_t> eligible,
                        std::vector<double>& accepted, std::vector<PortfolioRejectCode>& codes) {
  TrialBuffers trial;
  for (const std::size_t i : order) {
    if (eligible[i] == 0) continue;
    // Each trial starts from the book accepted so far. Symbols not yet visited, or already
    // rejected, sit at their previous units, and only symbol i moves to its target.
    trial.units.assign(accepted.begin(), accepted.end());
    trial.units[i] = in.requested_units[i];
    unit_difference(trial.units, in.previous_units, trial.deltas);
    // The costs of every move accepted so far are recounted along with the new one, at valued
    // prices.
    trade_cost_by_symbol(trial.deltas, valued, in.contract_sizes, in.fee_rates, in.slippage_rates, trial.costs);
    margin_by_symbol(trial.units, valued, in.contract_sizes, in.leverages, trial.margins);
    // With equity 1000, reserved margin 100, margins of 700 and costs of 5, the requirement is
    // 805, which fits, so the target is accepted.
    const double required = sum_of(trial.margins) + sum_of(trial.costs) + in.reserved_margin;
    if (required <= in.equity + domain::kTolerance) {
      accepted[i] = in.requested_units[i];
    } else {
      // A rejected symbol stays at its previous units, and later symbols are tried without it.
      codes[i] = PortfolioRejectCode::post_cost_margin;
    }
  }
}

void admit_in_index_order(const PortfolioTargetInputs& in, std::span<const double> valued,
                          std::span<const std::uint8_t> eligible, bool reductions_first, std::vector<double>& accepted,
                          std::vector<PortfolioRejectCode>& codes) {
  const std::size_t n = accepted.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (reductions_first) {
    // a sorts first only when it is a reduction and b is an increase. The stable sort therefore
    // moves reductions ahead and keeps index order within each group; increase 0, reduction 1 and
    // increase 2 give the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return !is_increase(in.previous_units[a], in.requested_units[a]) &&
             is_increase(in.previous_units[b], in.requested_units[b]);
    });
  }
  admit_sequentially(in, valued, order, eligible, accepted, codes);
}

// Reductions happen in full; every increase is scaled by one factor so that the margin and costs of
// the increases fit what the post-reduction book leaves of the equity.
void admit_pro_rata(const PortfolioTargetInputs& in, std::span<const double> valued,
                    std::span<const std::uint8_t> eligible, std::vector<double>& accepted,
                    std::vector<PortfolioRejectCode>& codes) {
  std::vector<double> reduced;
  // Eligible symbols are taken to their reduction, and ineligible ones stay at their previous
  // units.
  reduction_first_units(in.previous_units, in.requested_units, eligible, reduced);
  const double reduced_margin = margin_sum(reduced, valued, in.contract_sizes, in.leverages);
  std::vector<double> increases;
  // The increase of each symbol is whatever remains between its target and its reduced units.
  unit_difference(in.requested_units, reduced, increases);
  std::vector<double> need;
  increase_need_by_symbol(increases, valued, in.contract_sizes, in.leverages, in.fee_rates, in.slippage_rates, need);
  // Only eligible symbols add their need; ineligible ones are masked out.
  const double total_need = masked_sum(need, eligible);
  double scale = 1.0;
  if (total_need > 0.0) {
    // fmax and fmin treat a NaN operand as missing: a NaN margin left counts as none.
    scale = std::fmin(std::fmax(in.equity - in.reserved_margin - reduced_margin, 0.0) / total_need, 1.0);
  }
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (eligible[i] == 0) continue;
    // Previous 0 with target 10 at scale 0.5 gives 5. Previous 4 with target -6 is first closed to
    // 0, and the increase to -6 is scaled to -3.
    accepted[i] = increases[i] * scale + reduced[i];
    // Only symbols whose increase was actually cut are marked; reductions and untouched symbols
    // keep accepted.
    if (scale < 1.0 && std::abs(increases[i]) > domain::kTolerance) codes[i] = PortfolioRejectCode::post_cost_margin;
  }
}

void admit_all_or_none(const PortfolioTargetInputs& in, std::span<const double> valued,
                       std::span<const std::uint8_t> eligible, std::vector<double>& accepted,
                       std::vector<PortfolioRejectCode>& codes) {
  // One ineligible symbol is enough to refuse the whole bar, before any margin is counted.
  bool refused = std::find(eligible.begin(), eligible.end(), std::uint8_t{0}) != eligible.end();
  if (!refused) {
    std::vector<double> deltas;
    std::vector<double> costs;
    unit_difference(in.requested_units, in.previous_units, deltas);
    trade_cost_by_symbol(deltas, valued, in.contract_sizes, in.fee_rates, in.slippage_rates, costs);
    // The requirement covers the full requested book at valued prices, plus the cost of every move
    // and the reserved margin.
    const double required =
        margin_sum(in.requested_units, valued, in.contract_sizes, in.leverages) + sum_of(costs) + in.reserved_margin;
    refused = required > in.equity + domain::kTolerance;
  }
  if (refused) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
      // Eligible symbols are marked atomic_rollback and ineligible ones keep their screening code;
      // accepted units stay at the previous book.
      if (eligible[i] != 0) codes[i] = PortfolioRejectCode::atomic_rollback;
    }
    return;
  }
  accepted.assign(in.requested_units.begin(), in.requested_units.end());
}

}  // namespace

const char* portfolio_reject_code_name(PortfolioRejectCode code) {
  switch (code) {
    case PortfolioRejectCode::accepted:
      return "ACCEPTED";
    case PortfolioRejectCode::non_tradable:
      return "NON_TRADABLE";
    case PortfolioRejectCode::stale_price:
      return "STALE_PRICE";
    case PortfolioRejectCode::invalid_target:
      return "INVALID_TARGET";
    case PortfolioRejectCode::min_qty:
      return "MIN_QTY";
    case PortfolioRejectCode::min_notional:
      return "MIN_NOTIONAL";
    case PortfolioRejectCode::post_cost_margin:
      return "POST_COST_MARGIN";
    case PortfolioRejectCode::atomic_rollback:
      return "ATOMIC_ROLLBACK";
  }
  // Reached only for a value outside the named codes.
  return "UNKNOWN";
}

std::expected<MarginAllocationPolicy, domain::Error> parse_margin_allocation_policy(std::uint8_t code) {
  // Every code from 0 up to the value of reductions_first_sequential is taken as a policy;
  // anything larger is refused.
  if (code > static_cast<std::uint8_t>(MarginAllocationPolicy::reductions_first_sequential)) {
    return std::unexpected(domain::value_error(kPortfolioPolicyUnsupported));
  }
  return static_cast<MarginAllocationPolicy>(code);
}

PortfolioRejectCode portfolio_reject_code(const PortfolioTargetInputs& in, std::size_t i) {
  // The checks run in a fixed order and the first one that fails gives the code, so a symbol that
  // is not tradable is never reported as stale.
  if (in.tradable[i] == 0) return PortfolioRejectCode::non_tradable;
  if (!finite_positive(in.prices[i]) || in.stale[i] != 0) return PortfolioRejectCode::stale_price;
  const double requested = in.requested_units[i];
  if (!std::isfinite(requested)) return PortfolioRejectCode::invalid_target;
  // A close passes: the minimums bound the size of a target position, and flat has none.
  if (requested == 0.0) return PortfolioRejectCode::accepted;
  // The minimum applies to the size of the target, not to the move. With min_qty 1, a target of
  // 0.5 is refused.
  if (in.min_qty[i] > std::abs(requested) + domain::kTolerance) return PortfolioRejectCode::min_qty;
  // With 2 units at price 100 and contract size 1, the notional is 200, so a min_notional of 250
  // refuses the target.
  if (in.min_notional[i] > std::abs(requested) * in.prices[i] * in.contract_sizes[i] + domain::kTolerance) {
    return PortfolioRejectCode::min_notional;
  }
  return PortfolioRejectCode::accepted;
}

std::expected<void, domain::Error> check_portfolio_target_inputs(const PortfolioTargetInputs& in) {
  // Vector lengths are checked before account values and account values before per-symbol
  // constraints, so the first failing group gives the error.
  if (!lengths_match(in)) return std::unexpected(domain::value_error(kPortfolioVectorsInvalid));
  if (!finite_positive(in.equity) || !finite_non_negative(in.reserved_margin)) {
    return std::unexpected(domain::value_error(kPortfolioAccountInvalid));
  }
  if (!constraints_hold(in)) return std::unexpected(domain::value_error(kPortfolioConstraintsInvalid));
  return {};
}

std::expected<PortfolioPreflightResult, domain::Error> portfolio_target_preflight(const PortfolioTargetInputs& in) {
  const auto policy = parse_margin_allocation_policy(in.policy);
  if (!policy) return std::unexpected(policy.error());
  if (auto checked = check_portfolio_target_inputs(in); !checked) return std::unexpected(checked.error());

  const std::size_t n = in.previous_units.size();
  PortfolioPreflightResult result;
  result.rejection_code.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    PortfolioRejectCode code = portfolio_reject_code(in, i);
    // The fill-price check runs only on symbols that passed screening and turns an unusable fill
    // into invalid_target.
    if (code == PortfolioRejectCode::accepted && !fill_price_usable(in, i)) code = PortfolioRejectCode::invalid_target;
    result.rejection_code[i] = code;
  }
  std::vector<std::uint8_t> eligible;
  eligibility_mask(result.rejection_code, eligible);
  std::vector<double> valued;
  // A non-positive or non-finite price is valued at zero, so a stale symbol adds no margin,
  // notional or cost.
  valued_prices(in.prices, valued);

  // Accepted units start at the previous book, so any symbol an admission routine does not touch
  // stays where it was.
  result.accepted_units.assign(in.previous_units.begin(), in.previous_units.end());
  switch (*policy) {
    case MarginAllocationPolicy::sequential_by_symbol:
      admit_in_index_order(in, valued, eligible, false, result.accepted_units, result.rejection_code);
      break;
    case MarginAllocationPolicy::reductions_first_sequential:
      admit_in_index_order(in, valued, eligible, true, result.accepted_units, result.rejection_code);
      break;
    case MarginAllocationPolicy::pro_rata_after_reductions:
      admit_pro_rata(in, valued, eligible, result.accepted_units, result.rejection_code);
      break;
    case MarginAllocationPolicy::all_or_none_target:
      admit_all_or_none(in, valued, eligible, result.accepted_units, result.rejection_code);
      break;
  }

  result.requested_units.assign(in.requested_units.begin(), in.requested_units.end());
  unit_difference(result.accepted_units, in.previous_units, result.delta_qty);
  // Traded notional is taken at valued prices, not fill prices; fees and slippage are their rates
  // times that notional.
  notional_by_symbol(result.delta_qty, valued, in.contract_sizes, result.traded_notional);
  rate_times(result.traded_notional, in.fee_rates, result.fees);
  rate_times(result.traded_notional, in.slippage_rates, result.slippage);
  margin_by_symbol(result.accepted_units, valued, in.contract_sizes, in.leverages, result.initial_margin);
  // Unlike market execution, the equity left here subtracts fees and slippage as well as margin.
  result.available_equity_after =
      in.equity - in.reserved_margin - sum_of(result.initial_margin) - sum_of(result.fees) - sum_of(result.slippage);
  result.policy = in.policy;
  return result;
}

bool portfolio_preflight_invariants_hold(const PortfolioPreflightResult& result, double tolerance) {
  // Only the length that all the vectors share is checked, so a short vector cannot be read past
  // its end.
  const std::size_t costs = std::min({result.traded_notional.size(), result.fees.size(), result.slippage.size()});
  const std::size_t shortest = std::min({costs, result.accepted_units.size(), result.delta_qty.size()});
  const std::size_t units = std::min(shortest, result.requested_units.size());
  for (std::size_t i = 0; i < units; ++i) {
    if (!std::isfinite(result.accepted_units[i]) || !std::isfinite(result.delta_qty[i])) return false;
  }
  for (std::size_t i = 0; i < shortest; ++i) {
    if (!std::isfinite(result.traded_notional[i]) || !std::isfinite(result.fees[i]) ||
        !std::isfinite(result.slippage[i])) {
      return false;
    }
  }
  // Remaining equity may be negative only by up to the tolerance.
  return result.available_equity_after >= -tolerance;
}

std::vector<std::uint8_t> copy_portfolio_reject_codes(const PortfolioPreflightResult& result) {
  std::vector<std::uint8_t> codes(result.rejection_code.size());
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(result.rejection_code[i]);
  return codes;
}

void valued_prices(std::span<const double> prices, std::vector<double>& out) {
  out.resize(prices.size());
  // Any price that is not finite and positive becomes 0.0.
  for (std::size_t i = 0; i < prices.size(); ++i) out[i] = finite_positive(prices[i]) ? prices[i] : 0.0;
}

void margin_by_symbol(std::span<const double> units, std::span<const double> prices,
                      std::span<const double> contract_sizes, std::span<const double> leverages,
                      std::vector<double>& out) {
  out.resize(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    out[i] =
        account::initial_margin_of(account::contract_notional_of(units[i], prices[i], contract_sizes[i]), leverages[i]);
  }
}

double margin_sum(std::span<const double> units, std::span<const double> prices, std::span<const double> contract_sizes,
                  std::span<const double> leverages) {
  double sum = -0.0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    sum +=
        account::initial_margin_of(account::contract_notional_of(units[i], prices[i], contract_sizes[i]), leverages[i]);
  }
  return sum;
}

void trade_cost_by_symbol(std::span<const double> deltas, std::span<const double> prices,
                          std::span<const double> contract_sizes, std::span<const double> fee_rates,
                          std::span<const double> slippage_rates, std::vector<double>& out) {
  out.resize(deltas.size());
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    // With 10 units, price 100, contract size 1, slippage rate 0.01 and fee rate 0.001, the cost
    // is 1000 x 0.011 = 11.
    out[i] = (std::abs(deltas[i]) * prices[i] * contract_sizes[i]) * (slippage_rates[i] + fee_rates[i]);
  }
}

void increase_need_by_symbol(std::span<const double> deltas, std::span<const double> prices,
                             std::span<const double> contract_sizes, std::span<const double> leverages,
                             std::span<const double> fee_rates, std::span<const double> slippage_rates,
                             std::vector<double>& out) {
  out.resize(deltas.size());
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const double notional = account::notional_of(deltas[i], prices[i], contract_sizes[i]);
    out[i] = (fee_rates[i] + slippage_rates[i]) * notional + account::initial_margin_of(notional, leverages[i]);
  }
}

void notional_by_symbol(std::span<const double> deltas, std::span<const double> prices,
                        std::span<const double> contract_sizes, std::vector<double>& out) {
  out.resize(deltas.size());
  for (std::size_t i = 0; i < deltas.size(); ++i) out[i] = std::abs(deltas[i]) * prices[i] * contract_sizes[i];
}

void rate_times(std::span<const double> notionals, std::span<const double> rates, std::vector<double>& out) {
  out.resize(notionals.size());
  for (std::size_t i = 0; i < notionals.size(); ++i) out[i] = notionals[i] * rates[i];
}

void unit_difference(std::span<const double> a, std::span<const double> b, std::vector<double>& out) {
  // The output takes the shorter length, so extra entries in either input are ignored.
  const std::size_t n = std::min(a.size(), b.size());
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

double masked_sum(std::span<const double> values, std::span<const std::uint8_t> mask) {
  double sum = -0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // mask must be at least as long as values.
    if (mask[i] != 0) sum += values[i];
  }
  return sum;
}

void eligibility_mask(std::span<const PortfolioRejectCode> codes, std::vector<std::uint8_t>& out) {
  out.resize(codes.size());
  // Only symbols whose code is accepted get a 1.
  for (std::size_t i = 0; i < codes.size(); ++i) out[i] = codes[i] == PortfolioRejectCode::accepted ? 1 : 0;
}

void reduction_first_units(std::span<const double> previous, std::span<const double> requested,
                           std::span<const std::uint8_t> eligible, std::vector<double>& out) {
  out.resize(previous.size());
  for (std::size_t i = 0; i < previous.size(); ++i) {
    const double from = previous[i];
    const double to = requested[i];
    // A NaN is on no side, so it never counts as the same side as anything.
    const bool same_side = unit_sign(from) == unit_sign(to);
    if (eligible[i] == 0) {
      out[i] = from;
    } else if (to == 0.0 || (same_side && std::abs(from) >= std::abs(to))) {
      out[i] = to;
    } else if (from != 0.0 && !same_side) {
      out[i] = 0.0;  // a side flip is closed first; the new side is an increase
    } else {
      // An increase on the same side, or a move from flat, stays at the previous units. Previous 2
      // and requested 5 give 2; the remaining 3 is the increase.
      out[i] = from;
    }
  }
}

}  // namespace corvane::portfolio
