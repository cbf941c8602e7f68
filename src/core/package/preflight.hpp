#pragma once

// Package transaction preflight: decides which legs of one order package would be admitted against
// an available equity under a package policy, with per-leg codes, the states the package passes
// through, and the margin, fee and notional it would reserve. It touches no account.
//
// The leg record, the per-leg screening, the reject codes and the result record are shared with the
// atomic package that the market route decides and compiles on its command bar.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "domain/error.hpp"
#include "domain/numeric.hpp"

namespace corvane::package {

// Tolerance of the minimum and equity comparisons.

inline constexpr const char* kPackagePolicyUnsupported = "unsupported package policy";
inline constexpr const char* kPackageInputsInvalid = "package requires legs and finite non-negative available equity";

enum class PackagePolicy : std::uint8_t {
  sequential = 0,             // eligible legs reserved in leg order while they fit
  sequential_alias = 1,       // decided exactly as sequential
  atomic_bar_simulation = 2,  // every leg or none
  primary_gated = 3,          // sequential, but nothing else stands when the first leg is not admitted
};

enum class PackageRejectCode : std::uint8_t {
  accepted = 0,
  invalid_leg = 1,
  stale_market = 2,
  min_qty = 3,
  min_notional = 4,
  post_cost_margin = 5,
  atomic_rollback = 6,
  sibling_preflight_rejected = 7,
  primary_rejected = 8,
};

// The name reported to Python as rejection_reason ("ACCEPTED", "INVALID_LEG", ...).
const char* package_reject_code_name(PackageRejectCode code);

// Codes 0..3, else kPackagePolicyUnsupported.
std::expected<PackagePolicy, domain::Error> parse_package_policy(std::uint8_t code);

// Package state codes as a result reports them: the transitions passed through, in order, and the
// final state, by outcome.
inline constexpr std::uint8_t kAllLegsAdmittedTransitions[] = {0, 1, 3, 4, 5, 9};
inline constexpr std::uint8_t kSomeLegsAdmittedTransitions[] = {0, 1, 3, 4, 6, 9};
inline constexpr std::uint8_t kSomeLegsAdmittedPrimaryGatedTransitions[] = {0, 1, 3, 4, 6, 7, 9};
inline constexpr std::uint8_t kNoLegAdmittedTransitions[] = {0, 2, 8};
inline constexpr std::uint8_t kAllLegsAdmittedState = 5;
inline constexpr std::uint8_t kSomeLegsAdmittedState = 6;
inline constexpr std::uint8_t kNoLegAdmittedState = 7;

struct PackageLeg {
  std::int64_t order_id = 0;  // becomes the order handle of the leg's command
  double signed_qty = 0.0;    // positive buys, negative sells
  double price = 0.0;
  double initial_margin = 0.0;
  double fee_rate = 0.0;
  std::int64_t source_age_ns = 0;
  double min_qty = 0.0;
  double min_notional = 0.0;
  double contract_size = 0.0;
  std::uint32_t symbol_id = 0;
  std::uint32_t venue_sequence = 0;
  std::uint16_t venue_code = 0;  // carried, never tested
};

struct PackagePreflightResult {
  std::vector<std::uint8_t> accepted;  // 1 admitted, 0 not, one per leg
  std::vector<PackageRejectCode> rejection_code;
  std::vector<std::uint8_t> transitions;  // state codes in the order passed
  std::uint64_t package_id = 0;
  double reserved_margin = 0.0;
  double released_margin = 0.0;  // always equal to reserved_margin
  double package_fee = 0.0;
  double residual_notional = 0.0;  // signed notional of the admitted legs
  PackagePolicy policy = PackagePolicy::atomic_bar_simulation;
  std::uint8_t final_state = 0;
};

// The screening of every leg, in leg order: invalid values, stale source (a negative max_staleness_ns
// disables the test), minimum quantity, minimum notional. A leg whose code is accepted is eligible.
std::vector<PackageRejectCode> package_leg_reject_codes(std::span<const PackageLeg> legs,
                                                        std::int64_t max_staleness_ns);

// Decides one package. Error: kPackageInputsInvalid for no legs or an available equity that is not
// finite and non-negative (-0.0 passes).
std::expected<PackagePreflightResult, domain::Error> package_transaction_preflight(std::uint64_t package_id,
                                                                                   std::span<const PackageLeg> legs,
                                                                                   PackagePolicy policy,
                                                                                   std::int64_t max_staleness_ns,
                                                                                   double available_equity);

// False when an atomic package that ended refused still admits a leg, when reserved and released
// margin differ by more than `tolerance` (or by NaN), or when the fee or the residual notional is not
// finite.
bool package_preflight_invariants_hold(const PackagePreflightResult& result, double tolerance);

}  // namespace corvane::package
