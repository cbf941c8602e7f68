/*
 * Runs one bracket backtest over a single-symbol tape. `run_intrabar_bracket` sets up a metric
 * reducer, the result record and a `BracketRun` holding the account state, then calls `run_bar`
 * for bars 1 to n - 1. Each bar acts on the previous bar's signals in a fixed order: observe the
 * previous close, mark to the open, reset the session, run the opening maintenance test, charge
 * open-time funding, force flat and filter signals, then exits and reversals, entry, stop and
 * take-profit against the range, intrabar liquidation, trailing update, close mark and close-time
 * funding. After the loop come an optional end-of-run close and a final observation. A refused
 * observation returns an error value; a failed metric setup throws.
 */
#include "execution/intrabar/run.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "domain/error.hpp"
#include "domain/numeric.hpp"
#include "domain/quantize.hpp"
#include "engine/account/arithmetic.hpp"
#include "engine/metrics.hpp"

namespace corvane::execution::intrabar {

namespace account = engine::account;

namespace {

// The setup message is thrown as an internal failure. The other two become the context part of
// `refusal`.
inline constexpr const char* kMetricSetupFailure = "static intrabar metric contract and account are valid";
inline constexpr const char* kObservationFailure = "intrabar accounting must yield valid metric observations";
inline constexpr const char* kFinalObservationFailure = "intrabar accounting must yield valid final metric observation";

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Used only when the static metric contract cannot be set up. That is a broken assumption, so it
// throws instead of returning an error.
[[noreturn]] void fail(const char* context, const domain::DomainError& error) {
  throw domain::InternalFailure(std::string(context) + ": " + domain::domain_error_text(error));
}

// A stop, take-profit or trailing value (or level) takes part only when finite and positive.
bool valid_level(double value) { return domain::finite_positive(value); }

// Prices go on the tick grid only with a positive tick; a level that came out non-positive is still
// rounded and simply never counts.
double round_price_down(double price, double tick_size) {
  // A tick that is not positive (or NaN), or a non-finite price, passes through unchanged. A NaN
  // level therefore stays NaN.
  if (!(tick_size > 0.0) || !std::isfinite(price)) return price;
  // The tolerance keeps a price already on the grid from losing a tick through division error. For
  // example, 100.3 / 0.1 may come out a hair below 1003, and without the tolerance it would floor
  // to 1002.
  return std::floor(price / tick_size + domain::kTolerance) * tick_size;
}
double round_price_up(double price, double tick_size) {
  if (!(tick_size > 0.0) || !std::isfinite(price)) return price;
  // The mirror of rounding down: subtracting the tolerance keeps a quotient a hair above an
  // integer from rounding up one extra tick.
  return std::ceil(price / tick_size - domain::kTolerance) * tick_size;
}

enum class LevelKind : std::uint8_t { stop = 0, take_profit = 1 };  // trailing levels follow the stop formula

// The price level of `value` for a position of `side` (+1 long, -1 short) against `reference`,
// rounded away from the position's favour (a long's down, a short's up); NaN when the value is invalid.
double level_price(double value, std::uint8_t level_mode, double reference, int side, LevelKind kind,
                   double tick_size) {
  if (!valid_level(value)) return kNaN;
  const double s = side > 0 ? 1.0 : -1.0;
  // A stop lies against the position and a take-profit lies with it. For a long, the stop sits
  // below the reference and the take-profit above; for a short, the reverse.
  const double toward = kind == LevelKind::stop ? -s : s;
  double level = value;
  // Any mode other than distance or fraction uses the value as an absolute price. For a long with
  // reference 100, distance 5 gives stop 95 and take-profit 105; fraction 0.02 gives stop 98 and
  // take-profit 102. For a short with fraction 0.02, the stop is 102 and the take-profit 98.
  if (level_mode == kLevelPriceDistance) {
    level = reference + toward * value;
  } else if (level_mode == kLevelReferenceFraction) {
    level = (1.0 + toward * value) * reference;
  }
  // Rounding follows the side, not the kind: both a long's stop and its take-profit round down,
  // and both of a short's round up.
  return side > 0 ? round_price_down(level, tick_size) : round_price_up(level, tick_size);
}

// The running state of one bracket run. It lives for one call and is never shared.
struct BracketRun {
  const IntrabarRequest& request;
  const IntrabarAccountConfig& account;
  const IntrabarIntent& intent;
  const engine::FullMarketTape& market;
  const IntrabarSessionConfig* sessions;  // null without sessions
  OutputProfile profile;
  IntrabarRunResult& result;
  // Owned by the run and moved into the result at the end.
  engine::MetricReducer reducer;

