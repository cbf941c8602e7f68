/*
 * Builds, updates and closes the NumericRunPayload that a numeric run carries. begin_numeric_run
 * checks the window and sets the policy, retention and scoring fields. observe_bar runs once per
 * stepped bar to append account paths, accumulate totals and score, and copy retained fill and
 * event rows. finish_numeric_run turns the scalar score into metrics and can record the orders
 * still active at the end. Errors are plain message strings, which the driver wraps as value
 * errors.
 */
#include "reactive/run_payload.hpp"

#include <limits>
#include <utility>

#include "domain/quantize.hpp"

namespace corvane::reactive {

std::expected<NumericRunPayload, const char*> begin_numeric_run(
    const engine::FullSession& session, std::int64_t score_trading_days, double score_bar_annualization,
    RetentionFlags retention, bool scalar_metrics, bool release_between_callbacks, const char* run_mode_label,
    std::uint64_t start_bar, std::uint64_t end_bar) {
  // The session window's length. start_bar and end_bar are relative to session.start_bar, so this
  // repeats the driver's window check against the same length.
  const std::uint64_t bar_count = session.end_bar - session.start_bar;
  if (!(start_bar < end_bar && end_bar <= bar_count)) return std::unexpected(kRunWindow);
  const std::size_t n_symbols = session.positions.size();
  NumericRunPayload payload;
  if (scalar_metrics) {
    const std::vector<std::int64_t>& timestamps = session.market->timestamps_ns;
    // The score spans the first and last timestamps of the run. For example, session start 200 and
    // a run over bars 5 to 50 read indices 205 and 249; end_bar - 1 is valid because end_bar >
    // start_bar.
    auto score = scalar_score_begin(n_symbols, score_trading_days, timestamps[session.start_bar + start_bar],
                                    timestamps[session.start_bar + end_bar - 1], session.initial_capital,
                                    score_bar_annualization);
    if (!score) return std::unexpected(score.error());
    payload.scalar_score = std::move(*score);
  }
  // One zero per symbol, so a payload has sized final positions even before any bar is observed.
  payload.final_positions.assign(n_symbols, 0.0);
  payload.callback_binding_mode = kBindingModeDynamic;
  payload.gil_policy = release_between_callbacks ? kGilPolicyRelease : kGilPolicyHeld;
  payload.runtime_class = run_mode_label;
  payload.score_trading_days = score_trading_days;
  payload.score_bar_annualization = score_bar_annualization;
  payload.retention_account_paths = retention.account_paths;
  payload.retention_command_rows = retention.command_rows;
  payload.retention_callback_trace = retention.callback_trace;
  payload.retention_terminal_active_orders = retention.terminal_active_orders;
  payload.scalar_metrics = scalar_metrics;
  payload.native_entry_calls = 1;
  // Under the held policy, one acquisition covers the whole session; under the release policy, the
  // count starts at 0 and close_numeric_run sets it.
  payload.gil_acquisitions = release_between_callbacks ? 0 : 1;
  return payload;
}

std::expected<void, const char*> observe_bar(const engine::FullSession& session, const engine::StepColumns& columns,
                                             bool retain_fills, bool retain_events, NumericRunPayload& payload,
                                             std::uint64_t bar, const engine::StepOutcome& outcome) {
  if (payload.retention_account_paths) {
    payload.equity.push_back(outcome.equity);
    // Positions are appended flat, n_symbols values per bar in bar order.
    payload.positions.insert(payload.positions.end(), session.positions.begin(), session.positions.end());
    payload.fees.push_back(outcome.fee);
    payload.turnover.push_back(outcome.turnover);
    payload.funding.push_back(outcome.funding);
    payload.initial_margin.push_back(outcome.initial_margin);
    payload.maintenance_margin.push_back(outcome.maintenance_margin);
  }
  // Totals and last margins are kept whether or not account paths are retained.
  engine::add_bar_sums(payload.totals, outcome);
  // assign replaces the previous bar's values, so this always holds the last observed bar.
  payload.final_positions.assign(session.positions.begin(), session.positions.end());
  payload.last_initial_margin = outcome.initial_margin;
  payload.last_maintenance_margin = outcome.maintenance_margin;
  add_saturating(payload.bars_processed, 1);

  if (payload.scalar_score.has_value()) {
    auto observed = scalar_score_observe(*payload.scalar_score, session, bar, outcome.equity, outcome.initial_margin,
                                         outcome.maintenance_margin, session.positions);
    // A scoring error returns after bars_processed and the totals were already updated, and before
    // this bar's fill and event rows are appended.
    if (!observed) return observed;
  }
  const auto bar_code = static_cast<std::int64_t>(bar);
  if (retain_fills) {
    // The row count comes from the order_id column, and every appended row is tagged with this
    // bar's index.
    engine::append_step_rows(kNumericRunFillColumns, payload, engine::kStepFillColumns, columns.fills,
                             columns.fills.order_id.size(), bar_code);
  }
  if (retain_events) {
    engine::append_step_rows(kNumericRunEventColumns, payload, engine::kStepEventColumns, columns.events,
                             columns.events.kind.size(), bar_code);
  }
  return {};
}

void finish_numeric_run(const engine::FullSession& session, NumericRunPayload& payload) {
  if (payload.scalar_score.has_value()) {
    payload.score_metrics = scalar_score_finish(*payload.scalar_score);
    // The score state is released once its metrics are taken, so a second finish does not
    // recompute them.
    payload.scalar_score.reset();
  }
  if (!payload.retention_terminal_active_orders) return;
  for (const engine::OrderRow& row : engine::collect_active_order_rows(session.arena)) {
    // Integer fields from the order row are saturated into int64; qty, price and trigger are
    // copied unchanged.
    payload.terminal_active_order_id.push_back(domain::saturating_i64(row[0]));
    payload.terminal_active_symbol.push_back(domain::saturating_i64(row[1]));
    payload.terminal_active_side.push_back(domain::saturating_i64(row[2]));
    payload.terminal_active_order_type.push_back(domain::saturating_i64(row[3]));
    payload.terminal_active_qty.push_back(row[4]);
    payload.terminal_active_price.push_back(row[5]);
    payload.terminal_active_trigger.push_back(row[6]);
  }
}

}  // namespace corvane::reactive
