/*
 * Builds, resets and configures the native state of a reactive numeric runner.
 * build_numeric_runner_state checks the per-symbol vectors and moves the cost vectors into a
 * session over every bar. It keeps the quantity limits for command ingestion and pairs the runner
 * with a fresh context and command buffer. The deadline is set in milliseconds while no run is
 * active and becomes an absolute instant only when arm_deadline runs at the start of a run. Both
 * reset and set_runner_deadline_ms drop an armed instant.
 */
#include "reactive/numeric_runner.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "domain/error.hpp"
#include "engine/session_controls.hpp"

namespace corvane::reactive {

namespace {

// NaN compares false, so it is not reported as below zero.
bool any_below_zero(const std::vector<double>& values) {
  for (double value : values) {
    if (value < 0.0) return true;
  }
  return false;
}

}  // namespace

std::expected<void, domain::Error> check_scalar_score_settings(const RunnerSettings& settings) {
  if (!settings.scalar_metrics) return {};
  const double annualization = settings.score_bar_annualization;
  // Trading days of 0 or less are refused, and so is an annualization that is infinite, NaN, or at
  // or below 0.
  if (settings.score_trading_days < 1 || !std::isfinite(annualization) || !(annualization > 0.0)) {
    return std::unexpected(domain::value_error(kScalarScoreSettings));
  }
  return {};
}

std::expected<BuiltRunner, domain::Error> build_numeric_runner_state(
    std::shared_ptr<const engine::FullMarketTape> market, InstrumentVectors vectors, const RunnerSettings& settings) {
  const std::size_t n_symbols = static_cast<std::size_t>(market->n_symbols);
  // All six vectors must have exactly one entry per symbol, and this is checked before any of them
  // is moved.
  for (const std::vector<double>* v : {&vectors.contract_sizes, &vectors.leverages, &vectors.fee_rates,
                                       &vectors.qty_step, &vectors.min_qty, &vectors.min_notional}) {
    if (v->size() != n_symbols) return std::unexpected(domain::value_error(kInstrumentArrays));
  }
  if (any_below_zero(vectors.qty_step) || any_below_zero(vectors.min_qty) || any_below_zero(vectors.min_notional)) {
    return std::unexpected(domain::value_error(kQuantityConstraints));
  }
  const std::uint64_t n_bars = market->n_bars;
  // Contract sizes, leverages and fee rates move into the session here, while the three quantity
  // limits stay in `vectors` for the runner below.
  auto session = engine::new_full_session(
      market, 0, n_bars, std::move(vectors.contract_sizes), std::move(vectors.leverages), settings.initial_capital,
      settings.maintenance_ratio, settings.slippage_rate, std::move(vectors.fee_rates), settings.use_funding);
  if (!session) return std::unexpected(domain::to_error(session.error()));
  // Fills and events are produced when the context reads them or the run retains them, but orders
  // only when the context reads them.
  const std::uint8_t mask =
      static_cast<std::uint8_t>((settings.need_context_fills || settings.retain_fills ? engine::kOutputFills : 0) |
                                (settings.need_context_events || settings.retain_events ? engine::kOutputEvents : 0) |
                                (settings.need_context_active_orders ? engine::kOutputOrders : 0));
  ContextProjection context = new_context_projection(market, settings.market_mask, settings.account_mask,
                                                     settings.positions_enabled, settings.need_context_fills,
                                                     settings.need_context_events, settings.need_context_active_orders);
  auto commands = new_command_buffer(settings.command_initial_capacity, settings.command_hard_limit);
  if (!commands) return std::unexpected(std::move(commands.error()));

  // last_callback_bar starts at -1, the same value reset_numeric_runner restores. The cancel flag
  // is newly made and shared with nothing yet.
  NumericRunner runner{
      .session = std::move(*session),
      .step_columns = {},
      .qty_step = std::move(vectors.qty_step),
      .min_qty = std::move(vectors.min_qty),
      .min_notional = std::move(vectors.min_notional),
      .last_callback_name = {},
      .deadline = std::nullopt,
      .armed_deadline = std::nullopt,
      .score_trading_days = settings.score_trading_days,
      .score_bar_annualization = settings.score_bar_annualization,
      .retention = RetentionFlags{settings.retain_account_paths, settings.retain_command_rows,
                                  settings.retain_callback_trace, settings.retain_terminal_active_orders},
      .scalar_metrics = settings.scalar_metrics,
      .cancel_flag = std::make_shared<std::atomic<bool>>(false),
      .scheduled = {},
      .run_count = 0,
      .reset_count = 0,
      .last_callback_bar = -1,
      .last_callback_staged_rows_discarded = 0,
      .retain_fills = settings.retain_fills,
      .retain_events = settings.retain_events,
      .started = false,
      .poisoned = false,
      .last_callback_state_dirty = false,
      .step_output_mask = mask};
  return BuiltRunner{std::move(runner), std::move(context), std::move(*commands)};
}

std::expected<void, domain::Error> reset_numeric_runner(NumericRunner& runner, ContextProjection& context,
                                                        CommandColumns& commands) {
  engine::reset_full_session(runner.session);
  engine::clear_step_columns(runner.step_columns);
  // Swapping in an empty map drops every scheduled bucket together with its storage.
  CommandSchedule().swap(runner.scheduled);
  invalidate_context(context);
  reset_command_buffer(commands);
  runner.started = false;
  runner.poisoned = false;
  // The flag is cleared in place rather than replaced, so tokens already made from it see the
  // reset.
  runner.cancel_flag->store(false);
  runner.armed_deadline.reset();
  runner.last_callback_name.clear();
  runner.last_callback_bar = -1;
  runner.last_callback_state_dirty = false;
  runner.last_callback_staged_rows_discarded = 0;
  // At the largest value the count stops rather than wrapping to 0.
  if (runner.reset_count == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(domain::runtime_error(kResetExhausted));
  }
  ++runner.reset_count;
  return {};
}

std::expected<void, domain::Error> set_runner_deadline_ms(NumericRunner& runner,
                                                          std::optional<std::uint64_t> deadline_ms) {
  if (runner.started) return std::unexpected(domain::runtime_error(kDeadlineLocked));
  if (!deadline_ms.has_value()) {
    runner.deadline.reset();
  } else {
    if (*deadline_ms == 0) return std::unexpected(domain::value_error(kDeadlineZero));
    // For example, 2500 ms becomes 2 s and 500,000,000 ns.
    runner.deadline =
        DeadlineDuration{*deadline_ms / 1000, static_cast<std::uint32_t>((*deadline_ms % 1000) * 1'000'000)};
  }
  // An instant armed from the old duration is dropped, and the next arm_deadline works from the
  // new one.
  runner.armed_deadline.reset();
  return {};
}

std::expected<void, domain::Error> set_runner_event_contract(NumericRunner& runner, std::int64_t code) {
  return engine::set_session_event_contract(runner.session, code);
}

void arm_deadline(NumericRunner& runner) {
  // Cleared first, so a run with no deadline, or with one that cannot be represented, never keeps
  // an older instant.
  runner.armed_deadline.reset();
  if (!runner.deadline.has_value()) return;
  using Clock = platform::MonotonicInstant::clock;
  const platform::MonotonicInstant now = platform::monotonic_now();
  // Nanoseconds left before the clock's largest instant.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::MonotonicInstant::max() - now);
  // Computed in 128 bits because seconds times 1e9 can exceed 64 bits when the second count is
  // large.
  const unsigned __int128 wanted =
      static_cast<unsigned __int128>(runner.deadline->seconds) * 1'000'000'000u + runner.deadline->nanoseconds;
  // When the deadline would land past the largest instant, armed_deadline stays empty.
  if (room.count() < 0 || wanted > static_cast<unsigned __int128>(room.count())) return;
  // wanted is at most room, an int64 count, so the narrowing cast keeps its value.
  runner.armed_deadline =
      now + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(wanted)));
}

void release_runner_excess_capacity(NumericRunner& runner, std::uint64_t max_capacity) {
  const auto cap = static_cast<std::size_t>(max_capacity);
  // The session's step buffers and the runner's own step columns are trimmed to the same capacity.
  engine::shrink_step_buffers(runner.session, cap);
  engine::shrink_step_columns(runner.step_columns, cap);
  // The schedule is replaced by an empty map, so any commands still scheduled are dropped.
  CommandSchedule().swap(runner.scheduled);
}

}  // namespace corvane::reactive