  // Equity is marked to market step by step: each price move from `reference_price` to the next
  // mark is added as it happens. It is not a cash balance.
  double equity;
  double position = 0.0;
  double average_entry = 0.0;
  double active_stop = kNaN;
  double active_take_profit = kNaN;
  // Every later PnL step in the bar starts from this price, so the same price move is never
  // counted twice.
  double reference_price = 0.0;  // the bar's open, or the entry price once a position opens in the bar
  std::int64_t bar = 0;
  // Reset to 0 at every bar, so fill sequence numbers count within a bar.
  std::int64_t sequence = 0;
  double bar_fees = 0.0;
  double bar_funding = 0.0;
  // The event bits of the current bar only; `run_bar` clears them first.
  std::uint32_t flags = 0;
  bool liquidated = false;
  std::int64_t liquidation_bar = -1;
  std::uint64_t fill_count = 0;
  std::uint64_t ambiguity_count = 0;
  std::uint64_t rejected_count = 0;
  double total_fee = 0.0;
  double total_turnover = 0.0;
  double total_funding = 0.0;
  // With sessions: the live summary (its protective flag is the current bar's), and the flag of the
  // bar before.
  std::optional<IntrabarSessionSummary> session = std::nullopt;
  bool previous_protective_exit = false;
  // The first refused metric observation ("{context}: {reason}"); the run stops at it.
  std::string refusal{};

  int position_side() const { return position > 0.0 ? 1 : (position < 0.0 ? -1 : 0); }

  // Post-increment, so the first fill of a bar gets sequence 0.
  std::int64_t next_sequence() { return sequence++; }

  // Fees, turnover, fill count and the detail row of one fill; returns the fee.
  double book_fill(double qty, double price, IntrabarFillReason reason, std::int8_t side, bool ambiguity,
                   std::int64_t fill_sequence) {
    // Example: qty 2, price 100, contract size 1 and fee rate 0.001 give a fee of 0.2.
    const double fee = account.contract_size * qty * price * account.fee_rate;
    total_fee += fee;
    bar_fees += fee;
    total_turnover += std::abs(qty * price) * account.contract_size;
    // Counted for every fill, including fills whose detail row the audit budget drops.
    ++fill_count;
    keep_intrabar_fill_row(result, profile,
                           IntrabarFillRow{bar, fill_sequence, qty, price, fee, reason, side,
                                           request.fill_policy.same_bar_policy, ambiguity});
    return fee;
  }

  // Slippage against the closer, then rounding against the closer.
  double closing_price(double base) const {
    // A long closes by selling: the price is lowered by slippage, then rounded down. A short buys:
    // the price is raised, then rounded up. For example, a long closing at 100 with slippage 0.001
    // and tick 0.5 gets 99.9, which floors to 99.5.
    if (position > 0.0) return round_price_down(base * (1.0 - account.slippage_rate), account.tick_size);
    return round_price_up(base * (1.0 + account.slippage_rate), account.tick_size);
  }

  // Take-profits fill without slippage.
  double take_profit_price(double base) const {
    return position > 0.0 ? round_price_down(base, account.tick_size) : round_price_up(base, account.tick_size);
  }

  double entry_price(int side, double open) const {
    // The entry pays slippage the other way. For example, a long at open 100 with slippage 0.001
    // and tick 0.5 gets 100.1, which rounds up to 100.5.
    if (side > 0) return round_price_up(open * (1.0 + account.slippage_rate), account.tick_size);
    return round_price_down(open * (1.0 - account.slippage_rate), account.tick_size);
  }

