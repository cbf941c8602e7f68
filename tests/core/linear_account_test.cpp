/*
 * Exercises the linear account engine through its free functions: building a configuration,
 * committing fills with or without a reservation, previewing, marking, booking funding,
 * liquidating, checking invariants and taking digests. Most tests build a fresh account with
 * account_with, apply one or more calls and compare the returned code by name. Refused calls are
 * also checked against the state hash taken beforehand, so a refusal is shown to leave the account
 * untouched. Case tables pair inputs that break two rules at once, which pins the order in which
 * the engine checks them.
 */
#include "engine/account/linear_v1.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace corvane::engine::account;

// Bad input in refusal cases, and the default mark in fill_of, where it stands for "mark at the
// fill price".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fails the enclosing test through EXPECT_TRUE if the engine refuses the configuration; tests rely
// on the inputs being valid.
LinearAccount account_with(std::vector<double> contract_sizes, std::vector<double> leverages, double capital,
                           double maintenance_ratio, bool invariant_checks = true) {
  auto config = new_linear_account_config(std::move(contract_sizes), std::move(leverages), capital, maintenance_ratio);
  EXPECT_TRUE(config.has_value());
  // Accepted configurations start with invariant checks off (see ConfigurationRefusals), so this
  // override is what turns them on by default for every test.
  config->invariant_checks = invariant_checks;
  return new_linear_account(std::move(*config));
}

// One symbol, contract size 1, leverage 10, capital 1000, maintenance ratio 0.05.
LinearAccount one_symbol_account(bool invariant_checks = true) {
  return account_with({1}, {10}, 1000, 0.05, invariant_checks);
}

// Argument order matches the field order id, qty, price, fee, mark, symbol used by the designated
// initializer in the long-bookings test.
AccountFill fill_of(std::int64_t id, double qty, double price, double fee = 0.0, double mark = kNaN,
                    std::uint32_t symbol = 0) {
  // A NaN mark argument is replaced by the fill price, so fill_of(1, 2, 100) is marked at 100.
  return AccountFill{id, qty, price, fee, std::isnan(mark) ? price : mark, symbol};
}

// Commits with no reservation handle and flattens the result, so tests can compare a single
// AccountCode with accepted as the success value.
AccountCode commit_code(LinearAccount& account, const AccountFill& fill) {
  auto booked = commit_reservation(account, std::nullopt, fill);
  return booked ? AccountCode::accepted : booked.error();
}

// The pinned constants tie the hash and fingerprint of a fresh account to its configuration alone;
// the snapshot must repeat both digests and report cash and available equity equal to the capital
// of 1000.
TEST(LinearAccount, FreshAccountDigestsDependOnlyOnConfiguration) {
  const LinearAccount account = one_symbol_account();
  EXPECT_EQ(account_state_hash(account), 0x46f8e1eacb3e41daULL);
  const AccountFingerprint fingerprint = account_state_fingerprint(account);
  EXPECT_EQ(fingerprint.lane_a, 0xffeeab0c3f872704ULL);
  EXPECT_EQ(fingerprint.lane_b, 0x58d99fefc9f87eb1ULL);
  const LinearAccountSnapshot snapshot = snapshot_account(account);
  EXPECT_EQ(snapshot.state_hash, 0x46f8e1eacb3e41daULL);
  EXPECT_EQ(snapshot.account_fingerprint, fingerprint);
  EXPECT_EQ(snapshot.cash, 1000);
  EXPECT_EQ(snapshot.available_equity, 1000);
}

