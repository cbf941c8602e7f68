/*
 * Replays a tape of fills and funding rows against a linear account bar by bar, returning a
 * summary, per-bar paths or a full audit trace. run_fill_replay checks the market tape and both
 * row lists, then for each bar marks the account, books funding before or after the fills, tests
 * for liquidation after each booking phase and closes the bar. Each step appends rows to a
 * canonical trace, folded into a two-lane digest with floats rounded to ticks. Rows are read
 * through cursors that only advance, so both lists must be sorted by bar then sequence.
 */
#include "engine/fill_replay.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include "domain/fingerprint.hpp"
#include "domain/numeric.hpp"

namespace corvane::engine {

namespace {

using domain::finite_positive;

using account::AccountCode;
using account::LinearAccount;
using account::LinearAccountSnapshot;

constexpr const char* kUnsupportedFundingPhase = "unsupported fill replay funding phase";
constexpr const char* kUnsupportedOutputProfile = "unsupported fill replay output profile";
constexpr const char* kInvalidMarketTape = "invalid FillReplay V2 market tape";
constexpr const char* kDimensionsOverflow = "fill replay dimensions overflow";
constexpr const char* kInvalidFillRow = "invalid FillReplay V2 fill row";
constexpr const char* kUnsortedFillRows = "FillReplay V2 fill rows must be strictly sorted by bar_index then sequence";
constexpr const char* kInvalidFundingRow = "invalid FillReplay V2 funding row";
constexpr const char* kUnsortedFundingRows =
    "FillReplay V2 funding rows must be strictly sorted by bar_index then sequence";
constexpr const char* kCursorNotConsumed = "fill replay cursor did not consume every row";
constexpr const char* kTraceSequenceOverflow = "canonical trace sequence overflow";
constexpr const char* kProfileOutsideTable = "fill replay output profile outside its table";

// Fills the position fields of rows without a symbol and the price of account rows; the digest
// hashes it as a single tag byte.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr std::uint64_t kFnvPrime = domain::kFingerprintPrime;
constexpr std::uint64_t kTraceSeedA = 0xd1c3840764ae7bd4ULL;
constexpr std::uint64_t kTraceSeedB = 0xb86991e0d4dacd42ULL;
constexpr std::uint8_t kTraceLaneBMask = 0xa5;
// Present state hashes are capped at this value, so none can equal kAbsent, the all-ones marker
// for a missing value.
constexpr std::uint64_t kLargestStateHash = (std::uint64_t{1} << 63) - 1;
constexpr std::uint64_t kAbsent = ~std::uint64_t{0};

domain::DomainError message(const char* text) { return domain::Message{text}; }
domain::DomainError account_refusal(AccountCode code) { return domain::Message{account::account_code_text(code)}; }

// --- trace digest -------------------------------------------------------------------------------------

void feed_byte(TraceLanes& lanes, std::uint8_t byte) {
  // Each lane folds the byte in by xor then multiply; lane b sees the byte xored with a mask, so
  // the two lanes take different inputs from the same byte.
  lanes.a = (lanes.a ^ byte) * kFnvPrime;
  lanes.b = (lanes.b ^ static_cast<std::uint8_t>(byte ^ kTraceLaneBMask)) * kFnvPrime;
}

void feed_word(TraceLanes& lanes, std::uint64_t word) {
  // Bytes go in low byte first, so a word hashes the same on any host byte order.
  for (int i = 0; i < 8; ++i) feed_byte(lanes, static_cast<std::uint8_t>(word >> (8 * i)));
}

// Rounds half away from zero to a multiple of tick: 1.26 with tick 0.1 gives floor(12.6 + 0.5) *
// 0.1 = 1.3, and -1.26 gives -1.3; non-finite values and a non-positive tick pass through
// unchanged.
double round_to_tick(double v, double tick) {
  if (!std::isfinite(v) || !(tick > 0.0)) return v;
  const double r = std::floor(std::fabs(v) / tick + 0.5) * tick;
  // A result that rounds to zero returns +0.0, so -0.0 and 0.0 reach the digest alike.
  if (r == 0.0) return 0.0;
  return std::copysign(r, v);
}

std::uint64_t clamp_state_hash(const std::optional<std::uint64_t>& hash) {
  // A missing hash feeds kAbsent; a present one above 2^63 - 1 is capped there.
  if (!hash) return kAbsent;
  return std::min(*hash, kLargestStateHash);
}

// Reinterprets the signed value's bits as unsigned for hashing.
std::uint64_t signed_word(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// --- replay state -------------------------------------------------------------------------------------

struct ReplayCounts {
  // Counts per row kind and outcome; they are copied into the summary.
  std::uint64_t accepted_fills = 0;
  std::uint64_t rejected_fills = 0;
  std::uint64_t accepted_funding = 0;
  std::uint64_t rejected_funding = 0;
};

// The trace under construction with its sequence counter.
struct TraceSink {
  std::vector<CanonicalTraceRow> rows;
  // Sequence of the next row: starts at 0 and grows by one per pushed row.
  std::uint64_t next_sequence = 0;
};

// Appends one row; cash, position of `symbol`, realised PnL, margins and state hashes come from the two
// snapshots. Rows without a symbol carry NaN positions.
void push_trace_row(TraceSink& trace, std::uint32_t bar_index, std::int64_t timestamp, TraceEventKind kind,
                    std::optional<std::uint32_t> symbol, double qty, double price, double fee,
                    const LinearAccountSnapshot& before, const LinearAccountSnapshot& after, std::int32_t reason_code) {
  // The largest value is never handed out, so the counter cannot wrap back to 0.
  if (trace.next_sequence == std::numeric_limits<std::uint64_t>::max()) {
    throw domain::InternalFailure(kTraceSequenceOverflow);
  }
  // Order status, aux ids and aux code are fixed to -1, absent and 0, as replay rows refer to no
  // order.
  trace.rows.push_back(CanonicalTraceRow{
      .sequence = trace.next_sequence,
      .bar_index = bar_index,
      .event_timestamp_ns = timestamp,
      .effective_timestamp_ns = timestamp,
      .event_kind = kind,
      .symbol = symbol,
      .reason_code = reason_code,
      .order_status_code = -1,
      .qty = qty,
      .price = price,
      .fee = fee,
      .cash_before = before.cash,
      .cash_after = after.cash,
      .position_before = symbol ? before.qty[*symbol] : kNaN,
      .position_after = symbol ? after.qty[*symbol] : kNaN,
      .realized_pnl_before = before.total_realized_pnl,
      .realized_pnl_after = after.total_realized_pnl,
      .initial_margin_before = before.initial_margin,
      .initial_margin_after = after.initial_margin,
      .maintenance_margin_before = before.maintenance_margin,
      .maintenance_margin_after = after.maintenance_margin,
      .state_hash_before = before.state_hash,
      .state_hash_after = after.state_hash,
      .aux_id_1 = std::nullopt,
      .aux_id_2 = std::nullopt,
      .aux_code = 0,
  });
  ++trace.next_sequence;
}

void push_account_row(TraceSink& trace, std::uint32_t bar, std::int64_t timestamp, TraceEventKind kind,
                      const LinearAccountSnapshot& before, const LinearAccountSnapshot& after,
                      std::int32_t reason_code) {
  // Account rows carry no symbol, zero quantity and fee, and a NaN price.
  push_trace_row(trace, bar, timestamp, kind, std::nullopt, 0.0, kNaN, 0.0, before, after, reason_code);
}

// Reason codes are the enums' underlying values.
std::int32_t code_reason(AccountCode code) { return static_cast<std::int32_t>(code); }
std::int32_t state_reason(account::LiquidationState state) { return static_cast<std::int32_t>(state); }

// Books the funding rows of bar `bar` from `cursor` on; refusals become REJECTED rows and counts.
void apply_fill_replay_funding(std::uint32_t bar, std::int64_t timestamp, std::span<const FillReplayFundingRow> rows,
                               std::size_t& cursor, LinearAccount& account, TraceSink& trace, ReplayCounts& counts,
                               LinearAccountSnapshot& scratch_snapshot) {
  // Rows are sorted by bar, so this stops at the first row of a later bar and leaves the cursor
  // there for that bar's call.
  while (cursor < rows.size() && static_cast<std::uint64_t>(rows[cursor].bar_index) == bar) {
    const FillReplayFundingRow& row = rows[cursor];
    ++cursor;
    auto booked = account::apply_funding_event(account, {row.funding_id, row.rate, row.symbol});
    if (!booked) {
      ++counts.rejected_funding;
      // A refused funding row leaves the account as it was, so one snapshot serves as both before
      // and after, priced at the current mark.
      account::snapshot_account_into(account, scratch_snapshot);
      push_trace_row(trace, bar, timestamp, TraceEventKind::rejected, row.symbol, 0.0,
                     account.positions.mark[row.symbol], 0.0, scratch_snapshot, scratch_snapshot,
                     code_reason(booked.error()));
      continue;
    }
    ++counts.accepted_funding;
    // The fee column carries the payment's magnitude; its direction shows in cash before and
    // after.
    push_trace_row(trace, bar, timestamp, TraceEventKind::funding_applied, row.symbol, 0.0,
                   booked->before.mark[row.symbol], std::fabs(booked->payment), booked->before, booked->after, 0);
  }
}

// Runs the liquidation test; a liquidation writes its begin row, one row per closed symbol and its end row.
std::expected<void, AccountCode> apply_fill_replay_liquidation(std::uint32_t bar, std::int64_t timestamp,
                                                               LinearAccount& account, TraceSink& trace,
                                                               double liquidation_fee_rate) {
  // An error refuses the whole replay; a value holding no outcome means no liquidation happened
  // and writes no rows.
  auto outcome = account::liquidate_account(account, liquidation_fee_rate);
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->has_value()) return {};
  const account::LiquidationOutcome& liquidation = **outcome;
  // The begin row shows the state before any closing fill on both sides, with the previous
  // liquidation state as reason; the end row mirrors it with the new state.
  push_account_row(trace, bar, timestamp, TraceEventKind::liquidation_begin, liquidation.before, liquidation.before,
                   state_reason(liquidation.previous_state));
  for (const account::FillBooking& fill : liquidation.fills) {
    push_trace_row(trace, bar, timestamp, TraceEventKind::liquidation_fill, fill.symbol, fill.qty, fill.price, fill.fee,
                   fill.before, fill.after, 0);
  }
  push_account_row(trace, bar, timestamp, TraceEventKind::liquidation_end, liquidation.after, liquidation.after,
                   state_reason(liquidation.new_state));
  return {};
}

// --- input checks -------------------------------------------------------------------------------------

bool sorted_after(std::int64_t bar, std::int64_t sequence, std::int64_t previous_bar, std::int64_t previous_sequence) {
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  // Compares (bar, sequence) lexicographically: (3, 7) follows (3, 5), (2, 9) does not follow (3,
  // 0), and an equal pair fails, so duplicate keys are refused.
  const Key key{static_cast<std::uint64_t>(bar), static_cast<std::uint64_t>(sequence)};
  const Key previous{static_cast<std::uint64_t>(previous_bar), static_cast<std::uint64_t>(previous_sequence)};
  return key > previous;
}

std::optional<domain::DomainError> check_market(const FillReplayInput& input) {
  const std::uint64_t n_bars = input.timestamps_ns.size();
  const std::uint64_t n_symbols = input.n_symbols;
  if (n_bars == 0 || n_symbols == 0) return message(kInvalidMarketTape);
  // Guards the product that sizes the mark tape: with 4 symbols, n_bars may be at most max / 4.
  if (n_bars > std::numeric_limits<std::uint64_t>::max() / n_symbols) return message(kDimensionsOverflow);
  // The mark tape holds n_bars rows of n_symbols marks, all finite and positive; timestamps must
  // strictly increase; and bar numbers must fit in the uint32_t the replay loop counts with.
  const bool tape_ok = input.marks.size() == n_bars * n_symbols && input.config.contract_sizes.size() == n_symbols &&
                       std::all_of(input.marks.begin(), input.marks.end(), finite_positive) &&
                       std::adjacent_find(input.timestamps_ns.begin(), input.timestamps_ns.end(),
                                          std::greater_equal<>()) == input.timestamps_ns.end() &&
                       n_bars < (std::uint64_t{1} << 32);
  if (!tape_ok) return message(kInvalidMarketTape);
  return std::nullopt;
}

std::optional<domain::DomainError> check_fill_rows(std::span<const FillReplayFillRow> rows, std::uint64_t n_bars,
                                                   std::uint64_t n_symbols) {
  // Ids that only grow cannot repeat; otherwise every id is remembered for the duration of this check.
  const bool ids_increasing =
      std::adjacent_find(rows.begin(), rows.end(), [](const FillReplayFillRow& a, const FillReplayFillRow& b) {
        return a.fill_id >= b.fill_id;
      }) == rows.end();
  std::unordered_set<std::int64_t> seen;
  // With increasing ids the short-circuit below never calls insert, so the set stays empty.
  if (!ids_increasing) seen.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FillReplayFillRow& row = rows[i];
    // A fill needs a finite quantity whose magnitude exceeds the tolerance, a bar and symbol
    // inside the tape, a finite non-negative fee and a positive price; the bar is cast to
    // unsigned, so a negative bar fails the range test.
    const bool valid = std::isfinite(row.qty) && std::fabs(row.qty) > domain::kTolerance &&
                       static_cast<std::uint64_t>(row.bar_index) < n_bars && row.symbol < n_symbols &&
                       std::isfinite(row.fee) && row.fee >= 0.0 && finite_positive(row.price) &&
                       (ids_increasing || seen.insert(row.fill_id).second);
    if (!valid) return message(kInvalidFillRow);
    // Each row is compared with its predecessor only, which under a strict order covers the whole
    // list.
    if (i > 0 && !sorted_after(row.bar_index, row.sequence, rows[i - 1].bar_index, rows[i - 1].sequence)) {
      return message(kUnsortedFillRows);
    }
  }
  return std::nullopt;
}

std::optional<domain::DomainError> check_funding_rows(std::span<const FillReplayFundingRow> rows, std::uint64_t n_bars,
                                                      std::uint64_t n_symbols) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FillReplayFundingRow& row = rows[i];
    // Funding rows need only an in-range bar and symbol and a finite rate; the rate's sign is left
    // to the account.
    if (static_cast<std::uint64_t>(row.bar_index) >= n_bars || row.symbol >= n_symbols || !std::isfinite(row.rate)) {
      return message(kInvalidFundingRow);
    }
    if (i > 0 && !sorted_after(row.bar_index, row.sequence, rows[i - 1].bar_index, rows[i - 1].sequence)) {
      return message(kUnsortedFundingRows);
    }
  }
  return std::nullopt;
}

