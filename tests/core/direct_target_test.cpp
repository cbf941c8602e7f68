/*
 * Tests the native direct-target path from raw codes to full runs. It covers parsing of kind and
 * policy codes, validation and fingerprinting of a TargetRequest built from TargetArgs, and
 * per-symbol resolution of one target into quantised units. It also covers the bounded decision
 * log and whole runs through run_direct_target. Targets and flags are laid out bar by bar with one
 * entry per symbol, so index b * symbols + s is bar b and symbol s. Decisions begin at bar 1, and
 * the bar-0 target is only a starting value. Expected figures use power-of-two rates and prices so
 * that exact double equality holds.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "domain/fingerprint.hpp"
#include "execution/runner.hpp"
#include "execution/target/direct_request.hpp"
#include "execution/target/direct_run.hpp"
#include "target_fixtures.hpp"

namespace {

using namespace corvane::domain;
using namespace corvane::execution;
using namespace corvane::execution::testing;
namespace engine = corvane::engine;

// Two bars, two symbols at closes 100 and 50.
std::shared_ptr<const ExecutionTemplate> two_by_two() { return flat_template({{100.0, 50.0}, {100.0, 50.0}}); }

// Bar 0 targets zero for both symbols, and bar 1 asks for 1 unit of symbol 0 and -2 of symbol 1.
// Requests built from these args carry the 250000 audit detail limit, so the default profile is
// audit.
TargetArgs base_args() { return target_args(two_by_two(), {0.0, 0.0, 1.0, -2.0}); }

// ---- Codes -------------------------------------------------------------------------------------------

TEST(DirectTargetCodes, ParsersAcceptTheirTablesAndRefuseTheRest) {
  // Each kind code from 0 to 4 parses back to the same numeric value. 5 is the first code past the
  // table and 255 is the largest uint8_t.
  for (std::uint8_t code = 0; code <= 4; ++code) {
    auto kind = parse_direct_target_kind(code);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*kind), code);
  }
  for (const std::uint8_t code : {5, 255}) {
    EXPECT_EQ(parse_direct_target_kind(code).error().text, "unsupported native direct target kind");
  }
  // The policy table has four codes, one fewer than the kinds.
  for (std::uint8_t code = 0; code <= 3; ++code) {
    auto policy = parse_invalid_target_policy(code);
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*policy), code);
  }
  for (const std::uint8_t code : {4, 255}) {
    EXPECT_EQ(parse_invalid_target_policy(code).error().text, "unsupported invalid target policy");
  }
}

TEST(DirectTargetCodes, NamesFollowTheTables) {
  EXPECT_STREQ(direct_target_kind_name(DirectTargetKind::target_units_v1), "target_units_v1");
  EXPECT_STREQ(direct_target_kind_name(DirectTargetKind::target_notional_v1), "target_notional_v1");
  EXPECT_STREQ(direct_target_kind_name(DirectTargetKind::target_weight_v1), "target_weight_v1");
  EXPECT_STREQ(direct_target_kind_name(DirectTargetKind::equity_fraction_v1), "equity_fraction_v1");
  EXPECT_STREQ(direct_target_kind_name(DirectTargetKind::pct_equity_transition_v1), "pct_equity_transition_v1");
  EXPECT_STREQ(invalid_target_policy_name(InvalidTargetPolicy::reject_run), "reject_run");
  EXPECT_STREQ(invalid_target_policy_name(InvalidTargetPolicy::hold_prior), "hold_prior");
  EXPECT_STREQ(invalid_target_policy_name(InvalidTargetPolicy::flatten), "flatten");
  EXPECT_STREQ(invalid_target_policy_name(InvalidTargetPolicy::skip_bar), "skip_bar");
  // This is the only timing that request validation accepts; see kTiming below.
  EXPECT_STREQ(target_timing_name(TargetTiming::close_target_v2_same_close), "close_target_v2_same_close");
}

// ---- Construction --------------------------------------------------------------------------------------

struct ValidationCase {
  const char* name;
  // Edits a fresh copy of base_args before the build.
  std::function<void(TargetArgs&)> edit;
  const char* message;  // "" when the request is built
};

TEST(DirectTargetRequest, ValidationFailsWithTheFirstBrokenRuleInOrder) {
  constexpr const char* kTiming = "native direct target currently certifies only close_target_v2_same_close";
  constexpr const char* kArrays = "native direct target arrays do not match the prepared template";
  constexpr const char* kConstraints = "native direct target constraints must be finite and non-negative";
  constexpr const char* kNonFinite = "native direct target contains a non-finite value under reject_run policy";
  // Several cases break a later rule as well as the named one, so each expected message proves the
  // check order. Timing is checked first, then array lengths against the template, then the
  // per-symbol constraints, then non-finite targets under reject_run.
  const std::vector<ValidationCase> cases = {
      {"timing before everything",
       [](TargetArgs& a) {
         // Timing 1 is refused even though the targets are also short and contain a NaN.
         a.timing = 1;
         a.targets.pop_back();
         a.targets[0] = kNaN;
       },
       kTiming},
      {"timing 255", [](TargetArgs& a) { a.timing = 255; }, kTiming},
      {"short targets before constraints",
       [](TargetArgs& a) {
         // The short target array is reported ahead of the negative step, so lengths are checked
         // before constraints. qty_step has one entry per symbol, which is why four entries also
         // fail the length check.
         a.targets.pop_back();
         a.qty_step[0] = -1.0;
       },
       kArrays},
      {"long tradable", [](TargetArgs& a) { a.tradable.push_back(1); }, kArrays},
      {"short stale", [](TargetArgs& a) { a.stale.pop_back(); }, kArrays},
      {"qty_step per bar", [](TargetArgs& a) { a.qty_step.assign(4, 0.0); }, kArrays},
      {"short min_qty", [](TargetArgs& a) { a.min_qty.pop_back(); }, kArrays},
      {"long min_notional", [](TargetArgs& a) { a.min_notional.push_back(0.0); }, kArrays},
      {"short equity_fraction", [](TargetArgs& a) { a.equity_fraction.pop_back(); }, kArrays},
      {"negative qty_step before a NaN target",
       [](TargetArgs& a) {
         // The negative step wins over the NaN target, so constraints are checked before targets.
         a.qty_step[1] = -0.1;
         a.targets[0] = kNaN;
       },
       kConstraints},
      {"NaN min_qty", [](TargetArgs& a) { a.min_qty[0] = kNaN; }, kConstraints},
      {"infinite min_notional", [](TargetArgs& a) { a.min_notional[1] = kInf; }, kConstraints},
      {"negative equity_fraction", [](TargetArgs& a) { a.equity_fraction[0] = -1.0; }, kConstraints},
      {"NaN target under reject_run", [](TargetArgs& a) { a.targets[3] = kNaN; }, kNonFinite},
      {"infinite target under reject_run", [](TargetArgs& a) { a.targets[0] = -kInf; }, kNonFinite},
      {"NaN target under hold_prior is kept",
       [](TargetArgs& a) {
         // Under hold_prior and flatten a non-finite target passes validation, and resolution
         // deals with it later.
         a.targets[3] = kNaN;
         a.policy = InvalidTargetPolicy::hold_prior;
       },
       ""},
      {"infinite target under flatten is kept",
       [](TargetArgs& a) {
         a.targets[2] = kInf;
         a.policy = InvalidTargetPolicy::flatten;
       },
       ""},
      {"negative zero constraints pass",
       [](TargetArgs& a) {
         // -0.0 is not below zero, so a negative zero constraint counts as non-negative.
         a.qty_step[0] = -0.0;
         a.min_qty[1] = -0.0;
       },
       ""},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TargetArgs args = base_args();
    c.edit(args);
    auto built = build_target(std::move(args));
    // An empty message marks a case whose build must succeed.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(built.has_value()) << built.error().text;
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().text, c.message);
    }
  }
}

TEST(DirectTargetRequest, OneBarWindowIsValid) {
  // One bar with one symbol is the smallest shape that builds.
  auto built = build_target(target_args(flat_template({{100.0}}), {1.0}));
  ASSERT_TRUE(built.has_value()) << built.error().text;
  EXPECT_EQ(built->targets.size(), 1u);
}

TEST(DirectTargetRequest, KeepsItsInputsAndStoresTheCodes) {
  TargetArgs args = base_args();
  args.kind = DirectTargetKind::target_weight_v1;
  args.policy = InvalidTargetPolicy::skip_bar;
  args.profile = OutputProfile::compact;
  // The non-default kind, policy and profile are stored as given, and the vectors are kept
  // unchanged.
  const TargetRequest request = build_target_ok(args);
  EXPECT_EQ(request.targets, args.targets);
  EXPECT_EQ(request.tradable, args.tradable);
  EXPECT_EQ(request.equity_fraction, args.equity_fraction);
  EXPECT_EQ(request.target_kind, DirectTargetKind::target_weight_v1);
  EXPECT_EQ(request.invalid_target_policy, InvalidTargetPolicy::skip_bar);
  EXPECT_EQ(request.output_profile, OutputProfile::compact);
  // TargetArgs passes timing as a raw integer, and the request stores it as the enum.
  EXPECT_EQ(request.timing, TargetTiming::close_target_v2_same_close);
  EXPECT_EQ(request.execution_template, args.execution_template);
}

TEST(DirectTargetRequest, AuditDetailLimitIsPresentExactlyUnderAudit) {
  const struct {
    OutputProfile profile;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {OutputProfile::score, std::nullopt}, {OutputProfile::compact, std::nullopt}, {OutputProfile::audit, 250000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(output_profile_name(c.profile));
    TargetArgs args = base_args();
    args.profile = c.profile;
    EXPECT_EQ(build_target_ok(args).audit_detail_limit, c.limit);
  }
}

TEST(DirectTargetRequest, WithAuditDetailLimitRestampsAuditRequestsOnly) {
  const TargetRequest audit = build_target_ok(base_args());
  // A limit of 0 is accepted and changes the digest, so the limit is part of the fingerprinted
  // request. The new digest equals a fresh computation over the edited request, so the function
  // recomputes it rather than copying the old one.
  auto zero = with_audit_detail_limit(audit, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->audit_detail_limit, 0u);
  EXPECT_NE(zero->fingerprint, audit.fingerprint);
  EXPECT_EQ(zero->fingerprint, compute_direct_target_fingerprint(*zero));
  // The source request keeps its original limit.
  EXPECT_EQ(audit.audit_detail_limit, 250000u);
  // Setting the default limit again gives back the original digest.
  EXPECT_EQ(with_audit_detail_limit(*zero, 250000)->fingerprint, audit.fingerprint);

  // Only audit requests take a limit; score and compact refuse any value, even a small one like
  // 10.
  for (const OutputProfile profile : {OutputProfile::score, OutputProfile::compact}) {
    TargetArgs args = base_args();
    args.profile = profile;
    auto refused = with_audit_detail_limit(build_target_ok(args), 10);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "audit detail limit is valid only for audit direct-target output");
  }
}

// ---- Fingerprint and contract bundle ------------------------------------------------------------------

struct SensitivityCase {
  const char* name;
  std::function<void(TargetArgs&)> edit;
  bool moves_bundle;
};

TEST(DirectTargetFingerprint, EveryInputMovesTheRequestDigestAndOnlyContractsMoveTheBundle) {
  // Each case edits one input of base_args. The request fingerprint covers every input, including
  // the output profile. The contract bundle hash covers only the kind, the policy and the
  // template, so edits to data, flags, constraints or profile leave it unchanged.
  const std::vector<SensitivityCase> cases = {
      {"a target", [](TargetArgs& a) { a.targets[2] = 1.5; }, false},
      {"the sign of a zero target", [](TargetArgs& a) { a.targets[0] = -0.0; }, false},
      {"a tradable flag", [](TargetArgs& a) { a.tradable[1] = 0; }, false},
      {"a stale flag", [](TargetArgs& a) { a.stale[3] = 1; }, false},
      {"a qty_step", [](TargetArgs& a) { a.qty_step[0] = 0.5; }, false},
      {"a min_qty", [](TargetArgs& a) { a.min_qty[1] = 1.0; }, false},
      {"a min_notional", [](TargetArgs& a) { a.min_notional[0] = 5.0; }, false},
      {"an equity_fraction", [](TargetArgs& a) { a.equity_fraction[1] = 0.5; }, false},
      {"the output profile", [](TargetArgs& a) { a.profile = OutputProfile::compact; }, false},
      {"the kind", [](TargetArgs& a) { a.kind = DirectTargetKind::target_notional_v1; }, true},
      {"the policy", [](TargetArgs& a) { a.policy = InvalidTargetPolicy::flatten; }, true},
      {"the template", [](TargetArgs& a) { a.execution_template = flat_template({{100.0, 51.0}, {100.0, 50.0}}); },
       true},
  };
  const TargetRequest base = build_target_ok(base_args());
  // Building twice from equal args gives equal digests, so the fingerprint is deterministic.
  EXPECT_EQ(build_target_ok(base_args()).fingerprint, base.fingerprint);
  EXPECT_EQ(direct_target_contract_bundle_hash(build_target_ok(base_args())), direct_target_contract_bundle_hash(base));
  std::vector<Fingerprint256> seen{base.fingerprint};
  for (const SensitivityCase& c : cases) {
    SCOPED_TRACE(c.name);
    TargetArgs args = base_args();
    c.edit(args);
    const TargetRequest changed = build_target_ok(args);
    // Each new digest is compared with every earlier one, not only the base, so no two
    // single-field edits may collide.
    for (const Fingerprint256& other : seen) EXPECT_NE(changed.fingerprint, other);
    seen.push_back(changed.fingerprint);
    EXPECT_EQ(direct_target_contract_bundle_hash(changed) != direct_target_contract_bundle_hash(base), c.moves_bundle);
  }
}

TEST(DirectTargetFingerprint, FlagsEnterAsZeroOrOneAndNaNTargetsByTheirBits) {
  TargetArgs two = base_args();
  // A tradable flag of 2 hashes the same as 1, so flags are reduced to zero or one before hashing.
  two.tradable[0] = 2;
  EXPECT_EQ(build_target_ok(two).fingerprint, build_target_ok(base_args()).fingerprint);

  TargetArgs quiet = base_args();
  // hold_prior is needed here because reject_run would refuse the NaN target at build time.
  quiet.policy = InvalidTargetPolicy::hold_prior;
  quiet.targets[1] = kNaN;
  TargetArgs payload = quiet;
  // Setting the lowest bit keeps the value a NaN but changes its payload. The stored target is
  // still NaN, yet the digest differs, so NaN targets are not canonicalised before hashing.
  payload.targets[1] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(kNaN) | 1);
  const TargetRequest stored = build_target_ok(quiet);
  EXPECT_TRUE(std::isnan(stored.targets[1]));
  EXPECT_NE(stored.fingerprint, build_target_ok(payload).fingerprint);
}

// Digests of an independent implementation of the two serialisations, for the reference request.
TEST(DirectTargetFingerprint, MatchesTheReferenceDigests) {
  // The template digest is asserted first because every request digest below depends on it. A
  // change to any serialised field, its order or its encoding changes these strings.
  const TargetRequest audit = build_target_ok(reference_args(OutputProfile::audit));
  ASSERT_EQ(fingerprint_hex(audit.execution_template->fingerprint),
            "c348698bf589abe472ef28b7f6d53effbbc405cd8ab381323350e1fda7862213");
  EXPECT_EQ(fingerprint_hex(audit.fingerprint), "2d5125cd88c640759cbe3cec401bb439c52e218058a788338ded834070c5e52e");
  EXPECT_EQ(fingerprint_hex(with_audit_detail_limit(audit, 7)->fingerprint),
            "695698405c564bbf5c87bb0df0ff151989945ff17d4a866bfd25da9998775b73");
  EXPECT_EQ(fingerprint_hex(build_target_ok(reference_args(OutputProfile::compact)).fingerprint),
            "52c61438668421fdb77e6aa5c9accfb502143f7a4a9fd9b5b2ae7dcbd4182fcd");
  EXPECT_EQ(hash128_hex(direct_target_contract_bundle_hash(audit)), "d2ed3e3b664aed6b74035700876c9892");
}

// ---- Resolution ---------------------------------------------------------------------------------------

struct Market {
  // Close 100 times contract size 2 gives the 200-per-unit denominator used by the notional,
  // weight and fraction kinds in the cases below.
  double close = 100.0;
  double contract_size = 2.0;
  double equity = 10000.0;
};

struct Constraints {
  // Scales the fraction and transition kinds; for example, a 0.5 target under 0.4 puts 0.2 of
  // equity to work.
  double equity_fraction = 1.0;
  double qty_step = 0.0;
  double min_qty = 0.0;
  double min_notional = 0.0;
};

struct ResolutionCase {
  const char* name;
  DirectTargetKind kind;
  InvalidTargetPolicy policy;
  double target;
  Market market;
  Constraints constraints;
  // Expected: an error message, else Invalid (code 2), else Resolved with these units.
  const char* error;
  bool invalid;
  // units is the converted value before quantisation, and quantised is what the step, min_qty and
  // min_notional rules leave of it.
  double units;
  double quantised;
};

constexpr auto kUnits = DirectTargetKind::target_units_v1;
constexpr auto kNotional = DirectTargetKind::target_notional_v1;
constexpr auto kWeight = DirectTargetKind::target_weight_v1;
constexpr auto kFraction = DirectTargetKind::equity_fraction_v1;
constexpr auto kTransition = DirectTargetKind::pct_equity_transition_v1;
constexpr auto kReject = InvalidTargetPolicy::reject_run;
constexpr auto kHold = InvalidTargetPolicy::hold_prior;
constexpr auto kFlatten = InvalidTargetPolicy::flatten;
constexpr auto kSkip = InvalidTargetPolicy::skip_bar;
// kReceived covers a raw target that is already non-finite, kBecame covers a finite target whose
// conversion turns non-finite, and kDenominator covers a bad close × contract size or equity.
constexpr const char* kReceived = "native direct target received non-finite value under reject_run policy";
constexpr const char* kDenominator = "native direct target has an invalid close/equity denominator";
constexpr const char* kBecame = "native direct target resolution became non-finite under reject_run policy";

// Quantisation traces: 0.29999999999999 / 0.1 falls just under 3, and the small tolerance lifts it
// to 3 steps. 0.2999 / 0.1 = 2.999 floors to 2 steps, and shorts floor the magnitude and restore
// the sign. 0.05 is half a step and goes to 0. min_notional compares units × 100 × 2, so 0.5 gives
// 100 and meets 100, while 0.49 gives 98 and is zeroed.
std::vector<ResolutionCase> resolution_cases() {
  // Conversions at the defaults: notional 1000 / (100 × 2) = 5, weight 0.5 × 10000 / 200 = 25, and
  // fraction 0.5 × 0.4 × 10000 / 200 = 10. Weight against equity -400 gives 0.5 × -400 / 200 = -1,
  // so negative equity flips the sign.
  return {
      // The five kinds at close 100, contract size 2, equity 10000.
      {"units", kUnits, kReject, -3.0, {}, {}, nullptr, false, -3.0, -3.0},
      {"notional", kNotional, kReject, 1000.0, {}, {}, nullptr, false, 5.0, 5.0},
      {"weight", kWeight, kReject, 0.5, {}, {}, nullptr, false, 25.0, 25.0},
      {"equity fraction", kFraction, kReject, 0.5, {}, {0.4}, nullptr, false, 10.0, 10.0},
      {"transition as equity fraction", kTransition, kReject, -0.5, {}, {0.4}, nullptr, false, -10.0, -10.0},
      {"weight of negative equity", kWeight, kReject, 0.5, {100.0, 2.0, -400.0}, {}, nullptr, false, -1.0, -1.0},
      // Quantisation.
      {"step lifts a quotient just below a whole step",
       kUnits,
       kReject,
       0.29999999999999,
       {},
       {1.0, 0.1},
       nullptr,
       false,
       0.29999999999999,
       3 * 0.1},
      {"step floors", kUnits, kReject, 0.2999, {}, {1.0, 0.1}, nullptr, false, 0.2999, 2 * 0.1},
      {"step floors toward zero for shorts",
       kUnits,
       kReject,
       -0.2999,
       {},
       {1.0, 0.1},
       nullptr,
       false,
       -0.2999,
       -(2 * 0.1)},
      {"negative zero step disables stepping",
       kUnits,
       kReject,
       0.2999,
       {},
       {1.0, -0.0},
       nullptr,
       false,
       0.2999,
       0.2999},
      {"below one step", kUnits, kReject, 0.05, {}, {1.0, 0.1}, nullptr, false, 0.05, 0.0},
      {"min_qty within tolerance",
       kUnits,
       kReject,
       0.9999999999995,
       {},
       {1.0, 0.0, 1.0},
       nullptr,
       false,
       0.9999999999995,
       0.9999999999995},
      {"below min_qty", kUnits, kReject, -0.99, {}, {1.0, 0.0, 1.0}, nullptr, false, -0.99, 0.0},
      {"min_notional met", kUnits, kReject, 0.5, {}, {1.0, 0.0, 0.0, 100.0}, nullptr, false, 0.5, 0.5},
      {"below min_notional", kUnits, kReject, 0.49, {}, {1.0, 0.0, 0.0, 100.0}, nullptr, false, 0.49, 0.0},
      {"zero units", kWeight, kReject, 0.0, {}, {1.0, 0.1, 1.0}, nullptr, false, 0.0, 0.0},
      // Non-finite targets under the four policies.
      {"NaN under reject_run", kUnits, kReject, kNaN, {}, {}, kReceived, false, 0, 0},
      {"NaN under hold_prior", kUnits, kHold, kNaN, {}, {}, nullptr, true, 0, 0},
      {"infinity under skip_bar", kWeight, kSkip, kInf, {}, {}, nullptr, true, 0, 0},
      {"NaN under flatten trades to 0", kNotional, kFlatten, kNaN, {}, {}, nullptr, false, 0.0, 0.0},
      // Units that become non-finite.
      {"overflowing units under reject_run", kWeight, kReject, 1e300, {100.0, 2.0, 1e10}, {}, kBecame, false, 0, 0},
      {"overflowing units under hold_prior", kWeight, kHold, 1e300, {100.0, 2.0, 1e10}, {}, nullptr, true, 0, 0},
      {"overflowing units under skip_bar", kFraction, kSkip, 1e300, {100.0, 2.0, 1e10}, {}, nullptr, true, 0, 0},
      {"overflowing units under flatten", kWeight, kFlatten, -1e300, {100.0, 2.0, 1e10}, {}, nullptr, false, 0, 0},
      // The denominator is checked before the conversion and before the policy.
      {"overflowing denominator, kind 0", kUnits, kHold, 1.0, {1e300, 1e10, 1.0}, {}, kDenominator, false, 0, 0},
      {"overflowing denominator, flatten", kWeight, kFlatten, 1.0, {1e300, 1e10, 1.0}, {}, kDenominator, false, 0, 0},
      {"zero close", kNotional, kSkip, 1.0, {0.0, 1.0, 1.0}, {}, kDenominator, false, 0, 0},
      {"non-finite equity", kUnits, kReject, 1.0, {100.0, 1.0, kNaN}, {}, kDenominator, false, 0, 0},
      {"positive subnormal denominator passes", kUnits, kReject, 1.0, {5e-324, 1.0, 1.0}, {}, nullptr, false, 1.0, 1.0},
  };
}

TEST(ResolveDirectTarget, ConvertsQuantisesAndAppliesThePolicy) {
  // In the overflow cases 1e300 × equity 1e10 exceeds the double range, so the units become
  // non-finite and the policy decides the outcome. In the denominator cases close × contract size
  // = 1e300 × 1e10 is infinite, and it is refused even for the units kind and even under flatten.
  // 5e-324 is a positive finite subnormal, so it passes.
  for (const ResolutionCase& c : resolution_cases()) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_direct_target(c.kind, c.policy, c.target, c.market.close, c.market.contract_size,
                                          c.market.equity, c.constraints.equity_fraction, c.constraints.qty_step,
                                          c.constraints.min_qty, c.constraints.min_notional);
    if (c.error != nullptr) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().text, c.error);
    } else if (c.invalid) {
      ASSERT_TRUE(resolved.has_value());
      ASSERT_TRUE(std::holds_alternative<InvalidTarget>(*resolved));
      EXPECT_EQ(std::get<InvalidTarget>(*resolved).code, TargetDecisionCode::invalid_target);
    } else {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().text;
      ASSERT_TRUE(std::holds_alternative<ResolvedTarget>(*resolved));
      const ResolvedTarget r = std::get<ResolvedTarget>(*resolved);
      // Exact equality holds because each expected step is written as the same double product,
      // such as 3 * 0.1, that the quantiser forms.
      EXPECT_EQ(r.units, c.units);
      EXPECT_EQ(r.quantised_units, c.quantised);
    }
  }
}

TEST(ResolveDirectTarget, StepProductIsTheFloatingPointProduct) {
  auto resolved = resolve_direct_target(kUnits, kReject, 0.29999999999999, 100.0, 1.0, 1.0, 1.0, 0.1, 0.0, 0.0);
  // 3 × 0.1 in doubles is 0.30000000000000004, not 0.3, so the quantised value is the step count
  // times qty_step with no decimal rounding.
  EXPECT_EQ(std::get<ResolvedTarget>(*resolved).quantised_units, 0.30000000000000004);
}

TEST(QuantizeTargetDelta, FollowsTheResolutionGridWithTheSignRestored) {
  const struct {
    const char* name;
    double value;
    double qty_step;
    double min_qty;
    double min_notional;
    double expected;
  } cases[] = {
      {"zero", 0.0, 0.1, 0.0, 0.0, 0.0},
      {"negative zero", -0.0, 0.0, 0.0, 0.0, 0.0},
      {"no step", -1.2345, 0.0, 0.0, 0.0, -1.2345},
      {"step", 1.26, 0.25, 0.0, 0.0, 1.25},
      {"short step", -1.26, 0.25, 0.0, 0.0, -1.25},
      {"below min_qty", -0.7, 0.0, 1.0, 0.0, 0.0},
      {"below min_notional at close 100", 0.04, 0.0, 0.0, 5.0, 0.0},
      {"at min_notional", 0.05, 0.0, 0.0, 5.0, 0.05},
      {"quotient beyond 64-bit steps", 1e12, 1e-8, 0.0, 0.0, std::floor(1e12 / 1e-8 + 1e-12) * 1e-8},
  };
  // For the last case, 1e12 / 1e-8 = 1e20 steps is beyond the 64-bit integer range, about 1.8e19,
  // so the expected value is floored as a double with the same 1e-12 tolerance.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Close 100 and contract size 1, so min_notional compares |value| × 100: 0.04 gives 4, which
    // is below 5 and zeroed, while 0.05 meets 5.
    const double q = quantize_target_delta(c.value, 100.0, 1.0, c.qty_step, c.min_qty, c.min_notional);
    EXPECT_EQ(q, c.expected);
    // No result may be -0.0, not even for a -0.0 input or a short input that quantises to zero.
    EXPECT_FALSE(std::signbit(q) && q == 0.0);
  }
}

TEST(TargetDecisionLog, PushKeepsRowsUpToTheLimitAndCountsTheRest) {
  TargetDecisionLog log;
  log.limit = 2;
  // With limit 2 the third push is not stored but is counted in dropped.
  push_target_decision(log, 1, 0, TargetDecisionCode::accepted, 1.5, 1.5);
  push_target_decision(log, 1, 1, TargetDecisionCode::stale, -2.0, 0.0);
  push_target_decision(log, 2, 0, TargetDecisionCode::margin, 3.0, 1.5);
  EXPECT_EQ(log.decision_bar, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(log.decision_symbol, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(log.requested_units, (std::vector<double>{1.5, -2.0}));
  EXPECT_EQ(log.accepted_units, (std::vector<double>{1.5, 0.0}));
  // Code 0 is accepted and 4 is stale, the same rejection codes the runs below report.
  EXPECT_EQ(log.rejection_code, (std::vector<std::uint64_t>{0, 4}));
  EXPECT_EQ(log.retained, 2u);
  EXPECT_EQ(log.dropped, 1u);
  EXPECT_EQ(log.decision_count, 0u);  // the runs keep the counters
}

// ---- Direct run --------------------------------------------------------------------------------------
//
// The fixtures use power-of-two rates (fee 2^-10, slippage 2^-8, maintenance 2^-3) and prices, so every
// figure below is exact and written as the arithmetic that produced it.

constexpr double kFee = 1.0 / 1024;
constexpr double kSlip = 1.0 / 256;

// Turns a failed run into an exception so that a test expecting success stops with the run's error
// text.
DirectTargetRunResult run_ok(const TargetRequest& request) {
  auto result = run_direct_target(request);
  if (!result) throw std::runtime_error(result.error().text);
  return std::move(*result);
}

// One symbol at closes 128, 128, 160, 144: buy 10 at bar 1, hold through bar 2 (funding 1/64), sell 6
// at bar 3.
TargetArgs round_trip_args() {
  TargetSettings settings;
  settings.leverage = 4.0;
  settings.fee_rate = kFee;
  settings.slippage_rate = kSlip;
  settings.maintenance_ratio = 0.125;
  settings.use_funding = true;
  // Bar 2 is the only bar with a funding rate, 1/64, and the only bar flagged in the second
  // argument.
  auto market = market_of({{flat_bar(128.0)},
                           {flat_bar(128.0)},
                           {BarSpec{160.0, 160.0, 160.0, 160.0, 1000.0, 1.0 / 64}},
                           {flat_bar(144.0)}},
                          {0, 0, 1, 0});
  // The bar-0 target of 5 is not traded because decisions start at bar 1. The run buys 10 at bar
  // 1, holds at bar 2 and sells 6 to reach 4 at bar 3.
  return target_args(template_of(market, settings), {5.0, 10.0, 10.0, 4.0});
}

TEST(DirectTargetRun, BooksEachTargetChangeAtTheCloseWithSlippageAndFee) {
  const TargetRequest request = build_target_ok(round_trip_args());
  const DirectTargetRunResult result = run_ok(request);

  const double buy_price = 128.0 * (1.0 + kSlip);   // 128.5
  const double sell_price = 144.0 * (1.0 - kSlip);  // 143.4375
  const double buy_fee = 10 * buy_price * kFee;
  const double sell_fee = 6 * sell_price * kFee;
  // Equity is marked at the close, so the 10 × 0.5 of slippage paid above it is lost at once,
  // together with the fee.
  const double bar1 = 10000.0 - (10 * 0.5 + buy_fee);
  const double funding = 10 * 160.0 / 64;
  // Bar 2 gains 10 × 32 = 320 on the move to 160 and pays 10 × 160 / 64 = 25 of funding.
  const double bar2 = bar1 + 10 * (160.0 - 128.0) - funding;
  // Bar 3 loses 10 × 16 on the whole position, then pays 6 × 0.5625 of slippage below 144 plus the
  // sell fee.
  const double bar3 = bar2 + 10 * (144.0 - 160.0) - (6 * 0.5625 + sell_fee);

  const engine::AuditRunOutput& audit = audit_of(result.output);
  EXPECT_EQ(audit.paths.equity, (std::vector<double>{10000.0, bar1, bar2, bar3}));
  EXPECT_EQ(audit.paths.positions, (std::vector<double>{0.0, 10.0, 10.0, 4.0}));
  EXPECT_EQ(audit.paths.fees, (std::vector<double>{0.0, buy_fee, 0.0, sell_fee}));
  EXPECT_EQ(audit.paths.turnover, (std::vector<double>{0.0, 10 * buy_price, 0.0, 6 * sell_price}));
  EXPECT_EQ(audit.paths.funding, (std::vector<double>{0.0, 0.0, funding, 0.0}));
  // Initial margin is position × close / 4 and maintenance margin is position × close / 8, both
  // taken at the close after the bar's trades.
  EXPECT_EQ(audit.paths.initial_margin, (std::vector<double>{0.0, 10 * 128.0 / 4, 10 * 160.0 / 4, 4 * 144.0 / 4}));
  EXPECT_EQ(audit.paths.maintenance_margin, (std::vector<double>{0.0, 10 * 128.0 / 8, 10 * 160.0 / 8, 4 * 144.0 / 8}));

  const engine::RunTotals& totals = audit.totals;
  EXPECT_EQ(totals.final_equity, bar3);
  EXPECT_EQ(totals.final_positions, (std::vector<double>{4.0}));
  EXPECT_EQ(totals.total_fee, buy_fee + sell_fee);
  EXPECT_EQ(totals.total_turnover, 10 * buy_price + 6 * sell_price);
  EXPECT_EQ(totals.total_funding, funding);
  EXPECT_EQ(totals.fill_count, 2);
  EXPECT_EQ(totals.event_count, 2);
  EXPECT_EQ(totals.rejected_count, 0);
  EXPECT_EQ(totals.canceled_count, 0);
  // Both peaks come from bar 2, where 10 units are valued at 160: 1600 / 4 = 400 and 1600 / 8 =
  // 200.
  EXPECT_EQ(totals.max_initial_margin, 400.0);
  EXPECT_EQ(totals.max_maintenance_margin, 200.0);
  EXPECT_EQ(totals.liquidation_bar, -1);
  EXPECT_FALSE(totals.liquidated);
  EXPECT_EQ(totals.metrics.final_equity, bar3);
  EXPECT_EQ(totals.metrics.fill_count, 2);

  // Ids are b * symbols + s + 1.
  EXPECT_EQ(audit.fills.bar, (std::vector<std::int64_t>{1, 3}));
  // With one symbol, bar 1 gives 1 × 1 + 0 + 1 = 2 and bar 3 gives 4.
  EXPECT_EQ(audit.fills.order_id, (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(audit.fills.side, (std::vector<std::int64_t>{1, -1}));
  EXPECT_EQ(audit.fills.qty, (std::vector<double>{10.0, 6.0}));
  EXPECT_EQ(audit.fills.price, (std::vector<double>{buy_price, sell_price}));
  EXPECT_EQ(audit.fills.fee, (std::vector<double>{buy_fee, sell_fee}));
  EXPECT_EQ(audit.fills.reason, (std::vector<std::int64_t>{20, 20}));
  EXPECT_EQ(audit.fills.ambiguity, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(audit.events.kind, (std::vector<std::int64_t>{6, 6}));
  EXPECT_EQ(audit.events.status, (std::vector<std::int64_t>{4, 4}));
  EXPECT_EQ(audit.events.order_id, (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(audit.events.target_id, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(audit.events.reject_code, (std::vector<std::int64_t>{0, 0}));
  // Two fills plus their two events make four retained rows.
  EXPECT_EQ(audit.retention.retained_rows, 4u);

  EXPECT_EQ(result.decision_log.decision_bar, (std::vector<std::uint64_t>{1, 3}));
  // requested_units holds the target position, 4 at bar 3, not the traded delta of 6.
  EXPECT_EQ(result.decision_log.requested_units, (std::vector<double>{10.0, 4.0}));
  EXPECT_EQ(result.decision_log.accepted_units, (std::vector<double>{10.0, 4.0}));
  EXPECT_EQ(result.decision_log.rejection_code, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(result.decision_log.decision_count, 2u);
  EXPECT_EQ(result.command_count, 2u);
  // The symbol count, then one per bar whose position moved.
  EXPECT_EQ(result.report_trade_count, 3u);
  EXPECT_EQ(result.rejected_by_bar, (std::vector<std::int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(result.bars, 4u);
  EXPECT_EQ(result.symbols, 1u);

  // The run stamps the request, template and bundle digests it was given, plus a terminal digest
  // recomputed from its own output.
  EXPECT_EQ(result.request_fingerprint, request.fingerprint);
  EXPECT_EQ(result.template_fingerprint, request.execution_template->fingerprint);
  EXPECT_EQ(result.contract_bundle_hash, direct_target_contract_bundle_hash(request));
  EXPECT_EQ(result.terminal_fingerprint, compute_terminal_fingerprint(result.output));
}

TEST(DirectTargetRun, ProfilesShareTotalsAndStampsAndKeepWhatTheyAsk) {
  TargetArgs score_args = round_trip_args();
  score_args.profile = OutputProfile::score;
  TargetArgs compact_args = round_trip_args();
  compact_args.profile = OutputProfile::compact;
  const DirectTargetRunResult score = run_ok(build_target_ok(score_args));
  const DirectTargetRunResult compact = run_ok(build_target_ok(compact_args));
  const DirectTargetRunResult audit = run_ok(build_target_ok(round_trip_args()));
  // Limit 0 keeps the audit output shape but retains no detail rows.
  const DirectTargetRunResult limited = run_ok(*with_audit_detail_limit(build_target_ok(round_trip_args()), 0));

  ASSERT_TRUE(std::holds_alternative<engine::RunTotals>(score.output));
  ASSERT_TRUE(std::holds_alternative<engine::CompactRunOutput>(compact.output));
  EXPECT_FALSE(score.rejected_by_bar.has_value());
  EXPECT_FALSE(score.reject_code_by_bar.has_value());
  EXPECT_TRUE(compact.reject_code_by_bar.has_value());
  EXPECT_EQ(paths_of(compact.output).equity, paths_of(audit.output).equity);
  // Terminal digest, bundle hash and final equity match across profiles and limits, so neither the
  // output profile nor row retention changes the simulated figures.
  for (const DirectTargetRunResult* other : {&score, &compact, &limited}) {
    EXPECT_EQ(other->terminal_fingerprint, audit.terminal_fingerprint);
    EXPECT_EQ(other->contract_bundle_hash, audit.contract_bundle_hash);
    EXPECT_EQ(totals_of(other->output).final_equity, totals_of(audit.output).final_equity);
    // decision_count counts every decision, whatever rows are kept.
    EXPECT_EQ(other->decision_log.decision_count, 2u);
  }
  EXPECT_TRUE(score.decision_log.decision_bar.empty());
  EXPECT_EQ(score.decision_log.limit, 0u);
  EXPECT_EQ(score.decision_log.dropped, 0u);  // rows are offered only under audit
  EXPECT_EQ(audit.decision_log.limit, 250000u);

  // Limit 0: no rows; two places per fill (the fill and its event), one per decision.
  const engine::AuditRunOutput& none = audit_of(limited.output);
  EXPECT_TRUE(none.fills.order_id.empty());
  EXPECT_TRUE(none.events.order_id.empty());
  EXPECT_EQ(none.retention.retained_rows, 0u);
  EXPECT_EQ(none.retention.dropped_rows, 4u);
  EXPECT_TRUE(limited.decision_log.decision_bar.empty());
  EXPECT_EQ(limited.decision_log.dropped, 2u);
  // The limit is fingerprinted, so the limited request has its own digest even though its results
  // match.
  EXPECT_NE(limited.request_fingerprint, audit.request_fingerprint);
}

TEST(DirectTargetRun, RunningARequestTwiceGivesIdenticalResults) {
  const TargetRequest request = build_target_ok(round_trip_args());
  const DirectTargetRunResult first = run_ok(request);
  const DirectTargetRunResult second = run_ok(request);
  // The same request run twice gives the same terminal digest and equity path, so results depend
  // only on the request.
  EXPECT_EQ(first.terminal_fingerprint, second.terminal_fingerprint);
  EXPECT_EQ(paths_of(first.output).equity, paths_of(second.output).equity);
}

TEST(DirectTargetRun, OneBarWindowDecidesNothing) {
  TargetArgs args = target_args(flat_template({{100.0}}), {3.0});
  args.profile = OutputProfile::compact;
  // A single bar leaves no bar 1 to decide, so the target of 3 is not traded and equity stays at
  // the 10000 default capital.
  const DirectTargetRunResult result = run_ok(build_target_ok(args));
  const engine::RunTotals& totals = totals_of(result.output);
  EXPECT_EQ(totals.final_equity, 10000.0);
  EXPECT_EQ(totals.liquidation_bar, -1);
  EXPECT_EQ(totals.liquidation_reason, 0u);
  EXPECT_EQ(paths_of(result.output).equity, (std::vector<double>{10000.0}));
  EXPECT_EQ(result.decision_log.decision_count, 0u);
  // The reported trade count is only the one symbol.
  EXPECT_EQ(result.report_trade_count, 1u);
}

// Two symbols at flat closes of 100, leverage 2, 1000 of capital, no costs, hold_prior:
//   bar 1: symbol 0 neither tradable nor fresh (code 3), symbol 1 stale (code 4);
//   bar 2: symbol 0 asks for 1500 of margin (code 1), symbol 1 opens 3;
//   bar 3: symbol 0 has a NaN target (code 2, no trade attempt), symbol 1 closes.
TEST(DirectTargetRun, RecordsEveryDecisionCodeAndItsRejectionEvent) {
  TargetSettings settings;
  settings.leverage = 2.0;
  settings.initial_capital = 1000.0;
  TargetArgs args =
      target_args(flat_template({{100.0, 100.0}, {100.0, 100.0}, {100.0, 100.0}, {100.0, 100.0}}, settings),
                  {0.0, 0.0, 5.0, 3.0, 30.0, 3.0, kNaN, 0.0});
  args.policy = InvalidTargetPolicy::hold_prior;
  // Index 2 is bar 1, symbol 0, and index 3 is bar 1, symbol 1.
  args.tradable[2] = 0;
  args.stale[2] = 1;
  args.stale[3] = 1;
  const DirectTargetRunResult result = run_ok(build_target_ok(args));

  const TargetDecisionLog& log = result.decision_log;
  EXPECT_EQ(log.decision_bar, (std::vector<std::uint64_t>{1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(log.decision_symbol, (std::vector<std::uint64_t>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(log.rejection_code, (std::vector<std::uint64_t>{3, 4, 1, 0, 2, 0}));
  EXPECT_EQ(log.accepted_units, (std::vector<double>{0.0, 0.0, 0.0, 3.0, 0.0, 0.0}));
  EXPECT_EQ(log.requested_units[2], 30.0);
  EXPECT_TRUE(std::isnan(log.requested_units[4]));
  EXPECT_EQ(log.decision_count, 6u);
  EXPECT_EQ(log.rejected_decision_count, 4u);
  // Five of the six decisions become commands; the NaN under hold_prior gets a rejection event but
  // no command.
  EXPECT_EQ(result.command_count, 5u);
  EXPECT_EQ(result.rejected_by_bar, (std::vector<std::int64_t>{0, 2, 1, 1}));
  // The code of each bar's last rejection.
  EXPECT_EQ(result.reject_code_by_bar, (std::vector<std::int64_t>{0, 4, 1, 2}));

  const engine::AuditRunOutput& audit = audit_of(result.output);
  EXPECT_EQ(audit.totals.rejected_count, 4);
  EXPECT_EQ(audit.totals.fill_count, 2);
  EXPECT_EQ(audit.totals.event_count, 6);
  // Only symbol 1's 3 units at 100 ever hold margin: 300 / 2 = 150.
  EXPECT_EQ(audit.totals.max_initial_margin, 150.0);
  EXPECT_EQ(audit.events.bar, (std::vector<std::int64_t>{1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(audit.events.kind, (std::vector<std::int64_t>{7, 7, 7, 6, 7, 6}));
  EXPECT_EQ(audit.events.status, (std::vector<std::int64_t>{7, 7, 7, 4, 7, 4}));
  // Ids follow b × 2 + s + 1 for every decision, rejected ones included, so bar 1 starts at 3.
  EXPECT_EQ(audit.events.order_id, (std::vector<std::int64_t>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(audit.events.symbol, (std::vector<std::int64_t>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(audit.events.reject_code, (std::vector<std::int64_t>{3, 4, 1, 0, 2, 0}));
  EXPECT_EQ(audit.fills.order_id, (std::vector<std::int64_t>{6, 8}));
  // Two symbols, plus the open at bar 2 and the close at bar 3.
  EXPECT_EQ(result.report_trade_count, 4u);
}

struct PolicyRunCase {
  const char* name;
  InvalidTargetPolicy policy;
  DirectTargetKind kind;
  std::vector<double> targets;
  const char* error;
  std::vector<double> positions;
  std::vector<std::uint64_t> codes;
  std::uint64_t command_count;
};

TEST(DirectTargetRun, InvalidTargetsFollowThePolicy) {
  const std::vector<PolicyRunCase> cases = {
      {"hold_prior keeps the position",
       InvalidTargetPolicy::hold_prior,
       kUnits,
       {0.0, 2.0, kNaN},
       nullptr,
       {0.0, 2.0, 2.0},
       {0, 2},
       1},
      {"skip_bar keeps the position",
       InvalidTargetPolicy::skip_bar,
       kUnits,
       {0.0, 2.0, kInf},
       nullptr,
       {0.0, 2.0, 2.0},
       {0, 2},
       1},
      {"flatten trades to zero",
       InvalidTargetPolicy::flatten,
       kUnits,
       {0.0, 2.0, kNaN},
       nullptr,
       {0.0, 2.0, 0.0},
       {0, 0},
       2},
      {"hold_prior on overflowing units",
       InvalidTargetPolicy::hold_prior,
       kWeight,
       {0.0, 0.0625, 1e308},
       nullptr,
       {0.0, 6.25, 6.25},
       {0, 2},
       1},
      {"reject_run on overflowing units",
       InvalidTargetPolicy::reject_run,
       kWeight,
       {0.0, 0.0625, 1e308},
       "native direct target resolution became non-finite under reject_run policy",
       {},
       {},
       0},
  };
  for (const PolicyRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Three bars at close 100 with default capital, so weight 0.0625 gives 0.0625 × 10000 / 100 =
    // 6.25 units. 1e308 times that equity overflows.
    TargetArgs args = target_args(flat_template({{100.0}, {100.0}, {100.0}}), c.targets);
    args.policy = c.policy;
    args.kind = c.kind;
    auto result = run_direct_target(build_target_ok(args));
    if (c.error != nullptr) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(paths_of(result->output).positions, c.positions);
    EXPECT_EQ(result->decision_log.rejection_code, c.codes);
    // hold_prior and skip_bar send one command, at bar 1; flatten adds a second one to close at
    // bar 2.
    EXPECT_EQ(result->command_count, c.command_count);
  }
}

TEST(DirectTargetRun, MarketAndOutputRequirementsAreCheckedBeforeTheLoop) {
  const std::vector<std::vector<BarSpec>> bad_low = {{flat_bar(100.0)}, {BarSpec{100.0, 100.0, kNaN, 100.0}}};
  const std::vector<std::vector<BarSpec>> bad_close = {{flat_bar(100.0)}, {BarSpec{100.0, 100.0, 100.0, 0.0}}};
  // Each market breaks at bar 1, one with a NaN low and one with a zero close, and the run fails
  // before any bar is processed.
  for (const auto* bars : {&bad_low, &bad_close}) {
    auto result = run_direct_target(build_target_ok(target_args(template_of(market_of(*bars)), {0.0, 1.0})));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "native direct target requires finite positive close and finite high/low/funding");
  }
  // A window that leaves the broken bar out runs.
  auto market = market_of(bad_low);
  auto table = new_instrument_table({1.0}, {10.0}, {0.0});
  auto windowed = compute_template_fingerprint(market, 0, 1, std::move(*table), AccountModel{10000.0, 0.0, 0.0, false},
                                               EventContractCode::event_lifecycle_v2_next_bar_close);
  ASSERT_TRUE(windowed.has_value());
  // One target fits the one-bar window.
  EXPECT_TRUE(run_direct_target(
                  build_target_ok(target_args(std::make_shared<const ExecutionTemplate>(std::move(*windowed)), {0.0})))
                  .has_value());
}

// Under kinds 0 to 3 only the positive part of the margin change enters the check, so with nothing
// available even a reduction that costs a fee is refused; the transition kind nets the released margin.
// Bar 1 buys 19 at 100 (leverage 2), bar 2 drops the close to 90 (margin 855 > equity) and asks for 18.
TEST(DirectTargetRun, ReductionWithNoMarginAvailableDependsOnTheKind) {
  const struct {
    const char* name;
    DirectTargetKind kind;
    std::vector<double> targets;
    std::uint64_t code;
  } cases[] = {
      {"units", kUnits, {0.0, 19.0, 18.0}, 1},
      {"equity fraction", kFraction, {0.0, 1.9, 2.01}, 1},
      {"transition", kTransition, {0.0, 1.9, 2.01}, 0},
  };
  TargetSettings settings;
  settings.leverage = 2.0;
  settings.initial_capital = 1000.0;
  settings.fee_rate = kFee;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bar 1 buys 19 at 100, which uses 950 of margin. At 90 the margin is 19 × 90 / 2 = 855, while
    // equity is about 1000 - 190 - 1.86 = 808, so no margin is free.
    TargetArgs args = target_args(flat_template({{100.0}, {100.0}, {90.0}}, settings), c.targets);
    args.kind = c.kind;
    // One step of 1 for the single symbol floors fractional units. At bar 2, 2.01 × 808 / 90 ≈
    // 18.05 becomes 18, and at bar 1, 1.9 × 1000 / 100 gives 19.
    args.qty_step = {1.0};
    const DirectTargetRunResult result = run_ok(build_target_ok(args));
    EXPECT_EQ(result.decision_log.requested_units.size(), 2u);
    EXPECT_EQ(result.decision_log.accepted_units[0], 19.0);
    EXPECT_EQ(result.decision_log.rejection_code[1], c.code);
    // A refused request leaves the position at 19.
    EXPECT_EQ(result.decision_log.accepted_units[1], c.code == 0 ? 18.0 : 19.0);
  }
}

// The transition kind values each symbol on the equity left after the symbols before it paid their
// costs; the equity-fraction kind uses the equity before the bar's trades for all of them.
TEST(DirectTargetRun, TransitionKindResolvesOnTheRunningEquity) {
  TargetSettings settings;
  settings.initial_capital = 10240.0;
  settings.leverage = 100.0;
  settings.fee_rate = kFee;
  const struct {
    DirectTargetKind kind;
    double second_units;
  } cases[] = {{kFraction, 40.0}, {kTransition, (10240.0 - 5.0) * 0.5 / 128.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(direct_target_kind_name(c.kind));
    // Leverage 100 keeps margin far from binding, so only the equity base differs between the
    // cases.
    TargetArgs args = target_args(flat_template({{128.0, 128.0}, {128.0, 128.0}}, settings), {0.0, 0.0, 0.5, 0.5});
    args.kind = c.kind;
    const DirectTargetRunResult result = run_ok(build_target_ok(args));
    EXPECT_EQ(result.decision_log.requested_units, (std::vector<double>{40.0, c.second_units}));
  }
}

TEST(DirectTargetRun, TransitionKindActsOnlyWhereTheTargetChanges) {
  TargetArgs args = target_args(flat_template({{128.0}, {128.0}, {128.0}, {128.0}}), {0.25, 0.5, 0.5, kNaN});
  args.kind = kTransition;
  args.policy = InvalidTargetPolicy::hold_prior;
  const DirectTargetRunResult result = run_ok(build_target_ok(args));
  // Bar 2 repeats 0.5, so the transition kind makes no decision there, and bar 3's NaN is a
  // decision with code 2.
  EXPECT_EQ(result.decision_log.decision_bar, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(result.decision_log.rejection_code, (std::vector<std::uint64_t>{0, 2}));
  // One symbol plus the changes at bars 1 and 3 (NaN never equals).
  EXPECT_EQ(result.report_trade_count, 3u);
}

TEST(CountTargetTransitions, CountsTheSymbolsAndEveryChangedTarget) {
  const TargetRequest request = build_target_ok([] {
    // Targets by bar are (0, 1), (0, 2) and (NaN, 2).
    TargetArgs args = target_args(flat_template({{1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}}), {0, 1, 0, 2, kNaN, 2});
    args.policy = InvalidTargetPolicy::hold_prior;
    return args;
  }());
  // Over three bars, symbol 1 changes at bar 1 (1 to 2) and symbol 0 at bar 2 (0 to NaN), plus one
  // per symbol.
  EXPECT_EQ(count_target_transitions(request, 3, 2), 2u + 2u);
  // The first two bars hold only symbol 1's change.
  EXPECT_EQ(count_target_transitions(request, 2, 2), 2u + 1u);
  // A single bar has no changes, which leaves just the symbol count.
  EXPECT_EQ(count_target_transitions(request, 1, 2), 2u);
}

// One symbol at 100 with leverage 10, maintenance 1/8, fee 2^-10 and 1000 of capital; bar 1 opens 50.
struct LiquidationCase {
  const char* name;
  BarSpec bar2;
  std::vector<double> targets;
  DirectTargetKind kind;
  std::int64_t bar;
  // Per the case names: 1 for a breach at the adverse low, 2 for funding at the close, and 3 for
  // the bar's own trades.
  std::uint64_t reason;
  std::vector<double> equity;
  std::vector<double> fees;
  std::vector<double> funding;
  double total_fee;
  double total_funding;
  double total_turnover;
};

TEST(DirectTargetRun, LiquidatesForEachReasonAndRecordsZerosAfterwards) {
  // Opening 50 units at 100 trades 5000 of notional, with a fee of 5000 / 1024 = 4.8828125.
  const double open_fee = 5000.0 * kFee;
  const double bar1 = 1000.0 - open_fee;
  // Adding 40 units trades 4000 more, with a fee of 3.90625.
  const double add_fee = 4000.0 * kFee;
  // From bar 1 equity of about 995 with maintenance 50 × 100 / 8 = 625: a low of 85 loses 750,
  // leaving about 245. Funding of 0.125 × 5000 = 625 leaves about 370, below 625. Trading up to 90
  // leaves about 991, below 90 × 100 / 8 = 1125.
  const std::vector<LiquidationCase> cases = {
      {"adverse low breaks maintenance; the bar's funding is left out",
       BarSpec{100.0, 100.0, 85.0, 100.0, 1000.0, 0.125},
       {0.0, 50.0, 50.0, 50.0},
       kUnits,
       2,
       1,
       {1000.0, bar1, 0.0, 0.0},
       {0.0, open_fee, 0.0, 0.0},
       {0.0, 0.0, 0.0, 0.0},
       open_fee,
       0.0,
       5000.0},
      {"funding leaves the close below maintenance",
       BarSpec{100.0, 100.0, 100.0, 100.0, 1000.0, 0.125},
       {0.0, 50.0, 50.0, 50.0},
       kUnits,
       2,
       2,
       {1000.0, bar1, 0.0, 0.0},
       {0.0, open_fee, 0.0, 0.0},
       {0.0, 0.0, 625.0, 0.0},
       open_fee,
       625.0,
       5000.0},
      {"the bar's trades break maintenance",
       flat_bar(100.0),
       {0.0, 50.0, 90.0, 90.0},
       kUnits,
       2,
       3,
       {1000.0, bar1, 0.0, 0.0},
       {0.0, open_fee, add_fee, 0.0},
       {0.0, 0.0, 0.0, 0.0},
       open_fee + add_fee,
       0.0,
       9000.0},
      {"the transition kind skips the post-trade check (and falls at the next bar)",
       flat_bar(100.0),
       {0.0, 5.0, 9.1, 9.1},
       kTransition,
       3,
       1,
       {1000.0, bar1, bar1 - add_fee, 0.0},
       {0.0, open_fee, add_fee, 0.0},
       {0.0, 0.0, 0.0, 0.0},
       open_fee + add_fee,
       0.0,
       9000.0},
  };
  TargetSettings settings;
  settings.initial_capital = 1000.0;
  settings.maintenance_ratio = 0.125;
  settings.fee_rate = kFee;
  settings.use_funding = true;
  for (const LiquidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto market = market_of({{flat_bar(100.0)}, {flat_bar(100.0)}, {c.bar2}, {flat_bar(100.0)}}, {0, 0, 1, 0});
    // In the transition case, 9.1 × 995 / 100 ≈ 90.6 floors to 90 units. The resulting breach goes
    // unchecked at bar 2 and liquidates at bar 3.
    TargetArgs args = target_args(template_of(market, settings), c.targets);
    args.kind = c.kind;
    args.qty_step = {1.0};
    const DirectTargetRunResult result = run_ok(build_target_ok(args));
    const engine::AuditRunOutput& audit = audit_of(result.output);
    EXPECT_EQ(audit.totals.liquidation_bar, c.bar);
    EXPECT_EQ(audit.totals.liquidation_reason, c.reason);
    EXPECT_TRUE(audit.totals.liquidated);
    EXPECT_EQ(audit.totals.final_equity, 0.0);
    EXPECT_EQ(audit.totals.final_positions, (std::vector<double>{0.0}));
    EXPECT_EQ(audit.paths.equity, c.equity);
    EXPECT_EQ(audit.paths.fees, c.fees);
    EXPECT_EQ(audit.paths.funding, c.funding);
    // The liquidation bar records no position and no margin, and every later equity entry is zero.
    EXPECT_EQ(audit.paths.positions[static_cast<std::size_t>(c.bar)], 0.0);
    EXPECT_EQ(audit.paths.initial_margin[static_cast<std::size_t>(c.bar)], 0.0);
    EXPECT_EQ(audit.paths.maintenance_margin[static_cast<std::size_t>(c.bar)], 0.0);
    EXPECT_EQ(audit.totals.total_fee, c.total_fee);
    EXPECT_EQ(audit.totals.total_funding, c.total_funding);
    EXPECT_EQ(audit.totals.total_turnover, c.total_turnover);
    // The peaks stop at the last normal bar.
    EXPECT_EQ(audit.totals.max_maintenance_margin, c.kind == kTransition ? 90 * 100.0 / 8 : 50 * 100.0 / 8);
  }
}

TEST(DirectTargetRun, AfterALiquidationEachOpenSymbolCountsOneReportedTrade) {
  TargetSettings settings;
  settings.initial_capital = 1000.0;
  settings.maintenance_ratio = 0.125;
  auto market = market_of({{flat_bar(100.0), flat_bar(100.0)},
                           {flat_bar(100.0), flat_bar(100.0)},
                           {BarSpec{100.0, 100.0, 60.0, 100.0}, flat_bar(100.0)},
                           {flat_bar(100.0), flat_bar(100.0)}});
  const DirectTargetRunResult result = run_ok(
      build_target_ok(target_args(template_of(market, settings), {0.0, 0.0, 40.0, -20.0, 40.0, -20.0, 40.0, -20.0})));
  EXPECT_EQ(totals_of(result.output).liquidation_reason, 1u);
  // Two symbols, two opens at bar 1, two closes at the liquidation.
  EXPECT_EQ(result.report_trade_count, 6u);
}

}  // namespace
