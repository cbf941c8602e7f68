/*
 * Builds target tapes, executes one bar of portfolio targets as market trades, and turns the
 * result into market orders. execute_market_target checks the policy and the preflight's inputs,
 * then screens each symbol with the preflight's reject rules. Any refused symbol refuses the whole
 * bar through rejected_portfolio_result. Otherwise symbols are committed in index order against a
 * running cash figure, and the first one that does not fit refuses the bar.
 * compile_portfolio_commands then reads the result's deltas and accepted units to emit one order
 * per traded column.
 */
#include "portfolio/market.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "domain/market_order.hpp"
#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"

namespace corvane::portfolio {

namespace account = engine::account;

namespace {

// Stored as the raw byte so it compares directly with inputs.policy and can be written back into a
// result.
constexpr std::uint8_t kAllOrNonePolicy = static_cast<std::uint8_t>(MarginAllocationPolicy::all_or_none_target);

// An order that only shrinks (or closes) the position on its side.
bool reduces_only(double previous, double accepted) {
  // A flat result always counts as reducing. Previous 5 and accepted 3 keep the sign and shrink,
  // so true; previous 5 and accepted -2 flip the side, so false.
  if (accepted == 0.0) return true;
  return std::copysign(1.0, previous) == std::copysign(1.0, accepted) && std::abs(previous) >= std::abs(accepted);
}

}  // namespace

std::expected<PortfolioTargetTape, domain::Error> new_portfolio_target_tape(std::uint64_t bars, std::uint64_t symbols,
                                                                            std::vector<double> values) {
  std::uint64_t cells = 0;
  // The multiply is checked for overflow, so a wrapped bars x symbols product cannot match a short
  // vector by accident.
  if (bars == 0 || symbols == 0 || __builtin_mul_overflow(bars, symbols, &cells) || values.size() != cells) {
    return std::unexpected(domain::value_error(kTargetTapeDimensionsInvalid));
  }
  if (!std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); })) {
    return std::unexpected(domain::value_error(kTargetTapeValuesNotFinite));
  }
  values.shrink_to_fit();
  return PortfolioTargetTape{std::move(values), bars, symbols};
}

std::vector<PortfolioRejectCode> screen_portfolio_symbols(const PortfolioTargetInputs& inputs) {
  std::vector<PortfolioRejectCode> codes(inputs.previous_units.size());
  // One code per symbol, sized from previous_units; check_portfolio_target_inputs has already made
  // every input vector that long.
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = portfolio_reject_code(inputs, i);
  return codes;
}

PortfolioPreflightResult rejected_portfolio_result(const PortfolioTargetInputs& inputs,
                                                   std::vector<PortfolioRejectCode> codes) {
  const std::size_t n = inputs.previous_units.size();
  PortfolioPreflightResult result;
  // The requested units are echoed back, the book stays at the previous units, and every trade,
  // fee and slippage is zero.
  result.requested_units.assign(inputs.requested_units.begin(), inputs.requested_units.end());
  result.accepted_units.assign(inputs.previous_units.begin(), inputs.previous_units.end());
  result.delta_qty.assign(n, 0.0);
  result.traded_notional.assign(n, 0.0);
  result.fees.assign(n, 0.0);
  result.slippage.assign(n, 0.0);
  // The prices as given, not the preflight's valued prices: a refused bar is valued where it stands.
  margin_by_symbol(inputs.previous_units, inputs.prices, inputs.contract_sizes, inputs.leverages,
                   result.initial_margin);
  result.rejection_code = std::move(codes);
  // The equity left is equity less reserved margin less the margin of the unchanged book at the
  // given prices.
  result.available_equity_after =
      inputs.equity - inputs.reserved_margin -
      margin_sum(inputs.previous_units, inputs.prices, inputs.contract_sizes, inputs.leverages);
  result.policy = inputs.policy;
  return result;
}