void append_bar_paths(FillReplayPaths& paths, const LinearAccountSnapshot& end) {
  paths.equity.push_back(end.equity);
  paths.cash.push_back(end.cash);
  paths.fees_paid.push_back(end.total_fees);
  paths.funding_paid.push_back(end.total_funding);
  paths.initial_margin_path.push_back(end.initial_margin);
  paths.maintenance_margin_path.push_back(end.maintenance_margin);
  paths.available_equity_path.push_back(end.available_equity);
  paths.liquidation_state_path.push_back(static_cast<std::uint32_t>(end.liquidation_state));
  // Positions and average entries grow by n_symbols values per bar, in bar-major order.
  paths.positions.insert(paths.positions.end(), end.qty.begin(), end.qty.end());
  paths.average_entries.insert(paths.average_entries.end(), end.avg_entry.begin(), end.avg_entry.end());
}

// Each scalar path gets one value per bar and each per-symbol path n_bars times n_symbols, a
// product check_market has bounded.
void reserve_paths(FillReplayPaths& paths, std::uint64_t n_bars, std::uint64_t n_symbols) {
  for (std::vector<double>* path :
       {&paths.equity, &paths.cash, &paths.fees_paid, &paths.funding_paid, &paths.initial_margin_path,
        &paths.maintenance_margin_path, &paths.available_equity_path}) {
    path->reserve(n_bars);
  }
  paths.liquidation_state_path.reserve(n_bars);
  paths.positions.reserve(n_bars * n_symbols);
  paths.average_entries.reserve(n_bars * n_symbols);
}

}  // namespace

