#include "engine/account/linear_v1.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "domain/error.hpp"

namespace corvane::engine::account {

namespace {

constexpr std::array<const char*, 14> kAccountCodeNames = {
    "ACCEPTED",
    "INVALID_ACCOUNT_CONFIG",
    "INVALID_SYMBOL",
    "INVALID_QUANTITY",
    "INVALID_PRICE",
    "INVALID_FEE",
    "INVALID_MARK",
    "POST_COST_MARGIN",
    "TERMINAL_LIQUIDATION",
    "STALE_PREVIEW",
    "UNKNOWN_RESERVATION",
    "RESERVATION_MISMATCH",
    "DUPLICATE_FUNDING_EVENT",
    "INVARIANT_VIOLATION",
};

constexpr const char* kAccountCodeOutsideTable = "account code outside its name table";

constexpr double kQuantityFloor = 1e-12;
constexpr double kMarginSlack = 1e-12;
constexpr double kDeficitBound = -1e-12;

constexpr double kMoneyGrid = 1e-6;
constexpr double kPriceGrid = 1e-10;
constexpr double kQuantityGrid = 1e-12;

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kStateHashSeed = 0x0278669cb328d951ULL;
constexpr std::uint64_t kFingerprintSeedA = 0xc28945dcec5aa214ULL;
constexpr std::uint64_t kFingerprintSeedB = 0x0f0612d7aee20e15ULL;

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// --- digests -----------------------------------------------------------------------------------------

std::uint64_t fnv_word(std::uint64_t h, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    h = (h ^ ((word >> (8 * i)) & 0xffU)) * kFnvPrime;
  }
  return h;
}

std::uint64_t float_bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Rounds to the grid `tick` (a division, not a multiplication by the reciprocal); zero loses its sign and
// non-finite values pass unchanged.
double round_to_grid(double v, double tick) {
  if (!std::isfinite(v)) return v;
  const double r = std::floor(std::fabs(v) / tick + 0.5) * tick;
  if (r == 0.0) return 0.0;
  return std::copysign(r, v);
}

struct StateHasher {
  std::uint64_t h = kStateHashSeed;
  void word(std::uint64_t w) { h = fnv_word(h, w); }
  void rounded(double v, double tick) { h = fnv_word(h, float_bits(round_to_grid(v, tick))); }
};

struct FingerprintHasher {
  std::uint64_t a = kFingerprintSeedA;
  std::uint64_t b = kFingerprintSeedB;
  void word(std::uint64_t w) {
    a = fnv_word(a, w);
    b = fnv_word(b, w);
  }
  void raw(double v) { word(float_bits(v)); }
};

// --- invariant tolerance ------------------------------------------------------------------------------

bool within_tolerance(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return false;
  const double tol = std::max(1e-9, 1e-12 * std::max(std::fabs(a), std::fabs(b)));
  return std::fabs(a - b) <= tol;
}

// --- bookings -----------------------------------------------------------------------------------------

AccountCode validate_fill(const LinearAccount& account, const AccountFill& fill) {
  if (fill.symbol >= account.config.contract_sizes.size()) return AccountCode::invalid_symbol;
  if (!std::isfinite(fill.qty) || std::fabs(fill.qty) <= kQuantityFloor) return AccountCode::invalid_quantity;
  if (!finite_positive(fill.price)) return AccountCode::invalid_price;
  if (!finite_positive(fill.mark)) return AccountCode::invalid_mark;
  if (!finite_non_negative(fill.fee)) return AccountCode::invalid_fee;
  return AccountCode::accepted;
}

struct BookedFill {
  AccountCode code;
  double realized_pnl;
};

// Books a validated fill: position, ledger, cash and totals, then re-marks the filled symbol. An invariant
// failure is reported after the change, which stays.
BookedFill book_fill(LinearAccount& account, const AccountFill& fill) {
  const std::uint32_t s = fill.symbol;
  const double contract_size = account.config.contract_sizes[s];
  const PositionChange change = apply_fill_to_position(account.positions, s, fill.qty > 0.0 ? 1 : -1,
                                                       std::fabs(fill.qty), fill.price, contract_size);
  account.fill_ledger_qty[s] += fill.qty;
  account.cash += change.realized_pnl - fill.fee;
  account.total_realized_pnl += change.realized_pnl;
  account.total_fees += fill.fee;
  mark_position(account.positions, s, fill.mark, contract_size, account.config.leverages[s],
                account.config.maintenance_ratio);
  recompute_account_totals(account);
  if (account.config.invariant_checks && check_account_invariants(account) != AccountCode::accepted) {
    return {AccountCode::invariant_violation, change.realized_pnl};
  }
  return {AccountCode::accepted, change.realized_pnl};
}

AccountCode apply_account_fill_into(LinearAccount& account, const AccountFill& fill,
                                    const std::optional<Reservation>& reservation, FillBooking& booking) {
  if (const AccountCode code = validate_fill(account, fill); code != AccountCode::accepted) return code;
  snapshot_account_into(account, booking.before);
  const BookedFill booked = book_fill(account, fill);
  if (booked.code != AccountCode::accepted) return booked.code;
  snapshot_account_into(account, booking.after);
  booking.reservation = reservation;
  booking.fill_id = fill.fill_id;
  booking.qty = fill.qty;
  booking.price = fill.price;
  booking.fee = fill.fee;
  booking.realized_pnl = booked.realized_pnl;
  booking.symbol = fill.symbol;
  return AccountCode::accepted;
}

AccountCode advance_state_version(LinearAccount& account) {
  if (account.state_version == std::numeric_limits<std::uint64_t>::max()) return AccountCode::invariant_violation;
  ++account.state_version;
  return AccountCode::accepted;
}

AccountCode checks_after_booking(LinearAccount& account) {
  if (const AccountCode code = advance_state_version(account); code != AccountCode::accepted) return code;
  if (account.config.invariant_checks) return check_account_invariants(account);
  return AccountCode::accepted;
}

// Books `fill` on `scratch`, a copy of `account`, and tests the margins after it. `available_before` receives
// the available equity of the copy before the fill.
AccountCode preview_on(const LinearAccount& account, const AccountFill& fill, LinearAccount& scratch,
                       double& available_before) {
  if (account.liquidation_state > LiquidationState::residual) return AccountCode::terminal_liquidation;
  if (const AccountCode code = validate_fill(account, fill); code != AccountCode::accepted) return code;
  scratch = account;
  available_before = scratch.available_equity;
  const BookedFill booked = book_fill(scratch, fill);
  if (booked.code != AccountCode::accepted) return booked.code;
  if (scratch.available_equity < -kMarginSlack) return AccountCode::post_cost_margin;
  if (scratch.maintenance_margin > scratch.equity + kMarginSlack) return AccountCode::post_cost_margin;
  return AccountCode::accepted;
}

bool same_fill(const AccountFill& a, const AccountFill& b) {
  return a.fill_id == b.fill_id && a.qty == b.qty && a.price == b.price && a.fee == b.fee && a.mark == b.mark &&
         a.symbol == b.symbol;
}

std::uint64_t id_key(std::int64_t id) { return static_cast<std::uint64_t>(id); }

}  // namespace

