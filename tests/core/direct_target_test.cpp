#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "execution/fingerprint.hpp"
#include "execution/target/direct_request.hpp"
#include "target_fixtures.hpp"

namespace {

using namespace corvane::execution;
using namespace corvane::execution::testing;

// Two bars, two symbols at closes 100 and 50.
std::shared_ptr<const ExecutionTemplate> two_by_two() { return flat_template({{100.0, 50.0}, {100.0, 50.0}}); }

TargetArgs base_args() { return target_args(two_by_two(), {0.0, 0.0, 1.0, -2.0}); }

// ---- Codes -------------------------------------------------------------------------------------------

TEST(DirectTargetCodes, ParsersAcceptTheirTablesAndRefuseTheRest) {
  for (std::uint8_t code = 0; code <= 4; ++code) {
    auto kind = parse_direct_target_kind(code);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*kind), code);
  }
  for (const std::uint8_t code : {5, 255}) {
    EXPECT_EQ(parse_direct_target_kind(code).error(), "unsupported native direct target kind");
  }
  for (std::uint8_t code = 0; code <= 3; ++code) {
    auto policy = parse_invalid_target_policy(code);
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*policy), code);
  }
  for (const std::uint8_t code : {4, 255}) {
    EXPECT_EQ(parse_invalid_target_policy(code).error(), "unsupported invalid target policy");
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
  EXPECT_STREQ(target_timing_name(TargetTiming::close_target_v2_same_close), "close_target_v2_same_close");
}

// ---- Construction --------------------------------------------------------------------------------------

struct ValidationCase {
  const char* name;
  std::function<void(TargetArgs&)> edit;
  const char* message;  // "" when the request is built
};

TEST(DirectTargetRequest, ValidationFailsWithTheFirstBrokenRuleInOrder) {
  constexpr const char* kTiming = "native direct target currently certifies only close_target_v2_same_close";
  constexpr const char* kArrays = "native direct target arrays do not match the prepared template";
  constexpr const char* kConstraints = "native direct target constraints must be finite and non-negative";
  constexpr const char* kNonFinite = "native direct target contains a non-finite value under reject_run policy";
  const std::vector<ValidationCase> cases = {
      {"timing before everything", [](TargetArgs& a) { a.timing = 1; a.targets.pop_back(); a.targets[0] = kNaN; },
       kTiming},
      {"timing 255", [](TargetArgs& a) { a.timing = 255; }, kTiming},
      {"short targets before constraints", [](TargetArgs& a) { a.targets.pop_back(); a.qty_step[0] = -1.0; },
       kArrays},
      {"long tradable", [](TargetArgs& a) { a.tradable.push_back(1); }, kArrays},
      {"short stale", [](TargetArgs& a) { a.stale.pop_back(); }, kArrays},
      {"qty_step per bar", [](TargetArgs& a) { a.qty_step.assign(4, 0.0); }, kArrays},
      {"short min_qty", [](TargetArgs& a) { a.min_qty.pop_back(); }, kArrays},
      {"long min_notional", [](TargetArgs& a) { a.min_notional.push_back(0.0); }, kArrays},
      {"short equity_fraction", [](TargetArgs& a) { a.equity_fraction.pop_back(); }, kArrays},
      {"negative qty_step before a NaN target", [](TargetArgs& a) { a.qty_step[1] = -0.1; a.targets[0] = kNaN; },
       kConstraints},
      {"NaN min_qty", [](TargetArgs& a) { a.min_qty[0] = kNaN; }, kConstraints},
      {"infinite min_notional", [](TargetArgs& a) { a.min_notional[1] = kInf; }, kConstraints},
      {"negative equity_fraction", [](TargetArgs& a) { a.equity_fraction[0] = -1.0; }, kConstraints},
      {"NaN target under reject_run", [](TargetArgs& a) { a.targets[3] = kNaN; }, kNonFinite},
      {"infinite target under reject_run", [](TargetArgs& a) { a.targets[0] = -kInf; }, kNonFinite},
      {"NaN target under hold_prior is kept",
       [](TargetArgs& a) { a.targets[3] = kNaN; a.policy = InvalidTargetPolicy::hold_prior; }, ""},
      {"infinite target under flatten is kept",
       [](TargetArgs& a) { a.targets[2] = kInf; a.policy = InvalidTargetPolicy::flatten; }, ""},
      {"negative zero constraints pass", [](TargetArgs& a) { a.qty_step[0] = -0.0; a.min_qty[1] = -0.0; }, ""},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TargetArgs args = base_args();
    c.edit(args);
    auto built = build_target(std::move(args));
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(built.has_value()) << built.error();
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error(), c.message);
    }
  }
}

TEST(DirectTargetRequest, OneBarWindowIsValid) {
  auto built = build_target(target_args(flat_template({{100.0}}), {1.0}));
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->targets.size(), 1u);
}

