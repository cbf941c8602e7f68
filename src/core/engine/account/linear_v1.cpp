/*
 * Implements a linear margin account: fill validation and booking, marking, funding events,
 * reserved-fill commits, liquidation, an invariant audit, and two digests (a grid-rounded state
 * hash and an exact two-lane fingerprint). Each mutating entry follows the same order: change the
 * running sums, note their rounding magnitude, recompute totals from the position book, then
 * advance state_version and optionally audit. commit_reservation and liquidate_account work on a
 * clone and move it back only on success; the other entries change the account in place. Funding
 * ids are kept sorted for duplicate detection, and a cached fold lets the digests skip rehashing
 * that whole list.
 */
#include "engine/account/linear_v1.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"

namespace corvane::engine::account {

namespace {

using domain::finite_non_negative;
using domain::finite_positive;

// account_code_text looks names up by the code's numeric value, so entry i names the code whose
// value is i.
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

// These are the state hash grids. Money rounds to 1e-6, and prices, contract sizes and leverages
// round to 1e-10, so the hash ignores smaller differences while the fingerprint sees every bit.
constexpr double kMoneyGrid = 1e-6;
constexpr double kPriceGrid = 1e-10;

constexpr std::uint64_t kFnvPrime = domain::kFingerprintPrime;
// These are the starting values of the three FNV-1a lanes. The two fingerprint lanes take
// identical bytes, so only their different seeds make their results differ.
constexpr std::uint64_t kStateHashSeed = 0x0278669cb328d951ULL;
constexpr std::uint64_t kFingerprintSeedA = 0xc28945dcec5aa214ULL;
constexpr std::uint64_t kFingerprintSeedB = 0x0f0612d7aee20e15ULL;

// --- digests -----------------------------------------------------------------------------------------

std::uint64_t float_bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Rounds to the grid `tick` (a division, not a multiplication by the reciprocal); zero loses its sign and
// non-finite values pass unchanged.
double round_to_grid(double v, double tick) {
  // A non-finite value passes unchanged, so NaN and the infinities keep their own bits in the
  // hash.
  if (!std::isfinite(v)) return v;
  // This rounds the magnitude half up, which is half away from zero for the signed value. On the
  // 1e-6 grid, 1.23456789 gives floor(1234567.89 + 0.5) = 1234568, that is 1.234568; 4e-7 gives
  // floor(0.9) = 0.
  const double r = std::floor(std::fabs(v) / tick + 0.5) * tick;
  // Zero is returned as +0, so -0.0 and +0.0 hash alike; copysign would otherwise keep the
  // negative zero.
  if (r == 0.0) return 0.0;
  return std::copysign(r, v);
}

// An FNV-1a step on lane h = high + low, where low is the last byte and high a multiple of 256,
// gives (high + (low ^ b)) x p, because the XOR touches only the last byte. high x p stays a
// multiple of 256, so after any run of bytes the lane is multiplier x high plus a value that
// depends only on low. The fold stores that value for each of the 256 low bytes, so one lookup
// stands for hashing every folded id.
std::uint64_t apply_fold(const FundingIdsFold& fold, std::uint64_t lane) {
  const std::uint64_t low = lane & 0xffU;
  return fold.multiplier * (lane - low) + fold.from_low_byte[low];
}

// This feeds the id's eight bytes, lowest first as AccountDigestLanes::words does, through all 256
// lanes, and multiplies the multiplier by p once per byte. The fold therefore equals calling
// same(id) on any lane.
void extend_fold(FundingIdsFold& fold, std::uint64_t id) {
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t byte = (id >> (8 * i)) & 0xffU;
    for (std::uint64_t& lane : fold.from_low_byte) lane = (lane ^ byte) * kFnvPrime;
    fold.multiplier *= kFnvPrime;
  }
  ++fold.ids_folded;
}

std::shared_ptr<const FundingIdsFold> fold_of(std::span<const std::uint64_t> ids) {
  auto fold = std::make_shared<FundingIdsFold>();
  fold->multiplier = 1;
  // This is the identity fold: lane r starts as r and the multiplier as 1, so for an empty id list
  // apply_fold returns the lane unchanged.
  for (std::uint64_t r = 0; r < fold->from_low_byte.size(); ++r) fold->from_low_byte[r] = r;
  fold->ids_folded = 0;
  for (const std::uint64_t id : ids) extend_fold(*fold, id);
  return fold;
}

const FundingIdsFold* current_fold(const LinearAccount& account) {
  const FundingIdsFold* fold = account.funding_ids_fold.get();
  // A fold that covers fewer ids than the list holds counts as absent; the digests then hash the
  // ids one by one.
  return fold != nullptr && fold->ids_folded == account.funding_ids.size() ? fold : nullptr;
}

// Inserts a new funding id into the sorted list and keeps the fold in step when the id lands at the end. An
// id that lands inside the list drops the fold; the next id appended at the end rebuilds it.
void insert_funding_id(LinearAccount& account, std::vector<std::uint64_t>::iterator slot, std::uint64_t id) {
  // Both the slot test and the fold lookup read the list before the insert, which invalidates the
  // slot and grows the size that current_fold compares against.
  const bool appended = slot == account.funding_ids.end();
  const FundingIdsFold* fold = current_fold(account);
  account.funding_ids.insert(slot, id);
  if (!appended) {
    account.funding_ids_fold.reset();
  } else if (fold != nullptr) {
    // The fold is extended on a copy because account copies share it through the shared_ptr;
    // extending it in place would change theirs too.
    auto extended = std::make_shared<FundingIdsFold>(*fold);
    extend_fold(*extended, id);
    account.funding_ids_fold = std::move(extended);
  } else {
    // With no current fold, the fold is rebuilt from the whole list, which costs 256 lanes times 8
    // bytes for each id.
    account.funding_ids_fold = fold_of(account.funding_ids);
  }
}

// Both digests of an account in one pass. The state hash reads values rounded to grids, the fingerprint
// their exact bits; the two streams have the same length section by section, so their three FNV-1a lanes
// advance together and the processor overlaps their multiplication chains.
struct AccountDigestLanes {
  std::uint64_t hash = kStateHashSeed;
  std::uint64_t a = kFingerprintSeedA;
  std::uint64_t b = kFingerprintSeedB;

