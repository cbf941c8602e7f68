/*
 * Tests the session margin helpers: margin at a bar's close, the per-bar margin cache, the
 * adverse-price and maintenance breach tests, entering liquidation, the pre-command projection,
 * the post-execution snapshot cache and the gross exposure ratio. Sessions come from the fixture
 * helpers, which build markets from bars and step them with commands through step_ok. Observed
 * gathers every session field a read-only call must leave alone, so projections and snapshots are
 * checked for side effects by comparing it before and after.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/margins.hpp"
#include "engine_fixtures.hpp"

namespace corvane::engine {
namespace {

using namespace testing;

// With contract size 2, the notionals are 3 * 100 * 2 = 600 and 5 * 20 * 2 = 200, with the short
// counted by its size. Initial margin is 800 / 4 = 200 and maintenance is 800 * 0.1 = 80.
TEST(MarginAtClose, SumsNotionalOverSymbols) {
  FullSession s = session_over(market_of({{flat_bar(100), flat_bar(20)}}),
                               SessionParams{.contract_size = 2.0, .leverage = 4.0, .maintenance_ratio = 0.1});
  s.positions = {3.0, -5.0};
  const Margins margins = margin_at_close(s, 0);
  EXPECT_DOUBLE_EQ(margins.initial_margin, (600.0 + 200.0) / 4.0);
  EXPECT_DOUBLE_EQ(margins.maintenance_margin, (600.0 + 200.0) * 0.1);
}

// The fixture defaults give leverage 10 and ratio 0.05: 2 at 100 needs maintenance 10, and at 110
// an initial margin of 22. A repeat call on the same bar reuses the cache, and a new bar
// recomputes.
TEST(MarginCache, RecomputesOncePerBar) {
  FullSession s = session_over(one_symbol_market({100, 110}));
  s.positions = {2.0};
  EXPECT_DOUBLE_EQ(cached_maintenance_margin(s, 0), 10.0);
  EXPECT_DOUBLE_EQ(cached_maintenance_margin(s, 0), 10.0);
  EXPECT_EQ(s.margin_recompute_count, 1u);
  EXPECT_DOUBLE_EQ(cached_margins(s, 1).initial_margin, 22.0);
  EXPECT_EQ(s.margin_recompute_count, 2u);
}

// A long is tested at the bar's low and a short at its high. A flat account, or a NaN equity, does
// not breach.
TEST(AdversePriceTest, BreachesOnTheBarsWorstPrice) {
  struct Case {
    std::string name;
    BarSpec bar;
    double position;
    double equity;
    bool breaches;
  };
  // Maintenance ratio 0.5: a long of 10 at a low of 80 needs 400 against equity + (80 - 100) * 10.
  const std::vector<Case> cases{
      {"flat account never breaches", {100, 100, 1, 100}, 0.0, -5.0, false},
      {"long far above the low holds", {100, 100, 95, 100}, 10.0, 1000.0, false},
      {"long breaches at the low", {100, 100, 80, 100}, 10.0, 600.0, true},
      {"exactly equal breaches", {100, 100, 80, 100}, 10.0, 600.0, true},
      {"short breaches at the high", {100, 130, 100, 100}, -10.0, 900.0, true},
      {"short ignores the low", {100, 100, 1, 100}, -10.0, 600.0, false},
      {"NaN equity never breaches", {100, 100, 80, 100}, 10.0, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession s = session_over(one_symbol_bars({c.bar}), SessionParams{.maintenance_ratio = 0.5});
    s.positions = {c.position};
    EXPECT_EQ(breaches_adverse_price(s, 0, c.equity), c.breaches);
  }
}

// A breach needs maintenance above zero and equity at or below it; a NaN in either gives no
// breach.
TEST(MaintenanceTest, BreachesAtOrBelowMaintenance) {
  struct Case {
    std::string name;
    double maintenance;
    double equity;
    bool breaches;
  };
  const std::vector<Case> cases{
      {"no margin", 0.0, -1.0, false},   {"below equity", 10.0, 11.0, false}, {"equal", 10.0, 10.0, true},
      {"above equity", 10.0, 9.0, true}, {"NaN equity", 10.0, kNaN, false},   {"NaN margin", kNaN, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(breaches_maintenance(c.maintenance, c.equity), c.breaches);
  }
}

// Liquidation zeroes equity and positions, clears both caches and advances the position, wallet
// and risk versions but not the fee version. The resting limit order 7 stays live, and the
// adverse-price reason is stored as 1.
TEST(EnterLiquidated, ZeroesTheAccountAndKeepsOrders) {
  FullSession s = session_over(one_symbol_market({100, 101}));
  step_ok(s, 0, {Command{.qty = 2}, Command{.order_type = kLimit, .order_id = 7, .price = 50}});
  cached_margins(s, 0);
  const SessionVersions before = s.versions;

  enter_liquidated(s, 0, kLiquidationAdversePrice);

  EXPECT_TRUE(s.liquidated);
  EXPECT_EQ(s.liquidation_bar, 0);
  EXPECT_EQ(s.liquidation_reason, 1u);
  EXPECT_EQ(s.equity, 0.0);
  EXPECT_EQ(s.positions[0], 0.0);
  EXPECT_FALSE(s.margin_cache.valid);
  EXPECT_FALSE(s.derived_account_cache.has_value());
  EXPECT_EQ(s.versions.position_version, before.position_version + 1);
  EXPECT_EQ(s.versions.wallet_version, before.wallet_version + 1);
  EXPECT_EQ(s.versions.risk_version, before.risk_version + 1);
  EXPECT_EQ(s.versions.fee_version, before.fee_version);
  EXPECT_TRUE(find_live_order(s.arena, 7).has_value());
}

// Everything a projection must leave alone.
struct Observed {
  SessionVersions versions;
  double equity;
  std::vector<double> positions;
  std::uint64_t margin_recompute_count;
  bool margin_cache_valid;
  bool derived_cache;
  std::uint64_t hits;
  std::uint64_t recomputes;
  std::optional<std::uint64_t> last_bar;

  // The defaulted comparison lets one EXPECT_EQ check every observed field.
  friend bool operator==(const Observed&, const Observed&) = default;
};

Observed observe(const FullSession& s) {
  return Observed{s.versions,
                  s.equity,
                  s.positions,
                  s.margin_recompute_count,
                  s.margin_cache.valid,
                  s.derived_account_cache.has_value(),
                  s.derived_account_cache_hits,
                  s.derived_account_recomputes,
                  s.last_bar};
}

// Long 50 at 100 with capital 1000, then the next bar closes at 110: equity is 1000 + 50 * 10 =
// 1500, initial margin 5500 / 10 = 550 and maintenance 5500 * 0.05 = 275.
TEST(PreCommandProjection, ProjectsTheNextBarWithoutSideEffects) {
  struct Case {
    std::string name;
    BarSpec next_bar;
    std::uint8_t funding_flag;
    PreCommandProjection expected;
  };
  // A long of 50 bought at 100 with 1000 of capital, leverage 10, maintenance 0.05.
  const std::vector<Case> cases{
      {"marked and margined", {100, 110, 100, 110, 1000, 0.0}, 0, {1500.0, 0.0, 550.0, 275.0, 0, false}},
      {"funding charged", {100, 110, 100, 110, 1000, 0.01}, 1, {1445.0, 55.0, 550.0, 275.0, 0, false}},
      {"funding ignored without its flag", {100, 110, 100, 110, 1000, 0.01}, 0, {1500.0, 0.0, 550.0, 275.0, 0, false}},
      {"adverse low liquidates with reason 1", {100, 100, 80, 100, 1000, 0.5}, 1, {0.0, 0.0, 0.0, 0.0, 1, true}},
      {"funding pushes below maintenance: reason 2",
       {100, 100, 100, 100, 1000, 0.16},
       1,
       {0.0, 800.0, 0.0, 0.0, 2, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession s = session_over(one_symbol_bars({flat_bar(100), c.next_bar}, {0, c.funding_flag}),
                                 SessionParams{.initial_capital = 1000.0, .use_funding = true});
    step_ok(s, 0, {Command{.qty = 50}});
    ASSERT_EQ(s.positions[0], 50.0);
    const Observed before = observe(s);
    const auto projection = project_pre_command_account(s, 1);
    ASSERT_TRUE(projection);
    EXPECT_DOUBLE_EQ(projection->equity, c.expected.equity);
    EXPECT_DOUBLE_EQ(projection->funding, c.expected.funding);
    EXPECT_DOUBLE_EQ(projection->initial_margin, c.expected.initial_margin);
    EXPECT_DOUBLE_EQ(projection->maintenance_margin, c.expected.maintenance_margin);
    EXPECT_EQ(projection->liquidation_reason, c.expected.liquidation_reason);
    EXPECT_EQ(projection->liquidated, c.expected.liquidated);
    // The projection must leave every observed field unchanged.
    EXPECT_EQ(observe(s), before);

    // Stepping the same bar without commands gives the same numbers.
    const StepOutcome outcome = step_ok(s, 1);
    EXPECT_DOUBLE_EQ(outcome.equity, c.expected.equity);
    EXPECT_DOUBLE_EQ(outcome.funding, c.expected.funding);
    EXPECT_EQ(outcome.liquidation_reason, c.expected.liquidation_reason);
  }
}

// On bar 0 there is no earlier close to mark against, so equity stays at the fixture's capital of
// 10000 despite the open long.
TEST(PreCommandProjection, BarZeroAppliesNoMarkToMarket) {
  FullSession s = session_over(one_symbol_market({100, 120}));
  s.positions = {1.0};
  const auto projection = project_pre_command_account(s, 0);
  ASSERT_TRUE(projection);
  EXPECT_EQ(projection->equity, 10000.0);
}

// After bar 0 only bar 1 can be projected: bar 3 lies past the end of the three-bar market, while
// bars 0 and 2 are off the clock.
TEST(PreCommandProjection, RefusesBarsOffTheClockUnchanged) {
  FullSession s = session_over(one_symbol_market({100, 101, 102}));
  step_ok(s, 0);
  const Observed before = observe(s);
  EXPECT_EQ(error_text(project_pre_command_account(s, 3)), kBarOutsideMarket);
  EXPECT_EQ(error_text(project_pre_command_account(s, 2)), kProjectionClock);
  EXPECT_EQ(error_text(project_pre_command_account(s, 0)), kProjectionClock);
  EXPECT_EQ(observe(s), before);
}

// Once liquidated, the projection reports the stored reason, 3 for close-after-fills, with zero
// equity.
TEST(PreCommandProjection, ReportsTheStoredReasonOnceLiquidated) {
  FullSession s = session_over(one_symbol_market({100, 101, 102}));
  step_ok(s, 0);
  enter_liquidated(s, 0, kLiquidationCloseAfterFills);
  const auto projection = project_pre_command_account(s, 1);
  ASSERT_TRUE(projection);
  EXPECT_EQ(projection->liquidation_reason, 3u);
  EXPECT_TRUE(projection->liquidated);
  EXPECT_EQ(projection->equity, 0.0);
}

// The step on bar 0 computes the derived account once, and the snapshot for that bar hits the
// cache. The long of 10 at 100 needs 100 of initial margin, leaving 9900 available.
TEST(PostExecutionSnapshot, CountsOneRecomputeThenHits) {
  FullSession s = session_over(one_symbol_market({100, 101}));
  EXPECT_EQ(error_text(post_execution_account_snapshot(s, 0)), kSnapshotClock);
  const StepOutcome outcome = step_ok(s, 0, {Command{.qty = 10}});
  EXPECT_EQ(s.derived_account_recomputes, 1u);
  const auto snapshot = post_execution_account_snapshot(s, 0);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(s.derived_account_cache_hits, 1u);
  EXPECT_EQ(s.derived_account_recomputes, 1u);
  EXPECT_EQ(snapshot->equity, outcome.equity);
  EXPECT_DOUBLE_EQ(snapshot->initial_margin, 100.0);
  EXPECT_DOUBLE_EQ(snapshot->available_equity, 10000.0 - 100.0);
  EXPECT_EQ(snapshot->versions, s.versions);
  EXPECT_EQ(error_text(post_execution_account_snapshot(s, 1)), kSnapshotClock);

  // Any version change, here the fee version, invalidates the cached account, so the next snapshot
  // recomputes.
  ++s.versions.fee_version;
  ASSERT_TRUE(post_execution_account_snapshot(s, 0));
  EXPECT_EQ(s.derived_account_recomputes, 2u);
}

// The short of 3 at 100 with contract size 2 has notional 600, and 600 / 1200 = 0.5. Zero or
// negative equity gives 0, and a NaN equity comes back as NaN.
TEST(GrossExposureRatio, DividesNotionalByPositiveEquity) {
  FullSession s = session_over(one_symbol_market({100}), SessionParams{.contract_size = 2.0});
  s.positions = {-3.0};
  EXPECT_DOUBLE_EQ(gross_exposure_ratio(s, 0, 1200.0), 0.5);
  EXPECT_EQ(gross_exposure_ratio(s, 0, 0.0), 0.0);
  EXPECT_EQ(gross_exposure_ratio(s, 0, -5.0), 0.0);
  EXPECT_TRUE(std::isnan(gross_exposure_ratio(s, 0, kNaN)));
}

}  // namespace
}  // namespace corvane::engine
