/*
 * Records a target run bar by bar. start_target_run checks the output requirements and the
 * window's market. It then builds a TargetRunRecorder holding a metric reducer and only the paths,
 * detail columns and per-bar rejection vectors the profile asks for, and records window bar 0 as a
 * flat account at initial capital. record_target_bar_end, record_target_liquidation and
 * record_target_dead_bar each push one path row and feed one reducer observation, which keeps the
 * paths and the reduction in step. Trades, refusals and decisions add to the sums and share one
 * detail-row budget. finish_target_output moves the kept parts into the packaged output.
 */
#include "execution/target/recording.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "domain/error.hpp"
#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"

namespace corvane::execution {

namespace account = engine::account;

namespace {

using domain::saturating_increment;

// Takes one place of the shared budget, or counts the row as dropped.
bool take_detail_row(engine::DetailRetention& retention) {
  // A limit of 0 drops every row. With a limit of 3, rows one to three raise retained_rows to 3
  // and the fourth only raises dropped_rows.
  if (retention.retained_rows < retention.detail_row_limit) {
    retention.retained_rows += 1;
    return true;
  }
  // Saturating, so a long run past the budget cannot wrap the dropped count back to a small
  // number.
  saturating_increment(retention.dropped_rows);
  return false;
}

// Pushes one value onto each of the seven columns, so they keep equal lengths. The target column
// always gets -1 on these routes.
void append_event_row(engine::AuditEventColumns& events, std::uint64_t bar, std::int64_t kind, std::int64_t status,
                      std::int64_t order_id, std::uint64_t symbol, std::int64_t reject_code) {
  events.bar.push_back(static_cast<std::int64_t>(bar));
  events.kind.push_back(kind);
  events.status.push_back(status);
  events.order_id.push_back(order_id);
  events.target_id.push_back(-1);
  events.symbol.push_back(static_cast<std::int64_t>(symbol));
  events.reject_code.push_back(reject_code);
}

// An explicit audit_detail_limit forces the audit profile with both dense paths and detail
// columns. Otherwise there is no row limit, dense paths are kept for every profile but score, and
// detail columns only for audit. For example, compact without a limit keeps paths but no detail
// columns.
engine::OutputRequirements requirements_of(const TargetRequest& request) {
  if (request.audit_detail_limit) {
    return engine::OutputRequirements{request.audit_detail_limit, true, true, OutputProfile::audit};
  }
  const OutputProfile profile = request.output_profile;
  return engine::OutputRequirements{std::nullopt, profile != OutputProfile::score, profile == OutputProfile::audit,
                                    profile};
}

// Feeds one (timestamp, equity, exposure) point to the run's reducer and turns an engine error
// into a domain::Error.
std::expected<void, domain::Error> observe(TargetRunRecorder& recorder, std::int64_t timestamp, double equity,
                                           double exposure) {
  if (auto observed = engine::observe_metric(recorder.reducer, timestamp, equity, exposure); !observed) {
    return std::unexpected(domain::to_error(observed.error()));
  }
  return {};
}

// Moves the value out and leaves the optional holding a moved-from value. An empty part throws
// InternalFailure with the route's message instead of returning an error.
template <typename T>
T take_part(std::optional<T>& part, const char* missing_message) {
  if (!part) throw domain::InternalFailure(missing_message);
  return std::move(*part);
}

}  // namespace

// Slippage moves the price against the trade: a buy pays close × (1 + rate) and a sell gets close
// × (1 − rate). For example, position 1, target 3, close 100, rate 0.01 and contract size 1 give
// delta 2, price 101 and slippage cost 2. The margin change compares the target at the slipped
// price with the current position at the unslipped close.
TargetTradeCost target_trade_cost(double position, double target, double close, double slippage_rate,
                                  double contract_size, double leverage, double fee_rate) {
  const double delta = target - position;
  const double factor = delta > 0.0 ? 1.0 + slippage_rate : 1.0 - slippage_rate;
  const double price = factor * close;
  const double notional = account::notional_of(delta, price, contract_size);
  const double fee = account::fee_of(notional, fee_rate);
  // fabs keeps the slippage cost non-negative on both sides, so the cost only adds to the fee.
  const double slippage_cost = std::fabs((price - close) * delta) * contract_size;
  const double margin_change =
      account::initial_margin_of(account::notional_of(target, price, contract_size), leverage) -
      account::initial_margin_of(account::notional_of(position, close, contract_size), leverage);
  return TargetTradeCost{price, notional, fee, slippage_cost, margin_change, slippage_cost + fee};
}

// The tape is bar-major, so the window is the flat range [start × symbols, (start + bars) ×
// symbols). For example, start 10, bars 5 and symbols 3 scan indices 30 to 44.
std::expected<void, domain::Error> check_target_market(const engine::FullMarketTape& market, std::uint64_t window_start,
                                                       std::uint64_t window_bars, std::uint64_t symbols) {
  const std::size_t first = static_cast<std::size_t>(window_start * symbols);
  const std::size_t count = static_cast<std::size_t>(window_bars * symbols);
  for (std::size_t i = first; i < first + count; ++i) {
    const double close = market.closes[i];
    // The negated test also rejects a NaN close, because every comparison with NaN is false. Zero,
    // negative and infinite closes fail too.
    if (!(std::isfinite(close) && close > 0.0) || !std::isfinite(market.highs[i]) || !std::isfinite(market.lows[i]) ||
        !std::isfinite(market.funding[i])) {
      return std::unexpected(domain::value_error(kTargetMarketInvalid));
    }
  }
  return {};
}

// The positions row adds positions.size() values, so the positions column stays bars × symbols
// long. record_target_bar_end overwrites the maintenance value just written.
void push_target_path_row(std::optional<engine::DensePaths>& paths, std::span<const double> positions, double equity,
                          double fee, double turnover, double funding, double margin) {
  if (!paths) return;
  paths->equity.push_back(equity);
  paths->positions.insert(paths->positions.end(), positions.begin(), positions.end());
  paths->fees.push_back(fee);
  paths->turnover.push_back(turnover);
  paths->funding.push_back(funding);
  paths->initial_margin.push_back(margin);
  paths->maintenance_margin.push_back(margin);
}

// Dereferences the template and market pointers, so both must be set. The context holds the
// window's absolute start bar, its length and the tape's symbol count.
TargetRunContext target_run_context(const TargetRequest& request) {
  const ExecutionTemplate& execution_template = *request.execution_template;
  const engine::FullMarketTape& market = *execution_template.window.market;
  return TargetRunContext{request,
                          market,
                          execution_template.instruments,
                          execution_template.account,
                          execution_template.window.start_bar,
                          window_bar_count(execution_template.window),
                          market.n_symbols};
}

// -0.0 is the exact additive identity, so a sum over no symbols is -0.0 and a single term comes
// back unchanged, sign included.
double target_initial_margin(std::span<const double> positions, std::span<const double> closes, std::uint64_t t,
                             std::span<const double> contract_sizes, std::span<const double> leverages) {
  const std::size_t symbols = positions.size();
  // Row t of the bar-major closes starts at t × symbols, so closes must hold at least (t + 1) ×
  // symbols values.
  const std::size_t row = static_cast<std::size_t>(t) * symbols;
  double sum = -0.0;
  for (std::size_t s = 0; s < symbols; ++s) {
    sum += account::initial_margin_of(account::notional_of(positions[s], closes[row + s], contract_sizes[s]),
                                      leverages[s]);
  }
  return sum;
}

double target_maintenance_margin(std::span<const double> positions, std::span<const double> closes, std::uint64_t t,
                                 double maintenance_ratio, std::span<const double> contract_sizes) {
  const std::size_t symbols = positions.size();
  const std::size_t row = static_cast<std::size_t>(t) * symbols;
  double sum = -0.0;
  for (std::size_t s = 0; s < symbols; ++s) {
    sum += account::maintenance_margin_of(account::notional_of(positions[s], closes[row + s], contract_sizes[s]),
                                          maintenance_ratio);
  }
  return sum;
}

TargetBarMargins target_bar_margins(const TargetRunContext& context, std::span<const double> positions,
                                    std::uint64_t t) {
  const std::span<const double> closes = context.market.closes;
  const std::span<const double> contract_sizes = context.instruments.contract_sizes;
  const double initial = target_initial_margin(positions, closes, t, contract_sizes, context.instruments.leverages);
  const double maintenance =
      target_maintenance_margin(positions, closes, t, context.model.maintenance_ratio, contract_sizes);
  return TargetBarMargins{initial, maintenance};
}

// Equity at or below 0 returns 0 and so never divides by zero or by a negative value. For example,
// notionals summing to 5000 over equity 2000 give 2.5.
double target_gross_exposure(std::span<const double> positions, std::span<const double> closes, std::uint64_t t,
                             double equity, std::span<const double> contract_sizes) {
  if (equity <= 0.0) return 0.0;
  const std::size_t symbols = positions.size();
  const std::size_t row = static_cast<std::size_t>(t) * symbols;
  double gross = 0.0;
  for (std::size_t s = 0; s < symbols; ++s) {
    gross += account::notional_of(positions[s], closes[row + s], contract_sizes[s]);
  }
  return gross / equity;
}

// Longs are valued at the bar's low and every other non-zero position at its high, the side that
// hurts it. Equity is moved from the close to that extreme, and the requirement is taken at the
// extreme price. Flat symbols add nothing to either.
bool target_intrabar_breach(std::span<const double> positions, const engine::FullMarketTape& market, std::uint64_t t,
                            double equity, double maintenance_ratio, std::span<const double> contract_sizes) {
  const std::size_t symbols = positions.size();
  const std::size_t row = static_cast<std::size_t>(t) * symbols;
  double requirement = 0.0;
  double adverse_equity = equity;
  for (std::size_t s = 0; s < symbols; ++s) {
    const double position = positions[s];
    if (position == 0.0) continue;
    const double price = position > 0.0 ? market.lows[row + s] : market.highs[row + s];
    requirement +=
        account::maintenance_margin_of(account::notional_of(position, price, contract_sizes[s]), maintenance_ratio);
    adverse_equity += account::price_pnl(position, market.closes[row + s], price, contract_sizes[s]);
  }
  return account::breaches_maintenance(requirement, adverse_equity);
}

// The fill and its event each take their own place in the budget. With one place left, the fill
// row is kept and its event is counted as dropped.
void record_target_fill(std::optional<engine::AuditFillColumns>& fills,
                        std::optional<engine::AuditEventColumns>& events,
                        std::optional<engine::DetailRetention>& retention, std::uint64_t bar, std::int64_t order_id,
                        std::uint64_t symbol, double delta, double price, double fee) {
  // start_target_run emplaces all three parts together, so either all are present or none is.
  if (!fills || !events || !retention) return;
  if (take_detail_row(*retention)) {
    fills->bar.push_back(static_cast<std::int64_t>(bar));
    fills->order_id.push_back(order_id);
    fills->symbol.push_back(static_cast<std::int64_t>(symbol));
    // Side is +1 only for a positive delta; a zero or NaN delta is recorded as -1. The quantity is
    // always the absolute delta.
    fills->side.push_back(delta > 0.0 ? 1 : -1);
    fills->qty.push_back(std::fabs(delta));
    fills->price.push_back(price);
    fills->fee.push_back(fee);
    fills->reason.push_back(kTargetFillReason);
    fills->ambiguity.push_back(0);
  }
  if (take_detail_row(*retention)) {
    append_event_row(*events, bar, kTargetFillEventKind, kTargetFillEventStatus, order_id, symbol, 0);
  }
}

// The decision code goes into the event's reject_code column; fill events write 0 there.
void record_target_rejection(std::optional<engine::AuditEventColumns>& events,
                             std::optional<engine::DetailRetention>& retention, std::uint64_t bar,
                             std::int64_t order_id, std::uint64_t symbol, TargetDecisionCode code) {
  if (!events || !retention) return;
  if (take_detail_row(*retention)) {
    append_event_row(*events, bar, kTargetRejectionEventKind, kTargetRejectionEventStatus, order_id, symbol,
                     static_cast<std::int64_t>(code));
  }
}

// The market is checked before the reducer is created, so an invalid window fails without starting
// a reduction.
std::expected<TargetRunRecorder, domain::Error> start_target_run(const TargetRequest& request) {
  const engine::OutputRequirements requirements = requirements_of(request);
  if (auto checked = engine::check_output_requirements(requirements); !checked) {
    return std::unexpected(domain::to_error(checked.error()));
  }
  const ExecutionTemplate& execution_template = *request.execution_template;
  const engine::FullMarketTape& market = *execution_template.window.market;
  const std::uint64_t start = execution_template.window.start_bar;
  const std::uint64_t bars = window_bar_count(execution_template.window);
  const std::uint64_t symbols = market.n_symbols;
  if (auto checked = check_target_market(market, start, bars, symbols); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const double initial_capital = execution_template.account.initial_capital;
  auto reducer = engine::new_metric_reducer(engine::MetricContractV2{}, initial_capital);
  if (!reducer) {
    return std::unexpected(domain::to_error(reducer.error()));
  }

  TargetRunRecorder recorder{};
  recorder.reducer = *reducer;
  recorder.requirements = requirements;
  // An audit profile without an explicit limit gets 0 here. Every detail row is then counted as
  // dropped, and the decision log's limit is 0.
  const std::uint64_t detail_limit = requirements.detail_row_limit.value_or(0);
  if (requirements.dense_paths) {
    engine::DensePaths& paths = recorder.paths.emplace();
    const std::size_t rows = static_cast<std::size_t>(bars);
    paths.equity.reserve(rows);
    paths.positions.reserve(rows * static_cast<std::size_t>(symbols));
    paths.fees.reserve(rows);
    paths.turnover.reserve(rows);
    paths.funding.reserve(rows);
    paths.initial_margin.reserve(rows);
    paths.maintenance_margin.reserve(rows);
    // Both vectors are sized to the window's bar count and emplaced only with dense paths, so
    // record_target_refusal can index both once the first exists.
    recorder.rejected_by_bar.emplace(rows, 0);
    recorder.reject_code_by_bar.emplace(rows, 0);
  }
  if (requirements.detail_columns) {
    recorder.fills.emplace();
    recorder.events.emplace();
    recorder.retention.emplace(engine::DetailRetention{detail_limit, 0, 0});
  }
  recorder.decision_log.limit = requirements.profile == OutputProfile::audit ? detail_limit : 0;

  // Window bar 0 is never traded: the account as it starts.
  const std::vector<double> flat(static_cast<std::size_t>(symbols), 0.0);
  // This row is window bar 0. The reserves above assume one path row per window bar.
  push_target_path_row(recorder.paths, flat, initial_capital, 0.0, 0.0, 0.0, 0.0);
  // The timestamp is read at the absolute tape index of the window's start, with exposure 0 for
  // the flat account.
  if (auto observed = observe(recorder, market.timestamps_ns[static_cast<std::size_t>(start)], initial_capital, 0.0);
      !observed) {
    return std::unexpected(std::move(observed.error()));
  }
  return recorder;
}

bool target_run_audits(const TargetRunRecorder& recorder) {
  return recorder.requirements.profile == OutputProfile::audit;
}

// Counts every trade, even when its detail rows are dropped or not recorded. event_count rises
// too, because each fill has one event.
void record_target_trade(TargetRunRecorder& recorder, std::uint64_t bar, std::int64_t order_id, std::uint64_t symbol,
                         double delta, double price, double fee) {
  saturating_increment(recorder.sums.fill_count);
  saturating_increment(recorder.sums.event_count);
  record_target_fill(recorder.fills, recorder.events, recorder.retention, bar, order_id, symbol, delta, price, fee);
}

// Counts the refusal in the run's sums, its event count and the decision log. The per-bar vectors
// get the count and the code.
void record_target_refusal(TargetRunRecorder& recorder, std::uint64_t bar, std::int64_t order_id, std::uint64_t symbol,
                           TargetDecisionCode code) {
  saturating_increment(recorder.sums.rejected_count);
  saturating_increment(recorder.sums.event_count);
  saturating_increment(recorder.decision_log.rejected_decision_count);
  if (recorder.rejected_by_bar) {
    const std::size_t b = static_cast<std::size_t>(bar);
    // bar indexes vectors of the window's length, so it must be window-relative and below the bar
    // count. When one bar has several refusals, the code of the last one is kept.
    saturating_increment((*recorder.rejected_by_bar)[b]);
    (*recorder.reject_code_by_bar)[b] = static_cast<std::int64_t>(code);
  }
  record_target_rejection(recorder.events, recorder.retention, bar, order_id, symbol, code);
}

// decision_count rises on every call. Rows are handed to push_target_decision only under the audit
// profile.
void log_target_decision(TargetRunRecorder& recorder, std::uint64_t bar, std::uint64_t symbol, TargetDecisionCode code,
                         double requested, double accepted) {
  saturating_increment(recorder.decision_log.decision_count);
  if (target_run_audits(recorder)) {
    push_target_decision(recorder.decision_log, bar, symbol, code, requested, accepted);
  }
}

// Writes zero equity, costs and positions. The sums and peaks are left as they are.
std::expected<void, domain::Error> record_target_dead_bar(TargetRunRecorder& recorder, std::span<const double> flat,
                                                          std::int64_t timestamp) {
  push_target_path_row(recorder.paths, flat, 0.0, 0.0, 0.0, 0.0, 0.0);
  return observe(recorder, timestamp, 0.0, 0.0);
}

// The kept sums follow the order of open_target_bar. An intrabar liquidation comes before funding
// is charged and keeps nothing. A close-maintenance liquidation keeps the bar's funding. A
// post-trade one also keeps its fee and turnover.
std::expected<void, domain::Error> record_target_liquidation(TargetRunRecorder& recorder, std::span<const double> flat,
                                                             std::int64_t timestamp, std::uint64_t bar,
                                                             TargetLiquidationReason reason, double bar_fee,
                                                             double bar_turnover, double bar_funding) {
  const bool keeps_trades = reason == TargetLiquidationReason::post_trade_maintenance;
  const bool keeps_funding = reason != TargetLiquidationReason::intrabar_adverse_excursion;
  push_target_path_row(recorder.paths, flat, 0.0, keeps_trades ? bar_fee : 0.0, keeps_trades ? bar_turnover : 0.0,
                       keeps_funding ? bar_funding : 0.0, 0.0);
  // When the observation fails, the path row has already been pushed, but the sums and liquidation
  // fields are left unchanged.
  if (auto observed = observe(recorder, timestamp, 0.0, 0.0); !observed) {
    return observed;
  }
  if (keeps_trades) {
    recorder.sums.total_fee += bar_fee;
    recorder.sums.total_turnover += bar_turnover;
  }
  if (keeps_funding) {
    recorder.sums.total_funding += bar_funding;
  }
  recorder.sums.liquidated = true;
  recorder.sums.liquidation_bar = static_cast<std::int64_t>(bar);
  // Stored as the enum's number: 1, 2 or 3.
  recorder.sums.liquidation_reason = static_cast<std::uint64_t>(reason);
  return {};
}

// t is an absolute tape bar, used both for the closes row and for the timestamp.
std::expected<void, domain::Error> record_target_bar_end(TargetRunRecorder& recorder, const TargetRunContext& context,
                                                         std::span<const double> positions, std::uint64_t t,
                                                         double equity, double bar_fee, double bar_turnover,
                                                         double bar_funding, const TargetBarMargins& margins) {
  const double initial_margin = margins.initial;
  const double maintenance_margin = margins.maintenance;
  push_target_path_row(recorder.paths, positions, equity, bar_fee, bar_turnover, bar_funding, initial_margin);
  // push_target_path_row wrote the initial margin into both columns. This replaces the last
  // maintenance value with the real one.
  if (recorder.paths) {
    recorder.paths->maintenance_margin.back() = maintenance_margin;
  }
  const double exposure =
      target_gross_exposure(positions, context.market.closes, t, equity, context.instruments.contract_sizes);
  const std::int64_t timestamp = context.market.timestamps_ns[static_cast<std::size_t>(t)];
  if (auto observed = observe(recorder, timestamp, equity, exposure); !observed) {
    return observed;
  }
  // The sums and peaks change only after a successful observation, so a failed bar leaves them as
  // they were.
  recorder.sums.total_fee += bar_fee;
  recorder.sums.total_turnover += bar_turnover;
  recorder.sums.total_funding += bar_funding;
  // "Take when larger", so that a NaN margin never replaces a peak.
  if (initial_margin > recorder.sums.max_initial_margin) recorder.sums.max_initial_margin = initial_margin;
  if (maintenance_margin > recorder.sums.max_maintenance_margin)
    recorder.sums.max_maintenance_margin = maintenance_margin;
  return {};
}

// The final equity is set before run_totals_from_sums reads the sums.
engine::TypedRunOutput finish_target_output(TargetRunRecorder& recorder, std::vector<double> final_positions,
                                            double final_equity, const TargetOutputMessages& messages) {
  recorder.sums.final_equity = final_equity;
  engine::RunTotals totals =
      engine::run_totals_from_sums(recorder.sums, std::move(final_positions), engine::MetricContractV2{});
  // The parts the profile keeps must all have been recorded.
  const OutputProfile profile = recorder.requirements.profile;
  engine::DensePaths paths;
  engine::AuditFillColumns fills;
  engine::AuditEventColumns events;
  engine::DetailRetention retention{};
  // The score profile takes no part and passes default, empty paths, fills, events and retention.
  if (profile == OutputProfile::compact) {
    paths = take_part(recorder.paths, messages.compact_paths);
  } else if (profile == OutputProfile::audit) {
    paths = take_part(recorder.paths, messages.audit_paths);
    fills = take_part(recorder.fills, messages.audit_fills);
    events = take_part(recorder.events, messages.audit_events);
    retention = take_part(recorder.retention, messages.audit_retention);
  }
  // The per-bar rejection vectors and the decision log are not passed into the packaged output
  // here.
  return engine::package_run_output(recorder.requirements, std::move(totals), recorder.reducer, std::move(paths),
                                    std::move(fills), std::move(events), retention);
}

}  // namespace corvane::execution
