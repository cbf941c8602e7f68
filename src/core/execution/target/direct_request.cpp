/*
 * Builds, fingerprints and resolves direct target requests. new_direct_target_request validates
 * the timing, grid dimensions, array sizes and constraints, then fingerprints the finished
 * request; with_audit_detail_limit rehashes after changing the limit. resolve_direct_target
 * converts one target to units according to its kind and applies the invalid-target policy to
 * values that are not finite. quantize_target_delta then snaps the units to the lot grid and the
 * minimums. push_target_decision appends to a log that is bounded in size and counts what it
 * drops.
 */
#include "execution/target/direct_request.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "domain/error.hpp"
#include "domain/numeric.hpp"
#include "domain/quantize.hpp"
#include "execution/request.hpp"

namespace corvane::execution {

namespace {

constexpr std::uint16_t kDirectTargetRequestVersion = 1;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

using domain::all_finite_non_negative;

using domain::all_finite;

// The length is written before the values, so two vectors cannot merge into the same byte stream
// when their boundaries shift.
void feed_f64_vector(domain::FingerprintHasher& hasher, const std::vector<double>& values) {
  domain::fingerprint_update_u64(hasher, values.size());
  domain::fingerprint_update_f64_values(hasher, values);
}

void feed_flag_vector(domain::FingerprintHasher& hasher, const std::vector<std::uint8_t>& flags) {
  domain::fingerprint_update_u64(hasher, flags.size());
  domain::fingerprint_update_bool_bytes(hasher, flags);
}

// What a policy makes of a target (or of its units) that is not finite.
std::expected<TargetResolution, domain::Error> non_finite_outcome(InvalidTargetPolicy policy,
                                                                  const char* reject_run_message) {
  // reject_run produces an error, and flatten resolves both raw and quantised units to zero.
  // hold_prior and skip_bar yield the same InvalidTarget here, so any difference between them must
  // be applied by the caller.
  switch (policy) {
    case InvalidTargetPolicy::reject_run:
      return std::unexpected(domain::value_error(reject_run_message));
    case InvalidTargetPolicy::flatten:
      return TargetResolution{ResolvedTarget{0.0, 0.0}};
    case InvalidTargetPolicy::hold_prior:
    case InvalidTargetPolicy::skip_bar:
      break;
  }
  return TargetResolution{InvalidTarget{TargetDecisionCode::invalid_target}};
}

// With close 100, contract size 1 and equity 10000, weight 0.5 gives 5000/100 = 50 units, and
// notional 3000 gives 30 units. The two equity-fraction kinds with target 1 and fraction 0.2 give
// 10000·0.2/100 = 20 units.
double units_of(DirectTargetKind kind, double target, double equity, double equity_fraction, double denominator) {
  switch (kind) {
    case DirectTargetKind::target_units_v1:
      return target;
    case DirectTargetKind::target_notional_v1:
      return target / denominator;
    case DirectTargetKind::target_weight_v1:
      return (target * equity) / denominator;
    case DirectTargetKind::equity_fraction_v1:
    case DirectTargetKind::pct_equity_transition_v1:
      break;
  }
  return (equity * (target * equity_fraction)) / denominator;
}

}  // namespace

const char* direct_target_kind_name(DirectTargetKind kind) {
  switch (kind) {
    case DirectTargetKind::target_units_v1:
      return "target_units_v1";
    case DirectTargetKind::target_notional_v1:
      return "target_notional_v1";
    case DirectTargetKind::target_weight_v1:
      return "target_weight_v1";
    case DirectTargetKind::equity_fraction_v1:
      return "equity_fraction_v1";
    case DirectTargetKind::pct_equity_transition_v1:
      return "pct_equity_transition_v1";
  }
  // Reached only for a value outside the enumerators, and raises InternalFailure rather than
  // returning a name.
  throw domain::InternalFailure("direct target kind outside its table");
}

const char* invalid_target_policy_name(InvalidTargetPolicy policy) {
  switch (policy) {
    case InvalidTargetPolicy::reject_run:
      return "reject_run";
    case InvalidTargetPolicy::hold_prior:
      return "hold_prior";
    case InvalidTargetPolicy::flatten:
      return "flatten";
    case InvalidTargetPolicy::skip_bar:
      return "skip_bar";
  }
  throw domain::InternalFailure("invalid target policy outside its table");
}

const char* target_timing_name(TargetTiming timing) {
  switch (timing) {
    case TargetTiming::close_target_v2_same_close:
      return "close_target_v2_same_close";
  }
  throw domain::InternalFailure("target timing outside its table");
}

// Any code up to the value of the last enumerator is cast directly; anything above it is refused.
std::expected<DirectTargetKind, domain::Error> parse_direct_target_kind(std::uint8_t code) {
  if (code > static_cast<std::uint8_t>(DirectTargetKind::pct_equity_transition_v1)) {
    return std::unexpected(domain::value_error(kUnsupportedDirectTargetKind));
  }
  return static_cast<DirectTargetKind>(code);
}

std::expected<InvalidTargetPolicy, domain::Error> parse_invalid_target_policy(std::uint8_t code) {
  if (code > static_cast<std::uint8_t>(InvalidTargetPolicy::skip_bar)) {
    return std::unexpected(domain::value_error(kUnsupportedInvalidTargetPolicy));
  }
  return static_cast<InvalidTargetPolicy>(code);
}

std::expected<TargetRequest, domain::Error> new_direct_target_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, std::vector<double> targets,
    DirectTargetKind target_kind, std::uint8_t timing, InvalidTargetPolicy invalid_target_policy,
    std::vector<std::uint8_t> tradable, std::vector<std::uint8_t> stale, std::vector<double> qty_step,
    std::vector<double> min_qty, std::vector<double> min_notional, std::vector<double> equity_fraction,
    OutputProfile output_profile) {
  // Timing arrives as a raw byte, and only the same-close timing is accepted.
  if (timing != static_cast<std::uint8_t>(TargetTiming::close_target_v2_same_close)) {
    return std::unexpected(domain::value_error(kDirectTargetTimingUncertified));
  }
  const std::uint64_t bars = window_bar_count(execution_template->window);
  const std::uint64_t symbols = execution_template->window.market->n_symbols;
  // bars exceeds max/symbols exactly when bars·symbols would overflow. With zero symbols the check
  // is skipped, and cells becomes 0.
  if (symbols != 0 && bars > kU64Max / symbols) {
    return std::unexpected(domain::value_error(kDirectTargetDimensionsOverflow));
  }
  const std::uint64_t cells = bars * symbols;
  // Per-cell arrays need bars·symbols entries and per-symbol arrays need one entry per symbol; for
  // example 3 bars and 2 symbols need 6 targets and 2 qty_step values.
  if (targets.size() != cells || tradable.size() != cells || stale.size() != cells || qty_step.size() != symbols ||
      min_qty.size() != symbols || min_notional.size() != symbols || equity_fraction.size() != symbols) {
    return std::unexpected(domain::value_error(kDirectTargetArraysMismatch));
  }
  if (!all_finite_non_negative(qty_step) || !all_finite_non_negative(min_qty) ||
      !all_finite_non_negative(min_notional) || !all_finite_non_negative(equity_fraction)) {
    return std::unexpected(domain::value_error(kDirectTargetConstraintsInvalid));
  }
  // Non-finite targets are refused up front only under reject_run; the other policies keep them
  // and settle each one in resolve_direct_target.
  if (invalid_target_policy == InvalidTargetPolicy::reject_run && !all_finite(targets)) {
    return std::unexpected(domain::value_error(kDirectTargetNonFiniteUnderRejectRun));
  }

  std::optional<std::uint64_t> audit_detail_limit;
  if (output_profile == OutputProfile::audit) audit_detail_limit = kDefaultAuditDetailLimit;
  // shrink_to_fit only requests the release of spare capacity before the arrays move into the
  // request.
  for (std::vector<double>* values : {&targets, &qty_step, &min_qty, &min_notional, &equity_fraction}) {
    values->shrink_to_fit();
  }
  tradable.shrink_to_fit();
  stale.shrink_to_fit();
  // The fingerprint starts empty because it is computed from the assembled request's own fields
  // just below.
  TargetRequest request{audit_detail_limit,
                        std::move(execution_template),
                        std::move(targets),
                        std::move(tradable),
                        std::move(stale),
                        std::move(qty_step),
                        std::move(min_qty),
                        std::move(min_notional),
                        std::move(equity_fraction),
                        domain::Fingerprint256{},
                        output_profile,
                        invalid_target_policy,
                        target_kind,
                        TargetTiming::close_target_v2_same_close};
  request.fingerprint = compute_direct_target_fingerprint(request);
  return request;
}

