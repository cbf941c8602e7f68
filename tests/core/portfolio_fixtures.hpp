#pragma once

// The book of symbols shared by the portfolio preflight and market-target tests.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "portfolio/preflight.hpp"

namespace corvane::portfolio::testing {

// One portfolio as owned columns; inputs() lends them. `policy` stays a raw code so a case can pass
// one outside the table.
struct Book {
  std::vector<double> previous;
  std::vector<double> requested;
  std::vector<double> prices;
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  std::vector<double> fee_rates;
  std::vector<double> slippage_rates;
  std::vector<std::uint8_t> tradable;
  std::vector<std::uint8_t> stale;
  std::vector<double> min_qty;
  std::vector<double> min_notional;
  double equity = 0.0;
  double reserved_margin = 0.0;
  std::uint8_t policy = static_cast<std::uint8_t>(MarginAllocationPolicy::sequential_by_symbol);

  PortfolioTargetInputs inputs() const {
    return {previous, requested, prices,  contract_sizes, leverages, fee_rates,       slippage_rates,
            tradable, stale,     min_qty, min_notional,   equity,    reserved_margin, policy};
  }
};

// What every symbol of a uniform book shares besides unit contracts, no costs, tradable and fresh
// and no minimums.
struct UniformBook {
  double price;
  double leverage;
  double equity;
  MarginAllocationPolicy policy;
};

inline Book uniform_book(std::vector<double> previous, std::vector<double> requested, const UniformBook& shape) {
  const std::size_t n = previous.size();
  Book b;
  b.previous = std::move(previous);
  b.requested = std::move(requested);
  b.prices.assign(n, shape.price);
  b.contract_sizes.assign(n, 1.0);
  b.leverages.assign(n, shape.leverage);
  b.fee_rates.assign(n, 0.0);
  b.slippage_rates.assign(n, 0.0);
  b.tradable.assign(n, 1);
  b.stale.assign(n, 0);
  b.min_qty.assign(n, 0.0);
  b.min_notional.assign(n, 0.0);
  b.equity = shape.equity;
  b.policy = static_cast<std::uint8_t>(shape.policy);
  return b;
}

}  // namespace corvane::portfolio::testing