  // Closes the whole position at `price` against the reference price; returns the fee.
  double close_position(double price, IntrabarFillReason reason, std::int64_t fill_sequence, bool ambiguity) {
    const double qty = std::abs(position);
    // The closing fill trades against the position: a sell for a long, a buy for a short.
    const std::int8_t side = position > 0.0 ? -1 : 1;
    const double fee = book_fill(qty, price, reason, side, ambiguity, fill_sequence);
    // Realises the PnL from `reference_price` (the open or the entry price) to the fill, minus the
    // fee. The open-to-fill move was never marked before, so nothing is counted twice.
    equity += account::price_pnl(position, reference_price, price, account.contract_size) - fee;
    position = 0.0;
    average_entry = 0.0;
    // Clearing the levels to NaN means later bars see no protective level until a new entry sets
    // one.
    active_stop = kNaN;
    active_take_profit = kNaN;
    return fee;
  }

  void record_row() {
    // Margins are taken on the notional at the bar's close. A position closed during the bar has
    // zero notional.
    const double notional =
        account::notional_of(position, market.closes[static_cast<std::size_t>(bar)], account.contract_size);
    push_intrabar_path_row(result, profile, flags, equity, position, average_entry, active_stop, active_take_profit,
                           bar_fees, bar_funding, account::initial_margin_of(notional, account.leverage),
                           account::maintenance_margin_of(notional, account.maintenance_ratio));
  }

  // The row of a liquidated account: everything zero except the given fees, funding and flags.
  void record_liquidated_row(double fees, double funding) {
    push_intrabar_path_row(result, profile, flags, 0.0, 0.0, 0.0, kNaN, kNaN, fees, funding, 0.0, 0.0);
  }

  void enter_liquidation() {
    // Equity is forced to 0 after `close_position` booked the closing PnL, so any remaining
    // balance, positive or negative, is discarded.
    flags |= kEventPositionClosed | kEventLiquidation;
    equity = 0.0;
    liquidated = true;
    liquidation_bar = bar;
  }

  void charge_funding(double amount) {
    equity -= amount;
    total_funding += amount;
    bar_funding += amount;
    flags |= kEventFunding;
  }

  // The accepted quantity of an entry, or nothing when sizing, the minimums or the margin refuse it.
  std::optional<double> entry_quantity(int side, double size, double price, std::size_t signal_bar) const {
    // The units mode, and any unknown mode, takes the size as the raw quantity.
    double raw = size;
    switch (account.sizing_mode) {
      case kSizingFixedNotional:
        // Example: size 1, fixed notional 1000, contract size 1 and price 50 give 20.
        raw = size * account.fixed_notional / (account.contract_size * price);
        break;
      case kSizingEquityFraction:
        // Uses the equity as it stands at the entry: marked to the open and after any exit fills
        // earlier in the bar.
        raw = size * account.equity_fraction * equity / (account.contract_size * price);
        break;
      case kSizingRiskFraction: {
        // Example: equity 10000, risk fraction 0.01, size 1, price 100 and a stop 5 away give 100
        // / 5 = 20.
        const double stop_value = intent.stop_value[signal_bar];
        if (!valid_level(stop_value)) return std::nullopt;
        const double stop = level_price(stop_value, intent.level_mode, price, side, LevelKind::stop, account.tick_size);
        // A stop on the entry price would make the risk distance zero and the division undefined.
        if (stop == price) return std::nullopt;
        raw = size * account.risk_fraction * equity / (std::abs(price - stop) * account.contract_size);
        break;
      }
      default:
        break;
    }
    const domain::QuantityLimits limits{account.min_qty, 0.0, account.min_notional, account.contract_size};
    // The absolute raw quantity is quantized. Any code other than Accepted refuses the entry.
    const auto quantity = domain::quantize_quantity(std::abs(raw), price, account.qty_step, limits);
    if (!quantity || quantity->code != domain::QuantizationCode::Accepted) return std::nullopt;
    const double qty = quantity->qty;
    // Example: price 100, qty 20, contract size 1, leverage 10 and buffer 0.1 give 220, which must
    // not exceed equity. The negated comparison also refuses a NaN margin.
    const double margin = price * qty * account.contract_size / account.leverage * (1.0 + account.margin_buffer);
    if (!(margin <= equity)) return std::nullopt;
    return qty;
  }