  // Both words are fed lowest byte first. The hash lane takes the rounded word and both
  // fingerprint lanes take the exact word.
  void words(std::uint64_t hash_word, std::uint64_t fingerprint_word) {
    for (int i = 0; i < 8; ++i) {
      const std::uint64_t hash_byte = (hash_word >> (8 * i)) & 0xffU;
      const std::uint64_t fingerprint_byte = (fingerprint_word >> (8 * i)) & 0xffU;
      hash = (hash ^ hash_byte) * kFnvPrime;
      a = (a ^ fingerprint_byte) * kFnvPrime;
      b = (b ^ fingerprint_byte) * kFnvPrime;
    }
  }
  void same(std::uint64_t word) { words(word, word); }
  // `v` rounded to `tick` for the state hash and exact for the fingerprint.
  void value(double v, double tick) { words(float_bits(round_to_grid(v, tick)), float_bits(v)); }
};

AccountDigestLanes account_digests(const LinearAccount& account) {
  AccountDigestLanes lanes;
  const LinearAccountConfig& config = account.config;
  // The state hash leads with the ten money values and then the ratio; the fingerprint puts the ratio
  // second. Both streams are twelve words long up to and including the liquidation state.
  const std::array<double, 11> fingerprint_head = {config.initial_capital,
                                                   config.maintenance_ratio,
                                                   account.cash,
                                                   account.total_realized_pnl,
                                                   account.total_fees,
                                                   account.total_funding,
                                                   account.initial_margin,
                                                   account.maintenance_margin,
                                                   account.reserved,
                                                   account.equity,
                                                   account.available_equity};
  // The maintenance ratio rounds to kTolerance, not to the money grid, because it is a ratio
  // rather than an amount.
  const std::array<double, 11> hash_head = {round_to_grid(config.initial_capital, kMoneyGrid),
                                            round_to_grid(account.cash, kMoneyGrid),
                                            round_to_grid(account.total_realized_pnl, kMoneyGrid),
                                            round_to_grid(account.total_fees, kMoneyGrid),
                                            round_to_grid(account.total_funding, kMoneyGrid),
                                            round_to_grid(account.initial_margin, kMoneyGrid),
                                            round_to_grid(account.maintenance_margin, kMoneyGrid),
                                            round_to_grid(account.reserved, kMoneyGrid),
                                            round_to_grid(account.equity, kMoneyGrid),
                                            round_to_grid(account.available_equity, kMoneyGrid),
                                            round_to_grid(config.maintenance_ratio, domain::kTolerance)};
  for (std::size_t i = 0; i < hash_head.size(); ++i) {
    lanes.words(float_bits(hash_head[i]), float_bits(fingerprint_head[i]));
  }
  // The liquidation state enters all three lanes as the same word, its value widened from uint32.
  lanes.same(static_cast<std::uint32_t>(account.liquidation_state));

  const PositionBook& book = account.positions;
  // This loops over the book's symbol count. contract_sizes, leverages and fill_ledger_qty are
  // read with the same index, and new_linear_account sizes all of them to the config's symbol
  // count.
  for (std::size_t s = 0; s < book.qty.size(); ++s) {
    lanes.value(config.contract_sizes[s], kPriceGrid);
    lanes.value(config.leverages[s], kPriceGrid);
    lanes.value(book.qty[s], domain::kTolerance);
    lanes.value(book.avg_entry[s], kPriceGrid);
    lanes.value(book.mark[s], kPriceGrid);
    lanes.value(account.fill_ledger_qty[s], domain::kTolerance);
  }

  // A current fold gives every lane exactly what the else branch would, hashing the ids in list
  // order, at the cost of one lookup per lane.
  if (const FundingIdsFold* fold = current_fold(account)) {
    lanes.hash = apply_fold(*fold, lanes.hash);
    lanes.a = apply_fold(*fold, lanes.a);
    lanes.b = apply_fold(*fold, lanes.b);
  } else {
    for (const std::uint64_t id : account.funding_ids) lanes.same(id);
  }

  // Each reservation contributes eight words. Its map key is not fed; only the entry's own ids and
  // values are.
  for (const auto& [key, entry] : account.reservations) {
    lanes.same(static_cast<std::uint64_t>(entry.reservation_id));
    lanes.same(static_cast<std::uint64_t>(entry.fill_id));
    lanes.value(entry.amount, kMoneyGrid);
    lanes.same(entry.fill.symbol);
    lanes.value(entry.fill.qty, domain::kTolerance);
    lanes.value(entry.fill.price, kPriceGrid);
    lanes.value(entry.fill.fee, kMoneyGrid);
    lanes.value(entry.fill.mark, kPriceGrid);
  }
  return lanes;
}

// --- invariant tolerance ------------------------------------------------------------------------------

// Four units of rounding (2^-53 each) per magnitude noted: both sides of a comparison drift, each
// booking rounds more than once.
constexpr double kRoundingPerMagnitude = 4.0 * 0x1p-53;

// `rounding` is the account's bound for the running sums being compared.
bool within_tolerance(double a, double b, double rounding) {
  // A NaN on either side never counts as within tolerance.
  if (std::isnan(a) || std::isnan(b)) return false;
  // The tolerance is a 1e-9 floor or 1e-12 of the larger magnitude, plus 4 x 2^-53 per unit of
  // accumulated magnitude. For a = 1e6, b = 1e6 + 5e-4 and rounding 0, tol = 1e-6, so the 5e-4 gap
  // fails.
  const double tol = std::max(1e-9, 1e-12 * std::max(std::fabs(a), std::fabs(b))) + kRoundingPerMagnitude * rounding;
  return std::fabs(a - b) <= tol;
}

// Notes the magnitudes a booking into the running sums leaves behind (see LinearAccount).
void note_money_rounding(LinearAccount& account) {
  // Every booking adds the magnitudes of all the running money sums it may have touched. After a
  // booking that leaves cash at 1000 and fees at 2, with the other sums at 0, about 1002 is added,
  // and the audit's money tolerance widens by 4 x 2^-53 times the running total.
  account.money_rounding += std::fabs(account.cash) + std::fabs(account.total_realized_pnl) +
                            std::fabs(account.total_fees) + std::fabs(account.total_funding) +
                            std::fabs(account.reserved) + std::fabs(account.reservations_committed);
}

void note_fill_rounding(LinearAccount& account, std::uint32_t symbol) {
  note_money_rounding(account);
  account.money_rounding += std::fabs(account.positions.realized_pnl[symbol]);
  // Quantity drift is tracked apart from money, because the audit compares each position with its
  // fill ledger using this bound.
  account.quantity_rounding += std::fabs(account.positions.qty[symbol]) + std::fabs(account.fill_ledger_qty[symbol]);
}

// --- bookings -----------------------------------------------------------------------------------------

AccountCode validate_fill(const LinearAccount& account, const AccountFill& fill) {
  // Checks run in this order and the first failure is returned, so a fill with both a bad symbol
  // and a bad price reports invalid_symbol.
  if (fill.symbol >= account.config.contract_sizes.size()) return AccountCode::invalid_symbol;
  // A quantity within 1e-12 of zero counts as empty and is refused.
  if (!std::isfinite(fill.qty) || std::fabs(fill.qty) <= domain::kTolerance) return AccountCode::invalid_quantity;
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
  // The side comes from the sign of qty and the size from its magnitude. The realized pnl returned
  // is what the fill closes of an existing position.
  const PositionChange change = apply_fill_to_position(account.positions, s, fill.qty > 0.0 ? 1 : -1,
                                                       std::fabs(fill.qty), fill.price, contract_size);
  account.fill_ledger_qty[s] += fill.qty;
  // Fees leave cash at once and realized pnl enters it. Unrealized pnl reaches equity only through
  // the re-mark and recompute below.
  account.cash += change.realized_pnl - fill.fee;
  account.total_realized_pnl += change.realized_pnl;
  account.total_fees += fill.fee;
  note_fill_rounding(account, s);
  // Only the filled symbol is re-marked, at the fill's mark; the other symbols keep their marks.
  mark_position(account.positions, s, fill.mark, contract_size, account.config.leverages[s],
                account.config.maintenance_ratio);
  // The recompute must follow the mark, so equity and available equity include the new position's
  // unrealized pnl and margins.
  recompute_account_totals(account);
  if (account.config.invariant_checks && check_account_invariants(account) != AccountCode::accepted) {
    return {AccountCode::invariant_violation, change.realized_pnl};
  }
  return {AccountCode::accepted, change.realized_pnl};
}

AccountCode apply_account_fill_into(LinearAccount& account, const AccountFill& fill,
                                    const std::optional<Reservation>& reservation, FillBooking& booking,
                                    bool before_is_current = false) {
  // Validation comes before the snapshot, so a refused fill writes nothing into booking.
  if (const AccountCode code = validate_fill(account, fill); code != AccountCode::accepted) return code;
  // before_is_current lets a caller whose booking.before already holds this state skip the
  // snapshot and its digest pass.
  if (!before_is_current) snapshot_account_into(account, booking.before);
  const BookedFill booked = book_fill(account, fill);
  // On an invariant failure the booked change stays, but booking.after and the fill fields are
  // left as they were.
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
  // state_version stops at its largest value and reports invariant_violation instead of wrapping.
  // Reservations are matched against this version.
  if (account.state_version == std::numeric_limits<std::uint64_t>::max()) return AccountCode::invariant_violation;
  ++account.state_version;
  return AccountCode::accepted;
}

AccountCode checks_after_booking(LinearAccount& account) {
  if (const AccountCode code = advance_state_version(account); code != AccountCode::accepted) return code;
  if (account.config.invariant_checks) return check_account_invariants(account);
  return AccountCode::accepted;
}

// Copies what a fill booking reads and writes, leaving out the funding ids: copying them for every previewed
// fill would make a replay's cost grow with the square of its funding events.
void copy_booking_state(const LinearAccount& from, LinearAccount& to) {
  to.positions = from.positions;
  to.fill_ledger_qty = from.fill_ledger_qty;
  to.config = from.config;
  to.cash = from.cash;
  to.total_realized_pnl = from.total_realized_pnl;
  to.total_fees = from.total_fees;
  to.total_funding = from.total_funding;
  to.initial_margin = from.initial_margin;
  to.maintenance_margin = from.maintenance_margin;
  to.reserved = from.reserved;
  to.equity = from.equity;
  to.available_equity = from.available_equity;
  // The scratch's funding ids and fold are emptied, so its digests differ from the account's; only
  // the verdict of a preview run on it may be used.
  to.funding_ids.clear();
  to.funding_ids_fold.reset();
  to.reservations = from.reservations;
  to.reservations_opened = from.reservations_opened;
  to.reservations_committed = from.reservations_committed;
  to.reservations_released = from.reservations_released;
  to.state_version = from.state_version;
  to.liquidation_state = from.liquidation_state;
  to.money_rounding = from.money_rounding;
  to.quantity_rounding = from.quantity_rounding;
}

// Checks `fill` against `account`, then books it on `scratch` and tests the margins after it. `prepare`
// turns `scratch` into a copy of `account` once the fill has passed its checks. `available_before`
// receives the available equity before the fill.
template <class Prepare>
AccountCode preview_on(const LinearAccount& account, const AccountFill& fill, LinearAccount& scratch,
                       double& available_before, Prepare prepare) {
  // An account in a liquidation state past residual refuses every fill before any validation.
  if (account.liquidation_state > LiquidationState::residual) return AccountCode::terminal_liquidation;
  if (const AccountCode code = validate_fill(account, fill); code != AccountCode::accepted) return code;
  // The copy is prepared only after the checks, so fills that fail them never pay for it.
  prepare();
  available_before = scratch.available_equity;
  const BookedFill booked = book_fill(scratch, fill);
  if (booked.code != AccountCode::accepted) return booked.code;
  // After the fill, available equity may not fall below -1e-12, and maintenance margin may not
  // exceed equity by more than 1e-12. Equity 100 with maintenance 100.5 fails here.
  if (scratch.available_equity < -domain::kTolerance) return AccountCode::post_cost_margin;
  if (scratch.maintenance_margin > scratch.equity + domain::kTolerance) return AccountCode::post_cost_margin;
  return AccountCode::accepted;
}

// All fields are compared with ==, so a committed fill must repeat the previewed values exactly; a
// NaN field never matches.
bool same_fill(const AccountFill& a, const AccountFill& b) {
  return a.fill_id == b.fill_id && a.qty == b.qty && a.price == b.price && a.fee == b.fee && a.mark == b.mark &&
         a.symbol == b.symbol;
}

// The id's two's-complement bits are reused, so a negative id maps to a key above every
// non-negative one.
std::uint64_t id_key(std::int64_t id) { return static_cast<std::uint64_t>(id); }

}  // namespace

