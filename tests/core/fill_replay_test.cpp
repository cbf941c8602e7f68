#include "engine/fill_replay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using corvane::domain::domain_error_text;
using corvane::engine::CanonicalTraceFingerprint;
using corvane::engine::CanonicalTraceRow;
using corvane::engine::FillReplayAudit;
using corvane::engine::FillReplayFillRow;
using corvane::engine::FillReplayFundingRow;
using corvane::engine::FillReplayInput;
using corvane::engine::FillReplayPaths;
using corvane::engine::FillReplayResult;
using corvane::engine::FillReplaySummary;
using corvane::engine::FundingPhase;
using corvane::engine::OutputProfile;
using corvane::engine::TraceEventKind;
using corvane::engine::account::AccountCode;
using corvane::engine::account::LiquidationState;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string hex128(std::uint64_t a, std::uint64_t b) {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}

struct MarketSpec {
  std::vector<std::int64_t> timestamps;
  std::vector<std::vector<double>> marks;  // one row per bar
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  double initial_capital;
  double maintenance_ratio;
};

FillReplayInput replay_input(const MarketSpec& market, std::vector<FillReplayFillRow> fills,
                             std::vector<FillReplayFundingRow> funding, FundingPhase phase = FundingPhase::after_fills,
                             OutputProfile profile = OutputProfile::audit, bool invariant_checks = true,
                             double liquidation_fee_rate = 0.0) {
  auto config = corvane::engine::new_fill_replay_account_config(market.contract_sizes, market.leverages, phase,
                                                                 market.initial_capital, market.maintenance_ratio,
                                                                 liquidation_fee_rate);
  EXPECT_TRUE(config.has_value());
  config->invariant_checks = invariant_checks;
  FillReplayInput input{};
  input.timestamps_ns = market.timestamps;
  for (const auto& row : market.marks) input.marks.insert(input.marks.end(), row.begin(), row.end());
  input.n_symbols = market.contract_sizes.size();
  input.fills = std::move(fills);
  input.funding = std::move(funding);
  input.config = std::move(*config);
  input.output_profile = profile;
  return input;
}

// Two symbols, three bars, the reference example of the replay.
MarketSpec two_symbol_market() {
  return MarketSpec{{10, 20, 30}, {{100, 50}, {101, 49}, {99, 51}}, {1, 1}, {10, 10}, 1000, 0.05};
}

// One symbol with the given marks, contract size 1.
MarketSpec one_symbol_market(std::vector<double> marks, double leverage = 10, double capital = 1000,
                             double maintenance_ratio = 0.05) {
  MarketSpec market{{}, {}, {1}, {leverage}, capital, maintenance_ratio};
  for (std::size_t i = 0; i < marks.size(); ++i) {
    market.timestamps.push_back(static_cast<std::int64_t>(100 * (i + 1)));
    market.marks.push_back({marks[i]});
  }
  return market;
}

FillReplayFillRow fill(std::int64_t bar, std::int64_t seq, std::int64_t id, double qty, double price, double fee,
                       std::uint32_t symbol = 0) {
  return FillReplayFillRow{bar, seq, id, qty, price, fee, symbol};
}

FillReplayFundingRow funding(std::int64_t bar, std::int64_t seq, std::int64_t id, double rate,
                             std::uint32_t symbol = 0) {
  return FillReplayFundingRow{bar, seq, id, rate, symbol};
}

const FillReplayAudit& audit_of(const std::expected<FillReplayResult, corvane::domain::DomainError>& result) {
  if (!result) ADD_FAILURE() << domain_error_text(result.error());
  return std::get<FillReplayAudit>(*result);
}

std::vector<TraceEventKind> kinds_of(const std::vector<CanonicalTraceRow>& rows) {
  std::vector<TraceEventKind> kinds;
  for (const auto& row : rows) kinds.push_back(row.event_kind);
  return kinds;
}

std::vector<std::int32_t> reasons_of(const std::vector<CanonicalTraceRow>& rows, TraceEventKind kind) {
  std::vector<std::int32_t> reasons;
  for (const auto& row : rows) {
    if (row.event_kind == kind) reasons.push_back(row.reason_code);
  }
  return reasons;
}

FillReplayInput worked_example_input(OutputProfile profile = OutputProfile::audit) {
  return replay_input(two_symbol_market(), {fill(0, 0, 1, 2, 100, 0.5), fill(1, 0, 2, -3, 101, 0.5)},
                      {funding(1, 0, 7, 0.001)}, FundingPhase::after_fills, profile);
}

void expect_near_all(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-9) << "index " << i;
  }
}

TEST(FillReplay, WorkedExampleReproducesPathsSummaryAndBothFingerprints) {
  const auto result = corvane::engine::run_fill_replay(worked_example_input());
  const FillReplayAudit& audit = audit_of(result);
  using K = TraceEventKind;
  EXPECT_EQ(kinds_of(audit.trace), (std::vector<K>{K::mark, K::fill_applied, K::bar_close, K::mark, K::fill_applied,
                                                    K::funding_applied, K::bar_close, K::mark, K::bar_close}));
  const CanonicalTraceRow& funding_row = audit.trace[5];
  EXPECT_EQ(funding_row.price, 101.0);
  EXPECT_NEAR(funding_row.fee, 0.101, 1e-12);

  const FillReplayPaths& paths = audit.paths;
  expect_near_all(paths.cash, {999.5, 1001.101, 1001.101});
  expect_near_all(paths.equity, {999.5, 1001.101, 1003.101});
  expect_near_all(paths.fees_paid, {0.5, 1, 1});
  expect_near_all(paths.funding_paid, {0, -0.101, -0.101});
  expect_near_all(paths.initial_margin_path, {20, 10.1, 9.9});
  expect_near_all(paths.available_equity_path, {979.5, 991.001, 993.201});
  expect_near_all(paths.positions, {2, 0, -1, 0, -1, 0});
  expect_near_all(paths.average_entries, {100, 0, 101, 0, 101, 0});

  const FillReplaySummary& summary = paths.summary;
  EXPECT_NEAR(summary.total_realized_pnl, 2, 1e-12);
  EXPECT_NEAR(summary.total_fees, 1, 1e-12);
  EXPECT_NEAR(summary.total_funding, -0.101, 1e-12);
  EXPECT_NEAR(summary.maintenance_margin, 4.95, 1e-12);
  EXPECT_EQ(summary.accepted_fill_count, 2u);
  EXPECT_EQ(summary.accepted_funding_count, 1u);
  EXPECT_EQ(hex128(summary.account_fingerprint.lane_a, summary.account_fingerprint.lane_b),
            "f867e0428fdddf4a38a120dbcb223e5f");
  EXPECT_EQ(hex128(summary.trace_fingerprint.lane_a, summary.trace_fingerprint.lane_b),
            "7e48ff172dced03db3a98b8237a4264c");
}

}  // namespace