  void open_position(int side, double qty, double price, std::size_t signal_bar) {
    // The reversal bit is set earlier in the same bar only by a reversal exit.
    const IntrabarFillReason reason =
        (flags & kEventReversal) != 0 ? IntrabarFillReason::reversal_entry : IntrabarFillReason::entry;
    const double fee = book_fill(qty, price, reason, static_cast<std::int8_t>(side), false, next_sequence());
    // Only the fee leaves equity here. The PnL mark starts from the entry price, which
    // `reference_price` takes next.
    equity -= fee;
    position = static_cast<double>(side) * qty;
    average_entry = price;
    reference_price = price;
    flags |= kEventEntryFilled;
    // Entries are counted only when they fill, so session quotas count filled entries, not
    // signals.
    if (session.has_value()) ++(side > 0 ? session->session_long_entries : session->session_short_entries);
    const std::uint8_t mode = intent.level_mode;
    const double tick = account.tick_size;
    // All levels use the signal bar's values with the entry price as reference.
    active_take_profit =
        level_price(intent.take_profit_value[signal_bar], mode, price, side, LevelKind::take_profit, tick);
    const double stop = level_price(intent.stop_value[signal_bar], mode, price, side, LevelKind::stop, tick);
    const double trailing = level_price(intent.trailing_value[signal_bar], mode, price, side, LevelKind::stop, tick);
    if (std::isnan(stop)) {
      active_stop = trailing;
    } else if (std::isnan(trailing)) {
      active_stop = stop;
    } else {
      // With both a stop and a trailing level, the tighter one wins. For example, a long with stop
      // 95 and trailing 97 keeps 97.
      active_stop = side > 0 ? std::max(stop, trailing) : std::min(stop, trailing);
    }
  }

  // Applies the first session rule or entry condition that keeps the signal from trading (its flags
  // and counter); false when the entry goes on to sizing.
  bool entry_blocked(int side, bool exit_flag, int side_at_exits, std::size_t t) {
    // Checks run in a fixed order and the first match wins. The forced-flat skip raises no
    // counter.
    if (sessions != nullptr) {
      if (sessions->suppress_entry_on_force_flat_bar && sessions->force_flat_at_open[t] != 0) {
        flags |= kEventEntrySkipped | kEventForcedFlat;
        return true;
      }
      if (sessions->entry_allowed_at_open[t] == 0) {
        ++session->entry_window_blocked_count;
        flags |= kEventEntrySkipped | kEventOutsideEntryWindow;
        return true;
      }
      // The flag is true when the previous bar closed the position on its stop or take-profit. A
      // session change clears it.
      if (previous_protective_exit && sessions->protective_reentry_policy == kSuppressReentryAfterProtectiveExit) {
        ++session->reentry_suppressed_count;
        flags |= kEventEntrySkipped | kEventReentrySuppressed;
        return true;
      }
      const std::int64_t quota =
          side > 0 ? sessions->max_long_entries_per_session : sessions->max_short_entries_per_session;
      const std::uint64_t made = side > 0 ? session->session_long_entries : session->session_short_entries;
      // Compares the limit with entries already filled this session. With a limit of 2 and two
      // entries made, a third is blocked; -1 means no limit.
      if (quota != kNoEntryQuota && made >= static_cast<std::uint64_t>(quota)) {
        ++(side > 0 ? session->long_quota_blocked_count : session->short_quota_blocked_count);
        flags |= kEventEntrySkipped | kEventQuotaBlocked;
        return true;
      }
    }
    // Keeps the side that was just exited on the signal bar's exit flag from being reopened. For
    // example, a long with both exit_long and a long entry signal is closed and stays flat.
    if (exit_flag && side_at_exits != 0 && side == side_at_exits) {
      flags |= kEventEntrySkipped;
      return true;
    }
    return false;
  }

