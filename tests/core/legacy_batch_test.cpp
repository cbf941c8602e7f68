/*
 * Tests the legacy narrow-command layer over a full reactive session: checking a per-bar command
 * tape, widening each narrow row of 8 codes and 3 values into a 16-code engine row, mapping engine
 * event rows back to legacy rows, stepping one bar, building the session, and running chunks and
 * whole tapes. Narrow values are flattened by rows_of, grouped per bar by tape_of into an offset
 * array plus flat buffers, then passed either to step_legacy_command_batch or through
 * check_legacy_tape_copy and convert_legacy_bars to the chunk and tape runners. Every session is
 * built over the same three bars, so the expected money figures can be traced by hand. Sessions
 * advance one consecutive bar at a time from zero, and the tests that step before running rely on
 * that clock.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "engine/legacy_batch.hpp"
#include "engine/legacy_session.hpp"
#include "engine/session.hpp"
#include "engine_fixtures.hpp"

namespace {

using namespace corvane::engine;
using corvane::engine::testing::BarSpec;
using corvane::engine::testing::error_text;
using corvane::engine::testing::kInf;
using corvane::engine::testing::kNaN;
using corvane::engine::testing::one_symbol_bars;

// The error texts are compared verbatim, so any rewording in the engine fails these tests; kClock
// comes from stepping out of turn and kOutside from a bar index past the tape.
const std::string kClock = "FullReactiveSessionCore.step must be called once per consecutive bar";
const std::string kOutside = "bar_index is outside the full prepared market tape";
// Raised for expiries such as -2, 3 and 5; in these tests only -1 is accepted.
const std::string kExpiryRefusal = "corvane batched tape does not support expiry";

// ---- narrow rows ---------------------------------------------------------------------------------

// One narrow command with readable defaults: a market buy PLACE of one contract, no ids.
struct Narrow {
  // The fields follow the order of the eight code columns that rows_of writes; per the conversion
  // cases, action 0 places, 1 cancels, 2 amends, 3 replaces and 4 cancels all.
  std::int64_t action = 0;
  std::int64_t side = 1;
  std::int64_t order_type = 0;
  // Conversion turns 3 into 1 and 2 into 0, so only odd values come out as reduce-only in these
  // cases.
  std::int64_t reduce_only = 0;
  // -1 stands for no id, both here and in target.
  std::int64_t order_id = -1;
  std::int64_t target = -1;
  // Bits 1, 2 and 4 keep qty, price and trigger of an amend; cleared bits zero that value, and
  // other actions keep all three values whatever the mask.
  std::int64_t amend_mask = 0;
  // A negative bar becomes 0 in the engine row; 0 and positive bars pass unchanged.
  std::int64_t effective_bar = 0;
  // The default of 1 also appears in the values of converted cancel and cancel-all rows.
  double qty = 1.0;
  double price = 0.0;
  double trigger = 0.0;
};

// Row-major buffers: count commands take 8 entries in codes, 3 in values and 1 in expiry.
struct NarrowRows {
  std::vector<std::int64_t> codes;
  std::vector<double> values;
  std::vector<std::int64_t> expiry;
  std::uint64_t count = 0;
};

NarrowRows rows_of(const std::vector<Narrow>& commands) {
  NarrowRows rows;
  for (const Narrow& c : commands) {
    rows.codes.insert(rows.codes.end(), {c.action, c.side, c.order_type, c.reduce_only, c.order_id, c.target,
                                         c.amend_mask, c.effective_bar});
    rows.values.insert(rows.values.end(), {c.qty, c.price, c.trigger});
    // Every row gets -1, the only expiry the tape and batch checks accept.
    rows.expiry.push_back(-1);
    ++rows.count;
  }
  return rows;
}

// A whole tape: the commands of each bar (bars without an entry have none).
struct NarrowTape {
  std::vector<std::int64_t> ptr;
  NarrowRows rows;

  LegacyTapeView view() const {
    // Declares shapes {count, 8} and {count, 3} with two dimensions, matching what rows_of wrote,
    // so a tape from tape_of passes the shape and contiguity checks.
    return LegacyTapeView{
        .command_ptr = ptr,
        .command_codes = rows.codes,
        .codes_shape = {rows.count, kLegacyBatchCodeColumns},
        .codes_ndim = 2,
        .command_values = rows.values,
        .values_shape = {rows.count, 3},
        .values_ndim = 2,
        .command_expiry = rows.expiry,
    };
  }
};

// ptr gets n_bars + 1 cumulative offsets, so bar b owns rows ptr[b] to ptr[b + 1]; with kRoundTrip
// over 3 bars it is {0, 0, 2, 3}, and map entries for bars at or past n_bars are never read.
NarrowTape tape_of(std::uint64_t n_bars, const std::map<std::uint64_t, std::vector<Narrow>>& by_bar = {}) {
  NarrowTape tape;
  tape.ptr.push_back(0);
  std::vector<Narrow> listed;
  for (std::uint64_t bar = 0; bar < n_bars; ++bar) {
    if (auto found = by_bar.find(bar); found != by_bar.end()) {
      listed.insert(listed.end(), found->second.begin(), found->second.end());
    }
    tape.ptr.push_back(static_cast<std::int64_t>(listed.size()));
  }
  tape.rows = rows_of(listed);
  return tape;
}

// ---- fixture -------------------------------------------------------------------------------------

// Three bars: a flat first bar at 100, a second closing at 101 that trades up to 102.5, a third at 103.
std::shared_ptr<const FullMarketTape> three_bars() {
  return one_symbol_bars(
      {BarSpec{100.0, 100.0, 100.0, 100.0}, BarSpec{101.0, 102.5, 100.0, 101.0}, BarSpec{103.0, 104.0, 102.0, 103.0}});
}

// Leverage 2, fee rate 0.001, capital 10000, no slippage.
FullSession reactive_session(std::shared_ptr<const FullMarketTape> market = three_bars()) {
  // The arguments follow BuildCase's order: no funding, contract size 1, then leverage, fee,
  // capital, maintenance ratio 0 and slippage 0; value() throws on a refusal, which fails the
  // calling test.
  return build_reactive_session(std::move(market), false, 1.0, 2.0, 0.001, 10000.0, 0.0, 0.0).value();
}

// Side and order-type codes of a narrow row; order type 0, the Narrow default, is a market order.
constexpr std::int64_t kBuy = 1;
constexpr std::int64_t kSell = -1;
constexpr std::int64_t kLimit = 1;

// Bar 1: a market buy of 2 (id 7) and a limit sell of 1 at 102 (id 8) that both fill; bar 2: a market
// sell of 1 (id 9) that flattens.
const std::map<std::uint64_t, std::vector<Narrow>> kRoundTrip = {
    {1,
     {Narrow{.order_id = 7, .qty = 2.0}, Narrow{.side = kSell, .order_type = kLimit, .order_id = 8, .price = 102.0}}},
    {2, {Narrow{.side = kSell, .order_id = 9}}},
};

// Steps one bar with the given commands; with retain_rows false the result keeps its figures and
// counts but drops its fill, event and order rows.
std::expected<LegacyStepResult, corvane::domain::DomainError> step_narrow(FullSession& session, std::uint64_t bar,
                                                                          const std::vector<Narrow>& commands = {},
                                                                          bool retain_rows = true) {
  const NarrowRows rows = rows_of(commands);
  return step_legacy_command_batch(session, bar, rows.codes, rows.values, rows.expiry, rows.count, retain_rows);
}

// ---- tape checks ---------------------------------------------------------------------------------

struct TapeCheckCase {
  std::string name;
  std::uint64_t n_bars;
  std::vector<std::int64_t> ptr;
  std::array<std::size_t, 2> codes_shape;
  int codes_ndim;
  std::array<std::size_t, 2> values_shape;
  std::vector<std::int64_t> expiry;
  // codes_size and values_size are slice lengths cut from fixed buffers, so a case can make a
  // slice disagree with its declared shape.
  std::size_t codes_size;
  std::size_t values_size;
  std::string message;  // "" when the tape passes
};

// The cases pin the order of the checks: ptr length, codes shape, values shape, expiry length,
// expiry values, ptr start, ptr monotonic and bounded, last offset, then contiguity; several cases
// break two rules and expect only the earlier message.
TEST(LegacyCommandTapeCheck, RefusesInTheOrderOfItsChecks) {
  const std::vector<std::int64_t> none3{-1, -1, -1};
  const std::vector<TapeCheckCase> cases = {
      {"valid", 3, {0, 1, 1, 3}, {3, 8}, 2, {3, 3}, none3, 24, 9, ""},
      {"no commands", 2, {0, 0, 0}, {0, 8}, 2, {0, 3}, {}, 0, 0, ""},
      {"ptr one short before a bad codes shape",
       3,
       {0, 1, 3},
       {3, 16},
       2,
       {3, 3},
       none3,
       24,
       9,
       "command_ptr must have length n_bars + 1"},
      {"codes of 16 columns",
       3,
       {0, 1, 1, 3},
       {3, 16},
       2,
       {4, 3},
       none3,
       24,
       9,
       "command_codes must have shape (n, 8)"},
      {"codes of 1 dimension",
       3,
       {0, 1, 1, 3},
       {3, 8},
       1,
       {3, 3},
       none3,
       24,
       9,
       "command_codes must have shape (n, 8)"},
      {"values with n + 1 rows",
       3,
       {0, 1, 1, 3},
       {3, 8},
       2,
       {4, 3},
       {-1},
       24,
       9,
       "command_values must have shape (n, 3)"},
      {"values of 4 columns",
       3,
       {0, 1, 1, 3},
       {3, 8},
       2,
       {3, 4},
       none3,
       24,
       9,
       "command_values must have shape (n, 3)"},
      {"expiry one short", 3, {0, 1, 1, 3}, {3, 8}, 2, {3, 3}, {-1, -1}, 24, 9, "command_expiry must have length n"},
      {"expiry -2 before a bad start", 3, {1, 1, 1, 3}, {3, 8}, 2, {3, 3}, {-1, -2, -1}, 24, 9, kExpiryRefusal},
      {"expiry 5", 3, {0, 1, 1, 3}, {3, 8}, 2, {3, 3}, {5, -1, -1}, 24, 9, kExpiryRefusal},
      {"start at one", 1, {1, 3}, {3, 8}, 2, {3, 3}, none3, 24, 9, "command_ptr must start at zero"},
      {"decreasing offset",
       3,
       {0, 2, 1, 3},
       {3, 8},
       2,
       {3, 3},
       none3,
       24,
       9,
       "command_ptr must be monotonic and bounded by command count"},
      {"offset beyond the count",
       1,
       {0, 4},
       {3, 8},
       2,
       {3, 3},
       none3,
       24,
       9,
       "command_ptr must be monotonic and bounded by command count"},
      {"negative offset",
       2,
       {0, -1, 3},
       {3, 8},
       2,
       {3, 3},
       none3,
       24,
       9,
       "command_ptr must be monotonic and bounded by command count"},
      {"last offset short of the count",
       2,
       {0, 1, 2},
       {3, 8},
       2,
       {3, 3},
       none3,
       24,
       9,
       "command_ptr last value must equal command count"},
      {"codes slice short of its shape",
       3,
       {0, 1, 1, 3},
       {3, 8},
       2,
       {3, 3},
       none3,
       23,
       9,
       "command buffers are not contiguous with their declared shapes"},
      {"values slice short of its shape",
       3,
       {0, 1, 1, 3},
       {3, 8},
       2,
       {3, 3},
       none3,
       24,
       8,
       "command buffers are not contiguous with their declared shapes"},
  };
  // 32 and 12 entries cover the largest slices asked for, 24 codes and 9 values.
  const std::vector<std::int64_t> codes(32, 0);
  const std::vector<double> values(12, 1.0);
  for (const TapeCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LegacyTapeView view{
        .command_ptr = c.ptr,
        .command_codes = std::span(codes).first(c.codes_size),
        .codes_shape = c.codes_shape,
        .codes_ndim = c.codes_ndim,
        .command_values = std::span(values).first(c.values_size),
        .values_shape = c.values_shape,
        .values_ndim = 2,
        .command_expiry = c.expiry,
    };
    // On success the check returns the declared row count, codes_shape[0].
    const auto count = check_legacy_command_tape(c.n_bars, view);
    EXPECT_EQ(error_text(count), c.message);
    if (count) {
      EXPECT_EQ(*count, c.codes_shape[0]);
    }
    // The copying check agrees with the check in place.
    EXPECT_EQ(error_text(check_legacy_tape_copy(c.n_bars, view)), c.message);
  }
}

// ---- conversion ----------------------------------------------------------------------------------

struct ConversionCase {
  std::string name;
  Narrow narrow;
  // Per these cases, column 0 holds the engine action, 2 the side, 3 the order type, 5
  // reduce-only, 6 the order id, 7 the target and 12 the effective bar.
  std::array<std::int64_t, 16> codes;
  std::array<double, 3> values;
};

// Narrow amend (2) becomes engine action 3 and narrow replace (3) becomes 2; place, cancel,
// cancel-all and even unknown codes such as -1 pass unchanged for the engine to judge.
TEST(LegacyCommandConversion, BuildsSixteenCodeRows) {
  const std::vector<ConversionCase> cases = {
      {"place",
       Narrow{.side = kSell, .order_type = kLimit, .order_id = 7, .qty = 2.0, .price = 101.0},
       {0, 0, -1, 1, 0, 0, 7, -1, -1, -1, -1, 0, 0, -1, -1, -1},
       {2.0, 101.0, 0.0}},
      {"cancel",
       Narrow{.action = 1, .target = 7},
       {1, -1, 1, 0, 0, 0, -1, 7, -1, -1, -1, 0, 0, -1, -1, -1},
       {1.0, 0.0, 0.0}},
      {"amend with mask 5",
       Narrow{.action = 2, .target = 7, .amend_mask = 5, .qty = 3.0, .price = 4.0, .trigger = 5.0},
       {3, -1, 1, 0, 0, 0, -1, 7, -1, -1, -1, 0, 0, -1, -1, -1},
       {3.0, 0.0, 5.0}},
      {"amend with mask 2",
       Narrow{.action = 2, .target = 7, .amend_mask = 2, .qty = 3.0, .price = 4.0, .trigger = 5.0},
       {3, -1, 1, 0, 0, 0, -1, 7, -1, -1, -1, 0, 0, -1, -1, -1},
       {0.0, 4.0, 0.0}},
      {"amend with mask 0",
       Narrow{.action = 2, .target = 7, .qty = 3.0, .price = 4.0, .trigger = 5.0},
       {3, -1, 1, 0, 0, 0, -1, 7, -1, -1, -1, 0, 0, -1, -1, -1},
       {0.0, 0.0, 0.0}},
      {"replace",
       Narrow{.action = 3, .order_type = kLimit, .order_id = 9, .target = 7, .price = 99.0},
       {2, 0, 1, 1, 0, 0, 9, 7, -1, -1, -1, 0, 0, -1, -1, -1},
       {1.0, 99.0, 0.0}},
      {"cancel-all passes as 4",
       Narrow{.action = 4, .side = 0, .order_type = -1},
       {4, -1, 0, -1, 0, 0, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1},
       {1.0, 0.0, 0.0}},
      {"unknown action -1 passes on",
       Narrow{.action = -1},
       {-1, -1, 1, 0, 0, 0, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1},
       {1.0, 0.0, 0.0}},
      {"place keeps its values whatever the mask",
       Narrow{.amend_mask = 0, .qty = 3.0, .price = 4.0, .trigger = 5.0},
       {0, 0, 1, 0, 0, 0, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1},
       {3.0, 4.0, 5.0}},
      {"reduce-only 3 becomes 1",
       Narrow{.reduce_only = 3},
       {0, 0, 1, 0, 0, 1, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1},
       {1.0, 0.0, 0.0}},
      {"reduce-only 2 becomes 0",
       Narrow{.reduce_only = 2},
       {0, 0, 1, 0, 0, 0, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1},
       {1.0, 0.0, 0.0}},
      {"effective bar -3 becomes 0",
       Narrow{.effective_bar = -3},
       {0, 0, 1, 0, 0, 0, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1},
       {1.0, 0.0, 0.0}},
      {"effective bar 2 is kept",
       Narrow{.effective_bar = 2},
       {0, 0, 1, 0, 0, 0, -1, -1, -1, -1, -1, 0, 2, -1, -1, -1},
       {1.0, 0.0, 0.0}},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const NarrowRows narrow = rows_of({c.narrow});
    LegacyCommandRows out;
    // A count of 1 converts exactly one narrow row and appends it to out.
    append_converted_legacy_rows(narrow.codes, narrow.values, 1, out);
    EXPECT_EQ(out.codes, std::vector<std::int64_t>(c.codes.begin(), c.codes.end()));
    EXPECT_EQ(out.values, std::vector<double>(c.values.begin(), c.values.end()));
    EXPECT_EQ(out.expiry, std::vector<std::int64_t>{-1});
  }
}

TEST(LegacyCommandConversion, ConvertsOnlyTheRowsOfTheAskedBars) {
  const NarrowTape tape = tape_of(3, {{0, {Narrow{.order_id = 1}}},
                                      {1, {Narrow{.order_id = 2}, Narrow{.order_id = 3}}},
                                      {2, {Narrow{.order_id = 4}}}});
  const CheckedLegacyTape checked = check_legacy_tape_copy(3, tape.view()).value();
  // Bars 1 and 2 only: offsets restart at 0 for first_bar, and each converted row is 16 codes
  // wide, so the order id of row k sits at 16k + 6.
  const LegacyBarCommands bars = convert_legacy_bars(checked, 1, 3);
  EXPECT_EQ(bars.first_bar, 1u);
  EXPECT_EQ(bars.offsets, (std::vector<std::size_t>{0, 2, 3}));
  ASSERT_EQ(bars.rows.codes.size(), 48u);
  EXPECT_EQ(bars.rows.codes[6], 2);
  EXPECT_EQ(bars.rows.codes[16 + 6], 3);
  EXPECT_EQ(bars.rows.codes[32 + 6], 4);
  // A range whose start equals its end converts nothing.
  EXPECT_TRUE(convert_legacy_bars(checked, 2, 2).rows.codes.empty());
}

// ---- event mapping -------------------------------------------------------------------------------

struct EventMappingCase {
  std::string name;
  // Columns are kind, status, order id and target id, then two more; column 5 carries a reject
  // code that the mapping drops.
  std::vector<std::int64_t> engine_row;
  std::vector<LegacyEventRow> legacy_rows;
};

// Engine kinds 0, 1, 3, 4 and 7 map to legacy 0, 1, 4, 2 and 3; a replace (2) becomes two legacy
// rows of kind 5 with statuses 2 then 0; expired, activated, unknown kinds and rows shorter than
// four columns give none.
TEST(LegacyEventMapping, GivesZeroOneOrTwoRows) {
  const std::vector<EventMappingCase> cases = {
      {"accepted", {0, 0, 7, -1, 0, 0}, {{0, 0, 7, -1}}},
      {"canceled on request", {1, 1, 7, -1, 0, 0}, {{1, 1, 7, -1}}},
      {"canceled by the engine", {1, 2, 7, -1, 0, 0}, {{1, 2, 7, -1}}},
      {"replaced", {2, 0, 9, 8, 0, 0}, {{5, 2, 9, 8}, {5, 0, 9, 8}}},
      {"amended", {3, 1, -1, 8, 0, 0}, {{4, 1, -1, 8}}},
      {"filled", {4, 1, 7, -1, 0, 0}, {{2, 1, 7, -1}}},
      {"expired", {5, 2, 7, -1, 0, 0}, {}},
      {"activated", {6, 0, 7, -1, 0, 0}, {}},
      {"rejected, reject code dropped", {7, 3, 7, 8, 0, 5}, {{3, 3, 7, 8}}},
      {"unknown kind 8", {8, 0, 7, -1, 0, 0}, {}},
      {"negative kind", {-1, 0, 7, -1, 0, 0}, {}},
      {"four columns are enough", {0, 0, 7, -1}, {{0, 0, 7, -1}}},
      {"three columns give none", {0, 0, 7}, {}},
  };
  for (const EventMappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LegacyEventRows mapped = map_legacy_event_row(c.engine_row);
    EXPECT_EQ(std::vector<LegacyEventRow>(mapped.view().begin(), mapped.view().end()), c.legacy_rows);
  }
}

// ---- one bar -------------------------------------------------------------------------------------

TEST(LegacyStep, EmptyBatchReportsTheBarsAccount) {
  FullSession session = reactive_session();
  // An empty batch on a fresh session at bar 0 still advances the clock and reports the untouched
  // capital.
  const LegacyStepResult r = step_narrow(session, 0).value();
  EXPECT_EQ(r.equity, 10000.0);
  EXPECT_EQ(r.position, 0.0);
  EXPECT_EQ(r.fee, 0.0);
  EXPECT_EQ(r.turnover, 0.0);
  EXPECT_EQ(r.initial_margin, 0.0);
  EXPECT_EQ(r.maintenance_margin, 0.0);
  EXPECT_TRUE(r.fills.empty());
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(r.active_orders.empty());
  EXPECT_EQ(session.last_bar, std::optional<std::uint64_t>(0));
}

// With count 2, codes must hold 16 entries, values 6 and expiry 2; the buffer shape check runs
// before the expiry check, and a refused batch neither advances last_bar nor blocks a later step
// of bar 0.
TEST(LegacyStep, RefusedBatchesLeaveTheSessionWhereItWas) {
  struct Case {
    std::string name;
    std::size_t codes_drop;
    std::size_t values_drop;
    std::size_t expiry_drop;
    std::int64_t expiry;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"codes one short", 1, 0, 0, -1, "legacy command batch buffer shape does not match command count"},
      {"values one short", 0, 1, 0, -1, "legacy command batch buffer shape does not match command count"},
      {"expiry one short before an expiry", 0, 0, 1, 3,
       "legacy command batch buffer shape does not match command count"},
      {"expiry 3", 0, 0, 0, 3, kExpiryRefusal},
      {"expiry -2", 0, 0, 0, -2, kExpiryRefusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession session = reactive_session();
    NarrowRows rows = rows_of({Narrow{}, Narrow{}});
    // Only the second row's expiry changes, so the first row stays valid.
    rows.expiry.back() = c.expiry;
    const auto stepped =
        step_legacy_command_batch(session, 0, std::span(rows.codes).first(rows.codes.size() - c.codes_drop),
                                  std::span(rows.values).first(rows.values.size() - c.values_drop),
                                  std::span(rows.expiry).first(rows.expiry.size() - c.expiry_drop), 2, true);
    EXPECT_EQ(error_text(stepped), c.message);
    EXPECT_FALSE(session.last_bar.has_value());
    EXPECT_TRUE(step_narrow(session, 0).has_value());
  }
}

TEST(LegacyStep, EngineClockErrorsPassThroughUnchanged) {
  FullSession session = reactive_session();
  // A fresh session must begin at bar 0; bar 3 lies past the three bars and gets kOutside instead
  // of the clock text.
  EXPECT_EQ(error_text(step_narrow(session, 1)), kClock);
  EXPECT_EQ(error_text(step_narrow(session, 3)), kOutside);
  ASSERT_TRUE(step_narrow(session, 0).has_value());
  // Repeating a bar that was already stepped is out of turn.
  EXPECT_EQ(error_text(step_narrow(session, 0)), kClock);
}

TEST(LegacyStep, ProjectsFillsEventsAndWorkingOrdersOverThreeBars) {
  FullSession session = reactive_session();
  // A limit sell at 110 stays above every bar's trading range here, so it keeps working through
  // bars 1 and 2.
  ASSERT_TRUE(step_narrow(session, 0, {Narrow{.side = kSell, .order_type = kLimit, .order_id = 8, .price = 110.0}}));

  // A market buy of 2 fills at the close of 101; the limit sell at 110 keeps working.
  const LegacyStepResult bar1 = step_narrow(session, 1, {Narrow{.order_id = 7, .qty = 2.0}}).value();
  // Fee 2 × 101 × 0.001 = 0.202 on turnover 202; the resting order 8 from bar 0 adds no event to
  // this bar.
  EXPECT_EQ(bar1.fills, (std::vector<LegacyFillRow>{{7.0, 1.0, 2.0, 101.0, 0.202}}));
  EXPECT_EQ(bar1.events, (std::vector<LegacyEventRow>{{0, 0, 7, -1}, {2, 1, 7, -1}}));
  EXPECT_EQ(bar1.active_orders, (std::vector<LegacyOrderRow>{{8.0, -1.0, 1.0, 1.0, 110.0, 0.0, 0.0}}));
  // Equity is capital less the fee, 10000 − 0.202, since the buy at the close of 101 has no gain
  // yet; initial margin is 2 × 101 / leverage 2 = 101.
  EXPECT_EQ(bar1.equity, 9999.798);
  EXPECT_EQ(bar1.position, 2.0);
  EXPECT_EQ(bar1.fee, 0.202);
  EXPECT_EQ(bar1.turnover, 202.0);
  EXPECT_EQ(bar1.initial_margin, 101.0);
  EXPECT_EQ(bar1.maintenance_margin, 0.0);
  EXPECT_EQ(bar1.fill_count, 1);
  EXPECT_EQ(bar1.event_count, 2);

  // Bar 2: the sell is replaced by id 9 at 120 (two rows, counted twice), its qty amended to 3 (price
  // and trigger left out of the mask), and a cancel of the filled id 7 is rejected.
  const LegacyStepResult bar2 =
      step_narrow(session, 2,
                  {Narrow{.action = 3, .side = kSell, .order_type = kLimit, .order_id = 9, .target = 8, .price = 120.0},
                   Narrow{.action = 2, .target = 9, .amend_mask = 1, .qty = 3.0, .price = 1.0, .trigger = 1.0},
                   Narrow{.action = 1, .target = 7}})
          .value();
  EXPECT_TRUE(bar2.fills.empty());
  // The replace yields two rows, the amend reports target 9, and the cancel of the filled order 7
  // comes back as a rejection with kind 3.
  EXPECT_EQ(bar2.events, (std::vector<LegacyEventRow>{{5, 2, 9, 8}, {5, 0, 9, 8}, {4, 1, -1, 9}, {3, 3, -1, 7}}));
  EXPECT_EQ(bar2.active_orders, (std::vector<LegacyOrderRow>{{9.0, -1.0, 1.0, 3.0, 120.0, 0.0, 0.0}}));
  // The position of 2 gains 2 × (103 − 101) = 4, giving 10003.798; margin becomes 2 × 103 / 2 =
  // 103.
  EXPECT_EQ(bar2.equity, 10003.798);
  EXPECT_EQ(bar2.position, 2.0);
  EXPECT_EQ(bar2.fee, 0.0);
  EXPECT_EQ(bar2.initial_margin, 103.0);
  EXPECT_EQ(bar2.fill_count, 0);
  EXPECT_EQ(bar2.event_count, 4);
  EXPECT_EQ(bar2.rejected_count, 1);
  // A replacement is not counted as a cancel.
  EXPECT_EQ(bar2.canceled_count, 0);
}

TEST(LegacyStep, CancelAllAndUnknownActionsReachTheEngine) {
  FullSession session = reactive_session();
  ASSERT_TRUE(step_narrow(session, 0, {Narrow{.side = kSell, .order_type = kLimit, .order_id = 8, .price = 110.0}}));
  const LegacyStepResult r =
      step_narrow(session, 1, {Narrow{.action = 4, .side = 0, .order_type = -1}, Narrow{.action = -1, .order_id = 5}})
          .value();
  // Cancel-all cancels the working order 8 in one event whose order id is -1; the unknown action
  // reaches the engine and is rejected under its own id 5.
  EXPECT_EQ(r.events, (std::vector<LegacyEventRow>{{1, 1, -1, -1}, {3, 3, 5, -1}}));
  EXPECT_TRUE(r.active_orders.empty());
  EXPECT_EQ(r.canceled_count, 1);
  EXPECT_EQ(r.rejected_count, 1);
}

TEST(LegacyStep, WithoutRowsTheCountsAndFiguresStayTheSame) {
  FullSession with_rows = reactive_session();
  FullSession without_rows = reactive_session();
  const std::vector<Narrow> commands = kRoundTrip.at(1);
  ASSERT_TRUE(step_narrow(with_rows, 0));
  // Both sessions step bar 0 so bar 1 is in turn for each; the rowless one drops rows on both
  // bars.
  ASSERT_TRUE(step_narrow(without_rows, 0, {}, false));
  const LegacyStepResult kept = step_narrow(with_rows, 1, commands).value();
  const LegacyStepResult bare = step_narrow(without_rows, 1, commands, false).value();
  EXPECT_EQ(kept.fills.size(), 2u);
  EXPECT_TRUE(bare.fills.empty());
  EXPECT_TRUE(bare.events.empty());
  EXPECT_TRUE(bare.active_orders.empty());
  // Dropping rows must not change the account figures or the counts.
  EXPECT_EQ(bare.equity, kept.equity);
  EXPECT_EQ(bare.position, kept.position);
  EXPECT_EQ(bare.fee, kept.fee);
  EXPECT_EQ(bare.turnover, kept.turnover);
  EXPECT_EQ(bare.initial_margin, kept.initial_margin);
  EXPECT_EQ(bare.fill_count, kept.fill_count);
  EXPECT_EQ(bare.event_count, kept.event_count);
}

// ---- construction --------------------------------------------------------------------------------

struct BuildCase {
  std::string name;
  // The defaults equal reactive_session's arguments, so each case differs only in the fields it
  // names.
  bool use_funding = false;
  double contract_size = 1.0;
  double leverage = 2.0;
  double fee_rate = 0.001;
  double initial_capital = 10000.0;
  double maintenance_ratio = 0.0;
  double slippage_rate = 0.0;
  std::string message;
};

// Refusals come in order: funding, then a non-zero maintenance ratio (NaN counts, -0.0 does not),
// then account parameters, then the cost model, where NaN slippage passes the parameter check but
// fails the cost model.
TEST(ReactiveSessionBuild, RefusesInOrder) {
  const std::string funding = "corvane R1 does not support funding";
  const std::string liquidation =
      "corvane R2 does not support liquidation semantics; set maintenance_ratio=0.0 or use FullReactiveSessionCore";
  const std::string parameters = "invalid full-contract account or execution parameters";
  const std::string cost_model = "execution cost model contains an invalid non-negative value";
  const std::vector<BuildCase> cases = {
      {.name = "valid", .message = ""},
      {.name = "negative zero maintenance", .maintenance_ratio = -0.0, .message = ""},
      {.name = "funding before maintenance", .use_funding = true, .maintenance_ratio = 0.1, .message = funding},
      {.name = "funding alone", .use_funding = true, .message = funding},
      {.name = "maintenance before parameters", .contract_size = 0.0, .maintenance_ratio = 0.1, .message = liquidation},
      {.name = "NaN maintenance", .maintenance_ratio = kNaN, .message = liquidation},
      {.name = "zero contract size", .contract_size = 0.0, .message = parameters},
      {.name = "negative leverage", .leverage = -1.0, .message = parameters},
      {.name = "negative fee rate", .fee_rate = -0.001, .message = parameters},
      {.name = "zero capital", .initial_capital = 0.0, .message = parameters},
      {.name = "negative slippage", .slippage_rate = -0.1, .message = parameters},
      {.name = "NaN contract size", .contract_size = kNaN, .message = parameters},
      {.name = "infinite leverage", .leverage = kInf, .message = parameters},
      {.name = "NaN fee rate", .fee_rate = kNaN, .message = parameters},
      {.name = "infinite capital", .initial_capital = kInf, .message = parameters},
      {.name = "NaN slippage", .slippage_rate = kNaN, .message = cost_model},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto market = three_bars();
    const auto built = build_reactive_session(market, c.use_funding, c.contract_size, c.leverage, c.fee_rate,
                                              c.initial_capital, c.maintenance_ratio, c.slippage_rate);
    EXPECT_EQ(error_text(built), c.message);
    if (built) {
      // A built session shares the caller's market pointer, ends at the bar count 3 and reports
      // every output.
      EXPECT_EQ(built->market, market);
      EXPECT_EQ(built->end_bar, 3u);
      EXPECT_FALSE(built->use_funding);
      EXPECT_EQ(built->event_contract_code, 2u);
      EXPECT_EQ(built->output_mask, kOutputAll);
    } else {
      // After a refusal only the local market pointer remains, so the failed build kept no copy.
      EXPECT_EQ(market.use_count(), 1);  // the session's reference went with the refusal
    }
  }
}

// ---- run_until -----------------------------------------------------------------------------------

LegacyChunkRun run_chunk(FullSession& session, const NarrowTape& tape, std::uint64_t stop_bar, LegacyWakeFlags flags) {
  // The tape is checked against the market's bar count, the bounds come from the session's last
  // bar, and bars are converted up to stop_bar + 1 so the stop bar is included; each value()
  // throws on a refusal.
  const CheckedLegacyTape checked = check_legacy_tape_copy(session.market->n_bars, tape.view()).value();
  const LegacyChunkBounds bounds = legacy_chunk_bounds(session, stop_bar).value();
  const LegacyBarCommands commands = convert_legacy_bars(checked, bounds.start_bar, stop_bar + 1);
  return run_until_without_gil(session, commands, bounds, flags).value();
}

TEST(LegacyChunk, BoundsFollowTheSessionsLastBar) {
  FullSession session = reactive_session();
  // Three bars allow stop bars 0 to 2 only.
  EXPECT_EQ(error_text(legacy_chunk_bounds(session, 3)), "stop_bar is outside the prepared market tape");
  const LegacyChunkBounds fresh = legacy_chunk_bounds(session, 0).value();
  EXPECT_EQ(fresh.start_bar, 0u);
  EXPECT_EQ(fresh.stop_bar, 0u);
  ASSERT_TRUE(step_narrow(session, 0));
  ASSERT_TRUE(step_narrow(session, 1));
  // After steps of bars 0 and 1 the stop must lie after bar 1, and the chunk then starts at bar 2.
  EXPECT_EQ(error_text(legacy_chunk_bounds(session, 1)), "run_until must advance to a bar after the previous chunk");
  EXPECT_EQ(error_text(legacy_chunk_bounds(session, 0)), "run_until must advance to a bar after the previous chunk");
  EXPECT_EQ(legacy_chunk_bounds(session, 2).value().start_bar, 2u);
}

struct WakeCase {
  std::string name;
  LegacyWakeFlags flags;
  std::vector<std::int64_t> wake_bar;
  std::vector<std::int64_t> wake_kind;
  bool rows;
};

// Wake kind 0 marks a fill and 1 an event row, each at its bar; every case ends with one kind-2
// row at the stop bar, which is all that remains with no flag set.
TEST(LegacyChunk, WakeRowsFollowTheFlags) {
  const std::vector<WakeCase> cases = {
      {"no flag", {false, false}, {2}, {2}, false},
      {"fills", {true, false}, {1, 1, 2, 2}, {0, 0, 0, 2}, true},
      {"order events", {false, true}, {1, 1, 1, 1, 2, 2, 2}, {1, 1, 1, 1, 1, 1, 2}, true},
      {"both: a bar's fills before its events",
       {true, true},
       {1, 1, 1, 1, 1, 1, 2, 2, 2, 2},
       {0, 0, 1, 1, 1, 1, 0, 1, 1, 2},
       true},
  };
  const NarrowTape tape = tape_of(3, kRoundTrip);
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession session = reactive_session();
    const LegacyChunkRun run = run_chunk(session, tape, 2, c.flags);
    EXPECT_EQ(run.start_bar, 0u);
    EXPECT_EQ(run.stop_bar, 2u);
    EXPECT_EQ(run.wake_bar, c.wake_bar);
    EXPECT_EQ(run.wake_kind, c.wake_kind);
    // Fills are 2 at 101 (fee 0.202), 1 at 102 (0.102) and 1 at 103 (0.103), so fees total 0.407
    // on turnover 407; equity is 10000 + 1 + 2 − 0.407 = 10002.593, and the peak margin is 1 × 101
    // / 2 = 50.5 after bar 1.
    EXPECT_EQ(run.totals.final_equity, 10002.593);
    EXPECT_EQ(run.totals.final_position, 0.0);
    EXPECT_EQ(run.totals.total_fee, 0.40700000000000003);
    EXPECT_EQ(run.totals.total_turnover, 407.0);
    EXPECT_EQ(run.totals.fill_count, 3);
    EXPECT_EQ(run.totals.event_count, 6);
    EXPECT_EQ(run.totals.max_initial_margin, 50.5);
    EXPECT_EQ(run.totals.max_maintenance_margin, 0.0);
    EXPECT_FALSE(run.liquidation_seen);
    const LegacyRunRows& rows = run.rows;
    if (c.rows) {
      EXPECT_EQ(rows.fill_bar, (std::vector<std::int64_t>{1, 1, 2}));
      EXPECT_EQ(rows.fill_order_id, (std::vector<std::int64_t>{7, 8, 9}));
      EXPECT_EQ(rows.fill_side, (std::vector<std::int64_t>{1, -1, -1}));
      EXPECT_EQ(rows.fill_qty, (std::vector<double>{2.0, 1.0, 1.0}));
      EXPECT_EQ(rows.fill_price, (std::vector<double>{101.0, 102.0, 103.0}));
      EXPECT_EQ(rows.fill_fee, (std::vector<double>{0.202, 0.10200000000000001, 0.10300000000000001}));
      EXPECT_EQ(rows.event_bar, (std::vector<std::int64_t>{1, 1, 1, 1, 2, 2}));
      EXPECT_EQ(rows.event_kind, (std::vector<std::int64_t>{0, 0, 2, 2, 0, 2}));
      EXPECT_EQ(rows.event_status, (std::vector<std::int64_t>{0, 0, 1, 1, 0, 1}));
      EXPECT_EQ(rows.event_order_id, (std::vector<std::int64_t>{7, 8, 7, 8, 9, 9}));
      // None of these events names a target, so every target id is -1.
      EXPECT_EQ(rows.event_target_id, (std::vector<std::int64_t>(6, -1)));
    } else {
      EXPECT_TRUE(rows.fill_bar.empty());
      EXPECT_TRUE(rows.fill_fee.empty());
      EXPECT_TRUE(rows.event_bar.empty());
      EXPECT_TRUE(rows.event_target_id.empty());
    }
  }
}

TEST(LegacyChunk, ChunksTotalOnlyTheirOwnBars) {
  FullSession session = reactive_session();
  const NarrowTape tape = tape_of(3, kRoundTrip);
  // Seven wake rows at bar 1: two fills, four events, then the end row.
  const LegacyChunkRun first = run_chunk(session, tape, 1, {true, true});
  EXPECT_EQ(first.start_bar, 0u);
  EXPECT_EQ(first.totals.final_equity, 10000.696);
  EXPECT_EQ(first.totals.final_position, 1.0);
  EXPECT_EQ(first.totals.total_fee, 0.30400000000000005);
  EXPECT_EQ(first.wake_bar, (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 1}));
  const LegacyChunkRun second = run_chunk(session, tape, 2, {false, true});
  EXPECT_EQ(second.start_bar, 2u);
  EXPECT_EQ(second.stop_bar, 2u);
  // The second chunk totals bar 2 alone: one fill, two events, and a margin peak of 0 because the
  // position is flat after that bar.
  EXPECT_EQ(second.totals.total_fee, 0.10300000000000001);
  EXPECT_EQ(second.totals.fill_count, 1);
  EXPECT_EQ(second.totals.event_count, 2);
  EXPECT_EQ(second.totals.max_initial_margin, 0.0);
  EXPECT_EQ(second.wake_kind, (std::vector<std::int64_t>{1, 1, 2}));
  EXPECT_EQ(second.rows.fill_order_id, (std::vector<std::int64_t>{9}));
}

TEST(LegacyChunk, AStepBeforeTheChunkMovesItsStart) {
  FullSession session = reactive_session();
  // Stepping bar 0 moves the chunk's start to 1; all kRoundTrip commands sit at bars 1 and 2, so
  // all three fills still happen.
  ASSERT_TRUE(step_narrow(session, 0));
  const LegacyChunkRun run = run_chunk(session, tape_of(3, kRoundTrip), 2, {});
  EXPECT_EQ(run.start_bar, 1u);
  EXPECT_EQ(run.totals.fill_count, 3);
  EXPECT_EQ(session.last_bar, std::optional<std::uint64_t>(2));
}

// ---- tape runs -----------------------------------------------------------------------------------

std::expected<LegacyTapeRun, corvane::domain::DomainError> run_tape(FullSession& session, const NarrowTape& tape,
                                                                    bool retain_rows) {
  const std::uint64_t n_bars = session.market->n_bars;
  const CheckedLegacyTape checked = check_legacy_tape_copy(n_bars, tape.view()).value();
  // Converts every bar from 0, so the session must not have stepped any bar yet.
  return run_session_tape(session, convert_legacy_bars(checked, 0, n_bars), retain_rows);
}

TEST(LegacyTapeRun, EmptyTapeKeepsTheCapital) {
  for (const bool retain : {false, true}) {
    SCOPED_TRACE(retain ? "audit" : "score");
    FullSession session = reactive_session();
    const LegacyTapeRun run = run_tape(session, tape_of(3), retain).value();
    EXPECT_EQ(run.totals.final_equity, 10000.0);
    EXPECT_EQ(run.totals.fill_count, 0);
    EXPECT_EQ(run.totals.event_count, 0);
    EXPECT_EQ(run.totals.max_initial_margin, 0.0);
    // Audit runs keep one path entry per bar, here 3 copies of the capital; score runs keep none,
    // while the totals are the same.
    EXPECT_EQ(run.paths.equity, retain ? std::vector<double>(3, 10000.0) : std::vector<double>{});
    EXPECT_EQ(run.paths.maintenance_margin.size(), retain ? 3u : 0u);
    EXPECT_TRUE(run.rows.fill_bar.empty());
    EXPECT_TRUE(run.rows.event_bar.empty());
  }
}

TEST(LegacyTapeRun, AuditKeepsPathsAndRowsThatAddUpToTheTotals) {
  FullSession session = reactive_session();
  const LegacyTapeRun run = run_tape(session, tape_of(3, kRoundTrip), true).value();
  // Per-bar figures: bar 1 pays 0.202 + 0.102 = 0.304 and holds 1 contract, bar 2 pays 0.103 and
  // ends flat.
  EXPECT_EQ(run.paths.equity, (std::vector<double>{10000.0, 10000.696, 10002.593}));
  EXPECT_EQ(run.paths.position, (std::vector<double>{0.0, 1.0, 0.0}));
  EXPECT_EQ(run.paths.fee, (std::vector<double>{0.0, 0.30400000000000005, 0.10300000000000001}));
  EXPECT_EQ(run.paths.turnover, (std::vector<double>{0.0, 304.0, 103.0}));
  EXPECT_EQ(run.paths.initial_margin, (std::vector<double>{0.0, 50.5, 0.0}));
  EXPECT_EQ(run.paths.maintenance_margin, (std::vector<double>{0.0, 0.0, 0.0}));
  // The per-bar fees must add up to the total exactly, not just within rounding.
  EXPECT_EQ(run.paths.fee[0] + run.paths.fee[1] + run.paths.fee[2], run.totals.total_fee);
  EXPECT_EQ(run.rows.fill_order_id, (std::vector<std::int64_t>{7, 8, 9}));
  EXPECT_EQ(run.rows.event_kind, (std::vector<std::int64_t>{0, 0, 2, 2, 0, 2}));
  EXPECT_EQ(run.totals.final_equity, 10002.593);
  EXPECT_EQ(run.totals.event_count, 6);
}

TEST(LegacyTapeRun, ANanMarginLeavesTheMaximaWhereTheyWere) {
  FullSession session = reactive_session(one_symbol_bars(
      {BarSpec{100.0, 100.0, 100.0, 100.0}, BarSpec{101.0, 102.5, 100.0, 101.0}, BarSpec{kNaN, kNaN, kNaN, kNaN}}));
  const LegacyTapeRun run = run_tape(session, tape_of(3, kRoundTrip), true).value();
  // A bar of NaN prices gives a NaN margin, which does not replace the 50.5 peak of bar 1.
  EXPECT_TRUE(std::isnan(run.paths.initial_margin[2]));
  EXPECT_EQ(run.totals.max_initial_margin, 50.5);
  EXPECT_EQ(run.totals.max_maintenance_margin, 0.0);
}

TEST(LegacyTapeRun, ScoreMatchesAuditTotals) {
  FullSession scored = reactive_session();
  FullSession audited = reactive_session();
  const NarrowTape tape = tape_of(3, kRoundTrip);
  const LegacyRunTotals score = run_tape(scored, tape, false).value().totals;
  const LegacyRunTotals audit = run_tape(audited, tape, true).value().totals;
  // Keeping paths and rows must not change any total.
  EXPECT_EQ(score.final_equity, audit.final_equity);
  EXPECT_EQ(score.total_fee, audit.total_fee);
  EXPECT_EQ(score.fill_count, audit.fill_count);
  EXPECT_EQ(score.event_count, audit.event_count);
  EXPECT_EQ(score.max_initial_margin, audit.max_initial_margin);
}

TEST(LegacyTapeRun, NeedsAFreshSessionAndRunsAgainAfterReset) {
  FullSession session = reactive_session();
  const NarrowTape tape = tape_of(3, kRoundTrip);
  const double first = run_tape(session, tape, false).value().totals.final_equity;
  // A finished session refuses a second run because the tape starts again at bar 0;
  // reset_full_session makes it fresh and the rerun reaches the same equity.
  EXPECT_EQ(error_text(run_tape(session, tape, false)), kClock);
  reset_full_session(session);
  EXPECT_EQ(run_tape(session, tape, false).value().totals.final_equity, first);

  FullSession stepped = reactive_session();
  ASSERT_TRUE(step_narrow(stepped, 0));
  // A session that already stepped bar 0 refuses the tape and keeps its last bar.
  EXPECT_EQ(error_text(run_tape(stepped, tape, true)), kClock);
  EXPECT_EQ(stepped.last_bar, std::optional<std::uint64_t>(0));
}

}  // namespace