std::expected<FundingPhase, domain::DomainError> parse_funding_phase(std::uint8_t code) {
  // Codes 0 and 1 are cast to the enum; anything above is refused.
  if (code > 1) return std::unexpected(message(kUnsupportedFundingPhase));
  return static_cast<FundingPhase>(code);
}

std::expected<OutputProfile, domain::DomainError> parse_fill_replay_output_profile(std::uint8_t code) {
  // Codes 0 to 2 are cast to the enum; anything above is refused.
  if (code > 2) return std::unexpected(message(kUnsupportedOutputProfile));
  return static_cast<OutputProfile>(code);
}

std::expected<FillReplayConfig, AccountCode> new_fill_replay_account_config(
    std::vector<double> contract_sizes, std::vector<double> leverages, FundingPhase funding_phase,
    double initial_capital, double maintenance_ratio, double liquidation_fee_rate) {
  // The account's own checks run first and their code is returned as is; only the liquidation fee
  // rate is checked here.
  auto account_config = account::new_linear_account_config(std::move(contract_sizes), std::move(leverages),
                                                           initial_capital, maintenance_ratio);
  if (!account_config) return std::unexpected(account_config.error());
  if (!std::isfinite(liquidation_fee_rate) || liquidation_fee_rate < 0.0) {
    return std::unexpected(AccountCode::invalid_fee);
  }
  // Invariant checks start off; a caller sets the field to enable them.
  return FillReplayConfig{
      .contract_sizes = std::move(account_config->contract_sizes),
      .leverages = std::move(account_config->leverages),
      .initial_capital = initial_capital,
      .maintenance_ratio = maintenance_ratio,
      .liquidation_fee_rate = liquidation_fee_rate,
      .funding_phase = funding_phase,
      .invariant_checks = false,
  };
}