TEST(DirectTargetRequest, KeepsItsInputsAndStoresTheCodes) {
  TargetArgs args = base_args();
  args.kind = DirectTargetKind::target_weight_v1;
  args.policy = InvalidTargetPolicy::skip_bar;
  args.profile = OutputProfile::compact;
  const TargetRequest request = build_target_ok(args);
  EXPECT_EQ(request.targets, args.targets);
  EXPECT_EQ(request.tradable, args.tradable);
  EXPECT_EQ(request.equity_fraction, args.equity_fraction);
  EXPECT_EQ(request.target_kind, DirectTargetKind::target_weight_v1);
  EXPECT_EQ(request.invalid_target_policy, InvalidTargetPolicy::skip_bar);
  EXPECT_EQ(request.output_profile, OutputProfile::compact);
  EXPECT_EQ(request.timing, TargetTiming::close_target_v2_same_close);
  EXPECT_EQ(request.execution_template, args.execution_template);
}

TEST(DirectTargetRequest, AuditDetailLimitIsPresentExactlyUnderAudit) {
  const struct {
    OutputProfile profile;
    std::optional<std::uint64_t> limit;
  } cases[] = {{OutputProfile::score, std::nullopt},
               {OutputProfile::compact, std::nullopt},
               {OutputProfile::audit, 250000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(output_profile_name(c.profile));
    TargetArgs args = base_args();
    args.profile = c.profile;
    EXPECT_EQ(build_target_ok(args).audit_detail_limit, c.limit);
  }
}

TEST(DirectTargetRequest, WithAuditDetailLimitRestampsAuditRequestsOnly) {
  const TargetRequest audit = build_target_ok(base_args());
  auto zero = with_audit_detail_limit(audit, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->audit_detail_limit, 0u);
  EXPECT_NE(zero->fingerprint, audit.fingerprint);
  EXPECT_EQ(zero->fingerprint, compute_direct_target_fingerprint(*zero));
  EXPECT_EQ(audit.audit_detail_limit, 250000u);
  // Setting the default limit again gives back the original digest.
  EXPECT_EQ(with_audit_detail_limit(*zero, 250000)->fingerprint, audit.fingerprint);

  for (const OutputProfile profile : {OutputProfile::score, OutputProfile::compact}) {
    TargetArgs args = base_args();
    args.profile = profile;
    auto refused = with_audit_detail_limit(build_target_ok(args), 10);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "audit detail limit is valid only for audit direct-target output");
  }
}

// ---- Fingerprint and contract bundle ------------------------------------------------------------------

struct SensitivityCase {
  const char* name;
  std::function<void(TargetArgs&)> edit;
  bool moves_bundle;
};

TEST(DirectTargetFingerprint, EveryInputMovesTheRequestDigestAndOnlyContractsMoveTheBundle) {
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
  EXPECT_EQ(build_target_ok(base_args()).fingerprint, base.fingerprint);
  EXPECT_EQ(direct_target_contract_bundle_hash(build_target_ok(base_args())), direct_target_contract_bundle_hash(base));
  std::vector<Fingerprint256> seen{base.fingerprint};
  for (const SensitivityCase& c : cases) {
    SCOPED_TRACE(c.name);
    TargetArgs args = base_args();
    c.edit(args);
    const TargetRequest changed = build_target_ok(args);
    for (const Fingerprint256& other : seen) EXPECT_NE(changed.fingerprint, other);
    seen.push_back(changed.fingerprint);
    EXPECT_EQ(direct_target_contract_bundle_hash(changed) != direct_target_contract_bundle_hash(base),
              c.moves_bundle);
  }
}

TEST(DirectTargetFingerprint, FlagsEnterAsZeroOrOneAndNaNTargetsByTheirBits) {
  TargetArgs two = base_args();
  two.tradable[0] = 2;
  EXPECT_EQ(build_target_ok(two).fingerprint, build_target_ok(base_args()).fingerprint);

  TargetArgs quiet = base_args();
  quiet.policy = InvalidTargetPolicy::hold_prior;
  quiet.targets[1] = kNaN;
  TargetArgs payload = quiet;
  payload.targets[1] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(kNaN) | 1);
  const TargetRequest stored = build_target_ok(quiet);
  EXPECT_TRUE(std::isnan(stored.targets[1]));
  EXPECT_NE(stored.fingerprint, build_target_ok(payload).fingerprint);
}

// ---- Resolution ---------------------------------------------------------------------------------------

struct Market {
  double close = 100.0;
  double contract_size = 2.0;
  double equity = 10000.0;
};