const char* account_code_text(AccountCode code) {
  const auto index = static_cast<std::uint32_t>(code);
  if (index >= kAccountCodeNames.size()) throw domain::InternalFailure(kAccountCodeOutsideTable);
  return kAccountCodeNames[index];
}

std::string account_code_name(AccountCode code) { return account_code_text(code); }

std::expected<LinearAccountConfig, AccountCode> new_linear_account_config(std::vector<double> contract_sizes,
                                                                          std::vector<double> leverages,
                                                                          double initial_capital,
                                                                          double maintenance_ratio) {
  if (!finite_non_negative(initial_capital) || !finite_non_negative(maintenance_ratio) ||
      contract_sizes.empty() || leverages.size() != contract_sizes.size() ||
      !std::all_of(contract_sizes.begin(), contract_sizes.end(), finite_positive) ||
      !std::all_of(leverages.begin(), leverages.end(), finite_positive)) {
    return std::unexpected(AccountCode::invalid_account_config);
  }
  return LinearAccountConfig{std::move(contract_sizes), std::move(leverages), initial_capital, maintenance_ratio,
                             false};
}

LinearAccount new_linear_account(LinearAccountConfig config) {
  const std::size_t n = config.contract_sizes.size();
  const double capital = config.initial_capital;
  return LinearAccount{
      .positions = new_position_book(n),
      .fill_ledger_qty = std::vector<double>(n, 0.0),
      .config = std::move(config),
      .cash = capital,
      .total_realized_pnl = 0.0,
      .total_fees = 0.0,
      .total_funding = 0.0,
      .initial_margin = 0.0,
      .maintenance_margin = 0.0,
      .reserved = 0.0,
      .equity = capital,
      .available_equity = capital,
      .funding_ids = {},
      .reservations = {},
      .reservations_opened = 0.0,
      .reservations_committed = 0.0,
      .reservations_released = 0.0,
      .state_version = 0,
      .liquidation_state = LiquidationState::none,
  };
}

