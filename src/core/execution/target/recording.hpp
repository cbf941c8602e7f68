#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "engine/account/arithmetic.hpp"
#include "engine/market_tape.hpp"
#include "engine/metrics.hpp"
#include "engine/typed_run.hpp"
#include "execution/target/direct_request.hpp"

namespace corvane::execution {

// Why a target run's account was liquidated.
enum class TargetLiquidationReason : std::uint64_t {
  intrabar_adverse_excursion = 1,  // the bar's adverse extreme broke the maintenance requirement
  close_maintenance = 2,           // at the close, after funding
  post_trade_maintenance = 3,      // after the bar's trades
};

inline constexpr const char* kTargetMarketInvalid =
    "native direct target requires finite positive close and finite high/low/funding";

// Fill row reason and event codes of the target routes.
inline constexpr std::int64_t kTargetFillReason = 20;
inline constexpr std::int64_t kTargetFillEventKind = 6;
inline constexpr std::int64_t kTargetFillEventStatus = 4;
inline constexpr std::int64_t kTargetRejectionEventKind = 7;
inline constexpr std::int64_t kTargetRejectionEventStatus = 7;

// Price and costs of moving one symbol from `position` to `target` at a close moved by the slippage
// rate. Marks stay at the close; the slipped price only sets notional, fee, slippage and margin.
struct TargetTradeCost {
  double price;
  double notional;
  double fee;
  double slippage_cost;
  double margin_change;  // initial margin of the target at the fill price less that of the position at the close
  double cost;           // slippage_cost + fee
};

TargetTradeCost target_trade_cost(double position, double target, double close, double slippage_rate,
                                  double contract_size, double leverage, double fee_rate);

// Every close of the window finite and above 0, every high, low and funding rate finite.
std::expected<void, domain::Error> check_target_market(const engine::FullMarketTape& market, std::uint64_t window_start,
                                                       std::uint64_t window_bars, std::uint64_t symbols);

// One row of the seven path columns; `margin` goes to both margin columns (the runs correct the
// maintenance value of normal bars). Nothing when the paths are absent.
void push_target_path_row(std::optional<engine::DensePaths>& paths, std::span<const double> positions, double equity,
                          double fee, double turnover, double funding, double margin);

// Marks every open position from the close of tape bar t - 1 to that of bar t (closes bar-major): each
// symbol's price move is added to `equity` in symbol order and shown to `per_symbol(s, pnl)`.
template <class PerSymbol>
void mark_target_positions(std::span<const double> positions, std::span<const double> closes, std::uint64_t t,
                           std::span<const double> contract_sizes, double& equity, PerSymbol&& per_symbol) {
  const std::size_t symbols = positions.size();
  const std::size_t row = static_cast<std::size_t>(t) * symbols;
  const std::size_t previous_row = row - symbols;
  for (std::size_t s = 0; s < symbols; ++s) {
    const double position = positions[s];
    if (position == 0.0) continue;
    const double pnl =
        engine::account::price_pnl(position, closes[previous_row + s], closes[row + s], contract_sizes[s]);
    equity += pnl;
    per_symbol(s, pnl);
  }
}

// Charges funding on every open position at tape bar t (a positive rate charges longs): each charge is taken
// off `equity` in symbol order and shown to `per_symbol(s, charge)`. Returns the charges summed from 0.
template <class PerSymbol>
double charge_target_funding(std::span<const double> positions, std::span<const double> closes,
                             std::span<const double> funding_rates, std::uint64_t t,
                             std::span<const double> contract_sizes, double& equity, PerSymbol&& per_symbol) {
  const std::size_t symbols = positions.size();
  const std::size_t row = static_cast<std::size_t>(t) * symbols;
  double total = 0.0;
  for (std::size_t s = 0; s < symbols; ++s) {
    const double position = positions[s];
    if (position == 0.0) continue;
    const double charge =
        engine::account::funding_charge(position, closes[row + s], contract_sizes[s], funding_rates[row + s]);
    equity -= charge;
    total += charge;
    per_symbol(s, charge);
  }
  return total;
}

// Sums over symbols at tape bar t (closes bar-major), starting from -0.0.
double target_initial_margin(std::span<const double> positions, std::span<const double> closes, std::uint64_t t,
                             std::span<const double> contract_sizes, std::span<const double> leverages);
double target_maintenance_margin(std::span<const double> positions, std::span<const double> closes, std::uint64_t t,
                                 double maintenance_ratio, std::span<const double> contract_sizes);
// Gross notional over equity; 0 when equity is not above 0.
double target_gross_exposure(std::span<const double> positions, std::span<const double> closes, std::uint64_t t,
                             double equity, std::span<const double> contract_sizes);

// True when the maintenance requirement at each position's adverse extreme of tape bar t (the low for
// longs, the high otherwise) is above 0 and reaches the equity moved to those extremes.
bool target_intrabar_breach(std::span<const double> positions, const engine::FullMarketTape& market, std::uint64_t t,
                            double equity, double maintenance_ratio, std::span<const double> contract_sizes);

// The start of a live target bar at tape bar t, in the order both routes keep: `mark()` marks the positions to
// the close, then the intrabar test, then `charge_funding()` when the account pays funding and the bar charges
// it, then the maintenance test at the close. `positions` and `equity` are the account's, read after each step
// changed them. The reason of the liquidation a test calls for, or none.
template <class Mark, class ChargeFunding>
std::optional<TargetLiquidationReason> open_target_bar(const engine::FullMarketTape& market, std::uint64_t t,
                                                       const AccountModel& model, std::span<const double> positions,
                                                       std::span<const double> contract_sizes, const double& equity,
                                                       Mark&& mark, ChargeFunding&& charge_funding) {
  mark();
  if (target_intrabar_breach(positions, market, t, equity, model.maintenance_ratio, contract_sizes)) {
    return TargetLiquidationReason::intrabar_adverse_excursion;
  }
  if (model.use_funding && market.funding_mask[static_cast<std::size_t>(t)] != 0) {
    charge_funding();
  }
  const double close_requirement =
      target_maintenance_margin(positions, market.closes, t, model.maintenance_ratio, contract_sizes);
  if (engine::account::breaches_maintenance(close_requirement, equity)) {
    return TargetLiquidationReason::close_maintenance;
  }
  return std::nullopt;
}

// A fill row and its event row, each under the shared budget; only when all three parts exist.
void record_target_fill(std::optional<engine::AuditFillColumns>& fills,
                        std::optional<engine::AuditEventColumns>& events,
                        std::optional<engine::DetailRetention>& retention, std::uint64_t bar, std::int64_t order_id,
                        std::uint64_t symbol, double delta, double price, double fee);

// A rejection event row under the shared budget; only when the events and the budget exist.
void record_target_rejection(std::optional<engine::AuditEventColumns>& events,
                             std::optional<engine::DetailRetention>& retention, std::uint64_t bar,
                             std::int64_t order_id, std::uint64_t symbol, TargetDecisionCode code);

// The requirement messages of one route's output, checked when the output is assembled.
struct TargetOutputMessages {
  const char* compact_paths;
  const char* audit_paths;
  const char* audit_fills;
  const char* audit_events;
  const char* audit_retention;
};

// What both target runs record over one window: the metric reducer, the profile's paths, detail rows
// and per-bar rejection vectors, the decision log, the run's sums and counters and the liquidation.
struct TargetRunRecorder {
  engine::MetricReducer reducer;
  engine::OutputRequirements requirements;
  std::optional<engine::DensePaths> paths;
  std::optional<engine::AuditFillColumns> fills;
  std::optional<engine::AuditEventColumns> events;
  std::optional<engine::DetailRetention> retention;
  std::optional<std::vector<std::int64_t>> rejected_by_bar;
  std::optional<std::vector<std::int64_t>> reject_code_by_bar;
  TargetDecisionLog decision_log;
  // The counts saturate; nothing is canceled, and the final equity is the run's when it finishes.
  engine::RunSums sums;
};

// Opens a run of the request: checks the output requirements and the window's market, starts the
// reducer on the initial capital, sets up what the profile records and records window bar 0.
std::expected<TargetRunRecorder, domain::Error> start_target_run(const TargetRequest& request);

bool target_run_audits(const TargetRunRecorder& recorder);

// A booked trade: counted, and recorded as a fill row and its event.
void record_target_trade(TargetRunRecorder& recorder, std::uint64_t bar, std::int64_t order_id, std::uint64_t symbol,
                         double delta, double price, double fee);

// A decision with a rejection code (1 to 5): counted in the run, the bar and the log, and recorded as
// a rejection event.
void record_target_refusal(TargetRunRecorder& recorder, std::uint64_t bar, std::int64_t order_id, std::uint64_t symbol,
                           TargetDecisionCode code);

// Counts a decision in the log and, under audit, appends its row.
void log_target_decision(TargetRunRecorder& recorder, std::uint64_t bar, std::uint64_t symbol, TargetDecisionCode code,
                         double requested, double accepted);

// A bar after the liquidation: a zero row and an observation of 0 equity at `timestamp`.
std::expected<void, domain::Error> record_target_dead_bar(TargetRunRecorder& recorder, std::span<const double> flat,
                                                          std::int64_t timestamp);

// The liquidation bar: a zero row carrying the bar's sums the reason keeps (fee and turnover for
// reason 3, funding for reasons 2 and 3), an observation of 0 and the liquidation fields. `flat`
// holds the zeroed positions.
std::expected<void, domain::Error> record_target_liquidation(TargetRunRecorder& recorder, std::span<const double> flat,
                                                             std::int64_t timestamp, std::uint64_t bar,
                                                             TargetLiquidationReason reason, double bar_fee,
                                                             double bar_turnover, double bar_funding);

// A normal bar end: the path row with both margins, the observation, the run's sums and peaks.
std::expected<void, domain::Error> record_target_bar_end(TargetRunRecorder& recorder, std::span<const double> positions,
                                                         std::span<const double> closes, std::uint64_t t,
                                                         std::span<const double> contract_sizes, std::int64_t timestamp,
                                                         double equity, double bar_fee, double bar_turnover,
                                                         double bar_funding, double initial_margin,
                                                         double maintenance_margin);

// Closes the reduction and assembles the profile's output from the recorder's parts. A missing
// part is an internal failure carrying the route's message.
engine::TypedRunOutput finish_target_output(TargetRunRecorder& recorder, std::vector<double> final_positions,
                                            double final_equity, const TargetOutputMessages& messages);

}  // namespace corvane::execution