  // Stop-loss and take-profit against the bar's range; true when one of them closed the position.
  bool resolve_protective_levels(std::size_t t) {
    const double open = market.opens[t];
    const double high = market.highs[t];
    const double low = market.lows[t];
    const bool is_long = position > 0.0;
    const bool stop_valid = valid_level(active_stop);
    const bool take_profit_valid = valid_level(active_take_profit);
    // A long's stop is hit when the low reaches it; a short's when the high does. The take-profit
    // is the reverse.
    const bool stop_hit = stop_valid && (is_long ? low <= active_stop : high >= active_stop);
    const bool take_profit_hit =
        take_profit_valid && (is_long ? high >= active_take_profit : low <= active_take_profit);
    if (!stop_hit && !take_profit_hit) return false;

    const bool ambiguous = stop_hit && take_profit_hit;
    bool take_stop = stop_hit;
    const std::uint8_t policy = request.fill_policy.same_bar_policy;
    if (ambiguous) {
      // Policies 4 and 5 follow the bar's path: high first (4) or low first (5).
      take_stop = policy == 1 || policy == 2 || (policy == 4 && !is_long) || (policy == 5 && is_long);
      // Policy 3 takes the take-profit. An ambiguous bar raises the count and flag once, and its
      // record competes for the shared detail budget.
      ++ambiguity_count;
      flags |= kEventAmbiguous;
      keep_intrabar_ambiguity(result, profile, bar, policy);
    }
    if (take_stop) {
      // A bar that opens beyond the stop fills from the open instead of the level. For example, a
      // long with stop 95 that opens at 93 exits from 93, less slippage.
      const bool opened_through = is_long ? open <= active_stop : open >= active_stop;
      close_position(closing_price(opened_through ? open : active_stop), IntrabarFillReason::stop_loss, next_sequence(),
                     ambiguous);
      flags |= kEventPositionClosed | kEventStopLoss;
    } else {
      const bool opened_through = is_long ? open >= active_take_profit : open <= active_take_profit;
      // The open is used only under the gap-open policy. Otherwise a gapped take-profit fills at
      // its level, even when the open was better.
      const bool at_open = request.fill_policy.take_profit_gap_policy == kTakeProfitAtGapOpen && opened_through;
      close_position(take_profit_price(at_open ? open : active_take_profit), IntrabarFillReason::take_profit,
                     next_sequence(), ambiguous);
      flags |= kEventPositionClosed | kEventTakeProfit;
    }
    // Read at the next bar as `previous_protective_exit` for the re-entry rule.
    if (session.has_value()) session->protective_exit_flag = true;
    return true;
  }

  // Maintenance test at the bar's adverse extreme; true when it liquidated the account.
  bool liquidate_intrabar(std::size_t t) {
    // The worst price of the bar for the position: the low for a long, the high for a short.
    const double adverse = position > 0.0 ? market.lows[t] : market.highs[t];
    const double requirement = account::maintenance_margin_of(
        account::notional_of(position, adverse, account.contract_size), account.maintenance_ratio);
    // The PnL runs from `reference_price`, so equity marked to the open or the entry is tested at
    // the extreme.
    const double adverse_equity =
        equity + account::price_pnl(position, reference_price, adverse, account.contract_size);
    // Unlike the other routes, an equity that is not a number breaches here.
    if (!(requirement > 0.0) || adverse_equity > requirement) return false;
    // The fill is at the adverse extreme with closing slippage. This runs only when no protective
    // level closed the position.
    close_position(closing_price(adverse), IntrabarFillReason::liquidation, next_sequence(), false);
    enter_liquidation();
    return true;
  }