void hash_trace_float(TraceLanes& lanes, double value) {
  // A tag byte keeps NaN apart from every number: NaN feeds 0x00 alone, any other value 0x01 and
  // then its bits.
  if (std::isnan(value)) {
    feed_byte(lanes, 0x00);
    return;
  }
  feed_byte(lanes, 0x01);
  // Both zeros feed word 0, so -0.0 and 0.0 hash alike.
  feed_word(lanes, value == 0.0 ? 0 : std::bit_cast<std::uint64_t>(value));
}

CanonicalTraceFingerprint canonical_trace_fingerprint(std::span<const CanonicalTraceRow> rows, TraceTicks ticks) {
  // Two lanes run from fixed seeds; the fingerprint is the pair of final lane values.
  TraceLanes lanes{kTraceSeedA, kTraceSeedB};
  // The row count goes in first, so the trace length is part of the digest.
  feed_word(lanes, rows.size());
  for (const CanonicalTraceRow& row : rows) {
    feed_word(lanes, row.sequence);
    feed_word(lanes, row.bar_index);
    feed_word(lanes, signed_word(row.event_timestamp_ns));
    feed_word(lanes, signed_word(row.effective_timestamp_ns));
    // Optional ids feed kAbsent when missing.
    feed_word(lanes, row.symbol ? std::uint64_t{*row.symbol} : kAbsent);
    feed_word(lanes, row.aux_code);
    feed_word(lanes, row.aux_id_1 ? signed_word(*row.aux_id_1) : kAbsent);
    feed_word(lanes, row.aux_id_2 ? signed_word(*row.aux_id_2) : kAbsent);
    feed_word(lanes, static_cast<std::uint16_t>(row.event_kind));
    feed_word(lanes, signed_word(row.reason_code));
    feed_word(lanes, signed_word(row.order_status_code));
    feed_word(lanes, clamp_state_hash(row.state_hash_before));
    feed_word(lanes, clamp_state_hash(row.state_hash_after));

    const double quantity = ticks.quantity;
    const double money = ticks.money;
    // Floats are rounded to the quantity, price or money tick before hashing, so values that round
    // to the same tick hash alike.
    hash_trace_float(lanes, round_to_tick(row.qty, quantity));
    hash_trace_float(lanes, round_to_tick(row.price, ticks.price));
    hash_trace_float(lanes, round_to_tick(row.fee, money));
    hash_trace_float(lanes, round_to_tick(row.cash_before, money));
    hash_trace_float(lanes, round_to_tick(row.cash_after, money));
    hash_trace_float(lanes, round_to_tick(row.position_before, quantity));
    hash_trace_float(lanes, round_to_tick(row.position_after, quantity));
    hash_trace_float(lanes, round_to_tick(row.realized_pnl_before, money));
    hash_trace_float(lanes, round_to_tick(row.realized_pnl_after, money));
    hash_trace_float(lanes, round_to_tick(row.initial_margin_before, money));
    hash_trace_float(lanes, round_to_tick(row.initial_margin_after, money));
    hash_trace_float(lanes, round_to_tick(row.maintenance_margin_before, money));
    hash_trace_float(lanes, round_to_tick(row.maintenance_margin_after, money));
  }
  return CanonicalTraceFingerprint{lanes.a, lanes.b};
}

