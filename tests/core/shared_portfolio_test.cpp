/*
 * Tests a shared-portfolio target runner in which all symbols trade against one equity and margin
 * pool. The account tests call the booking, marking, funding, report and liquidation functions
 * directly on a small hand-built account. The request tests check admission-policy codes, error
 * pass-through, fingerprints, bundle hashes and the audit detail limit. The run tests build
 * requests from fixture arguments and run them through run_shared_portfolio_target. They then
 * compare the positions, fills, events, decision log and per-symbol report against figures traced
 * by hand. The helpers throw on any error, so a failed build or run stops the test and shows its
 * message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "domain/fingerprint.hpp"
#include "execution/runner.hpp"
#include "execution/target/direct_request.hpp"
#include "execution/target/direct_run.hpp"
#include "execution/target/shared_account.hpp"
#include "execution/target/shared_run.hpp"
#include "target_fixtures.hpp"

namespace {

using namespace corvane::domain;
using namespace corvane::execution;
using namespace corvane::execution::testing;
namespace engine = corvane::engine;

// Power-of-two rates keep every figure below exact.
constexpr double kFee = 1.0 / 1024;
// With kSlip = 2^-8, a close of 128 fills long at 128.5 and a close of 64 fills short at 63.75, so
// both fill prices stay exact in binary.
constexpr double kSlip = 1.0 / 256;

// Passes every TargetArgs field to new_shared_portfolio_request in its parameter order and adds
// the admission policy. It returns the expected unchanged, so tests can read the error text of a
// refused build.
std::expected<SharedPortfolioTargetRequest, corvane::domain::Error> build_shared(TargetArgs args,
                                                                                 AdmissionPolicy policy) {
  return new_shared_portfolio_request(std::move(args.execution_template), std::move(args.targets), args.kind,
                                      args.timing, args.policy, std::move(args.tradable), std::move(args.stale),
                                      std::move(args.qty_step), std::move(args.min_qty), std::move(args.min_notional),
                                      std::move(args.equity_fraction), policy, args.profile);
}

// Turns a failed build into a runtime_error that carries the error text, so the test aborts with
// the message instead of dereferencing an empty expected.
SharedPortfolioTargetRequest build_shared_ok(TargetArgs args, AdmissionPolicy policy) {
  auto built = build_shared(std::move(args), policy);
  if (!built) throw std::runtime_error(built.error().text);
  return std::move(*built);
}

// Same as build_shared_ok, but for a run. The run's own error text becomes the exception message.
SharedPortfolioTargetRunResult run_shared_ok(const SharedPortfolioTargetRequest& request) {
  auto result = run_shared_portfolio_target(request);
  if (!result) throw std::runtime_error(result.error().text);
  return std::move(*result);
}

// The positions of window bar b.
std::vector<double> positions_at(const engine::TypedRunOutput& output, std::size_t b, std::size_t symbols) {
  // Positions are stored bar-major, so bar b holds the indices from b·symbols up to (b+1)·symbols.
  // With two symbols, bar 2 is indices 4 and 5.
  const std::vector<double>& all = paths_of(output).positions;
  return std::vector<double>(all.begin() + static_cast<std::ptrdiff_t>(b * symbols),
                             all.begin() + static_cast<std::ptrdiff_t>((b + 1) * symbols));
}

// ---- Account --------------------------------------------------------------------------------------------

// One symbol (or two) with contract size 1, leverage 1 and the given fee; closes are bar-major.
struct AccountFixture {
  InstrumentTable instruments;
  std::vector<double> closes;
  // Starts flat with the equity given to account_fixture. Each booking changes the per-symbol
  // vectors and the shared equity.
  SharedPortfolioAccount account;
};

// Builds contract sizes, leverages and fee rates as vectors of length symbols, all equal. A table
// that fails to build throws, and the defaults give 1000 of equity and no fee.
AccountFixture account_fixture(std::vector<double> closes, std::size_t symbols = 1, double fee_rate = 0.0,
                               double equity = 1000.0) {
  auto table = new_instrument_table(std::vector<double>(symbols, 1.0), std::vector<double>(symbols, 1.0),
                                    std::vector<double>(symbols, fee_rate));
  if (!table) throw std::runtime_error(table.error().text);
  return AccountFixture{std::move(*table), std::move(closes), new_shared_portfolio_account(symbols, equity)};
}

// Books toward an absolute target position at bar t, priced from the bar-major closes. With skip
// true, the default, the margin check is not applied, as the negative-equity case below shows.
SharedTradeOutcome book_at(AccountFixture& f, std::uint64_t symbol, std::uint64_t t, double target,
                           double slippage = 0.0, bool skip = true) {
  return book_shared_target_trade(f.account, symbol, f.closes, t, target, slippage, f.instruments, skip);
}

TEST(SharedPortfolioAccount, AveragesEntriesOnIncreasesAndRealisesOnReductions) {
  AccountFixture f = account_fixture({100.0, 110.0, 120.0, 130.0, 90.0});
  book_at(f, 0, 0, 1.0);
  EXPECT_EQ(f.account.entry_prices[0], 100.0);
  book_at(f, 0, 1, 3.0);
  // The average entry is weighted by units: one unit at 100 and two added at 110 give 320/3, about
  // 106.67.
  const double entry = (1 * 100.0 + 2 * 110.0) / 3;
  EXPECT_EQ(f.account.entry_prices[0], entry);
  book_at(f, 0, 2, 1.0);
  // Reducing from 3 to 1 realises the two closed units against the average entry, about 26.67. The
  // unit that remains keeps that entry.
  EXPECT_EQ(f.account.realized_pnl[0], 1.0 * ((120.0 - entry) * 2 * 1));
  EXPECT_EQ(f.account.entry_prices[0], entry);
  // Closing sets the entry to 0; a later open takes that bar's close.
  book_at(f, 0, 3, 0.0);
  EXPECT_EQ(f.account.entry_prices[0], 0.0);
  book_at(f, 0, 4, -2.0);
  EXPECT_EQ(f.account.entry_prices[0], 90.0);
  // Turnover adds |delta| × close for each booking: 1·100, 2·110, 2·120, 1·130 and 2·90.
  EXPECT_EQ(f.account.turnover[0], 100.0 + 220.0 + 240.0 + 130.0 + 180.0);
  // Marks and realised profit use closes, so without costs the equity is untouched by bookings.
  EXPECT_EQ(f.account.equity, 1000.0);
}

TEST(SharedPortfolioAccount, AFlipInOneBookingRealisesTheWholePositionAndPaysCostsOnTheFullDelta) {
  AccountFixture f = account_fixture({90.0, 100.0}, 1, kFee);
  book_at(f, 0, 0, 2.0);
  // Captured after the opening fill has paid its fee, so the final check measures only the flip's
  // costs.
  const double equity = f.account.equity;
  const SharedTradeOutcome outcome = book_at(f, 0, 1, -1.0, kSlip);
  ASSERT_TRUE(std::holds_alternative<FilledSharedTrade>(outcome));
  const FilledSharedTrade fill = std::get<FilledSharedTrade>(outcome);
  // A sale fills below the close: 100·(1 − 2^-8) = 99.609375.
  const double price = 100.0 * (1 - kSlip);
  EXPECT_EQ(fill.delta, -3.0);
  EXPECT_EQ(fill.price, price);
  EXPECT_EQ(fill.notional, 3 * price);
  EXPECT_EQ(fill.fee, 3 * price * kFee);
  // Realised profit is measured against the close, not the fill price. The two long units close at
  // 100 against an entry of 90, which gives 20, and the slippage is booked separately.
  EXPECT_EQ(f.account.realized_pnl[0], (100.0 - 90.0) * 2);
  // The short leg that the flip opens takes the bar close of 100 as its entry, not the slipped
  // fill price.
  EXPECT_EQ(f.account.entry_prices[0], 100.0);
  EXPECT_EQ(f.account.slippage[0], 3 * (100.0 - price));
  EXPECT_EQ(f.account.equity, equity - (3 * (100.0 - price) + 3 * price * kFee));
}

// Buying 10 at 100 with leverage 1 needs exactly 1000 of margin. A shortfall of one ulp is still
// accepted while 1e-9 is refused, so the check carries a tolerance between those two sizes.
TEST(SharedPortfolioAccount, MarginCheckToleratesOneTrillionthAndSkippingNeverRefuses) {
  const struct {
    const char* name;
    double equity;
    bool skip;
    bool refused;
  } cases[] = {
      {"exactly the free margin", 1000.0, false, false},
      {"one ulp short", std::nextafter(1000.0, 0.0), false, false},
      {"a billionth short", 1000.0 - 1e-9, false, true},
      {"negative equity, skipped", -50.0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFixture f = account_fixture({100.0}, 1, 0.0, c.equity);
    const SharedTradeOutcome outcome = book_at(f, 0, 0, 10.0, 0.0, c.skip);
    EXPECT_EQ(std::holds_alternative<RefusedSharedTrade>(outcome), c.refused);
    // A refused booking leaves the position untouched at 0.
    EXPECT_EQ(f.account.positions[0], c.refused ? 0.0 : 10.0);
  }
  AccountFixture same = account_fixture({100.0});
  // A target only 5e-13 away from the flat position yields NoSharedTrade rather than a tiny fill.
  EXPECT_TRUE(std::holds_alternative<NoSharedTrade>(book_at(same, 0, 0, 5e-13)));
}

TEST(SharedPortfolioAccount, MarksFundingAndReportAreAttributedPerSymbol) {
  // Two symbols over two bars: closes (100, 50) then (110, 40), funding 1/64 at bar 1.
  AccountFixture f = account_fixture({100.0, 50.0, 110.0, 40.0}, 2);
  book_at(f, 0, 0, 2.0);
  book_at(f, 1, 0, -4.0);
  // Marking at bar 1 gives the long 2·(110 − 100) = 20 and the short −4·(40 − 50) = 40.
  mark_shared_account(f.account, f.closes, 1, f.instruments);
  EXPECT_EQ(f.account.mark_to_market_pnl, (std::vector<double>{20.0, 40.0}));
  // Funding rates are laid out bar-major like the closes. At t = 1 only indices 2 and 3 are read.
  const std::vector<double> rates = {0.0, 0.0, 1.0 / 64, 1.0 / 64};
  // Funding is position × close × rate: the long pays 2·110/64, and the short's −4·40/64 is a
  // receipt. The call returns their sum.
  EXPECT_EQ(charge_shared_funding(f.account, f.closes, rates, 1, f.instruments), 220.0 / 64 - 160.0 / 64);
  EXPECT_EQ(f.account.funding, (std::vector<double>{220.0 / 64, -160.0 / 64}));
  // The equity gains the 60 of marks and loses the net funding of 60/64.
  EXPECT_EQ(f.account.equity, 1000.0 + 20.0 + 40.0 - 220.0 / 64 + 160.0 / 64);

  const SharedPortfolioSymbolReport report = shared_portfolio_symbol_report(f.account, f.closes, 1, f.instruments);
  EXPECT_EQ(report.unrealized_pnl, (std::vector<double>{20.0, 40.0}));
  // Exposure is |position| × close at bar 1, and at leverage 1 the initial margin equals it.
  EXPECT_EQ(report.final_exposure, (std::vector<double>{220.0, 160.0}));
  EXPECT_EQ(report.final_initial_margin, (std::vector<double>{220.0, 160.0}));
  EXPECT_EQ(report.mark_to_market_pnl, f.account.mark_to_market_pnl);
  // Turnover comes from the two bookings only: 2·100 and 4·50.
  EXPECT_EQ(report.turnover, (std::vector<double>{200.0, 200.0}));
}

TEST(SharedPortfolioAccount, LiquidationSpreadsTheEquityByNotionalOrPutsItOnSymbolZero) {
  AccountFixture open = account_fixture({100.0, 50.0, 80.0, 50.0}, 2);
  book_at(open, 0, 0, 3.0);
  book_at(open, 1, 0, 2.0);
  // The equity is set by hand, so this checks how the loss is attributed, not how 260 arises.
  open.account.equity = 260.0;
  // Attribution runs before realize_all_positions, because that call zeroes the positions that the
  // notional weights come from.
  attribute_liquidation_loss(open.account, open.closes, 1, open.instruments);
  realize_all_positions(open.account, open.closes, 1, open.instruments);
  // Notionals at bar 1 are 3·80 = 240 and 2·50 = 100, and the equity of 260 is split in the ratio
  // 240:100.
  EXPECT_EQ(open.account.liquidation_loss, (std::vector<double>{240.0 * 260.0 / 340.0, 100.0 * 260.0 / 340.0}));
  // Realising at the bar-1 closes gives symbol 0 a loss of 3·(80 − 100) and symbol 1 nothing,
  // since its close is unchanged.
  EXPECT_EQ(open.account.realized_pnl, (std::vector<double>{(80.0 - 100.0) * 3, 0.0}));
  EXPECT_EQ(open.account.positions, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(open.account.entry_prices, (std::vector<double>{0.0, 0.0}));

  // With no open position there is no notional to weight by, so the whole equity, here −30, is put
  // on symbol 0.
  AccountFixture flat = account_fixture({100.0, 50.0}, 2, 0.0, -30.0);
  attribute_liquidation_loss(flat.account, flat.closes, 0, flat.instruments);
  EXPECT_EQ(flat.account.liquidation_loss, (std::vector<double>{-30.0, 0.0}));
}

// ---- Request --------------------------------------------------------------------------------------------

TargetArgs pair_args() { return target_args(flat_template({{100.0, 100.0}, {100.0, 100.0}}), {0.0, 0.0, 1.0, 2.0}); }

TEST(SharedPortfolioRequest, AdmissionCodesParseAndName) {
  const char* names[] = {"sequential_legacy", "reduce_first_then_increase", "pro_rata_to_available_margin",
                         "all_or_none_rebalance"};
  // Codes 0 to 3 index the name table directly, and code 4 is the first one refused.
  for (std::uint8_t code = 0; code <= 3; ++code) {
    auto policy = parse_admission_policy(code);
    ASSERT_TRUE(policy.has_value());
    EXPECT_STREQ(admission_policy_name(*policy), names[code]);
  }
  EXPECT_EQ(parse_admission_policy(4).error().text, "unsupported shared portfolio admission policy");
}

TEST(SharedPortfolioRequest, InnerRequestErrorsPassThroughUnchanged) {
  TargetArgs timing = pair_args();
  // Validation of the wrapped direct request decides these errors, and its text reaches the caller
  // unchanged whichever admission policy is chosen.
  timing.timing = 2;
  EXPECT_EQ(build_shared(timing, AdmissionPolicy::sequential_legacy).error().text,
            "native direct target currently certifies only close_target_v2_same_close");
  TargetArgs nan = pair_args();
  nan.targets[1] = kNaN;
  EXPECT_EQ(build_shared(nan, AdmissionPolicy::all_or_none_rebalance).error().text,
            "native direct target contains a non-finite value under reject_run policy");
}

TEST(SharedPortfolioRequest, FingerprintWrapsTheInnerOneAndTheBundleCoversTheWholeRequest) {
  const SharedPortfolioTargetRequest base = build_shared_ok(pair_args(), AdmissionPolicy::sequential_legacy);
  const SharedPortfolioTargetRequest other_policy =
      build_shared_ok(pair_args(), AdmissionPolicy::all_or_none_rebalance);
  TargetArgs moved = pair_args();
  moved.targets[3] = 3.0;
  const SharedPortfolioTargetRequest other_targets = build_shared_ok(moved, AdmissionPolicy::sequential_legacy);

  // The wrapped request's fingerprint matches a direct build of the same arguments. The admission
  // policy therefore appears only in the outer fingerprint.
  EXPECT_EQ(base.target->fingerprint, build_target_ok(pair_args()).fingerprint);
  EXPECT_NE(base.fingerprint, base.target->fingerprint);
  // The outer fingerprint is derived from just the inner fingerprint and the policy, and
  // recomputing it reproduces the stored value.
  EXPECT_EQ(base.fingerprint, compute_shared_portfolio_fingerprint(base.target->fingerprint, base.admission_policy));
  EXPECT_EQ(other_policy.target->fingerprint, base.target->fingerprint);
  EXPECT_NE(other_policy.fingerprint, base.fingerprint);
  EXPECT_NE(other_targets.fingerprint, base.fingerprint);
  const Hash128 bundle = shared_portfolio_contract_bundle_hash(base);
  // Two separate builds with equal arguments give the same bundle hash.
  EXPECT_EQ(shared_portfolio_contract_bundle_hash(build_shared_ok(pair_args(), AdmissionPolicy::sequential_legacy)),
            bundle);
  EXPECT_NE(shared_portfolio_contract_bundle_hash(other_policy), bundle);
  // Unlike the direct route's bundle, the targets enter through the request fingerprint.
  EXPECT_NE(shared_portfolio_contract_bundle_hash(other_targets), bundle);
  // The shared bundle differs from the direct bundle of the very request it wraps.
  EXPECT_NE(bundle, direct_target_contract_bundle_hash(*base.target));
}

TEST(SharedPortfolioRequest, AuditDetailLimitRestampsBothFingerprints) {
  const SharedPortfolioTargetRequest audit =
      build_shared_ok(pair_args(), AdmissionPolicy::pro_rata_to_available_margin);
  // Resetting the limit recomputes the inner fingerprint as with_audit_detail_limit does, then
  // derives a new outer fingerprint from it.
  auto limited = shared_portfolio_with_audit_detail_limit(audit, 7);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->target->audit_detail_limit, 7u);
  // The source request keeps its default limit of 250000, so the call returns a new request
  // instead of editing its argument.
  EXPECT_EQ(audit.target->audit_detail_limit, 250000u);
  EXPECT_EQ(limited->target->fingerprint, with_audit_detail_limit(*audit.target, 7)->fingerprint);
  EXPECT_EQ(limited->fingerprint,
            compute_shared_portfolio_fingerprint(limited->target->fingerprint, limited->admission_policy));
  EXPECT_NE(limited->fingerprint, audit.fingerprint);

  // Outside the audit profile the limit is refused with an error.
  TargetArgs compact = pair_args();
  compact.profile = OutputProfile::compact;
  EXPECT_EQ(shared_portfolio_with_audit_detail_limit(build_shared_ok(compact, AdmissionPolicy::sequential_legacy), 7)
                .error()
                .text,
            "audit detail limit is valid only for audit direct-target output");
}

// Digests of an independent implementation of the two serialisations, for the reference request.
TEST(SharedPortfolioRequest, MatchesTheReferenceDigests) {
  const struct {
    const char* name;
    OutputProfile profile;
    std::optional<std::uint64_t> limit;
    const char* fingerprint;
    const char* bundle;
  } cases[] = {
      {"audit", OutputProfile::audit, std::nullopt, "add671580954a0adf4652459cd50c83a2d2afe588542ae56adb58f873fcc9b58",
       "9183635741e014b5340b6821aea89a18"},
      {"audit limit 7", OutputProfile::audit, 7, "a72feee774d777f6463a6b1c01eeb3dcdfa8da25b80a0313434012fb8ce49221",
       "c53ffebf81583309e31721e552a9527c"},
      {"compact", OutputProfile::compact, std::nullopt,
       "668295083666edf8e71f20c24bbf8e8a6e351d1e2a4a76ab565ec1ea85de7516", "a7bbc411c0617ebe55fadfa1729930e7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedPortfolioTargetRequest request =
        build_shared_ok(reference_args(c.profile), AdmissionPolicy::all_or_none_rebalance);
    // The limit is applied after building, as a caller would apply it, and value() throws if it is
    // refused.
    if (c.limit) request = shared_portfolio_with_audit_detail_limit(request, *c.limit).value();
    // Any change to the hashed fields or to their encoding changes these strings.
    EXPECT_EQ(fingerprint_hex(request.fingerprint), c.fingerprint);
    EXPECT_EQ(hash128_hex(shared_portfolio_contract_bundle_hash(request)), c.bundle);
  }
}

// ---- Runs -----------------------------------------------------------------------------------------------

// Two symbols at 100, leverage 1 (margin = notional), no costs, 1000 of capital, qty_step 1. Bar 1 opens
// symbol 1 at 8 (800 of margin); bar 2 asks symbol 0 to open while symbol 1 comes down to 2.
struct AdmissionCase {
  const char* name;
  AdmissionPolicy policy;
  double symbol0_target;
  std::vector<double> positions;
  // Rejection codes of bar 2's decisions for symbols 0 and 1. In these cases 0 is a clean
  // acceptance, 1 a margin refusal, 6 a pro-rata cut and 5 an all-or-none rollback.
  std::vector<std::uint64_t> codes;
  std::vector<std::int64_t> fill_ids;  // bar 2, in booking order
  std::vector<double> fill_qty;
  // Number of bar 2's refused intents, and the code that reject_code_by_bar reports for that bar.
  std::int64_t rejections;
  std::int64_t reject_code;
};

TEST(SharedPortfolioRun, AdmissionPoliciesOnOneSharedAccount) {
  // Ids: k = b * symbols + s = 4 + s at bar 2; fills take 2k + 1 (phase 0) or 2k + 2 (later), rejections 2k + 2.
  const std::vector<AdmissionCase> cases = {
      {"sequential refuses an increase before the reduction frees margin",
       AdmissionPolicy::sequential_legacy,
       5.0,
       {0.0, 2.0},
       {1, 0},
       {11},
       {6.0},
       1,
       1},
      {"reduce first lets the increase use the released margin",
       AdmissionPolicy::reduce_first_then_increase,
       5.0,
       {5.0, 2.0},
       {0, 0},
       {11, 10},
       {6.0, 5.0},
       0,
       0},
      {"reduce first still refuses an increase beyond the free margin",
       AdmissionPolicy::reduce_first_then_increase,
       10.0,
       {0.0, 2.0},
       {1, 0},
       {11},
       {6.0},
       1,
       1},
      {"pro rata books the share that fits and reports a cut",
       AdmissionPolicy::pro_rata_to_available_margin,
       10.0,
       {8.0, 2.0},
       {6, 0},
       {11, 10},
       {6.0, 8.0},
       0,
       0},
      {"pro rata without a shortfall books the full target",
       AdmissionPolicy::pro_rata_to_available_margin,
       5.0,
       {5.0, 2.0},
       {0, 0},
       {11, 10},
       {6.0, 5.0},
       0,
       0},
      {"all or none rolls the whole bar back",
       AdmissionPolicy::all_or_none_rebalance,
       10.0,
       {0.0, 8.0},
       {5, 5},
       {},
       {},
       2,
       5},
      {"all or none commits a bar that fits",
       AdmissionPolicy::all_or_none_rebalance,
       5.0,
       {5.0, 2.0},
       {0, 0},
       {11, 10},
       {6.0, 5.0},
       0,
       0},
  };
  TargetSettings settings;
  settings.leverage = 1.0;
  settings.initial_capital = 1000.0;
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TargetArgs args = target_args(flat_template({{100.0, 100.0}, {100.0, 100.0}, {100.0, 100.0}}, settings),
                                  {0.0, 0.0, 0.0, 8.0, c.symbol0_target, 2.0});
    // A step of 1 makes pro rata round to whole units, so 800 of free margin buys exactly 8.
    args.qty_step = {1.0, 1.0};
    const SharedPortfolioTargetRunResult result = run_shared_ok(build_shared_ok(args, c.policy));
    const engine::AuditRunOutput& audit = audit_of(result.output);

    EXPECT_EQ(positions_at(result.output, 2, 2), c.positions);
    EXPECT_EQ(audit.totals.final_positions, c.positions);
    // With no costs and flat prices, the equity stays at 1000 whatever is booked.
    EXPECT_EQ(audit.totals.final_equity, 1000.0);
    // Bar 0 makes no decision. Bar 1 decides only symbol 1, whose target changed, and bar 2
    // decides both symbols, three commands in all.
    EXPECT_EQ(result.decision_log.decision_bar, (std::vector<std::uint64_t>{1, 2, 2}));
    EXPECT_EQ(result.decision_log.rejection_code, (std::vector<std::uint64_t>{0, c.codes[0], c.codes[1]}));
    // The accepted units are the positions after the bar, and a refused intent reports its
    // unchanged position.
    EXPECT_EQ(result.decision_log.accepted_units, (std::vector<double>{8.0, c.positions[0], c.positions[1]}));
    EXPECT_EQ(result.command_count, 3u);

    // The first fill is bar 1's opening of symbol 1, which is checked separately below.
    std::vector<std::int64_t> ids(audit.fills.order_id.begin() + 1, audit.fills.order_id.end());
    std::vector<double> qty(audit.fills.qty.begin() + 1, audit.fills.qty.end());
    // Bar 1 opens symbol 1 (k = 3): phase 0 under the sequential policy, a later pass otherwise.
    EXPECT_EQ(audit.fills.order_id[0], c.policy == AdmissionPolicy::sequential_legacy ? 2 * 3 + 1 : 2 * 3 + 2);
    EXPECT_EQ(ids, c.fill_ids);
    EXPECT_EQ(qty, c.fill_qty);
    EXPECT_EQ(audit.totals.rejected_count, c.rejections);
    EXPECT_EQ(result.decision_log.rejected_decision_count, static_cast<std::uint64_t>(c.rejections));
    EXPECT_EQ(result.rejected_by_bar, (std::vector<std::int64_t>{0, 0, c.rejections}));
    EXPECT_EQ(result.reject_code_by_bar, (std::vector<std::int64_t>{0, 0, c.reject_code}));
    // Each fill and each rejection counts as one event.
    EXPECT_EQ(audit.totals.event_count, static_cast<std::int64_t>(audit.fills.order_id.size()) + c.rejections);
    EXPECT_EQ(result.admission_policy, c.policy);
  }
}

TEST(SharedPortfolioRun, AllOrNoneWithAnIneligibleSymbolRefusesEveryIntent) {
  TargetArgs args = target_args(flat_template({{100.0, 100.0}, {100.0, 100.0}}), {0.0, 0.0, 2.0, 3.0});
  // Index 3 is symbol 1 at bar 1. Marking it stale makes that intent ineligible.
  args.stale[3] = 1;
  const SharedPortfolioTargetRunResult result =
      run_shared_ok(build_shared_ok(args, AdmissionPolicy::all_or_none_rebalance));
  // Under all-or-none the ineligible intent also refuses symbol 0's intent, and both get code 5.
  EXPECT_EQ(result.decision_log.rejection_code, (std::vector<std::uint64_t>{5, 5}));
  EXPECT_EQ(totals_of(result.output).final_positions, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(totals_of(result.output).fill_count, 0);
  EXPECT_EQ(result.rejected_by_bar, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(result.reject_code_by_bar, (std::vector<std::int64_t>{0, 5}));
  // Rejection events take the ids 2k + 2, with k = 2 and 3 at bar 1.
  EXPECT_EQ(audit_of(result.output).events.order_id, (std::vector<std::int64_t>{2 * 2 + 2, 2 * 3 + 2}));
}

// Step 2 on both symbols; targets 10 and 6 need 1600 of 1000: scale 0.625 gives 6 and 2 on the grid,
// then one more step fits for symbol 0 only.
TEST(SharedPortfolioRun, ProRataTopsUpOneStepWhereItFits) {
  TargetSettings settings;
  settings.leverage = 1.0;
  settings.initial_capital = 1000.0;
  TargetArgs args = target_args(flat_template({{100.0, 100.0}, {100.0, 100.0}}, settings), {0.0, 0.0, 10.0, 6.0});
  args.qty_step = {2.0, 2.0};
  const SharedPortfolioTargetRunResult result =
      run_shared_ok(build_shared_ok(args, AdmissionPolicy::pro_rata_to_available_margin));
  const engine::AuditRunOutput& audit = audit_of(result.output);
  EXPECT_EQ(audit.totals.final_positions, (std::vector<double>{8.0, 2.0}));
  EXPECT_EQ(audit.fills.symbol, (std::vector<std::int64_t>{0, 1, 0}));
  EXPECT_EQ(audit.fills.qty, (std::vector<double>{6.0, 2.0, 2.0}));
  // The top-up is a second fill under symbol 0's id 6. The ids 6 and 8 are the later-pass ids 2k +
  // 2 for k = 2 and 3.
  EXPECT_EQ(audit.fills.order_id, (std::vector<std::int64_t>{6, 8, 6}));
  // Both intents were cut, so both carry code 6. A cut is not a rejection, so rejected_count stays
  // 0.
  EXPECT_EQ(result.decision_log.rejection_code, (std::vector<std::uint64_t>{6, 6}));
  EXPECT_EQ(result.decision_log.requested_units, (std::vector<double>{10.0, 6.0}));
  EXPECT_EQ(audit.totals.rejected_count, 0);
  EXPECT_EQ(audit.totals.event_count, 3);
}

// One symbol: 5 long at 100, then at a close of 120 (equity 1100) a flip, leverage 1, qty_step 1.
struct FlipCase {
  const char* name;
  AdmissionPolicy policy;
  double target;
  double position;
  std::uint64_t code;
  // Bar 2's fills, after bar 1's opening fill. The existing note gives the phase-0 and later ids.
  std::vector<std::int64_t> fill_ids;  // bar 2: k = 2, phase 0 -> 5, later -> 6
  // Events include rejections, so a refused intent shows here with id 6 without a matching fill.
  std::vector<std::int64_t> event_ids;
  double realized;
  double unrealized;
};

TEST(SharedPortfolioRun, FlipsBookInPhasesByPolicy) {
  const std::vector<FlipCase> cases = {
      {"sequential books the flip whole when it fits",
       AdmissionPolicy::sequential_legacy,
       -5.0,
       -5.0,
       0,
       {5},
       {5},
       100.0,
       0.0},
      {"sequential refuses the flip whole", AdmissionPolicy::sequential_legacy, -12.0, 5.0, 1, {}, {6}, 0.0, 100.0},
      {"reduce first closes, then opens",
       AdmissionPolicy::reduce_first_then_increase,
       -5.0,
       -5.0,
       0,
       {5, 6},
       {5, 6},
       100.0,
       0.0},
      {"reduce first closes and refuses the open half",
       AdmissionPolicy::reduce_first_then_increase,
       -12.0,
       0.0,
       1,
       {5},
       {5, 6},
       100.0,
       0.0},
      {"pro rata closes and opens the share that fits",
       AdmissionPolicy::pro_rata_to_available_margin,
       -12.0,
       -9.0,
       6,
       {5, 6},
       {5, 6},
       100.0,
       0.0},
      {"all or none undoes the closing half",
       AdmissionPolicy::all_or_none_rebalance,
       -12.0,
       5.0,
       5,
       {},
       {6},
       0.0,
       100.0},
  };
  TargetSettings settings;
  settings.leverage = 1.0;
  settings.initial_capital = 1000.0;
  for (const FlipCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Targets per bar are 0, 5 and c.target, at closes 100, 100 and 120. The five long units gain
    // 100 whether that gain is realised or not.
    TargetArgs args = target_args(flat_template({{100.0}, {100.0}, {120.0}}, settings), {0.0, 5.0, c.target});
    args.qty_step = {1.0};
    const SharedPortfolioTargetRunResult result = run_shared_ok(build_shared_ok(args, c.policy));
    const engine::AuditRunOutput& audit = audit_of(result.output);
    EXPECT_EQ(audit.totals.final_positions, (std::vector<double>{c.position}));
    // Without costs the 100 gain is in the equity in every case, so only its split between
    // realised and unrealised differs.
    EXPECT_EQ(audit.totals.final_equity, 1100.0);
    EXPECT_EQ(result.decision_log.rejection_code.back(), c.code);
    // Bar 1's opening fill is dropped, leaving only bar 2's bookings to compare.
    EXPECT_EQ(std::vector<std::int64_t>(audit.fills.order_id.begin() + 1, audit.fills.order_id.end()), c.fill_ids);
    EXPECT_EQ(std::vector<std::int64_t>(audit.events.order_id.begin() + 1, audit.events.order_id.end()), c.event_ids);
    EXPECT_EQ(result.symbol_report.realized_pnl, (std::vector<double>{c.realized}));
    // A flip of −12 needs 1440 of margin against 1100 of equity. Pro rata therefore opens 1100/120
    // = 9.17 short, floored to 9 units.
    EXPECT_EQ(result.symbol_report.unrealized_pnl, (std::vector<double>{c.unrealized}));
  }
}

// Two symbols, leverage 4, maintenance 1/8, fee 2^-10, slippage 2^-8, funding 1/64 at bar 2. Bar 1
// opens 10 long at 128 and 20 short at 64; bar 2 marks them to 160 and 48 and charges funding.
TEST(SharedPortfolioRun, BooksCostsMarksAndFundingWithExactFiguresAndAttribution) {
  TargetSettings settings;
  settings.leverage = 4.0;
  settings.maintenance_ratio = 0.125;
  settings.fee_rate = kFee;
  settings.slippage_rate = kSlip;
  settings.use_funding = true;
  auto market = market_of(
      {{flat_bar(128.0), flat_bar(64.0)},
       {flat_bar(128.0), flat_bar(64.0)},
       {BarSpec{160.0, 160.0, 160.0, 160.0, 1000.0, 1.0 / 64}, BarSpec{48.0, 48.0, 48.0, 48.0, 1000.0, 1.0 / 64}}},
      {0, 0, 1});
  TargetArgs args = target_args(template_of(market, settings), {0.0, 0.0, 10.0, -20.0, 10.0, -20.0});
  const SharedPortfolioTargetRequest request = build_shared_ok(args, AdmissionPolicy::sequential_legacy);
  const SharedPortfolioTargetRunResult result = run_shared_ok(request);

  const double long_price = 128.0 * (1 + kSlip);  // 128.5
  const double short_price = 64.0 * (1 - kSlip);  // 63.75
  const double long_fee = 10 * long_price * kFee;
  const double short_fee = 20 * short_price * kFee;
  // Bar 1 loses only costs: slippage of 0.5 per long unit and 0.25 per short unit against the
  // close, plus the fees. Both legs are still valued at the close.
  const double bar1 = 10000.0 - (10 * 0.5 + long_fee) - (20 * 0.25 + short_fee);
  // Bar 2 adds marks of 10·32 and 20·16, then the funding: the long pays 10·160/64 = 25 and the
  // short receives 20·48/64 = 15.
  const double bar2 = bar1 + 10 * 32.0 + 20 * 16.0 - 10 * 160.0 / 64 + 20 * 48.0 / 64;

  const engine::AuditRunOutput& audit = audit_of(result.output);
  EXPECT_EQ(audit.paths.equity, (std::vector<double>{10000.0, bar1, bar2}));
  EXPECT_EQ(audit.paths.positions, (std::vector<double>{0.0, 0.0, 10.0, -20.0, 10.0, -20.0}));
  EXPECT_EQ(audit.paths.fees, (std::vector<double>{0.0, long_fee + short_fee, 0.0}));
  EXPECT_EQ(audit.paths.turnover, (std::vector<double>{0.0, 10 * long_price + 20 * short_price, 0.0}));
  EXPECT_EQ(audit.paths.funding, (std::vector<double>{0.0, 0.0, 25.0 - 15.0}));
  // Initial margin is notional over leverage 4. Bar 1 has 10·128 + 20·64 = 2560, giving 640, and
  // bar 2's 10·160 + 20·48 is again 2560.
  EXPECT_EQ(audit.paths.initial_margin, (std::vector<double>{0.0, 640.0, 640.0}));
  // Maintenance is 2560 × 1/8 = 320 on both bars.
  EXPECT_EQ(audit.paths.maintenance_margin, (std::vector<double>{0.0, 320.0, 320.0}));
  EXPECT_EQ(audit.totals.final_equity, bar2);
  EXPECT_EQ(audit.totals.total_fee, long_fee + short_fee);
  EXPECT_EQ(audit.totals.total_funding, 10.0);
  EXPECT_EQ(audit.totals.fill_count, 2);
  // Ids 5 and 7 are 2k + 1 for k = 2 and 3, the phase-0 ids at bar 1 under the sequential policy.
  EXPECT_EQ(audit.fills.order_id, (std::vector<std::int64_t>{5, 7}));
  EXPECT_EQ(audit.fills.price, (std::vector<double>{long_price, short_price}));
  EXPECT_EQ(audit.fills.side, (std::vector<std::int64_t>{1, -1}));
  // Unchanged quantised targets make no intent at bar 2.
  EXPECT_EQ(result.command_count, 2u);
  EXPECT_EQ(result.decision_log.decision_count, 2u);

  const SharedPortfolioSymbolReport& report = result.symbol_report;
  EXPECT_EQ(report.realized_pnl, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(report.unrealized_pnl, (std::vector<double>{320.0, 320.0}));
  EXPECT_EQ(report.mark_to_market_pnl, (std::vector<double>{320.0, 320.0}));
  EXPECT_EQ(report.fee, (std::vector<double>{long_fee, short_fee}));
  // Slippage per symbol is 10 × 0.5 and 20 × 0.25.
  EXPECT_EQ(report.slippage, (std::vector<double>{5.0, 5.0}));
  EXPECT_EQ(report.funding, (std::vector<double>{25.0, -15.0}));
  EXPECT_EQ(report.liquidation_loss, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(report.turnover, (std::vector<double>{10 * long_price, 20 * short_price}));
  EXPECT_EQ(report.final_exposure, (std::vector<double>{1600.0, 960.0}));
  // Per symbol at bar 2: 1600/4 = 400 and 960/4 = 240.
  EXPECT_EQ(report.final_initial_margin, (std::vector<double>{400.0, 240.0}));

  // The result repeats the request's stamps, so a run can be matched back to the request and
  // template that produced it.
  EXPECT_EQ(result.request_fingerprint, request.fingerprint);
  EXPECT_EQ(result.template_fingerprint, request.target->execution_template->fingerprint);
  EXPECT_EQ(result.contract_bundle_hash, shared_portfolio_contract_bundle_hash(request));
  EXPECT_EQ(result.terminal_fingerprint, compute_terminal_fingerprint(result.output));
  EXPECT_EQ(result.bars, 3u);
  EXPECT_EQ(result.symbols, 2u);
}

// Leverage 10, maintenance 1/8, 1000 of capital: 40 units of each symbol at 100 need 1000 of
// maintenance, which reaches the equity after the trades.
TEST(SharedPortfolioRun, PostTradeLiquidationSpreadsTheEquityOverTheSymbols) {
  const struct {
    const char* name;
    DirectTargetKind kind;
    double target;
  } cases[] = {{"units", DirectTargetKind::target_units_v1, 40.0},
               {"transition kind is checked too", DirectTargetKind::pct_equity_transition_v1, 4.0}};
  TargetSettings settings;
  settings.initial_capital = 1000.0;
  settings.maintenance_ratio = 0.125;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetArgs args = target_args(flat_template({{100.0, 100.0}, {100.0, 100.0}, {100.0, 100.0}}, settings),
                                  {0.0, 0.0, c.target, c.target, c.target, c.target});
    args.kind = c.kind;
    const SharedPortfolioTargetRunResult result =
        run_shared_ok(build_shared_ok(args, AdmissionPolicy::reduce_first_then_increase));
    const engine::AuditRunOutput& audit = audit_of(result.output);
    // Maintenance of 8000/8 = 1000 reaches the equity of 1000 right after bar 1's trades, so the
    // liquidation falls on the trade bar itself.
    EXPECT_EQ(audit.totals.liquidation_bar, 1);
    EXPECT_EQ(audit.totals.liquidation_reason, 3u);
    EXPECT_EQ(audit.totals.final_equity, 0.0);
    EXPECT_EQ(audit.paths.equity, (std::vector<double>{1000.0, 0.0, 0.0}));
    EXPECT_EQ(audit.paths.positions, (std::vector<double>(6, 0.0)));
    // Turnover counts only the two opening fills of 4000 each. The forced close adds none.
    EXPECT_EQ(audit.totals.total_turnover, 8000.0);
    EXPECT_EQ(audit.totals.fill_count, 2);
    // The 1000 of equity is split by the two equal notionals of 4000, 500 each.
    EXPECT_EQ(result.symbol_report.liquidation_loss, (std::vector<double>{500.0, 500.0}));
    EXPECT_EQ(result.symbol_report.unrealized_pnl, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(result.symbol_report.final_exposure, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(result.symbol_report.final_initial_margin, (std::vector<double>{0.0, 0.0}));
    // Nothing is decided after the liquidation.
    EXPECT_EQ(result.decision_log.decision_count, 2u);
  }
}

TEST(SharedPortfolioRun, TransitionKindActsOnEveryBarUnlikeTheDirectRun) {
  TargetSettings settings;
  settings.initial_capital = 1000.0;
  TargetArgs args = target_args(flat_template({{100.0}, {100.0}, {200.0}}, settings), {0.5, 0.5, 0.5});
  args.kind = DirectTargetKind::pct_equity_transition_v1;
  // Bar 0's target equals bar 1's: the direct run never trades; the shared run resolves every bar.
  const DirectTargetRunResult direct = run_direct_target(build_target_ok(args)).value();
  EXPECT_EQ(direct.decision_log.decision_count, 0u);
  const SharedPortfolioTargetRunResult shared =
      run_shared_ok(build_shared_ok(args, AdmissionPolicy::sequential_legacy));
  EXPECT_EQ(shared.decision_log.decision_bar, (std::vector<std::uint64_t>{1, 2}));
  // Bar 2 resolves the fraction again against equity 1000 + 5·100 = 1500 at a close of 200, giving
  // 3.75 units.
  EXPECT_EQ(shared.decision_log.accepted_units, (std::vector<double>{5.0, 1500.0 * 0.5 / 200.0}));
}

TEST(SharedPortfolioRun, InvalidTargetsAreIntentsAndCountAsCommands) {
  // The NaN at bar 2 is held at the prior position under hold_prior. It still counts as a command
  // and as a rejected decision, reported with code 2 for that bar.
  TargetArgs args = target_args(flat_template({{100.0}, {100.0}, {100.0}}), {0.0, 2.0, kNaN});
  args.policy = InvalidTargetPolicy::hold_prior;
  args.profile = OutputProfile::compact;
  const SharedPortfolioTargetRunResult result =
      run_shared_ok(build_shared_ok(args, AdmissionPolicy::sequential_legacy));
  EXPECT_EQ(result.command_count, 2u);
  EXPECT_EQ(result.decision_log.decision_count, 2u);
  EXPECT_EQ(result.decision_log.rejected_decision_count, 1u);
  EXPECT_TRUE(result.decision_log.rejection_code.empty());  // rows only under audit
  EXPECT_EQ(result.reject_code_by_bar, (std::vector<std::int64_t>{0, 0, 2}));
  // The held position stays at bar 1's 2 units.
  EXPECT_EQ(totals_of(result.output).final_positions, (std::vector<double>{2.0}));
}

TEST(SharedPortfolioRun, ScoreProfileKeepsTotalsAndStampsOnly) {
  TargetArgs args = target_args(flat_template({{100.0}, {110.0}}), {0.0, 2.0});
  TargetArgs score_args = args;
  score_args.profile = OutputProfile::score;
  const SharedPortfolioTargetRunResult audit = run_shared_ok(build_shared_ok(args, AdmissionPolicy::sequential_legacy));
  const SharedPortfolioTargetRunResult score =
      run_shared_ok(build_shared_ok(score_args, AdmissionPolicy::sequential_legacy));
  // The score profile returns only RunTotals and no per-bar rejection vector.
  ASSERT_TRUE(std::holds_alternative<engine::RunTotals>(score.output));
  EXPECT_FALSE(score.rejected_by_bar.has_value());
  // The terminal fingerprint matches the audit run's, because both runs make the same trades.
  EXPECT_EQ(score.terminal_fingerprint, audit.terminal_fingerprint);
  // The output profile enters the bundle hash, so the score and audit bundles differ.
  EXPECT_NE(score.contract_bundle_hash, audit.contract_bundle_hash);
  // The per-symbol report is still filled under the score profile.
  EXPECT_EQ(score.symbol_report.turnover, audit.symbol_report.turnover);
}

}  // namespace
