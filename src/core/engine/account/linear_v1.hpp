#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "domain/error.hpp"
#include "engine/account/positions.hpp"

namespace corvane::engine::account {

// Why the account refused an input. The names are the texts the fill replay reports.
enum class AccountCode : std::uint32_t {
  accepted = 0,
  invalid_account_config = 1,
  invalid_symbol = 2,
  invalid_quantity = 3,
  invalid_price = 4,
  invalid_fee = 5,
  invalid_mark = 6,
  post_cost_margin = 7,
  terminal_liquidation = 8,
  stale_preview = 9,
  unknown_reservation = 10,
  reservation_mismatch = 11,
  duplicate_funding_event = 12,
  invariant_violation = 13,
};

// The name of `code` ("INVALID_MARK" for 6), as an owned string and as a static text.
std::string account_code_name(AccountCode code);
const char* account_code_text(AccountCode code);
// A refusal code reported to a caller: a value error whose text is the code's name.
domain::Error account_code_error(AccountCode code);

enum class LiquidationState : std::uint32_t {
  none = 0,
  in_progress = 3,
  residual = 4,
  liquidated = 5,
  liquidated_deficit = 6,
};

struct LinearAccountConfig {
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  double initial_capital;
  double maintenance_ratio;
  bool invariant_checks;
};

struct AccountFill {
  std::int64_t fill_id;
  double qty;
  double price;
  double fee;
  double mark;
  std::uint32_t symbol;
};

struct FundingEvent {
  std::int64_t funding_id;
  double rate;
  std::uint32_t symbol;
};

// A commit handle for a reserved fill.
struct Reservation {
  std::int64_t reservation_id;
  std::int64_t fill_id;
  double amount;
  std::uint64_t state_version;
};

struct ReservationEntry {
  std::int64_t reservation_id;
  std::int64_t fill_id;
  double amount;
  std::uint64_t state_version;
  AccountFill fill;
};

// Two 64-bit FNV-1a lanes over the exact bits of an account's state.
struct AccountFingerprint {
  std::uint64_t lane_a;
  std::uint64_t lane_b;
  friend bool operator==(const AccountFingerprint&, const AccountFingerprint&) = default;
};

// The FNV-1a fold over the bytes of the booked funding ids, precomputed for every starting low byte. FNV-1a's
// XOR touches only the low byte of a lane, and the low byte of a product depends only on the low bytes of
// its factors, so the fold of any lane value x is multiplier x (x - r) + from_low_byte[r] with r the low byte
// of x. Digests use it to pass over the id list in constant time instead of reading every id again.
struct FundingIdsFold {
  std::uint64_t multiplier;
  std::array<std::uint64_t, 256> from_low_byte;
  std::size_t ids_folded;  // the fold covers the first ids_folded ids of the sorted list
};

struct LinearAccount {
  PositionBook positions;
  std::vector<double> fill_ledger_qty;
  LinearAccountConfig config;
  double cash;
  double total_realized_pnl;
  double total_fees;
  double total_funding;
  double initial_margin;
  double maintenance_margin;
  double reserved;
  double equity;
  double available_equity;
  // Ids as unsigned 64-bit values, kept sorted ascending (a negative id sorts after every other).
  std::vector<std::uint64_t> funding_ids;
  // Kept by apply_funding_event while ids arrive in ascending order; absent or stale, the digests read the
  // ids one by one.
  std::shared_ptr<const FundingIdsFold> funding_ids_fold;
  // Keyed by the reservation id as an unsigned 64-bit value.
  std::map<std::uint64_t, ReservationEntry> reservations;
  double reservations_opened;
  double reservations_committed;
  double reservations_released;
  std::uint64_t state_version;
  LiquidationState liquidation_state;
  // Bounds on the rounding the running sums have gathered: each booking adds the magnitudes of the
  // money totals (and of the filled symbol's quantities) it leaves behind, since every addition may be
  // off by half a unit in the last place of its result. The invariant checks widen their tolerance by
  // these, so a long sound replay never reads as a violation. Not part of any digest.
  double money_rounding = 0.0;
  double quantity_rounding = 0.0;
};

struct LinearAccountSnapshot {
  std::vector<double> qty;
  std::vector<double> avg_entry;
  std::vector<double> mark;
  double cash;
  double total_realized_pnl;
  double total_fees;
  double total_funding;
  double initial_margin;
  double maintenance_margin;
  double reserved;
  double equity;
  double available_equity;
  std::uint64_t state_hash;
  AccountFingerprint account_fingerprint;
  LiquidationState liquidation_state;
};

struct MarkResult {
  double equity;
  double initial_margin;
  double maintenance_margin;
  double reserved;
  double available_equity;
};

struct FundingBooking {
  std::int64_t funding_id;
  double rate;
  double payment;  // taken from cash; negative means received
  LinearAccountSnapshot before;
  LinearAccountSnapshot after;
  std::uint32_t symbol;
};

struct FillBooking {
  std::optional<Reservation> reservation;
  LinearAccountSnapshot before;
  LinearAccountSnapshot after;
  std::int64_t fill_id;
  double qty;
  double price;
  double fee;
  double realized_pnl;
  std::uint32_t symbol;
};

struct FillPreview {
  AccountFingerprint account_fingerprint;
  AccountFill fill;
  std::int64_t reservation_id;
  std::uint64_t state_version;
  double reserved_amount;
  LinearAccountSnapshot after;
};

struct LiquidationOutcome {
  std::vector<FillBooking> fills;  // one per closed symbol, ascending symbol
  LinearAccountSnapshot before;
  LinearAccountSnapshot after;
  LiquidationState previous_state;
  LiquidationState new_state;
};

std::expected<LinearAccountConfig, AccountCode> new_linear_account_config(std::vector<double> contract_sizes,
                                                                          std::vector<double> leverages,
                                                                          double initial_capital,
                                                                          double maintenance_ratio);

LinearAccount new_linear_account(LinearAccountConfig config);

LinearAccount clone_account(const LinearAccount& account);

// Recomputes margins, equity and available equity from the per-symbol values, in symbol order.
void recompute_account_totals(LinearAccount& account);

std::expected<MarkResult, AccountCode> mark_account(LinearAccount& account, std::span<const double> marks);

std::expected<FundingBooking, AccountCode> apply_funding_event(LinearAccount& account, const FundingEvent& event);

std::expected<FillBooking, AccountCode> apply_account_fill(LinearAccount& account, const AccountFill& fill,
                                                           const std::optional<Reservation>& reservation);

std::expected<FillPreview, AccountCode> preview_fill(const LinearAccount& account, const AccountFill& fill);

std::expected<FillBooking, AccountCode> commit_reservation(LinearAccount& account,
                                                           const std::optional<Reservation>& reservation,
                                                           const AccountFill& fill);

// Caller-owned form of the commit without a reservation: `booking` and `scratch` keep their capacity between
// calls, so a replay loop books fills without allocating. With `before_is_current` the caller promises that
// `booking.before` already is the snapshot of `account` as it stands (for instance the `after` of the fill
// it booked last), and it is not taken again.
AccountCode commit_fill(LinearAccount& account, const AccountFill& fill, FillBooking& booking, LinearAccount& scratch,
                        bool before_is_current = false);

// Nothing when the liquidation is not triggered.
std::expected<std::optional<LiquidationOutcome>, AccountCode> liquidate_account(LinearAccount& account,
                                                                                double liquidation_fee_rate);

AccountCode check_account_invariants(const LinearAccount& account);

LinearAccountSnapshot snapshot_account(const LinearAccount& account);

// Fills `snapshot` from `account`, reusing the snapshot's vector capacity.
void snapshot_account_into(const LinearAccount& account, LinearAccountSnapshot& snapshot);

// Digest over the account's state rounded to fixed grids, so that floating-point noise below the grids
// does not change it.
std::uint64_t account_state_hash(const LinearAccount& account);

// Digest over the exact bits of the same state.
AccountFingerprint account_state_fingerprint(const LinearAccount& account);

}  // namespace corvane::engine::account
