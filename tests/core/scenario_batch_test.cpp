/*
 * Tests that turn lists of v2 packages into a batch of score-mode requests over one shared
 * execution template and run them together, one result row per scenario.
 * `new_package_scenario_batch` validates every scenario and builds one request each.
 * `run_package_scenario_batch` executes the requests and fails as a whole if any one fails. The
 * fixtures pair a rally or crash market with three scenarios whose expected figures are traced by
 * hand. The tests cover the order of build checks, exact row figures, agreement with a one-shot
 * `execute_request`, determinism across runs, and the all-or-nothing failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "domain/commands.hpp"
#include "domain/fingerprint.hpp"
#include "execution/request.hpp"
#include "execution/runner.hpp"
#include "execution/scenario_batch.hpp"
#include "execution/template.hpp"
#include "package/v2.hpp"
#include "package_fixtures.hpp"
#include "target_fixtures.hpp"

namespace corvane::execution {
namespace {

using package::PackageLegV2;
using package::PackageV2;
using package::PackageV2ExecutionPolicy;
using package::ResidualRiskPolicy;
using testing::flat_template;
using testing::TargetSettings;
using testing::totals_of;
using Scenario = std::vector<PackageV2>;

using package::testing::v2_leg;
using package::testing::v2_package;

// Fills at the closes; no fees, no slippage, leverage 10, maintenance 1%.
TargetSettings settings() {
  // Only the maintenance ratio is set here; the zero fees and slippage that the hand-traced rows
  // depend on come from the `TargetSettings` defaults.
  TargetSettings s;
  s.maintenance_ratio = 0.01;
  return s;
}

// Symbol 0 rallies 100 -> 110 -> 120 while symbol 1 falls to 40 on the last bar.
std::shared_ptr<const ExecutionTemplate> rally() {
  // Each inner pair holds one bar's closes for symbols 0 and 1. With four bars, bar 3 is the last,
  // so a package placed on bar 3 is refused in the build test.
  return flat_template({{100.0, 50.0}, {100.0, 50.0}, {110.0, 50.0}, {120.0, 40.0}}, settings());
}

// Symbol 0 crashes from 100 to 40 on bar 2.
std::shared_ptr<const ExecutionTemplate> crash() {
  // With the implied starting equity of 10000, a 200-unit long bought at 100 loses 200 * 60 =
  // 12000 when the close drops to 40. That loss exceeds the equity, which is why `wiped_out`
  // expects final equity 0 and liquidated true.
  return flat_template({{100.0, 50.0}, {100.0, 50.0}, {40.0, 50.0}, {40.0, 50.0}}, settings());
}

// Bar 1: buy 2 of symbol 0 of which half fills, hedged by selling twice the fill of symbol 1 (residual
// kept). Bar 2: sell 1 of symbol 0 and buy 3 of symbol 1 below its minimum notional; the sale is unwound.
Scenario hedged() {
  // The hedge's own quantity is zero because `source_filled` derives it from the fill of leg 0.
  // Leg 0 asks for 2 and half fills, giving 1, so the hedge is 1 * -2 = -2 units of symbol 1.
  PackageLegV2 hedge = v2_leg(6, 1, 0.0);
  hedge.quantity_source = package::QuantitySource::source_filled;
  hedge.source_leg = 0;
  hedge.quantity_ratio = -2.0;
  // 3 units at 50 is a notional of 150, below the minimum of 1000, so this leg does not execute.
  // Under the unwind policy of its package, the accompanying sale of symbol 0 is reversed.
  PackageLegV2 small = v2_leg(8, 1, 3.0);
  small.min_notional = 1000.0;
  // The second argument is the command bar. The residual gross of 250 in the expected row is the
  // unfilled unit of symbol 0 at 100 plus this 150 leg. The outstanding 200 equals the final gross
  // of +1 at 120 and -2 at 40.
  return {v2_package(9, 1, {v2_leg(5, 0, 2.0, 0.5), hedge}),
          v2_package(10, 2, {v2_leg(7, 0, -1.0), small}, ResidualRiskPolicy::unwind)};
}

// One package whose only leg is below its minimum quantity: refused, nothing trades.
Scenario refused() {
  // 1 unit is under the minimum quantity of 5, so the package is refused. Its 1 unit at 100 gives
  // the residual gross of 100 in the refused row.
  PackageLegV2 tiny = v2_leg(3, 0, 1.0);
  tiny.min_qty = 5.0;
  return {v2_package(4, 1, {tiny})};
}

// A 200-unit long that the crash wipes out; the package of bar 2 meets the liquidated account.
Scenario wiped_out() { return {v2_package(1, 1, {v2_leg(5, 0, 200.0)}), v2_package(2, 2, {v2_leg(6, 0, -1.0)})}; }

// Turns a build error into an exception carrying its text, so a test that expects a valid batch
// stops at once with the message.
PackageScenarioBatch batch_of(std::shared_ptr<const ExecutionTemplate> base, std::vector<Scenario> scenarios) {
  auto built = new_package_scenario_batch(std::move(base), std::move(scenarios));
  if (!built) throw std::runtime_error(built.error().text);
  return std::move(*built);
}

// Same as `batch_of`, for the run step.
PackageScenarioBatchResult ran(const PackageScenarioBatch& batch) {
  auto result = run_package_scenario_batch(batch);
  if (!result) throw std::runtime_error(result.error().text);
  return std::move(*result);
}

// Every field but the scenario id, for comparing rows of equal scenarios.
bool same_apart_from_id(const PackageScenarioRow& left, const PackageScenarioRow& right) {
  // Compares doubles with exact equality, because the same request must reproduce bit-identical
  // figures and fingerprints. `scenario_id` is left out so that rows from different positions can
  // be compared.
  return left.final_equity == right.final_equity && left.total_fee == right.total_fee &&
         left.total_funding == right.total_funding && left.total_turnover == right.total_turnover &&
         left.fill_count == right.fill_count && left.rejected_count == right.rejected_count &&
         left.package_count == right.package_count && left.accepted_package_count == right.accepted_package_count &&
         left.residual_package_count == right.residual_package_count &&
         left.residual_gross_notional_total == right.residual_gross_notional_total &&
         left.outstanding_residual_gross_notional_total == right.outstanding_residual_gross_notional_total &&
         left.terminal_fingerprint == right.terminal_fingerprint &&
         left.request_fingerprint == right.request_fingerprint && left.liquidated == right.liquidated;
}

// The rally's market under the next-open event contract.
std::shared_ptr<const ExecutionTemplate> next_open_rally() {
  using testing::flat_bar;
  // Same closes as `rally`, built as explicit bars so the template can be fingerprinted directly
  // with a chosen event contract.
  auto market = testing::market_of({{flat_bar(100.0), flat_bar(50.0)},
                                    {flat_bar(100.0), flat_bar(50.0)},
                                    {flat_bar(110.0), flat_bar(50.0)},
                                    {flat_bar(120.0), flat_bar(40.0)}});
  // Two instruments, one entry per symbol in each list. Any error aborts the fixture with its
  // text.
  auto table = new_instrument_table({1.0, 1.0}, {10.0, 10.0}, {0.0, 0.0});
  if (!table) throw std::runtime_error(table.error().text);
  // The window covers bars 0 to 4 of the four-bar market, and the account repeats the 10000
  // capital and 1% maintenance used elsewhere. The next-open contract code is what makes the batch
  // builder refuse this template.
  auto built =
      compute_template_fingerprint(std::move(market), 0, 4, std::move(*table), AccountModel{10000.0, 0.01, 0.0, false},
                                   EventContractCode::event_lifecycle_v3_next_open);
  if (!built) throw std::runtime_error(built.error().text);
  return std::make_shared<const ExecutionTemplate>(std::move(*built));
}

// The cases pin the order of the checks. Emptiness of any scenario is reported before `last_bar`'s
// bar check, even though that scenario comes first. A non-close contract is refused before any
// scenario is examined. Among scenarios, the first failing one decides the message.
TEST(PackageScenarioBatchBuild, ChecksFailInOrderWithTheirMessages) {
  // Both packages share id 4, so the scenario is refused even though they sit on different bars.
  const Scenario repeated_id = {v2_package(4, 1, {v2_leg(1, 0, 1.0)}), v2_package(4, 2, {v2_leg(2, 0, 1.0)})};
  const Scenario last_bar = {v2_package(4, 3, {v2_leg(1, 0, 1.0)})};
  struct Case {
    const char* name;
    std::shared_ptr<const ExecutionTemplate> base;
    std::vector<Scenario> scenarios;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no_scenario", rally(), {}, kScenarioBatchEmpty},
      {"empty_scenario_before_any_request_is_built", rally(), {last_bar, {}}, kScenarioBatchEmpty},
      {"contract_three_template", next_open_rally(), {hedged()}, kPackageV2RouteContract},
      {"first_failing_scenario_wins", rally(), {hedged(), repeated_id, last_bar}, kPackageV2PackageIdRepeated},
      {"command_bar_on_the_last_bar", rally(), {hedged(), last_bar}, kPackageV2CommandBarOutside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = new_package_scenario_batch(c.base, c.scenarios);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text, c.message);
  }
}

// The batch and every request hold the same `shared_ptr`, compared by pointer, so no scenario gets
// its own template. This matches `market_copy_bytes` of 0 in the run test.
TEST(PackageScenarioBatchBuild, EveryScenarioIsAScoreRequestSharingTheTemplate) {
  const auto base = rally();
  const PackageScenarioBatch batch = batch_of(base, {hedged(), refused()});
  EXPECT_EQ(batch.execution_template, base);
  ASSERT_EQ(batch.requests.size(), 2u);
  for (const ExecutionRequest& request : batch.requests) {
    EXPECT_EQ(request.execution_template, base);
    EXPECT_EQ(request.output_profile, OutputProfile::score);
    EXPECT_EQ(workload_kind(request.workload), WorkloadKind::package_market_v2);
  }
}

// Exact figures per scenario. Hedged: +1 of symbol 0 and -2 of symbol 1 from bar 1, the bar 2 sale
// unwound: equity gains 10 + 10 on symbol 0 and 20 on symbol 1; turnover 100 + 100 + 110 + 110.
// Refused: nothing trades; the unexecuted leg is a residual but leaves no open exposure. Wiped out:
// the 200 bought at 100 are liquidated on the crash bar and the bar 2 package is refused.
TEST(PackageScenarioBatchRun, RowsCarryTotalsPackageCountersAndFingerprints) {
  // One hand-traced expected row per scenario, in batch order.
  struct Expected {
    const char* name;
    double final_equity, total_fee, total_funding, total_turnover;
    std::int64_t fill_count, rejected_count;
    std::uint64_t package_count, accepted_package_count, residual_package_count;
    double residual_gross, outstanding_residual_gross;
    bool liquidated;
  };
  struct Case {
    const char* name;
    std::shared_ptr<const ExecutionTemplate> base;
    std::vector<Scenario> scenarios;
    std::vector<Expected> rows;
  };
  // `hedged_again` repeats the first row exactly. `refused_after_a_liquidation` matches the
  // rally's refused row, which shows that a scenario starts from the initial account whatever the
  // earlier scenario did. In `wiped_out` the bar 2 package counts as neither accepted nor
  // residual.
  const std::vector<Case> cases = {
      {"rally",
       rally(),
       {hedged(), refused(), hedged()},
       {{"hedged", 10040.0, 0.0, 0.0, 420.0, 4, 0, 2, 2, 2, 250.0, 200.0, false},
        {"refused", 10000.0, 0.0, 0.0, 0.0, 0, 0, 1, 0, 1, 100.0, 0.0, false},
        {"hedged_again", 10040.0, 0.0, 0.0, 420.0, 4, 0, 2, 2, 2, 250.0, 200.0, false}}},
      {"crash",
       crash(),
       {wiped_out(), refused()},
       {{"wiped_out", 0.0, 0.0, 0.0, 20000.0, 1, 0, 2, 1, 0, 0.0, 0.0, true},
        {"refused_after_a_liquidation", 10000.0, 0.0, 0.0, 0.0, 0, 0, 1, 0, 1, 100.0, 0.0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackageScenarioBatch batch = batch_of(c.base, c.scenarios);
    const PackageScenarioBatchResult result = ran(batch);
    // The whole batch runs on one worker through one native entry call, without copying the
    // market.
    EXPECT_EQ(result.worker_count, 1u);
    EXPECT_EQ(result.native_entry_calls, 1u);
    EXPECT_EQ(result.market_copy_bytes, 0u);
    ASSERT_EQ(result.rows.size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const Expected& e = c.rows[i];
      const PackageScenarioRow& row = result.rows[i];
      SCOPED_TRACE(e.name);
      // Row ids are the scenario's position in the input list, starting at 0.
      EXPECT_EQ(row.scenario_id, i);
      EXPECT_EQ(row.final_equity, e.final_equity);
      EXPECT_EQ(row.total_fee, e.total_fee);
      EXPECT_EQ(row.total_funding, e.total_funding);
      EXPECT_EQ(row.total_turnover, e.total_turnover);
      EXPECT_EQ(row.fill_count, e.fill_count);
      EXPECT_EQ(row.rejected_count, e.rejected_count);
      EXPECT_EQ(row.package_count, e.package_count);
      EXPECT_EQ(row.accepted_package_count, e.accepted_package_count);
      EXPECT_EQ(row.residual_package_count, e.residual_package_count);
      EXPECT_EQ(row.residual_gross_notional_total, e.residual_gross);
      EXPECT_EQ(row.outstanding_residual_gross_notional_total, e.outstanding_residual_gross);
      EXPECT_EQ(row.liquidated, e.liquidated);
      // Each row carries the fingerprint of the request the builder made for that position.
      EXPECT_EQ(row.request_fingerprint, batch.requests[i].fingerprint);
    }
  }
}

// The scenario order is the reverse of the other tests, so that row i must still match a one-shot
// run of scenario i.
TEST(PackageScenarioBatchRun, RowEqualsAOneShotScoreRunOfTheSameRequest) {
  const auto base = rally();
  const PackageScenarioBatchResult result = ran(batch_of(base, {refused(), hedged()}));
  const std::vector<Scenario> scenarios = {refused(), hedged()};
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    SCOPED_TRACE(i);
    auto request = new_package_v2_request(base, OutputProfile::score, scenarios[i]);
    ASSERT_TRUE(request.has_value()) << request.error().text;
    auto one_shot = execute_request(*request);
    ASSERT_TRUE(one_shot.has_value()) << one_shot.error().text;
    const engine::RunTotals& totals = totals_of(one_shot->output);
    // For a package workload the audit variant holds the run report. `std::get` would throw if
    // another alternative were stored.
    const PackageV2RunReport& report = *std::get<std::shared_ptr<const PackageV2RunReport>>(one_shot->workload_audit);
    const PackageScenarioRow& row = result.rows[i];
    EXPECT_EQ(row.final_equity, totals.final_equity);
    EXPECT_EQ(row.total_fee, totals.total_fee);
    EXPECT_EQ(row.total_funding, totals.total_funding);
    EXPECT_EQ(row.total_turnover, totals.total_turnover);
    EXPECT_EQ(row.fill_count, totals.fill_count);
    EXPECT_EQ(row.rejected_count, totals.rejected_count);
    EXPECT_EQ(row.liquidated, totals.liquidated);
    EXPECT_EQ(row.package_count, report.package_count);
    EXPECT_EQ(row.accepted_package_count, report.accepted_package_count);
    EXPECT_EQ(row.residual_package_count, report.residual_package_count);
    EXPECT_EQ(row.residual_gross_notional_total, report.residual_gross_notional_total);
    EXPECT_EQ(row.outstanding_residual_gross_notional_total, report.outstanding_residual_gross_notional_total);
    EXPECT_EQ(row.terminal_fingerprint, one_shot->header.terminal_fingerprint);
    EXPECT_EQ(row.request_fingerprint, request->fingerprint);
  }
}

// The same batch is run twice; identical rows show that a run does not alter the batch it reads.
TEST(PackageScenarioBatchRun, RunningTwiceAndRepeatingAScenarioGiveIdenticalRows) {
  const PackageScenarioBatch batch = batch_of(rally(), {hedged(), refused(), hedged()});
  const PackageScenarioBatchResult first = ran(batch);
  const PackageScenarioBatchResult second = ran(batch);
  ASSERT_EQ(first.rows.size(), 3u);
  ASSERT_EQ(second.rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(second.rows[i].scenario_id, i);
    EXPECT_TRUE(same_apart_from_id(first.rows[i], second.rows[i]));
  }
  // Equal scenarios at different positions give equal rows, while different scenarios differ down
  // to the terminal fingerprint.
  EXPECT_TRUE(same_apart_from_id(first.rows[0], first.rows[2]));
  EXPECT_FALSE(same_apart_from_id(first.rows[0], first.rows[1]));
  EXPECT_NE(first.rows[0].terminal_fingerprint, first.rows[1].terminal_fingerprint);
}

// Each case expects an error and no result rows, even when earlier requests in the batch are
// valid.
TEST(PackageScenarioBatchRun, ARunFailureEndsTheBatchWithoutRows) {
  struct Case {
    const char* name;
    PackageScenarioBatch batch;
    std::string message;
  };
  // A package id outside the group id range passes the workload check and fails when compiled.
  PackageScenarioBatch non_package = batch_of(rally(), {hedged()});
  // A command tape of five zero entries makes a non-package request. It is appended directly to
  // the public requests vector, skipping the builder's checks, so the run itself must detect the
  // wrong workload kind.
  auto tape = domain::new_command_tape(std::vector<std::uint32_t>(5, 0), {});
  ASSERT_TRUE(tape.has_value());
  auto tape_request = build_execution_request(non_package.execution_template, OutputProfile::score,
                                              CommandTapeWorkload{std::move(*tape)});
  ASSERT_TRUE(tape_request.has_value()) << tape_request.error().text;
  non_package.requests.push_back(std::move(*tape_request));
  // The valid hedged scenario comes first; the whole run still fails on the second scenario's
  // negative package id.
  const std::vector<Case> cases = {
      {"compiler_error_in_the_second_scenario", batch_of(rally(), {hedged(), {v2_package(-1, 1, {v2_leg(5, 0, 1.0)})}}),
       package::kPackageV2GroupIdRange},
      {"non_package_request", std::move(non_package), kScenarioBatchNonPackageResult},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_package_scenario_batch(c.batch);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.message);
  }
}

}  // namespace
}  // namespace corvane::execution
