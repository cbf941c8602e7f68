/*
 * Runs the out-of-line liquidation, projection and snapshot steps over a FullSession, using the
 * inline margin arithmetic of its header. enter_liquidated zeroes equity and positions,
 * invalidates the margin cache and bumps three versions, so cached snapshots miss.
 * project_pre_command_account previews the next consecutive bar in a fixed order: mark-to-market,
 * then the intrabar adverse-price test, then funding, then the close maintenance test. It returns
 * the first liquidation reason it hits. post_execution_account_snapshot only checks that the bar
 * is the completed one before reading through the derived cache.
 */
#include "engine/margins.hpp"

#include <cmath>
#include <limits>

#include "engine/account/arithmetic.hpp"

namespace corvane::engine {

void enter_liquidated(FullSession& session, std::uint64_t bar, std::uint64_t reason) {
  session.liquidated = true;
  session.liquidation_bar = static_cast<std::int64_t>(bar);
  session.liquidation_reason = reason;
  session.equity = 0.0;
  for (double& position : session.positions) {
    position = 0.0;
  }
  session.margin_cache.valid = false;
  // The version bumps make the version comparison in refresh_account_snapshot fail for any
  // snapshot taken before liquidation.
  ++session.versions.position_version;
  ++session.versions.wallet_version;
  ++session.versions.risk_version;
  session.derived_account_cache.reset();
}

std::expected<PreCommandProjection, domain::DomainError> project_pre_command_account(const FullSession& session,
                                                                                     std::uint64_t bar) {
  if (bar >= window_length(session)) {
    return std::unexpected(domain::Message{kBarOutsideMarket});
  }
  const std::uint64_t expected_bar = session.last_bar ? *session.last_bar + 1 : 0;
  // Only the bar right after last_bar may be projected, so last_bar 7 allows bar 8 only, and a
  // fresh session allows bar 0.
  if (bar != expected_bar) {
    return std::unexpected(domain::Message{kProjectionClock});
  }
  if (session.liquidated) {
    return PreCommandProjection{0.0, 0.0, 0.0, 0.0, session.liquidation_reason, true};
  }
  const FullMarketTape& market = *session.market;
  double equity = session.equity;
  // Bar 0 has no previous close, so its equity is not marked to market.
  if (bar > 0) {
    for (std::uint64_t s = 0; s < market.n_symbols; ++s) {
      equity += account::price_pnl(session.positions[s], market.closes[market_index(session, bar - 1, s)],
                                   market.closes[market_index(session, bar, s)], session.contract_sizes[s]);
    }
  }
  if (breaches_adverse_price(session, bar, equity)) {
    return PreCommandProjection{0.0, 0.0, 0.0, 0.0, kLiquidationAdversePrice, true};
  }
  double funding = 0.0;
  // t is the absolute tape bar, because funding_mask has one flag per tape bar while `bar` counts
  // from the window's start_bar.
  const std::uint64_t t = session.start_bar + bar;
  if (session.use_funding && market.funding_mask[t] != 0) {
    for (std::uint64_t s = 0; s < market.n_symbols; ++s) {
      const std::uint64_t at = market_index(session, bar, s);
      const double f = account::funding_charge(session.positions[s], market.closes[at], session.contract_sizes[s],
                                               market.funding[at]);
      equity -= f;
      funding += f;
    }
  }
  const Margins margins = margin_at_close(session, bar);
  if (breaches_maintenance(margins.maintenance_margin, equity)) {
    return PreCommandProjection{0.0, funding, 0.0, 0.0, kLiquidationCloseBeforeCommands, true};
  }
  return PreCommandProjection{equity,           funding, margins.initial_margin, margins.maintenance_margin,
                              kLiquidationNone, false};
}

std::expected<AccountSnapshot, domain::DomainError> post_execution_account_snapshot(FullSession& session,
                                                                                    std::uint64_t bar) {
  if (!session.last_bar || *session.last_bar != bar) {
    return std::unexpected(domain::Message{kSnapshotClock});
  }
  return refresh_account_snapshot(session, bar);
}

}  // namespace corvane::engine
