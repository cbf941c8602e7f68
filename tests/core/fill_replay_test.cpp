/*
 * Tests the fill replay engine and its canonical trace fingerprint. Helpers build a market tape
 * (timestamps, marks flattened bar by bar), fill rows and funding rows, and turn them into a
 * `FillReplayInput` with an account config. Each test then runs `run_fill_replay` and checks one
 * of three things: the error text, the trace row kinds and reason codes, or the paths, summary and
 * fingerprints. Input checks run in a fixed order: market tape first, then fill rows one by one,
 * then funding rows. Refusals found while booking do not stop the run; they become `rejected`
 * trace rows. The last tests feed hand-built rows to the fingerprint and float hash directly,
 * covering quantisation, clamping and markers.
 */
#include "engine/fill_replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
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
constexpr double kInf = std::numeric_limits<double>::infinity();

// Prints lane `a` then lane `b` as 16 zero-padded hex digits each. The 32-digit result can be
// compared with the fixed digests below.
std::string hex128(std::uint64_t a, std::uint64_t b) {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}

// One market described bar by bar. `contract_sizes` and `leverages` have one entry per symbol;
// that count becomes `n_symbols`.
struct MarketSpec {
  std::vector<std::int64_t> timestamps;
  std::vector<std::vector<double>> marks;  // one row per bar
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  double initial_capital;
  double maintenance_ratio;
};

// Builds a replay input whose account config comes from the factory. `invariant_checks` is set
// only afterwards, because the factory leaves it false (see
// `ConfigurationChecksTheAccountBeforeTheFeeRate`). The marks are appended row after row, so bar
// b, symbol s sits at b * n_symbols + s.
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
  // Worked numbers: contract size 1 and leverage 10 give initial margin qty * mark / 10.
  // Maintenance is 0.05 of the position's value.
  return MarketSpec{{10, 20, 30}, {{100, 50}, {101, 49}, {99, 51}}, {1, 1}, {10, 10}, 1000, 0.05};
}

// One symbol with the given marks, contract size 1.
MarketSpec one_symbol_market(std::vector<double> marks, double leverage = 10, double capital = 1000,
                             double maintenance_ratio = 0.05) {
  // Timestamps are 100, 200, ... so they are strictly increasing, which the tape checks require.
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

// Reports the error text as a test failure, then takes the audit alternative that the audit
// profile yields.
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

// Bar 0 buys 2 of symbol 0 at 100. Bar 1 sells 3 at 101, which closes the 2 and opens a short of
// 1. Funding at rate 0.001 is booked after the bar-1 fill.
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
  // Every bar opens with a mark row and ends with a bar_close row. Bookings sit between them, so
  // bar 1's funding row is trace[5].
  EXPECT_EQ(kinds_of(audit.trace), (std::vector<K>{K::mark, K::fill_applied, K::bar_close, K::mark, K::fill_applied,
                                                   K::funding_applied, K::bar_close, K::mark, K::bar_close}));
  const CanonicalTraceRow& funding_row = audit.trace[5];
  EXPECT_EQ(funding_row.price, 101.0);
  // Funding on the short of 1 at mark 101: 1 * 101 * 0.001 = 0.101.
  EXPECT_NEAR(funding_row.fee, 0.101, 1e-12);

  const FillReplayPaths& paths = audit.paths;
  // Cash moves only by fees, realized PnL and funding. 1000 - 0.5 = 999.5. Then 999.5 + 2
  // (realized on 2 units from 100 to 101) - 0.5 = 1001. The short then receives 0.101, giving
  // 1001.101.
  expect_near_all(paths.cash, {999.5, 1001.101, 1001.101});
  // Equity adds unrealized PnL at the bar's mark. On bar 2 the short of 1 from 101 at mark 99
  // gains 2, so equity is 1003.101.
  expect_near_all(paths.equity, {999.5, 1001.101, 1003.101});
  expect_near_all(paths.fees_paid, {0.5, 1, 1});
  expect_near_all(paths.funding_paid, {0, -0.101, -0.101});
  // Initial margin is |qty| * mark / leverage: 2 * 100 / 10 = 20, then 101 / 10 and 99 / 10.
  // Available equity is equity minus this margin.
  expect_near_all(paths.initial_margin_path, {20, 10.1, 9.9});
  expect_near_all(paths.available_equity_path, {979.5, 991.001, 993.201});
  // Positions and average entries are laid out per bar and then per symbol; symbol 1 stays flat.
  expect_near_all(paths.positions, {2, 0, -1, 0, -1, 0});
  expect_near_all(paths.average_entries, {100, 0, 101, 0, 101, 0});

  const FillReplaySummary& summary = paths.summary;
  EXPECT_NEAR(summary.total_realized_pnl, 2, 1e-12);
  EXPECT_NEAR(summary.total_fees, 1, 1e-12);
  EXPECT_NEAR(summary.total_funding, -0.101, 1e-12);
  // Final maintenance margin is 1 * 99 * 0.05 = 4.95.
  EXPECT_NEAR(summary.maintenance_margin, 4.95, 1e-12);
  EXPECT_EQ(summary.accepted_fill_count, 2u);
  EXPECT_EQ(summary.accepted_funding_count, 1u);
  // Fixed digests pin the exact account state and trace. Any change to booking order or hashing
  // changes them.
  EXPECT_EQ(hex128(summary.account_fingerprint.lane_a, summary.account_fingerprint.lane_b),
            "f867e0428fdddf4a38a120dbcb223e5f");
  EXPECT_EQ(hex128(summary.trace_fingerprint.lane_a, summary.trace_fingerprint.lane_b),
            "7e48ff172dced03db3a98b8237a4264c");
}