const char* account_code_text(AccountCode code) {
  const auto index = static_cast<std::uint32_t>(code);
  // A value past the table throws InternalFailure instead of reading out of bounds.
  if (index >= kAccountCodeNames.size()) throw domain::InternalFailure(kAccountCodeOutsideTable);
  return kAccountCodeNames[index];
}

std::string account_code_name(AccountCode code) { return account_code_text(code); }

domain::Error account_code_error(AccountCode code) { return domain::value_error(account_code_text(code)); }

std::expected<LinearAccountConfig, AccountCode> new_linear_account_config(std::vector<double> contract_sizes,
                                                                          std::vector<double> leverages,
                                                                          double initial_capital,
                                                                          double maintenance_ratio) {
  // Capital and ratio may be 0. There must be at least one symbol and exactly one leverage per
  // symbol, and each contract size and leverage must be finite and above 0.
  if (!finite_non_negative(initial_capital) || !finite_non_negative(maintenance_ratio) || contract_sizes.empty() ||
      leverages.size() != contract_sizes.size() ||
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
  // A new account holds only cash: equity and available equity equal the capital, and the margins,
  // totals, reservation counters and state version start at 0.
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
      .funding_ids_fold = nullptr,
      .reservations = {},
      .reservations_opened = 0.0,
      .reservations_committed = 0.0,
      .reservations_released = 0.0,
      .state_version = 0,
      .liquidation_state = LiquidationState::none,
  };
}

