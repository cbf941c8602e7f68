#pragma once

#include <cstdint>
#include <expected>

#include "domain/error.hpp"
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

// Initial and maintenance margin at window bar `bar`'s close for the current positions. Pure read.
Margins margin_at_close(const FullSession& session, std::uint64_t bar);

// Margins at `bar`'s close through the one-bar margin cache (refilled and counted on a miss).
Margins cached_margins(FullSession& session, std::uint64_t bar);

// Maintenance margin at `bar`'s close through the margin cache.
double cached_maintenance_margin(FullSession& session, std::uint64_t bar);

// Intrabar adverse-price test: each position taken to its bar's worst price (low for a long, high for a
// short) against `equity`, the equity already marked to the bar's close.
bool breaches_adverse_price(const FullSession& session, std::uint64_t bar, double equity);

// Maintenance test at the close; a NaN on either side never breaches.
bool breaches_maintenance(double maintenance_margin, double equity);

// Puts the session into the liquidated state; working orders stay in the arena untouched.
void enter_liquidated(FullSession& session, std::uint64_t bar, std::uint64_t reason);

// The next bar's account before its commands. Changes nothing in the session, caches and counters included.
std::expected<PreCommandProjection, domain::DomainError> project_pre_command_account(const FullSession& session,
                                                                                    std::uint64_t bar);

// The account after the completed bar `bar`, through the derived account cache.
std::expected<AccountSnapshot, domain::DomainError> post_execution_account_snapshot(FullSession& session,
                                                                                   std::uint64_t bar);

// Gross notional at `bar`'s close divided by equity; 0 when equity is not above 0.
double gross_exposure_ratio(const FullSession& session, std::uint64_t bar, double equity);

}  // namespace corvane::engine
