#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "domain/error.hpp"
#include "engine/execution_model.hpp"
#include "engine/market_tape.hpp"
#include "engine/matching.hpp"
#include "engine/metrics.hpp"
#include "engine/orders/arena.hpp"
#include "engine/step_rows.hpp"

namespace corvane::engine {

// Output mask bits of a step.
inline constexpr std::uint8_t kOutputPositions = 1;
inline constexpr std::uint8_t kOutputFills = 2;
inline constexpr std::uint8_t kOutputEvents = 4;
inline constexpr std::uint8_t kOutputOrders = 8;
inline constexpr std::uint8_t kOutputAll = 15;

// The versions that identify the account state a derived snapshot was taken at.
struct SessionVersions {
  std::uint64_t mark_version = 0;
  std::uint64_t position_version = 0;
  std::uint64_t wallet_version = 0;
  std::uint64_t reservation_version = 0;
  std::uint64_t fee_version = 0;
  std::uint64_t funding_version = 0;
  std::uint64_t risk_version = 0;
  std::uint64_t instrument_version = 0;

  friend bool operator==(const SessionVersions&, const SessionVersions&) = default;
};

// Initial and maintenance margin at one bar's close for the current positions.
struct MarginCache {
  std::uint64_t bar = 0;
  double initial_margin = 0.0;
  double maintenance_margin = 0.0;
  bool valid = false;
};

// What the quiet-bar test knows of the active orders, rebuilt from them after every bar that matched.
// A bar of symbol s that stays strictly above floors[s] and strictly below ceilings[s] (open included)
// can neither fill nor change any active order of s. blocked: some active order acts on any bar (a
// market, ioc or fok order, or a state that a miss would change), so no bar is quiet.
// A book whose first test fails is rebuilt after every matching bar for nothing, so consecutive misses
// put the next try off: after n misses, by 2^n bars (at most 64).
struct QuietBook {
  std::vector<double> floors;
  std::vector<double> ceilings;
  bool current = false;
  bool blocked = false;
  std::uint32_t misses = 0;
  std::uint64_t retry_bar = 0;
};

// The account after a completed bar.
struct AccountSnapshot {
  std::uint64_t bar;
  double equity;
  double available_equity;
  double initial_margin;
  double maintenance_margin;
  SessionVersions versions;
  bool liquidated;
};

// One simulated linear margin account over the window [start_bar, end_bar) of a shared market. It is
// allocated once and reused bar after bar and run after run: every scratch list and column keeps its
// capacity across steps and resets.
struct FullSession {
  // Settings.
  std::shared_ptr<const FullMarketTape> market;
  std::uint64_t start_bar;
  std::uint64_t end_bar;
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  std::vector<double> fee_rates;
  double initial_capital;
  double maintenance_ratio;
  double slippage_rate;
  bool use_funding;
  ExecutionCostModel cost_model;
  std::uint64_t event_contract_code;
  std::uint8_t output_mask;
  MetricContractV2 metric_contract;

  // Account.
  double equity;
  std::vector<double> positions;
  bool liquidated;
  std::int64_t liquidation_bar;
  std::uint64_t liquidation_reason;
  std::optional<std::uint64_t> last_bar;
  // Set while a step is changing the account and cleared when it completes: a step that failed part-way
  // leaves it set, and the session refuses to step again until it is reset.
  bool step_interrupted;

  // Orders: the arena with its sequence counter, removal counter, indexes and caller id registry.
  OrderArena arena;

  // Caches, scratch and outputs.
  MarginCache margin_cache;
  std::optional<AccountSnapshot> derived_account_cache;
  std::vector<OrderHandle> matching_candidates;
  std::vector<OrderHandle> lifecycle_candidates;
  // The caller ids a REPLACE carries over to its new order, gathered here so that REPLACE reuses
  // one buffer instead of allocating a list per command.
  std::vector<std::int64_t> replace_ids;
  LiquidityLedger liquidity;
  StepColumns step_columns;
  QuietBook quiet_book;
  // A bar without commands in which no active order can act skips the phases that cannot change
  // anything (expiry and matching scans, the liquidity reset). Switched off only by tests, which
  // compare both paths.
  bool quiet_bars;
  // The typed tape run takes a run of quiet bars in one loop with the account held in locals, writing
  // back what the bars would have left. Switched off only by tests, which compare both paths.
  bool quiet_stretches;

