#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "execution/target/direct_request.hpp"
#include "execution/template.hpp"

namespace corvane::execution {

// One linear account for every symbol of a target portfolio, with the profit and costs of each
// symbol kept apart. Marks, entry prices and realised profit use closes; slippage is charged to
// equity and attributed on its own, never through realised profit. Every vector has one entry per
// symbol. Copied whole for an all-or-none trial.
struct SharedPortfolioAccount {
  std::vector<double> positions;
  std::vector<double> entry_prices;  // average entry at closes; 0 while flat
  std::vector<double> realized_pnl;
  std::vector<double> mark_to_market_pnl;
  std::vector<double> fees;
  std::vector<double> slippage;
  std::vector<double> funding;  // negative when received
  std::vector<double> liquidation_loss;
  std::vector<double> turnover;  // at fill prices
  double equity;
};

// Nothing to trade: the position already sits within 1e-12 of the target.
struct NoSharedTrade {};

// The margin check refused the trade; nothing changed.
struct RefusedSharedTrade {
  TargetDecisionCode code;
};

struct FilledSharedTrade {
  std::uint64_t symbol;
  double delta;  // signed units traded
  double price;  // fill price
  double fee;
  double notional;
};

using SharedTradeOutcome = std::variant<NoSharedTrade, RefusedSharedTrade, FilledSharedTrade>;

// Per-symbol attribution at the end of a run.
struct SharedPortfolioSymbolReport {
  std::vector<double> realized_pnl;
  std::vector<double> unrealized_pnl;
  std::vector<double> mark_to_market_pnl;
  std::vector<double> fee;
  std::vector<double> slippage;
  std::vector<double> funding;
  std::vector<double> liquidation_loss;
  std::vector<double> turnover;
  std::vector<double> final_exposure;
  std::vector<double> final_initial_margin;
};

// +1 or -1 by the sign bit (-0.0 gives -1); NaN for NaN.
double target_sign(double value);

SharedPortfolioAccount new_shared_portfolio_account(std::uint64_t symbols, double initial_capital);

// The operations below read closes and funding rates bar-major (symbol s of tape bar t at
// t * symbols + s) and the instruments' contract sizes, leverages and fee rates; t and the symbol
// index are inside the market.

// Marks every open position from the close of bar t - 1 to the close of bar t.
void mark_shared_account(SharedPortfolioAccount& account, std::span<const double> closes, std::uint64_t t,
                         const InstrumentTable& instruments);

// Charges funding on every open position at bar t (a positive rate charges longs); returns the sum.
double charge_shared_funding(SharedPortfolioAccount& account, std::span<const double> closes,
                             std::span<const double> funding_rates, std::uint64_t t,
                             const InstrumentTable& instruments);

// Moves symbol i to target q at bar t's close moved by the slippage rate. Unless skip_margin_check,
// the trade's costs plus its added initial margin must fit the free margin (1e-12 tolerance).
SharedTradeOutcome book_shared_target_trade(SharedPortfolioAccount& account, std::uint64_t symbol,
                                            std::span<const double> closes, std::uint64_t t, double target,
                                            double slippage_rate, const InstrumentTable& instruments,
                                            bool skip_margin_check);

// Spreads the equity at the liquidation over the symbols by their notional (all of it on symbol 0
// when nothing is open).
void attribute_liquidation_loss(SharedPortfolioAccount& account, std::span<const double> closes, std::uint64_t t,
                                const InstrumentTable& instruments);

// Realises every open position at bar t's close and leaves the account flat.
void realize_all_positions(SharedPortfolioAccount& account, std::span<const double> closes, std::uint64_t t,
                           const InstrumentTable& instruments);

// The attribution at tape bar t, the window's last bar.
SharedPortfolioSymbolReport shared_portfolio_symbol_report(const SharedPortfolioAccount& account,
                                                           std::span<const double> closes, std::uint64_t t,
                                                           const InstrumentTable& instruments);

}  // namespace corvane::execution
