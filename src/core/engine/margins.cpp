#include "engine/margins.hpp"

#include <cmath>
#include <limits>

namespace corvane::engine {

namespace {

std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

}  // namespace

Margins margin_at_close(const FullSession& session, std::uint64_t bar) {
  const FullMarketTape& market = *session.market;
  Margins margins{0.0, 0.0};
  for (std::uint64_t s = 0; s < market.n_symbols; ++s) {
    const double close = market.closes[market_index(session, bar, s)];
    const double notional = (std::fabs(session.positions[s]) * close) * session.contract_sizes[s];
    margins.initial_margin += notional / session.leverages[s];
    margins.maintenance_margin += notional * session.maintenance_ratio;
  }
  return margins;
}

Margins cached_margins(FullSession& session, std::uint64_t bar) {
  MarginCache& cache = session.margin_cache;
  if (!cache.valid || cache.bar != bar) {
    const Margins margins = margin_at_close(session, bar);
    cache = MarginCache{bar, margins.initial_margin, margins.maintenance_margin, true};
    ++session.margin_recompute_count;
  }
  return Margins{cache.initial_margin, cache.maintenance_margin};
}

double cached_maintenance_margin(FullSession& session, std::uint64_t bar) {
  return cached_margins(session, bar).maintenance_margin;
}

bool breaches_adverse_price(const FullSession& session, std::uint64_t bar, double equity) {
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
    maint_adverse += ((std::fabs(position) * adverse) * session.contract_sizes[s]) * session.maintenance_ratio;
    eq_adverse += ((adverse - close) * position) * session.contract_sizes[s];
  }
  return maint_adverse > 0.0 && maint_adverse >= eq_adverse;
}

bool breaches_maintenance(double maintenance_margin, double equity) {
  return maintenance_margin > 0.0 && maintenance_margin >= equity;
}

void enter_liquidated(FullSession& session, std::uint64_t bar, std::uint64_t reason) {
  session.liquidated = true;
  session.liquidation_bar = static_cast<std::int64_t>(bar);
  session.liquidation_reason = reason;
  session.equity = 0.0;
  for (double& position : session.positions) {
    position = 0.0;
  }
  session.margin_cache.valid = false;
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
  if (bar != expected_bar) {
    return std::unexpected(domain::Message{kProjectionClock});
  }
  if (session.liquidated) {
    return PreCommandProjection{0.0, 0.0, 0.0, 0.0, session.liquidation_reason, true};
  }
  const FullMarketTape& market = *session.market;
  double equity = session.equity;
  if (bar > 0) {
    for (std::uint64_t s = 0; s < market.n_symbols; ++s) {
      const double change = market.closes[market_index(session, bar, s)] - market.closes[market_index(session, bar - 1, s)];
      equity += (change * session.positions[s]) * session.contract_sizes[s];
    }
  }
  if (breaches_adverse_price(session, bar, equity)) {
    return PreCommandProjection{0.0, 0.0, 0.0, 0.0, kLiquidationAdversePrice, true};
  }
  double funding = 0.0;
  const std::uint64_t t = session.start_bar + bar;
  if (session.use_funding && market.funding_mask[t] != 0) {
    for (std::uint64_t s = 0; s < market.n_symbols; ++s) {
      const std::uint64_t at = market_index(session, bar, s);
      const double f = ((session.positions[s] * market.closes[at]) * session.contract_sizes[s]) * market.funding[at];
      equity -= f;
      funding += f;
    }
  }
  const Margins margins = margin_at_close(session, bar);
  if (breaches_maintenance(margins.maintenance_margin, equity)) {
    return PreCommandProjection{0.0, funding, 0.0, 0.0, kLiquidationCloseBeforeCommands, true};
  }
  return PreCommandProjection{equity, funding, margins.initial_margin, margins.maintenance_margin, kLiquidationNone,
                              false};
}

std::expected<AccountSnapshot, domain::DomainError> post_execution_account_snapshot(FullSession& session,
                                                                                   std::uint64_t bar) {
  if (!session.last_bar || *session.last_bar != bar) {
    return std::unexpected(domain::Message{kSnapshotClock});
  }
  const std::optional<AccountSnapshot>& cached = session.derived_account_cache;
  if (cached && cached->bar == bar && cached->versions == session.versions) {
    session.derived_account_cache_hits = saturating_increment(session.derived_account_cache_hits);
    return *cached;
  }
  double equity = 0.0;
  Margins margins{0.0, 0.0};
  if (!session.liquidated) {
    margins = cached_margins(session, bar);
    equity = session.equity;
  }
  const AccountSnapshot snapshot{bar,
                                 equity,
                                 equity - margins.initial_margin,
                                 margins.initial_margin,
                                 margins.maintenance_margin,
                                 session.versions,
                                 session.liquidated};
  session.derived_account_cache = snapshot;
  session.derived_account_recomputes = saturating_increment(session.derived_account_recomputes);
  return snapshot;
}

double gross_exposure_ratio(const FullSession& session, std::uint64_t bar, double equity) {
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