// Collapses a run into `"accepted"` or the domain error text, so refusal tables can compare plain
// strings.
std::string replay_error(FillReplayInput input) {
  const auto result = corvane::engine::run_fill_replay(std::move(input));
  return result ? std::string("accepted") : domain_error_text(result.error());
}

TEST(FillReplay, EmptyTapeWritesMarkAndCloseRowsPerBar) {
  const auto result = corvane::engine::run_fill_replay(replay_input(two_symbol_market(), {}, {}));
  const FillReplayAudit& audit = audit_of(result);
  using K = TraceEventKind;
  EXPECT_EQ(kinds_of(audit.trace),
            (std::vector<K>{K::mark, K::bar_close, K::mark, K::bar_close, K::mark, K::bar_close}));
  EXPECT_EQ(audit.paths.summary.final_cash, 1000.0);
  for (std::size_t i = 0; i < audit.trace.size(); ++i) {
    // Sequence numbers count trace rows from 0 with no gaps. Mark and close rows carry no symbol,
    // NaN numeric fields, order status -1 and both state hashes.
    EXPECT_EQ(audit.trace[i].sequence, i);
    EXPECT_FALSE(audit.trace[i].symbol.has_value());
    EXPECT_TRUE(std::isnan(audit.trace[i].position_before));
    EXPECT_TRUE(std::isnan(audit.trace[i].price));
    EXPECT_EQ(audit.trace[i].order_status_code, -1);
    EXPECT_TRUE(audit.trace[i].state_hash_before.has_value() && audit.trace[i].state_hash_after.has_value());
  }
  // trace[1] is bar 0's close, stamped with bar 0's timestamp 10. trace[2] is bar 1's mark,
  // effective at 20.
  EXPECT_EQ(audit.trace[1].event_timestamp_ns, 10);
  EXPECT_EQ(audit.trace[2].effective_timestamp_ns, 20);
}

