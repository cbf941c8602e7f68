/*
 * Decides an order package against an available equity without touching any account.
 * package_transaction_preflight screens every leg through leg_reject_code, then hands the codes to
 * admit_atomically for the atomic policy or to admit_sequentially for the others; those set the
 * accepted flags and may overwrite codes. The count of admitted legs then picks the transition
 * list and final state, and only the admitted legs feed the margin, fee and signed notional
 * totals. package_preflight_invariants_hold reads a finished result back.
 */
#include "package/preflight.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "domain/numeric.hpp"

namespace corvane::package {

namespace {

// The refusal state that a transition list passes through on its way to kNoLegAdmittedState.
constexpr std::uint8_t kRefusalTransition = 2;

// A leg is invalid when any numeric field is NaN or infinite, the quantity is zero, price or
// contract size is not positive, or margin, fee rate or a minimum is negative; a -0.0 margin or
// minimum passes.
bool leg_values_invalid(const PackageLeg& leg) {
  const bool finite = std::isfinite(leg.signed_qty) && std::isfinite(leg.price) && std::isfinite(leg.initial_margin) &&
                      std::isfinite(leg.fee_rate) && std::isfinite(leg.min_qty) && std::isfinite(leg.min_notional) &&
                      std::isfinite(leg.contract_size);
  return !finite || leg.signed_qty == 0.0 || leg.price <= 0.0 || leg.initial_margin < 0.0 || leg.fee_rate < 0.0 ||
         leg.contract_size <= 0.0 || leg.min_qty < 0.0 || leg.min_notional < 0.0;
}

// The checks run in a fixed order and the first failure names the leg, so a leg that is both stale
// and under its minimum quantity reports stale_market. The minimums compare with tolerance against
// |qty| and price x |qty| x contract_size: min_notional 100, price 10, qty -2, contract_size 5
// gives 100 and passes.
PackageRejectCode leg_reject_code(const PackageLeg& leg, std::int64_t max_staleness_ns) {
  if (leg_values_invalid(leg)) return PackageRejectCode::invalid_leg;
  if (max_staleness_ns >= 0 && leg.source_age_ns > max_staleness_ns) return PackageRejectCode::stale_market;
  const double size = std::abs(leg.signed_qty);
  if (leg.min_qty > size + domain::kTolerance) return PackageRejectCode::min_qty;
  if (leg.min_notional > leg.price * size * leg.contract_size + domain::kTolerance) {
    return PackageRejectCode::min_notional;
  }
  return PackageRejectCode::accepted;
}

// A negative margin reserves nothing (and -0.0 reserves +0.0).
double leg_margin(const PackageLeg& leg) { return leg.initial_margin > 0.0 ? leg.initial_margin : 0.0; }
// The fee is charged on absolute notional, so buys and sells pay alike: qty -3, price 20,
// contract_size 1, fee_rate 0.001 gives 0.06.
double leg_fee(const PackageLeg& leg) {
  return std::abs(leg.signed_qty) * leg.price * leg.contract_size * leg.fee_rate;
}

// The accepted flags stay at the 0 the caller set unless the whole package fits. Eligible legs are
// costed together, not one by one: their total margin plus fee must fit within equity plus the
// tolerance.
void admit_atomically(std::span<const PackageLeg> legs, double equity, PackagePreflightResult& result) {
  const bool all_eligible = std::all_of(result.rejection_code.begin(), result.rejection_code.end(),
                                        [](PackageRejectCode code) { return code == PackageRejectCode::accepted; });
  if (all_eligible) {
    double required = -0.0;
    for (const PackageLeg& leg : legs) required += leg_margin(leg) + leg_fee(leg);
    if (required <= equity + domain::kTolerance) {
      std::fill(result.accepted.begin(), result.accepted.end(), std::uint8_t{1});
      return;
    }
  }
  // When every leg was eligible the refusal comes from cost and every leg reads atomic_rollback.
  // Otherwise only the eligible legs become sibling_preflight_rejected and screened-out legs keep
  // their own codes: a stale second leg of three leaves legs 0 and 2 as
  // SIBLING_PREFLIGHT_REJECTED.
  const PackageRejectCode refusal =
      all_eligible ? PackageRejectCode::atomic_rollback : PackageRejectCode::sibling_preflight_rejected;
  for (PackageRejectCode& code : result.rejection_code) {
    if (code == PackageRejectCode::accepted) code = refusal;
  }
}

// Each eligible leg takes its margin and fee out of what the earlier admitted legs left; a leg that
// does not fit is refused and later legs are still tried.
void admit_sequentially(std::span<const PackageLeg> legs, double equity, PackagePreflightResult& result) {
  // Equity 100 with legs needing 60, 50 and 30: leg 0 leaves 40, leg 1 becomes post_cost_margin,
  // leg 2 leaves 10.
  double remaining = equity;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    if (result.rejection_code[i] != PackageRejectCode::accepted) continue;
    const double required = leg_margin(legs[i]) + leg_fee(legs[i]);
    if (required <= remaining + domain::kTolerance) {
      result.accepted[i] = 1;
      remaining = remaining - required;
    } else {
      result.rejection_code[i] = PackageRejectCode::post_cost_margin;
    }
  }
  // An unadmitted first leg clears every later leg to primary_rejected, including legs the loop
  // above had admitted; a one-leg package keeps its decision.
  if (result.policy == PackagePolicy::primary_gated && legs.size() >= 2 && result.accepted[0] == 0) {
    for (std::size_t i = 1; i < legs.size(); ++i) {
      result.accepted[i] = 0;
      result.rejection_code[i] = PackageRejectCode::primary_rejected;
    }
  }
}

template <std::size_t N>
void set_transitions(PackagePreflightResult& result, const std::uint8_t (&codes)[N], std::uint8_t final_state) {
  result.transitions.assign(codes, codes + N);
  result.final_state = final_state;
}

}  // namespace

