/*
 * Tests the execution template. A template is built from a prepared market tape plus an instrument
 * table, an account model and an event contract code, and construction rejects bad input in a
 * fixed order. Windows are sub-ranges that share the one market. The 256-bit fingerprint covers
 * the settings and the in-window market data. Sessions are made from templates and can be rebuilt
 * into them. The helpers market, construct, build and window_of make the fixtures; build and
 * window_of turn any failure into a recorded test failure plus an exception. Expected error texts
 * are compared exactly, so the header constants and the literal messages here must stay in step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "engine/market_tape.hpp"
#include "engine/session.hpp"
#include "execution/template.hpp"
#include "strategy_ir/compiler.hpp"

namespace {

using namespace corvane::domain;
using namespace corvane::execution;
using corvane::engine::FullMarketTape;

// Non-finite inputs for settings and session fields; every case that uses one expects a rejection.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A market whose every value depends on its bar and symbol, so any window shift changes the data.
// `period` repeats the data every `period` bars (0: never), to build equal windows at different
// market positions.
std::shared_ptr<const FullMarketTape> market(std::uint64_t n_bars, std::uint64_t n_symbols, std::uint64_t period = 0) {
  // Columns are bar-major: all n_symbols cells of bar b come before bar b + 1, so cell (b, s) sits
  // at b * n_symbols + s. Later tests rely on this, for example closes[10 * 2 + 1] for bar 10,
  // symbol 1.
  std::vector<std::int64_t> timestamps;
  std::vector<double> opens, highs, lows, closes, volumes, funding;
  std::vector<std::uint8_t> mask;
  for (std::uint64_t b = 0; b < n_bars; ++b) {
    // With period 4, bars 0 to 7 give k = 0,1,2,3,0,1,2,3, so bars 0 and 4 carry identical data,
    // timestamps included.
    const std::uint64_t k = period == 0 ? b : b % period;
    // Timestamps are k + 1 seconds in nanoseconds: bar 0 gets 1e9 and bar 2 gets 3e9.
    timestamps.push_back(1'000'000'000LL * static_cast<std::int64_t>(k + 1));
    // The funding mask alternates 0, 1 with the parity of k.
    mask.push_back(k % 2);
    for (std::uint64_t s = 0; s < n_symbols; ++s) {
      // For k = 3 and s = 1, base is 113, giving open 112.75, high 114, low 112 and close 113.
      const double base = 100.0 + static_cast<double>(k) + 10.0 * static_cast<double>(s);
      opens.push_back(base - 0.25);
      highs.push_back(base + 1.0);
      lows.push_back(base - 1.0);
      closes.push_back(base);
      // Volume depends only on the bar. Funding depends only on the symbol: 0.0001 for symbol 0
      // and 0.0002 for symbol 1.
      volumes.push_back(1000.0 + static_cast<double>(k));
      funding.push_back(0.0001 * static_cast<double>(s + 1));
    }
  }
  auto tape = corvane::engine::new_full_market_tape(std::move(timestamps), std::move(opens), std::move(highs),
                                                    std::move(lows), std::move(closes), std::move(volumes),
                                                    std::move(funding), std::move(mask), n_symbols);
  // A rejected tape is recorded as a non-fatal failure carrying the domain error text, and null is
  // returned.
  if (!tape) {
    ADD_FAILURE() << corvane::domain::domain_error_text(tape.error());
    return nullptr;
  }
  // The tape becomes a shared pointer to const. Templates and windows hold references to it, which
  // the use_count check later counts.
  return std::make_shared<const FullMarketTape>(std::move(*tape));
}

// The defaults pass every check and describe two symbols, matching the two-symbol market most
// tests use. Code 2 is one of the two accepted contract codes.
struct Settings {
  std::vector<double> contract_sizes = {1.0, 0.5};
  std::vector<double> leverages = {10.0, 5.0};
  std::vector<double> fee_rates = {0.0004, 0.0002};
  bool use_funding = true;
  double initial_capital = 10000.0;
  double maintenance_ratio = 0.005;
  double slippage_rate = 0.0001;
  std::uint64_t event_contract_code = 2;
};

// The order in which the template constructor of the Python class applies the checks: table,
// account, contract code, then the fingerprint over the whole market.
std::expected<ExecutionTemplate, corvane::domain::Error> construct(std::shared_ptr<const FullMarketTape> prepared,
                                                                   const Settings& settings) {
  // Each step returns on its first error. When several settings are bad, only the earliest check's
  // error is seen, which the "checked_before" cases pin down.
  auto table = new_instrument_table(settings.contract_sizes, settings.leverages, settings.fee_rates);
  if (!table) return std::unexpected(table.error());
  auto account = new_account_model(settings.use_funding, settings.initial_capital, settings.maintenance_ratio,
                                   settings.slippage_rate);
  if (!account) return std::unexpected(account.error());
  auto code = parse_event_contract_code(settings.event_contract_code);
  if (!code) return std::unexpected(code.error());
  // n_bars is read before prepared is moved into the call, because reading prepared->n_bars inside
  // the same call would race the move in unspecified argument order.
  const std::uint64_t n_bars = prepared->n_bars;
  // The template covers the whole market, bars [0, n_bars).
  return compute_template_fingerprint(std::move(prepared), 0, n_bars, std::move(*table), *account, *code);
}

// The error text is recorded, then the throw ends the current test, which gtest reports as a
// failure, so later steps never see a missing template.
ExecutionTemplate build(std::shared_ptr<const FullMarketTape> prepared, const Settings& settings = {}) {
  auto built = construct(std::move(prepared), settings);
  if (!built) {
    ADD_FAILURE() << built.error().text;
    throw std::runtime_error("template fixture failed");
  }
  return std::move(*built);
}

// start and end are relative to base's window: taking 2 to 5 of a template over 10 to 20 yields
// bars 12 to 15.
ExecutionTemplate window_of(const ExecutionTemplate& base, std::uint64_t start, std::uint64_t end) {
  auto window = window_execution_template(base, start, end);
  if (!window) {
    ADD_FAILURE() << window.error().text;
    throw std::runtime_error("window fixture failed");
  }
  return std::move(*window);
}

// market_symbols lets a case give a market whose symbol count differs from the table's row count.
struct ConstructionCase {
  const char* name;
  std::uint64_t market_symbols;
  Settings settings;
  std::string error;  // empty: accepted
};

std::vector<ConstructionCase> construction_cases() {
  // The header constants are copied into strings so they can serve as expected texts beside the
  // literal ones.
  const std::string table = kInstrumentTableMismatch;
  const std::string account = kAccountModelInvalid;
  std::vector<ConstructionCase> cases;
  // Each case starts from fresh defaults and applies one change. The market gets 2 symbols unless
  // stated, matching the default table.
  auto add = [&](const char* name, auto change, std::string error, std::uint64_t symbols = 2) {
    Settings settings;
    change(settings);
    cases.push_back({name, symbols, settings, std::move(error)});
  };
  add("defaults_accepted", [](Settings&) {}, "");
  // Fee, maintenance and slippage accept -0.0, since it compares equal to zero. The contract-size
  // case below shows that -0.0 counts as zero where zero itself is refused.
  add(
      "negative_zero_fee_and_maintenance_accepted",
      [](Settings& s) {
        s.fee_rates = {-0.0, 0.0};
        s.maintenance_ratio = -0.0;
        s.slippage_rate = -0.0;
      },
      "");
  // Codes 2 and 3 are accepted. Codes 1 and 4 on either side fail with the number in the message.
  add("event_contract_three_accepted", [](Settings& s) { s.event_contract_code = 3; }, "");
  add(
      "empty_table",
      [](Settings& s) {
        s.contract_sizes = {};
        s.leverages = {};
        s.fee_rates = {};
      },
      table);
  // The table refuses zero, -0.0, NaN and infinite contract sizes, zero or NaN leverage, negative
  // or NaN fees, and vectors of unequal length.
  add("zero_contract_size", [](Settings& s) { s.contract_sizes[1] = 0.0; }, table);
  add("negative_zero_contract_size", [](Settings& s) { s.contract_sizes[0] = -0.0; }, table);
  add("nan_contract_size", [](Settings& s) { s.contract_sizes[0] = kNaN; }, table);
  add("infinite_contract_size", [](Settings& s) { s.contract_sizes[0] = kInf; }, table);
  add("zero_leverage", [](Settings& s) { s.leverages[0] = 0.0; }, table);
  add("nan_leverage", [](Settings& s) { s.leverages[1] = kNaN; }, table);
  add("negative_fee", [](Settings& s) { s.fee_rates[0] = -1e-9; }, table);
  add("nan_fee", [](Settings& s) { s.fee_rates[0] = kNaN; }, table);
  add("fee_rates_one_longer", [](Settings& s) { s.fee_rates.push_back(0.0); }, table);
  add("leverages_one_shorter", [](Settings& s) { s.leverages.pop_back(); }, table);
  // Three faults are set at once, but only the table error comes back because the table is checked
  // first.
  add(
      "table_checked_before_account_and_code",
      [](Settings& s) {
        s.leverages[0] = 0.0;
        s.initial_capital = 0.0;
        s.event_contract_code = 9;
      },
      table);
  // The account refuses zero or infinite capital, negative or NaN maintenance and infinite
  // slippage.
  add("zero_initial_capital", [](Settings& s) { s.initial_capital = 0.0; }, account);
  add("infinite_initial_capital", [](Settings& s) { s.initial_capital = kInf; }, account);
  add("negative_maintenance", [](Settings& s) { s.maintenance_ratio = -0.1; }, account);
  add("nan_maintenance", [](Settings& s) { s.maintenance_ratio = kNaN; }, account);
  add("infinite_slippage", [](Settings& s) { s.slippage_rate = kInf; }, account);
  // Code 0 is also invalid, but the account error wins because the account is checked before the
  // code.
  add(
      "account_checked_before_code",
      [](Settings& s) {
        s.slippage_rate = kNaN;
        s.event_contract_code = 0;
      },
      account);
  // Code errors spell out the rejected number, so these expected texts are literals.
  add(
      "event_contract_one", [](Settings& s) { s.event_contract_code = 1; },
      "unsupported native execution contract code 1");
  add(
      "event_contract_four", [](Settings& s) { s.event_contract_code = 4; },
      "unsupported native execution contract code 4");
  // All settings are valid, but the 3-symbol market meets a 2-row table. Only the fingerprint step
  // sees the market, so the mismatch error comes from there.
  add("table_shorter_than_market", [](Settings&) {}, kTemplateMarketViewMismatch, 3);
  return cases;
}

// Each case uses a 4-bar market. Accepted cases must give symbol ids 0 and 1, window [0, 4) and
// the requested code.
TEST(ExecutionTemplate, ConstructionChecksInOrder) {
  for (const ConstructionCase& c : construction_cases()) {
    SCOPED_TRACE(c.name);
    const auto built = construct(market(4, c.market_symbols), c.settings);
    if (c.error.empty()) {
      ASSERT_TRUE(built.has_value()) << built.error().text;
      EXPECT_EQ(built->instruments.symbol_ids, (std::vector<std::uint32_t>{0, 1}));
      EXPECT_EQ(built->window.start_bar, 0u);
      EXPECT_EQ(built->window.end_bar, 4u);
      // The cast turns the enum back into the raw number it was parsed from.
      EXPECT_EQ(static_cast<std::uint64_t>(built->event_contract_code), c.settings.event_contract_code);
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().text, c.error);
    }
  }
}

// Windows given straight to the fingerprint must be non-empty, ordered and within n_bars. In a
// 5-bar market, [4, 5) passes and [0, 6) fails, with the same error as a table that does not fit
// the market.
TEST(ExecutionTemplate, FingerprintRefusesWindowsOutsideTheMarket) {
  struct Case {
    const char* name;
    std::uint64_t start, end;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"whole_market", 0, 5, true}, {"inner", 1, 3, true},     {"last_bar", 4, 5, true},
      {"empty", 2, 2, false},       {"reversed", 3, 1, false}, {"past_end", 0, 6, false},
  };
  const auto prepared = market(5, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table is made for each case because each call consumes it by move.
    auto table = new_instrument_table({1.0, 1.0}, {1.0, 1.0}, {0.0, 0.0});
    ASSERT_TRUE(table.has_value());
    // The AccountModel is aggregate-initialised here rather than built through new_account_model.
    const auto built =
        compute_template_fingerprint(prepared, c.start, c.end, std::move(*table), AccountModel{1000.0, 0.0, 0.0, false},
                                     EventContractCode::event_lifecycle_v2_next_bar_close);
    EXPECT_EQ(built.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(built.error().text, kTemplateMarketViewMismatch);
    }
  }
}

// Each name spells the enumerator it belongs to.
TEST(ExecutionTemplate, EventContractNamesFollowTheirCodes) {
  EXPECT_EQ(event_contract_code_name(EventContractCode::event_lifecycle_v2_next_bar_close),
            "event_lifecycle_v2_next_bar_close");
  EXPECT_EQ(event_contract_code_name(EventContractCode::event_lifecycle_v3_next_open), "event_lifecycle_v3_next_open");
}

// Windowing an existing template reports kTemplateWindowOutside, which differs from the
// fingerprint's bounds error. Empty windows are refused even at bar 0.
TEST(ExecutionTemplateWindow, RefusesBoundsOutsideTheTemplate) {
  const ExecutionTemplate base = build(market(6, 2));
  struct Case {
    const char* name;
    std::uint64_t start, end;
  };
  const std::vector<Case> cases = {
      {"empty_at_start", 0, 0}, {"empty_inside", 3, 3}, {"past_end", 0, 7}, {"reversed", 4, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto window = window_execution_template(base, c.start, c.end);
    ASSERT_FALSE(window.has_value());
    EXPECT_EQ(window.error().text, kTemplateWindowOutside);
  }
}

TEST(ExecutionTemplateWindow, WholeWindowReproducesTheTemplate) {
  // With both 1 and 6 bars, the window [0, bars) gives the same fingerprint as construction, so
  // windowing digests the same data in the same way.
  for (const std::uint64_t bars : {1u, 6u}) {
    SCOPED_TRACE(bars);
    const ExecutionTemplate base = build(market(bars, 2));
    const ExecutionTemplate whole = window_of(base, 0, bars);
    EXPECT_EQ(whole.window.start_bar, base.window.start_bar);
    EXPECT_EQ(whole.window.end_bar, base.window.end_bar);
    EXPECT_EQ(whole.fingerprint, base.fingerprint);
  }
}

TEST(ExecutionTemplateWindow, WindowsComposeAndShareTheMarket) {
  const auto prepared = market(30, 2);
  const ExecutionTemplate base = build(prepared);
  const ExecutionTemplate fold = window_of(base, 10, 20);
  // Offsets 2 to 5 inside the fold 10 to 20 become absolute bars 12 to 15, a 3-bar window.
  const ExecutionTemplate inner = window_of(fold, 2, 5);
  EXPECT_EQ(inner.window.start_bar, 12u);
  EXPECT_EQ(inner.window.end_bar, 15u);
  EXPECT_EQ(window_bar_count(inner.window), 3u);
  // Zero-copy: every window refers to the one prepared market.
  EXPECT_EQ(inner.window.market.get(), prepared.get());
  EXPECT_EQ(fold.window.market.get(), prepared.get());
  // prepared, base, fold and inner hold the four references, so no window copied the tape.
  EXPECT_EQ(prepared.use_count(), 4);
  EXPECT_EQ(inner.instruments.fee_rates, base.instruments.fee_rates);
  EXPECT_EQ(inner.event_contract_code, base.event_contract_code);

  // The same window taken directly from the market has the same fingerprint.
  const ExecutionTemplate direct = window_of(base, 12, 15);
  EXPECT_EQ(inner.fingerprint, direct.fingerprint);
  // The fold covers 10 to 20, a different range, so its digest differs.
  EXPECT_NE(inner.fingerprint, fold.fingerprint);
}

TEST(ExecutionTemplateWindow, SessionClockStartsAtTheWindowsFirstBar) {
  const ExecutionTemplate base = build(market(30, 2));
  const ExecutionTemplate fold = window_of(base, 10, 20);
  // The session keeps absolute bounds 10 and 20. An empty last_bar means the clock has not
  // started, and equity starts at the initial capital.
  auto session = new_execution_session(fold);
  ASSERT_TRUE(session.has_value()) << session.error().text;
  EXPECT_EQ(session->start_bar, 10u);
  EXPECT_EQ(session->end_bar, 20u);
  EXPECT_FALSE(session->last_bar.has_value());
  EXPECT_EQ(session->equity, fold.account.initial_capital);
  // Bar 0 and symbol 1 must give the market cell at absolute bar 10, index 10 * 2 + 1 = 21, so
  // session bar 0 is the window's first bar.
  const auto close = corvane::engine::project_close(*session, 0, 1);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(*close, base.window.market->closes[10 * 2 + 1]);
}

// Markets with every column distinct, digested by an independent implementation of the template
// serialisation. Two symbols pin the bar-major cell order and the per-symbol instrument rows.
TEST(ExecutionTemplateFingerprint, MatchesTheReferenceDigest) {
  // whole_hex is the digest of the whole market; window_hex is the digest of [window_start,
  // n_bars).
  struct Case {
    const char* name;
    FullMarketTape market;
    Settings settings;
    std::string whole_hex;
    std::uint64_t window_start;
    std::string window_hex;  // of window(window_start, n_bars)
  };
  std::vector<Case> cases;
  {
    // The argument order is timestamps, opens, highs, lows, closes, volumes, funding, mask and
    // symbol count, as in market().
    auto tape = corvane::engine::new_full_market_tape({1000, 2000}, {1.0, 2.0}, {1.5, 2.5}, {0.5, 1.5}, {1.25, 2.25},
                                                      {10.0, 20.0}, {0.0, 0.001}, {0, 1}, 1);
    ASSERT_TRUE(tape.has_value());
    Settings settings;
    settings.contract_sizes = {1.0};
    settings.leverages = {2.0};
    settings.fee_rates = {0.001};
    settings.initial_capital = 1000.0;
    settings.maintenance_ratio = 0.01;
    settings.slippage_rate = 0.0;
    cases.push_back({"one_symbol_two_bars", std::move(*tape), settings,
                     "c348698bf589abe472ef28b7f6d53effbbc405cd8ab381323350e1fda7862213", 1,
                     "c7a0623902be45d84e9ca973b0832c7753055dd4a4af62fa410435765de4d584"});
  }
  {
    // With two symbols, each column holds six cells in bar-major order. Funding includes a
    // negative value, and the settings below include a -0.0 fee and funding turned off.
    auto tape = corvane::engine::new_full_market_tape(
        {10, 20, 30}, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, {1.5, 2.5, 3.5, 4.5, 5.5, 6.5}, {0.5, 1.5, 2.5, 3.5, 4.5, 5.5},
        {1.25, 2.25, 3.25, 4.25, 5.25, 6.25}, {10.0, 20.0, 30.0, 40.0, 50.0, 60.0},
        {0.0, 0.001, -0.002, 0.0, 0.0005, 0.0}, {1, 0, 1}, 2);
    ASSERT_TRUE(tape.has_value());
    Settings settings;
    settings.contract_sizes = {1.0, 0.1};
    settings.leverages = {2.0, 20.0};
    settings.fee_rates = {0.001, -0.0};
    settings.use_funding = false;
    settings.initial_capital = 5000.0;
    settings.maintenance_ratio = 0.0;
    settings.slippage_rate = 0.0002;
    settings.event_contract_code = 3;
    cases.push_back({"two_symbols_three_bars", std::move(*tape), settings,
                     "5b3d51fdc96ef403f6b8486da85ef816d7070e15b63898d9c1e28ff2ad6b186b", 1,
                     "8831b2cf29db2c794541b09837a8d03ea8aa1184d8fbaf77004c2e02f35bb851"});
  }
  // The loop takes each case by non-const reference because it moves the case's market out.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n_bars is read before the market is moved into the shared pointer.
    const std::uint64_t n_bars = c.market.n_bars;
    const ExecutionTemplate whole = build(std::make_shared<const FullMarketTape>(std::move(c.market)), c.settings);
    EXPECT_EQ(fingerprint_hex(whole.fingerprint), c.whole_hex);
    // The window runs from bar 1 to the end of the market.
    EXPECT_EQ(fingerprint_hex(window_of(whole, c.window_start, n_bars).fingerprint), c.window_hex);
  }
}

// Two separate tapes with equal data give equal digests, so pointer identity does not enter.
// Repeated builds from one tape also agree.
TEST(ExecutionTemplateFingerprint, EqualDataFromDistinctMarketsIsEqual) {
  const auto first = market(5, 2);
  const auto second = market(5, 2);
  ASSERT_NE(first.get(), second.get());
  EXPECT_EQ(build(first).fingerprint, build(second).fingerprint);
  EXPECT_EQ(build(first).fingerprint, build(first).fingerprint);
}

TEST(ExecutionTemplateFingerprint, EqualDataAtAnotherMarketPositionDiffers) {
  // The period is 4, so bars 0 to 3 equal bars 4 to 7, yet the fingerprints differ: the window's
  // position is part of the digest.
  const ExecutionTemplate base = build(market(8, 2, 4));
  const ExecutionTemplate early = window_of(base, 0, 4);
  const ExecutionTemplate late = window_of(base, 4, 8);
  // Index 4 * 2 is bar 4, symbol 0.
  ASSERT_EQ(early.window.market->closes[0], late.window.market->closes[4 * 2]);
  EXPECT_NE(early.fingerprint, late.fingerprint);
}

// One changed setting at a time on the same market must each change the digest.
TEST(ExecutionTemplateFingerprint, EverySettingChangesIt) {
  const auto prepared = market(5, 2);
  const Fingerprint256 base = build(prepared).fingerprint;
  struct Case {
    const char* name;
    void (*change)(Settings&);
  };
  const std::vector<Case> cases = {
      {"use_funding", [](Settings& s) { s.use_funding = false; }},
      {"slippage_rate", [](Settings& s) { s.slippage_rate = 0.0002; }},
      {"event_contract_code", [](Settings& s) { s.event_contract_code = 3; }},
      {"initial_capital", [](Settings& s) { s.initial_capital = 10001.0; }},
      {"maintenance_ratio", [](Settings& s) { s.maintenance_ratio = 0.006; }},
      {"maintenance_ratio_signed_zero", [](Settings& s) { s.maintenance_ratio = 0.0; }},
      {"contract_size", [](Settings& s) { s.contract_sizes[1] = 0.25; }},
      {"leverage", [](Settings& s) { s.leverages[0] = 20.0; }},
      {"fee_rate_signed_zero", [](Settings& s) { s.fee_rates = {0.0, -0.0}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    c.change(settings);
    EXPECT_NE(build(prepared, settings).fingerprint, base);
  }
  // Fees of 0.0 and -0.0 compare equal yet give different digests, so the sign of a zero enters
  // the fingerprint.
  Settings zero;
  zero.fee_rates = {0.0, 0.0};
  Settings negative_zero;
  negative_zero.fee_rates = {0.0, -0.0};
  EXPECT_NE(build(prepared, zero).fingerprint, build(prepared, negative_zero).fingerprint);
}

// With 2 symbols, highs[3] is bar 1 symbol 1, lows[5] is bar 2 symbol 1 and closes[9] is bar 4
// symbol 1, changing 114 to -0.0. funding_mask[0] changes from 0 to 1.
TEST(ExecutionTemplateFingerprint, EveryMarketColumnChangesIt) {
  const Fingerprint256 base = build(market(5, 2)).fingerprint;
  struct Case {
    const char* name;
    void (*change)(FullMarketTape&);
  };
  const std::vector<Case> cases = {
      {"timestamp", [](FullMarketTape& m) { m.timestamps_ns[4] += 1; }},
      {"open", [](FullMarketTape& m) { m.opens[0] = 1.0; }},
      {"high", [](FullMarketTape& m) { m.highs[3] = 1.0; }},
      {"low", [](FullMarketTape& m) { m.lows[5] = 1.0; }},
      {"close_signed_zero", [](FullMarketTape& m) { m.closes[9] = -0.0; }},
      {"volume", [](FullMarketTape& m) { m.volumes[1] = 1.0; }},
      {"funding", [](FullMarketTape& m) { m.funding[2] = 1.0; }},
      {"funding_mask", [](FullMarketTape& m) { m.funding_mask[0] = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case copies a fresh tape and changes it before freezing it behind a const shared
    // pointer.
    FullMarketTape changed = *market(5, 2);
    c.change(changed);
    EXPECT_NE(build(std::make_shared<const FullMarketTape>(std::move(changed))).fingerprint, base);
  }
}

// closes[0] is bar 0 and timestamps_ns[5] is bar 5, both outside [1, 5), so the two window digests
// must agree although the whole-market digests differ.
TEST(ExecutionTemplateFingerprint, DataOutsideTheWindowDoesNotEnter) {
  const ExecutionTemplate base = build(market(6, 2));
  FullMarketTape changed = *market(6, 2);
  changed.closes[0] = 1.0;
  changed.timestamps_ns[5] = 0;
  const ExecutionTemplate other = build(std::make_shared<const FullMarketTape>(std::move(changed)));
  EXPECT_EQ(window_of(base, 1, 5).fingerprint, window_of(other, 1, 5).fingerprint);
}

TEST(ExecutionTemplate, ProjectsOneSymbolsClosesOverTheWindow) {
  const ExecutionTemplate fold = window_of(build(market(10, 2)), 3, 7);
  // Symbol 2 is past the last symbol of a 2-symbol market and is refused with the strategy IR's
  // workload symbol message.
  const auto outside = project_symbol_closes(fold, 2);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text, corvane::strategy_ir::kWorkloadSymbolMessage);

  const auto projection = project_symbol_closes(fold, 1);
  ASSERT_TRUE(projection.has_value()) << projection.error().text;
  const std::vector<double>& market_closes = fold.window.market->closes;
  // The fold covers bars 3 to 7, so the projection holds symbol 1's closes at indices b * 2 + 1
  // for b = 3, 4, 5, 6.
  EXPECT_EQ(*projection->closes, (std::vector<double>{market_closes[3 * 2 + 1], market_closes[4 * 2 + 1],
                                                      market_closes[5 * 2 + 1], market_closes[6 * 2 + 1]}));
  EXPECT_EQ(projection->template_fingerprint, fold.fingerprint);
  EXPECT_EQ(projection->symbol, 1u);
}

TEST(ExecutionSession, TakesTheTemplatesSettingsAndContract) {
  // Codes 2 and 3 must both reach the session. The session starts at risk version 1, copies the
  // table and account values, and shares the template's market pointer.
  for (const std::uint64_t code : {2u, 3u}) {
    SCOPED_TRACE(code);
    Settings settings;
    settings.event_contract_code = code;
    const ExecutionTemplate source = build(market(4, 2), settings);
    auto session = new_execution_session(source);
    ASSERT_TRUE(session.has_value()) << session.error().text;
    EXPECT_EQ(session->event_contract_code, code);
    EXPECT_EQ(session->versions.risk_version, 1u);
    EXPECT_FALSE(session->last_bar.has_value());
    EXPECT_EQ(session->equity, settings.initial_capital);
    EXPECT_EQ(session->contract_sizes, settings.contract_sizes);
    EXPECT_EQ(session->leverages, settings.leverages);
    EXPECT_EQ(session->fee_rates, settings.fee_rates);
    EXPECT_EQ(session->use_funding, settings.use_funding);
    EXPECT_EQ(session->market.get(), source.window.market.get());
  }
}

TEST(ExecutionSession, EventContractChangesOnlyBeforeTheClockStarts) {
  const ExecutionTemplate source = build(market(4, 2));
  auto session = new_execution_session(source);
  ASSERT_TRUE(session.has_value()) << session.error().text;

  // The session's refusal uses its own wording, "native-event", unlike the template's message for
  // an unsupported code.
  const auto unsupported = apply_event_contract_code(*session, 5);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().text, "unsupported native-event contract code 5");

  // A change accepted before the clock starts moves risk_version from 1 to 2.
  ASSERT_TRUE(apply_event_contract_code(*session, 3).has_value());
  EXPECT_EQ(session->event_contract_code, 3u);
  EXPECT_EQ(session->versions.risk_version, 2u);

  // Setting last_bar marks the clock as started. Later code changes fail with kEventContractLocked
  // and leave the code at 3.
  session->last_bar = 0;
  const auto late = apply_event_contract_code(*session, 2);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, corvane::engine::kEventContractLocked);
  EXPECT_EQ(session->event_contract_code, 3u);
}

// A session made from a window over bars 4 to 9 with code 3 must rebuild into a template with the
// same fingerprint and the same absolute bounds.
TEST(TemplateFromSession, ReproducesTheTemplateItCameFrom) {
  Settings settings;
  settings.event_contract_code = 3;
  const ExecutionTemplate fold = window_of(build(market(12, 2), settings), 4, 9);
  auto session = new_execution_session(fold);
  ASSERT_TRUE(session.has_value()) << session.error().text;
  const auto rebuilt = template_from_session(*session);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().text;
  EXPECT_EQ(rebuilt->fingerprint, fold.fingerprint);
  EXPECT_EQ(rebuilt->window.start_bar, 4u);
  EXPECT_EQ(rebuilt->window.end_bar, 9u);
}

// Rebuilding runs the construction checks on the session's values and returns the same error
// texts: a NaN fee gives the table error, NaN maintenance the account error, and code 7 the code
// error.
TEST(TemplateFromSession, RefusesSettingsATemplateCannotHold) {
  struct Case {
    const char* name;
    void (*change)(corvane::engine::FullSession&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nan_maintenance", [](corvane::engine::FullSession& s) { s.maintenance_ratio = kNaN; }, kAccountModelInvalid},
      {"nan_fee", [](corvane::engine::FullSession& s) { s.fee_rates[0] = kNaN; }, kInstrumentTableMismatch},
      {"contract_code", [](corvane::engine::FullSession& s) { s.event_contract_code = 7; },
       "unsupported native execution contract code 7"},
  };
  const ExecutionTemplate source = build(market(4, 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = new_execution_session(source);
    ASSERT_TRUE(session.has_value()) << session.error().text;
    c.change(*session);
    const auto rebuilt = template_from_session(*session);
    ASSERT_FALSE(rebuilt.has_value());
    EXPECT_EQ(rebuilt.error().text, c.error);
  }
}

}  // namespace