std::expected<PortfolioPreflightResult, domain::Error> execute_market_target(const PortfolioTargetInputs& inputs) {
  // The policy is checked before the inputs, so an unsupported policy is reported even when the
  // inputs are also bad.
  if (inputs.policy != kAllOrNonePolicy) return std::unexpected(domain::value_error(kMarketTargetPolicyUnsupported));
  if (auto checked = check_portfolio_target_inputs(inputs); !checked) return std::unexpected(checked.error());

  std::vector<PortfolioRejectCode> codes = screen_portfolio_symbols(inputs);
  if (std::any_of(codes.begin(), codes.end(),
                  [](PortfolioRejectCode c) { return c != PortfolioRejectCode::accepted; })) {
    // A symbol that passed screening is marked atomic_rollback; a refused symbol keeps its own
    // screening code.
    for (PortfolioRejectCode& code : codes) {
      if (code == PortfolioRejectCode::accepted) code = PortfolioRejectCode::atomic_rollback;
    }
    return rejected_portfolio_result(inputs, std::move(codes));
  }

  const std::size_t n = inputs.previous_units.size();
  // working starts as the previous book and cash as equity less reserved margin; both change only
  // as each symbol commits.
  std::vector<double> working(inputs.previous_units.begin(), inputs.previous_units.end());
  std::vector<double> traded_notional(n, 0.0);
  std::vector<double> fees(n, 0.0);
  std::vector<double> slippage(n, 0.0);
  double cash = inputs.equity - inputs.reserved_margin;
  for (std::size_t i = 0; i < n; ++i) {
    const double delta = inputs.requested_units[i] - working[i];
    // A move within the tolerance is not traded, and its code stays accepted.
    if (!(std::abs(delta) > domain::kTolerance)) continue;
    const double price = inputs.prices[i];
    const double contract_size = inputs.contract_sizes[i];
    const double leverage = inputs.leverages[i];
    // Buys fill above the price and sells below it. With price 100 and slippage rate 0.01, a buy
    // fills at 101 and a sell at 99.
    const double fill_price =
        delta > 0.0 ? price * (1.0 + inputs.slippage_rates[i]) : price * (1.0 - inputs.slippage_rates[i]);
    const double notional = std::abs(delta) * fill_price * contract_size;
    const double fee = inputs.fee_rates[i] * notional;
    // The whole new position is margined at the fill price, the old one at the price.
    const double margin_increase =
        account::initial_margin_of(account::contract_notional_of(working[i] + delta, fill_price, contract_size),
                                   leverage) -
        account::initial_margin_of(account::contract_notional_of(working[i], price, contract_size), leverage);
    // The margin already booked is recomputed for each symbol over the whole working book at the
    // given prices, so earlier commitments count against later ones.
    const double booked = margin_sum(working, inputs.prices, inputs.contract_sizes, inputs.leverages);
    // Free cash less booked margin must cover any margin increase plus the fee. A decrease in
    // margin counts as zero, so a reduction needs only its fee.
    if (cash - booked + domain::kTolerance < std::max(margin_increase, 0.0) + fee) {
      // Every code is still 0 here: the whole bar, committed symbols included, becomes code 6.
      std::fill(codes.begin(), codes.end(), PortfolioRejectCode::post_cost_margin);
      return rejected_portfolio_result(inputs, std::move(codes));
    }
    working[i] = working[i] + delta;
    traded_notional[i] = notional;
    fees[i] = fee;
    // Slippage is the fill price's distance from the price times the units traded. For a 10-unit
    // buy at 101 against 100 with contract size 1, that is 10.
    slippage[i] = std::abs((fill_price - price) * delta) * contract_size;
    // The slippage and fee leave cash. Continuing the example with fee rate 0.001, the notional is
    // 1010 and the fee 1.01, so cash 1000 falls to 988.99.
    cash = cash + (price - fill_price) * delta * contract_size - fee;
  }

  PortfolioPreflightResult result;
  result.requested_units.assign(inputs.requested_units.begin(), inputs.requested_units.end());
  // Since every symbol committed, delta_qty is requested less previous, except moves within the
  // tolerance, which stay zero.
  unit_difference(working, inputs.previous_units, result.delta_qty);
  margin_by_symbol(working, inputs.prices, inputs.contract_sizes, inputs.leverages, result.initial_margin);
  result.accepted_units = std::move(working);
  result.traded_notional = std::move(traded_notional);
  result.fees = std::move(fees);
  result.slippage = std::move(slippage);
  result.rejection_code = std::move(codes);
  // The equity left is the running cash less the margin of the requested book at the given prices.
  result.available_equity_after =
      cash - margin_sum(inputs.requested_units, inputs.prices, inputs.contract_sizes, inputs.leverages);
  result.policy = kAllOrNonePolicy;
  return result;
}

std::expected<void, domain::Error> compile_portfolio_commands(std::span<const std::uint32_t> symbol_ids,
                                                              std::span<const double> previous_units,
                                                              const PortfolioPreflightResult& result,
                                                              std::int64_t first_order_id,
                                                              std::vector<domain::TypedCommand>& commands) {
  const std::size_t n = symbol_ids.size();
  // The lengths are checked before anything is appended, so a mismatch leaves commands untouched.
  if (previous_units.size() != n || result.delta_qty.size() != n || result.accepted_units.size() != n) {
    return std::unexpected(domain::value_error(kPortfolioCommandVectorsMismatch));
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double delta = result.delta_qty[j];
    // This is the same tolerance test as the execution loop, so a column that was not traded emits
    // no order.
    if (!(std::abs(delta) > domain::kTolerance)) continue;
    commands.push_back(
        domain::market_order_command({.symbol_id = symbol_ids[j],
                                      .order_id = first_order_id + static_cast<std::int64_t>(j),
                                      .signed_qty = delta,
                                      .effective_bar = static_cast<std::uint32_t>(j),
                                      .reduce_only = reduces_only(previous_units[j], result.accepted_units[j])}));
  }
  return {};
}

}  // namespace corvane::portfolio
