/*
 * Turns the rows a callback wrote into scheduled commands for later bars. A first pass resolves
 * every row's effective bar and fails the whole batch on the first bad one, before anything is
 * recorded or scheduled. The second pass accepts each row only if its bar lies inside the market
 * window and, for PLACE and REPLACE, if its symbol is in range and its quantity passes the step,
 * minimum-quantity and minimum-notional rules. The second pass may record each row in the
 * payload's retention columns and appends each accepted row to the runner's bucket for its bar.
 * Finally the buffer is deactivated, the context projection invalidated, and the completed
 * callback and elapsed time counted.
 */
#include "reactive/command_ingestion.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "domain/numeric.hpp"
#include "domain/quantize.hpp"
#include "platform/monotonic_clock.hpp"
#include "reactive/run_counters.hpp"

namespace corvane::reactive {

namespace {

using domain::kTolerance;

bool places_order(std::int64_t action) {
  return action == static_cast<std::int64_t>(CommandAction::Place) ||
         action == static_cast<std::int64_t>(CommandAction::Replace);
}

// Non-finite values are stored as 0 in the scheduled values, while the retained record keeps the
// row's raw price and trigger.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// Bytes a scheduled row occupies: sixteen codes, three values and one expiry of eight bytes each.
constexpr std::uint64_t kScheduledRowBytes = 160;

// The quantity rule of a PLACE or REPLACE row with a valid symbol inside the market. Returns the
// quantity to schedule, or nothing when the row is dropped.
std::optional<double> admitted_quantity(const NumericRunner& runner, const CommandRow& row, std::uint64_t bar,
                                        NumericRunPayload& payload) {
  const auto s = static_cast<std::size_t>(row.symbol_id);
  const double step = runner.qty_step[s];
  double q = row.qty;
  // Floors to the step, with the tolerance absorbing rounding: qty 0.37 with step 0.1 gives
  // floor(3.7) = 3, so 0.3. A step of 0 or less leaves the quantity unchanged.
  if (step > 0.0) q = std::floor(row.qty / step + kTolerance) * step;
  bool dropped = !std::isfinite(q) || !(q > 0.0);
  if (!dropped && q + kTolerance < runner.min_qty[s]) dropped = true;
  if (!dropped) {
    const engine::FullMarketTape& market = *runner.session.market;
    // Uses the row's own price when it is finite and positive, otherwise the close of symbol s at
    // the effective bar, read row-major by bar from the tape.
    const double price = domain::finite_positive(row.price)
                             ? row.price
                             : market.closes[static_cast<std::size_t>(bar * market.n_symbols + s)];
    // Notional is price × quantity × contract size, compared with the same tolerance as the
    // minimum quantity.
    if (price * q * runner.session.contract_sizes[s] + kTolerance < runner.min_notional[s]) dropped = true;
  }
  if (dropped) {
    ++payload.command_rows_dropped;
    return std::nullopt;
  }
  // Counted as quantized only when flooring moved the quantity by more than the tolerance.
  if (std::fabs(q - row.qty) > kTolerance) ++payload.command_rows_quantized;
  return q;
}

// Appends one entry to every retention column; qty is the admitted quantity and the invalidated
// flag always starts at 0.
void record_command_row(NumericRunPayload& p, const CommandRow& row, std::uint64_t callback_bar, std::uint64_t bar,
                        double qty, bool accepted, bool outside) {
  p.command_bar.push_back(static_cast<std::int64_t>(callback_bar));
  p.command_effective_bar.push_back(static_cast<std::int64_t>(bar));
  p.command_action.push_back(row.action);
  p.command_symbol.push_back(row.symbol_id);
  p.command_side.push_back(row.side);
  p.command_order_type.push_back(row.order_type);
  p.command_tif.push_back(row.tif);
  p.command_flags.push_back(row.reduce_only);
  p.command_order_id.push_back(row.order_handle);
  p.command_target_id.push_back(row.target_handle);
  p.command_parent_id.push_back(row.parent_handle);
  p.command_group_id.push_back(row.group_handle);
  p.command_oco_id.push_back(row.oco_handle);
  p.command_activation.push_back(row.activation);
  p.command_qty.push_back(qty);
  p.command_price.push_back(row.price);
  p.command_trigger.push_back(row.trigger_price);
  p.command_accepted.push_back(accepted ? 1 : 0);
  p.command_outside_tape.push_back(outside ? 1 : 0);
  p.command_invalidated.push_back(0);
}

// Lays out the sixteen codes in row order, except that slot 12 holds the ingest sequence and the
// last three hold -1. This gives sixteen codes, three values and one expiry, matching
// kScheduledRowBytes.
void schedule_row(CommandBucket& bucket, const CommandRow& row, double qty, std::uint64_t sequence) {
  const std::int64_t codes[16] = {row.action,
                                  row.symbol_id,
                                  row.side,
                                  row.order_type,
                                  row.tif,
                                  row.reduce_only,
                                  row.order_handle,
                                  row.target_handle,
                                  row.parent_handle,
                                  row.group_handle,
                                  row.oco_handle,
                                  row.activation,
                                  static_cast<std::int64_t>(sequence),
                                  -1,
                                  -1,
                                  -1};
  bucket.codes.insert(bucket.codes.end(), std::begin(codes), std::end(codes));
  bucket.values.push_back(finite_or_zero(qty));
  bucket.values.push_back(finite_or_zero(row.price));
  bucket.values.push_back(finite_or_zero(row.trigger_price));
  bucket.expiry.push_back(-1);
  // Keeps the sequence so that a scheduled row can be traced back to its ingested row.
  bucket.output_rows.push_back(sequence);
}

}  // namespace

std::string block_effective_bar_message(std::uint64_t bar, BarWindow window) {
  return "block command effective_bar=" + std::to_string(bar) + " is outside [" + std::to_string(window.start) + ", " +
         std::to_string(window.stop) + ")";
}

std::expected<std::uint64_t, domain::Error> resolve_effective_bar(std::int64_t requested, const IngestRule& rule) {
  // A negative request means the default bar. Example: callback bar 10 and default 11 turn -1 into
  // 11, while a request of 10 fails the next check.
  const std::uint64_t bar = requested < 0 ? rule.default_bar : static_cast<std::uint64_t>(requested);
  if (bar <= rule.callback_bar) {
    return std::unexpected(domain::value_error(kEffectiveBarNotAfterCallback));
  }
  // When later bars are not allowed, only the default bar is valid, even if another bar is after
  // the callback.
  if (!rule.later_bars && bar != rule.default_bar) {
    return std::unexpected(domain::value_error(kEffectiveBarNotNext));
  }
  if (rule.window.has_value() && (bar < rule.window->start || bar >= rule.window->stop)) {
    return std::unexpected(domain::value_error(block_effective_bar_message(bar, *rule.window)));
  }
  return bar;
}

std::expected<platform::MonotonicInstant, domain::Error> ingest_command_rows(
    NumericRunner& runner, CommandColumns& commands, ContextProjection& context, NumericRunPayload& payload,
    const IngestRule& rule, std::optional<platform::MonotonicInstant> started_at) {
  // A caller can pass its own start instant so the timing includes work done before this call.
  const platform::MonotonicInstant started = started_at.value_or(platform::monotonic_now());
  const std::uint64_t n = commands.length;
  const std::vector<std::int64_t>& effective = commands.columns.effective_bar;
  // Validating every row first means an error returns with nothing recorded, nothing scheduled and
  // the buffer still active.
  for (std::uint64_t i = 0; i < n; ++i) {
    auto bar = resolve_effective_bar(effective[static_cast<std::size_t>(i)], rule);
    if (!bar) return std::unexpected(std::move(bar.error()));
  }
  const std::uint64_t market_bars = engine::window_length(runner.session);
  const auto n_symbols = static_cast<std::int64_t>(runner.session.market->n_symbols);
  for (std::uint64_t i = 0; i < n; ++i) {
    const CommandRow row = command_row(commands, i);
    // Cannot fail here, because the first pass already resolved the same value under the same
    // rule.
    const std::uint64_t bar = *resolve_effective_bar(row.effective_bar, rule);
    // The rule's window is checked during resolution, but not the market length; rows past the
    // tape are kept as outside and not scheduled.
    const bool inside = bar < market_bars;
    bool accepted = inside;
    double qty = row.qty;
    if (places_order(row.action)) {
      // Only ordering rows have their symbol checked; other actions are accepted whenever their
      // bar is inside the tape.
      accepted = inside && row.symbol_id >= 0 && row.symbol_id < n_symbols;
      if (accepted) {
        const std::optional<double> admitted = admitted_quantity(runner, row, bar, payload);
        accepted = admitted.has_value();
        if (accepted) qty = *admitted;
      }
    }
    if (payload.retention_command_rows)
      record_command_row(payload, row, rule.callback_bar, bar, qty, accepted, !inside);
    // The sequence counts every ingested row, whether or not it was accepted.
    const std::uint64_t sequence = payload.command_rows++;
    if (accepted) {
      // Indexing is in range because accepted rows always have bar < market_bars.
      schedule_row(runner.scheduled[bar], row, qty, sequence);
      payload.command_ingest_bytes += kScheduledRowBytes;
    }
  }
  // Only the success path deactivates the buffer; its rows stay until the next activation.
  deactivate_command_buffer(commands);
  invalidate_context(context);
  add_saturating(payload.command_callbacks_completed, 1);
  // Adds the nanoseconds elapsed since `started` to command_ingest_ns and returns what
  // add_elapsed_ns returns.
  return add_elapsed_ns(payload.command_ingest_ns, started);
}

}  // namespace corvane::reactive