std::expected<FillReplayResult, domain::DomainError> run_fill_replay(FillReplayInput input) {
  // Checks run in the order market, fills, funding; the first refusal is returned.
  if (auto refusal = check_market(input)) return std::unexpected(*refusal);
  const std::uint64_t n_bars = input.timestamps_ns.size();
  const std::uint64_t n_symbols = input.n_symbols;
  if (auto refusal = check_fill_rows(input.fills, n_bars, n_symbols)) return std::unexpected(*refusal);
  if (auto refusal = check_funding_rows(input.funding, n_bars, n_symbols)) return std::unexpected(*refusal);

  FillReplayConfig& config = input.config;
  // The config's vectors are moved into the account config, so from here on only the config's
  // scalar fields are read.
  auto account_config = account::new_linear_account_config(
      std::move(config.contract_sizes), std::move(config.leverages), config.initial_capital, config.maintenance_ratio);
  if (!account_config) return std::unexpected(account_refusal(account_config.error()));
  account_config->invariant_checks = config.invariant_checks;
  LinearAccount account = account::new_linear_account(std::move(*account_config));

  // Reused for every booking, so the per-fill path keeps its capacity instead of allocating.
  LinearAccount preview_scratch = account;
  account::FillBooking booking{};
  LinearAccountSnapshot before{};
  LinearAccountSnapshot after{};

  TraceSink trace;
  // Two rows per bar (mark and bar close) plus one per fill and funding row; liquidation rows can
  // grow the vector past this.
  trace.rows.reserve(2 * n_bars + input.fills.size() + input.funding.size());
  FillReplayPaths paths{};
  paths.n_bars = n_bars;
  paths.n_symbols = n_symbols;
  reserve_paths(paths, n_bars, n_symbols);
  ReplayCounts counts;
  std::size_t fill_cursor = 0;
  std::size_t funding_cursor = 0;
  const std::span<const FillReplayFundingRow> funding_rows(input.funding);

  for (std::uint32_t bar = 0; bar < n_bars; ++bar) {
    const std::int64_t ts = input.timestamps_ns[bar];
    // Marks are bar-major: bar b's marks start at b * n_symbols.
    const std::span<const double> bar_marks(input.marks.data() + std::size_t{bar} * n_symbols, n_symbols);

    // The mark row shows the account before and after marking at this bar's prices; a marking
    // refusal ends the replay.
    account::snapshot_account_into(account, before);
    if (auto marked = account::mark_account(account, bar_marks); !marked) {
      return std::unexpected(account_refusal(marked.error()));
    }
    account::snapshot_account_into(account, after);
    push_account_row(trace, bar, ts, TraceEventKind::mark, before, after, 0);

    if (config.funding_phase == FundingPhase::before_fills) {
      // `after` is scratch for refused funding rows here; it is taken again before the bar close
      // row reads it.
      apply_fill_replay_funding(bar, ts, funding_rows, funding_cursor, account, trace, counts, after);
    }
    // Liquidation is tested after each booking phase, so funding booked before fills can trigger
    // it before any fill of the bar.
    if (auto done = apply_fill_replay_liquidation(bar, ts, account, trace, config.liquidation_fee_rate); !done) {
      return std::unexpected(account_refusal(done.error()));
    }

    // Between two fills nothing else touches the account, so the snapshot the last fill row ended with
    // is the next booking's `before`; it is kept in booking.before instead of being taken again.
    bool before_is_current = false;
    // The bar's first fill snapshots afresh, since marking, funding or liquidation changed the
    // account after the last fill row; rows of later bars stay for their own bar.
    while (fill_cursor < input.fills.size() && static_cast<std::uint64_t>(input.fills[fill_cursor].bar_index) == bar) {
      const FillReplayFillRow& row = input.fills[fill_cursor];
      ++fill_cursor;
      const account::AccountFill fill{row.fill_id, row.qty, row.price, row.fee, bar_marks[row.symbol], row.symbol};
      // commit_fill writes booking; with before_is_current set it reuses booking.before instead of
      // taking a new snapshot.
      const AccountCode code = account::commit_fill(account, fill, booking, preview_scratch, before_is_current);
      if (code != AccountCode::accepted) {
        ++counts.rejected_fills;
        // A refused fill leaves the account unchanged; its snapshot is both sides of the rejected
        // row and the next fill's before.
        account::snapshot_account_into(account, booking.before);
        push_trace_row(trace, bar, ts, TraceEventKind::rejected, row.symbol, row.qty, row.price, row.fee,
                       booking.before, booking.before, code_reason(code));
      } else {
        ++counts.accepted_fills;
        push_trace_row(trace, bar, ts, TraceEventKind::fill_applied, booking.symbol, booking.qty, booking.price,
                       booking.fee, booking.before, booking.after, 0);
        // The booked fill's after becomes the next fill's before; the swap exchanges the buffers
        // without copying them.
        std::swap(booking.before, booking.after);
      }
      before_is_current = true;
    }

    if (config.funding_phase == FundingPhase::after_fills) {
      apply_fill_replay_funding(bar, ts, funding_rows, funding_cursor, account, trace, counts, after);
    }
    if (auto done = apply_fill_replay_liquidation(bar, ts, account, trace, config.liquidation_fee_rate); !done) {
      return std::unexpected(account_refusal(done.error()));
    }
    // Invariants are checked once per bar, after both liquidation tests, and only when the config
    // enables it.
    if (config.invariant_checks && account::check_account_invariants(account) != AccountCode::accepted) {
      return std::unexpected(account_refusal(AccountCode::invariant_violation));
    }

    account::snapshot_account_into(account, after);
    // The bar close row and the paths take the same end-of-bar snapshot.
    push_account_row(trace, bar, ts, TraceEventKind::bar_close, after, after, 0);
    append_bar_paths(paths, after);
  }

  // Every fill and funding row must have been booked in some bar.
  if (fill_cursor != input.fills.size() || funding_cursor != input.funding.size()) {
    return std::unexpected(message(kCursorNotConsumed));
  }

  // The summary reads the live account, so it matches the last bar close; liquidated holds for any
  // state ordered at or after liquidated.
  paths.summary = FillReplaySummary{
      .final_cash = account.cash,
      .final_equity = account.equity,
      .total_realized_pnl = account.total_realized_pnl,
      .total_fees = account.total_fees,
      .total_funding = account.total_funding,
      .initial_margin = account.initial_margin,
      .maintenance_margin = account.maintenance_margin,
      .available_equity = account.available_equity,
      .liquidated = account.liquidation_state >= account::LiquidationState::liquidated,
      .liquidation_state = account.liquidation_state,
      .accepted_fill_count = counts.accepted_fills,
      .rejected_fill_count = counts.rejected_fills,
      .accepted_funding_count = counts.accepted_funding,
      .rejected_funding_count = counts.rejected_funding,
      .account_fingerprint = account::account_state_fingerprint(account),
      .trace_fingerprint = canonical_trace_fingerprint(trace.rows, kFillReplayTraceTicks),
  };

  // Both fingerprints are computed for every profile; score keeps only the summary, compact the
  // paths, and audit the paths with the trace rows.
  switch (input.output_profile) {
    case OutputProfile::score:
      return FillReplayResult{paths.summary};
    case OutputProfile::compact:
      return FillReplayResult{std::move(paths)};
    case OutputProfile::audit:
      return FillReplayResult{FillReplayAudit{std::move(paths), std::move(trace.rows)}};
  }
  // Reached only for a profile value outside the enum's three cases.
  throw domain::InternalFailure(kProfileOutsideTable);
}

}  // namespace corvane::engine
