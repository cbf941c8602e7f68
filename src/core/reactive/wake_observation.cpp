#include "reactive/wake_observation.hpp"

#include "domain/error.hpp"

namespace corvane::reactive {

WakeObservation alloc_wake_observation(std::size_t n_symbols) {
  return WakeObservation{
      std::vector<double>(n_symbols, 0.0), std::vector<double>(n_symbols, 0.0), 0.0, 0.0, 0.0, false};
}

std::expected<void, const char*> fill_wake_observation(WakeObservation& observation, const engine::FullSession& session,
                                                       std::uint64_t bar, const engine::StepOutcome& outcome) {
  const std::size_t n_symbols = static_cast<std::size_t>(session.market->n_symbols);
  if (observation.closes.size() != n_symbols || observation.closes.size() != observation.positions.size()) {
    return std::unexpected(kWakeShapeChanged);
  }
  if (session.positions.size() != n_symbols) {
    throw domain::InternalFailure("reactive wake observation and session disagree on the symbol count");
  }
  if (n_symbols > 0 && bar >= engine::window_length(session)) return std::unexpected(engine::kCloseProjectionOutside);
  // One plain loop over the few symbols: a sparse gap refreshes an observation every bar, and a library
  // copy of a handful of values costs more in its call than in its work.
  const double* closes = session.market->closes.data() + engine::market_index(session, bar, 0);
  for (std::size_t s = 0; s < n_symbols; ++s) {
    observation.closes[s] = closes[s];
    observation.positions[s] = session.positions[s];
  }
  observation.equity = outcome.equity;
  observation.initial_margin = outcome.initial_margin;
  observation.maintenance_margin = outcome.maintenance_margin;
  observation.liquidated = outcome.liquidated;
  return {};
}

}  // namespace corvane::reactive