struct Constraints {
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
constexpr const char* kReceived = "native direct target received non-finite value under reject_run policy";
constexpr const char* kDenominator = "native direct target has an invalid close/equity denominator";
constexpr const char* kBecame = "native direct target resolution became non-finite under reject_run policy";

std::vector<ResolutionCase> resolution_cases() {
  return {
      // The five kinds at close 100, contract size 2, equity 10000.
      {"units", kUnits, kReject, -3.0, {}, {}, nullptr, false, -3.0, -3.0},
      {"notional", kNotional, kReject, 1000.0, {}, {}, nullptr, false, 5.0, 5.0},
      {"weight", kWeight, kReject, 0.5, {}, {}, nullptr, false, 25.0, 25.0},
      {"equity fraction", kFraction, kReject, 0.5, {}, {0.4}, nullptr, false, 10.0, 10.0},
      {"transition as equity fraction", kTransition, kReject, -0.5, {}, {0.4}, nullptr, false, -10.0, -10.0},
      {"weight of negative equity", kWeight, kReject, 0.5, {100.0, 2.0, -400.0}, {}, nullptr, false, -1.0, -1.0},
      // Quantisation.
      {"step lifts a quotient just below a whole step", kUnits, kReject, 0.29999999999999, {}, {1.0, 0.1},
       nullptr, false, 0.29999999999999, 3 * 0.1},
      {"step floors", kUnits, kReject, 0.2999, {}, {1.0, 0.1}, nullptr, false, 0.2999, 2 * 0.1},
      {"step floors toward zero for shorts", kUnits, kReject, -0.2999, {}, {1.0, 0.1}, nullptr, false, -0.2999,
       -(2 * 0.1)},
      {"negative zero step disables stepping", kUnits, kReject, 0.2999, {}, {1.0, -0.0}, nullptr, false, 0.2999,
       0.2999},
      {"below one step", kUnits, kReject, 0.05, {}, {1.0, 0.1}, nullptr, false, 0.05, 0.0},
      {"min_qty within tolerance", kUnits, kReject, 0.9999999999995, {}, {1.0, 0.0, 1.0}, nullptr, false,
       0.9999999999995, 0.9999999999995},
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
      {"overflowing denominator, flatten", kWeight, kFlatten, 1.0, {1e300, 1e10, 1.0}, {}, kDenominator, false, 0,
       0},
      {"zero close", kNotional, kSkip, 1.0, {0.0, 1.0, 1.0}, {}, kDenominator, false, 0, 0},
      {"non-finite equity", kUnits, kReject, 1.0, {100.0, 1.0, kNaN}, {}, kDenominator, false, 0, 0},
      {"positive subnormal denominator passes", kUnits, kReject, 1.0, {5e-324, 1.0, 1.0}, {}, nullptr, false, 1.0,
       1.0},
  };
}

TEST(ResolveDirectTarget, ConvertsQuantisesAndAppliesThePolicy) {
  for (const ResolutionCase& c : resolution_cases()) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_direct_target(c.kind, c.policy, c.target, c.market.close, c.market.contract_size,
                                          c.market.equity, c.constraints.equity_fraction, c.constraints.qty_step,
                                          c.constraints.min_qty, c.constraints.min_notional);
    if (c.error != nullptr) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_STREQ(resolved.error(), c.error);
    } else if (c.invalid) {
      ASSERT_TRUE(resolved.has_value());
      ASSERT_TRUE(std::holds_alternative<InvalidTarget>(*resolved));
      EXPECT_EQ(std::get<InvalidTarget>(*resolved).code, TargetDecisionCode::invalid_target);
    } else {
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      ASSERT_TRUE(std::holds_alternative<ResolvedTarget>(*resolved));
      const ResolvedTarget r = std::get<ResolvedTarget>(*resolved);
      EXPECT_EQ(r.units, c.units);
      EXPECT_EQ(r.quantised_units, c.quantised);
    }
  }
}

TEST(ResolveDirectTarget, StepProductIsTheFloatingPointProduct) {
  auto resolved = resolve_direct_target(kUnits, kReject, 0.29999999999999, 100.0, 1.0, 1.0, 1.0, 0.1, 0.0, 0.0);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double q = quantize_target_delta(c.value, 100.0, 1.0, c.qty_step, c.min_qty, c.min_notional);
    EXPECT_EQ(q, c.expected);
    EXPECT_FALSE(std::signbit(q) && q == 0.0);
  }
}

TEST(TargetDecisionLog, PushKeepsRowsUpToTheLimitAndCountsTheRest) {
  TargetDecisionLog log;
  log.limit = 2;
  push_target_decision(log, 1, 0, TargetDecisionCode::accepted, 1.5, 1.5);
  push_target_decision(log, 1, 1, TargetDecisionCode::stale, -2.0, 0.0);
  push_target_decision(log, 2, 0, TargetDecisionCode::margin, 3.0, 1.5);
  EXPECT_EQ(log.decision_bar, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(log.decision_symbol, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(log.requested_units, (std::vector<double>{1.5, -2.0}));
  EXPECT_EQ(log.accepted_units, (std::vector<double>{1.5, 0.0}));
  EXPECT_EQ(log.rejection_code, (std::vector<std::uint64_t>{0, 4}));
  EXPECT_EQ(log.retained, 2u);
  EXPECT_EQ(log.dropped, 1u);
  EXPECT_EQ(log.decision_count, 0u);  // the runs keep the counters
}

}  // namespace