LinearAccount clone_account(const LinearAccount& account) { return account; }

void recompute_account_totals(LinearAccount& account) {
  const PositionBook& book = account.positions;
  double initial = 0.0;
  double maintenance = 0.0;
  double unrealized = 0.0;
  for (std::size_t s = 0; s < book.qty.size(); ++s) {
    initial += book.initial_margin[s];
    maintenance += book.maintenance_margin[s];
    unrealized += book.unrealized_pnl[s];
  }
  account.initial_margin = initial;
  account.maintenance_margin = maintenance;
  account.equity = unrealized + account.cash;
  account.available_equity = (account.equity - account.initial_margin) - account.reserved;
}

std::expected<MarkResult, AccountCode> mark_account(LinearAccount& account, std::span<const double> marks) {
  const std::size_t n = account.config.contract_sizes.size();
  if (marks.size() != n || !std::all_of(marks.begin(), marks.end(), finite_positive)) {
    return std::unexpected(AccountCode::invalid_mark);
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    mark_position(account.positions, s, marks[s], account.config.contract_sizes[s], account.config.leverages[s],
                  account.config.maintenance_ratio);
  }
  recompute_account_totals(account);
  if (const AccountCode code = checks_after_booking(account); code != AccountCode::accepted) {
    return std::unexpected(code);
  }
  return MarkResult{account.equity, account.initial_margin, account.maintenance_margin, account.reserved,
                    account.available_equity};
}

std::expected<FundingBooking, AccountCode> apply_funding_event(LinearAccount& account, const FundingEvent& event) {
  const std::size_t n = account.config.contract_sizes.size();
  if (event.symbol >= n) return std::unexpected(AccountCode::invalid_symbol);
  if (!std::isfinite(event.rate)) return std::unexpected(AccountCode::invalid_fee);
  const std::uint64_t key = id_key(event.funding_id);
  const auto slot = std::lower_bound(account.funding_ids.begin(), account.funding_ids.end(), key);
  if (slot != account.funding_ids.end() && *slot == key) {
    return std::unexpected(AccountCode::duplicate_funding_event);
  }
  const std::uint32_t s = event.symbol;
  const double mark = account.positions.mark[s];
  if (!finite_positive(mark)) return std::unexpected(AccountCode::invalid_mark);

  FundingBooking booking;
  booking.before = snapshot_account(account);
  const double payment = ((mark * account.positions.qty[s]) * account.config.contract_sizes[s]) * event.rate;
  account.cash -= payment;
  account.total_funding += payment;
  account.funding_ids.insert(slot, key);
  recompute_account_totals(account);
  if (const AccountCode code = checks_after_booking(account); code != AccountCode::accepted) {
    return std::unexpected(code);
  }
  booking.funding_id = event.funding_id;
  booking.rate = event.rate;
  booking.payment = payment;
  booking.after = snapshot_account(account);
  booking.symbol = s;
  return booking;
}

