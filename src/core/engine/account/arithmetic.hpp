#pragma once

// The arithmetic of a linear margin account, shared by every route that keeps one: the bar step, the
// direct-target and shared-portfolio runs, the intrabar bracket run and the fill replay's account.
// Each route calls these in its own order of steps; the association of every product is fixed here,
// once, because results are fingerprinted bit for bit and (a x b) x c is not a x (b x c) in floating
// point. Inline: each runs for every symbol of every bar.

#include <cmath>

namespace corvane::engine::account {

// The value of |qty| contracts at `price`: (|qty| x price) x contract_size.
inline double notional_of(double qty, double price, double contract_size) {
  return (std::fabs(qty) * price) * contract_size;
}

// The same value with the contract size applied last-but-one: contract_size x (price x |qty|), the
// association that order costs, preflights and the fill replay's marks were defined with.
inline double contract_notional_of(double qty, double price, double contract_size) {
  return contract_size * (price * std::fabs(qty));
}

inline double initial_margin_of(double notional, double leverage) { return notional / leverage; }

inline double maintenance_margin_of(double notional, double maintenance_ratio) { return notional * maintenance_ratio; }

inline double fee_of(double notional, double fee_rate) { return fee_rate * notional; }

// What holding `position` earns while the price moves from `from` to `to` (mark-to-market, or the
// excursion to a bar's adverse price).
inline double price_pnl(double position, double from, double to, double contract_size) {
  return ((to - from) * position) * contract_size;
}

// The funding `position` pays at `price` and `rate` (negative: received).
inline double funding_charge(double position, double price, double contract_size, double rate) {
  return ((position * price) * contract_size) * rate;
}

// A requirement above zero that equity does not exceed; a NaN on either side never breaches.
inline bool breaches_maintenance(double requirement, double equity) {
  return requirement > 0.0 && requirement >= equity;
}

}  // namespace corvane::engine::account
