/*
 * Keeps one shared-margin portfolio account: per-symbol vectors sized to the symbol count, plus
 * one equity. Marking and funding move equity through the recording helpers and attribute each
 * amount to its symbol. book_shared_target_trade moves one symbol to its target after checking
 * free margin against the whole portfolio's initial margin, and updates the average entry price
 * and realised PnL. On liquidation, attribute_liquidation_loss spreads the remaining equity by
 * exposure and realize_all_positions flattens the book at the close.
 * shared_portfolio_symbol_report reads the totals out per symbol.
 */
#include "execution/target/shared_account.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"
#include "execution/target/recording.hpp"

namespace corvane::execution {

namespace account = engine::account;

namespace {

// Deltas below this are no trade; the margin check allows overshoots below it.

std::size_t row_of(std::uint64_t t, const SharedPortfolioAccount& account) {
  // The stride is the account's symbol count, so closes must be bar-major with that many values
  // per bar.
  return static_cast<std::size_t>(t) * account.positions.size();
}

}  // namespace

// Uses the sign bit, so -0.0 gives -1 and +0.0 gives +1. NaN gives NaN, which compares unequal to
// every sign.
double target_sign(double value) {
  if (std::isnan(value)) return std::numeric_limits<double>::quiet_NaN();
  return std::signbit(value) ? -1.0 : 1.0;
}

// Every per-symbol vector starts as zeros of the symbol count, and equity starts at the initial
// capital.
SharedPortfolioAccount new_shared_portfolio_account(std::uint64_t symbols, double initial_capital) {
  const std::vector<double> zeros(static_cast<std::size_t>(symbols), 0.0);
  return SharedPortfolioAccount{zeros, zeros, zeros, zeros, zeros, zeros, zeros, zeros, zeros, initial_capital};
}

void mark_shared_account(SharedPortfolioAccount& account, std::span<const double> closes, std::uint64_t t,
                         const InstrumentTable& instruments) {
  mark_target_positions(account.positions, closes, t, instruments.contract_sizes, account.equity,
                        [&](std::size_t s, double pnl) { account.mark_to_market_pnl[s] += pnl; });
}

double charge_shared_funding(SharedPortfolioAccount& account, std::span<const double> closes,
                             std::span<const double> funding_rates, std::uint64_t t,
                             const InstrumentTable& instruments) {
  return charge_target_funding(account.positions, closes, funding_rates, t, instruments.contract_sizes, account.equity,
                               [&](std::size_t s, double charge) { account.funding[s] += charge; });
}

// Any sign of a position, or a skipped margin check, still books at the close of tape bar t with
// slippage.
SharedTradeOutcome book_shared_target_trade(SharedPortfolioAccount& account, std::uint64_t symbol,
                                            std::span<const double> closes, std::uint64_t t, double target,
                                            double slippage_rate, const InstrumentTable& instruments,
                                            bool skip_margin_check) {
  const std::size_t i = static_cast<std::size_t>(symbol);
  const double position = account.positions[i];
  const double delta = target - position;
  // A delta within tolerance returns before any cost, margin check or entry update.
  if (std::fabs(delta) < domain::kTolerance) return NoSharedTrade{};
  const double close = closes[row_of(t, account) + i];
  const double contract_size = instruments.contract_sizes[i];
  const TargetTradeCost trade = target_trade_cost(position, target, close, slippage_rate, contract_size,
                                                  instruments.leverages[i], instruments.fee_rates[i]);
  // Free margin is the equity above the portfolio's current initial margin at the close, floored
  // at 0. The trade's cost plus any margin increase must fit within it, while a margin decrease
  // earns no credit. For example, equity 1000 and used 800 leave 200: cost 5 with change 190
  // passes, and change 200 is refused.
  if (!skip_margin_check) {
    const double used =
        target_initial_margin(account.positions, closes, t, instruments.contract_sizes, instruments.leverages);
    const double unused = account.equity - used;
    const double free = unused > 0.0 ? unused : 0.0;
    if (trade.cost + std::max(trade.margin_change, 0.0) > free + domain::kTolerance) {
      return RefusedSharedTrade{TargetDecisionCode::margin};
    }
  }

  double& entry = account.entry_prices[i];
  const double held = std::fabs(position);
  const double wanted = std::fabs(target);
  const double side = target_sign(position);
  // A target of 0.0 lands here only when its sign bit matches the position's. It then realises the
  // whole position and resets the entry.
  if (position != 0.0 && side == target_sign(target)) {
    if (wanted > held) {
      // Weighted average entry: 2 held at 100, raised to 3 at close 110, gives an entry of (200 +
      // 110) / 3 ≈ 103.33.
      entry = (held * entry + (wanted - held) * close) / wanted;
    } else if (wanted < held) {
      // Only the reduced amount is realised, at the close rather than the slipped price, since
      // slippage is kept separately.
      account.realized_pnl[i] += contract_size * ((close - entry) * (held - wanted) * side);
      if (target == 0.0) entry = 0.0;
    }
  } else {
    // Opening from flat, a flip, or a NaN: the whole old position is realised at the close.
    if (position != 0.0) account.realized_pnl[i] += contract_size * ((close - entry) * held * side);
    entry = target == 0.0 ? 0.0 : close;
  }

  // Equity changes here only by the fee and slippage. Realised PnL is per-symbol attribution and
  // does not touch equity.
  account.equity -= trade.cost;
  account.positions[i] = target;
  account.fees[i] += trade.fee;
  account.slippage[i] += trade.slippage_cost;
  account.turnover[i] += trade.notional;
  return FilledSharedTrade{symbol, delta, trade.price, trade.fee, trade.notional};
}

// Splits the equity by absolute notional. For example, exposures of 300 and 100 with equity 40 add
// 30 and 10. Zero equity adds nothing, and with no exposure all of the equity goes to symbol 0.
void attribute_liquidation_loss(SharedPortfolioAccount& account, std::span<const double> closes, std::uint64_t t,
                                const InstrumentTable& instruments) {
  if (account.equity == 0.0) return;
  const std::size_t row = row_of(t, account);
  double exposure = -0.0;
  for (std::size_t s = 0; s < account.positions.size(); ++s) {
    exposure += std::fabs(account.positions[s]) * closes[row + s] * instruments.contract_sizes[s];
  }
  if (exposure > 0.0) {
    for (std::size_t s = 0; s < account.positions.size(); ++s) {
      account.liquidation_loss[s] +=
          std::fabs(account.positions[s]) * closes[row + s] * instruments.contract_sizes[s] * account.equity / exposure;
    }
  } else if (!account.liquidation_loss.empty()) {
    account.liquidation_loss[0] += account.equity;
  }
}

// Realises each open position from its entry to the close of bar t, then zeros every position and
// entry price. Equity is unchanged.
void realize_all_positions(SharedPortfolioAccount& account, std::span<const double> closes, std::uint64_t t,
                           const InstrumentTable& instruments) {
  const std::size_t row = row_of(t, account);
  for (std::size_t s = 0; s < account.positions.size(); ++s) {
    const double position = account.positions[s];
    if (position == 0.0) continue;
    account.realized_pnl[s] += (closes[row + s] - account.entry_prices[s]) * std::fabs(position) *
                               target_sign(position) * instruments.contract_sizes[s];
  }
  std::fill(account.positions.begin(), account.positions.end(), 0.0);
  std::fill(account.entry_prices.begin(), account.entry_prices.end(), 0.0);
}

// Flat symbols have entry 0 and position 0, so their unrealised PnL and exposure are 0. Each
// symbol's initial margin is its exposure over its leverage.
SharedPortfolioSymbolReport shared_portfolio_symbol_report(const SharedPortfolioAccount& account,
                                                           std::span<const double> closes, std::uint64_t t,
                                                           const InstrumentTable& instruments) {
  const std::size_t symbols = account.positions.size();
  const std::size_t row = row_of(t, account);
  SharedPortfolioSymbolReport report{account.realized_pnl,
                                     std::vector<double>(symbols),
                                     account.mark_to_market_pnl,
                                     account.fees,
                                     account.slippage,
                                     account.funding,
                                     account.liquidation_loss,
                                     account.turnover,
                                     std::vector<double>(symbols),
                                     std::vector<double>(symbols)};
  for (std::size_t s = 0; s < symbols; ++s) {
    const double close = closes[row + s];
    const double position = account.positions[s];
    const double contract_size = instruments.contract_sizes[s];
    report.unrealized_pnl[s] = (close - account.entry_prices[s]) * position * contract_size;
    report.final_exposure[s] = close * std::fabs(position) * contract_size;
    report.final_initial_margin[s] = report.final_exposure[s] / instruments.leverages[s];
  }
  return report;
}

}  // namespace corvane::execution
