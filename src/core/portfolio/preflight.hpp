#pragma once

// Portfolio target preflight: decides, for one book of symbols, which target units an account could
// take on under a margin allocation policy, and what the accepted moves would cost. It plans only:
// accepted deltas still go through the bar engine for their fills, fees and lifecycle.
//
// The record types, reject codes, screening and arithmetic here are shared with the market target
// admission, which runs its own sequential all-or-none commit over the same inputs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "domain/error.hpp"
#include "domain/numeric.hpp"

namespace corvane::portfolio {

// Tolerance of every quantity, minimum and margin comparison of the preflight.

inline constexpr const char* kPortfolioVectorsInvalid = "portfolio target vectors must be non-empty and equal length";
inline constexpr const char* kPortfolioAccountInvalid = "portfolio target equity/reserved margin is invalid";
inline constexpr const char* kPortfolioConstraintsInvalid = "portfolio target constraints are invalid";
inline constexpr const char* kPortfolioPolicyUnsupported = "unsupported portfolio margin allocation policy";

// How increases are admitted when margin is short.
enum class MarginAllocationPolicy : std::uint8_t {
  sequential_by_symbol = 0,         // one symbol at a time in index order, each against the whole book
  pro_rata_after_reductions = 1,    // reductions first, then every increase scaled by one common factor
  all_or_none_target = 2,           // every target together or none
  reductions_first_sequential = 3,  // as sequential_by_symbol, reductions visited before increases
};

// Why a symbol's target was refused (or scaled, for post_cost_margin under pro_rata_after_reductions).
enum class PortfolioRejectCode : std::uint8_t {
  accepted = 0,
  non_tradable = 1,
  stale_price = 2,
  invalid_target = 3,
  min_qty = 4,
  min_notional = 5,
  post_cost_margin = 6,
  atomic_rollback = 7,
};

// The name reported to Python as rejection_reason ("ACCEPTED", "NON_TRADABLE", ...).
const char* portfolio_reject_code_name(PortfolioRejectCode code);

// Codes 0..3, else kPortfolioPolicyUnsupported.
std::expected<MarginAllocationPolicy, domain::Error> parse_margin_allocation_policy(std::uint8_t code);

// One entry per symbol in every span (symbol index = position). The record borrows its spans.
struct PortfolioTargetInputs {
  std::span<const double> previous_units;
  std::span<const double> requested_units;
  std::span<const double> prices;
  std::span<const double> contract_sizes;
  std::span<const double> leverages;
  std::span<const double> fee_rates;
  std::span<const double> slippage_rates;
  std::span<const std::uint8_t> tradable;  // non-zero = true
  std::span<const std::uint8_t> stale;     // non-zero = true
  std::span<const double> min_qty;
  std::span<const double> min_notional;
  double equity = 0.0;
  double reserved_margin = 0.0;
  std::uint8_t policy = 0;  // MarginAllocationPolicy code
};

struct PortfolioPreflightResult {
  std::vector<double> requested_units;  // the requested units as given
  std::vector<double> accepted_units;
  std::vector<double> delta_qty;  // accepted - previous
  std::vector<double> traded_notional;
  std::vector<double> fees;
  std::vector<double> slippage;
  std::vector<double> initial_margin;
  std::vector<PortfolioRejectCode> rejection_code;
  double available_equity_after = 0.0;  // equity - reserved - sum(margin) - sum(fees) - sum(slippage)
  std::uint8_t policy = 0;
};

// The length, account-scalar and constraint checks of the inputs, in that order: kPortfolioVectorsInvalid,
// kPortfolioAccountInvalid or kPortfolioConstraintsInvalid. Shared by every admission.
std::expected<void, domain::Error> check_portfolio_target_inputs(const PortfolioTargetInputs& inputs);

// Plans the targets. Errors: kPortfolioPolicyUnsupported, kPortfolioVectorsInvalid,
// kPortfolioAccountInvalid, kPortfolioConstraintsInvalid, in that order; nothing is computed then.
std::expected<PortfolioPreflightResult, domain::Error> portfolio_target_preflight(const PortfolioTargetInputs& inputs);

// The screening of symbol `i`: the first of non-tradable, unusable or stale price, non-finite target,
// minimum quantity, minimum notional that applies; a zero target passes whatever the minimums are.
PortfolioRejectCode portfolio_reject_code(const PortfolioTargetInputs& inputs, std::size_t i);

// True when accepted units, deltas, notionals, fees and slippage are finite and the equity left is at
// least -tolerance (false when it is NaN).
bool portfolio_preflight_invariants_hold(const PortfolioPreflightResult& result, double tolerance);

// The code bytes of a result, for hand-over.
std::vector<std::uint8_t> copy_portfolio_reject_codes(const PortfolioPreflightResult& result);

// Per-symbol arithmetic shared by the admissions. Each writes one value per symbol into `out` (resized,
// capacity kept); the inputs have one entry per symbol. Sums run in symbol index order from -0.0.

// price where finite and above zero, else 0.0: an unusable price adds nothing to any sum.
void valued_prices(std::span<const double> prices, std::vector<double>& out);
// contract_size x (price x |units|) / leverage
void margin_by_symbol(std::span<const double> units, std::span<const double> prices,
                      std::span<const double> contract_sizes, std::span<const double> leverages,
                      std::vector<double>& out);
// The sum of margin_by_symbol.
double margin_sum(std::span<const double> units, std::span<const double> prices, std::span<const double> contract_sizes,
                  std::span<const double> leverages);
// (|delta| x price x contract_size) x (slippage_rate + fee_rate)
void trade_cost_by_symbol(std::span<const double> deltas, std::span<const double> prices,
                          std::span<const double> contract_sizes, std::span<const double> fee_rates,
                          std::span<const double> slippage_rates, std::vector<double>& out);
// With x = |delta| x price x contract_size: (fee_rate + slippage_rate) x x + x / leverage
void increase_need_by_symbol(std::span<const double> deltas, std::span<const double> prices,
                             std::span<const double> contract_sizes, std::span<const double> leverages,
                             std::span<const double> fee_rates, std::span<const double> slippage_rates,
                             std::vector<double>& out);
// |delta| x price x contract_size
void notional_by_symbol(std::span<const double> deltas, std::span<const double> prices,
                        std::span<const double> contract_sizes, std::vector<double>& out);
// notional x rate
void rate_times(std::span<const double> notionals, std::span<const double> rates, std::vector<double>& out);
// a - b over the shorter length
void unit_difference(std::span<const double> a, std::span<const double> b, std::vector<double>& out);
// The sum of values where mask is non-zero.
double masked_sum(std::span<const double> values, std::span<const std::uint8_t> mask);
// 1 where the code is accepted, else 0.
void eligibility_mask(std::span<const PortfolioRejectCode> codes, std::vector<std::uint8_t>& out);
// Units after the reduction phase of pro_rata_after_reductions: an eligible pure reduction (or close)
// takes its target, an eligible side flip is closed to 0.0, everything else keeps its previous units.
void reduction_first_units(std::span<const double> previous, std::span<const double> requested,
                           std::span<const std::uint8_t> eligible, std::vector<double>& out);

}  // namespace corvane::portfolio