  // The trailing stop ratchets toward the position from this bar's close, never against it.
  void update_trailing_stop(std::size_t t) {
    // Uses the current bar's trailing value against its close. The new stop first acts on the next
    // bar's range.
    const double value = intent.trailing_value[t];
    if (!valid_level(value)) return;
    const int side = position_side();
    const double candidate =
        level_price(value, intent.level_mode, market.closes[t], side, LevelKind::stop, account.tick_size);
    if (std::isnan(candidate)) return;
    // A NaN stop (none set yet) takes the candidate directly.
    if (!std::isfinite(active_stop)) {
      active_stop = candidate;
    } else {
      // Example: a long with trailing distance 5 and stop 95 moves to 98 at close 103, then stays
      // at 98 at close 99 (candidate 94).
      active_stop = side > 0 ? std::max(active_stop, candidate) : std::min(active_stop, candidate);
    }
  }

  // False once an observation was refused (equity below zero, say): that is an outcome of the
  // caller's settings, not a broken assumption, so it ends the run as an error value.
  bool observe(std::size_t t, const char* context) {
    // Exposure is notional at the close over equity. It is 0 when equity is not positive, so the
    // division never happens.
    const double exposure = equity > 0.0 ? std::abs(position) * market.closes[t] * account.contract_size / equity : 0.0;
    if (auto observed = engine::observe_metric(reducer, market.timestamps_ns[t], equity, exposure); !observed) {
      refusal = std::string(context) + ": " + domain::domain_error_text(observed.error());
      return false;
    }
    return true;
  }

