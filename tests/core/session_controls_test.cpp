/*
 * Tests the session controls that change a full session's output mask and native event contract,
 * and the counters snapshot taken from a session. A rejected setter must leave the session's
 * fields and version counters exactly as they were. A successful contract change raises
 * `risk_version`. Once a step has run, the contract is locked until `reset_full_session`.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/session_controls.hpp"
#include "engine_fixtures.hpp"

namespace {

using namespace corvane::engine;
using namespace corvane::engine::testing;

// Only the low four bits may be set, so values 0 to 15 are accepted and 16 or 255 are refused.
TEST(SessionControls, OutputMaskAcceptsTheFourBitsAndRefusesMore) {
  struct Case {
    std::string name;
    std::uint8_t mask;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"nothing", 0, true},  {"positions", 1, true},   {"all four", 15, true},
      {"bit 16", 16, false}, {"all bits", 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession session = session_over(one_symbol_market({100.0, 101.0}));
    // 9 differs from every accepted mask in the cases, so a rejected call that wrote anything
    // would be visible.
    session.output_mask = 9;
    const auto set = set_session_output_mask(session, c.mask);
    EXPECT_EQ(set.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(session.output_mask, c.mask);
    } else {
      EXPECT_EQ(corvane::domain::domain_error_text(set.error()), kOutputMaskUnsupportedBits);
      EXPECT_EQ(session.output_mask, 9);
    }
  }
}

// The cases show the code is validated before the started state: an unsupported code after the
// start still reports itself as unsupported, and only a supported one reports the lock. A negative
// code is refused with its signed value in the message.
TEST(SessionControls, EventContractChecksTheCodeBeforeTheStart) {
  struct Case {
    std::string name;
    std::int64_t code;
    bool started;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"next open before the start", 3, false, ""},
      {"next bar close before the start", 2, false, ""},
      {"unsupported code before the start", 4, false, "unsupported native-event contract code 4"},
      {"negative code", -1, false, "unsupported native-event contract code -1"},
      {"unsupported code after the start", 4, true, "unsupported native-event contract code 4"},
      {"supported code after the start", 3, true, kEventContractLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSession session = session_over(one_symbol_market({100.0, 101.0}));
    if (c.started) step_ok(session, 0);
    const SessionVersions before = session.versions;
    const auto set = set_session_event_contract(session, c.code);
    if (c.error.empty()) {
      ASSERT_TRUE(set.has_value());
      // The code is passed as a signed 64-bit value but stored unsigned, so the expectation casts
      // it.
      EXPECT_EQ(session.event_contract_code, static_cast<std::uint64_t>(c.code));
      EXPECT_EQ(session.versions.risk_version, before.risk_version + 1);
    } else {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().text, c.error);
      EXPECT_EQ(session.event_contract_code, kEventContractNextBarClose);
      EXPECT_EQ(session.versions, before);
    }
  }
}

// Setting an unchanged code is not treated as a no-op; each call raises the risk version.
TEST(SessionControls, SettingTheSameContractAgainRaisesTheRiskVersionEachTime) {
  FullSession session = session_over(one_symbol_market({100.0}));
  ASSERT_TRUE(set_session_event_contract(session, 2).has_value());
  ASSERT_TRUE(set_session_event_contract(session, 2).has_value());
  EXPECT_EQ(session.versions.risk_version, 2u);
}

TEST(SessionControls, ResetAllowsTheContractToChangeAgain) {
  FullSession session = session_over(one_symbol_market({100.0, 101.0}));
  step_ok(session, 0);
  EXPECT_TRUE(session_started(session));
  reset_full_session(session);
  EXPECT_FALSE(session_started(session));
  EXPECT_TRUE(set_session_event_contract(session, 3).has_value());
}

// A fresh session counts nothing, and its versions equal a default `SessionVersions`.
TEST(SessionControls, CountersOfAFreshSessionAreZero) {
  const FullSession session = session_over(one_symbol_market({100.0}));
  const FullSessionCounters c = full_session_counters(session);
  EXPECT_EQ(c.order_arena_slots, 0u);
  EXPECT_EQ(c.order_arena_capacity, 0u);
  EXPECT_EQ(c.order_compactions, 0u);
  EXPECT_EQ(c.terminal_orders_removed, 0u);
  EXPECT_EQ(c.margin_recompute_count, 0u);
  EXPECT_EQ(c.session_reset_count, 0u);
  EXPECT_EQ(c.versions, SessionVersions{});
}

// The limit at 50 stays working below the 100 close, taking one arena slot and one external alias.
// Cancelling it frees the slot and counts one removed terminal order. The mark version rises by
// one per step.
TEST(SessionControls, CountersFollowAWorkingOrderAndItsCancellation) {
  FullSession session = session_over(one_symbol_market({100.0, 100.0, 100.0}));
  step_ok(session, 0, {Command{.order_type = kLimit, .order_id = 7, .price = 50.0}});
  FullSessionCounters c = full_session_counters(session);
  EXPECT_EQ(c.order_arena_slots, 1u);
  EXPECT_EQ(c.order_arena_capacity, 1u);
  EXPECT_EQ(c.active_external_alias_count, 1u);
  EXPECT_EQ(c.versions.mark_version, 1u);
  step_ok(session, 1, {Command{.action = kCancel, .target_id = 7}});
  c = full_session_counters(session);
  EXPECT_EQ(c.order_arena_slots, 0u);
  EXPECT_EQ(c.terminal_orders_removed, 1u);
  EXPECT_EQ(c.active_external_alias_count, 0u);
  EXPECT_EQ(c.versions.mark_version, 2u);
}

}  // namespace