// Each case either builds a configuration or is refused with invalid_account_config.
TEST(LinearAccount, ConfigurationRefusals) {
  struct Case {
    const char* name;
    std::vector<double> contract_sizes;
    std::vector<double> leverages;
    double capital;
    double ratio;
    bool accepted;
  };
  // Negative zero passes where -1 capital fails, so the sign checks treat -0.0 as zero; empty or
  // mismatched vectors, a zero contract size, an infinite leverage and a NaN ratio are each
  // refused.
  const std::vector<Case> cases = {
      {"valid", {1, 2}, {10, 5}, 1000, 0.05, true},
      {"negative zero capital and ratio", {1}, {1}, -0.0, -0.0, true},
      {"no symbols", {}, {}, 1000, 0.05, false},
      {"leverage count differs", {1, 1}, {10}, 1000, 0.05, false},
      {"zero contract size", {0}, {10}, 1000, 0.05, false},
      {"infinite leverage", {1}, {kInf}, 1000, 0.05, false},
      {"negative capital", {1}, {10}, -1, 0.05, false},
      {"NaN maintenance ratio", {1}, {10}, 1000, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = new_linear_account_config(c.contract_sizes, c.leverages, c.capital, c.ratio);
    EXPECT_EQ(config.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(config.error(), AccountCode::invalid_account_config);
    }
    if (c.accepted) {
      EXPECT_FALSE(config->invariant_checks);
    }
  }
}

// Each refused case breaks two rules, and the expected code names the one checked first: terminal
// state, then symbol, quantity, price, mark and fee.
TEST(LinearAccount, FillRefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    AccountFill fill;
    bool terminal;
    AccountCode code;
  };
  // A quantity of 1e-12 is refused while 1.0000001e-12 is accepted, so the floor sits at 1e-12; a
  // fee as small as -1e-300 is refused, but -0.0 is accepted.
  const std::vector<Case> cases = {
      {"terminal state before a bad symbol", {1, kNaN, 100, 0, 100, 7}, true, AccountCode::terminal_liquidation},
      {"symbol before quantity", {1, kNaN, 100, 0, 100, 1}, false, AccountCode::invalid_symbol},
      {"quantity before price", {1, 1e-12, -1, 0, 100, 0}, false, AccountCode::invalid_quantity},
      {"infinite quantity", {1, kInf, 100, 0, 100, 0}, false, AccountCode::invalid_quantity},
      {"price before mark", {1, 1, 0, 0, kNaN, 0}, false, AccountCode::invalid_price},
      {"mark before fee", {1, 1, 100, -1, 0, 0}, false, AccountCode::invalid_mark},
      {"negative fee", {1, 1, 100, -1e-300, 100, 0}, false, AccountCode::invalid_fee},
      {"NaN fee", {1, 1, 100, kNaN, 100, 0}, false, AccountCode::invalid_fee},
      {"negative zero fee", {1, 1, 100, -0.0, 100, 0}, false, AccountCode::accepted},
      {"quantity just above the floor", {1, 1.0000001e-12, 100, 0, 100, 0}, false, AccountCode::accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearAccount account = one_symbol_account();
    // Sets the terminal state directly so the refusal is tested without running a liquidation
    // first.
    if (c.terminal) account.liquidation_state = LiquidationState::liquidated;
    const std::uint64_t hash_before = account_state_hash(account);
    const AccountCode code = commit_code(account, c.fill);
    // Comparing names rather than enum values makes a failure print readable codes.
    EXPECT_EQ(account_code_name(code), account_code_name(c.code));
    if (c.code != AccountCode::accepted) {
      EXPECT_EQ(account_state_hash(account), hash_before);
    }
  }
}

// Same ordering test for funding: symbol, then rate, then duplicate id, then whether the symbol
// has a mark. An infinite rate is reported as invalid_fee.
TEST(LinearAccount, FundingRefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    FundingEvent event;
    bool marked;
    AccountCode code;
  };
  // The account has booked funding id 7 on a marked symbol 0 before each case.
  const std::vector<Case> cases = {
      {"symbol before rate", {8, kNaN, 2}, true, AccountCode::invalid_symbol},
      {"rate before duplicate id", {7, kInf, 0}, true, AccountCode::invalid_fee},
      {"duplicate id before mark", {7, 0.001, 1}, false, AccountCode::duplicate_funding_event},
      {"symbol never marked", {8, 0.001, 1}, false, AccountCode::invalid_mark},
      {"booked", {8, 0.001, 1}, true, AccountCode::accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two symbols marked at 100 and 50, with funding id 7 booked on symbol 0, so id 7 is a
    // duplicate in every case.
    LinearAccount account = account_with({1, 1}, {10, 10}, 1000, 0.05);
    const std::vector<double> marks{100, 50};
    ASSERT_TRUE(mark_account(account, marks).has_value());
    ASSERT_TRUE(apply_funding_event(account, {7, 0.001, 0}).has_value());
    // Zeroing the mark makes symbol 1 count as never marked, which the funding call must refuse
    // with invalid_mark.
    if (!c.marked) account.positions.mark[1] = 0.0;
    const std::uint64_t hash_before = account_state_hash(account);
    auto booked = apply_funding_event(account, c.event);
    EXPECT_EQ(booked.has_value(), c.code == AccountCode::accepted);
    if (!booked) {
      EXPECT_EQ(account_code_name(booked.error()), account_code_name(c.code));
      EXPECT_EQ(account_state_hash(account), hash_before);
    }
  }
}

// A short of 2 marked at 100 has notional 200; a rate of 0.01 gives a payment of -2, meaning the
// account receives 2, so cash goes from 1000 to 1002 and total funding records -2.
TEST(LinearAccount, FundingChargesLongsAndPaysShorts) {
  LinearAccount account = one_symbol_account();
  ASSERT_TRUE(mark_account(account, std::vector<double>{100}).has_value());
  ASSERT_EQ(commit_code(account, fill_of(1, -2, 100)), AccountCode::accepted);
  auto booked = apply_funding_event(account, {3, 0.01, 0});
  ASSERT_TRUE(booked.has_value());
  EXPECT_DOUBLE_EQ(booked->payment, -2.0);
  EXPECT_DOUBLE_EQ(account.cash, 1002.0);
  EXPECT_DOUBLE_EQ(account.total_funding, -2.0);
  EXPECT_EQ(account.state_version, 3u);  // mark, fill, funding
  EXPECT_EQ(booked->before.cash, 1000.0);
  EXPECT_EQ(booked->after.cash, 1002.0);
}

// Long 2 at 100, then sell 3 at 110: closing the 2 realises (110 - 100) * 2 = 20, and the extra 1
// opens a short entered at 110. The two fees of 0.5 leave realised PnL at 20 but come out of cash,
// giving 1019.
TEST(LinearAccount, ReduceThenFlipRealisesPnlWithoutFees) {
  LinearAccount account = one_symbol_account();
  ASSERT_EQ(commit_code(account, fill_of(1, 2, 100, 0.5)), AccountCode::accepted);
  auto booked = commit_reservation(account, std::nullopt, fill_of(2, -3, 110, 0.5));
  ASSERT_TRUE(booked.has_value());
  EXPECT_DOUBLE_EQ(booked->realized_pnl, 20.0);
  EXPECT_DOUBLE_EQ(account.positions.qty[0], -1.0);
  EXPECT_DOUBLE_EQ(account.positions.avg_entry[0], 110.0);
  EXPECT_EQ(account.positions.open.dense, std::vector<std::uint32_t>{0});
  EXPECT_DOUBLE_EQ(account.cash, 1000.0 + 20.0 - 1.0);
  EXPECT_DOUBLE_EQ(account.total_realized_pnl, 20.0);
  EXPECT_DOUBLE_EQ(account.total_fees, 1.0);
  EXPECT_EQ(account.fill_ledger_qty[0], -1.0);
}

// Symbol 0 is closed exactly while symbol 1 stays open. The open set keeps a dense list and a
// per-symbol index, and after the removal symbol 1 sits in slot 0 with its index updated to match.
TEST(LinearAccount, ClosingExactlyLeavesAFlatPositionOutOfTheOpenSet) {
  LinearAccount account = account_with({1, 1}, {10, 10}, 1000, 0.05);
  ASSERT_EQ(commit_code(account, fill_of(1, 2, 100, 0, 100, 0)), AccountCode::accepted);
  ASSERT_EQ(commit_code(account, fill_of(2, 1, 50, 0, 50, 1)), AccountCode::accepted);
  ASSERT_EQ(commit_code(account, fill_of(3, -2, 105, 0, 105, 0)), AccountCode::accepted);
  EXPECT_EQ(account.positions.qty[0], 0.0);
  EXPECT_EQ(account.positions.avg_entry[0], 0.0);
  EXPECT_EQ(account.positions.open.dense, std::vector<std::uint32_t>{1});
  EXPECT_EQ(account.positions.open.index[1], 0u);
}

// In double, 0.1 + 0.2 is 0.30000000000000004, so selling 0.3 leaves a residue near 5.6e-17. With
// checks on, the commit is refused with the hash and version unchanged. With checks off it is
// booked: the quantity reads 0 but keeps an entry price near 100, which check_account_invariants
// then reports.
TEST(LinearAccount, TinyResidueFailsTheInvariantsOnlyWhenChecked) {
  for (const bool checks : {true, false}) {
    SCOPED_TRACE(checks ? "checks on" : "checks off");
    LinearAccount account = one_symbol_account(checks);
    ASSERT_EQ(commit_code(account, fill_of(1, 0.1, 100)), AccountCode::accepted);
    ASSERT_EQ(commit_code(account, fill_of(2, 0.2, 100)), AccountCode::accepted);
    const std::uint64_t hash_before = account_state_hash(account);
    const std::uint64_t version_before = account.state_version;
    const AccountCode code = commit_code(account, fill_of(3, -0.3, 100));
    if (checks) {
      EXPECT_EQ(code, AccountCode::invariant_violation);
      EXPECT_EQ(account_state_hash(account), hash_before);
      EXPECT_EQ(account.state_version, version_before);
    } else {
      EXPECT_EQ(code, AccountCode::accepted);
      EXPECT_EQ(account.positions.qty[0], 0.0);
      EXPECT_NEAR(account.positions.avg_entry[0], 100.0, 1e-9);
      EXPECT_EQ(check_account_invariants(account), AccountCode::invariant_violation);
    }
  }
}

// Boundaries of the post-cost margin test: available equity down to -1e-12 is accepted and
// anything lower is refused, while maintenance equal to equity is accepted and maintenance above
// it is refused.
TEST(LinearAccount, PostCostMarginBoundaries) {
  struct Case {
    const char* name;
    double capital;
    double leverage;
    double ratio;
    AccountFill fill;
    AccountCode code;
  };
  // A notional of 1e-300 over leverage 1e10 leaves an initial margin that vanishes beside the fee, so the
  // available equity after the fill is exactly minus the fee.
  const std::vector<Case> cases = {
      {"available equity exactly -1e-12", 0, 1e10, 0, {1, 1, 1e-300, 1e-12, 1e-300, 0}, AccountCode::accepted},
      {"available equity below -1e-12",
       0,
       1e10,
       0,
       {1, 1, 1e-300, 1.0000001e-12, 1e-300, 0},
       AccountCode::post_cost_margin},
      {"maintenance equal to equity", 100, 1e9, 1, {1, 1, 100, 0, 100, 0}, AccountCode::accepted},
      {"maintenance above equity", 100, 1e9, 2, {1, 1, 100, 0, 100, 0}, AccountCode::post_cost_margin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearAccount account = account_with({1}, {c.leverage}, c.capital, c.ratio);
    const std::uint64_t hash_before = account_state_hash(account);
    EXPECT_EQ(account_code_name(commit_code(account, c.fill)), account_code_name(c.code));
    if (c.code != AccountCode::accepted) {
      EXPECT_EQ(account_state_hash(account), hash_before);
    }
  }
}

// A long of 2 at 100 with leverage 10 needs margin 200 / 10 = 20, and with the fee of 1 the
// reserved amount is 21. The reservation id is the fill id, and the account's fingerprint and
// position are unchanged by the preview.
TEST(LinearAccount, PreviewReportsReservedAmountAndLeavesTheAccountAlone) {
  LinearAccount account = one_symbol_account();
  const AccountFingerprint fingerprint = account_state_fingerprint(account);
  auto preview = preview_fill(account, fill_of(9, 2, 100, 1));
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->account_fingerprint, fingerprint);
  EXPECT_EQ(preview->reservation_id, 9);
  EXPECT_DOUBLE_EQ(preview->reserved_amount, 21.0);  // margin 20 and fee 1
  EXPECT_DOUBLE_EQ(preview->after.qty[0], 2.0);
  EXPECT_EQ(account_state_fingerprint(account), fingerprint);
  EXPECT_EQ(account.positions.qty[0], 0.0);
}

// Each case presents a handle and a fill against one stored reservation, id 5 for amount 10; only
// a handle and fill matching it exactly is accepted.
TEST(LinearAccount, ReservationCommitChecksEveryField) {
  const AccountFill reserved_fill = fill_of(5, 1, 100);
  const auto account_holding = [&] {
    LinearAccount account = one_symbol_account();
    // Plants the reservation directly so the test controls every field of the entry and the
    // running reserved and opened totals.
    account.reservations[5] = ReservationEntry{5, 5, 10.0, 0, reserved_fill};
    account.reserved = 10.0;
    account.reservations_opened = 10.0;
    // Brings the derived totals in line with the planted reservation fields before any commit is
    // tried.
    recompute_account_totals(account);
    return account;
  };
  struct Case {
    const char* name;
    Reservation handle;
    AccountFill fill;
    std::function<void(LinearAccount&)> before;
    AccountCode code;
  };
  AccountFill other_price = reserved_fill;
  other_price.price = 101;
  // A marking between reserving and committing turns an otherwise matching handle into a mismatch.
  // A successful commit empties the map, clears the reserved amount and moves 10 into the
  // committed total.
  const std::vector<Case> cases = {
      {"unknown id", {6, 5, 10.0, 0}, reserved_fill, nullptr, AccountCode::unknown_reservation},
      {"amount differs", {5, 5, 10.5, 0}, reserved_fill, nullptr, AccountCode::reservation_mismatch},
      {"fill differs", {5, 5, 10.0, 0}, other_price, nullptr, AccountCode::reservation_mismatch},
      {"stale after a marking",
       {5, 5, 10.0, 0},
       reserved_fill,
       [](LinearAccount& a) { (void)mark_account(a, std::vector<double>{100}); },
       AccountCode::reservation_mismatch},
      {"matching", {5, 5, 10.0, 0}, reserved_fill, nullptr, AccountCode::accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearAccount account = account_holding();
    if (c.before) c.before(account);
    auto booked = commit_reservation(account, c.handle, c.fill);
    EXPECT_EQ(account_code_name(booked ? AccountCode::accepted : booked.error()), account_code_name(c.code));
    if (booked) {
      EXPECT_TRUE(account.reservations.empty());
      EXPECT_EQ(account.reserved, 0.0);
      EXPECT_EQ(account.reservations_committed, 10.0);
      EXPECT_EQ(account.state_version, 1u);
      ASSERT_TRUE(booked->reservation.has_value());
      EXPECT_EQ(booked->reservation->reservation_id, 5);
    } else {
      EXPECT_EQ(account.reservations.size(), 1u);
    }
  }
}

// Moves cash and the totals derived from it together, so only the cash reconciliation can fail.
void shift_cash(LinearAccount& account, double amount) {
  account.cash += amount;
  account.equity += amount;
  account.available_equity += amount;
}

// Each case changes one quantity and states whether check_account_invariants still holds. Cash may
// drift by 0.9e-9 but not 2e-9 at this scale, while at capital 1e9 a drift of 5e-4 passes and 2e-3
// fails, so the tolerance grows with the amounts.
TEST(LinearAccount, InvariantToleranceCases) {
  struct Case {
    const char* name;
    std::function<void(LinearAccount&)> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"untouched", [](LinearAccount&) {}, true},
      {"cash off by 0.9e-9", [](LinearAccount& a) { shift_cash(a, 0.9e-9); }, true},
      {"cash off by 2e-9", [](LinearAccount& a) { shift_cash(a, 2e-9); }, false},
      {"relative tolerance on large amounts",
       [](LinearAccount& a) {
         // Capital is raised together with cash, so the reconciliation sees only the 5e-4 offset
         // rather than a gap of 1e9.
         a.config.initial_capital = 1e9;
         a.cash = 1e9 + 5e-4;
         a.equity = a.cash;
         a.available_equity = a.cash;
       },
       true},
      {"beyond the relative tolerance",
       [](LinearAccount& a) {
         a.config.initial_capital = 1e9;
         a.cash = 1e9 + 2e-3;
         a.equity = a.cash;
         a.available_equity = a.cash;
       },
       false},
      {"NaN equity", [](LinearAccount& a) { a.equity = kNaN; }, false},
      {"realised total drifts", [](LinearAccount& a) { a.positions.realized_pnl[0] = 1e-6; }, false},
      {"initial margin drifts", [](LinearAccount& a) { a.initial_margin += 1e-6; }, false},
      {"reserved slightly negative within tolerance",
       [](LinearAccount& a) {
         a.reserved = -1e-12;
         // Available equity is shifted by the same amount so that only the slightly negative
         // reserved value is under test.
         a.available_equity += 1e-12;
       },
       true},
      {"reserved NaN", [](LinearAccount& a) { a.reserved = kNaN; }, false},
      {"position differs from the fill ledger", [](LinearAccount& a) { a.fill_ledger_qty[0] += 1e-6; }, false},
      {"flat position with an entry price", [](LinearAccount& a) { a.positions.avg_entry[0] = 2e-12; }, false},
      {"flat position with a negligible entry price", [](LinearAccount& a) { a.positions.avg_entry[0] = 1e-12; }, true},
      {"open position without an entry price",
       [](LinearAccount& a) {
         a.positions.qty[0] = 1;
         // The ledger is kept equal to the position so that only the missing entry price breaks
         // the invariants.
         a.fill_ledger_qty[0] = 1;
         a.positions.avg_entry[0] = 0;
       },
       false},
      {"terminal state with an open symbol",
       [](LinearAccount& a) {
         a.liquidation_state = LiquidationState::liquidated;
         // Putting symbol 0 back in the open set contradicts the terminal state even though its
         // quantity is still zero.
         insert_open_symbol(a.positions.open, 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearAccount account = one_symbol_account();
    c.change(account);
    EXPECT_EQ(check_account_invariants(account) == AccountCode::accepted, c.holds);
  }
}

TEST(LinearAccount, LongSoundBookingsStayWithinToleranceButAPlantedErrorIsCaught) {
  // Cash near 1e6 rounds on each of these bookings; the drift of 200,000 of them passes the tolerance
  // of the final values alone.
  LinearAccount account = account_with({1}, {10}, 1e6, 0.05);
  // Even fills buy 1 and odd fills sell 1, so the position ends flat after paying 200,000 fees of
  // 0.01.
  for (std::int64_t i = 0; i < 200'000; ++i) {
    const AccountFill fill{
        .fill_id = i, .qty = i % 2 == 0 ? 1.0 : -1.0, .price = 100, .fee = 0.01, .mark = 100, .symbol = 0};
    auto booked = apply_account_fill(account, fill, std::nullopt);
    ASSERT_TRUE(booked.has_value()) << "fill " << i << ": " << account_code_name(booked.error());
  }
  EXPECT_EQ(check_account_invariants(account), AccountCode::accepted);
  // Each plant is the size of error the check must catch even after the long run of sound rounding
  // above.
  for (const auto& [name, plant] : std::vector<std::pair<const char*, void (*)(LinearAccount&)>>{
           {"cash off by a thousandth", [](LinearAccount& a) { a.cash += 1e-3; }},
           {"fees off by a thousandth", [](LinearAccount& a) { a.total_fees += 1e-3; }},
           {"ledger off by a millionth", [](LinearAccount& a) { a.fill_ledger_qty[0] += 1e-6; }},
       }) {
    SCOPED_TRACE(name);
    // A copy, so each plant starts from the same booked state.
    LinearAccount planted = account;
    plant(planted);
    EXPECT_EQ(check_account_invariants(planted), AccountCode::invariant_violation);
  }
}

// The count of marks must equal the count of symbols, and each mark must be finite and non-zero. A
// refusal leaves the stored marks at zero and the state version at 0.
TEST(LinearAccount, MarkingRefusesBadMarksBeforeAnyChange) {
  struct Case {
    const char* name;
    std::vector<double> marks;
  };
  const std::vector<Case> cases = {
      {"too few", {100}},  {"too many", {100, 50, 1}}, {"zero", {100, 0}},
      {"NaN", {kNaN, 50}}, {"infinite", {100, kInf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearAccount account = account_with({1, 1}, {10, 10}, 1000, 0.05);
    auto marked = mark_account(account, c.marks);
    ASSERT_FALSE(marked.has_value());
    EXPECT_EQ(marked.error(), AccountCode::invalid_mark);
    EXPECT_EQ(account.positions.mark, (std::vector<double>{0, 0}));
    EXPECT_EQ(account.state_version, 0u);
  }
}

// Four contracts bought at 100 with capital 100, leverage 5, maintenance ratio 0.1, then marked at `mark`.
LinearAccount leveraged_long_marked_at(double mark) {
  LinearAccount account = account_with({1}, {5}, 100, 0.1);
  EXPECT_EQ(commit_code(account, fill_of(1, 4, 100)), AccountCode::accepted);
  EXPECT_TRUE(mark_account(account, std::vector<double>{mark}).has_value());
  return account;
}

// At mark 80, equity is 100 + (80 - 100) * 4 = 20, which gives liquidated; at 70 it is -20, which
// gives liquidated_deficit. Either way one fill with id -1 sells all 4 at the mark while the
// account is in the in_progress state.
TEST(LinearAccount, LiquidationClosesEveryPositionAtItsMark) {
  struct Case {
    const char* name;
    double mark;
    LiquidationState state;
  };
  const std::vector<Case> cases = {
      {"equity stays positive", 80, LiquidationState::liquidated},
      {"equity turns negative", 70, LiquidationState::liquidated_deficit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearAccount account = leveraged_long_marked_at(c.mark);
    const std::uint64_t version = account.state_version;
    auto outcome = liquidate_account(account, 0.0);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    const LiquidationOutcome& liquidation = **outcome;
    EXPECT_EQ(liquidation.previous_state, LiquidationState::none);
    EXPECT_EQ(liquidation.new_state, c.state);
    ASSERT_EQ(liquidation.fills.size(), 1u);
    EXPECT_EQ(liquidation.fills[0].fill_id, -1);
    EXPECT_EQ(liquidation.fills[0].qty, -4.0);
    EXPECT_EQ(liquidation.fills[0].price, c.mark);
    EXPECT_EQ(liquidation.fills[0].after.liquidation_state, LiquidationState::in_progress);
    EXPECT_EQ(liquidation.after.liquidation_state, c.state);
    EXPECT_EQ(account.liquidation_state, c.state);
    EXPECT_EQ(account.positions.qty[0], 0.0);
    // The whole liquidation, fill included, advances the state version once.
    EXPECT_EQ(account.state_version, version + 1);

    // Terminal: fills are refused, marks and funding are still booked, no second liquidation runs.
    EXPECT_EQ(commit_code(account, fill_of(2, 1, c.mark)), AccountCode::terminal_liquidation);
    EXPECT_TRUE(mark_account(account, std::vector<double>{c.mark}).has_value());
    EXPECT_TRUE(apply_funding_event(account, {1, 0.001, 0}).has_value());
    // A second call succeeds but carries no outcome, showing that no liquidation ran.
    auto again = liquidate_account(account, 0.0);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

// A fee rate of 0.01 on the liquidation notional 4 * 80 = 320 charges 3.2, and cash loses the
// realised 80 as well, leaving 16.8.
TEST(LinearAccount, LiquidationChargesItsFeeRate) {
  LinearAccount account = leveraged_long_marked_at(80);
  auto outcome = liquidate_account(account, 0.01);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_DOUBLE_EQ((**outcome).fills[0].fee, 3.2);
  EXPECT_DOUBLE_EQ(account.cash, 100.0 - 80.0 - 3.2);
}

// NaN and negative fee rates are refused with invalid_fee, while -0.0 is accepted. A maintenance
// ratio of 0 leaves nothing to breach, so even an equity of -260 triggers no liquidation.
TEST(LinearAccount, LiquidationTriggerAndFeeRateChecks) {
  struct Case {
    const char* name;
    double maintenance_ratio;
    double fee_rate;
    bool refused;
    bool triggered;
  };
  const std::vector<Case> cases = {
      {"NaN fee rate", 0.1, kNaN, true, false},
      {"negative fee rate", 0.1, -0.5, true, false},
      {"negative zero fee rate", 0.1, -0.0, false, true},
      {"no maintenance margin", 0.0, 0.0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearAccount account = account_with({1}, {5}, 100, c.maintenance_ratio);
    ASSERT_EQ(commit_code(account, fill_of(1, 4, 100)), AccountCode::accepted);
    // Equity is 100 + (10 - 100) * 4 = -260.
    ASSERT_TRUE(mark_account(account, std::vector<double>{10}).has_value());  // equity deeply negative
    auto outcome = liquidate_account(account, c.fee_rate);
    EXPECT_EQ(!outcome.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(outcome.error(), AccountCode::invalid_fee);
    }
    if (outcome) {
      EXPECT_EQ(outcome->has_value(), c.triggered);
    }
  }
}

// The state hash rounds money to a tick of 1e-6, with halves rounding away from zero and signed
// zeros merged, while the fingerprint separates any change in bits. So 4.9999e-7 hashes like 0,
// 5e-7 like 1e-6, and NaNs with different payloads differ in both digests.
TEST(LinearAccount, StateHashRoundsWhileFingerprintKeepsExactBits) {
  struct Case {
    const char* name;
    std::function<void(LinearAccount&)> left;
    std::function<void(LinearAccount&)> right;
    bool same_hash;
    bool same_fingerprint;
  };
  const std::vector<Case> cases = {
      {"signed zero", [](LinearAccount& a) { a.total_fees = 0.0; }, [](LinearAccount& a) { a.total_fees = -0.0; }, true,
       false},
      {"below half a money tick", [](LinearAccount& a) { a.total_fees = 0.0; },
       [](LinearAccount& a) { a.total_fees = 4.9999e-7; }, true, false},
      {"half a money tick rounds away from zero", [](LinearAccount& a) { a.total_fees = 1e-6; },
       [](LinearAccount& a) { a.total_fees = 5e-7; }, true, false},
      {"funding ids in either booking order",
       [](LinearAccount& a) {
         (void)mark_account(a, std::vector<double>{100});
         (void)apply_funding_event(a, {5, 0.001, 0});
         (void)apply_funding_event(a, {-1, 0.001, 0});
       },
       [](LinearAccount& a) {
         (void)mark_account(a, std::vector<double>{100});
         (void)apply_funding_event(a, {-1, 0.001, 0});
         (void)apply_funding_event(a, {5, 0.001, 0});
         // The id -1 is stored as all ones in an unsigned integer, so it sorts after 5 whatever
         // the booking order, and both digests agree.
         EXPECT_EQ(a.funding_ids, (std::vector<std::uint64_t>{5, ~std::uint64_t{0}}));
       },
       true, true},
      {"NaN marks with different payloads", [](LinearAccount& a) { a.positions.mark[0] = std::nan("1"); },
       [](LinearAccount& a) { a.positions.mark[0] = std::nan("2"); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearAccount left = one_symbol_account();
    LinearAccount right = one_symbol_account();
    c.left(left);
    c.right(right);
    EXPECT_EQ(account_state_hash(left) == account_state_hash(right), c.same_hash);
    EXPECT_EQ(account_state_fingerprint(left) == account_state_fingerprint(right), c.same_fingerprint);
  }
}

// After each booking, a copy with its cached fold dropped must give the same digests. The last
// expectation pins when a fold remains: it does when the final id sorts after every earlier one,
// and not when it lands inside the list.
TEST(LinearAccount, DigestsAgreeWithReadingEveryFundingId) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    bool folded_at_end;
  };
  const std::vector<Case> cases = {
      {"ascending", {1, 2, 3, 40, 500}, true},
      {"descending", {9, 7, 5, 3}, false},
      {"inside then appended", {10, 20, 15, 30, 40}, true},
      {"negative ids sort last", {3, -1, 4, -2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearAccount account = one_symbol_account();
    ASSERT_TRUE(mark_account(account, std::vector<double>{100}).has_value());
    for (const std::int64_t id : c.ids) {
      ASSERT_TRUE(apply_funding_event(account, {id, 0.001, 0}).has_value());
      LinearAccount reread = account;
      // Dropping the fold makes the digests read the funding ids directly.
      reread.funding_ids_fold.reset();
      EXPECT_EQ(account_state_hash(account), account_state_hash(reread));
      EXPECT_EQ(account_state_fingerprint(account), account_state_fingerprint(reread));
    }
    EXPECT_EQ(account.funding_ids_fold != nullptr, c.folded_at_end);
  }
}

// Pins a few entries of the code-name table in upper snake case, the form the other tests compare.
TEST(LinearAccount, CodeNamesFollowTheTable) {
  EXPECT_EQ(account_code_name(AccountCode::accepted), "ACCEPTED");
  EXPECT_EQ(account_code_name(AccountCode::invalid_mark), "INVALID_MARK");
  EXPECT_EQ(account_code_name(AccountCode::stale_preview), "STALE_PREVIEW");
  EXPECT_EQ(account_code_name(AccountCode::invariant_violation), "INVARIANT_VIOLATION");
}

}  // namespace