  void run_bar(std::size_t t);
  void close_at_end();
};

void BracketRun::run_bar(std::size_t t) {
  bar = static_cast<std::int64_t>(t);
  // Per-bar state starts fresh at each bar.
  sequence = 0;
  bar_fees = 0.0;
  bar_funding = 0.0;
  flags = 0;
  if (session.has_value()) {
    // Moves the last bar's protective flag aside before this bar can set its own.
    previous_protective_exit = session->protective_exit_flag;
    session->protective_exit_flag = false;
  }

  // The previous bar's end state is observed before this bar changes anything. The last bar is
  // observed after the loop.
  if (!observe(t - 1, kObservationFailure)) return;
  // Once liquidated, every later bar writes a zero row.
  if (liquidated) {
    record_liquidated_row(0.0, 0.0);
    return;
  }

  const double open = market.opens[t];
  // Marks the gap from the previous close to this open, so gaps reach equity before any test.
  if (position != 0.0) equity += account::price_pnl(position, market.closes[t - 1], open, account.contract_size);
  reference_price = open;

  // The baseline is the first bar's id, so a change counts only when the id differs from the last
  // one seen. A change resets the entry counts and the re-entry suppression.
  if (sessions != nullptr && sessions->session_id[t] != session->last_session_id) {
    ++session->session_reset_count;
    flags |= kEventSessionStart;
    session->session_long_entries = 0;
    session->session_short_entries = 0;
    previous_protective_exit = false;
    session->last_session_id = sessions->session_id[t];
  }

  if (position != 0.0) {
    const double requirement = account::maintenance_margin_of(
        account::notional_of(position, open, account.contract_size), account.maintenance_ratio);
    // The opening maintenance test. A NaN equity also fails the negated comparison and liquidates
    // at the open, and the row carries the fee.
    if (requirement > 0.0 && !(equity > requirement)) {
      const double fee = close_position(closing_price(open), IntrabarFillReason::liquidation, next_sequence(), false);
      enter_liquidation();
      record_liquidated_row(fee, 0.0);
      return;
    }
  }

  const bool funding_bar = market.funding_mask[t] == 1;
  // The timestamp-semantics code is compared with the funding constants. Under the open setting, a
  // held position pays at the open, before any exit.
  if (request.fill_policy.bar_timestamp_semantics == kFundingAtOpen && position != 0.0 && funding_bar) {
    charge_funding(account::funding_charge(position, open, account.contract_size, market.funding[t]));
  }

  const std::size_t signal_bar = t - 1;
  // Signals come from the previous bar.
  int side = intent.entry_side[signal_bar];
  double size = intent.entry_size[signal_bar];
  // Only the exit flag matching the current side counts; a flat account has none.
  const bool exit_flag = position > 0.0   ? intent.exit_long[signal_bar] != 0
                         : position < 0.0 ? intent.exit_short[signal_bar] != 0
                                          : false;

  if (sessions != nullptr) {
    // The forced close comes before the signal filters, so the checks below see a flat account.
    if (sessions->force_flat_at_open[t] != 0 && position != 0.0) {
      close_position(closing_price(open), IntrabarFillReason::forced_flat, next_sequence(), false);
      ++session->session_forced_exit_count;
      flags |= kEventPositionClosed | kEventForcedFlat;
    }
    // A signal made in a different session is dropped when pending signals are cancelled on a
    // session change.
    if (side != 0 && sessions->cancel_pending_on_session_change &&
        sessions->session_id[signal_bar] != sessions->session_id[t]) {
      ++session->stale_session_signal_count;
      flags |= kEventEntrySkipped | kEventStaleSignal;
      side = 0;
      size = 0.0;
    }
    // Under flat-only, a held position drops the signal, which also rules out a reversal.
    if (side != 0 && position != 0.0 && sessions->entry_position_policy == kEntryFromFlatOnly) {
      ++session->flat_only_blocked_count;
      flags |= kEventEntrySkipped | kEventFlatOnlyBlocked;
      side = 0;
      size = 0.0;
    }
  }

  // Captured after any forced close, so a position closed that way takes no further exit.
  const int side_at_exits = position_side();
  if (side_at_exits != 0) {
    const bool opposite = side == -side_at_exits;
    const bool reversal_allowed = sessions == nullptr || sessions->entry_position_policy != kEntryFromFlatOnly;
    // An opposite signal books a reversal exit even when the exit flag is also set.
    if (exit_flag || (opposite && reversal_allowed)) {
      close_position(closing_price(open),
                     opposite ? IntrabarFillReason::reversal_exit : IntrabarFillReason::exit_signal, next_sequence(),
                     false);
      flags |= kEventPositionClosed | (opposite ? kEventReversal : kEventExitSignal);
    }
  }

  // Entries need a positive size, a side and a flat account. A same-side signal while holding does
  // nothing.
  if (size > 0.0 && side != 0 && position == 0.0) {
    const double price = entry_price(side, open);
    if (!entry_blocked(side, exit_flag, side_at_exits, t)) {
      if (const std::optional<double> qty = entry_quantity(side, size, price, signal_bar)) {
        open_position(side, *qty, price, signal_bar);
      } else {
        // Only sizing, minimum and margin refusals count as rejections; blocked entries do not.
        ++rejected_count;
        flags |= kEventEntryRejected;
      }
    }
  }

  // Levels are checked after the entry, so a position opened at this open can hit its stop or
  // take-profit in the same bar.
  const bool level_hit = position != 0.0 && resolve_protective_levels(t);
  // Liquidation is tested only when no level closed the position.
  if (!level_hit && position != 0.0) {
    if (liquidate_intrabar(t)) {
      record_liquidated_row(bar_fees, bar_funding);
      return;
    }
    update_trailing_stop(t);
    const double close = market.closes[t];
    // Marks from `reference_price` to the close. A position closed within the bar needs no mark.
    equity += account::price_pnl(position, reference_price, close, account.contract_size);
    // The close setting charges funding on the close price. A position closed earlier in the bar
    // pays none.
    if (request.fill_policy.bar_timestamp_semantics == kFundingAtClose && funding_bar) {
      charge_funding(account::funding_charge(position, close, account.contract_size, market.funding[t]));
    }
  }
  record_row();
}

void BracketRun::close_at_end() {
  // The end-of-run close is skipped when disabled, when flat, or after liquidation.
  const std::size_t last = static_cast<std::size_t>(market.n_bars - 1);
  if (!request.fill_policy.close_on_last_bar || position == 0.0 || liquidated) return;
  const double close = market.closes[last];
  const double price = closing_price(close);
  const double qty = std::abs(position);
  // The fill row carries the last bar and sequence 99, apart from that bar's own sequence numbers.
  bar = static_cast<std::int64_t>(last);
  const double fee =
      book_fill(qty, price, IntrabarFillReason::end_of_run, position > 0.0 ? -1 : 1, false, kEndOfRunSequence);
  // Equity is already marked to the close, so only the slippage and rounding gap plus the fee
  // change it.
  equity += account::price_pnl(position, close, price, account.contract_size) - fee;
  position = 0.0;
  average_entry = 0.0;
  active_stop = kNaN;
  active_take_profit = kNaN;
  // There are no paths under the score profile.
  if (!result.paths.has_value() || result.paths->equity.empty()) return;
  // The last row shows the account after the close; its levels read 0 rather than NaN.
  IntrabarPaths& paths = *result.paths;
  paths.equity.back() = equity;
  paths.position.back() = 0.0;
  paths.average_entry.back() = 0.0;
  paths.active_stop.back() = 0.0;
  paths.active_take_profit.back() = 0.0;
  paths.initial_margin.back() = 0.0;
  paths.maintenance_margin.back() = 0.0;
  // Adds the fee to the bar's fee entry. The event flags stay unchanged.
  paths.fees.back() += fee;
}

}  // namespace

std::expected<IntrabarRunResult, domain::Error> run_intrabar_bracket(const IntrabarRequest& request) {
  const engine::FullMarketTape& market = *request.market;
  const std::size_t bars = static_cast<std::size_t>(market.n_bars);
  // The reducer starts from the initial capital.
  auto reducer = engine::new_metric_reducer(engine::MetricContractV2{}, request.account.initial_capital);
  // Setup failure throws, since it means the static contract itself is broken.
  if (!reducer) fail(kMetricSetupFailure, reducer.error());

  IntrabarRunResult result = new_intrabar_run_result(request.output_profile, request.audit_detail_limit, bars);
  // Points into the request, which outlives the run.
  const IntrabarSessionConfig* sessions = request.session.has_value() ? &*request.session : nullptr;
  BracketRun run{.request = request,
                 .account = request.account,
                 .intent = request.intent,
                 .market = market,
                 .sessions = sessions,
                 .profile = request.output_profile,
                 .result = result,
                 .reducer = std::move(*reducer),
                 .equity = request.account.initial_capital};
  if (sessions != nullptr) {
    run.session = IntrabarSessionSummary{};
    // The first bar's id is the baseline for detecting session changes.
    run.session->last_session_id = sessions->session_id.front();
  }

  // Bar 0 is never traded: the signals of bar t - 1 act at bar t.
  push_intrabar_path_row(result, request.output_profile, 0, run.equity, 0.0, 0.0, kNaN, kNaN, 0.0, 0.0, 0.0, 0.0);
  // Stops at the first refused observation.
  for (std::size_t t = 1; t < bars && run.refusal.empty(); ++t) run.run_bar(t);
  if (run.refusal.empty()) {
    run.close_at_end();
    // The last bar is observed after the end-of-run close, so the close's fee and slippage are
    // included.
    run.observe(bars - 1, kFinalObservationFailure);
  }
  // A refusal returns only the error; the partly built result is dropped.
  if (!run.refusal.empty()) return std::unexpected(domain::value_error(std::move(run.refusal)));

  // The field order follows `IntrabarFinalValues`.
  const IntrabarFinalValues values{run.equity,        run.position,       run.total_fee,       run.total_turnover,
                                   run.total_funding, run.fill_count,     run.ambiguity_count, run.rejected_count,
                                   run.liquidated,    run.liquidation_bar};
  // The reducer and session summary are moved into the result.
  finish_intrabar_run_result(result, std::move(run.reducer), request, values, std::move(run.session));
  return result;
}

}  // namespace corvane::execution::intrabar
