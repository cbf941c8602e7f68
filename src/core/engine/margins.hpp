#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>

#include "domain/error.hpp"
#include "engine/account/arithmetic.hpp"
#include "engine/session.hpp"

namespace corvane::engine {

// Liquidation reasons.
inline constexpr std::uint64_t kLiquidationNone = 0;
inline constexpr std::uint64_t kLiquidationAdversePrice = 1;
inline constexpr std::uint64_t kLiquidationCloseBeforeCommands = 2;
inline constexpr std::uint64_t kLiquidationCloseAfterFills = 3;

// The account of the next bar after its mark-to-market and funding, before its commands.
struct PreCommandProjection {
  double equity;
  double funding;
  double initial_margin;
  double maintenance_margin;
  std::uint64_t liquidation_reason;
  bool liquidated;
};

struct Margins {
  double initial_margin;
  double maintenance_margin;
};

inline constexpr const char* kProjectionClock = "pre-command projection must follow the native consecutive bar clock";
inline constexpr const char* kSnapshotClock = "post-execution account snapshot requires the completed current bar";

// The margin arithmetic and the two tests run several times in every bar, so they are defined here
// for the step to inline.

// Initial and maintenance margin at window bar `bar`'s close for the current positions. Pure read.
inline Margins margin_at_close(const FullSession& session, std::uint64_t bar) {
  const FullMarketTape& market = *session.market;
  Margins margins{0.0, 0.0};
  for (std::uint64_t s = 0; s < market.n_symbols; ++s) {
    const double close = market.closes[market_index(session, bar, s)];
    const double notional = account::notional_of(session.positions[s], close, session.contract_sizes[s]);
    margins.initial_margin += account::initial_margin_of(notional, session.leverages[s]);
    margins.maintenance_margin += account::maintenance_margin_of(notional, session.maintenance_ratio);
  }
  return margins;
}

// Margins at `bar`'s close through the one-bar margin cache (refilled and counted on a miss).
inline Margins cached_margins(FullSession& session, std::uint64_t bar) {
  MarginCache& cache = session.margin_cache;
  if (!cache.valid || cache.bar != bar) {
    const Margins margins = margin_at_close(session, bar);
    cache.bar = bar;
    cache.initial_margin = margins.initial_margin;
    cache.maintenance_margin = margins.maintenance_margin;
    cache.valid = true;
    ++session.margin_recompute_count;
  }
  return Margins{cache.initial_margin, cache.maintenance_margin};
}

// Maintenance margin at `bar`'s close through the margin cache.
inline double cached_maintenance_margin(FullSession& session, std::uint64_t bar) {
  return cached_margins(session, bar).maintenance_margin;
}

// Intrabar adverse-price test: each position taken to its bar's worst price (low for a long, high for a
// short) against `equity`, the equity already marked to the bar's close.
inline bool breaches_adverse_price(const FullSession& session, std::uint64_t bar, double equity) {
  const FullMarketTape& market = *session.market;
  double eq_adverse = equity;
  double maint_adverse = 0.0;
  for (std::uint64_t s = 0; s < market.n_symbols; ++s) {
    const double position = session.positions[s];
    if (position == 0.0) {
      continue;
    }
    const std::uint64_t at = market_index(session, bar, s);
    const double adverse = position > 0.0 ? market.lows[at] : market.highs[at];
    const double close = market.closes[at];
    maint_adverse += account::maintenance_margin_of(account::notional_of(position, adverse, session.contract_sizes[s]),
                                                    session.maintenance_ratio);
    eq_adverse += account::price_pnl(position, close, adverse, session.contract_sizes[s]);
  }
  return account::breaches_maintenance(maint_adverse, eq_adverse);
}

// Maintenance test at the close; a NaN on either side never breaches.
using account::breaches_maintenance;

// Puts the session into the liquidated state; working orders stay in the arena untouched.
void enter_liquidated(FullSession& session, std::uint64_t bar, std::uint64_t reason);

// The next bar's account before its commands. Changes nothing in the session, caches and counters included.
std::expected<PreCommandProjection, domain::DomainError> project_pre_command_account(const FullSession& session,
                                                                                     std::uint64_t bar);

// The account after the completed bar `bar`, through the derived account cache.
std::expected<AccountSnapshot, domain::DomainError> post_execution_account_snapshot(FullSession& session,
                                                                                    std::uint64_t bar);

// post_execution_account_snapshot once its clock check has passed (last_bar is `bar`): the snapshot is
// written into the derived account cache in place, and the cached value is returned.
inline const AccountSnapshot& refresh_account_snapshot(FullSession& session, std::uint64_t bar) {
  std::optional<AccountSnapshot>& cached = session.derived_account_cache;
  if (cached && cached->bar == bar && cached->versions == session.versions) {
    if (session.derived_account_cache_hits != std::numeric_limits<std::uint64_t>::max()) {
      ++session.derived_account_cache_hits;
    }
    return *cached;
  }
  double equity = 0.0;
  Margins margins{0.0, 0.0};
  if (!session.liquidated) {
    margins = cached_margins(session, bar);
    equity = session.equity;
  }
  if (session.derived_account_recomputes != std::numeric_limits<std::uint64_t>::max()) {
    ++session.derived_account_recomputes;
  }
  return cached.emplace(bar, equity, equity - margins.initial_margin, margins.initial_margin,
                        margins.maintenance_margin, session.versions, session.liquidated);
}

// Gross notional at `bar`'s close divided by equity; 0 when equity is not above 0. Runs observe it every bar.
inline double gross_exposure_ratio(const FullSession& session, std::uint64_t bar, double equity) {
  if (equity <= 0.0) {
    return 0.0;
  }
  const FullMarketTape& market = *session.market;
  double gross = 0.0;
  for (std::uint64_t s = 0; s < market.n_symbols; ++s) {
    const double close = market.closes[market_index(session, bar, s)];
    gross += (std::fabs(session.positions[s]) * close) * session.contract_sizes[s];
  }
  return gross / equity;
}

}  // namespace corvane::engine