std::expected<FillBooking, AccountCode> apply_account_fill(LinearAccount& account, const AccountFill& fill,
                                                           const std::optional<Reservation>& reservation) {
  FillBooking booking{};
  const AccountCode code = apply_account_fill_into(account, fill, reservation, booking);
  if (code != AccountCode::accepted) return std::unexpected(code);
  return booking;
}

std::expected<FillPreview, AccountCode> preview_fill(const LinearAccount& account, const AccountFill& fill) {
  LinearAccount scratch{};
  double available_before = 0.0;
  const AccountCode code = preview_on(account, fill, scratch, available_before);
  if (code != AccountCode::accepted) return std::unexpected(code);
  return FillPreview{
      .account_fingerprint = account_state_fingerprint(account),
      .fill = fill,
      .reservation_id = fill.fill_id,
      .state_version = account.state_version,
      .reserved_amount = std::max(available_before - scratch.available_equity, 0.0),
      .after = snapshot_account(scratch),
  };
}

AccountCode commit_fill(LinearAccount& account, const AccountFill& fill, FillBooking& booking,
                        LinearAccount& scratch) {
  double available_before = 0.0;
  if (const AccountCode code = preview_on(account, fill, scratch, available_before); code != AccountCode::accepted) {
    return code;
  }
  if (const AccountCode code = apply_account_fill_into(account, fill, std::nullopt, booking);
      code != AccountCode::accepted) {
    return code;
  }
  return checks_after_booking(account);
}

std::expected<FillBooking, AccountCode> commit_reservation(LinearAccount& account,
                                                           const std::optional<Reservation>& reservation,
                                                           const AccountFill& fill) {
  FillBooking booking{};
  if (!reservation) {
    LinearAccount scratch{};
    const AccountCode code = commit_fill(account, fill, booking, scratch);
    if (code != AccountCode::accepted) return std::unexpected(code);
    return booking;
  }

  const auto held = account.reservations.find(id_key(reservation->reservation_id));
  if (held == account.reservations.end()) return std::unexpected(AccountCode::unknown_reservation);
  const ReservationEntry& entry = held->second;
  if (entry.fill_id != reservation->fill_id || entry.amount != reservation->amount ||
      entry.state_version != reservation->state_version || !same_fill(entry.fill, fill) ||
      reservation->fill_id != fill.fill_id || entry.state_version != account.state_version) {
    return std::unexpected(AccountCode::reservation_mismatch);
  }

  LinearAccount copy = clone_account(account);
  copy.reservations.erase(id_key(reservation->reservation_id));
  copy.reserved -= reservation->amount;
  copy.reservations_committed += reservation->amount;
  recompute_account_totals(copy);
  if (const AccountCode code = apply_account_fill_into(copy, fill, reservation, booking);
      code != AccountCode::accepted) {
    return std::unexpected(code);
  }
  if (const AccountCode code = checks_after_booking(copy); code != AccountCode::accepted) {
    return std::unexpected(code);
  }
  account = std::move(copy);
  return booking;
}

