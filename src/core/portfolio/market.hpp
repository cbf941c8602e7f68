#pragma once

// Portfolio target market execution: the target-units tape a market request carries, the per-bar
// all-or-none admission that commits the symbols one after another at slippage-adjusted fill
// prices, and the compiler that turns an admitted bar into market orders for the bar step. These
// functions own no state; the market workload driver decides when they run and what they see.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "portfolio/preflight.hpp"

namespace corvane::portfolio {

inline constexpr const char* kTargetTapeDimensionsInvalid = "portfolio target tape has invalid dimensions";
inline constexpr const char* kTargetTapeValuesNotFinite = "portfolio target tape values must be finite";
inline constexpr const char* kMarketTargetPolicyUnsupported =
    "market target execution supports only all_or_none_target policy";
inline constexpr const char* kPortfolioCommandVectorsMismatch = "portfolio command compiler vectors do not match";

// Target units of a request, bars x symbols, row-major by bar; immutable once built.
struct PortfolioTargetTape {
  std::vector<double> values;
  std::uint64_t bars = 0;
  std::uint64_t symbols = 0;
};

// Checks the dimensions (both at least 1, values of exactly bars x symbols) and that every value is
// finite; the value vector is taken over and its spare capacity released.
std::expected<PortfolioTargetTape, domain::Error> new_portfolio_target_tape(std::uint64_t bars, std::uint64_t symbols,
                                                                            std::vector<double> values);

// The row of `bar` in a row-major matrix of the given width. A row beyond the end, or an index that
// overflows, is a broken assumption: callers ask only for bars inside checked dimensions.
template <typename T>
std::span<const T> portfolio_target_row(std::span<const T> values, std::uint64_t width, std::uint64_t bar) {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(bar, width, &begin) || __builtin_add_overflow(begin, width, &end) || end > values.size()) {
    throw domain::InternalFailure("portfolio target row is outside its matrix");
  }
  return values.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(width));
}

// The reject code of every symbol by the preflight's screening, in index order.
std::vector<PortfolioRejectCode> screen_portfolio_symbols(const PortfolioTargetInputs& inputs);

// The result of a refused bar: the book stays at the previous units, nothing trades, and the margin
// and equity left are those of the previous units at the given prices.
PortfolioPreflightResult rejected_portfolio_result(const PortfolioTargetInputs& inputs,
                                                   std::vector<PortfolioRejectCode> codes);

// Admits one bar's targets as a single all-or-none transaction: after the preflight's input checks
// and screening, the symbols are committed in index order at their fill prices, fees and slippage
// charged to a running cash figure, and the whole bar is refused (code 6) as soon as one does not
// fit. Errors: kMarketTargetPolicyUnsupported, then the preflight's three input messages.
std::expected<PortfolioPreflightResult, domain::Error> execute_market_target(const PortfolioTargetInputs& inputs);

// Appends one market PLACE per symbol column whose delta exceeds the tolerance, in column order, with
// order id first_order_id + column. The id range is the caller's to check. Error:
// kPortfolioCommandVectorsMismatch when the symbol ids, previous units and the result's deltas and
// accepted units differ in length (nothing is appended then).
std::expected<void, domain::Error> compile_portfolio_commands(std::span<const std::uint32_t> symbol_ids,
                                                              std::span<const double> previous_units,
                                                              const PortfolioPreflightResult& result,
                                                              std::int64_t first_order_id,
                                                              std::vector<domain::TypedCommand>& commands);

}  // namespace corvane::portfolio