TEST(FillReplay, MarketTapeRefusals) {
  struct Case {
    const char* name;
    std::function<void(FillReplayInput&)> change;
    const char* message;
  };
  // Each case damages the worked example in one way. The market tape check must report it before
  // anything else.
  const std::vector<Case> cases = {
      {"no bars",
       [](FillReplayInput& in) {
         in.timestamps_ns.clear();
         in.marks.clear();
       },
       "invalid FillReplay V2 market tape"},
      {"no symbols", [](FillReplayInput& in) { in.n_symbols = 0; }, "invalid FillReplay V2 market tape"},
      {"dimensions overflow", [](FillReplayInput& in) { in.n_symbols = std::uint64_t{1} << 63; },
       "fill replay dimensions overflow"},
      {"marks count", [](FillReplayInput& in) { in.marks.pop_back(); }, "invalid FillReplay V2 market tape"},
      {"symbol count differs from the configuration",
       [](FillReplayInput& in) {
         // Nine marks match 3 symbols times 3 bars, so only the mismatch with the two-symbol
         // config remains to refuse.
         in.n_symbols = 3;
         in.marks.resize(9, 1.0);
       },
       "invalid FillReplay V2 market tape"},
      {"zero mark", [](FillReplayInput& in) { in.marks[3] = 0.0; }, "invalid FillReplay V2 market tape"},
      {"NaN mark", [](FillReplayInput& in) { in.marks[0] = kNaN; }, "invalid FillReplay V2 market tape"},
      {"equal timestamps", [](FillReplayInput& in) { in.timestamps_ns[1] = 10; }, "invalid FillReplay V2 market tape"},
      {"market before rows",
       [](FillReplayInput& in) {
         // Both the tape and a fill row are broken. The tape error wins, so the tape is checked
         // first.
         in.marks[5] = -1;
         in.fills[0].qty = kNaN;
       },
       "invalid FillReplay V2 market tape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillReplayInput input = worked_example_input();
    c.change(input);
    EXPECT_EQ(replay_error(std::move(input)), c.message);
  }
}

TEST(FillReplay, FillRowRefusalsComeInRowOrder) {
  constexpr const char* kInvalid = "invalid FillReplay V2 fill row";
  constexpr const char* kUnsorted = "FillReplay V2 fill rows must be strictly sorted by bar_index then sequence";
  struct Case {
    const char* name;
    std::vector<FillReplayFillRow> fills;
    const char* message;
  };
  // Each list is checked row by row: a row's own validity, then its order against the previous
  // row. The first failure in row order decides the message.
  const std::vector<Case> cases = {
      {"quantity at the floor", {fill(0, 0, 1, 1e-12, 100, 0)}, kInvalid},
      {"bar beyond the tape", {fill(3, 0, 1, 1, 100, 0)}, kInvalid},
      {"negative bar", {fill(-1, 0, 1, 1, 100, 0)}, kInvalid},
      {"symbol beyond the market", {fill(0, 0, 1, 1, 100, 0, 2)}, kInvalid},
      {"infinite quantity", {fill(0, 0, 1, kInf, 100, 0)}, kInvalid},
      {"negative fee", {fill(0, 0, 1, 1, 100, -0.5)}, kInvalid},
      {"zero price", {fill(0, 0, 1, 1, 0, 0)}, kInvalid},
      {"repeated id in another bar", {fill(0, 0, 1, 1, 100, 0), fill(2, 0, 1, -1, 100, 0)}, kInvalid},
      {"sequences 5 then 3", {fill(0, 5, 1, 1, 100, 0), fill(0, 3, 2, 1, 100, 0)}, kUnsorted},
      {"equal bar and sequence", {fill(1, 2, 1, 1, 100, 0), fill(1, 2, 2, 1, 100, 0)}, kUnsorted},
      {"earlier bar", {fill(1, 0, 1, 1, 100, 0), fill(0, 9, 2, 1, 100, 0)}, kUnsorted},
      {"unsorted row found before a later invalid one",
       {fill(1, 0, 1, 1, 100, 0), fill(0, 0, 2, 1, 100, 0), fill(0, 1, 3, kNaN, 100, 0)},
       kUnsorted},
      {"invalid row found before the unsorted check of that row",
       {fill(1, 0, 1, 1, 100, 0), fill(0, 0, 1, 1, 100, 0)},
       kInvalid},
      {"fill rows before funding rows", {fill(0, 0, 1, 1, 0, 0)}, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillReplayInput input = worked_example_input();
    input.fills = c.fills;
    input.funding = {funding(9, 0, 1, 0.0)};  // invalid too, but checked after the fills
    EXPECT_EQ(replay_error(std::move(input)), c.message);
  }
}

TEST(FillReplay, FundingRowRefusals) {
  constexpr const char* kInvalid = "invalid FillReplay V2 funding row";
  constexpr const char* kUnsorted = "FillReplay V2 funding rows must be strictly sorted by bar_index then sequence";
  struct Case {
    const char* name;
    std::vector<FillReplayFundingRow> rows;
    const char* message;
  };
  // Funding rows are checked like fills, except that ids are not checked for uniqueness here.
  const std::vector<Case> cases = {
      {"bar beyond the tape", {funding(3, 0, 1, 0.001)}, kInvalid},
      {"symbol beyond the market", {funding(0, 0, 1, 0.001, 2)}, kInvalid},
      {"infinite rate", {funding(0, 0, 1, kInf)}, kInvalid},
      {"unsorted", {funding(1, 0, 1, 0.001), funding(0, 0, 2, 0.001)}, kUnsorted},
      {"equal bar and sequence", {funding(1, 0, 1, 0.001), funding(1, 0, 2, 0.001)}, kUnsorted},
      {"repeated ids are left to the booking", {funding(0, 0, 1, 0.001), funding(1, 0, 1, 0.001)}, "accepted"},
      {"shares a bar and sequence with a fill", {funding(0, 0, 1, 0.001)}, "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillReplayInput input = worked_example_input();
    input.funding = c.rows;
    EXPECT_EQ(replay_error(std::move(input)), c.message);
  }
}

TEST(FillReplay, RepeatedFundingIdIsRejectedWhenBooked) {
  // Funding id 7 is used at bar 0 and again at bar 2. Validation accepts both, but booking refuses
  // the second.
  const auto result = corvane::engine::run_fill_replay(replay_input(
      two_symbol_market(), {fill(0, 0, 1, 2, 100, 0)}, {funding(0, 0, 7, 0.001), funding(2, 0, 7, 0.001)}));
  const FillReplayAudit& audit = audit_of(result);
  // The second id-7 row is the only rejection and carries reason code 12.
  EXPECT_EQ(reasons_of(audit.trace, TraceEventKind::rejected), std::vector<std::int32_t>{12});
  EXPECT_EQ(audit.paths.summary.accepted_funding_count, 1u);
  EXPECT_EQ(audit.paths.summary.rejected_funding_count, 1u);
  // The refused funding is the last booking of bar 2, so it sits just before that bar's close row.
  const CanonicalTraceRow& rejected = audit.trace[audit.trace.size() - 2];
  EXPECT_EQ(rejected.event_kind, TraceEventKind::rejected);
  EXPECT_EQ(rejected.symbol, std::optional<std::uint32_t>{0});
  EXPECT_EQ(rejected.price, 99.0);  // the stored mark of the symbol
  EXPECT_EQ(rejected.qty, 0.0);
  // A rejected row changes nothing, so the state hash before equals the hash after.
  EXPECT_EQ(rejected.state_hash_before, rejected.state_hash_after);
}

TEST(FillReplay, FundingPhaseDecidesWhichPositionPays) {
  struct Case {
    const char* name;
    FundingPhase phase;
    std::vector<TraceEventKind> bar_one_kinds;
    double funding_paid;
  };
  using K = TraceEventKind;
  // The phase decides whether bar 1's funding sees the long of 2 before the sell or the short of 1
  // after it. 2 * 101 * 0.001 = 0.202 is paid; 0.101 is received.
  const std::vector<Case> cases = {
      {"before the fills",
       FundingPhase::before_fills,
       {K::mark, K::funding_applied, K::fill_applied, K::bar_close},
       2 * 101 * 0.001},
      {"after the fills",
       FundingPhase::after_fills,
       {K::mark, K::fill_applied, K::funding_applied, K::bar_close},
       -1 * 101 * 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillReplayInput input = worked_example_input();
    input.config.funding_phase = c.phase;
    const auto result = corvane::engine::run_fill_replay(std::move(input));
    const FillReplayAudit& audit = audit_of(result);
    // Bar 0 takes trace rows 0 to 2, so bar 1's four rows are indices 3 to 6.
    const std::vector<CanonicalTraceRow> bar_one(audit.trace.begin() + 3, audit.trace.begin() + 7);
    EXPECT_EQ(kinds_of(bar_one), c.bar_one_kinds);
    EXPECT_NEAR(audit.paths.funding_paid[1], c.funding_paid, 1e-12);
  }
}

TEST(FillReplay, RefusedFillsBecomeRejectedRowsAndTheRunGoesOn) {
  struct Case {
    const char* name;
    MarketSpec market;
    std::vector<FillReplayFillRow> fills;
    bool invariant_checks;
    std::vector<std::int32_t> rejected_reasons;
  };
  const std::vector<Case> cases = {
      {"maintenance above equity", one_symbol_market({100, 100}, 100, 10, 0.5), {fill(0, 0, 1, 1, 100, 0)}, true, {7}},
      {"residue breaks the invariants",
       one_symbol_market({100, 100}),
       {fill(0, 0, 1, 0.1, 100, 0), fill(0, 1, 2, 0.2, 100, 0), fill(1, 0, 3, -0.3, 100, 0)},
       true,
       {13}},
      {"residue booked without checks",
       one_symbol_market({100, 100}),
       {fill(0, 0, 1, 0.1, 100, 0), fill(0, 1, 2, 0.2, 100, 0), fill(1, 0, 3, -0.3, 100, 0)},
       false,
       {}},
  };
  // In each case only the last fill is refused, if any fill is. The run still produces paths for
  // both bars.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = corvane::engine::run_fill_replay(
        replay_input(c.market, c.fills, {}, FundingPhase::after_fills, OutputProfile::audit, c.invariant_checks));
    const FillReplayAudit& audit = audit_of(result);
    EXPECT_EQ(reasons_of(audit.trace, TraceEventKind::rejected), c.rejected_reasons);
    EXPECT_EQ(audit.paths.summary.rejected_fill_count, c.rejected_reasons.size());
    EXPECT_EQ(audit.paths.summary.accepted_fill_count, c.fills.size() - c.rejected_reasons.size());
    EXPECT_EQ(audit.paths.equity.size(), 2u);
    for (const CanonicalTraceRow& row : audit.trace) {
      if (row.event_kind != TraceEventKind::rejected) continue;
      EXPECT_EQ(row.state_hash_before, row.state_hash_after);
      EXPECT_EQ(row.cash_before, row.cash_after);
      // A rejected row reports the refused fill's quantity, while cash and the state hash stay
      // unchanged.
      EXPECT_EQ(row.qty, c.fills.back().qty);
    }
  }
  // Without checks the flat position keeps its average entry.
  const auto unchecked = corvane::engine::run_fill_replay(
      replay_input(one_symbol_market({100, 100}),
                   {fill(0, 0, 1, 0.1, 100, 0), fill(0, 1, 2, 0.2, 100, 0), fill(1, 0, 3, -0.3, 100, 0)}, {},
                   FundingPhase::after_fills, OutputProfile::compact, false));
  // The compact profile returns paths without a trace.
  const auto& paths = std::get<FillReplayPaths>(*unchecked);
  // The test expects this bar's position to read exactly 0.0 and its average entry to stay 100.
  EXPECT_EQ(paths.positions[1], 0.0);
  EXPECT_NEAR(paths.average_entries[1], 100.0, 1e-9);
}

TEST(FillReplay, FundingThatBreaksAnInvariantStopsTheRunAtTheBarEnd) {
  // A rate of 1e308 on a position worth 200 overflows the payment, so cash no longer reconciles; the booking
  // stays applied and only the end-of-bar check ends the run.
  for (const bool checks : {true, false}) {
    SCOPED_TRACE(checks ? "checks on" : "checks off");
    FillReplayInput input =
        replay_input(one_symbol_market({100, 100}), {fill(0, 0, 1, 2, 100, 0)}, {funding(0, 0, 1, 1e308)},
                     FundingPhase::after_fills, OutputProfile::audit, checks);
    // With checks off, the overflowed cash is booked and the run completes.
    EXPECT_EQ(replay_error(std::move(input)), checks ? "INVARIANT_VIOLATION" : "accepted");
  }
}

TEST(FillReplay, TerminalLiquidationEndsInItsFinalState) {
  struct Case {
    const char* name;
    MarketSpec market;
    std::vector<FillReplayFillRow> fills;
    bool invariant_checks;
    LiquidationState final_state;
  };
  using K = TraceEventKind;
  // Symbol 1 falls from 100 to 80 on bar 1, while symbol 0 keeps its mark.
  MarketSpec residual_market{{1, 2, 3}, {{100, 100}, {100, 80}, {100, 80}}, {1, 1}, {5, 5}, 100, 0.1};
  const std::vector<Case> cases = {
      {"equity stays positive",
       one_symbol_market({100, 80, 80}, 5, 100, 0.1),
       {fill(0, 0, 1, 4, 100, 0), fill(2, 0, 2, 1, 80, 0)},
       true,
       LiquidationState::liquidated},
      {"equity turns negative",
       one_symbol_market({100, 70, 70}, 5, 100, 0.1),
       {fill(0, 0, 1, 4, 100, 0), fill(2, 0, 2, 1, 70, 0)},
       true,
       LiquidationState::liquidated_deficit},
      // A residue of 5e-13 on symbol 0 is too small to close, so the liquidation leaves it open.
      {"a negligible position stays open",
       residual_market,
       {fill(0, 0, 1, 1, 100, 0, 0), fill(0, 1, 2, -0.9999999999995, 100, 0, 0), fill(0, 2, 3, 4, 100, 0, 1),
        fill(2, 0, 4, 1, 80, 0, 1)},
       false,
       LiquidationState::residual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = corvane::engine::run_fill_replay(replay_input(c.market, c.fills, {funding(2, 0, 1, 0.001, 0)},
                                                                      FundingPhase::after_fills, OutputProfile::audit,
                                                                      c.invariant_checks));
    const FillReplayAudit& audit = audit_of(result);
    // Bar 1 is liquidated right after its marks.
    const auto bar_one_start = std::find_if(audit.trace.begin(), audit.trace.end(),
                                            [](const CanonicalTraceRow& row) { return row.bar_index == 1; });
    // Bar 1's five rows plus bar 2's mark, fill or rejected row, funding and close make at most 9
    // rows from bar 1 on.
    ASSERT_LE(std::distance(bar_one_start, audit.trace.end()), 9);
    const std::vector<CanonicalTraceRow> bar_one(bar_one_start, bar_one_start + 5);
    EXPECT_EQ(kinds_of(bar_one),
              (std::vector<K>{K::mark, K::liquidation_begin, K::liquidation_fill, K::liquidation_end, K::bar_close}));
    EXPECT_EQ(bar_one[1].reason_code, 0);
    EXPECT_EQ(bar_one[3].reason_code, static_cast<std::int32_t>(c.final_state));
    // The single liquidation fill closes the whole long of 4; symbol 0's residue gets no
    // liquidation fill.
    EXPECT_EQ(bar_one[2].qty, -4.0);
    EXPECT_EQ(bar_one[2].position_after, 0.0);
    const FillReplaySummary& summary = audit.paths.summary;
    EXPECT_EQ(summary.liquidation_state, c.final_state);
    EXPECT_EQ(summary.liquidated, c.final_state != LiquidationState::residual);
    // Bar 0 records state 0; bars 1 and 2 carry the final state.
    EXPECT_EQ(audit.paths.liquidation_state_path,
              (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(c.final_state),
                                          static_cast<std::uint32_t>(c.final_state)}));
    // Funding is still booked after the liquidation.
    EXPECT_EQ(summary.accepted_funding_count, 1u);
    const std::vector<std::int32_t> later = reasons_of(audit.trace, K::rejected);
    // After a residual liquidation, the bar-2 fill is still booked. After a full liquidation it is
    // refused with reason 8.
    if (c.final_state == LiquidationState::residual) {
      EXPECT_TRUE(later.empty());
    } else {
      EXPECT_EQ(later, std::vector<std::int32_t>{8});
      EXPECT_EQ(summary.rejected_fill_count, 1u);
    }
  }
}

TEST(FillReplay, EveryProfileGivesTheSameFingerprints) {
  // Each profile returns a different alternative: summary only, paths, or paths with trace. The
  // fingerprints must not depend on which one is kept.
  const auto score = corvane::engine::run_fill_replay(worked_example_input(OutputProfile::score));
  const auto compact = corvane::engine::run_fill_replay(worked_example_input(OutputProfile::compact));
  const auto audit = corvane::engine::run_fill_replay(worked_example_input(OutputProfile::audit));
  const FillReplaySummary& score_summary = std::get<FillReplaySummary>(*score);
  const FillReplaySummary& compact_summary = std::get<FillReplayPaths>(*compact).summary;
  const FillReplaySummary& audit_summary = std::get<FillReplayAudit>(*audit).paths.summary;
  EXPECT_EQ(score_summary.trace_fingerprint, audit_summary.trace_fingerprint);
  EXPECT_EQ(compact_summary.trace_fingerprint, audit_summary.trace_fingerprint);
  EXPECT_EQ(score_summary.account_fingerprint, audit_summary.account_fingerprint);
  EXPECT_EQ(score_summary.final_equity, audit_summary.final_equity);
}

// Many fills over three symbols with rejections of every kind the account gives, funding in both phases and
// a liquidation; a fixed digest guards the exact trace, every state hash before and after included.
FillReplayInput busy_replay_input(FundingPhase phase) {
  // Four symbols with contract sizes 1, 0.5, 2, 1 and capital 2000. Symbol 3 trades only in the
  // bar-6 residue fills.
  MarketSpec market{{}, {}, {1, 0.5, 2, 1}, {5, 10, 3, 10}, 2000, 0.08};
  for (int bar = 0; bar < 40; ++bar) {
    market.timestamps.push_back(1000 + 7 * bar);
    // From bar 30, symbol 0 drops 6 more per bar, down to -60 at bar 39. This drift drives the
    // liquidation.
    const double drift = bar < 30 ? 0.0 : -6.0 * (bar - 29);
    market.marks.push_back({100 + 3 * std::sin(bar * 0.7) + drift, 40 + 2 * std::cos(bar * 0.3), 10 + 0.1 * bar, 20});
  }
  std::vector<FillReplayFillRow> fills;
  std::int64_t id = 0;
  for (int bar = 0; bar < 40; ++bar) {
    for (int k = 0; k < 4; ++k) {
      // Four fills per bar rotate over symbols 0 to 2. Even k buys and odd k sells 0.75 as much,
      // scaled by 1 + bar % 5 and doubled on symbol 0.
      const auto symbol = static_cast<std::uint32_t>((bar + k) % 3);
      const double qty = (k % 2 == 0 ? 1.0 : -0.75) * (1 + (bar % 5)) * (symbol == 0 ? 2.0 : 1.0);
      // Fill prices sit 0.5% below the mark, or 1% above it for k == 3.
      const double price = market.marks[static_cast<std::size_t>(bar)][symbol] * (k == 3 ? 1.01 : 0.995);
      fills.push_back(fill(bar, k, ++id, qty, price, 0.05 * std::fabs(qty), symbol));
    }
    if (bar == 5) fills.push_back(fill(bar, 10, ++id, 1e6, 100, 0));  // far beyond the margin
    if (bar == 6) {
      fills.push_back(fill(bar, 10, ++id, 0.1, 20, 0, 3));
      fills.push_back(fill(bar, 11, ++id, 0.2, 20, 0, 3));
      fills.push_back(fill(bar, 12, ++id, -0.3, 20, 0, 3));  // leaves a residue the invariants refuse
    }
  }
  std::vector<FillReplayFundingRow> funding_rows;
  for (int bar = 0; bar < 40; bar += 3) {
    // Funding every third bar on symbol bar % 3, with id 100 + bar. Bar 0's row therefore uses id
    // 100, which the bar-39 row below repeats.
    funding_rows.push_back(funding(bar, 0, 100 + bar, 0.0005, static_cast<std::uint32_t>(bar % 3)));
  }
  funding_rows.push_back(funding(39, 1, 100, 0.001, 0));  // repeated id
  // The last argument sets a liquidation fee rate of 0.002.
  return replay_input(market, std::move(fills), std::move(funding_rows), phase, OutputProfile::audit, true, 0.002);
}

TEST(FillReplay, BusyReplayKeepsItsTraceDigest) {
  struct Case {
    const char* name;
    FundingPhase phase;
    const char* trace_fingerprint;
    const char* account_fingerprint;
  };
  const std::vector<Case> cases = {
      {"funding before fills", FundingPhase::before_fills, "a683c62b90e76487c63261ef516211e6",
       "0a83db05c6d745d96bfdcd37b83fa15c"},
      {"funding after fills", FundingPhase::after_fills, "344279d554de682de13d39261f402920",
       "df14bd44b12c55d3d86031d25641898a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = corvane::engine::run_fill_replay(busy_replay_input(c.phase));
    const FillReplayAudit& audit = audit_of(result);
    const FillReplaySummary& summary = audit.paths.summary;
    std::set<std::int32_t> rejections;
    for (const auto& row : audit.trace) {
      if (row.event_kind == TraceEventKind::rejected) rejections.insert(row.reason_code);
    }
    // Both phases must produce exactly these four reason codes. The digests then pin every other
    // detail of the trace.
    EXPECT_EQ(rejections, (std::set<std::int32_t>{7, 8, 12, 13}));
    EXPECT_EQ(summary.liquidation_state, LiquidationState::liquidated);
    EXPECT_EQ(hex128(summary.trace_fingerprint.lane_a, summary.trace_fingerprint.lane_b), c.trace_fingerprint);
    EXPECT_EQ(hex128(summary.account_fingerprint.lane_a, summary.account_fingerprint.lane_b), c.account_fingerprint);
  }
}

TEST(FillReplay, ConfigurationChecksTheAccountBeforeTheFeeRate) {
  struct Case {
    const char* name;
    std::vector<double> contract_sizes;
    double fee_rate;
    std::optional<AccountCode> code;
  };
  // The account is validated before the fee rate, so a bad contract size is reported even when the
  // fee rate is also NaN.
  const std::vector<Case> cases = {
      {"valid with negative zero fee rate", {1}, -0.0, std::nullopt},
      {"NaN fee rate", {1}, kNaN, AccountCode::invalid_fee},
      {"negative fee rate", {1}, -0.5, AccountCode::invalid_fee},
      {"bad contract size first", {0}, kNaN, AccountCode::invalid_account_config},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = corvane::engine::new_fill_replay_account_config(c.contract_sizes, {10}, FundingPhase::after_fills,
                                                                  1000, 0.05, c.fee_rate);
    EXPECT_EQ(config.has_value(), !c.code.has_value());
    if (c.code) {
      EXPECT_EQ(config.error(), *c.code);
    }
    if (config) {
      // The factory leaves invariant checks off; `replay_input` turns them on after the call.
      EXPECT_FALSE(config->invariant_checks);
    }
  }
}

TEST(FillReplay, ParsersAcceptOnlyTheirCodes) {
  // Phase code 1 parses and 2 does not. Output profile code 2 maps to audit and 3 is refused.
  EXPECT_TRUE(corvane::engine::parse_funding_phase(1).has_value());
  EXPECT_EQ(domain_error_text(corvane::engine::parse_funding_phase(2).error()),
            "unsupported fill replay funding phase");
  EXPECT_EQ(corvane::engine::parse_fill_replay_output_profile(2).value(), OutputProfile::audit);
  EXPECT_EQ(domain_error_text(corvane::engine::parse_fill_replay_output_profile(3).error()),
            "unsupported fill replay output profile");
}

// --- canonical trace fingerprint -------------------------------------------------------------------------

CanonicalTraceRow plain_row(std::uint64_t sequence) {
  // A fill_applied row with every field set. Each fingerprint case changes exactly one field on
  // one side.
  return CanonicalTraceRow{.sequence = sequence,
                           .bar_index = 0,
                           .event_timestamp_ns = 10,
                           .effective_timestamp_ns = 10,
                           .event_kind = TraceEventKind::fill_applied,
                           .symbol = 0u,
                           .reason_code = 0,
                           .order_status_code = -1,
                           .qty = 1.0,
                           .price = 100.0,
                           .fee = 0.5,
                           .cash_before = 1000,
                           .cash_after = 999.5,
                           .position_before = 0,
                           .position_after = 1,
                           .realized_pnl_before = 0,
                           .realized_pnl_after = 0,
                           .initial_margin_before = 0,
                           .initial_margin_after = 10,
                           .maintenance_margin_before = 0,
                           .maintenance_margin_after = 5,
                           .state_hash_before = 1,
                           .state_hash_after = 2,
                           .aux_id_1 = std::nullopt,
                           .aux_id_2 = std::nullopt,
                           .aux_code = 0};
}

CanonicalTraceFingerprint fingerprint_of(const std::vector<CanonicalTraceRow>& rows) {
  return corvane::engine::canonical_trace_fingerprint(rows, corvane::engine::kFillReplayTraceTicks);
}

// Even with no rows, the row count is hashed, so the lanes are fixed non-zero values.
TEST(CanonicalTraceFingerprint, EmptyTraceFeedsOnlyTheRowCount) {
  const CanonicalTraceFingerprint empty = fingerprint_of({});
  EXPECT_EQ(empty.lane_a, 0x0ca01e3e4d353e54ULL);
  EXPECT_EQ(empty.lane_b, 0x743cbf1efc4c3afaULL);
}

TEST(CanonicalTraceFingerprint, RoundingAndFieldCases) {
  struct Case {
    const char* name;
    std::function<void(CanonicalTraceRow&)> left;
    std::function<void(CanonicalTraceRow&)> right;
    bool same;
  };
  // Makes a row mutator that sets `qty` to `v`.
  const auto set_qty = [](double v) { return [v](CanonicalTraceRow& r) { r.qty = v; }; };
  const std::vector<Case> cases = {
      {"noise below the quantity tick", set_qty(0.3), set_qty(0.30000000000000004), true},
      {"signed zero", set_qty(0.0), set_qty(-0.0), true},
      {"4e-13 rounds to zero", set_qty(0.0), set_qty(4e-13), true},
      {"5e-13 rounds to one tick", set_qty(1e-12), set_qty(5e-13), true},
      {"one tick apart", set_qty(1e-12), set_qty(2e-12), false},
      {"state hashes from 2^63-1 up are clamped", [](CanonicalTraceRow& r) { r.state_hash_after = ~std::uint64_t{0}; },
       [](CanonicalTraceRow& r) { r.state_hash_after = (std::uint64_t{1} << 63) - 1; }, true},
      {"absent state hash", [](CanonicalTraceRow& r) { r.state_hash_before = std::nullopt; },
       [](CanonicalTraceRow& r) { r.state_hash_before = 0; }, false},
      {"aux_code takes part", [](CanonicalTraceRow&) {}, [](CanonicalTraceRow& r) { r.aux_code = 1; }, false},
      {"aux_id_1 takes part", [](CanonicalTraceRow&) {}, [](CanonicalTraceRow& r) { r.aux_id_1 = 0; }, false},
      {"aux_id_2 takes part", [](CanonicalTraceRow&) {}, [](CanonicalTraceRow& r) { r.aux_id_2 = 0; }, false},
      {"NaN price differs from any number", [](CanonicalTraceRow& r) { r.price = kNaN; },
       [](CanonicalTraceRow& r) { r.price = 0.0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CanonicalTraceRow left = plain_row(0);
    CanonicalTraceRow right = plain_row(0);
    c.left(left);
    c.right(right);
    EXPECT_EQ(fingerprint_of({left}) == fingerprint_of({right}), c.same);
  }
}

TEST(CanonicalTraceFingerprint, RowOrderMatters) {
  CanonicalTraceRow first = plain_row(0);
  CanonicalTraceRow second = plain_row(1);
  second.qty = 2.0;
  // Row order is hashed, so swapping two rows changes the fingerprint.
  EXPECT_FALSE(fingerprint_of({first, second}) == fingerprint_of({second, first}));
}

TEST(CanonicalTraceFingerprint, NaNAndAbsentSymbolFeedTheirMarkers) {
  // A NaN is one 0x00 byte; an absent symbol is eight 0xff bytes, the same as symbol 2^64-1 would be.
  corvane::engine::TraceLanes nan_lanes{0, 0};
  corvane::engine::hash_trace_float(nan_lanes, kNaN);
  corvane::engine::TraceLanes zero_byte{0, 0};
  // Repeats one byte step by hand: lane `a` xors in the byte, then multiplies by the 64-bit FNV-1a
  // prime. Lane `b` takes 0xa5 where `a` takes the zero byte.
  zero_byte.a = (zero_byte.a ^ 0x00) * 0x100000001b3ULL;
  zero_byte.b = (zero_byte.b ^ 0xa5) * 0x100000001b3ULL;
  EXPECT_EQ(nan_lanes.a, zero_byte.a);
  EXPECT_EQ(nan_lanes.b, zero_byte.b);

  corvane::engine::TraceLanes negative_zero{0, 0};
  corvane::engine::TraceLanes positive_zero{0, 0};
  corvane::engine::hash_trace_float(negative_zero, -0.0);
  corvane::engine::hash_trace_float(positive_zero, 0.0);
  // -0.0 and 0.0 update both lanes identically.
  EXPECT_EQ(negative_zero.a, positive_zero.a);
  EXPECT_EQ(negative_zero.b, positive_zero.b);
}

}  // namespace