std::expected<std::optional<LiquidationOutcome>, AccountCode> liquidate_account(LinearAccount& account,
                                                                                double liquidation_fee_rate) {
  if (!finite_non_negative(liquidation_fee_rate)) return std::unexpected(AccountCode::invalid_fee);
  const bool triggered = account.liquidation_state <= LiquidationState::residual &&
                         account.maintenance_margin > 0.0 &&
                         account.equity <= account.maintenance_margin + kMarginSlack;
  if (!triggered) return std::optional<LiquidationOutcome>{};

  LiquidationOutcome outcome;
  outcome.before = snapshot_account(account);
  LinearAccount copy = clone_account(account);
  outcome.previous_state = copy.liquidation_state;
  copy.liquidation_state = LiquidationState::in_progress;

  std::vector<std::uint32_t> symbols = copy.positions.open.dense;
  std::sort(symbols.begin(), symbols.end());
  for (const std::uint32_t s : symbols) {
    const double qty = copy.positions.qty[s];
    if (std::fabs(qty) <= kQuantityFloor) continue;
    const double mark = copy.positions.mark[s];
    if (!finite_positive(mark)) return std::unexpected(AccountCode::invalid_mark);
    const double fee = ((std::fabs(qty) * mark) * copy.config.contract_sizes[s]) * liquidation_fee_rate;
    const AccountFill fill{~static_cast<std::int64_t>(s), -qty, mark, fee, mark, s};
    auto booked = apply_account_fill(copy, fill, std::nullopt);
    if (!booked) return std::unexpected(booked.error());
    outcome.fills.push_back(std::move(*booked));
  }

  LiquidationState state = LiquidationState::residual;
  if (copy.positions.open.dense.empty()) {
    state = copy.equity < kDeficitBound ? LiquidationState::liquidated_deficit : LiquidationState::liquidated;
  }
  copy.liquidation_state = state;
  if (const AccountCode code = checks_after_booking(copy); code != AccountCode::accepted) {
    return std::unexpected(code);
  }
  outcome.after = snapshot_account(copy);
  outcome.new_state = state;
  account = std::move(copy);
  return std::optional<LiquidationOutcome>{std::move(outcome)};
}

AccountCode check_account_invariants(const LinearAccount& account) {
  const PositionBook& book = account.positions;
  const std::size_t n = book.qty.size();
  double realized = 0.0;
  double initial = 0.0;
  double maintenance = 0.0;
  double unrealized = 0.0;
  for (std::size_t s = 0; s < n; ++s) {
    realized += book.realized_pnl[s];
    initial += book.initial_margin[s];
    maintenance += book.maintenance_margin[s];
    unrealized += book.unrealized_pnl[s];
  }
  double held = 0.0;
  for (const auto& [key, entry] : account.reservations) held += entry.amount;

  const double expected_cash =
      account.config.initial_capital + account.total_realized_pnl - account.total_fees - account.total_funding;
  const bool totals_hold =
      within_tolerance(account.total_realized_pnl, realized) && within_tolerance(account.cash, expected_cash) &&
      within_tolerance(account.initial_margin, initial) && within_tolerance(account.maintenance_margin, maintenance) &&
      within_tolerance(account.reserved, held) &&
      within_tolerance(account.reserved, account.reservations_opened - account.reservations_committed -
                                             account.reservations_released) &&
      within_tolerance(account.equity, account.cash + unrealized) &&
      within_tolerance(account.available_equity, (account.equity - account.initial_margin) - account.reserved) &&
      account.reserved >= -1e-12;
  if (!totals_hold) return AccountCode::invariant_violation;

  for (std::size_t s = 0; s < n; ++s) {
    const double qty = book.qty[s];
    if (!within_tolerance(qty, account.fill_ledger_qty[s])) return AccountCode::invariant_violation;
    if (std::fabs(qty) <= kQuantityFloor) {
      // A flat position keeps no entry price (a NaN entry price fails as well).
      if (!(std::fabs(book.avg_entry[s]) <= kQuantityFloor)) return AccountCode::invariant_violation;
    } else if (!finite_positive(book.avg_entry[s])) {
      return AccountCode::invariant_violation;
    }
  }
  if (account.liquidation_state >= LiquidationState::liquidated && !book.open.dense.empty()) {
    return AccountCode::invariant_violation;
  }
  return AccountCode::accepted;
}