std::expected<TargetRequest, domain::Error> with_audit_detail_limit(TargetRequest request, std::uint64_t limit) {
  if (request.output_profile != OutputProfile::audit) {
    return std::unexpected(domain::value_error(kTargetAuditLimitNeedsAudit));
  }
  // The limit is part of the hash, so the fingerprint is recomputed whenever it changes.
  request.audit_detail_limit = limit;
  request.fingerprint = compute_direct_target_fingerprint(request);
  return request;
}

// The fields are fed in fixed order: tag, version, template, the four enum bytes, the optional
// limit behind a presence flag, then each array with its length.
domain::Fingerprint256 compute_direct_target_fingerprint(const TargetRequest& request) {
  domain::FingerprintHasher hasher = domain::new_fingerprint_hasher();
  domain::fingerprint_update_bytes(hasher, domain::kDirectTargetRequestTag);
  domain::fingerprint_update_u16(hasher, kDirectTargetRequestVersion);
  domain::fingerprint_update_bytes(hasher, request.execution_template->fingerprint);
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(request.target_kind));
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(request.timing));
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(request.invalid_target_policy));
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(request.output_profile));
  if (request.audit_detail_limit) {
    domain::fingerprint_update_u8(hasher, 1);
    domain::fingerprint_update_u64(hasher, *request.audit_detail_limit);
  } else {
    domain::fingerprint_update_u8(hasher, 0);
  }
  feed_f64_vector(hasher, request.targets);
  feed_flag_vector(hasher, request.tradable);
  feed_flag_vector(hasher, request.stale);
  feed_f64_vector(hasher, request.qty_step);
  feed_f64_vector(hasher, request.min_qty);
  feed_f64_vector(hasher, request.min_notional);
  feed_f64_vector(hasher, request.equity_fraction);
  return domain::fingerprint_finish(hasher);
}

