/*
 * Exercises package_transaction_preflight, which first screens every leg of a package for
 * validity, staleness, minimum quantity and minimum notional. It then admits legs against equity
 * under one of four policies and reports per-leg acceptance and codes, a transition list, a final
 * state and summed margin, fee and notional. Each test builds legs from one clean buy through leg
 * and changed and runs them through decide with package id 77. Admission cases check every result
 * field plus package_preflight_invariants_hold at tolerance 1e-12. The policy parser and the
 * reject-code names are checked at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "package/preflight.hpp"

namespace corvane::package {
namespace {

// Non-finite values that probe the finiteness checks on equity, leg fields and result sums.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Code = PackageRejectCode;
using Policy = PackagePolicy;
using Transitions = std::vector<std::uint8_t>;

// Expected transition lists, each compared whole in expect_admission. The partial list with one
// extra step is what primary_gated produces when only some legs are admitted. kNoneAdmitted serves
// both an atomic rollback and a sequential package where no leg fits.
const Transitions kAllAdmitted = {0, 1, 3, 4, 5, 9};
const Transitions kSomeAdmitted = {0, 1, 3, 4, 6, 9};
const Transitions kSomeAdmittedGated = {0, 1, 3, 4, 6, 7, 9};
const Transitions kNoneAdmitted = {0, 2, 8};

// A clean buy of one unit at price 1 that needs `margin` and pays no fee.
PackageLeg leg(double margin, std::int64_t order_id = 1) {
  PackageLeg l;
  l.order_id = order_id;
  l.signed_qty = 1.0;
  l.price = 1.0;
  l.initial_margin = margin;
  l.contract_size = 1.0;
  return l;
}

// Takes the leg by value and mutates the copy, so a base leg built once can seed many cases
// without being altered.
PackageLeg changed(PackageLeg l, const std::function<void(PackageLeg&)>& change) {
  change(l);
  return l;
}

// Age 1 ns is already stale under the limit 0 that decide uses by default. Every other field stays
// clean, so staleness is the leg's one fault.
PackageLeg stale_leg(double margin) {
  return changed(leg(margin), [](PackageLeg& l) { l.source_age_ns = 1; });
}

// Zero quantity is screened as invalid_leg, which outranks staleness and the size limits.
PackageLeg invalid_leg() {
  return changed(leg(1.0), [](PackageLeg& l) { l.signed_qty = 0.0; });
}

// Runs the preflight with package id 77, which expect_admission checks on every result. A refusal
// records a test failure and yields a default result, so the remaining expectations fail instead
// of reading an absent value. The default staleness limit 0 makes any positive source age stale.
PackagePreflightResult decide(const std::vector<PackageLeg>& legs, Policy policy, double equity,
                              std::int64_t max_staleness_ns = 0) {
  auto result = package_transaction_preflight(77, legs, policy, max_staleness_ns, equity);
  if (!result) ADD_FAILURE() << "refused: " << result.error().text;
  return result.value_or(PackagePreflightResult{});
}

// Bad equity or an empty package refuses the whole call with kPackageInputsInvalid instead of
// producing per-leg codes. Even -1e-300 counts as negative, and the empty list is refused although
// its equity of 100 would be usable.
TEST(PackagePreflight, RefusesAnEmptyPackageOrUnusableEquity) {
  const std::vector<std::pair<std::string, double>> equities = {
      {"nan", kNaN}, {"infinite", kInf}, {"negative", -1.0}, {"tiny negative", -1e-300}};
  for (const auto& [name, equity] : equities) {
    SCOPED_TRACE(name);
    const auto result =
        package_transaction_preflight(1, std::vector<PackageLeg>{leg(1.0)}, Policy::sequential, 0, equity);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, kPackageInputsInvalid);
  }
  const auto empty = package_transaction_preflight(1, {}, Policy::sequential, 0, 100.0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, kPackageInputsInvalid);
}

// -0.0 compares equal to 0, so it passes the non-negative equity test. A leg needing zero margin
// then fits exactly into zero equity, and the package reaches kAllLegsAdmittedState.
TEST(PackagePreflight, AcceptsNegativeZeroEquity) {
  const PackagePreflightResult result = decide({leg(0.0)}, Policy::atomic_bar_simulation, -0.0);
  EXPECT_EQ(result.accepted, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(result.final_state, kAllLegsAdmittedState);
}

// One screening case: a mutation of the clean leg, the staleness limit to apply and the single
// code expected.
struct LegCase {
  std::string name;
  std::function<void(PackageLeg&)> change;
  std::int64_t max_staleness_ns;
  Code want;
};

// The table pins the screening order, with one code per leg: invalid_leg before stale_market
// before min_qty before min_notional, so a leg with several faults reports the first. Limits
// compare with an absolute tolerance near 1e-12: a minimum 5e-13 above the size passes and 2e-12
// above fails. A -0.0 margin passes as non-negative, while a -0.0 quantity is invalid just like 0.
TEST(PackagePreflight, ScreensEachLegWithTheFirstCodeThatApplies) {
  const std::vector<LegCase> cases = {
      {"clean leg", [](PackageLeg&) {}, 0, Code::accepted},
      {"nan quantity", [](PackageLeg& l) { l.signed_qty = kNaN; }, 0, Code::invalid_leg},
      {"zero quantity", [](PackageLeg& l) { l.signed_qty = 0.0; }, 0, Code::invalid_leg},
      {"negative zero quantity", [](PackageLeg& l) { l.signed_qty = -0.0; }, 0, Code::invalid_leg},
      {"infinite price", [](PackageLeg& l) { l.price = kInf; }, 0, Code::invalid_leg},
      {"zero price", [](PackageLeg& l) { l.price = 0.0; }, 0, Code::invalid_leg},
      {"nan margin", [](PackageLeg& l) { l.initial_margin = kNaN; }, 0, Code::invalid_leg},
      {"negative margin", [](PackageLeg& l) { l.initial_margin = -1.0; }, 0, Code::invalid_leg},
      {"negative zero margin", [](PackageLeg& l) { l.initial_margin = -0.0; }, 0, Code::accepted},
      {"negative fee rate", [](PackageLeg& l) { l.fee_rate = -0.1; }, 0, Code::invalid_leg},
      {"infinite fee rate", [](PackageLeg& l) { l.fee_rate = kInf; }, 0, Code::invalid_leg},
      {"negative min qty", [](PackageLeg& l) { l.min_qty = -1.0; }, 0, Code::invalid_leg},
      {"nan min notional", [](PackageLeg& l) { l.min_notional = kNaN; }, 0, Code::invalid_leg},
      {"negative min notional", [](PackageLeg& l) { l.min_notional = -1.0; }, 0, Code::invalid_leg},
      {"zero contract size", [](PackageLeg& l) { l.contract_size = 0.0; }, 0, Code::invalid_leg},
      {"invalid before stale",
       [](PackageLeg& l) {
         l.price = -1.0;
         l.source_age_ns = 5;
       },
       0, Code::invalid_leg},
      {"positive age is stale at limit 0", [](PackageLeg& l) { l.source_age_ns = 1; }, 0, Code::stale_market},
      {"age at the limit is fresh", [](PackageLeg& l) { l.source_age_ns = 500; }, 500, Code::accepted},
      {"age above the limit is stale", [](PackageLeg& l) { l.source_age_ns = 501; }, 500, Code::stale_market},
      {"negative limit disables staleness", [](PackageLeg& l) { l.source_age_ns = 1'000'000'000; }, -1, Code::accepted},
      {"stale before min qty",
       [](PackageLeg& l) {
         l.source_age_ns = 1;
         l.min_qty = 5.0;
       },
       0, Code::stale_market},
      {"min qty within tolerance", [](PackageLeg& l) { l.min_qty = 1.0 + 5e-13; }, 0, Code::accepted},
      {"min qty beyond tolerance", [](PackageLeg& l) { l.min_qty = 1.0 + 2e-12; }, 0, Code::min_qty},
      {"min qty measures a sell by its size",
       [](PackageLeg& l) {
         // Quantity is compared by magnitude, so the sell of 2 meets a minimum of 2.
         l.signed_qty = -2.0;
         l.min_qty = 2.0;
       },
       0, Code::accepted},
      {"min qty before min notional",
       [](PackageLeg& l) {
         l.min_qty = 3.0;
         l.min_notional = 1e9;
       },
       0, Code::min_qty},
      {"min notional counts price and contract size",
       [](PackageLeg& l) {
         // Notional is |qty| x price x contract size = 1 x 10 x 0.5 = 5, so a minimum 5e-13 above
         // it is still within tolerance.
         l.price = 10.0;
         l.contract_size = 0.5;
         l.min_notional = 5.0 + 5e-13;
       },
       0, Code::accepted},
      {"min notional beyond tolerance",
       [](PackageLeg& l) {
         l.price = 10.0;
         l.contract_size = 0.5;
         l.min_notional = 5.0 + 2e-12;
       },
       0, Code::min_notional},
  };
  for (const LegCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Equity 1e9 keeps margin from ever rejecting, so the full preflight must give the same single
    // code as the standalone screen.
    const std::vector<PackageLeg> legs = {changed(leg(1.0), c.change)};
    EXPECT_EQ(package_leg_reject_codes(legs, c.max_staleness_ns), std::vector<Code>{c.want});
    EXPECT_EQ(decide(legs, Policy::sequential, 1e9, c.max_staleness_ns).rejection_code, std::vector<Code>{c.want});
  }
}

struct AdmissionCase {
  std::string name;
  std::vector<PackageLeg> legs;
  Policy policy;
  double equity;
  std::vector<std::uint8_t> want_accepted;
  std::vector<Code> want_codes;
  Transitions want_transitions;
  std::uint8_t want_final_state;
};

// Runs each admission case and checks every field, including that the policy and package id are
// echoed back. It then confirms that the result satisfies the invariant checker at tolerance
// 1e-12.
void expect_admission(const std::vector<AdmissionCase>& cases) {
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PackagePreflightResult result = decide(c.legs, c.policy, c.equity);
    EXPECT_EQ(result.accepted, c.want_accepted);
    EXPECT_EQ(result.rejection_code, c.want_codes);
    EXPECT_EQ(result.transitions, c.want_transitions);
    EXPECT_EQ(result.final_state, c.want_final_state);
    EXPECT_EQ(result.policy, c.policy);
    EXPECT_EQ(result.package_id, 77u);
    EXPECT_TRUE(package_preflight_invariants_hold(result, 1e-12));
  }
}

// Atomic admission sums the whole package against equity. 0.5 + 0.500000000001 exceeds 1 by 1e-12
// and still fits, while 0.500000000002 does not, and every leg gets atomic_rollback. A 1% fee adds
// 1 x 1 x 1 x 0.01 = 0.01, pushing 1.0 to 1.01. When one leg fails screening, the passing legs get
// sibling_preflight_rejected; when every leg fails, each keeps its own code.
TEST(PackagePreflight, AtomicPolicyAdmitsEveryLegOrNone) {
  const Policy p = Policy::atomic_bar_simulation;
  expect_admission({
      {"requirement at the equity plus tolerance fits",
       {leg(0.5), leg(0.500000000001)},
       p,
       1.0,
       {1, 1},
       {Code::accepted, Code::accepted},
       kAllAdmitted,
       kAllLegsAdmittedState},
      {"requirement beyond the tolerance rolls every leg back",
       {leg(0.5), leg(0.500000000002)},
       p,
       1.0,
       {0, 0},
       {Code::atomic_rollback, Code::atomic_rollback},
       kNoneAdmitted,
       kNoLegAdmittedState},
      {"fees count",
       {leg(0.5), changed(leg(0.5), [](PackageLeg& l) { l.fee_rate = 0.01; })},
       p,
       1.0,
       {0, 0},
       {Code::atomic_rollback, Code::atomic_rollback},
       kNoneAdmitted,
       kNoLegAdmittedState},
      {"one failing leg rejects its siblings",
       {leg(0.1), invalid_leg(), leg(0.1)},
       p,
       100.0,
       {0, 0, 0},
       {Code::sibling_preflight_rejected, Code::invalid_leg, Code::sibling_preflight_rejected},
       kNoneAdmitted,
       kNoLegAdmittedState},
      {"every leg failing keeps its own code",
       {stale_leg(0.1), invalid_leg()},
       p,
       100.0,
       {0, 0},
       {Code::stale_market, Code::invalid_leg},
       kNoneAdmitted,
       kNoLegAdmittedState},
  });
}

// Sequential admission walks the legs in order against the equity left. With 100, the leg of 60
// fits and leaves 40; the leg of 50 does not fit and gets post_cost_margin; the leg of 30 still
// fits the 40. The alias and primary_gated behave the same here, except for the partial transition
// list and, when nothing fits, the second leg's code.
TEST(PackagePreflight, SequentialPoliciesReserveLegsInOrderWhileTheyFit) {
  for (const Policy p : {Policy::sequential, Policy::sequential_alias, Policy::primary_gated}) {
    SCOPED_TRACE(static_cast<int>(p));
    const Transitions partial = p == Policy::primary_gated ? kSomeAdmittedGated : kSomeAdmitted;
    // Under primary_gated, a first leg that is not admitted turns the second leg's code into
    // primary_rejected.
    const Code second_when_nothing_fits = p == Policy::primary_gated ? Code::primary_rejected : Code::post_cost_margin;
    expect_admission({
        {"a leg that does not fit is skipped, later ones still tried",
         {leg(60.0), leg(50.0), leg(30.0)},
         p,
         100.0,
         {1, 0, 1},
         {Code::accepted, Code::post_cost_margin, Code::accepted},
         partial,
         kSomeLegsAdmittedState},
        {"an ineligible leg keeps its code",
         {leg(60.0), invalid_leg(), leg(30.0)},
         p,
         100.0,
         {1, 0, 1},
         {Code::accepted, Code::invalid_leg, Code::accepted},
         partial,
         kSomeLegsAdmittedState},
        {"remaining equity within tolerance",
         {leg(0.5), leg(0.500000000001)},
         p,
         1.0,
         {1, 1},
         {Code::accepted, Code::accepted},
         kAllAdmitted,
         kAllLegsAdmittedState},
        {"nothing fits",
         {leg(2.0), leg(3.0)},
         p,
         1.0,
         {0, 0},
         {Code::post_cost_margin, second_when_nothing_fits},
         kNoneAdmitted,
         kNoLegAdmittedState},
    });
  }
}

// When the first leg is not admitted, for any reason, every other leg gets primary_rejected,
// replacing even its own invalid_leg. The gate needs a sibling: a lone stale leg reports
// stale_market. An admitted first leg leaves the later legs to the ordinary sequential test.
TEST(PackagePreflight, PrimaryGatedPolicyRefusesEveryOtherLegWhenTheFirstIsNotAdmitted) {
  const Policy p = Policy::primary_gated;
  expect_admission({
      {"a stale first leg overrides every other code",
       {stale_leg(1.0), leg(1.0), invalid_leg()},
       p,
       100.0,
       {0, 0, 0},
       {Code::stale_market, Code::primary_rejected, Code::primary_rejected},
       kNoneAdmitted,
       kNoLegAdmittedState},
      {"a first leg that does not fit",
       {leg(200.0), leg(1.0)},
       p,
       100.0,
       {0, 0},
       {Code::post_cost_margin, Code::primary_rejected},
       kNoneAdmitted,
       kNoLegAdmittedState},
      {"a single leg is not gated",
       {stale_leg(1.0)},
       p,
       100.0,
       {0},
       {Code::stale_market},
       kNoneAdmitted,
       kNoLegAdmittedState},
      {"an admitted first leg gates nothing",
       {leg(1.0), leg(200.0)},
       p,
       100.0,
       {1, 0},
       {Code::accepted, Code::post_cost_margin},
       kSomeAdmittedGated,
       kSomeLegsAdmittedState},
  });
  // The same stale first leg under the plain sequential policy leaves the others standing.
  const PackagePreflightResult plain = decide({stale_leg(1.0), leg(1.0)}, Policy::sequential, 100.0);
  EXPECT_EQ(plain.accepted, (std::vector<std::uint8_t>{0, 1}));
}

// Only admitted legs count, so the leg needing 1000 margin is skipped. Reserved margin is 5 + 4 =
// 9 and released margin equals it, and fees are 15 + 15 = 30. Residual notional sums signed qty x
// price x contract size: 2 x 10 x 3 = 60 for the buy and -3 x 5 x 2 = -30 for the sell.
TEST(PackagePreflight, SumsTheMarginFeeAndSignedNotionalOfAdmittedLegs) {
  const PackageLeg buy = changed(leg(5.0), [](PackageLeg& l) {
    l.signed_qty = 2.0;
    l.price = 10.0;
    l.contract_size = 3.0;
    l.fee_rate = 0.25;  // fee 2 x 10 x 3 x 0.25 = 15
  });
  const PackageLeg sell = changed(leg(4.0), [](PackageLeg& l) {
    l.signed_qty = -3.0;
    l.price = 5.0;
    l.contract_size = 2.0;
    l.fee_rate = 0.5;  // fee 15
  });
  const PackageLeg too_big = leg(1000.0);
  // The buy uses 5 of the 100, too_big is refused, and the sell's 4 fits the 95 left.
  const PackagePreflightResult result = decide({buy, too_big, sell}, Policy::sequential, 100.0);
  EXPECT_EQ(result.accepted, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(result.reserved_margin, 9.0);
  EXPECT_EQ(result.released_margin, 9.0);
  EXPECT_EQ(result.package_fee, 30.0);
  EXPECT_EQ(result.residual_notional, 60.0 - 30.0);
}

// With no leg admitted, the margin sums come out +0.0 while the fee and residual notional sums
// come out -0.0. The signbit checks pin these exact zeros.
TEST(PackagePreflight, SumsOfAnEmptyAdmissionKeepTheirZeroSigns) {
  const PackagePreflightResult result = decide({invalid_leg()}, Policy::sequential, 100.0);
  EXPECT_EQ(result.reserved_margin, 0.0);
  EXPECT_FALSE(std::signbit(result.reserved_margin));
  EXPECT_FALSE(std::signbit(result.released_margin));
  EXPECT_TRUE(std::signbit(result.package_fee));
  EXPECT_TRUE(std::signbit(result.residual_notional));
}

// A leg with -0.0 margin is admitted, and the reserved total comes out +0.0 rather than -0.0.
TEST(PackagePreflight, ANegativeZeroMarginReservesPositiveZero) {
  const PackagePreflightResult result = decide({leg(-0.0)}, Policy::sequential, 1.0);
  EXPECT_EQ(result.accepted, (std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(std::signbit(result.reserved_margin));
}

struct InvariantCase {
  std::string name;
  std::function<void(PackagePreflightResult&)> change;
  bool want;
};

// Each case starts from a valid atomic result with both legs admitted (margin 1 + 2 = 3 of 10) and
// breaks one field. Under atomic, a refusal final state alongside accepted legs fails, while the
// same pairing passes under sequential. Released margin must match reserved within the tolerance,
// so 5e-13 passes and 2e-12 fails. A non-finite sum fails.
TEST(PackagePreflight, InvariantsCheckAtomicRefusalMarginBalanceAndFiniteSums) {
  const std::vector<InvariantCase> cases = {
      {"clean result", [](PackagePreflightResult&) {}, true},
      {"a refused atomic package with an admitted leg",
       [](PackagePreflightResult& r) { r.final_state = kNoLegAdmittedState; }, false},
      {"the refusal state with an admitted leg", [](PackagePreflightResult& r) { r.final_state = 2; }, false},
      {"a refused sequential package with an admitted leg",
       [](PackagePreflightResult& r) {
         r.policy = Policy::sequential;
         r.final_state = kNoLegAdmittedState;
       },
       true},
      {"a refused atomic package without admitted legs",
       [](PackagePreflightResult& r) {
         r.final_state = kNoLegAdmittedState;
         r.accepted = {0, 0};
       },
       true},
      {"released margin within tolerance", [](PackagePreflightResult& r) { r.released_margin += 5e-13; }, true},
      {"released margin beyond tolerance", [](PackagePreflightResult& r) { r.released_margin += 2e-12; }, false},
      {"nan reserved margin", [](PackagePreflightResult& r) { r.reserved_margin = kNaN; }, false},
      {"infinite fee", [](PackagePreflightResult& r) { r.package_fee = kInf; }, false},
      {"nan residual notional", [](PackagePreflightResult& r) { r.residual_notional = kNaN; }, false},
  };
  for (const InvariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    PackagePreflightResult result = decide({leg(1.0), leg(2.0)}, Policy::atomic_bar_simulation, 10.0);
    c.change(result);
    EXPECT_EQ(package_preflight_invariants_hold(result, 1e-12), c.want);
  }
}

// Codes 0 to 3 parse to the policy whose enum value equals the code; 4, 9 and 255 are refused with
// kPackagePolicyUnsupported.
TEST(PackagePreflight, ParsesOnlyTheFourPackagePolicies) {
  for (std::uint8_t code = 0; code < 4; ++code) {
    const auto policy = parse_package_policy(code);
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*policy), code);
  }
  for (const std::uint8_t code : {std::uint8_t{4}, std::uint8_t{9}, std::uint8_t{255}}) {
    const auto policy = parse_package_policy(code);
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error().text, kPackagePolicyUnsupported);
  }
}

// Reject codes are numbered 0 to 8 in the order of this list, and each name is compared as a C
// string.
TEST(PackagePreflight, NamesEveryRejectCode) {
  const std::vector<const char*> names = {
      "ACCEPTED",        "INVALID_LEG",      "STALE_MARKET",    "MIN_QTY",
      "MIN_NOTIONAL",    "POST_COST_MARGIN", "ATOMIC_ROLLBACK", "SIBLING_PREFLIGHT_REJECTED",
      "PRIMARY_REJECTED"};
  for (std::size_t code = 0; code < names.size(); ++code) {
    EXPECT_STREQ(package_reject_code_name(static_cast<Code>(code)), names[code]);
  }
}

}  // namespace
}  // namespace corvane::package