// This is a full copy, funding id list included; the fold pointer is shared with the original, not
// duplicated.
LinearAccount clone_account(const LinearAccount& account) { return account; }

// Per-symbol margins and unrealized pnl are summed in symbol order, which fixes the association of
// the sums. Available equity subtracts initial margin and then reserved: equity 1000, margin 300
// and reserved 50 give 650.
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
  // The call needs one finite, positive mark per symbol; one bad mark refuses the whole batch
  // before any position changes.
  if (marks.size() != n || !std::all_of(marks.begin(), marks.end(), finite_positive)) {
    return std::unexpected(AccountCode::invalid_mark);
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    mark_position(account.positions, s, marks[s], account.config.contract_sizes[s], account.config.leverages[s],
                  account.config.maintenance_ratio);
  }
  recompute_account_totals(account);
  // Marking also advances state_version, so a reservation recorded at an earlier version no longer
  // matches in commit_reservation.
  if (const AccountCode code = checks_after_booking(account); code != AccountCode::accepted) {
    return std::unexpected(code);
  }
  return MarkResult{account.equity, account.initial_margin, account.maintenance_margin, account.reserved,
                    account.available_equity};
}

std::expected<FundingBooking, AccountCode> apply_funding_event(LinearAccount& account, const FundingEvent& event) {
  const std::size_t n = account.config.contract_sizes.size();
  if (event.symbol >= n) return std::unexpected(AccountCode::invalid_symbol);
  // Only the rate is checked here, and a non-finite rate reports invalid_fee.
  if (!std::isfinite(event.rate)) return std::unexpected(AccountCode::invalid_fee);
  const std::uint64_t key = id_key(event.funding_id);
  // funding_ids stays sorted, so one lower_bound both detects a duplicate and gives the insertion
  // slot.
  const auto slot = std::lower_bound(account.funding_ids.begin(), account.funding_ids.end(), key);
  if (slot != account.funding_ids.end() && *slot == key) {
    return std::unexpected(AccountCode::duplicate_funding_event);
  }
  const std::uint32_t s = event.symbol;
  const double mark = account.positions.mark[s];
  // Funding is charged at the symbol's last stored mark; a mark that is not finite and above 0 is
  // refused before anything changes.
  if (!finite_positive(mark)) return std::unexpected(AccountCode::invalid_mark);

  FundingBooking booking;
  booking.before = snapshot_account(account);
  // A long position with a positive rate pays. qty 2, mark 100, contract size 1 and rate 0.001
  // give 0.2, which is taken from cash and added to total_funding.
  const double payment = funding_charge(account.positions.qty[s], mark, account.config.contract_sizes[s], event.rate);
  account.cash -= payment;
  account.total_funding += payment;
  note_money_rounding(account);
  // From here on the changes are in place; a failing check below returns its code and keeps them.
  insert_funding_id(account, slot, key);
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
  const AccountCode code =
      preview_on(account, fill, scratch, available_before, [&] { scratch = clone_account(account); });
  if (code != AccountCode::accepted) return std::unexpected(code);
  // The amount to reserve is the drop in available equity the fill causes, never below 0.
  // Available equity of 500 before and 420 after gives 80; a fill that frees margin gives 0.
  return FillPreview{
      .account_fingerprint = account_state_fingerprint(account),
      .fill = fill,
      .reservation_id = fill.fill_id,
      .state_version = account.state_version,
      .reserved_amount = std::max(available_before - scratch.available_equity, 0.0),
      .after = snapshot_account(scratch),
  };
}