// Covers only the template and the kind, timing and policy. Requests that differ only in their
// arrays, output profile or limit share this hash.
domain::Hash128 direct_target_contract_bundle_hash(const TargetRequest& request) {
  domain::FingerprintHasher hasher = domain::new_fingerprint_hasher();
  domain::fingerprint_update_bytes(hasher, domain::kDirectTargetContractBundleTag);
  domain::fingerprint_update_bytes(hasher, request.execution_template->fingerprint);
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(request.target_kind));
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(request.timing));
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(request.invalid_target_policy));
  return domain::fingerprint_finish_128(hasher);
}

std::expected<TargetResolution, domain::Error> resolve_direct_target(
    DirectTargetKind target_kind, InvalidTargetPolicy invalid_target_policy, double target, double close,
    double contract_size, double equity, double equity_fraction, double qty_step, double min_qty, double min_notional) {
  // A non-finite target goes to the policy before the market is checked, so it never reaches the
  // denominator error.
  if (!std::isfinite(target)) {
    return non_finite_outcome(invalid_target_policy, kDirectTargetReceivedNonFinite);
  }
  // Checked before the conversion and before the policy, so every kind refuses a broken market
  // the same way.
  const double denominator = close * contract_size;
  if (!(std::isfinite(denominator) && denominator > 0.0) || !std::isfinite(equity)) {
    return std::unexpected(domain::value_error(kDirectTargetInvalidDenominator));
  }
  const double units = units_of(target_kind, target, equity, equity_fraction, denominator);
  // Finite inputs can still overflow during conversion, such as a huge weight times equity. That
  // case goes through the policy with its own message.
  if (!std::isfinite(units)) {
    return non_finite_outcome(invalid_target_policy, kDirectTargetResolutionNonFinite);
  }
  const double quantised = quantize_target_delta(units, close, contract_size, qty_step, min_qty, min_notional);
  return TargetResolution{ResolvedTarget{units, quantised}};
}

double quantize_target_delta(double value, double close, double contract_size, double qty_step, double min_qty,
                             double min_notional) {
  // Rounded in floating point rather than through an integer step count, so a quotient beyond the
  // 64-bit range still lands on the grid.
  if (value == 0.0) return 0.0;
  double magnitude = std::fabs(value);
  // With step 0.1, magnitude 0.37 gives floor(3.7 + kTolerance) steps, which is 3 while kTolerance
  // is below 0.3, so the result is 0.3. The tolerance lets a value sitting just under a step
  // boundary reach that step.
  if (qty_step > 0.0) magnitude = std::floor(magnitude / qty_step + domain::kTolerance) * qty_step;
  // Amounts below a minimum become zero rather than being rounded up. For example, 0.3 units at
  // close 100 and contract size 1 is 30 notional, which fails a min_notional of 50.
  if (magnitude <= 0.0 || (min_qty > 0.0 && min_qty > magnitude + domain::kTolerance) ||
      (min_notional > 0.0 && min_notional > contract_size * (close * magnitude) + domain::kTolerance)) {
    return 0.0;
  }
  return value > 0.0 ? magnitude : -magnitude;
}

void push_target_decision(TargetDecisionLog& log, std::uint64_t bar, std::uint64_t symbol, TargetDecisionCode code,
                          double requested, double accepted) {
  // Only the first limit decisions are kept, with their five columns growing together so they stay
  // the same length. Later decisions only raise dropped, which stops at the 64-bit maximum.
  if (log.retained < log.limit) {
    log.retained += 1;
    log.decision_bar.push_back(bar);
    log.decision_symbol.push_back(symbol);
    log.requested_units.push_back(requested);
    log.accepted_units.push_back(accepted);
    log.rejection_code.push_back(static_cast<std::uint64_t>(code));
  } else if (log.dropped != kU64Max) {
    log.dropped += 1;
  }
}

}  // namespace corvane::execution
