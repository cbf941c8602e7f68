/*
 * Exercises package V2 execution, in which a package of legs runs against a shared account of
 * positions, closes, contract sizes, leverages, fee rates, slippage and equity. Execution yields
 * per-leg rows, order rows, residual rows, transitions and reservation sums. The tests climb from
 * the code parsers and the workload check, through resolving a leg's quantity from an earlier leg
 * and executing one leg, to whole-package decisions under four execution policies and two residual
 * policies. These decisions include unwinds with derived compensation order ids, and the last
 * tests compile a report into typed commands. Most decisions run on the two-symbol Market through
 * inputs_for and decide, and expect_report compares every report field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "domain/commands.hpp"
#include "execution/package/v2_workload.hpp"
#include "package/v2.hpp"

namespace corvane::package {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Compensation order ids start from the lowest int64: the unwind of leg i in package 7 gets
// kTopBit + 7 x 1000000 + i, as the unwind and compiler tests expect.
constexpr std::int64_t kTopBit = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kPackageId = 7;

using Code = PackageV2RejectCode;
using Policy = PackageV2ExecutionPolicy;
using Residual = ResidualRiskPolicy;
using Source = QuantitySource;
using Reason = ResidualReason;
using Kind = PackageV2OrderKind;
using Transitions = std::vector<std::uint8_t>;

// Expected transition lists per package outcome. expect_report takes the entry before the last as
// the final state, and kUnwound and kUnwoundPartly differ only in that entry.
const Transitions kRejected = {0, 2, 12, 13};
const Transitions kCommitted = {0, 1, 3, 4, 6, 10, 13};
const Transitions kNoneFilled = {0, 1, 3, 4, 2, 12, 13};
const Transitions kResidualKept = {0, 1, 3, 4, 5, 7, 11, 13};
const Transitions kUnwound = {0, 1, 3, 4, 5, 7, 8, 9, 10, 13};
const Transitions kUnwoundPartly = {0, 1, 3, 4, 5, 7, 8, 9, 11, 13};

// Two symbols: symbol 0 closes at 100 (contract size 1, leverage 10, fee 0.1%), symbol 1 at 50
// (contract size 2, leverage 5, fee 0.2%); 1% slippage; a flat account of 10000.
struct Market {
  std::vector<double> positions{0.0, 0.0};
  std::vector<double> closes{100.0, 50.0};
  std::vector<double> contract_sizes{1.0, 2.0};
  std::vector<double> leverages{10.0, 5.0};
  std::vector<double> fee_rates{0.001, 0.002};
  double slippage_rate = 0.01;
  double equity = 10000.0;
};

// Stores the package's address in the inputs, so each test keeps its package alive for as long as
// the inputs are used.
PackageV2Inputs inputs_for(const Market& m, const PackageV2& package) {
  return PackageV2Inputs{&package,    m.positions, m.closes,        m.contract_sizes,
                         m.leverages, m.fee_rates, m.slippage_rate, m.equity};
}

Market with_equity(double equity) {
  Market m;
  m.equity = equity;
  return m;
}

// A leg asking its own quantity.
PackageLegV2 own_leg(std::int64_t order_id, std::uint32_t symbol, double qty, double fill_fraction = 1.0) {
  PackageLegV2 leg;
  leg.order_id = order_id;
  leg.signed_qty = qty;
  leg.fill_fraction = fill_fraction;
  leg.symbol_id = symbol;
  // With own, resolution uses signed_qty directly rather than an earlier leg's quantity.
  leg.quantity_source = Source::own;
  return leg;
}

// A leg sized from an earlier leg.
PackageLegV2 hedge_leg(std::int64_t order_id, std::uint32_t symbol, Source source, std::int64_t source_leg,
                       double ratio) {
  // Starts from an own leg of quantity 0. The quantity comes from source_leg's requested or filled
  // size times the ratio, and signed_qty is what the residual reports when resolution fails, as
  // the self-sourced cases show.
  PackageLegV2 leg = own_leg(order_id, symbol, 0.0);
  leg.quantity_source = source;
  leg.source_leg = source_leg;
  leg.quantity_ratio = ratio;
  return leg;
}

// Mutates a copy, leaving the base leg reusable.
PackageLegV2 changed(PackageLegV2 leg, const std::function<void(PackageLegV2&)>& change) {
  change(leg);
  return leg;
}

// Uses command bar 1 and a staleness limit of -1, which turns the stale test off, so staleness
// matters only in tests that set a positive limit.
PackageV2 package_of(std::vector<PackageLegV2> legs, Policy policy, Residual residual = Residual::keep,
                     std::int64_t package_id = kPackageId) {
  PackageV2 package;
  package.legs = std::move(legs);
  package.package_id = package_id;
  package.command_bar = 1;
  package.max_staleness_ns = -1;
  package.execution_policy = policy;
  package.residual_policy = residual;
  return package;
}

// Buy 10 of symbol 0, then sell twice the first leg's fill of symbol 1.
std::vector<PackageLegV2> pair_legs(double first_fill_fraction = 1.0) {
  // The hedge resolves to -2 x leg 0's fill: a full fill of 10 gives -20, and a half fill of 5
  // gives -10.
  return {own_leg(11, 0, 10.0, first_fill_fraction), hedge_leg(12, 1, Source::source_filled, 0, -2.0)};
}

// A failed execution records a test failure and returns an empty report, so the caller's
// expectations fail without reading an absent value.
PackageV2Report decide(const Market& m, const PackageV2& package) {
  auto report = execute_package_v2(inputs_for(m, package));
  if (!report) ADD_FAILURE() << "failed: " << report.error().text;
  return report.value_or(PackageV2Report{});
}

// compensation is the quantity unwound against the leg, which is the negative of its fill when the
// leg is fully unwound.
struct LegExpect {
  double requested;
  double filled;
  double compensation;
  Code code;
  bool accepted;
};

struct ResidualExpect {
  std::uint64_t leg;
  double qty;
  double notional;
  std::uint32_t symbol;
  Reason reason;
};

struct OrderExpect {
  std::int64_t order_id;
  double qty;
  std::uint64_t leg;
  std::uint32_t symbol;
  Kind kind;
};

// expect_report checks created against both the reservation created and the reservation consumed,
// and always expects 0 released.
struct Sums {
  double created;
  double fee;
  double gross;
  double outstanding;
};

// Compares every field of the report with the package and the expected rows, in order. Sizes are
// asserted first, so a short report stops before any out-of-range index. Quantities and sums use
// EXPECT_DOUBLE_EQ because they come from products of prices, rates and fractions.
void expect_report(const PackageV2Report& report, const PackageV2& package, const Transitions& transitions,
                   const std::vector<LegExpect>& legs, const std::vector<ResidualExpect>& residuals,
                   const std::vector<OrderExpect>& orders, const Sums& sums) {
  EXPECT_EQ(report.package_id, package.package_id);
  EXPECT_EQ(report.policy, package.execution_policy);
  EXPECT_EQ(report.transitions, transitions);
  EXPECT_EQ(report.final_state, transitions[transitions.size() - 2]);
  ASSERT_EQ(report.legs.size(), legs.size());
  for (std::size_t i = 0; i < legs.size(); ++i) {
    SCOPED_TRACE("leg " + std::to_string(i));
    EXPECT_EQ(report.legs[i].order_id, package.legs[i].order_id);
    EXPECT_EQ(report.legs[i].symbol_id, package.legs[i].symbol_id);
    EXPECT_DOUBLE_EQ(report.legs[i].requested_qty, legs[i].requested);
    EXPECT_DOUBLE_EQ(report.legs[i].filled_qty, legs[i].filled);
    EXPECT_DOUBLE_EQ(report.legs[i].compensation_qty, legs[i].compensation);
    EXPECT_EQ(report.legs[i].rejection_code, legs[i].code);
    EXPECT_EQ(report.legs[i].accepted, legs[i].accepted);
  }
  ASSERT_EQ(report.residuals.size(), residuals.size());
  for (std::size_t r = 0; r < residuals.size(); ++r) {
    SCOPED_TRACE("residual " + std::to_string(r));
    EXPECT_EQ(report.residuals[r].leg_index, residuals[r].leg);
    EXPECT_DOUBLE_EQ(report.residuals[r].qty, residuals[r].qty);
    EXPECT_DOUBLE_EQ(report.residuals[r].notional, residuals[r].notional);
    EXPECT_EQ(report.residuals[r].symbol_id, residuals[r].symbol);
    EXPECT_EQ(report.residuals[r].reason, residuals[r].reason);
  }
  ASSERT_EQ(report.orders.size(), orders.size());
  for (std::size_t r = 0; r < orders.size(); ++r) {
    SCOPED_TRACE("order " + std::to_string(r));
    EXPECT_EQ(report.orders[r].order_id, orders[r].order_id);
    EXPECT_DOUBLE_EQ(report.orders[r].qty, orders[r].qty);
    EXPECT_EQ(report.orders[r].leg_index, orders[r].leg);
    EXPECT_EQ(report.orders[r].symbol_id, orders[r].symbol);
    EXPECT_EQ(report.orders[r].kind, orders[r].kind);
  }
  EXPECT_DOUBLE_EQ(report.reservation_created, sums.created);
  EXPECT_DOUBLE_EQ(report.reservation_consumed, sums.created);
  EXPECT_EQ(report.reservation_released, 0.0);
  EXPECT_DOUBLE_EQ(report.package_fee, sums.fee);
  EXPECT_DOUBLE_EQ(report.residual_gross_notional, sums.gross);
  EXPECT_DOUBLE_EQ(report.outstanding_residual_gross_notional, sums.outstanding);
}

// ---- code parsers ----------------------------------------------------------------------------

TEST(PackageV2Codes, ParsersReadTheLowByteAndRefuseUnknownCodes) {
  struct Case {
    std::int64_t code;
    bool policy_ok;
    bool residual_ok;
    bool source_ok;
  };
  // Each parser reads the low byte: 256 parses like 0 and 259 like 3, while -1 has low byte 255
  // and fails. Execution policy and quantity source accept 0 to 3, and the residual policy accepts
  // just 0 and 1.
  const std::vector<Case> cases = {
      {0, true, true, true},     {1, true, true, true},    {2, true, false, true},
      {3, true, false, true},    {4, false, false, false}, {255, false, false, false},
      {-1, false, false, false}, {256, true, true, true},  {257 + 2, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto policy = parse_package_v2_execution_policy(c.code);
    const auto residual = parse_residual_risk_policy(c.code);
    const auto source = parse_quantity_source(c.code);
    EXPECT_EQ(policy.has_value(), c.policy_ok);
    EXPECT_EQ(residual.has_value(), c.residual_ok);
    EXPECT_EQ(source.has_value(), c.source_ok);
    if (policy) {
      // A parsed policy's enum value equals the code's low byte, for example 3 for 259.
      EXPECT_EQ(static_cast<std::uint8_t>(*policy), static_cast<std::uint8_t>(c.code));
    }
    if (!policy) {
      EXPECT_EQ(policy.error().text, "unsupported package V2 execution policy");
    }
    if (!residual) {
      EXPECT_EQ(residual.error().text, "unsupported package V2 residual risk policy");
    }
    if (!source) {
      EXPECT_EQ(source.error().text, "unsupported package V2 quantity source");
    }
  }
}

// ---- workload check --------------------------------------------------------------------------

PackageV2 at_bar(std::int64_t package_id, std::uint64_t bar) {
  // A one-leg package at a chosen command bar; the workload cases vary these packages only by id
  // and bar.
  PackageV2 package = package_of({own_leg(1, 0, 1.0)}, Policy::sequential, Residual::keep, package_id);
  package.command_bar = bar;
  return package;
}

TEST(PackageV2Workload, ReportsTheFirstFailureInPackageOrder) {
  struct Case {
    std::string name;
    std::uint64_t bars;
    std::vector<PackageV2> packages;
    std::string message;
  };
  const std::string empty = "native package V2 workload requires bars >= 2 and at least one package";
  const std::string outside = "native package V2 command_bar must leave one following bar for reconciliation";
  const std::string repeated = "native package V2 package IDs must be unique within one tape";
  const std::string same_bar =
      "native package V2 permits one package per bar; same-bar package bundles require a distinct grouped "
      "reservation contract";
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  // With 5 bars, a command bar must lie in 1 to 3: bar 0 and the last bar 4 fail. With 2 bars even
  // bar 1 fails, because no bar follows it. Packages are checked in order, each one's bar before
  // its id and its id before the same-bar rule. So two packages with one id at bar 2 report the
  // repeat, while a repeated id at bar 0 reports the bar.
  const std::vector<Case> cases = {
      {"one bar", 1, {at_bar(1, 1)}, empty},
      {"no package", 5, {}, empty},
      {"two bars leave no command bar", 2, {at_bar(1, 1)}, outside},
      {"command bar 0", 5, {at_bar(1, 0)}, outside},
      {"command bar is the last bar", 5, {at_bar(1, 4)}, outside},
      {"largest command bar", 5, {at_bar(1, largest)}, outside},
      {"repeated package id", 5, {at_bar(1, 1), at_bar(1, 2)}, repeated},
      {"two packages on one bar", 5, {at_bar(1, 2), at_bar(2, 2)}, same_bar},
      {"id tested before the bar is taken", 5, {at_bar(1, 2), at_bar(1, 2)}, repeated},
      {"bar tested before the id", 5, {at_bar(1, 2), at_bar(1, 0)}, outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto workload = execution::validate_package_v2_workload(c.bars, c.packages);
    ASSERT_FALSE(workload.has_value());
    EXPECT_EQ(workload.error().text, c.message);
  }
}

TEST(PackageV2Workload, IndexesPackagesByCommandBarAndCarriesAnEmptyTape) {
  // Packages stay in input order, while package_by_bar has one entry per bar, mapping bar 3 to
  // index 0 and bar 1 to index 1, with -1 elsewhere. The command tape has bars + 1 = 6 zero
  // offsets and no commands.
  const auto workload = execution::validate_package_v2_workload(5, {at_bar(10, 3), at_bar(20, 1)});
  ASSERT_TRUE(workload.has_value()) << workload.error().text;
  ASSERT_EQ(workload->packages.size(), 2u);
  EXPECT_EQ(workload->packages[0].package_id, 10);
  EXPECT_EQ(workload->packages[1].package_id, 20);
  EXPECT_EQ(workload->package_by_bar, (std::vector<std::int64_t>{-1, 1, -1, 0, -1}));
  EXPECT_EQ(workload->tape.offsets, (std::vector<std::uint32_t>(6, 0)));
  EXPECT_TRUE(workload->tape.commands.empty());
}

// ---- quantity resolution ---------------------------------------------------------------------

TEST(PackageV2Quantity, ResolvesOwnAndSourcedQuantitiesOnTheLegGrid) {
  struct Case {
    std::string name;
    PackageLegV2 leg;  // decided as leg 1, after a leg that asked 10 and filled 5
    bool resolved;
    double qty;
  };
  const PackageLegV2 own = own_leg(2, 0, -7.3);
  const auto on_step = [](PackageLegV2 leg, double step) {
    return changed(leg, [step](PackageLegV2& l) { l.qty_step = step; });
  };
  const auto from = [](Source source, std::int64_t source_leg, double ratio) {
    return hedge_leg(2, 1, source, source_leg, ratio);
  };
  // Each leg is resolved as leg 1, after a leg that requested 10 and filled 5. A grid truncates
  // the magnitude to whole steps and keeps the sign: -7.3 on a step of 0.5 is 14 steps, giving
  // -7.0. 0.3 / 0.1 is just under 3 in doubles, yet the tolerance keeps 3 steps, giving 3 x 0.1 =
  // 0.30000000000000004. A negative or infinite step resolves to 0. A non-finite quantity or
  // ratio, or a source that is the leg itself or negative, does not resolve.
  const std::vector<Case> cases = {
      {"own quantity without grid", own, true, -7.3},
      {"own quantity on a grid keeps its sign", on_step(own, 0.5), true, -7.0},
      {"grid tolerance keeps a whole step", on_step(own_leg(2, 0, 0.3), 0.1), true, 0.30000000000000004},
      {"negative grid resolves to 0", on_step(own, -0.5), true, 0.0},
      {"infinite grid resolves to 0", on_step(own, kInf), true, 0.0},
      {"not finite own quantity", own_leg(2, 0, kNaN), false, 0.0},
      {"requested of the source", from(Source::source_requested, 0, -1.0), true, -10.0},
      {"filled of the source", from(Source::source_filled, 0, -1.0), true, -5.0},
      {"second filled source", from(Source::source_filled, 0, 3.0), true, 15.0},
      {"third source reads the fill", from(Source::source_filled_alt, 0, 2.0), true, 10.0},
      {"sourced quantity on a grid", on_step(from(Source::source_requested, 0, 0.33), 1.0), true, 3.0},
      {"source is the leg itself", from(Source::source_filled, 1, 1.0), false, 0.0},
      {"negative source", from(Source::source_filled, -1, 1.0), false, 0.0},
      {"infinite ratio", from(Source::source_filled, 0, kInf), false, 0.0},
  };
  // source_requested reads the 10 requested, while source_filled and source_filled_alt read the 5
  // filled, each times the ratio: -1 gives -10 and -5, 3 gives 15, and 2 gives 10. 0.33 x 10 = 3.3
  // on a step of 1 gives 3.
  const std::vector<double> requested = {10.0, 0.0};
  const std::vector<double> filled = {5.0, 0.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PackageLegV2> legs = {own_leg(1, 0, 10.0, 0.5), c.leg};
    const ResolvedQuantity r = resolve_v2_leg_quantity(legs, 1, requested, filled);
    EXPECT_EQ(r.resolved, c.resolved);
    EXPECT_EQ(r.qty, c.qty);
  }
}

// ---- leg execution ---------------------------------------------------------------------------

TEST(PackageV2Leg, RejectsByTheFirstFailingTest) {
  struct Case {
    std::string name;
    std::function<void(PackageLegV2&)> change;
    double requested;
    Code code;
    double equity = 10000.0;
    double slippage = 0.01;
  };
  const auto none = [](PackageLegV2&) {};
  // Invalid fields, and a requested size at or under 1e-12, give invalid and are tested before
  // staleness, which is tested before min_qty. Stale here means an age of 6 over the limit 5. A
  // sell of 10 fills at 100 x 0.99 = 99, a notional of 990, under 1001. A fraction of 1e-12, or a
  // step of 20 over a size of 10, leaves nothing to fill. With slippage 1 a sell prices at 0 and
  // is invalid. A buy of 10 at 101 needs 1010 / 10 = 101 margin plus a 1.01 fee, so 102 equity
  // fails and 102.01 fits.
  const std::vector<Case> cases = {
      {"not finite own quantity", [](PackageLegV2& l) { l.signed_qty = kNaN; }, 10.0, Code::invalid},
      {"not finite ratio", [](PackageLegV2& l) { l.quantity_ratio = kInf; }, 10.0, Code::invalid},
      {"fraction below 0", [](PackageLegV2& l) { l.fill_fraction = -0.1; }, 10.0, Code::invalid},
      {"fraction above 1", [](PackageLegV2& l) { l.fill_fraction = 1.1; }, 10.0, Code::invalid},
      {"fraction NaN", [](PackageLegV2& l) { l.fill_fraction = kNaN; }, 10.0, Code::invalid},
      {"negative step", [](PackageLegV2& l) { l.qty_step = -1.0; }, 10.0, Code::invalid},
      {"NaN min_qty", [](PackageLegV2& l) { l.min_qty = kNaN; }, 10.0, Code::invalid},
      {"negative min_notional", [](PackageLegV2& l) { l.min_notional = -1.0; }, 10.0, Code::invalid},
      {"request at the tolerance", none, 1e-12, Code::invalid},
      {"request NaN", none, kNaN, Code::invalid},
      {"invalid before stale",
       [](PackageLegV2& l) {
         l.min_qty = -1.0;
         l.source_age_ns = 9;
       },
       10.0, Code::invalid},
      {"stale source", [](PackageLegV2& l) { l.source_age_ns = 6; }, 10.0, Code::stale},
      {"stale before min_qty",
       [](PackageLegV2& l) {
         l.source_age_ns = 6;
         l.min_qty = 11.0;
       },
       10.0, Code::stale},
      {"below min_qty", [](PackageLegV2& l) { l.min_qty = 10.5; }, 10.0, Code::min_qty},
      {"min_qty within tolerance", [](PackageLegV2& l) { l.min_qty = 10.0 + 1e-13; }, 10.0, Code::filled},
      {"below min_notional", [](PackageLegV2& l) { l.min_notional = 1001.0; }, -10.0, Code::min_notional},
      {"fraction at the tolerance", [](PackageLegV2& l) { l.fill_fraction = 1e-12; }, 10.0, Code::nothing_to_fill},
      {"fill below one step", [](PackageLegV2& l) { l.qty_step = 20.0; }, 10.0, Code::nothing_to_fill},
      {"sell at no price", none, -10.0, Code::invalid, 10000.0, 1.0},
      {"margin and fee above equity", none, 10.0, Code::margin, 102.0},
      {"margin and fee fit exactly", none, 10.0, Code::filled, 102.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageV2 package = package_of({changed(own_leg(1, 0, 10.0), c.change)}, Policy::sequential);
    package.max_staleness_ns = 5;
    Market m = with_equity(c.equity);
    m.slippage_rate = c.slippage;
    std::vector<double> positions = m.positions;
    double equity = m.equity;
    // The requested size is passed separately from the leg's own quantity, and the final false
    // keeps the fill fraction in force.
    const auto fill = execute_v2_leg(package.legs[0], positions, equity, inputs_for(m, package), c.requested, false);
    EXPECT_EQ(fill ? Code::filled : fill.error(), c.code);
    // A rejected leg leaves the working positions and equity untouched.
    if (!fill) {
      EXPECT_EQ(positions, m.positions);
      EXPECT_EQ(equity, m.equity);
    }
  }
}

// A limit of -1 switches the stale test off, so a source 99 ns old still fills.
TEST(PackageV2Leg, NegativeStalenessLimitDisablesTheStaleTest) {
  PackageV2 package =
      package_of({changed(own_leg(1, 0, 10.0), [](PackageLegV2& l) { l.source_age_ns = 99; })}, Policy::sequential);
  package.max_staleness_ns = -1;
  const Market m;
  std::vector<double> positions = m.positions;
  double equity = m.equity;
  EXPECT_TRUE(execute_v2_leg(package.legs[0], positions, equity, inputs_for(m, package), 10.0, false).has_value());
}

TEST(PackageV2Leg, FillsAtTheSlippedCloseAndBooksItOnTheWorkingAccount) {
  struct Case {
    std::string name;
    std::uint32_t symbol;
    double fill_fraction;
    double qty_step;
    bool full_fill;
    double requested;
    std::vector<double> positions;
    double filled;
    double reserved;
    double fee;
    std::vector<double> positions_after;
    double equity_after;
  };
  // Buys fill at close x (1 + slippage) and sells at close x (1 - slippage). Reserved is margin
  // plus fee, and equity drops by the slippage cost and the fee.
  const std::vector<Case> cases = {
      // 10 x 101 / 10 margin, 10 x 101 x 0.001 fee; equity loses 10 x 1 of slippage and the fee.
      {"buy", 0, 1.0, 0.0, false, 10.0, {0.0, 0.0}, 10.0, 102.01, 1.01, {10.0, 0.0}, 9988.99},
      // 20 x 49.5 x 2 / 5 margin, 20 x 49.5 x 2 x 0.002 fee; 2 x 0.5 x 20 of slippage.
      {"sell", 1, 1.0, 0.0, false, -20.0, {0.0, 0.0}, -20.0, 399.96, 3.96, {0.0, -20.0}, 9976.04},
      {"fraction then grid", 0, 0.5, 2.0, false, 9.0, {0.0, 0.0}, 4.0, 40.804, 0.404, {4.0, 0.0}, 9995.596},
      {"full fill ignores the fraction", 0, 0.5, 0.0, true, 9.0, {0.0, 0.0}, 9.0, 91.809, 0.909, {9.0, 0.0}, 9990.091},
      // Closing a long frees margin: only the fee is reserved; 10 x 99 x 0.001.
      {"closing sell", 0, 1.0, 0.0, false, -10.0, {10.0, 0.0}, -10.0, 0.99, 0.99, {0.0, 0.0}, 9989.01},
  };
  // In the fraction-then-grid case, 9 x 0.5 = 4.5 truncates to 4 on a step of 2, reserving 40.4 +
  // 0.404 and costing 4 + 0.404 of equity. With full_fill the fraction is skipped and all 9 fill,
  // reserving 90.9 + 0.909. The closing sell costs 10 of slippage plus its 0.99 fee.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageLegV2 leg = own_leg(1, c.symbol, c.requested, c.fill_fraction);
    leg.qty_step = c.qty_step;
    const PackageV2 package = package_of({leg}, Policy::sequential);
    Market m;
    m.positions = c.positions;
    std::vector<double> positions = m.positions;
    double equity = m.equity;
    const auto fill = execute_v2_leg(leg, positions, equity, inputs_for(m, package), c.requested, c.full_fill);
    ASSERT_TRUE(fill.has_value()) << static_cast<int>(fill.error());
    EXPECT_DOUBLE_EQ(fill->filled_qty, c.filled);
    EXPECT_DOUBLE_EQ(fill->reserved, c.reserved);
    EXPECT_DOUBLE_EQ(fill->fee, c.fee);
    EXPECT_EQ(positions, c.positions_after);
    EXPECT_DOUBLE_EQ(equity, c.equity_after);
  }
}

TEST(PackageV2Leg, MarginCountsTheWholeBookAtTheCloses) {
  // A short of 20 on symbol 1 already uses 20 x 50 x 2 / 5 = 400 of the 500.
  PackageLegV2 leg = own_leg(1, 0, 9.0);
  const PackageV2 package = package_of({leg}, Policy::sequential);
  Market m = with_equity(500.0);
  m.positions = {0.0, -20.0};
  m.fee_rates = {0.0, 0.0};
  m.slippage_rate = 0.0;
  // The size comes from the qty passed in, not from the leg's own 9, priced at close 100 with no
  // slippage or fee. A qty of 10 needs 100 more margin and reaches exactly 500; 10.5 needs 105 and
  // fails with margin.
  for (const auto& [qty, fits] : std::vector<std::pair<double, bool>>{{10.0, true}, {10.5, false}}) {
    SCOPED_TRACE(qty);
    std::vector<double> positions = m.positions;
    double equity = m.equity;
    const auto fill = execute_v2_leg(leg, positions, equity, inputs_for(m, package), qty, false);
    EXPECT_EQ(fill.has_value(), fits);
    if (!fits) {
      EXPECT_EQ(fill.error(), Code::margin);
    }
  }
}

// ---- package decisions -----------------------------------------------------------------------

TEST(PackageV2Package, RefusesInvalidSharedAccountInputs) {
  struct Case {
    std::string name;
    std::function<void(Market&)> change;
  };
  // Each case breaks one account input: no symbol, a vector one entry short, zero or infinite
  // equity, negative or NaN slippage, a NaN position, a zero close, an infinite contract size, a
  // zero leverage or a negative fee rate. Each is refused with the same message, so equity must be
  // above zero here.
  const std::vector<Case> cases = {
      {"no symbol", [](Market& m) { m = Market{{}, {}, {}, {}, {}, 0.01, 100.0}; }},
      {"short closes", [](Market& m) { m.closes.pop_back(); }},
      {"short fee rates", [](Market& m) { m.fee_rates.pop_back(); }},
      {"zero equity", [](Market& m) { m.equity = 0.0; }},
      {"infinite equity", [](Market& m) { m.equity = kInf; }},
      {"negative slippage", [](Market& m) { m.slippage_rate = -0.01; }},
      {"NaN slippage", [](Market& m) { m.slippage_rate = kNaN; }},
      {"NaN position", [](Market& m) { m.positions[1] = kNaN; }},
      {"zero close", [](Market& m) { m.closes[1] = 0.0; }},
      {"infinite contract size", [](Market& m) { m.contract_sizes[0] = kInf; }},
      {"zero leverage", [](Market& m) { m.leverages[1] = 0.0; }},
      {"negative fee rate", [](Market& m) { m.fee_rates[0] = -0.001; }},
  };
  const PackageV2 package = package_of(pair_legs(), Policy::sequential);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Market m;
    c.change(m);
    const auto report = execute_package_v2(inputs_for(m, package));
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().text, "package V2 request has invalid shared-account inputs");
  }
  // A package with no legs is refused with the same shared-input message.
  const PackageV2 no_legs = package_of({}, Policy::sequential);
  const auto report = execute_package_v2(inputs_for(Market{}, no_legs));
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().text, "package V2 request has invalid shared-account inputs");
}

TEST(PackageV2Package, RejectsMalformedLegsAndAtomicFractionsAsAWhole) {
  struct Case {
    std::string name;
    std::vector<PackageLegV2> legs;
    Policy policy;
    Code code;
  };
  const auto later = [](std::uint32_t sequence) {
    return [sequence](PackageLegV2& l) { l.venue_sequence = sequence; };
  };
  // These faults reject the package before any leg runs. The result is the rejected transition
  // list, the same code on every leg rather than a sibling code, and zero sums. Symbol 2 does not
  // exist in the two-symbol market, and the venue sequence may not fall from 5 to 4. A malformed
  // leg reports invalid even when its fraction would also break the atomic rule. atomic_bar
  // refuses fractions of 0.99, NaN and 0.5 with atomic_partial.
  const std::vector<Case> cases = {
      {"negative order id", {own_leg(1, 0, 1.0), own_leg(-1, 1, 1.0)}, Policy::sequential, Code::invalid},
      {"unknown symbol", {own_leg(1, 2, 1.0), own_leg(2, 1, 1.0)}, Policy::actual_fill_hedge, Code::invalid},
      {"venue sequence goes back",
       {changed(own_leg(1, 0, 1.0), later(5)), changed(own_leg(2, 1, 1.0), later(4))},
       Policy::best_effort,
       Code::invalid},
      {"malformed before the fraction", {own_leg(1, 2, 1.0, 0.5)}, Policy::atomic_bar, Code::invalid},
      {"atomic fraction 0.99",
       {own_leg(1, 0, 1.0), own_leg(2, 1, 1.0, 0.99)},
       Policy::atomic_bar,
       Code::atomic_partial},
      {"atomic fraction NaN", {own_leg(1, 0, 1.0, kNaN)}, Policy::atomic_bar, Code::atomic_partial},
      {"atomic grid and fraction",
       {changed(own_leg(1, 0, 1.0, 0.5), [](PackageLegV2& l) { l.qty_step = 0.25; })},
       Policy::atomic_bar,
       Code::atomic_partial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackageV2 package = package_of(c.legs, c.policy);
    const PackageV2Report report = decide(Market{}, package);
    std::vector<LegExpect> legs(c.legs.size(), LegExpect{0.0, 0.0, 0.0, c.code, false});
    expect_report(report, package, kRejected, legs, {}, {}, {0.0, 0.0, 0.0, 0.0});
  }
}

TEST(PackageV2Package, RejectedReportNamesTheFailingLegOrEveryLeg) {
  const PackageV2 package =
      package_of({own_leg(1, 0, 1.0), own_leg(2, 1, 1.0), own_leg(3, 0, 1.0)}, Policy::sequential);
  const auto codes = [](const PackageV2Report& report) {
    std::vector<Code> out;
    for (const PackageV2LegRow& row : report.legs) out.push_back(row.rejection_code);
    return out;
  };
  // Given a leg index, that leg carries the code and every other leg gets atomic_sibling; without
  // one, every leg carries the code.
  const PackageV2Report one = reject_package_v2(package, 1, Code::stale);
  EXPECT_EQ(codes(one), (std::vector<Code>{Code::atomic_sibling, Code::stale, Code::atomic_sibling}));
  const PackageV2Report every = reject_package_v2(package, std::nullopt, Code::margin);
  EXPECT_EQ(codes(every), (std::vector<Code>{Code::margin, Code::margin, Code::margin}));
  // A rejected report also has zero quantities, no residual or order rows and zero sums.
  expect_report(every, package, kRejected, std::vector<LegExpect>(3, {0.0, 0.0, 0.0, Code::margin, false}), {}, {},
                {0.0, 0.0, 0.0, 0.0});
}

struct DecisionCase {
  std::string name;
  PackageV2 package;
  Market market;
  Transitions transitions;
  std::vector<LegExpect> legs;
  std::vector<ResidualExpect> residuals;
  std::vector<OrderExpect> orders;
  Sums sums;
};

void run_decisions(const std::vector<DecisionCase>& cases) {
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_report(decide(c.market, c.package), c.package, c.transitions, c.legs, c.residuals, c.orders, c.sums);
  }
}

// Figures of the pair on the default market: the buy reserves 101 + 1.01 and pays 1.01; the hedge
// sells 20 at 49.5, reserving 396 + 3.96 and paying 3.96.
TEST(PackageV2Package, DecidesUnderEachExecutionPolicy) {
  // Order and leg rows shared by the cases where both legs fill in full.
  const OrderExpect buy{11, 10.0, 0, 0, Kind::leg};
  const OrderExpect hedge{12, -20.0, 1, 1, Kind::leg};
  const LegExpect bought{10.0, 10.0, 0.0, Code::filled, true};
  const LegExpect hedged{-20.0, -20.0, 0.0, Code::filled, true};
  std::vector<DecisionCase> cases;
  for (const Policy policy : {Policy::atomic_bar, Policy::sequential, Policy::best_effort, Policy::actual_fill_hedge}) {
    // All four policies commit the pair the same way: 102.01 + 399.96 = 501.97 reserved, 1.01 +
    // 3.96 = 4.97 in fees, and no residual.
    cases.push_back({"every leg filled under policy " + std::to_string(static_cast<int>(policy)),
                     package_of(pair_legs(), policy),
                     Market{},
                     kCommitted,
                     {bought, hedged},
                     {},
                     {buy, hedge},
                     {501.97, 4.97, 0.0, 0.0}});
  }
  // The buy uses 102.01 of 150, leaving 47.99 against the hedge's 399.96. The hedge therefore
  // fails margin and atomic_bar rolls everything back, with the buy getting atomic_sibling.
  cases.push_back({"atomic: a hedge over margin rejects the package",
                   package_of(pair_legs(), Policy::atomic_bar),
                   with_equity(150.0),
                   kRejected,
                   {{0.0, 0.0, 0.0, Code::atomic_sibling, false}, {0.0, 0.0, 0.0, Code::margin, false}},
                   {},
                   {},
                   {0.0, 0.0, 0.0, 0.0}});
  // The hedge names itself as source, so its quantity is unresolved and the atomic package is
  // rejected.
  cases.push_back(
      {"atomic: an unresolved leg rejects the package",
       package_of({own_leg(11, 0, 10.0), hedge_leg(12, 1, Source::source_filled, 1, -2.0)}, Policy::atomic_bar),
       Market{},
       kRejected,
       {{0.0, 0.0, 0.0, Code::atomic_sibling, false}, {0.0, 0.0, 0.0, Code::unresolved_qty, false}},
       {},
       {},
       {0.0, 0.0, 0.0, 0.0}});
  // Sequential keeps the buy and reports the failed hedge as a residual at the close, -20 x 50 x 2
  // = -2000, giving a gross of 2000. The outstanding 1000 matches the buy's 10 x 100 still held.
  cases.push_back({"sequential: a hedge over margin leaves a residual",
                   package_of(pair_legs(), Policy::sequential),
                   with_equity(150.0),
                   kResidualKept,
                   {bought, {-20.0, 0.0, 0.0, Code::margin, false}},
                   {{1, -20.0, -2000.0, 1, Reason::not_executed}},
                   {buy},
                   {102.01, 1.01, 2000.0, 1000.0}});
  // The buy fills 5 of 10, and the hedge asks -2 x 5 = -10. The buy reserves 50.5 + 0.505, and the
  // hedge reserves 10 x 49.5 x 2 / 5 = 198 plus 1.98, 250.985 in all. The unfilled 5 is the
  // residual, 500 gross, and the outstanding 1500 matches the 500 and 1000 of the two filled
  // positions at the closes.
  cases.push_back({"best effort: a partial first leg sizes the hedge by its fill",
                   package_of(pair_legs(0.5), Policy::best_effort),
                   Market{},
                   kResidualKept,
                   {{10.0, 5.0, 0.0, Code::filled, true}, {-10.0, -10.0, 0.0, Code::filled, true}},
                   {{0, 5.0, 500.0, 0, Reason::unfilled_part}},
                   {{11, 5.0, 0, 0, Kind::leg}, {12, -10.0, 1, 1, Kind::leg}},
                   {250.985, 2.485, 500.0, 1500.0}});
  {
    // The hedge of the stale first leg asks -0.0: blocked under the hedge policy, invalid otherwise.
    PackageV2 blocked = package_of({changed(own_leg(11, 0, 10.0), [](PackageLegV2& l) { l.source_age_ns = 6; }),
                                    hedge_leg(12, 1, Source::source_filled, 0, -2.0)},
                                   Policy::actual_fill_hedge);
    // An age of 6 over the limit 5 makes the first leg stale.
    blocked.max_staleness_ns = 5;
    PackageV2 sequential = blocked;
    sequential.execution_policy = Policy::sequential;
    // Both policies report the unexecuted 10 of leg 0 (notional 1000) and a zero row for the
    // hedge. Nothing fills, so there is no reservation or fee.
    const std::vector<ResidualExpect> residuals = {{0, 10.0, 1000.0, 0, Reason::not_executed},
                                                   {1, 0.0, 0.0, 1, Reason::not_executed}};
    cases.push_back({"hedge policy: a stale first leg blocks the rest",
                     blocked,
                     Market{},
                     kNoneFilled,
                     {{10.0, 0.0, 0.0, Code::stale, false}, {0.0, 0.0, 0.0, Code::hedge_blocked, false}},
                     residuals,
                     {},
                     {0.0, 0.0, 1000.0, 0.0}});
    cases.push_back({"sequential: a stale first leg leaves the hedge nothing",
                     sequential,
                     Market{},
                     kNoneFilled,
                     {{10.0, 0.0, 0.0, Code::stale, false}, {0.0, 0.0, 0.0, Code::invalid, false}},
                     residuals,
                     {},
                     {0.0, 0.0, 1000.0, 0.0}});
  }
  {
    // The second leg names itself as its source; its own -3 is reported as the residual.
    std::vector<PackageLegV2> legs = {own_leg(11, 0, 10.0), hedge_leg(12, 1, Source::source_filled, 1, -2.0)};
    legs[1].signed_qty = -3.0;
    // The residual is -3 x 50 x 2 = -300 at symbol 1's close.
    const std::vector<ResidualExpect> residuals = {{1, -3.0, -300.0, 1, Reason::not_executed}};
    cases.push_back({"hedge policy: a self-sourced leg is blocked",
                     package_of(legs, Policy::actual_fill_hedge),
                     Market{},
                     kResidualKept,
                     {bought, {0.0, 0.0, 0.0, Code::hedge_blocked, false}},
                     residuals,
                     {buy},
                     {102.01, 1.01, 300.0, 1000.0}});
    cases.push_back({"sequential: a self-sourced leg is unresolved",
                     package_of(legs, Policy::sequential),
                     Market{},
                     kResidualKept,
                     {bought, {0.0, 0.0, 0.0, Code::unresolved_qty, false}},
                     residuals,
                     {buy},
                     {102.01, 1.01, 300.0, 1000.0}});
  }
  {
    // A request of 1 at fraction 0.5 gives 0.5, two whole steps of 0.25, so it fills 0.5. That
    // needs 0.5 x 101 / 10 = 5.05 margin plus a 0.0505 fee, and the other 0.5 is a residual of 50.
    PackageLegV2 quarter = own_leg(11, 0, 1.0, 0.5);
    quarter.qty_step = 0.25;
    cases.push_back({"sequential: fraction on a grid leaves the rest",
                     package_of({quarter}, Policy::sequential),
                     Market{},
                     kResidualKept,
                     {{1.0, 0.5, 0.0, Code::filled, true}},
                     {{0, 0.5, 50.0, 0, Reason::unfilled_part}},
                     {{11, 0.5, 0, 0, Kind::leg}},
                     {5.1005, 0.0505, 50.0, 50.0}});
  }
  {
    // f is 1 - 1e-13. On a request of 1 the fill is short by 1e-13, within tolerance, so
    // atomic_bar commits. On a request of 100 it is short by about 1e-11, beyond tolerance, so the
    // package is atomic_partial, with the first leg as sibling. The same fraction giving both
    // outcomes shows that the tolerance applies to the quantity shortfall, not to the shortfall
    // relative to the request.
    const double f = 0.9999999999999;
    cases.push_back({"atomic: a fill within tolerance of a small request commits",
                     package_of({own_leg(11, 0, 1.0, f)}, Policy::atomic_bar),
                     Market{},
                     kCommitted,
                     {{1.0, f, 0.0, Code::filled, true}},
                     {},
                     {{11, f, 0, 0, Kind::leg}},
                     {10.1 * f + 0.101 * f, 0.101 * f, 0.0, 0.0}});
    cases.push_back({"atomic: a large request filled 1e-11 short is partial",
                     package_of({own_leg(11, 0, 1.0, f), own_leg(12, 0, 100.0, f)}, Policy::atomic_bar),
                     Market{},
                     kRejected,
                     {{0.0, 0.0, 0.0, Code::atomic_sibling, false}, {0.0, 0.0, 0.0, Code::atomic_partial, false}},
                     {},
                     {},
                     {0.0, 0.0, 0.0, 0.0}});
  }
  {
    const PackageV2 hedge_first = package_of(pair_legs(), Policy::sequential);
    // The fee is still charged on the full 10 traded: 20.6 + 1.01 = 21.61, plus the hedge's
    // 399.96.
    Market m;
    m.positions = {-4.0, 0.0};
    // The buy of 10 turns a short of 4 into a long of 6: 6 x 101 / 10 - 4 x 100 / 10 = 20.6 of margin.
    cases.push_back({"sequential: margin is the increase over the position held",
                     hedge_first,
                     m,
                     kCommitted,
                     {bought, hedged},
                     {},
                     {buy, hedge},
                     {21.61 + 399.96, 4.97, 0.0, 0.0}});
  }
  run_decisions(cases);
}

TEST(PackageV2Package, UnwindsFilledLegsWhenAResidualRemains) {
  // Ids for the unwinds of legs 0 and 1 of package 7: kTopBit + 7 x 1000000 + leg index.
  const std::int64_t unwind_leg0 = kTopBit + 7000000;
  const std::int64_t unwind_leg1 = kTopBit + 7000001;
  // In the first case, the unwind sells back the 10 bought, at 99 with a 0.99 fee: the reservation
  // is 102.01 + 0.99 = 103 and fees are 2.0. The failed hedge stays a residual (gross 2000), the
  // unwind adds a row of -10 at -1000, and nothing stays outstanding. The second case adds the
  // hedge's unwind, 10 x 50.5 x 2 = 1010 with a 2.02 fee, and the sell of 5 at 99 with a 0.495
  // fee. Added to the 250.985 reserved, that makes 253.5, with 5.0 of fees.
  std::vector<DecisionCase> cases;
  cases.push_back({"a hedge over margin is unwound",
                   package_of(pair_legs(), Policy::sequential, Residual::unwind),
                   with_equity(150.0),
                   kUnwound,
                   {{10.0, 10.0, -10.0, Code::filled, true}, {-20.0, 0.0, 0.0, Code::margin, false}},
                   {{1, -20.0, -2000.0, 1, Reason::not_executed}, {0, -10.0, -1000.0, 0, Reason::unwound}},
                   {{11, 10.0, 0, 0, Kind::leg}, {unwind_leg0, -10.0, 0, 0, Kind::unwind}},
                   {103.0, 2.0, 2000.0, 0.0}});
  // The hedge is unwound first (buy 10 at 50.5: fee 2.02, margin freed), then the buy (sell 5 at 99).
  cases.push_back({"a partial fill and its hedge are unwound last leg first",
                   package_of(pair_legs(0.5), Policy::best_effort, Residual::unwind),
                   Market{},
                   kUnwound,
                   {{10.0, 5.0, -5.0, Code::filled, true}, {-10.0, -10.0, 10.0, Code::filled, true}},
                   {{0, 5.0, 500.0, 0, Reason::unfilled_part},
                    {1, 10.0, 1000.0, 1, Reason::unwound},
                    {0, -5.0, -500.0, 0, Reason::unwound}},
                   {{11, 5.0, 0, 0, Kind::leg},
                    {12, -10.0, 1, 1, Kind::leg},
                    {unwind_leg1, 10.0, 1, 1, Kind::unwind},
                    {unwind_leg0, -5.0, 0, 0, Kind::unwind}},
                   {253.5, 5.0, 500.0, 0.0}});
  {
    PackageLegV2 leg = own_leg(11, 0, 10.0, 0.5);
    // The requested 10 meets min_qty 10 and fills 5 at fraction 0.5. The unwind of 5 falls below
    // min_qty, so no unwind order is made, compensation stays 0 and the 500 remains outstanding.
    leg.min_qty = 10.0;
    cases.push_back({"an unwind below min_qty is dropped and the residual stays",
                     package_of({leg}, Policy::sequential, Residual::unwind),
                     Market{},
                     kUnwoundPartly,
                     {{10.0, 5.0, 0.0, Code::filled, true}},
                     {{0, 5.0, 500.0, 0, Reason::unfilled_part}},
                     {{11, 5.0, 0, 0, Kind::leg}},
                     {51.005, 0.505, 500.0, 500.0}});
  }
  {
    // Only the first leg filled; the hedge-blocked ones leave nothing to unwind but their residual rows.
    std::vector<PackageLegV2> legs = pair_legs();
    // Leg 1 sources itself and is hedge_blocked, so the residual reports its own -3 at -300.
    legs[1].source_leg = 1;
    legs[1].signed_qty = -3.0;
    cases.push_back({"the hedge policy unwinds the first leg",
                     package_of(legs, Policy::actual_fill_hedge, Residual::unwind),
                     Market{},
                     kUnwound,
                     {{10.0, 10.0, -10.0, Code::filled, true}, {0.0, 0.0, 0.0, Code::hedge_blocked, false}},
                     {{1, -3.0, -300.0, 1, Reason::not_executed}, {0, -10.0, -1000.0, 0, Reason::unwound}},
                     {{11, 10.0, 0, 0, Kind::leg}, {unwind_leg0, -10.0, 0, 0, Kind::unwind}},
                     {103.0, 2.0, 300.0, 0.0}});
  }
  run_decisions(cases);
}

TEST(PackageV2Package, CompensationIdsFailOnlyWhenAnUnwindFills) {
  struct Case {
    std::string name;
    std::int64_t package_id;
    Residual residual;
    double min_qty;  // of the first leg; 10 keeps its unwind from filling
    std::optional<std::string> message;
  };
  // huge x 1000000 no longer fits in int64, while huge - 1 does. Added to kTopBit, the largest
  // fitting id gives kTopBit + (huge - 1) x 1000000 for leg 0.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 1000000 + 1;
  const std::string range = "package V2 package_id exceeds deterministic compensation ID range";
  const std::string overflow = "package V2 compensation ID overflow";
  // Errors appear only when an unwind is actually ordered: keeping the residual, or an unwind
  // refused by min_qty 10, succeeds even with a negative or huge id. A negative id fails the range
  // check, and a huge one overflows.
  const std::vector<Case> cases = {
      {"negative id unwinding", -3, Residual::unwind, 0.0, range},
      {"huge id unwinding", huge, Residual::unwind, 0.0, overflow},
      {"largest id that fits", huge - 1, Residual::unwind, 0.0, std::nullopt},
      {"huge id keeping the residual", huge, Residual::keep, 0.0, std::nullopt},
      {"huge id whose unwind is refused", huge, Residual::unwind, 10.0, std::nullopt},
      {"negative id keeping the residual", -3, Residual::keep, 0.0, std::nullopt},
  };
  // One buy of 10 that fills 5, so that a residual remains and the unwind sells 5.
  const auto half_filled = [](double min_qty) {
    PackageLegV2 leg = own_leg(11, 0, 10.0, 0.5);
    leg.min_qty = min_qty;
    return std::vector<PackageLegV2>{leg};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackageV2 package = package_of(half_filled(c.min_qty), Policy::sequential, c.residual, c.package_id);
    const auto report = execute_package_v2(inputs_for(Market{}, package));
    EXPECT_EQ(report.has_value(), !c.message.has_value());
    if (!report && c.message) {
      EXPECT_EQ(report.error().text, *c.message);
    }
  }
  const PackageV2 fits = package_of(half_filled(0.0), Policy::sequential, Residual::unwind, huge - 1);
  const PackageV2Report report = decide(Market{}, fits);
  ASSERT_EQ(report.orders.size(), 2u);
  EXPECT_EQ(report.orders[1].order_id, kTopBit + (huge - 1) * 1000000);
}

// ---- command compiler ------------------------------------------------------------------------

TEST(PackageV2Commands, CompilesEveryOrderRowAsAGroupedMarketPlace) {
  const PackageV2 package = package_of(pair_legs(0.5), Policy::best_effort, Residual::unwind);
  const PackageV2Report report = decide(Market{}, package);
  // Commands are appended, so the default entry placed first must stay at index 0, and the four
  // order rows follow from index 1.
  std::vector<domain::TypedCommand> commands = {domain::TypedCommand{}};  // kept in front
  ASSERT_TRUE(compile_package_v2_commands(package, report, commands).has_value());
  ASSERT_EQ(commands.size(), 5u);
  struct Expect {
    std::int64_t handle;
    std::uint32_t symbol;
    domain::OrderSide side;
    double qty;
  };
  using enum domain::OrderSide;
  // Rows come in report order: the two legs, then the unwinds, last leg first. Side comes from the
  // sign, and qty is the magnitude.
  const std::vector<Expect> expected = {
      {11, 0, buy, 5.0}, {12, 1, sell, 10.0}, {kTopBit + 7000001, 1, buy, 10.0}, {kTopBit + 7000000, 0, sell, 5.0}};
  for (std::size_t r = 0; r < expected.size(); ++r) {
    SCOPED_TRACE(r);
    const domain::TypedCommand& c = commands[r + 1];
    EXPECT_EQ(c.action, domain::CommandAction::place);
    EXPECT_EQ(c.symbol_id, expected[r].symbol);
    EXPECT_EQ(c.side, expected[r].side);
    EXPECT_EQ(c.order_type, domain::OrderType::market);
    EXPECT_EQ(c.tif, domain::TimeInForce::gtc);
    EXPECT_EQ(c.activation, domain::OrderActivation::immediate);
    EXPECT_FALSE(c.reduce_only);
    EXPECT_EQ(c.order_handle, expected[r].handle);
    // Every command is grouped under the package id.
    EXPECT_EQ(c.group_handle, kPackageId);
    EXPECT_EQ(c.target_handle, -1);
    EXPECT_EQ(c.parent_handle, -1);
    EXPECT_EQ(c.oco_handle, -1);
    EXPECT_DOUBLE_EQ(c.qty, expected[r].qty);
    EXPECT_EQ(c.price, 0.0);
    EXPECT_EQ(c.trigger_price, 0.0);
    EXPECT_EQ(c.effective_bar, r);
    EXPECT_FALSE(c.expiry.has_value());
  }
}

TEST(PackageV2Commands, RefusesAReportThatDoesNotFitThePackage) {
  struct Case {
    std::string name;
    std::function<void(PackageV2&, PackageV2Report&)> change;
    std::string message;
  };
  const std::string mismatch = "package V2 command compiler result does not match intent";
  const std::string group = "package V2 package_id exceeds canonical group ID range";
  const std::string quantity = "package V2 command has invalid deterministic quantity";
  // The report must match the package's id and policy before anything else is tested, so a
  // mismatch outranks a negative id. A negative id matching on both sides fails the group-id
  // range. A NaN quantity, or one of magnitude 1e-12, fails the quantity check.
  const std::vector<Case> cases = {
      {"another package id", [](PackageV2&, PackageV2Report& r) { r.package_id = 8; }, mismatch},
      {"another policy", [](PackageV2&, PackageV2Report& r) { r.policy = Policy::best_effort; }, mismatch},
      {"mismatch before the id range",
       [](PackageV2& p, PackageV2Report& r) {
         p.package_id = -1;
         r.policy = Policy::atomic_bar;
       },
       mismatch},
      {"negative package id",
       [](PackageV2& p, PackageV2Report& r) {
         p.package_id = -1;
         r.package_id = -1;
       },
       group},
      {"NaN order quantity", [](PackageV2&, PackageV2Report& r) { r.orders[1].qty = kNaN; }, quantity},
      {"order quantity at the tolerance", [](PackageV2&, PackageV2Report& r) { r.orders[0].qty = -1e-12; }, quantity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageV2 package = package_of(pair_legs(), Policy::sequential);
    PackageV2Report report = decide(Market{}, package);
    c.change(package, report);
    std::vector<domain::TypedCommand> commands;
    const auto compiled = compile_package_v2_commands(package, report, commands);
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().text, c.message);
    // A refused compile appends nothing.
    EXPECT_TRUE(commands.empty());
  }
}

TEST(PackageV2Commands, ARejectedPackageCompilesToNothing) {
  const PackageV2 package = package_of(pair_legs(), Policy::atomic_bar);
  // Equity 150 makes atomic_bar reject the pair, so the report has no order rows and compiling
  // succeeds without appending a command.
  const PackageV2Report report = decide(with_equity(150.0), package);
  std::vector<domain::TypedCommand> commands;
  ASSERT_TRUE(compile_package_v2_commands(package, report, commands).has_value());
  EXPECT_TRUE(commands.empty());
}

}  // namespace
}  // namespace corvane::package