// The fill is previewed on scratch and booked on the account only if the preview accepts, so the
// real booking repeats the same arithmetic. A caller can pass the same scratch across fills to
// reuse its storage.
AccountCode commit_fill(LinearAccount& account, const AccountFill& fill, FillBooking& booking, LinearAccount& scratch,
                        bool before_is_current) {
  double available_before = 0.0;
  // Nothing of the preview but its verdict is used here, so its copy can leave out the funding ids.
  const AccountCode previewed =
      preview_on(account, fill, scratch, available_before, [&] { copy_booking_state(account, scratch); });
  if (previewed != AccountCode::accepted) return previewed;
  if (const AccountCode code = apply_account_fill_into(account, fill, std::nullopt, booking, before_is_current);
      code != AccountCode::accepted) {
    return code;
  }
  // The version advances once per committed fill, on the account only; the preview on scratch
  // never advances it.
  return checks_after_booking(account);
}

std::expected<FillBooking, AccountCode> commit_reservation(LinearAccount& account,
                                                           const std::optional<Reservation>& reservation,
                                                           const AccountFill& fill) {
  FillBooking booking{};
  // Without a reservation, the fill goes through the preview-then-book path directly on the
  // account.
  if (!reservation) {
    LinearAccount scratch{};
    const AccountCode code = commit_fill(account, fill, booking, scratch);
    if (code != AccountCode::accepted) return std::unexpected(code);
    return booking;
  }

  const auto held = account.reservations.find(id_key(reservation->reservation_id));
  if (held == account.reservations.end()) return std::unexpected(AccountCode::unknown_reservation);
  const ReservationEntry& entry = held->second;
  // Every stored field must match both the reservation presented and the fill, and the entry's
  // version must still be the account's. Any booking, mark or funding since the reservation was
  // made therefore gives reservation_mismatch.
  if (entry.fill_id != reservation->fill_id || entry.amount != reservation->amount ||
      entry.state_version != reservation->state_version || !same_fill(entry.fill, fill) ||
      reservation->fill_id != fill.fill_id || entry.state_version != account.state_version) {
    return std::unexpected(AccountCode::reservation_mismatch);
  }

  // The work happens on a clone, so a failure anywhere below leaves the account and its
  // reservation as they were.
  LinearAccount copy = clone_account(account);
  copy.reservations.erase(id_key(reservation->reservation_id));
  // The hold is released into the committed counter before booking, so the fill's margin no longer
  // counts against the held amount: reserved 80 with amount 80 drops to 0.
  copy.reserved -= reservation->amount;
  copy.reservations_committed += reservation->amount;
  note_money_rounding(copy);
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
  // Liquidation triggers only in states up to residual, with a positive requirement that equity
  // does not exceed by more than 1e-12. Maintenance 100 with equity 100.0000000000005 still
  // triggers.
  const bool triggered = account.liquidation_state <= LiquidationState::residual && account.maintenance_margin > 0.0 &&
                         account.equity <= account.maintenance_margin + domain::kTolerance;
  // When nothing triggers, the result is an empty optional rather than an error, and the account
  // is unchanged.
  if (!triggered) return std::optional<LiquidationOutcome>{};

  LiquidationOutcome outcome;
  outcome.before = snapshot_account(account);
  LinearAccount copy = clone_account(account);
  outcome.previous_state = copy.liquidation_state;
  copy.liquidation_state = LiquidationState::in_progress;

  // The open symbols are copied and sorted, so positions close in ascending symbol order whatever
  // the open set's order. The copy also stays valid while the fills change that set.
  std::vector<std::uint32_t> symbols = copy.positions.open.dense;
  std::sort(symbols.begin(), symbols.end());
  for (const std::uint32_t s : symbols) {
    const double qty = copy.positions.qty[s];
    if (std::fabs(qty) <= domain::kTolerance) continue;
    const double mark = copy.positions.mark[s];
    if (!finite_positive(mark)) return std::unexpected(AccountCode::invalid_mark);
    // The fee is the liquidation rate on (|qty| x mark) x contract size: qty -3, mark 50, size 1
    // and rate 0.01 give 1.5.
    const double fee = ((std::fabs(qty) * mark) * copy.config.contract_sizes[s]) * liquidation_fee_rate;
    // The closing fill trades the opposite quantity at the mark. Its fill id is ~s, that is -1 -
    // s, so symbol 0 gives -1 and symbol 2 gives -3.
    const AccountFill fill{~static_cast<std::int64_t>(s), -qty, mark, fee, mark, s};
    // apply_account_fill skips the preview margin tests and the terminal-state refusal, so the
    // in_progress copy can still book its closing fills.
    auto booked = apply_account_fill(copy, fill, std::nullopt);
    if (!booked) return std::unexpected(booked.error());
    outcome.fills.push_back(std::move(*booked));
  }

  // If any symbol is still in the open set, the state stays residual and a later call can
  // liquidate again. An empty set ends in liquidated, or in liquidated_deficit when equity is
  // below -1e-12.
  LiquidationState state = LiquidationState::residual;
  if (copy.positions.open.dense.empty()) {
    state = copy.equity < -domain::kTolerance ? LiquidationState::liquidated_deficit : LiquidationState::liquidated;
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

// The audit rebuilds every running sum from its parts and compares within tolerance. Realized pnl
// is checked against the book, and cash against capital + realized - fees - funding. Margins and
// equity are checked against the book, and reserved against both the held amounts and the opened -
// committed - released counters. Money comparisons widen by money_rounding; the derived totals use
// 0 because recompute_account_totals rebuilds them fresh.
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
  const double money = account.money_rounding;
  const bool totals_hold =
      within_tolerance(account.total_realized_pnl, realized, money) &&
      within_tolerance(account.cash, expected_cash, money) && within_tolerance(account.initial_margin, initial, 0.0) &&
      within_tolerance(account.maintenance_margin, maintenance, 0.0) &&
      within_tolerance(account.reserved, held, money) &&
      within_tolerance(account.reserved,
                       account.reservations_opened - account.reservations_committed - account.reservations_released,
                       money) &&
      within_tolerance(account.equity, account.cash + unrealized, 0.0) &&
      within_tolerance(account.available_equity, (account.equity - account.initial_margin) - account.reserved, 0.0) &&
      account.reserved >= -domain::kTolerance;
  if (!totals_hold) return AccountCode::invariant_violation;

  for (std::size_t s = 0; s < n; ++s) {
    const double qty = book.qty[s];
    // Each position must equal the signed sum of its fills, within the quantity rounding bound.
    if (!within_tolerance(qty, account.fill_ledger_qty[s], account.quantity_rounding)) {
      return AccountCode::invariant_violation;
    }
    if (std::fabs(qty) <= domain::kTolerance) {
      // A flat position keeps no entry price (a NaN entry price fails as well).
      if (!(std::fabs(book.avg_entry[s]) <= domain::kTolerance)) return AccountCode::invariant_violation;
    } else if (!finite_positive(book.avg_entry[s])) {
      return AccountCode::invariant_violation;
    }
  }
  // A terminal liquidated state requires an empty open set.
  if (account.liquidation_state >= LiquidationState::liquidated && !book.open.dense.empty()) {
    return AccountCode::invariant_violation;
  }
  return AccountCode::accepted;
}

// The vectors are assigned into, so a reused snapshot keeps its capacity. One digest pass fills
// both the state hash and the fingerprint.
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
  const AccountDigestLanes digests = account_digests(account);
  snapshot.state_hash = digests.hash;
  snapshot.account_fingerprint = AccountFingerprint{digests.a, digests.b};
  snapshot.liquidation_state = account.liquidation_state;
}

LinearAccountSnapshot snapshot_account(const LinearAccount& account) {
  LinearAccountSnapshot snapshot{};
  snapshot_account_into(account, snapshot);
  return snapshot;
}

// This runs the full digest pass and keeps only the hash lane.
std::uint64_t account_state_hash(const LinearAccount& account) { return account_digests(account).hash; }

// This runs the same pass and keeps only the two fingerprint lanes; a caller that needs both
// should use snapshot_account instead.
AccountFingerprint account_state_fingerprint(const LinearAccount& account) {
  const AccountDigestLanes lanes = account_digests(account);
  return AccountFingerprint{lanes.a, lanes.b};
}

}  // namespace corvane::engine::account
