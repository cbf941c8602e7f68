/*
 * Builds the one-symbol reactive session and drives it bar by bar from pre-converted command rows,
 * either in chunks that end at a chosen stop bar or over the whole tape from bar 0. Both runs find
 * each bar's commands through the offsets of LegacyBarCommands, step the bar with
 * step_converted_legacy_rows and fold its result into running totals. The chunk run also records
 * wake rows, and the tape run keeps per-bar paths and rows only when asked. Call
 * legacy_chunk_bounds before run_until_without_gil, and convert the commands for exactly the bars
 * it returns; a mismatch throws instead of returning an error.
 */
#include "engine/legacy_session.hpp"

#include <span>
#include <string>
#include <utility>

#include "domain/commands.hpp"
#include "domain/contract_registry.hpp"
#include "domain/quantize.hpp"
#include "engine/step_rows.hpp"

namespace corvane::engine {

namespace {

// Puts the product word and one space in front of the given text.
std::string with_product_word(const char* rest) { return std::string(domain::kProductWord) + " " + rest; }

// final_equity and final_position end as the values of the last folded bar, while fee, turnover
// and the four counts add up across bars.
void fold_totals(LegacyRunTotals& totals, const LegacyStepResult& bar) {
  totals.final_equity = bar.equity;
  totals.final_position = bar.position;
  totals.total_fee += bar.fee;
  totals.total_turnover += bar.turnover;
  totals.fill_count += bar.fill_count;
  totals.event_count += bar.event_count;
  totals.rejected_count += bar.rejected_count;
  totals.canceled_count += bar.canceled_count;
  // Written so that a NaN bar value leaves the maximum as it was.
  if (bar.initial_margin > totals.max_initial_margin) totals.max_initial_margin = bar.initial_margin;
  if (bar.maintenance_margin > totals.max_maintenance_margin) totals.max_maintenance_margin = bar.maintenance_margin;
}

// Order id and side pass through saturating_i64 to become whole numbers, while qty, price and fee
// are stored as they stand. Each call pushes to all six fill columns, so they keep equal length.
void append_fill(LegacyRunRows& rows, std::int64_t bar, const LegacyFillRow& fill) {
  rows.fill_bar.push_back(bar);
  rows.fill_order_id.push_back(domain::saturating_i64(fill[0]));
  rows.fill_side.push_back(domain::saturating_i64(fill[1]));
  rows.fill_qty.push_back(fill[2]);
  rows.fill_price.push_back(fill[3]);
  rows.fill_fee.push_back(fill[4]);
}

void append_event(LegacyRunRows& rows, std::int64_t bar, const LegacyEventRow& event) {
  rows.event_bar.push_back(bar);
  rows.event_kind.push_back(event[0]);
  rows.event_status.push_back(event[1]);
  rows.event_order_id.push_back(event[2]);
  rows.event_target_id.push_back(event[3]);
}

// The kind is stored as its enum value (0, 1 or 2), in step with wake_bar.
void append_wake(LegacyChunkRun& run, std::int64_t bar, LegacyWakeKind kind) {
  run.wake_bar.push_back(bar);
  run.wake_kind.push_back(static_cast<std::int64_t>(kind));
}

// The bar's converted commands and the bar step; `bar` is a bar covered by `commands`.
std::expected<void, domain::DomainError> step_bar_of(FullSession& session, const LegacyBarCommands& commands,
                                                     std::uint64_t bar, bool retain_rows, StepColumns& columns,
                                                     LegacyStepResult& out) {
  // k is the bar's index within the commands, and offsets[k] .. offsets[k+1] bound its rows. For
  // example, offsets {0,2,2,5} with first_bar 10 give bar 11 no commands and bar 12 rows 2..4.
  const std::size_t k = bar - commands.first_bar;
  const std::size_t first = commands.offsets[k];
  const std::size_t count = commands.offsets[k + 1] - first;
  const LegacyCommandRows& rows = commands.rows;
  // Codes and values are flat arrays of fixed-width rows, so each bar's slice starts at the column
  // count times `first`; expiry has one entry per row.
  return step_converted_legacy_rows(
      session, bar,
      std::span(rows.codes).subspan(domain::kLegacyCodeColumns * first, domain::kLegacyCodeColumns * count),
      std::span(rows.values).subspan(domain::kLegacyValueColumns * first, domain::kLegacyValueColumns * count),
      std::span(rows.expiry).subspan(first, count), count, retain_rows, columns, out);
}

// True when `commands` covers exactly the bars first .. last.
bool covers(const LegacyBarCommands& commands, std::uint64_t first, std::uint64_t last) {
  // Offsets hold one more entry than there are bars, so bars 3..5 need 5 - 3 + 2 = 4 offsets.
  return commands.first_bar == first && commands.offsets.size() == last - first + 2;
}

}  // namespace

// The refusal texts are built once and never destroyed, since a pass without the interpreter lock may
// still read them while the process exits.
const char* reactive_funding_refusal() {
  // The function-local static is initialised once, on the first call, and the string is never
  // changed afterwards, so every call returns the same pointer.
  static const std::string& text = *new std::string(with_product_word("R1 does not support funding"));
  return text.c_str();
}

const char* reactive_liquidation_refusal() {
  static const std::string& text = *new std::string(with_product_word(
      "R2 does not support liquidation semantics; set maintenance_ratio=0.0 or use FullReactiveSessionCore"));
  return text.c_str();
}

std::expected<FullSession, domain::DomainError> build_reactive_session(std::shared_ptr<const FullMarketTape> tape,
                                                                       bool use_funding, double contract_size,
                                                                       double leverage, double fee_rate,
                                                                       double initial_capital, double maintenance_ratio,
                                                                       double slippage_rate) {
  // Funding is checked before the ratio, so a call that breaks both gets the funding text.
  if (use_funding) return std::unexpected(domain::Message{reactive_funding_refusal()});
  // NaN fails this test too; -0.0 passes.
  if (!(maintenance_ratio == 0.0)) return std::unexpected(domain::Message{reactive_liquidation_refusal()});
  // n_bars is read before `tape` is moved into the call, because the argument order of the call
  // could otherwise read an emptied pointer.
  const std::uint64_t n_bars = tape->n_bars;
  // Passing 0 and n_bars makes the session cover the whole tape, and the one-element lists give
  // the single symbol's contract size, leverage and fee rate.
  return new_full_session(std::move(tape), 0, n_bars, {contract_size}, {leverage}, initial_capital, maintenance_ratio,
                          slippage_rate, {fee_rate}, /*use_funding=*/false);
}

std::expected<LegacyChunkBounds, domain::DomainError> legacy_chunk_bounds(const FullSession& session,
                                                                          std::uint64_t stop_bar) {
  // stop_bar is a tape bar index, so with 100 bars the largest one allowed is 99.
  if (stop_bar >= session.market->n_bars) return std::unexpected(domain::Message{kStopBarOutside});
  // A fresh session with no last_bar starts at 0. Otherwise the chunk begins just after the last
  // stepped bar, so last_bar 41 gives 42, and a stop_bar of 41 is then refused because a chunk
  // must cover at least one bar.
  const std::uint64_t start_bar = session.last_bar ? *session.last_bar + 1 : 0;
  if (start_bar > stop_bar) return std::unexpected(domain::Message{kChunkMustAdvance});
  return LegacyChunkBounds{start_bar, stop_bar};
}

std::expected<LegacyChunkRun, domain::DomainError> run_until_without_gil(FullSession& session,
                                                                         const LegacyBarCommands& commands,
                                                                         LegacyChunkBounds bounds,
                                                                         LegacyWakeFlags flags) {
  // Commands converted for other bars are treated as a caller bug and thrown, not returned.
  if (!covers(commands, bounds.start_bar, bounds.stop_bar)) {
    throw domain::InternalFailure("run_until commands do not cover the chunk's bars");
  }
  // The step is asked to keep rows only when at least one wake flag is set.
  const bool retain_rows = flags.on_fill || flags.on_order_event;
  LegacyChunkRun run;
  run.start_bar = bounds.start_bar;
  run.stop_bar = bounds.stop_bar;
  // Created once and passed into every step, so each bar writes into the same objects.
  StepColumns columns;
  LegacyStepResult result;
  for (std::uint64_t bar = bounds.start_bar; bar <= bounds.stop_bar; ++bar) {
    // An error returns at once and the partial run is dropped, but the bars already stepped stay
    // applied to the session.
    if (auto stepped = step_bar_of(session, commands, bar, retain_rows, columns, result); !stepped) {
      return std::unexpected(stepped.error());
    }
    fold_totals(run.totals, result);
    const auto at = static_cast<std::int64_t>(bar);
    for (const LegacyFillRow& fill : result.fills) {
      // One wake row is added per fill. A bar with two fills and on_fill set gets two fill wakes,
      // which come before that bar's event wakes.
      if (flags.on_fill) append_wake(run, at, LegacyWakeKind::fill);
      append_fill(run.rows, at, fill);
    }
    for (const LegacyEventRow& event : result.events) {
      if (flags.on_order_event) append_wake(run, at, LegacyWakeKind::order_event);
      append_event(run.rows, at, event);
    }
  }
  // The stop_bar wake is always added last, so a chunk's wake list is never empty, even with both
  // flags off.
  append_wake(run, static_cast<std::int64_t>(bounds.stop_bar), LegacyWakeKind::stop_bar);
  return run;
}

std::expected<LegacyTapeRun, domain::DomainError> run_session_tape(FullSession& session,
                                                                   const LegacyBarCommands& commands,
                                                                   bool retain_rows) {
  const std::uint64_t n_bars = session.market->n_bars;
  // n_bars == 0 is tested first so that n_bars - 1 cannot wrap around.
  if (n_bars == 0 || !covers(commands, 0, n_bars - 1)) {
    throw domain::InternalFailure("tape run commands do not cover the market's bars");
  }
  LegacyTapeRun run;
  LegacyPaths& paths = run.paths;
  // Reserving n_bars up front lets each of the six path vectors be filled without growing again.
  if (retain_rows) {
    for (auto* path : {&paths.equity, &paths.position, &paths.fee, &paths.turnover, &paths.initial_margin,
                       &paths.maintenance_margin}) {
      path->reserve(n_bars);
    }
  }
  StepColumns columns;
  LegacyStepResult result;
  for (std::uint64_t bar = 0; bar < n_bars; ++bar) {
    if (auto stepped = step_bar_of(session, commands, bar, retain_rows, columns, result); !stepped) {
      return std::unexpected(stepped.error());
    }
    fold_totals(run.totals, result);
    // Without retained rows only the totals are kept, and the tape run records no wake rows at
    // all.
    if (!retain_rows) continue;
    paths.equity.push_back(result.equity);
    paths.position.push_back(result.position);
    paths.fee.push_back(result.fee);
    paths.turnover.push_back(result.turnover);
    paths.initial_margin.push_back(result.initial_margin);
    paths.maintenance_margin.push_back(result.maintenance_margin);
    const auto at = static_cast<std::int64_t>(bar);
    for (const LegacyFillRow& fill : result.fills) append_fill(run.rows, at, fill);
    for (const LegacyEventRow& event : result.events) append_event(run.rows, at, event);
  }
  return run;
}

}  // namespace corvane::engine