const char* package_reject_code_name(PackageRejectCode code) {
  switch (code) {
    case PackageRejectCode::accepted:
      return "ACCEPTED";
    case PackageRejectCode::invalid_leg:
      return "INVALID_LEG";
    case PackageRejectCode::stale_market:
      return "STALE_MARKET";
    case PackageRejectCode::min_qty:
      return "MIN_QTY";
    case PackageRejectCode::min_notional:
      return "MIN_NOTIONAL";
    case PackageRejectCode::post_cost_margin:
      return "POST_COST_MARGIN";
    case PackageRejectCode::atomic_rollback:
      return "ATOMIC_ROLLBACK";
    case PackageRejectCode::sibling_preflight_rejected:
      return "SIBLING_PREFLIGHT_REJECTED";
    case PackageRejectCode::primary_rejected:
      return "PRIMARY_REJECTED";
  }
  // Reached only by a value that no case names.
  return "UNKNOWN";
}

std::expected<PackagePolicy, domain::Error> parse_package_policy(std::uint8_t code) {
  // sequential_alias (1) passes here and is then decided exactly as sequential.
  if (code > static_cast<std::uint8_t>(PackagePolicy::primary_gated)) {
    return std::unexpected(domain::value_error(kPackagePolicyUnsupported));
  }
  return static_cast<PackagePolicy>(code);
}

std::vector<PackageRejectCode> package_leg_reject_codes(std::span<const PackageLeg> legs,
                                                        std::int64_t max_staleness_ns) {
  std::vector<PackageRejectCode> codes(legs.size());
  for (std::size_t i = 0; i < legs.size(); ++i) codes[i] = leg_reject_code(legs[i], max_staleness_ns);
  return codes;
}

std::expected<PackagePreflightResult, domain::Error> package_transaction_preflight(std::uint64_t package_id,
                                                                                   std::span<const PackageLeg> legs,
                                                                                   PackagePolicy policy,
                                                                                   std::int64_t max_staleness_ns,
                                                                                   double available_equity) {
  if (legs.empty() || !std::isfinite(available_equity) || available_equity < 0.0) {
    return std::unexpected(domain::value_error(kPackageInputsInvalid));
  }
  PackagePreflightResult result;
  result.package_id = package_id;
  result.policy = policy;
  result.rejection_code = package_leg_reject_codes(legs, max_staleness_ns);
  result.accepted.assign(legs.size(), 0);
  if (policy == PackagePolicy::atomic_bar_simulation) {
    admit_atomically(legs, available_equity, result);
  } else {
    admit_sequentially(legs, available_equity, result);
  }

  // Under atomic_bar_simulation the count is either every leg or none, so only the sequential
  // policies reach the partial branches.
  const auto admitted = static_cast<std::size_t>(std::count(result.accepted.begin(), result.accepted.end(), 1));
  if (admitted == legs.size()) {
    set_transitions(result, kAllLegsAdmittedTransitions, kAllLegsAdmittedState);
  } else if (admitted == 0) {
    set_transitions(result, kNoLegAdmittedTransitions, kNoLegAdmittedState);
  } else if (policy == PackagePolicy::primary_gated) {
    set_transitions(result, kSomeLegsAdmittedPrimaryGatedTransitions, kSomeLegsAdmittedState);
  } else {
    set_transitions(result, kSomeLegsAdmittedTransitions, kSomeLegsAdmittedState);
  }

  // residual keeps each quantity's sign: a buy of 2 at 10 and a sell of 1 at 30, contract_size 1,
  // give 20 - 30 = -10.
  double reserved = -0.0;
  double fee = -0.0;
  double residual = -0.0;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    if (result.accepted[i] == 0) continue;
    reserved += leg_margin(legs[i]);
    fee += leg_fee(legs[i]);
    residual += legs[i].signed_qty * legs[i].price * legs[i].contract_size;
  }
  // Nothing reserved reads +0.0; the fee and residual sums keep their -0.0 start.
  if (admitted == 0) reserved = 0.0;
  result.reserved_margin = reserved;
  result.released_margin = reserved;
  result.package_fee = fee;
  result.residual_notional = residual;
  return result;
}

bool package_preflight_invariants_hold(const PackagePreflightResult& result, double tolerance) {
  // A final state of kNoLegAdmittedState or of the kRefusalTransition code counts as refused; only
  // atomic packages are then held to admitting no leg.
  const bool refused = result.final_state == kNoLegAdmittedState || result.final_state == kRefusalTransition;
  const bool any_admitted = std::find(result.accepted.begin(), result.accepted.end(), 1) != result.accepted.end();
  if (result.policy == PackagePolicy::atomic_bar_simulation && refused && any_admitted) return false;
  if (!(std::abs(result.reserved_margin - result.released_margin) <= tolerance)) return false;
  if (!std::isfinite(result.package_fee)) return false;
  return std::isfinite(result.residual_notional);
}

}  // namespace corvane::package
