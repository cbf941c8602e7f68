/*
 * Checks the native intrabar bracket route end to end: request validation, request fingerprints,
 * the bar-by-bar run and the result it returns. Small builders turn readable specs into requests.
 * Signals become intent columns, a SessionSpec becomes a session config, and a Scenario becomes a
 * full request that run_of executes. Each builder throws InternalFailure when construction is
 * refused, so a scenario meant to be valid fails loudly instead of running something else. Tests
 * that expect a refusal call the constructors directly and compare error texts. Prices, fees and
 * equities are compared with exact equality, which only works because the fixtures use values that
 * binary doubles hold exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "engine_fixtures.hpp"
#include "execution/intrabar/request.hpp"
#include "execution/intrabar/result.hpp"
#include "execution/intrabar/run.hpp"
#include "intrabar_fixtures.hpp"

namespace corvane::execution::intrabar {
namespace {

using engine::testing::BarSpec;
using engine::testing::flat_bar;
using engine::testing::kNaN;
using engine::testing::one_symbol_bars;

// Used to show that the validators refuse infinite values while accepting NaN as "no level".
constexpr double kInf = std::numeric_limits<double>::infinity();
// Binary fractions keep every price and fee of the fixtures exact.
constexpr double kSlippage = 0.0078125;    // 1/128
constexpr double kFeeRate = 0.0009765625;  // 1/1024

using testing::plain_account;

// The signals of one bar; they act at the next bar's open.
struct Signal {
  // 1 opens or reverses long and -1 short, as go_long and go_short set it; 0 is no entry, and the
  // validator refuses 2 and -2.
  std::int8_t side = 0;
  // Read through the account's sizing mode: units, or a multiplier for notional, equity or risk
  // sizing. A size that is not positive is treated as no signal at all.
  double size = 0.0;
  // NaN means the entry sets no stop; a finite value is read through the scenario's level mode
  // (price, distance or fraction).
  double stop = kNaN;
  double take_profit = kNaN;
  // Carried per bar, so a position can ratchet its stop with every close while signals keep
  // supplying a trailing value.
  double trailing = kNaN;
  // Stored as 1/0 bytes by intent_of; an exit flag beats a same-side entry in the same bar.
  bool exit_long = false;
  bool exit_short = false;
};

// Trailing stays NaN and both exit flags stay false; set those fields on the returned Signal when
// a case needs them.
Signal go_long(double size, double stop = kNaN, double take_profit = kNaN) {
  return Signal{.side = 1, .size = size, .stop = stop, .take_profit = take_profit};
}
Signal go_short(double size, double stop = kNaN, double take_profit = kNaN) {
  return Signal{.side = -1, .size = size, .stop = stop, .take_profit = take_profit};
}

// Mirrors the argument list of new_intrabar_session_config, with defaults that allow everything:
// policy codes 1, quotas of -1 (never blocks) and pending signals canceled on a session change.
struct SessionSpec {
  std::vector<std::int64_t> ids{};
  std::vector<std::uint8_t> entry_allowed{};  // all 1 when empty
  std::vector<std::uint8_t> force_flat{};     // all 0 when empty
  // Code 1 allows entries from any position; kEntryFromFlatOnly is the value that blocks a
  // reversal while a position is held.
  std::uint8_t entry_position_policy = 1;
  std::uint8_t counter_basis = 1;
  std::uint8_t protective_reentry_policy = 1;
  // -1 means no limit and 0 blocks every long entry; constructors refuse anything below -1.
  std::int64_t max_long = -1;
  std::int64_t max_short = -1;
  // When true, a signal raised in one session is dropped if the next bar starts a new session id,
  // and it counts as stale.
  bool cancel_pending = true;
  bool suppress_on_force_flat = true;
};

// Pads empty masks to the length of ids, so a case only has to give the session ids. For example,
// ids {1, 2, 2} get entry_allowed {1, 1, 1} and force_flat {0, 0, 0}.
IntrabarSessionConfig session_of(SessionSpec spec) {
  const std::size_t n = spec.ids.size();
  // Only an empty mask is padded; a mask of the wrong length is passed through unchanged, so the
  // constructor can still refuse it.
  if (spec.entry_allowed.empty()) spec.entry_allowed.assign(n, 1);
  if (spec.force_flat.empty()) spec.force_flat.assign(n, 0);
  auto built =
      new_intrabar_session_config(std::move(spec.ids), std::move(spec.entry_allowed), std::move(spec.force_flat),
                                  spec.entry_position_policy, spec.counter_basis, spec.protective_reentry_policy,
                                  spec.max_long, spec.max_short, spec.cancel_pending, spec.suppress_on_force_flat);
  // Throwing keeps a malformed spec from silently running without sessions.
  if (!built) throw domain::InternalFailure(built.error().text);
  return std::move(*built);
}

// The defaults give a plain run: absolute price levels, the plain account, no session, the audit
// profile and room for 1000 detail rows.
struct Scenario {
  std::vector<BarSpec> bars{};
  std::vector<Signal> signals{};  // missing bars carry no signal
  std::uint8_t level_mode = kLevelAbsolutePrice;
  IntrabarAccountConfig account = plain_account();
  // No close on the last bar, funding at the close, same-bar policy 1 and take-profit gaps filled
  // at the level; tests override single fields.
  IntrabarFillPolicy fill_policy{false, kFundingAtClose, 1, kTakeProfitAtLevel};
  // Empty means the request carries no session config, and then the result carries no session
  // summary.
  std::optional<SessionSpec> session{};
  OutputProfile profile = OutputProfile::audit;
  std::uint64_t audit_detail_limit = 1000;
  // Empty is handed to one_symbol_bars as is; the funding tests set {0, 1, 1} so only bars 1 and 2
  // charge their funding rate.
  std::vector<std::uint8_t> funding_mask{};
};

// Each price becomes one flat bar through flat_bar, which keeps every open, high, low and close
// equal so that fills land on that price.
std::vector<BarSpec> flat_bars(const std::vector<double>& prices) {
  std::vector<BarSpec> bars;
  for (const double price : prices) bars.push_back(flat_bar(price));
  return bars;
}

// Transposes one Signal per bar into the parallel columns new_intrabar_intent expects, so every
// column always has exactly one entry per bar.
IntrabarIntent intent_of(std::vector<Signal> signals, std::size_t bars, std::uint8_t level_mode) {
  // Pads missing bars with a default Signal (no side, NaN levels, no exits) and drops extra ones.
  // digest_fixture's single signal over three bars becomes one long signal plus two empty bars.
  signals.resize(bars);
  std::vector<std::int8_t> side;
  std::vector<double> size, stop, take_profit, trailing;
  std::vector<std::uint8_t> exit_long, exit_short;
  for (const Signal& s : signals) {
    side.push_back(s.side);
    size.push_back(s.size);
    stop.push_back(s.stop);
    take_profit.push_back(s.take_profit);
    trailing.push_back(s.trailing);
    exit_long.push_back(s.exit_long ? 1 : 0);
    exit_short.push_back(s.exit_short ? 1 : 0);
  }
  auto built = new_intrabar_intent(std::move(side), std::move(size), std::move(stop), std::move(take_profit),
                                   std::move(trailing), std::move(exit_long), std::move(exit_short), level_mode);
  if (!built) throw domain::InternalFailure(built.error().text);
  return std::move(*built);
}

// Builds the market before the intent and sizes the intent to the bar count, so a Scenario cannot
// produce a length mismatch; the assembly test bypasses this to create one.
IntrabarRequest request_of(const Scenario& s) {
  auto market = one_symbol_bars(s.bars, s.funding_mask);
  std::optional<IntrabarSessionConfig> session;
  // Built only when the scenario names a session, so the request's session stays empty otherwise.
  if (s.session.has_value()) session = session_of(*s.session);
  auto built = new_intrabar_request(std::move(market), intent_of(s.signals, s.bars.size(), s.level_mode), s.account,
                                    s.fill_policy, std::move(session), s.profile, s.audit_detail_limit);
  if (!built) throw domain::InternalFailure(built.error().text);
  return std::move(*built);
}

// value() throws when the run fails, so tests that expect a failed run call run_intrabar_bracket
// directly instead.
IntrabarRunResult run_of(const Scenario& s) { return run_intrabar_bracket(request_of(s)).value(); }

// A fill row as the tables write it.
struct Fill {
  // The bar whose open or range produced the fill; an entry signalled at bar 0 fills at bar 1.
  std::int64_t bar;
  // Orders fills within one bar starting at 0. For example, a reversal writes its exit at 0 and
  // its entry at 1, and the end-of-run close uses kEndOfRunSequence.
  std::int64_t sequence;
  double qty;
  double price;
  IntrabarFillReason reason;
  // The trade direction, not the position: closing a long is -1, and both legs of a long-to-short
  // reversal are -1.
  std::int8_t side;
  // Defaults fit the plain account with no fees; only ambiguous-bar exits and fee tests set these.
  double fee = 0.0;
  bool ambiguity = false;
};

// Every field is compared exactly, including prices that slippage and tick rounding produced.
void expect_rows(const std::vector<IntrabarFillRow>& rows, const std::vector<Fill>& expected) {
  // ASSERT stops the test on a count mismatch before the loop can index past the shorter table.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("fill " + std::to_string(i));
    const IntrabarFillRow& row = rows[i];
    EXPECT_EQ(row.fill_bar, expected[i].bar);
    EXPECT_EQ(row.fill_sequence, expected[i].sequence);
    EXPECT_EQ(row.fill_qty, expected[i].qty);
    EXPECT_EQ(row.fill_price, expected[i].price);
    EXPECT_EQ(row.fill_fee, expected[i].fee);
    EXPECT_EQ(row.fill_reason, expected[i].reason);
    EXPECT_EQ(row.fill_side, expected[i].side);
    EXPECT_EQ(row.fill_ambiguity, expected[i].ambiguity);
  }
}

// Compares the whole fill table, so an unexpected extra fill fails here.
void expect_fills(const IntrabarRunResult& result, const std::vector<Fill>& expected) {
  expect_rows(result.fills, expected);
}

// Dereferences the optional paths, so call it only for profiles that keep paths; the score profile
// drops them.
const std::vector<std::uint32_t>& flags_of(const IntrabarRunResult& result) { return result.paths->event_flags; }

// ---- request builders --------------------------------------------------------------------------------

struct IntentInput {
  // The baseline is a valid three-bar intent that mixes long, none and short with a NaN and a
  // finite level; each case changes one field.
  std::vector<std::int8_t> side{1, 0, -1};
  std::vector<double> size{1.0, 0.0, 2.0};
  std::vector<double> stop{kNaN, 95.0, kNaN};
  std::vector<double> take_profit{kNaN, kNaN, 110.0};
  std::vector<double> trailing{kNaN, kNaN, kNaN};
  std::vector<std::uint8_t> exit_long{0, 0, 1};
  std::vector<std::uint8_t> exit_short{0, 0, 0};
  std::uint8_t level_mode = kLevelAbsolutePrice;
};

// An empty string means the intent was accepted, which lets one EXPECT_EQ check both outcomes.
std::string intent_error(const IntentInput& in) {
  auto built = new_intrabar_intent(in.side, in.size, in.stop, in.take_profit, in.trailing, in.exit_long, in.exit_short,
                                   in.level_mode);
  return built ? std::string() : built.error().text;
}

// Every refusal reports the single text kIntrabarIntentInvalid, so the cases can only tell
// accepted from refused. Negative sizes and negative stops pass validation; the run later treats
// them as no signal and no level.
TEST(IntrabarRequest, IntentRefusesBadShapesAndValuesButAcceptsNaNLevels) {
  struct Case {
    const char* name;
    std::function<void(IntentInput&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"valid intent", [](IntentInput&) {}, true},
      {"empty entry sides", [](IntentInput& in) { in = IntentInput{{}, {}, {}, {}, {}, {}, {}, kLevelAbsolutePrice}; },
       false},
      {"one column shorter", [](IntentInput& in) { in.exit_short.pop_back(); }, false},
      {"level mode 0", [](IntentInput& in) { in.level_mode = 0; }, false},
      {"level mode 4", [](IntentInput& in) { in.level_mode = 4; }, false},
      {"level mode 3", [](IntentInput& in) { in.level_mode = kLevelReferenceFraction; }, true},
      {"entry side 2", [](IntentInput& in) { in.side[1] = 2; }, false},
      {"entry side -2", [](IntentInput& in) { in.side[1] = -2; }, false},
      {"NaN entry size", [](IntentInput& in) { in.size[0] = kNaN; }, false},
      {"infinite entry size", [](IntentInput& in) { in.size[0] = kInf; }, false},
      {"negative entry size", [](IntentInput& in) { in.size[0] = -1.0; }, true},
      {"infinite stop", [](IntentInput& in) { in.stop[0] = kInf; }, false},
      {"negative infinite take-profit", [](IntentInput& in) { in.take_profit[0] = -kInf; }, false},
      {"infinite trailing", [](IntentInput& in) { in.trailing[2] = kInf; }, false},
      {"negative stop is kept (no level)", [](IntentInput& in) { in.stop[0] = -5.0; }, true},
  };
  // Each case starts from a fresh IntentInput, so changes never accumulate across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntentInput in;
    c.change(in);
    EXPECT_EQ(intent_error(in), c.accepted ? "" : kIntrabarIntentInvalid);
  }
}

// Negative zero passes wherever negatives are refused (maintenance ratio and tick size), so the
// checks compare values rather than sign bits. A negative fixed notional is accepted, but NaN is
// not.
TEST(IntrabarRequest, AccountConfigAppliesEachFieldRule) {
  struct Case {
    const char* name;
    std::function<void(IntrabarAccountConfig&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain account", [](IntrabarAccountConfig&) {}, true},
      {"zero capital", [](IntrabarAccountConfig& a) { a.initial_capital = 0.0; }, false},
      {"infinite capital", [](IntrabarAccountConfig& a) { a.initial_capital = kInf; }, false},
      {"zero leverage", [](IntrabarAccountConfig& a) { a.leverage = 0.0; }, false},
      {"negative maintenance", [](IntrabarAccountConfig& a) { a.maintenance_ratio = -0.1; }, false},
      {"negative zero maintenance", [](IntrabarAccountConfig& a) { a.maintenance_ratio = -0.0; }, true},
      {"NaN margin buffer", [](IntrabarAccountConfig& a) { a.margin_buffer = kNaN; }, false},
      {"zero contract size", [](IntrabarAccountConfig& a) { a.contract_size = 0.0; }, false},
      {"negative fee", [](IntrabarAccountConfig& a) { a.fee_rate = -0.001; }, false},
      {"infinite slippage", [](IntrabarAccountConfig& a) { a.slippage_rate = kInf; }, false},
      {"negative fixed notional", [](IntrabarAccountConfig& a) { a.fixed_notional = -5.0; }, true},
      {"NaN fixed notional", [](IntrabarAccountConfig& a) { a.fixed_notional = kNaN; }, false},
      {"infinite equity fraction", [](IntrabarAccountConfig& a) { a.equity_fraction = kInf; }, false},
      {"NaN risk fraction", [](IntrabarAccountConfig& a) { a.risk_fraction = kNaN; }, false},
      {"negative qty step", [](IntrabarAccountConfig& a) { a.qty_step = -1.0; }, false},
      {"negative min qty", [](IntrabarAccountConfig& a) { a.min_qty = -1.0; }, false},
      {"negative min notional", [](IntrabarAccountConfig& a) { a.min_notional = -1.0; }, false},
      {"negative tick", [](IntrabarAccountConfig& a) { a.tick_size = -0.5; }, false},
      {"negative zero tick", [](IntrabarAccountConfig& a) { a.tick_size = -0.0; }, true},
      {"sizing mode 0", [](IntrabarAccountConfig& a) { a.sizing_mode = 0; }, false},
      {"sizing mode 4", [](IntrabarAccountConfig& a) { a.sizing_mode = kSizingRiskFraction; }, true},
      {"sizing mode 5", [](IntrabarAccountConfig& a) { a.sizing_mode = 5; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the plain account, which is valid, so a refusal comes from the single
    // changed field.
    IntrabarAccountConfig a = plain_account();
    c.change(a);
    auto built = new_intrabar_account_config(a);
    EXPECT_EQ(built ? std::string() : built.error().text, c.accepted ? "" : kIntrabarAccountInvalid);
  }
}

// The order of checks shows in the error chosen. {3, 6, 0} has three bad codes but reports the
// timestamp error, and {1, 6, 0} reports the reject-ambiguous refusal before the bad gap code 0.
// Accepted ranges are semantics 1–2, same-bar 1–5 and gap 1–2.
TEST(IntrabarRequest, FillPolicyChecksTimestampsThenRejectAmbiguousThenRanges) {
  struct Case {
    std::uint8_t semantics;
    std::uint8_t same_bar;
    std::uint8_t gap;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {1, 1, 1, ""},
      {2, 5, 2, ""},
      {0, 1, 1, kIntrabarTimestampSemanticsInvalid},
      {3, 6, 0, kIntrabarTimestampSemanticsInvalid},
      {1, 6, 0, kIntrabarRejectAmbiguousUnsupported},
      {1, 0, 1, kIntrabarPolicyUnsupported},
      {1, 7, 1, kIntrabarPolicyUnsupported},
      {1, 1, 0, kIntrabarPolicyUnsupported},
      {1, 1, 3, kIntrabarPolicyUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.semantics) + "/" + std::to_string(c.same_bar) + "/" + std::to_string(c.gap));
    auto built = new_intrabar_fill_policy(c.semantics, c.same_bar, c.gap, true);
    EXPECT_EQ(built ? std::string() : built.error().text, c.expected);
  }
  // Pins the exact wording, because a caller relies on it to point users to the other
  // implementation.
  EXPECT_EQ(std::string(kIntrabarRejectAmbiguousUnsupported),
            "native intrabar route does not support same_bar_policy=reject_ambiguous; use the Python reference "
            "implementation for diagnostic rejection of ambiguous bars");
}

// Shape errors (ids empty, or a mask length differing from ids) and out-of-range codes all report
// kIntrabarSessionInvalid. Quotas of -1 and 0 are both accepted.
TEST(IntrabarRequest, SessionConfigRefusesShapesCodesAndQuotasBelowMinusOne) {
  struct Case {
    const char* name;
    std::function<void(SessionSpec&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"valid", [](SessionSpec&) {}, true},
      {"empty ids",
       [](SessionSpec& s) {
         s = SessionSpec{};
         s.entry_allowed = {1};
         s.force_flat = {0};
       },
       false},
      {"short entry window", [](SessionSpec& s) { s.entry_allowed = {1, 1}; }, false},
      {"long force flat tape", [](SessionSpec& s) { s.force_flat = {0, 0, 0, 0}; }, false},
      {"entry policy 0", [](SessionSpec& s) { s.entry_position_policy = 0; }, false},
      {"entry policy 3", [](SessionSpec& s) { s.entry_position_policy = 3; }, true},
      {"entry policy 4", [](SessionSpec& s) { s.entry_position_policy = 4; }, false},
      {"counter basis 3", [](SessionSpec& s) { s.counter_basis = 3; }, false},
      {"reentry policy 0", [](SessionSpec& s) { s.protective_reentry_policy = 0; }, false},
      {"long quota -1", [](SessionSpec& s) { s.max_long = -1; }, true},
      {"long quota -2", [](SessionSpec& s) { s.max_long = -2; }, false},
      {"short quota -2", [](SessionSpec& s) { s.max_short = -2; }, false},
      {"short quota 0", [](SessionSpec& s) { s.max_short = 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A three-bar baseline with a session change between bars 1 and 2, so each change breaks
    // exactly one rule.
    SessionSpec spec{.ids = {1, 1, 2}, .entry_allowed = {1, 1, 1}, .force_flat = {0, 0, 0}};
    c.change(spec);
    // Calls the constructor directly rather than session_of, so masks of the wrong length reach
    // validation unpadded.
    auto built = new_intrabar_session_config(spec.ids, spec.entry_allowed, spec.force_flat, spec.entry_position_policy,
                                             spec.counter_basis, spec.protective_reentry_policy, spec.max_long,
                                             spec.max_short, spec.cancel_pending, spec.suppress_on_force_flat);
    EXPECT_EQ(built ? std::string() : built.error().text, c.accepted ? "" : kIntrabarSessionInvalid);
  }
}

TEST(IntrabarRequest, OutputProfileCodes) {
  EXPECT_EQ(parse_intrabar_output_profile(0).value(), OutputProfile::score);
  EXPECT_EQ(parse_intrabar_output_profile(1).value(), OutputProfile::compact);
  EXPECT_EQ(parse_intrabar_output_profile(2).value(), OutputProfile::audit);
  // Any code past 2 is refused, up to the top of the uint8_t range.
  for (const std::uint8_t code : {3, 255}) {
    EXPECT_EQ(parse_intrabar_output_profile(code).error().text, kIntrabarOutputProfileUnsupported);
  }
}

// Requests are checked in this order: the market (one symbol, and an intent length equal to the
// bar count), then the session length, then the cost model. Cases with two faults show which check
// reports first.
TEST(IntrabarRequest, AssemblyChecksMarketThenSessionsThenCostModel) {
  const auto one_symbol = one_symbol_bars(flat_bars({100, 101, 102}));
  const auto two_symbols =
      engine::testing::market_of({{flat_bar(1), flat_bar(2)}, {flat_bar(1), flat_bar(2)}, {flat_bar(1), flat_bar(2)}});
  IntrabarAccountConfig bad_slippage = plain_account();
  bad_slippage.slippage_rate = -1.0;  // only reachable by building the record directly
  struct Case {
    const char* name;
    std::shared_ptr<const engine::FullMarketTape> market;
    std::size_t intent_bars;
    std::optional<std::vector<std::int64_t>> session_ids;
    IntrabarAccountConfig account;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"matching", one_symbol, 3, std::nullopt, plain_account(), ""},
      {"with matching sessions", one_symbol, 3, std::vector<std::int64_t>{1, 1, 1}, plain_account(), ""},
      {"two symbols", two_symbols, 3, std::nullopt, plain_account(), kIntrabarMarketMismatch},
      {"intent one bar short", one_symbol, 2, std::nullopt, plain_account(), kIntrabarMarketMismatch},
      {"intent short before sessions", one_symbol, 2, std::vector<std::int64_t>{1}, bad_slippage,
       kIntrabarMarketMismatch},
      {"session tape short", one_symbol, 3, std::vector<std::int64_t>{1, 1}, plain_account(),
       kIntrabarSessionBarsMismatch},
      {"session tape before model", one_symbol, 3, std::vector<std::int64_t>{1, 1, 1, 1}, bad_slippage,
       kIntrabarSessionBarsMismatch},
      {"cost model", one_symbol, 3, std::nullopt, bad_slippage,
       "intrabar execution model is invalid: execution cost model contains an invalid non-negative value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<IntrabarSessionConfig> session;
    // session_of pads the masks, so only the length of the ids differs between cases.
    if (c.session_ids.has_value()) session = session_of({.ids = *c.session_ids});
    auto built =
        new_intrabar_request(c.market, intent_of({}, c.intent_bars, kLevelAbsolutePrice), c.account,
                             IntrabarFillPolicy{false, 1, 1, 1}, std::move(session), OutputProfile::compact, 250000);
    EXPECT_EQ(built ? std::string() : built.error().text, c.expected);
  }
}

// Three flat bars at 100, 101, 102, one long signal of size 1 at bar 0, the plain account, the
// compact profile and the default detail limit.
Scenario digest_fixture() {
  return Scenario{.bars = flat_bars({100, 101, 102}),
                  .signals = {Signal{.side = 1, .size = 1.0}},
                  .profile = OutputProfile::compact,
                  .audit_detail_limit = 250000};
}

// Pins the exact digests, so any change to how a request is encoded or hashed breaks this test.
// Adding a session tape gives a different digest for the same market and intent.
TEST(IntrabarRequest, DigestMatchesPinnedValuesWithAndWithoutSessions) {
  Scenario s = digest_fixture();
  EXPECT_EQ(intrabar_request_fingerprint_hex(request_of(s)),
            "956f3bfc502dbd54a9b580114849e502e530c4333124ba6a92290005acc8431e");
  s.session = SessionSpec{.ids = {7, 7, 8}};
  EXPECT_EQ(intrabar_request_fingerprint_hex(request_of(s)),
            "86815a20ad57a3d25c2297fde88d72bc7fef592afecf0644aa26b6c7c821a2a9");
}

// Volume is the only input left out of the digest. Output choices (profile and detail limit) are
// included, and a -0.0 fee hashes differently from 0.0, so the digest sees bit patterns rather
// than numeric equality.
TEST(IntrabarRequest, DigestCoversEveryInputButVolumes) {
  struct Case {
    const char* name;
    std::function<void(Scenario&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"volumes", [](Scenario& s) { s.bars[1].volume = 5.0; }, true},
      {"an open", [](Scenario& s) { s.bars[1].open = 100.5; }, false},
      {"a low", [](Scenario& s) { s.bars[2].low = 101.0; }, false},
      {"a funding rate", [](Scenario& s) { s.bars[2].funding = 0.001; }, false},
      {"the funding mask", [](Scenario& s) { s.funding_mask = {0, 1, 0}; }, false},
      {"an entry size", [](Scenario& s) { s.signals[0].size = 2.0; }, false},
      {"an entry side", [](Scenario& s) { s.signals[0].side = -1; }, false},
      {"a stop value", [](Scenario& s) { s.signals[0].stop = 90.0; }, false},
      {"an exit flag", [](Scenario& s) { s.signals[0].exit_short = true; }, false},
      {"the level mode", [](Scenario& s) { s.level_mode = kLevelPriceDistance; }, false},
      {"negative zero fee", [](Scenario& s) { s.account.fee_rate = -0.0; }, false},
      {"the tick size", [](Scenario& s) { s.account.tick_size = 0.5; }, false},
      {"close on last bar", [](Scenario& s) { s.fill_policy.close_on_last_bar = true; }, false},
      {"the same-bar policy", [](Scenario& s) { s.fill_policy.same_bar_policy = 3; }, false},
      {"the output profile", [](Scenario& s) { s.profile = OutputProfile::audit; }, false},
      {"the detail limit", [](Scenario& s) { s.audit_detail_limit = 0; }, false},
      {"a session tape", [](Scenario& s) { s.session = SessionSpec{.ids = {1, 1, 1}}; }, false},
  };
  // Computed once from the untouched fixture; each case then flips a single input and checks
  // equality against it.
  const std::string base = intrabar_request_fingerprint_hex(request_of(digest_fixture()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = digest_fixture();
    c.change(s);
    EXPECT_EQ(intrabar_request_fingerprint_hex(request_of(s)) == base, c.same);
  }
}

// A counter basis that has no effect on this single-session run still changes the request
// fingerprint, while the run's terminal digest and equity path stay equal. Request and terminal
// digests therefore answer different questions.
TEST(IntrabarRequest, SessionRulesThatChangeNothingStillChangeTheDigest) {
  Scenario basis_one = digest_fixture();
  basis_one.session = SessionSpec{.ids = {1, 1, 1}, .counter_basis = 1};
  Scenario basis_two = basis_one;
  basis_two.session->counter_basis = 2;
  const IntrabarRequest one = request_of(basis_one);
  const IntrabarRequest two = request_of(basis_two);
  EXPECT_NE(one.fingerprint, two.fingerprint);
  const IntrabarRunResult run_one = run_intrabar_bracket(one).value();
  const IntrabarRunResult run_two = run_intrabar_bracket(two).value();
  EXPECT_EQ(run_one.terminal_fingerprint, run_two.terminal_fingerprint);
  EXPECT_EQ(run_one.paths->equity, run_two.paths->equity);
}

// ---- the run -----------------------------------------------------------------------------------------

TEST(IntrabarRun, OneBarMarketRunsNoTradingStep) {
  // One bar has no next open, so the bar-0 signal never fills and the paths hold a single row.
  const IntrabarRunResult r = run_of({.bars = flat_bars({100}), .signals = {go_long(1.0)}});
  ASSERT_TRUE(r.paths.has_value());
  EXPECT_EQ(r.paths->equity, std::vector<double>{10000.0});
  EXPECT_EQ(r.paths->event_flags, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(std::isnan(r.paths->active_stop[0]));
  EXPECT_EQ(r.fill_count, 0u);
  EXPECT_EQ(r.final_equity, 10000.0);
  EXPECT_EQ(r.metrics.final_equity, 10000.0);
  EXPECT_EQ(r.metrics.total_return, 0.0);
}

// Bar 0 flat at 100 carries a long signal; the position opens at bar 1's open.
TEST(IntrabarRun, ProtectiveExitsFillAtTheirBasePrices) {
  // Slippage of 1/128 with a 0.25 tick: entries are rounded to the tick against the trader and
  // stop exits are slipped then rounded. Take-profits fill at their base level or the gap open
  // without slippage: 105 - 101 gives 10004, and 110 - 101 gives 10009.
  IntrabarAccountConfig slipping = plain_account();
  slipping.slippage_rate = kSlippage;
  slipping.tick_size = 0.25;
  struct Case {
    const char* name;
    std::vector<BarSpec> bars;
    Signal signal;
    std::uint8_t gap_policy;
    Fill exit;
    std::uint32_t exit_flags;
    double final_equity;
  };
  const std::vector<Case> cases = {
      // Entry 100 x (1 + 1/128) = 100.78125, up to 101; stop 96 less slippage = 95.25 exactly.
      {"long stopped in its entry bar",
       {flat_bar(100), {100, 101, 94, 95}, flat_bar(95)},
       go_long(2.0, 96.0),
       1,
       {1, 1, 2.0, 95.25, IntrabarFillReason::stop_loss, -1},
       0x7,
       10000.0 + 2.0 * (95.25 - 101.0)},
      // Opens at 90 below the stop 96: 90 x (1 - 1/128) = 89.296875, down to 89.25.
      {"long gapping through its stop fills at the open",
       {flat_bar(100), flat_bar(100), {90, 92, 88, 91}},
       go_long(1.0, 96.0),
       1,
       {2, 0, 1.0, 89.25, IntrabarFillReason::stop_loss, -1},
       0x6,
       10000.0 + 89.25 - 101.0},
      {"take-profit gap under policy 1 fills at the level",
       {flat_bar(100), flat_bar(100), {110, 112, 108, 111}},
       go_long(1.0, kNaN, 105.0),
       kTakeProfitAtLevel,
       {2, 0, 1.0, 105.0, IntrabarFillReason::take_profit, -1},
       0xA,
       10004.0},
      {"take-profit gap under policy 2 fills at the open",
       {flat_bar(100), flat_bar(100), {110, 112, 108, 111}},
       go_long(1.0, kNaN, 105.0),
       kTakeProfitAtGapOpen,
       {2, 0, 1.0, 110.0, IntrabarFillReason::take_profit, -1},
       0xA,
       10009.0},
      // Short entry 100 x (1 - 1/128) = 99.21875, down to 99; stop 104 plus slippage 104.8125, up to 105.
      {"short stopped above its entry",
       {flat_bar(100), {100, 106, 99, 103}},
       go_short(1.0, 104.0),
       1,
       {1, 1, 1.0, 105.0, IntrabarFillReason::stop_loss, 1},
       0x7,
       10000.0 + 99.0 - 105.0},
  };
  // Every case fills an entry and one protective exit, so only the second row is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s{.bars = c.bars, .signals = {c.signal}, .account = slipping};
    s.fill_policy.take_profit_gap_policy = c.gap_policy;
    const IntrabarRunResult r = run_of(s);
    ASSERT_EQ(r.fills.size(), 2u);
    expect_rows({r.fills[1]}, {c.exit});
    EXPECT_EQ(flags_of(r)[static_cast<std::size_t>(c.exit.bar)], c.exit_flags);
    EXPECT_EQ(r.final_equity, c.final_equity);
    EXPECT_EQ(r.final_position, 0.0);
    // Once flat, the run reports no active stop as NaN.
    EXPECT_TRUE(std::isnan(r.paths->active_stop.back()));
  }
}

// A bar ranging from 90 to 110 touches both the stop and the take-profit. Policies 1 and 2 always
// pick the stop and 3 always the take-profit. Policy 4 picks the take-profit for a long and the
// stop for a short, and policy 5 does the reverse.
TEST(IntrabarRun, SameBarPolicyDecidesWhenBothLevelsAreTouched) {
  struct Case {
    std::uint8_t policy;
    int side;
    bool stop_wins;
  };
  const std::vector<Case> cases = {
      {1, 1, true},  {2, 1, true},  {3, 1, false},  {4, 1, false}, {5, 1, true},
      {1, -1, true}, {2, -1, true}, {3, -1, false}, {4, -1, true}, {5, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("policy " + std::to_string(c.policy) + (c.side > 0 ? " long" : " short"));
    // Both brackets sit 5 from the entry at 100, so the winning exit decides 9995 or 10005.
    const Signal signal = c.side > 0 ? go_long(1.0, 95.0, 105.0) : go_short(1.0, 105.0, 95.0);
    Scenario s{.bars = {flat_bar(100), {100, 110, 90, 100}}, .signals = {signal}};
    s.fill_policy.same_bar_policy = c.policy;
    const IntrabarRunResult r = run_of(s);
    // A long exits at 95 when its stop wins; a short's stop is 105. Example: short with the stop
    // winning gives false == true, which is false, so the price is 105.
    const double exit_price = (c.side > 0) == c.stop_wins ? 95.0 : 105.0;
    expect_fills(r,
                 {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, static_cast<std::int8_t>(c.side)},
                  {1, 1, 1.0, exit_price, c.stop_wins ? IntrabarFillReason::stop_loss : IntrabarFillReason::take_profit,
                   static_cast<std::int8_t>(-c.side), 0.0, true}});
    // The flag word is 0x43 in every case, plus one bit that differs between a stop win and a
    // take-profit win.
    EXPECT_EQ(flags_of(r)[1], 0x43u | (c.stop_wins ? 0x4u : 0x8u));
    EXPECT_EQ(r.ambiguity_count, 1u);
    EXPECT_EQ(r.ambiguity_bar, std::vector<std::int64_t>{1});
    EXPECT_EQ(r.ambiguity_policy, std::vector<std::uint8_t>{c.policy});
    EXPECT_EQ(r.final_equity, c.stop_wins ? 9995.0 : 10005.0);
  }
}

// All cases run over bars 100, 100, 102, 102 and end at 10002. The long entered at 100 gains 2 by
// the bar-2 open, and whatever follows at 102 on flat bars gains nothing more.
TEST(IntrabarRun, SignalExitsReversalsAndSameSideSignalsAtTheOpen) {
  struct Case {
    const char* name;
    std::vector<Signal> signals;
    std::vector<Fill> fills;
    std::uint32_t bar_two_flags;
    double final_position;
  };
  Signal long_with_exit = go_long(1.0);
  long_with_exit.exit_long = true;
  Signal exit_only;
  exit_only.exit_long = true;
  const std::vector<Case> cases = {
      {"opposite signal reverses with consecutive sequences",
       {go_long(1.0), go_short(2.0)},
       {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1},
        {2, 0, 1.0, 102.0, IntrabarFillReason::reversal_exit, -1},
        {2, 1, 2.0, 102.0, IntrabarFillReason::reversal_entry, -1}},
       0x23,
       -2.0},
      {"exit flag with a same-side signal closes without re-entering",
       {go_long(1.0), long_with_exit},
       {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1}, {2, 0, 1.0, 102.0, IntrabarFillReason::exit_signal, -1}},
       0x412,
       0.0},
      {"exit flag alone closes",
       {go_long(1.0), exit_only},
       {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1}, {2, 0, 1.0, 102.0, IntrabarFillReason::exit_signal, -1}},
       0x12,
       0.0},
      {"same-side signal keeps the position",
       {go_long(1.0), go_long(3.0)},
       {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1}},
       0x0,
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IntrabarRunResult r = run_of({.bars = flat_bars({100, 100, 102, 102}), .signals = c.signals});
    expect_fills(r, c.fills);
    EXPECT_EQ(flags_of(r)[2], c.bar_two_flags);
    EXPECT_EQ(r.final_position, c.final_position);
    EXPECT_EQ(r.final_equity, 10002.0);
  }
}

// Distance mode with 5 on every bar: each close moves the stop to close minus 5, but only upward.
// Bar 4 opens at 106 above the stop, then its low 100 crosses 105, so the exit fills at the level,
// for 10005.
TEST(IntrabarRun, TrailingStopRatchetsWithTheCloseAndStopsOut) {
  // Every bar carries the trailing distance, so the ratchet has a value at each close; only bar 0
  // also opens the long.
  std::vector<Signal> signals(5, Signal{.trailing = 5.0});
  signals[0].side = 1;
  signals[0].size = 1.0;
  const IntrabarRunResult r =
      run_of({.bars = {flat_bar(100), flat_bar(100), {100, 110, 99, 110}, {108, 109, 106, 107}, {106, 106, 100, 101}},
              .signals = signals,
              .level_mode = kLevelPriceDistance});
  const std::vector<double>& stops = r.paths->active_stop;
  EXPECT_TRUE(std::isnan(stops[0]));
  EXPECT_EQ(stops[1], 95.0);   // the entry's trailing level, then the close 100 gives 95 again
  EXPECT_EQ(stops[2], 105.0);  // close 110
  EXPECT_EQ(stops[3], 105.0);  // close 107 would give 102: the stop never moves back
  EXPECT_TRUE(std::isnan(stops[4]));
  expect_fills(
      r, {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1}, {4, 0, 1.0, 105.0, IntrabarFillReason::stop_loss, -1}});
  EXPECT_EQ(r.final_equity, 10005.0);
}

// Entry at 100 in every case. A fraction of 0.02 and 0.05 gives 98 and 105, and distances of 3 and
// 4 for a short give 103 and 96. With both a stop and a trailing level, the one nearer the entry
// is kept: 97 over 90 for a long, and 103 over 110 for a short.
TEST(IntrabarRun, LevelsFollowTheLevelModeAndKeepTheTighterStop) {
  struct Case {
    const char* name;
    std::uint8_t mode;
    Signal signal;
    double stop;
    double take_profit;
  };
  Signal fraction_long = go_long(1.0, 0.02, 0.05);
  Signal distance_short = go_short(1.0, 3.0, 4.0);
  Signal tighter_trailing = go_long(1.0, 90.0);
  tighter_trailing.trailing = 97.0;
  Signal looser_trailing = go_short(1.0, 103.0);
  looser_trailing.trailing = 110.0;
  const std::vector<Case> cases = {
      {"fraction of the entry price", kLevelReferenceFraction, fraction_long, 98.0, 105.0},
      {"distance from a short entry", kLevelPriceDistance, distance_short, 103.0, 96.0},
      {"trailing tighter than the stop", kLevelAbsolutePrice, tighter_trailing, 97.0, kNaN},
      {"stop tighter than the trailing", kLevelAbsolutePrice, looser_trailing, 103.0, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s{.bars = flat_bars({100, 100}), .signals = {c.signal}, .level_mode = c.mode};
    // A 0.5 tick leaves all expected levels unrounded, since each already lies on the grid.
    s.account.tick_size = 0.5;
    const IntrabarRunResult r = run_of(s);
    EXPECT_EQ(r.paths->active_stop[1], c.stop);
    if (std::isnan(c.take_profit)) {
      EXPECT_TRUE(std::isnan(r.paths->active_take_profit[1]));
    } else {
      EXPECT_EQ(r.paths->active_take_profit[1], c.take_profit);
    }
  }
}

// Entry at 100 with 10000 equity. Fixed notional 250 / 100 = 2.5 units, equity fraction 0.5 x
// 10000 / 100 = 50, and risk 0.01 x 10000 / (100 - 98) = 50. A step of 0.4 floors 1 to 0.8, and a
// step of 2 floors to 0. Margin at leverage 1 admits 100 units (10000) and refuses 101; with
// buffer 0.25, 80 units gives 80 x 100 x 1.25 = 10000 and 81 gives 10125.
TEST(IntrabarRun, SizingModesMinimumsAndMarginDecideTheEntry) {
  struct Case {
    const char* name;
    std::function<void(IntrabarAccountConfig&)> account;
    Signal signal;
    std::optional<double> quantity;  // nothing: rejected
  };
  // Builds an account change that sets the sizing mode and, unless the member pointer is null, one
  // double field; null leaves every other field at the plain value.
  const auto mode = [](std::uint8_t sizing, double IntrabarAccountConfig::* field, double value) {
    return [=](IntrabarAccountConfig& a) {
      a.sizing_mode = sizing;
      if (field != nullptr) a.*field = value;
    };
  };
  const std::vector<Case> cases = {
      {"units", mode(kSizingUnits, nullptr, 0.0), go_long(3.0), 3.0},
      {"a negative size is no signal", mode(kSizingUnits, nullptr, 0.0), go_long(-3.0), std::nullopt},
      {"fixed notional", mode(kSizingFixedNotional, &IntrabarAccountConfig::fixed_notional, 250.0), go_long(1.0), 2.5},
      {"equity fraction", mode(kSizingEquityFraction, &IntrabarAccountConfig::equity_fraction, 0.5), go_long(1.0),
       50.0},
      {"risk fraction over the stop distance", mode(kSizingRiskFraction, &IntrabarAccountConfig::risk_fraction, 0.01),
       go_long(1.0, 98.0), 50.0},
      {"risk fraction without a stop", mode(kSizingRiskFraction, &IntrabarAccountConfig::risk_fraction, 0.01),
       go_long(1.0), std::nullopt},
      {"risk fraction with the stop at the entry",
       mode(kSizingRiskFraction, &IntrabarAccountConfig::risk_fraction, 0.01), go_long(1.0, 100.0), std::nullopt},
      {"quantity step rounds down", mode(kSizingUnits, &IntrabarAccountConfig::qty_step, 0.4), go_long(1.0), 2.0 * 0.4},
      {"quantity step to zero", mode(kSizingUnits, &IntrabarAccountConfig::qty_step, 2.0), go_long(1.0), std::nullopt},
      {"below the minimum quantity", mode(kSizingUnits, &IntrabarAccountConfig::min_qty, 5.0), go_long(3.0),
       std::nullopt},
      {"at the minimum quantity", mode(kSizingUnits, &IntrabarAccountConfig::min_qty, 3.0), go_long(3.0), 3.0},
      {"below the minimum notional", mode(kSizingUnits, &IntrabarAccountConfig::min_notional, 400.0), go_long(3.0),
       std::nullopt},
      {"margin above equity", mode(kSizingUnits, nullptr, 0.0), go_long(101.0), std::nullopt},
      {"margin at equity", mode(kSizingUnits, nullptr, 0.0), go_long(100.0), 100.0},
      {"margin buffer refuses", mode(kSizingUnits, &IntrabarAccountConfig::margin_buffer, 0.25), go_long(81.0),
       std::nullopt},
      {"margin buffer admits", mode(kSizingUnits, &IntrabarAccountConfig::margin_buffer, 0.25), go_long(80.0), 80.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s{.bars = flat_bars({100, 100}), .signals = {c.signal}};
    c.account(s.account);
    const IntrabarRunResult r = run_of(s);
    if (c.quantity.has_value()) {
      expect_fills(r, {{1, 0, *c.quantity, 100.0, IntrabarFillReason::entry, 1}});
      EXPECT_EQ(r.rejected_count, 0u);
      // An accepted entry leaves the same single flag on its fill bar in every sizing mode.
      EXPECT_EQ(flags_of(r)[1], 0x1u);
    } else {
      EXPECT_TRUE(r.fills.empty());
      // A size that is not positive is no signal at all; every other refusal counts.
      const bool counted = c.signal.size > 0.0;
      EXPECT_EQ(r.rejected_count, counted ? 1u : 0u);
      EXPECT_EQ(flags_of(r)[1], counted ? 0x200u : 0x0u);
    }
  }
}

// The fee is the fill price times 1/1024 per unit: 101/1024 at the entry and 102/1024 at the
// end-of-run close. Turnover adds the notionals, 101 + 102 = 203, and equity gains 1 from the
// price move less both fees.
TEST(IntrabarRun, FeesAndTurnoverFollowEveryFill) {
  Scenario s{.bars = {flat_bar(100), flat_bar(101), flat_bar(102)}, .signals = {go_long(1.0)}};
  s.account.fee_rate = kFeeRate;
  s.fill_policy.close_on_last_bar = true;
  const IntrabarRunResult r = run_of(s);
  expect_fills(r, {{1, 0, 1.0, 101.0, IntrabarFillReason::entry, 1, 101.0 / 1024.0},
                   {2, kEndOfRunSequence, 1.0, 102.0, IntrabarFillReason::end_of_run, -1, 102.0 / 1024.0}});
  EXPECT_EQ(r.total_fee, 203.0 / 1024.0);
  EXPECT_EQ(r.total_turnover, 203.0);
  EXPECT_EQ(r.final_equity, 10000.0 - 101.0 / 1024.0 + 1.0 - 102.0 / 1024.0);
  // The last row shows the account after the end-of-run close, with its levels at 0.
  const IntrabarPaths& p = *r.paths;
  EXPECT_EQ(p.equity.back(), r.final_equity);
  EXPECT_EQ(p.position.back(), 0.0);
  EXPECT_EQ(p.average_entry.back(), 0.0);
  // After the end-of-run close the levels read 0, while after a protective exit they read NaN.
  EXPECT_EQ(p.active_stop.back(), 0.0);
  EXPECT_EQ(p.active_take_profit.back(), 0.0);
  EXPECT_EQ(p.initial_margin.back(), 0.0);
  EXPECT_EQ(p.fees.back(), 102.0 / 1024.0);
  EXPECT_EQ(p.event_flags.back(), 0u);
  // Each row holds the fee of its own bar, not a running total.
  EXPECT_EQ(p.fees[1], 101.0 / 1024.0);
  EXPECT_EQ(p.initial_margin[1], 101.0);
}

// A rate of 0.01 on one unit at 100 charges 1.0 per funded bar. Charged at the close, bars 1 and 2
// both pay, for a total of 2. Charged at the open, bar 1's charge comes before its entry fills, so
// only bar 2 pays.
TEST(IntrabarRun, FundingIsChargedAtTheCloseOrAtTheOpen) {
  struct Case {
    std::uint8_t semantics;
    std::vector<double> funding_path;
    std::vector<std::uint32_t> flags;
  };
  const std::vector<Case> cases = {
      {kFundingAtClose, {0.0, 1.0, 1.0}, {0x0, 0x81, 0x80}},
      // At the open of bar 1 the position is not open yet.
      {kFundingAtOpen, {0.0, 0.0, 1.0}, {0x0, 0x1, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.semantics));
    Scenario s{.bars = {flat_bar(100), flat_bar(100), flat_bar(100)}, .signals = {go_long(1.0)}};
    s.bars[1].funding = 0.01;
    s.bars[2].funding = 0.01;
    s.funding_mask = {0, 1, 1};
    s.fill_policy.bar_timestamp_semantics = c.semantics;
    const IntrabarRunResult r = run_of(s);
    EXPECT_EQ(r.paths->funding, c.funding_path);
    EXPECT_EQ(r.paths->event_flags, c.flags);
    const double total = c.funding_path[1] + c.funding_path[2];
    EXPECT_EQ(r.total_funding, total);
    EXPECT_EQ(r.final_equity, 10000.0 - total);
  }
}

// Leverage 10 and maintenance 0.05 on 50 units bought at 100 with 1000 capital. Both cases breach
// at 82, fill the liquidation at 82 and leave equity 0. The run keeps going flat, so bar 3 shows
// no stop and there is nothing for the end-of-run close to do.
TEST(IntrabarRun, MaintenanceBreachLiquidatesAtTheOpenOrIntrabar) {
  struct Case {
    const char* name;
    BarSpec breach_bar;
    double fill_price;
  };
  const std::vector<Case> cases = {
      // Marked to the open 82: equity 1000 - 18 x 50 = 100, not above 50 x 82 x 0.05 = 205.
      {"at the open", {82, 83, 81, 82}, 82.0},
      // Open at 100 is safe; the low 82 gives the same breach inside the bar.
      {"inside the bar", {100, 100, 82, 95}, 82.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s{.bars = {flat_bar(100), flat_bar(100), c.breach_bar, flat_bar(90)}, .signals = {go_long(50.0)}};
    s.account.initial_capital = 1000.0;
    s.account.leverage = 10.0;
    s.account.maintenance_ratio = 0.05;
    s.fill_policy.close_on_last_bar = true;
    const IntrabarRunResult r = run_of(s);
    expect_fills(r, {{1, 0, 50.0, 100.0, IntrabarFillReason::entry, 1},
                     {2, 0, 50.0, c.fill_price, IntrabarFillReason::liquidation, -1}});
    EXPECT_TRUE(r.liquidated);
    EXPECT_EQ(r.liquidation_bar, 2);
    EXPECT_EQ(r.final_equity, 0.0);
    EXPECT_EQ(r.final_position, 0.0);
    // The last bar stays at 0 flags, because a flat account has nothing to close at the end of the
    // run.
    EXPECT_EQ(r.paths->event_flags, (std::vector<std::uint32_t>{0x0, 0x1, 0x102, 0x0}));
    EXPECT_EQ(r.paths->equity, (std::vector<double>{1000.0, 1000.0, 0.0, 0.0}));
    EXPECT_TRUE(std::isnan(r.paths->active_stop[3]));
    EXPECT_TRUE(r.metrics.liquidated);
  }
}

// Without a maintenance ratio nothing liquidates: 500 units at 100 losing 30 each takes equity to
// 10000 - 15000 = -5000 at bar 2. The run then fails instead of reporting negative equity. The
// error names a metric observation when bar 2 falls mid-run and the final observation when bar 2
// is the last bar.
TEST(IntrabarRun, NegativeEquityWithoutMaintenanceEndsTheRunAtTheNextObservation) {
  Scenario s{.bars = flat_bars({100, 100, 70, 70}), .signals = {go_long(500.0)}};
  s.account.leverage = 10.0;
  const auto mid_run = run_intrabar_bracket(request_of(s));
  ASSERT_FALSE(mid_run.has_value());
  EXPECT_EQ(mid_run.error().text,
            "intrabar accounting must yield valid metric observations: native metric observation must be finite "
            "and non-negative");
  // Dropping bar 3 makes the negative bar 2 the final row, which switches the error text.
  s.bars.pop_back();
  const auto at_the_end = run_intrabar_bracket(request_of(s));
  ASSERT_FALSE(at_the_end.has_value());
  EXPECT_EQ(at_the_end.error().text,
            "intrabar accounting must yield valid final metric observation: native metric observation must be "
            "finite and non-negative");
}

// ---- sessions ----------------------------------------------------------------------------------------

struct SessionCounters {
  // Zero by default, so each case names only the counters it expects to move.
  std::uint64_t resets = 0, forced = 0, window = 0, long_quota = 0, short_quota = 0, flat_only = 0, stale = 0,
                reentry = 0;
};

void expect_counters(const IntrabarSessionSummary& s, const SessionCounters& c) {
  EXPECT_EQ(s.session_reset_count, c.resets);
  EXPECT_EQ(s.session_forced_exit_count, c.forced);
  EXPECT_EQ(s.entry_window_blocked_count, c.window);
  EXPECT_EQ(s.long_quota_blocked_count, c.long_quota);
  EXPECT_EQ(s.short_quota_blocked_count, c.short_quota);
  EXPECT_EQ(s.flat_only_blocked_count, c.flat_only);
  EXPECT_EQ(s.stale_session_signal_count, c.stale);
  EXPECT_EQ(s.reentry_suppressed_count, c.reentry);
}

// Each case runs four bars under one session rule and checks the whole flag path, the fill table
// and every counter. A signal at bar n acts at bar n + 1, so a rule that blocks an entry shows on
// the bar after the signal.
TEST(IntrabarRun, SessionRulesBlockEntriesWithTheirFlagsAndCounters) {
  struct Case {
    const char* name;
    std::vector<BarSpec> bars;
    std::vector<Signal> signals;
    SessionSpec session;
    std::vector<std::uint32_t> flags;
    std::vector<Fill> fills;
    SessionCounters counters;
  };
  // stop_out's bar 1 reaches 90 from a flat open of 100, so a stop at 95 fills at its level in the
  // entry bar.
  const std::vector<BarSpec> four = flat_bars({100, 100, 100, 100});
  const std::vector<BarSpec> stop_out = {flat_bar(100), {100, 100, 90, 92}, flat_bar(100), flat_bar(100)};
  const std::vector<Signal> stop_and_retry = {go_long(1.0, 95.0), go_long(1.0, 95.0), go_long(1.0, 95.0)};
  const std::vector<Case> cases = {
      {"forced flat closes at the open and suppresses the pending entry",
       four,
       {go_long(1.0), go_long(1.0)},
       {.ids = {1, 1, 1, 1}, .force_flat = {0, 0, 1, 0}},
       {0x0, 0x1, 0x1402, 0x0},
       {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1}, {2, 0, 1.0, 100.0, IntrabarFillReason::forced_flat, -1}},
       {.forced = 1}},
      {"outside the entry window",
       four,
       {go_long(1.0), go_long(1.0)},
       {.ids = {1, 1, 1, 1}, .entry_allowed = {1, 0, 1, 1}},
       {0x0, 0x2400, 0x1, 0x0},
       {{2, 0, 1.0, 100.0, IntrabarFillReason::entry, 1}},
       {.window = 1}},
      {"a quota of 0 blocks, -1 never does",
       four,
       {go_long(1.0), go_short(1.0)},
       {.ids = {1, 1, 1, 1}, .max_long = 0, .max_short = -1},
       {0x0, 0x4400, 0x1, 0x0},
       {{2, 0, 1.0, 100.0, IntrabarFillReason::entry, -1}},
       {.long_quota = 1}},
      {"a signal of the previous session is dropped",
       four,
       {go_long(1.0)},
       {.ids = {1, 2, 2, 2}},
       {0x0, 0x10C00, 0x0, 0x0},
       {},
       {.resets = 1, .stale = 1}},
      {"without cancellation the signal survives the session change",
       four,
       {go_long(1.0)},
       {.ids = {1, 2, 2, 2}, .cancel_pending = false},
       {0x0, 0x801, 0x0, 0x0},
       {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1}},
       {.resets = 1}},
      {"flat-only blocks a reversal",
       four,
       {go_long(1.0), go_short(1.0)},
       {.ids = {1, 1, 1, 1}, .entry_position_policy = kEntryFromFlatOnly},
       {0x0, 0x1, 0x8400, 0x0},
       {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1}},
       {.flat_only = 1}},
      {"re-entry right after a stop-loss is suppressed, one bar later it is not",
       stop_out,
       stop_and_retry,
       {.ids = {1, 1, 1, 1}, .protective_reentry_policy = kSuppressReentryAfterProtectiveExit},
       {0x0, 0x7, 0x20400, 0x1},
       {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1},
        {1, 1, 1.0, 95.0, IntrabarFillReason::stop_loss, -1},
        {3, 0, 1.0, 100.0, IntrabarFillReason::entry, 1}},
       {.reentry = 1}},
      {"re-entry policy 1 enters right after a stop-loss",
       stop_out,
       stop_and_retry,
       {.ids = {1, 1, 1, 1}},
       {0x0, 0x7, 0x1, 0x0},
       {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1},
        {1, 1, 1.0, 95.0, IntrabarFillReason::stop_loss, -1},
        {2, 0, 1.0, 100.0, IntrabarFillReason::entry, 1}},
       {}},
      {"a new session forgets the protective exit",
       stop_out,
       stop_and_retry,
       {.ids = {1, 1, 2, 2}, .protective_reentry_policy = kSuppressReentryAfterProtectiveExit, .cancel_pending = false},
       {0x0, 0x7, 0x801, 0x0},
       {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1},
        {1, 1, 1.0, 95.0, IntrabarFillReason::stop_loss, -1},
        {2, 0, 1.0, 100.0, IntrabarFillReason::entry, 1}},
       {.resets = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scenario defaults apply otherwise: absolute levels, same-bar policy 1 and no close on the
    // last bar.
    const IntrabarRunResult r = run_of({.bars = c.bars, .signals = c.signals, .session = c.session});
    EXPECT_EQ(flags_of(r), c.flags);
    expect_fills(r, c.fills);
    ASSERT_TRUE(r.session.has_value());
    expect_counters(*r.session, c.counters);
  }
}

// Ids 4, 4, 9, 9 with pending signals kept. The long opens at bar 1 in session 4, so session 9
// counts no entries. The bar-1 signal is same-side, so the held long carries no stop, survives bar
// 3's low of 90 and leaves no protective exit flag.
TEST(IntrabarRun, SessionSummaryReportsTheLastSession) {
  const IntrabarRunResult r = run_of({.bars = {flat_bar(100), flat_bar(100), flat_bar(100), {100, 100, 90, 92}},
                                      .signals = {go_long(1.0), go_long(1.0, 95.0)},
                                      .session = SessionSpec{.ids = {4, 4, 9, 9}, .cancel_pending = false}});
  ASSERT_TRUE(r.session.has_value());
  const IntrabarSessionSummary& s = *r.session;
  EXPECT_EQ(s.last_session_id, 9);
  EXPECT_EQ(s.session_long_entries, 0u);  // the bar 1 entry counted for session 4
  EXPECT_EQ(s.session_reset_count, 1u);
  EXPECT_EQ(r.final_position, 1.0);
  EXPECT_FALSE(s.protective_exit_flag);

  // The stop at 95 fills inside bar 1 of the same session, which sets the protective exit flag and
  // counts one long entry.
  const IntrabarRunResult stopped = run_of({.bars = {flat_bar(100), {100, 100, 90, 92}},
                                            .signals = {go_long(1.0, 95.0)},
                                            .session = SessionSpec{.ids = {4, 4}}});
  EXPECT_TRUE(stopped.session->protective_exit_flag);
  EXPECT_EQ(stopped.session->session_long_entries, 1u);
  // A scenario without a session config gives a result without a session summary.
  EXPECT_FALSE(run_of({.bars = flat_bars({100, 100})}).session.has_value());
}

// ---- the result ----------------------------------------------------------------------------------------

// Four events: the entry at bar 1, its ambiguous bar (record and stop fill), an entry at bar 2 and the
// end-of-run close.
Scenario busy_fixture(OutputProfile profile, std::uint64_t limit) {
  // Bar 1 touches both 95 and 105; under the default policy 1 the stop wins, losing 5. The bar-2
  // entry at 100 is closed at 100 by the end-of-run close, so equity ends at 9995.
  Scenario s{.bars = {flat_bar(100), {100, 110, 90, 100}, flat_bar(100), flat_bar(100)},
             .signals = {go_long(1.0, 95.0, 105.0), go_long(1.0)},
             .profile = profile,
             .audit_detail_limit = limit};
  s.fill_policy.close_on_last_bar = true;
  return s;
}

// Profiles decide what is kept, never what is counted. Score drops the paths and compact keeps
// them but no detail rows. Audit keeps detail rows in event order up to the limit. With a limit of
// 3 the kept rows are the entry, the ambiguity record and the stop fill, and the bar-2 entry and
// end-of-run close are dropped. With 0, all five rows are dropped.
TEST(IntrabarResult, ProfilesDecidePathsAndDetailRowsButNotCounts) {
  struct Case {
    const char* name;
    OutputProfile profile;
    std::uint64_t limit;
    bool paths;
    std::size_t fills;
    std::size_t ambiguities;
    std::uint64_t budget;
    std::uint64_t dropped;
  };
  const std::vector<Case> cases = {
      {"score", OutputProfile::score, 1000, false, 0, 0, 0, 0},
      {"compact", OutputProfile::compact, 1000, true, 0, 0, 0, 0},
      {"audit with room", OutputProfile::audit, 1000, true, 4, 1, 1000, 0},
      {"audit budget 3 keeps the first three rows", OutputProfile::audit, 3, true, 2, 1, 3, 2},
      {"audit budget 0 drops every row", OutputProfile::audit, 0, true, 0, 0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IntrabarRunResult r = run_of(busy_fixture(c.profile, c.limit));
    EXPECT_EQ(r.paths.has_value(), c.paths);
    if (c.paths) {
      EXPECT_EQ(r.paths->equity.size(), 4u);
    }
    EXPECT_EQ(r.fills.size(), c.fills);
    EXPECT_EQ(r.ambiguity_bar.size(), c.ambiguities);
    EXPECT_EQ(r.audit_detail_budget, c.budget);
    // Retained rows always equal the kept fills plus the kept ambiguity records, whatever the
    // profile.
    EXPECT_EQ(r.audit_detail_retained_rows, c.fills + c.ambiguities);
    EXPECT_EQ(r.audit_detail_dropped_rows, c.dropped);
    // Counts come from the full run, so they hold even when the detail budget dropped the rows.
    EXPECT_EQ(r.fill_count, 4u);
    EXPECT_EQ(r.ambiguity_count, 1u);
    EXPECT_EQ(r.final_equity, 9995.0);
    EXPECT_EQ(r.output_profile, c.profile);
  }
  // Shows which three rows the budget keeps: the two bar-1 fills and the bar-1 ambiguity record,
  // with policy 1.
  const IntrabarRunResult three = run_of(busy_fixture(OutputProfile::audit, 3));
  expect_fills(three, {{1, 0, 1.0, 100.0, IntrabarFillReason::entry, 1},
                       {1, 1, 1.0, 95.0, IntrabarFillReason::stop_loss, -1, 0.0, true}});
  EXPECT_EQ(three.ambiguity_bar, std::vector<std::int64_t>{1});
  EXPECT_EQ(three.ambiguity_policy, std::vector<std::uint8_t>{1});
}

TEST(IntrabarResult, MetricsTotalsAndIdentity) {
  Scenario s = busy_fixture(OutputProfile::compact, 0);
  // 1000 units at 100 needs 100000 of margin at leverage 1, so the bar-2 entry is refused and only
  // the bar-1 entry and stop fill count. Turnover is 100 + 95 = 195.
  s.signals[1] = go_long(1000.0);  // refused by the margin at bar 2
  const IntrabarRequest request = request_of(s);
  const IntrabarRunResult r = run_intrabar_bracket(request).value();
  EXPECT_EQ(r.rejected_count, 1u);
  EXPECT_EQ(r.paths->event_flags[2], 0x200u);
  EXPECT_EQ(r.metrics.fill_count, 2);
  EXPECT_EQ(r.metrics.event_count, 3);
  EXPECT_EQ(r.metrics.rejected_count, 1);
  EXPECT_EQ(r.metrics.canceled_count, 0);
  EXPECT_EQ(r.metrics.final_equity, 9995.0);
  EXPECT_EQ(r.metrics.turnover, 195.0);
  // The result reports the shared metric contract: 365-day annualization, sample variance (ddof 1)
  // and daily returns.
  EXPECT_EQ(r.metrics.contract_version, engine::kMetricContractVersion);
  EXPECT_EQ(r.metric_contract.annualization_factor, 365.0);
  EXPECT_EQ(r.metric_contract.variance_ddof, 1);
  EXPECT_TRUE(r.metric_contract.daily_returns);
  EXPECT_EQ(std::string(r.execution_model_id), "bar_touch_v1");
  EXPECT_EQ(r.request_fingerprint, request.fingerprint);
  EXPECT_EQ(r.liquidation_bar, -1);
  EXPECT_FALSE(r.liquidated);
  EXPECT_EQ(r.total_fee, 0.0);
  EXPECT_EQ(r.total_turnover, 195.0);
  EXPECT_EQ(r.terminal_fingerprint,
            compute_intrabar_terminal_digest({9995.0, 0.0, 0.0, 195.0, 0.0, 2, 1, 1, false, -1}));
}

// The pinned digest of a run that never trades fixes how final values are hashed. Each case
// changes one final value and must change the digest. A -0.0 final position differs from 0.0, so
// the hash sees the sign bit.
TEST(IntrabarResult, TerminalDigestCoversFinalValuesOnly) {
  const IntrabarFinalValues quiet{10000.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0, false, -1};
  EXPECT_EQ(fingerprint_hex(compute_intrabar_terminal_digest(quiet)),
            "7a38aace4d92399b4a344af3ac99bf48efd543f5dd9ca0bb341d1952899522f0");
  // Two different requests that never trade end alike.
  const IntrabarRunResult no_signal = run_of({.bars = flat_bars({100, 101, 102})});
  // A size of 0 is no signal and is not counted as a refusal, so this run ends exactly like the
  // one without signals while its request digest differs.
  const IntrabarRunResult refused = run_of({.bars = flat_bars({100, 101, 102}), .signals = {go_long(0.0, 90.0)}});
  EXPECT_EQ(no_signal.terminal_fingerprint, compute_intrabar_terminal_digest(quiet));
  EXPECT_EQ(refused.terminal_fingerprint, no_signal.terminal_fingerprint);
  EXPECT_NE(refused.request_fingerprint, no_signal.request_fingerprint);

  struct Case {
    const char* name;
    std::function<void(IntrabarFinalValues&)> change;
  };
  const std::vector<Case> cases = {
      {"final equity", [](IntrabarFinalValues& v) { v.final_equity = 10000.5; }},
      {"negative zero position", [](IntrabarFinalValues& v) { v.final_position = -0.0; }},
      {"fee", [](IntrabarFinalValues& v) { v.total_fee = 1.0; }},
      {"turnover", [](IntrabarFinalValues& v) { v.total_turnover = 1.0; }},
      {"funding", [](IntrabarFinalValues& v) { v.total_funding = 1.0; }},
      {"fills", [](IntrabarFinalValues& v) { v.fill_count = 1; }},
      {"ambiguities", [](IntrabarFinalValues& v) { v.ambiguity_count = 1; }},
      {"rejections", [](IntrabarFinalValues& v) { v.rejected_count = 1; }},
      {"liquidated", [](IntrabarFinalValues& v) { v.liquidated = true; }},
      {"liquidation bar", [](IntrabarFinalValues& v) { v.liquidation_bar = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntrabarFinalValues changed = quiet;
    c.change(changed);
    EXPECT_NE(compute_intrabar_terminal_digest(changed), compute_intrabar_terminal_digest(quiet));
  }
}

}  // namespace
}  // namespace corvane::execution::intrabar