void snapshot_account_into(const LinearAccount& account, LinearAccountSnapshot& snapshot) {
  snapshot.qty.assign(account.positions.qty.begin(), account.positions.qty.end());
  snapshot.avg_entry.assign(account.positions.avg_entry.begin(), account.positions.avg_entry.end());
  snapshot.mark.assign(account.positions.mark.begin(), account.positions.mark.end());
  snapshot.cash = account.cash;
  snapshot.total_realized_pnl = account.total_realized_pnl;
  snapshot.total_fees = account.total_fees;
  snapshot.total_funding = account.total_funding;
  snapshot.initial_margin = account.initial_margin;
  snapshot.maintenance_margin = account.maintenance_margin;
  snapshot.reserved = account.reserved;
  snapshot.equity = account.equity;
  snapshot.available_equity = account.available_equity;
  snapshot.state_hash = account_state_hash(account);
  snapshot.account_fingerprint = account_state_fingerprint(account);
  snapshot.liquidation_state = account.liquidation_state;
}

LinearAccountSnapshot snapshot_account(const LinearAccount& account) {
  LinearAccountSnapshot snapshot{};
  snapshot_account_into(account, snapshot);
  return snapshot;
}

std::uint64_t account_state_hash(const LinearAccount& account) {
  StateHasher h;
  for (const double money : {account.config.initial_capital, account.cash, account.total_realized_pnl,
                             account.total_fees, account.total_funding, account.initial_margin,
                             account.maintenance_margin, account.reserved, account.equity,
                             account.available_equity}) {
    h.rounded(money, kMoneyGrid);
  }
  h.rounded(account.config.maintenance_ratio, kQuantityGrid);
  h.word(static_cast<std::uint32_t>(account.liquidation_state));
  const PositionBook& book = account.positions;
  for (std::size_t s = 0; s < book.qty.size(); ++s) {
    h.rounded(account.config.contract_sizes[s], kPriceGrid);
    h.rounded(account.config.leverages[s], kPriceGrid);
    h.rounded(book.qty[s], kQuantityGrid);
    h.rounded(book.avg_entry[s], kPriceGrid);
    h.rounded(book.mark[s], kPriceGrid);
    h.rounded(account.fill_ledger_qty[s], kQuantityGrid);
  }
  for (const std::uint64_t id : account.funding_ids) h.word(id);
  for (const auto& [key, entry] : account.reservations) {
    h.word(static_cast<std::uint64_t>(entry.reservation_id));
    h.word(static_cast<std::uint64_t>(entry.fill_id));
    h.rounded(entry.amount, kMoneyGrid);
    h.word(entry.fill.symbol);
    h.rounded(entry.fill.qty, kQuantityGrid);
    h.rounded(entry.fill.price, kPriceGrid);
    h.rounded(entry.fill.fee, kMoneyGrid);
    h.rounded(entry.fill.mark, kPriceGrid);
  }
  return h.h;
}

AccountFingerprint account_state_fingerprint(const LinearAccount& account) {
  FingerprintHasher h;
  for (const double value : {account.config.initial_capital, account.config.maintenance_ratio, account.cash,
                             account.total_realized_pnl, account.total_fees, account.total_funding,
                             account.initial_margin, account.maintenance_margin, account.reserved, account.equity,
                             account.available_equity}) {
    h.raw(value);
  }
  h.word(static_cast<std::uint32_t>(account.liquidation_state));
  const PositionBook& book = account.positions;
  for (std::size_t s = 0; s < book.qty.size(); ++s) {
    h.raw(account.config.contract_sizes[s]);
    h.raw(account.config.leverages[s]);
    h.raw(book.qty[s]);
    h.raw(book.avg_entry[s]);
    h.raw(book.mark[s]);
    h.raw(account.fill_ledger_qty[s]);
  }
  for (const std::uint64_t id : account.funding_ids) h.word(id);
  for (const auto& [key, entry] : account.reservations) {
    h.word(static_cast<std::uint64_t>(entry.reservation_id));
    h.word(static_cast<std::uint64_t>(entry.fill_id));
    h.raw(entry.amount);
    h.word(entry.fill.symbol);
    h.raw(entry.fill.qty);
    h.raw(entry.fill.price);
    h.raw(entry.fill.fee);
    h.raw(entry.fill.mark);
  }
  return AccountFingerprint{h.a, h.b};
}

}  // namespace corvane::engine::account