  SessionVersions versions;

  // Observability counters.
  std::uint64_t session_reset_count;
  std::uint64_t margin_recompute_count;
  std::uint64_t derived_account_cache_hits;
  std::uint64_t derived_account_recomputes;
  std::uint64_t expiry_scan_count;
  std::uint64_t matching_scan_count;
  std::uint64_t relationship_scan_count;
  std::uint64_t order_compactions;
  // Bars that took the quiet path. Diagnostic only: every output is the same either way.
  std::uint64_t quiet_bar_count;
  // The quiet bars of those that the typed run took in a stretch. Diagnostic only, like quiet_bar_count.
  std::uint64_t stretched_bar_count;
};

inline constexpr const char* kBarOutsideMarket = "bar_index is outside the full prepared market tape";
inline constexpr const char* kEventContractLocked = "event contract cannot change after execution has started";
inline constexpr const char* kInvalidSessionParameters = "invalid full-contract account or execution parameters";
inline constexpr const char* kFreshStartOutside = "fresh session start is outside the full prepared market tape";
inline constexpr const char* kFreshStartNotPristine =
    "fresh session start requires a pristine account and no prior execution";
inline constexpr const char* kCloseProjectionOutside = "native execution close projection is outside prepared market";
inline constexpr const char* kMarketProjectionOutside = "native execution market projection is outside prepared market";
inline constexpr const char* kMarketProjectionField = "native execution market projection field is unsupported";

// Fields that project_market_field reads.
enum class MarketField : std::uint8_t { open = 0, high = 1, low = 2, close = 3, volume = 4 };

// Builds a session over [start_bar, end_bar) of the market; the per-symbol vectors are taken over.
std::expected<FullSession, domain::DomainError> new_full_session(std::shared_ptr<const FullMarketTape> market,
                                                                 std::uint64_t start_bar, std::uint64_t end_bar,
                                                                 std::vector<double> contract_sizes,
                                                                 std::vector<double> leverages, double initial_capital,
                                                                 double maintenance_ratio, double slippage_rate,
                                                                 std::vector<double> fee_rates, bool use_funding);

// Moves a pristine session's clock so that its next step is window bar `start`.
std::expected<void, domain::DomainError> start_fresh_session_at(FullSession& session, std::uint64_t start);

// Sets the event contract of matching before the first step; the caller checks that the code is one
// the session supports (2 or 3). Each setting advances risk_version and drops the derived account cache.
std::expected<void, domain::DomainError> set_event_contract_code(FullSession& session, std::uint64_t code);

// Returns the session to its initial account and order state, keeping settings and buffer capacity.
void reset_full_session(FullSession& session);

// Close of a window bar and symbol.
std::expected<double, domain::DomainError> project_close(const FullSession& session, std::uint64_t bar,
                                                         std::uint64_t symbol);

// Open, high, low, close or volume (field 0 to 4) of a window bar and symbol.
std::expected<double, domain::DomainError> project_market_field(const FullSession& session, std::uint8_t field,
                                                                std::uint64_t bar, std::uint64_t symbol);

// Gives back capacity of the step columns beyond max_capacity (never below a column's length).
void shrink_step_columns(StepColumns& columns, std::size_t max_capacity);

// Gives back capacity of the session's step columns and empties its candidate and id scratch lists.
void shrink_step_buffers(FullSession& session, std::size_t max_capacity);

// Window length in bars.
inline std::uint64_t window_length(const FullSession& session) { return session.end_bar - session.start_bar; }

// Index of (window bar, symbol) in the market's bar-major arrays.
inline std::uint64_t market_index(const FullSession& session, std::uint64_t bar, std::uint64_t symbol) {
  return (session.start_bar + bar) * session.market->n_symbols + symbol;
}

}  // namespace corvane::engine
