/*
 * Tests building a market tape and a full session, then the session lifecycle.
 * `new_full_market_tape` checks emptiness, then dimension overflow, then column shapes, and stores
 * the columns bar-major. `new_full_session` refuses any non-finite or out-of-range parameter
 * before checking the cost model. Further tests cover the starting state, `reset_full_session`
 * restoring the account while advancing versions, `start_fresh_session_at` moving only a pristine
 * clock, event-contract locking, window-relative market projections, and the shrinking of step
 * buffers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/margins.hpp"
#include "engine/session.hpp"
#include "engine_fixtures.hpp"

namespace corvane::engine {
namespace {

using namespace testing;

// The defaults form a valid two-bar, one-symbol tape; each case edits one thing. Every price,
// volume and funding column needs `n_bars * n_symbols` cells, while timestamps needs one per bar.
struct TapeColumns {
  std::vector<std::int64_t> timestamps{0, 1};
  std::vector<double> opens{1, 2};
  std::vector<double> highs{1, 2};
  std::vector<double> lows{1, 2};
  std::vector<double> closes{1, 2};
  std::vector<double> volumes{1, 2};
  std::vector<double> funding{0, 0};
  std::vector<std::uint8_t> funding_mask{0, 0};
  std::uint64_t n_symbols = 1;
};

TEST(MarketTape, RefusesBadDimensionsAndShapesInOrder) {
  struct Case {
    std::string name;
    TapeColumns columns;
    std::string message;
  };
  // Applies one edit to a default tape, so each case differs from a valid tape in just that way.
  const auto with = [](auto edit) {
    TapeColumns columns;
    edit(columns);
    return columns;
  };
  // The order is pinned: clearing timestamps and opens reports an empty tape, not a shape
  // mismatch. A maximum symbol count times two bars reports overflow before any shape is compared.
  // With two symbols, every two-cell column is short by half.
  const std::vector<Case> cases{
      {"no symbols", with([](TapeColumns& c) { c.n_symbols = 0; }), kMarketTapeEmpty},
      {"no bars before shapes", with([](TapeColumns& c) {
         c.timestamps.clear();
         c.opens.clear();
       }),
       kMarketTapeEmpty},
      {"overflow before shapes", with([](TapeColumns& c) { c.n_symbols = std::numeric_limits<std::uint64_t>::max(); }),
       kMarketDimensionsOverflow},
      {"opens short", with([](TapeColumns& c) { c.opens.pop_back(); }), kMarketInconsistentShapes},
      {"volumes long", with([](TapeColumns& c) { c.volumes.push_back(3); }), kMarketInconsistentShapes},
      {"funding short", with([](TapeColumns& c) { c.funding.pop_back(); }), kMarketInconsistentShapes},
      {"funding mask one short", with([](TapeColumns& c) { c.funding_mask.pop_back(); }), kMarketInconsistentShapes},
      {"two symbols need twice the cells", with([](TapeColumns& c) { c.n_symbols = 2; }), kMarketInconsistentShapes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TapeColumns t = c.columns;
    auto tape = new_full_market_tape(t.timestamps, t.opens, t.highs, t.lows, t.closes, t.volumes, t.funding,
                                     t.funding_mask, t.n_symbols);
    EXPECT_EQ(error_text(tape), c.message);
  }
}

// Cells are ordered bar by bar, then symbol: bar 0 gives 10 and 20, bar 1 gives 11 and 21.
TEST(MarketTape, KeepsColumnsBarMajor) {
  const auto market = market_of({{flat_bar(10), flat_bar(20)}, {flat_bar(11), flat_bar(21)}});
  ASSERT_NE(market, nullptr);
  EXPECT_EQ(market->n_bars, 2u);
  EXPECT_EQ(market->n_symbols, 2u);
  EXPECT_EQ(market->closes, (std::vector<double>{10, 20, 11, 21}));
}

// The defaults are valid: a window of bars 0 to 3 over the three-bar market, with one entry per
// symbol in each per-symbol list.
struct SessionArgs {
  std::uint64_t start_bar = 0;
  std::uint64_t end_bar = 3;
  std::vector<double> contract_sizes{1.0};
  std::vector<double> leverages{10.0};
  double initial_capital = 1000.0;
  double maintenance_ratio = 0.05;
  double slippage_rate = 0.001;
  std::vector<double> fee_rates{0.001};
};

std::expected<FullSession, domain::DomainError> build(const SessionArgs& a) {
  return new_full_session(one_symbol_market({100, 101, 102}), a.start_bar, a.end_bar, a.contract_sizes, a.leverages,
                          a.initial_capital, a.maintenance_ratio, a.slippage_rate, a.fee_rates, false);
}

// Each case breaks one parameter. The window needs `start < end <= n_bars`, and per-symbol lists
// must match the one symbol. Capital, contract size and leverage must be positive, and all values
// finite. A tiny negative slippage is a parameter error, while a non-finite slippage gets the
// separate cost-model message only when everything else is valid.
TEST(NewFullSession, RefusesInvalidParameters) {
  struct Case {
    std::string name;
    void (*edit)(SessionArgs&);
    std::string message;
  };
  const std::string invalid = kInvalidSessionParameters;
  const std::string cost = "execution cost model contains an invalid non-negative value";
  const std::vector<Case> cases{
      {"start equals end", [](SessionArgs& a) { a.start_bar = 3; }, invalid},
      {"end beyond market", [](SessionArgs& a) { a.end_bar = 4; }, invalid},
      {"contract sizes short", [](SessionArgs& a) { a.contract_sizes.clear(); }, invalid},
      {"leverages long", [](SessionArgs& a) { a.leverages.push_back(1); }, invalid},
      {"fee rates short", [](SessionArgs& a) { a.fee_rates.clear(); }, invalid},
      {"capital zero", [](SessionArgs& a) { a.initial_capital = 0; }, invalid},
      {"maintenance negative", [](SessionArgs& a) { a.maintenance_ratio = -0.1; }, invalid},
      {"slippage negative", [](SessionArgs& a) { a.slippage_rate = -1e-300; }, invalid},
      {"contract size zero", [](SessionArgs& a) { a.contract_sizes[0] = 0; }, invalid},
      {"leverage zero", [](SessionArgs& a) { a.leverages[0] = 0; }, invalid},
      {"fee negative", [](SessionArgs& a) { a.fee_rates[0] = -0.001; }, invalid},
      {"capital NaN", [](SessionArgs& a) { a.initial_capital = kNaN; }, invalid},
      {"capital infinite", [](SessionArgs& a) { a.initial_capital = kInf; }, invalid},
      {"maintenance NaN", [](SessionArgs& a) { a.maintenance_ratio = kNaN; }, invalid},
      {"maintenance infinite", [](SessionArgs& a) { a.maintenance_ratio = kInf; }, invalid},
      {"contract size NaN", [](SessionArgs& a) { a.contract_sizes[0] = kNaN; }, invalid},
      {"contract size infinite", [](SessionArgs& a) { a.contract_sizes[0] = kInf; }, invalid},
      {"leverage NaN", [](SessionArgs& a) { a.leverages[0] = kNaN; }, invalid},
      {"leverage infinite", [](SessionArgs& a) { a.leverages[0] = kInf; }, invalid},
      {"fee NaN", [](SessionArgs& a) { a.fee_rates[0] = kNaN; }, invalid},
      {"fee infinite", [](SessionArgs& a) { a.fee_rates[0] = kInf; }, invalid},
      {"parameters before cost model",
       [](SessionArgs& a) {
         a.slippage_rate = kInf;
         a.leverages[0] = 0;
       },
       invalid},
      {"slippage infinite", [](SessionArgs& a) { a.slippage_rate = kInf; }, cost},
      {"slippage NaN", [](SessionArgs& a) { a.slippage_rate = kNaN; }, cost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionArgs args;
    c.edit(args);
    EXPECT_EQ(error_text(build(args)), c.message);
  }
}

// Zero is accepted for maintenance, slippage and fee, and `end_bar` may equal the market's bar
// count. An empty error text means the build succeeded.
TEST(NewFullSession, AcceptsBoundaryParameters) {
  SessionArgs args;
  args.end_bar = 3;
  args.maintenance_ratio = 0;
  args.slippage_rate = 0;
  args.fee_rates[0] = 0;
  EXPECT_EQ(error_text(build(args)), "");
}

// With `start_bar` 1 and `end_bar` 3, the window holds two bars. A fresh session defaults to
// contract code 2, all four output bits, a million live orders at most and unlimited liquidity,
// and marks no liquidation with -1.
TEST(NewFullSession, StartsWithInitialState) {
  SessionArgs args;
  args.start_bar = 1;
  auto built = build(args);
  ASSERT_TRUE(built);
  const FullSession& s = *built;
  EXPECT_EQ(s.equity, 1000.0);
  EXPECT_EQ(s.positions, std::vector<double>{0.0});
  EXPECT_FALSE(s.last_bar.has_value());
  EXPECT_EQ(s.liquidation_bar, -1);
  EXPECT_EQ(s.event_contract_code, 2u);
  EXPECT_EQ(s.output_mask, 15);
  EXPECT_EQ(s.versions, SessionVersions{});
  EXPECT_EQ(s.arena.max_live_orders, 1000000u);
  EXPECT_EQ(s.liquidity.capacity, std::vector<double>{kInf});
  EXPECT_EQ(window_length(s), 2u);
}

// Reset clears orders, positions and step rows while keeping buffer capacity. Every version except
// the reservation version advances by one, and the work counters go back to zero apart from
// `session_reset_count`. After the reset, bar 0 can be stepped again.
TEST(ResetFullSession, RestoresAccountAndAdvancesVersions) {
  FullSession s = session_over(one_symbol_market({100, 110, 120}));
  // The market order for 2 fills, while the limit at 50 stays working, leaving one live order to
  // be cleared.
  step_ok(s, 0, {Command{.order_id = 1, .qty = 2}, Command{.order_type = kLimit, .order_id = 2, .price = 50}});
  step_ok(s, 1);
  ASSERT_EQ(s.positions[0], 2.0);
  ASSERT_EQ(s.arena.live_orders, 1u);
  const SessionVersions before = s.versions;
  // Captured so the test can show that reset keeps the allocation it empties.
  const std::size_t event_capacity = s.step_columns.events.kind.capacity();

  reset_full_session(s);

  EXPECT_EQ(s.positions[0], 0.0);
  EXPECT_EQ(s.equity, 10000.0);
  EXPECT_FALSE(s.last_bar.has_value());
  EXPECT_EQ(s.arena.live_orders, 0u);
  EXPECT_EQ(s.arena.next_order_sequence, 0u);
  EXPECT_FALSE(find_live_order(s.arena, 2).has_value());
  EXPECT_TRUE(s.step_columns.events.kind.empty());
  EXPECT_EQ(s.step_columns.events.kind.capacity(), event_capacity);
  EXPECT_FALSE(s.margin_cache.valid);
  EXPECT_FALSE(s.derived_account_cache.has_value());
  EXPECT_EQ(s.versions.reservation_version, before.reservation_version);
  for (auto [after_value, before_value] : {std::pair{s.versions.mark_version, before.mark_version},
                                           {s.versions.position_version, before.position_version},
                                           {s.versions.wallet_version, before.wallet_version},
                                           {s.versions.fee_version, before.fee_version},
                                           {s.versions.funding_version, before.funding_version},
                                           {s.versions.risk_version, before.risk_version},
                                           {s.versions.instrument_version, before.instrument_version}}) {
    EXPECT_EQ(after_value, before_value + 1);
  }
  EXPECT_EQ(s.session_reset_count, 1u);
  EXPECT_EQ(s.matching_scan_count, 0u);
  EXPECT_EQ(s.margin_recompute_count, 0u);
  EXPECT_EQ(s.arena.terminal_orders_removed, 0u);
  EXPECT_TRUE(step(s, 0));
}

// All three liquidation fields return to their unliquidated values, and equity returns to initial
// capital.
TEST(ResetFullSession, ClearsLiquidation) {
  FullSession s = session_over(one_symbol_market({100, 101}));
  enter_liquidated(s, 0, kLiquidationCloseAfterFills);
  reset_full_session(s);
  EXPECT_FALSE(s.liquidated);
  EXPECT_EQ(s.liquidation_bar, -1);
  EXPECT_EQ(s.liquidation_reason, 0u);
  EXPECT_EQ(s.equity, s.initial_capital);
}

// On success the clock moves to the start, so the bar before it is refused and the start bar
// steps. On refusal the clock stays where it was. In the mixed case the outside check wins over
// the pristine check.
TEST(StartFreshSessionAt, PositionsAPristineClockOrRefuses) {
  struct Case {
    std::string name;
    std::uint64_t stepped_bars;
    std::uint64_t start;
    std::string message;
    std::uint64_t next_bar;
  };
  const std::vector<Case> cases{
      {"start 0 changes nothing", 0, 0, "", 0},
      {"start 5 moves the clock", 0, 5, "", 5},
      {"last window bar", 0, 5, "", 5},
      {"start at window length is outside", 0, 6, kFreshStartOutside, 0},
      {"outside wins over not pristine", 1, 6, kFreshStartOutside, 1},
      {"after a flat step not pristine", 1, 2, kFreshStartNotPristine, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession s = session_over(one_symbol_market({100, 101, 102, 103, 104, 105}));
    for (std::uint64_t bar = 0; bar < c.stepped_bars; ++bar) {
      step_ok(s, bar);
    }
    EXPECT_EQ(error_text(start_fresh_session_at(s, c.start)), c.message);
    // The guard keeps `next_bar - 1` from wrapping around when the clock is at bar 0.
    if (c.next_bar > 0) {
      EXPECT_EQ(error_text(step(s, c.next_bar - 1)), kStepClock);
    }
    EXPECT_EQ(error_text(step(s, c.next_bar)), "");
  }
}

// Pristine requires no live orders and untouched equity. Either field set directly is enough to
// refuse the start.
TEST(StartFreshSessionAt, RefusesSessionWithWorkingOrdersOrMovedEquity) {
  FullSession with_order = session_over(one_symbol_market({100, 101, 102}));
  with_order.arena.live_orders = 1;
  EXPECT_EQ(error_text(start_fresh_session_at(with_order, 1)), kFreshStartNotPristine);
  FullSession moved = session_over(one_symbol_market({100, 101, 102}));
  moved.equity += 1.0;
  EXPECT_EQ(error_text(start_fresh_session_at(moved, 1)), kFreshStartNotPristine);
}

// Code 3 is the next-open contract. After the first step a change is refused without raising the
// risk version, and a reset makes the code settable again.
TEST(SetEventContractCode, ChangesOnlyBeforeTheFirstStep) {
  FullSession s = session_over(one_symbol_market({100, 101, 102}));
  EXPECT_EQ(error_text(set_event_contract_code(s, kEventContractNextOpen)), "");
  EXPECT_EQ(s.event_contract_code, 3u);
  EXPECT_EQ(s.versions.risk_version, 1u);
  step_ok(s, 0);
  EXPECT_EQ(error_text(set_event_contract_code(s, kEventContractNextBarClose)), kEventContractLocked);
  EXPECT_EQ(s.event_contract_code, 3u);
  EXPECT_EQ(s.versions.risk_version, 1u);
  reset_full_session(s);
  EXPECT_EQ(error_text(set_event_contract_code(s, kEventContractNextBarClose)), "");
  EXPECT_EQ(s.event_contract_code, 2u);
}

// The window starts at market bar 1, so window bar 0 reads the second tuple (close 3.5). Window
// bar 2 and symbol 1 are outside. A bad field with an out-of-range bar reports the range error, so
// bounds are checked before the field index.
TEST(MarketProjections, ReadWindowBarsOrRefuse) {
  auto built = new_full_session(one_symbol_bars({{1, 2, 0.5, 1.5, 10}, {3, 4, 2.5, 3.5, 30}, {5, 6, 4.5, 5.5, 50}}), 1,
                                3, {1.0}, {1.0}, 100.0, 0.0, 0.0, {0.0}, false);
  ASSERT_TRUE(built);
  const FullSession& s = *built;
  EXPECT_EQ(*project_close(s, 0, 0), 3.5);
  EXPECT_EQ(*project_close(s, 1, 0), 5.5);
  EXPECT_EQ(error_text(project_close(s, 2, 0)), kCloseProjectionOutside);
  EXPECT_EQ(error_text(project_close(s, 0, 1)), kCloseProjectionOutside);
  const std::vector<double> fields{3, 4, 2.5, 3.5, 30};
  for (std::uint8_t field = 0; field < 5; ++field) {
    SCOPED_TRACE(int(field));
    EXPECT_EQ(*project_market_field(s, field, 0, 0), fields[field]);
  }
  EXPECT_EQ(error_text(project_market_field(s, 5, 0, 0)), kMarketProjectionField);
  EXPECT_EQ(error_text(project_market_field(s, 5, 2, 0)), kMarketProjectionOutside);
  EXPECT_EQ(error_text(project_market_field(s, 0, 0, 1)), kMarketProjectionOutside);
}

// 40 limits rest below the market, and then bar 1 cancels one and replaces another. Shrinking with
// limit 0 trims each column to its last step's rows: 2 events, 39 still waiting, no fills. The
// candidate and replace lists are freed entirely.
TEST(ShrinkStepBuffers, KeepsLastRowsAndFreesCandidateLists) {
  FullSession s = session_over(one_symbol_market({100, 101}));
  std::vector<Command> orders;
  for (std::int64_t id = 0; id < 40; ++id) {
    orders.push_back(Command{.order_type = kLimit, .order_id = id, .price = 50});
  }
  step_ok(s, 0, orders);
  step_ok(s, 1,
          {Command{.action = kCancel, .target_id = 0},
           Command{.action = kReplace, .order_type = kLimit, .order_id = 100, .target_id = 1, .price = 50}});
  ASSERT_GT(s.step_columns.orders.order_id.capacity(), 39u);
  ASSERT_GT(s.matching_candidates.capacity(), 0u);
  ASSERT_GT(s.replace_ids.capacity(), 0u);

  shrink_step_buffers(s, 0);

  EXPECT_EQ(s.step_columns.events.kind.size(), 2u);
  EXPECT_EQ(s.step_columns.events.kind.capacity(), 2u);
  EXPECT_EQ(s.step_columns.orders.waiting.size(), 39u);
  EXPECT_EQ(s.step_columns.orders.waiting.capacity(), 39u);
  EXPECT_EQ(s.step_columns.fills.order_id.capacity(), 0u);
  EXPECT_EQ(s.matching_candidates.capacity(), 0u);
  EXPECT_EQ(s.lifecycle_candidates.capacity(), 0u);
  EXPECT_EQ(s.replace_ids.capacity(), 0u);
}

// The first call leaves status at 64 even though it exceeds 16. Once `fills.order_id` grows past
// the limit, both over-limit columns drop to exactly 16, and kind, already under the limit, keeps
// 8.
TEST(ShrinkStepColumns, LeavesColumnsWithinTheLimitAlone) {
  StepColumns columns;
  columns.events.kind.reserve(8);
  columns.events.status.reserve(64);
  shrink_step_columns(columns, 16);
  EXPECT_EQ(columns.events.status.capacity(), 64u);
  columns.fills.order_id.reserve(32);
  shrink_step_columns(columns, 16);
  EXPECT_EQ(columns.events.status.capacity(), 16u);
  EXPECT_EQ(columns.fills.order_id.capacity(), 16u);
  EXPECT_EQ(columns.events.kind.capacity(), 8u);
}

}  // namespace
}  // namespace corvane::engine
