/*
 * Builds, checks, resets and reads a full backtest session. new_full_session validates the
 * parameters, builds the cost model and returns a session with flat positions, equity at the
 * initial capital and no bar recorded. start_fresh_session_at and set_event_contract_code act only
 * before any bar is recorded, so they must come before the first step. reset_full_session brings a
 * used session back to that starting state and bumps every version counter, so anything cached
 * under an older version no longer matches. The projection calls read the market tape at a
 * window-relative bar, and the shrink calls cap the capacity of the per-step buffers.
 */
#include "engine/session.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "domain/numeric.hpp"

namespace corvane::engine {

namespace {

using domain::all_finite;

// The parameter test. A NaN fails none of the plain comparisons, so every value that the margin and
// maintenance arithmetic divides or multiplies by is also required to be finite: a NaN leverage would
// admit every order and a NaN maintenance ratio would switch liquidation off. The slippage rate is left
// to the cost model, which owns its message.
bool session_parameters_valid(const FullMarketTape* market, std::uint64_t start_bar, std::uint64_t end_bar,
                              const std::vector<double>& contract_sizes, const std::vector<double>& leverages,
                              double initial_capital, double maintenance_ratio, double slippage_rate,
                              const std::vector<double>& fee_rates) {
  // The window is [start_bar, end_bar) and must hold at least one bar and lie inside the tape:
  // with n_bars 100, end_bar 100 passes and 101 fails.
  if (market == nullptr || start_bar >= end_bar || end_bar > market->n_bars) {
    return false;
  }
  const std::uint64_t n_symbols = market->n_symbols;
  // Each per-symbol vector must hold exactly one value per symbol of the tape.
  if (contract_sizes.size() != n_symbols || leverages.size() != n_symbols || fee_rates.size() != n_symbols) {
    return false;
  }
  // Zero capital fails, while a zero maintenance ratio or slippage rate is allowed.
  if (initial_capital <= 0.0 || maintenance_ratio < 0.0 || slippage_rate < 0.0) {
    return false;
  }
  const auto any_of = [](const std::vector<double>& values, auto predicate) {
    return std::any_of(values.begin(), values.end(), predicate);
  };
  // Contract sizes and leverages must be strictly positive; a fee rate may be zero but not
  // negative.
  if (any_of(contract_sizes, [](double v) { return v <= 0.0; }) ||
      any_of(leverages, [](double v) { return v <= 0.0; }) || any_of(fee_rates, [](double v) { return v < 0.0; })) {
    return false;
  }
  // This test also rejects infinities, which the sign tests above let through: an infinite
  // leverage is not <= 0.0.
  return std::isfinite(initial_capital) && std::isfinite(maintenance_ratio) && all_finite(contract_sizes) &&
         all_finite(leverages) && all_finite(fee_rates);
}

// equity is compared with == against the initial capital, so any fee or funding that has touched
// the wallet makes the session not pristine.
bool is_pristine(const FullSession& session) {
  return !session.last_bar && !session.liquidated && !session.step_interrupted && session.arena.live_orders == 0 &&
         std::all_of(session.positions.begin(), session.positions.end(), [](double p) { return p == 0.0; }) &&
         session.equity == session.initial_capital;
}

template <typename T>
void shrink_to(std::vector<T>& column, std::size_t max_capacity) {
  // Contents are kept. The new buffer reserves the larger of size and cap, so a column of 5000
  // rows under a cap of 1000 keeps all 5000 rows, with only its spare capacity dropped.
  if (column.capacity() > max_capacity) {
    std::vector<T> kept;
    kept.reserve(std::max(column.size(), max_capacity));
    kept.assign(column.begin(), column.end());
    column = std::move(kept);
  }
}

template <typename T>
void empty_and_shrink(std::vector<T>& list, std::size_t max_capacity) {
  // Contents are dropped. An over-cap list is replaced by a fresh one reserved to exactly the cap,
  // so it can take that many elements again without growing.
  list.clear();
  if (list.capacity() > max_capacity) {
    std::vector<T> kept;
    kept.reserve(max_capacity);
    list = std::move(kept);
  }
}

}  // namespace

std::expected<FullSession, domain::DomainError> new_full_session(std::shared_ptr<const FullMarketTape> market,
                                                                 std::uint64_t start_bar, std::uint64_t end_bar,
                                                                 std::vector<double> contract_sizes,
                                                                 std::vector<double> leverages, double initial_capital,
                                                                 double maintenance_ratio, double slippage_rate,
                                                                 std::vector<double> fee_rates, bool use_funding) {
  if (!session_parameters_valid(market.get(), start_bar, end_bar, contract_sizes, leverages, initial_capital,
                                maintenance_ratio, slippage_rate, fee_rates)) {
    return std::unexpected(domain::Message{kInvalidSessionParameters});
  }
  auto cost_model = new_cost_model(slippage_rate);
  // The cost model validates the slippage rate, and its error is passed on unchanged.
  if (!cost_model) {
    return std::unexpected(cost_model.error());
  }
  const std::uint64_t n_symbols = market->n_symbols;
  // The per-symbol vectors are stored without spare capacity left over from the caller.
  contract_sizes.shrink_to_fit();
  leverages.shrink_to_fit();
  fee_rates.shrink_to_fit();
  // The account fields start with the same values reset_full_session restores; quiet-book floors
  // and ceilings start unbounded for every symbol.
  return FullSession{
      .market = std::move(market),
      .start_bar = start_bar,
      .end_bar = end_bar,
      .contract_sizes = std::move(contract_sizes),
      .leverages = std::move(leverages),
      .fee_rates = std::move(fee_rates),
      .initial_capital = initial_capital,
      .maintenance_ratio = maintenance_ratio,
      .slippage_rate = slippage_rate,
      .use_funding = use_funding,
      .cost_model = *cost_model,
      .event_contract_code = kEventContractNextBarClose,
      .output_mask = kOutputAll,
      .metric_contract = MetricContractV2{},
      .equity = initial_capital,
      .positions = std::vector<double>(n_symbols, 0.0),
      .liquidated = false,
      .liquidation_bar = -1,
      .liquidation_reason = 0,
      .last_bar = std::nullopt,
      .step_interrupted = false,
      .arena = OrderArena{},
      .margin_cache = MarginCache{},
      .derived_account_cache = std::nullopt,
      .matching_candidates = {},
      .lifecycle_candidates = {},
      .replace_ids = {},
      .liquidity = new_liquidity_ledger(n_symbols),
      .step_columns = StepColumns{},
      .quiet_book = QuietBook{.floors = std::vector<double>(n_symbols, -std::numeric_limits<double>::infinity()),
                              .ceilings = std::vector<double>(n_symbols, std::numeric_limits<double>::infinity()),
                              .current = false,
                              .blocked = false,
                              .misses = 0,
                              .retry_bar = 0},
      .quiet_bars = true,
      .quiet_stretches = true,
      .versions = SessionVersions{},
      .session_reset_count = 0,
      .margin_recompute_count = 0,
      .derived_account_cache_hits = 0,
      .derived_account_recomputes = 0,
      .expiry_scan_count = 0,
      .matching_scan_count = 0,
      .relationship_scan_count = 0,
      .order_compactions = 0,
      .quiet_bar_count = 0,
      .stretched_bar_count = 0,
  };
}

std::expected<void, domain::DomainError> start_fresh_session_at(FullSession& session, std::uint64_t start) {
  // start counts from the start of the window, not the start of the tape.
  if (start >= window_length(session)) {
    return std::unexpected(domain::Message{kFreshStartOutside});
  }
  if (!is_pristine(session)) {
    return std::unexpected(domain::Message{kFreshStartNotPristine});
  }
  // Records bar start - 1 as already stepped: start 3 sets last_bar to 2, and start 0 leaves it
  // unset as in a new session. After this call, a start above 0 makes is_pristine false and locks
  // set_event_contract_code.
  if (start > 0) {
    session.last_bar = start - 1;
  }
  return {};
}

std::expected<void, domain::DomainError> set_event_contract_code(FullSession& session, std::uint64_t code) {
  // Once any bar is recorded, including one set by start_fresh_session_at, the code is fixed.
  if (session.last_bar) {
    return std::unexpected(domain::Message{kEventContractLocked});
  }
  session.event_contract_code = code;
  // Bumping risk_version and dropping the derived cache ensures no account figure computed under
  // the old code is reused.
  ++session.versions.risk_version;
  session.derived_account_cache.reset();
  return {};
}

void reset_full_session(FullSession& session) {
  std::fill(session.positions.begin(), session.positions.end(), 0.0);
  session.equity = session.initial_capital;
  session.liquidated = false;
  session.liquidation_bar = -1;
  session.liquidation_reason = 0;

  reset_order_arena(session.arena);

  session.matching_candidates.clear();
  session.lifecycle_candidates.clear();
  session.replace_ids.clear();
  // Liquidity is reset to unlimited capacity per entry with nothing consumed.
  std::fill(session.liquidity.capacity.begin(), session.liquidity.capacity.end(),
            std::numeric_limits<double>::infinity());
  std::fill(session.liquidity.consumed.begin(), session.liquidity.consumed.end(), 0.0);
  clear_step_columns(session.step_columns);
  session.quiet_book.current = false;
  session.quiet_book.misses = 0;
  session.quiet_book.retry_bar = 0;

  session.margin_cache = MarginCache{};

  // Counters are bumped rather than zeroed, so they only grow and any value stamped with a version
  // from before the reset no longer matches.
  SessionVersions& v = session.versions;
  ++v.mark_version;
  ++v.position_version;
  ++v.wallet_version;
  ++v.fee_version;
  ++v.funding_version;
  ++v.risk_version;
  ++v.instrument_version;
  session.derived_account_cache.reset();

  session.last_bar.reset();
  session.step_interrupted = false;

  session.derived_account_cache_hits = 0;
  session.derived_account_recomputes = 0;
  session.margin_recompute_count = 0;
  session.expiry_scan_count = 0;
  session.matching_scan_count = 0;
  session.relationship_scan_count = 0;
  session.order_compactions = 0;
  session.quiet_bar_count = 0;
  session.stretched_bar_count = 0;
  // The reset count saturates at the largest value instead of wrapping to zero.
  if (session.session_reset_count != std::numeric_limits<std::uint64_t>::max()) {
    ++session.session_reset_count;
  }
}

std::expected<double, domain::DomainError> project_close(const FullSession& session, std::uint64_t bar,
                                                         std::uint64_t symbol) {
  // Both coordinates are bounded before market_index maps them into the flat tape arrays.
  if (bar >= window_length(session) || symbol >= session.market->n_symbols) {
    return std::unexpected(domain::Message{kCloseProjectionOutside});
  }
  return session.market->closes[market_index(session, bar, symbol)];
}

std::expected<double, domain::DomainError> project_market_field(const FullSession& session, std::uint8_t field,
                                                                std::uint64_t bar, std::uint64_t symbol) {
  if (bar >= window_length(session) || symbol >= session.market->n_symbols) {
    return std::unexpected(domain::Message{kMarketProjectionOutside});
  }
  const FullMarketTape& market = *session.market;
  const std::uint64_t at = market_index(session, bar, symbol);
  // A field byte that names none of the five cases leaves the switch and reaches the error below.
  switch (static_cast<MarketField>(field)) {
    case MarketField::open:
      return market.opens[at];
    case MarketField::high:
      return market.highs[at];
    case MarketField::low:
      return market.lows[at];
    case MarketField::close:
      return market.closes[at];
    case MarketField::volume:
      return market.volumes[at];
  }
  return std::unexpected(domain::Message{kMarketProjectionField});
}

void shrink_step_columns(StepColumns& columns, std::size_t max_capacity) {
  // Only these three columns' capacities are tested before every step column is walked; when all
  // three are within the cap, the walk is skipped.
  if (columns.fills.order_id.capacity() <= max_capacity && columns.events.kind.capacity() <= max_capacity &&
      columns.orders.order_id.capacity() <= max_capacity) {
    return;
  }
  for_each_step_column(columns, [&](auto& column) { shrink_to(column, max_capacity); });
}

void shrink_step_buffers(FullSession& session, std::size_t max_capacity) {
  shrink_step_columns(session.step_columns, max_capacity);
  // Unlike the step columns, which keep their rows, the candidate and replace-id lists are emptied
  // here.
  empty_and_shrink(session.matching_candidates, max_capacity);
  empty_and_shrink(session.lifecycle_candidates, max_capacity);
  empty_and_shrink(session.replace_ids, max_capacity);
}

}  // namespace corvane::engine
