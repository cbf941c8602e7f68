#pragma once

// Package V2 transactions: one order package of market legs on one shared account, decided on its
// command bar against copies of the account's positions and equity. A leg may take its quantity from
// an earlier leg (requested or actually filled), may fill only a share of what it asks, and what is
// left unhedged can be unwound at once. The decision is a report listing every leg, every residual
// exposure, every order to send and the states passed; the orders are then compiled into market
// commands that the bar step executes like any other command. Nothing here changes an account.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "domain/numeric.hpp"

namespace corvane::package {

// Tolerance of every quantity, amount and fraction comparison of a V2 package.

inline constexpr const char* kPackageV2ExecutionPolicyUnsupported = "unsupported package V2 execution policy";
inline constexpr const char* kPackageV2ResidualPolicyUnsupported = "unsupported package V2 residual risk policy";
inline constexpr const char* kPackageV2QuantitySourceUnsupported = "unsupported package V2 quantity source";
inline constexpr const char* kPackageV2InputsInvalid = "package V2 request has invalid shared-account inputs";
inline constexpr const char* kPackageV2CompensationIdRange =
    "package V2 package_id exceeds deterministic compensation ID range";
inline constexpr const char* kPackageV2CompensationIdOverflow = "package V2 compensation ID overflow";
inline constexpr const char* kPackageV2CommandsMismatch = "package V2 command compiler result does not match intent";
inline constexpr const char* kPackageV2GroupIdRange = "package V2 package_id exceeds canonical group ID range";
inline constexpr const char* kPackageV2CommandQuantityInvalid = "package V2 command has invalid deterministic quantity";
inline constexpr const char* kPackageV2CommandCountRange = "package V2 command count exceeds ABI range";

enum class PackageV2ExecutionPolicy : std::uint8_t {
  atomic_bar = 0,         // every leg fills completely or the package is rejected
  sequential = 1,         // legs run in order; a failed leg leaves a residual, the others still run
  best_effort = 2,        // decided exactly as sequential
  actual_fill_hedge = 3,  // sequential, but every leg after the first is blocked when the first did not fill
};

enum class ResidualRiskPolicy : std::uint8_t {
  keep = 0,    // any residual stays open
  unwind = 1,  // the filled legs are unwound when a residual remains
};

// Where a leg's requested quantity comes from.
enum class QuantitySource : std::uint8_t {
  own = 0,                // its own signed_qty
  source_requested = 1,   // the source leg's requested quantity x quantity_ratio
  source_filled = 2,      // the source leg's filled quantity x quantity_ratio
  source_filled_alt = 3,  // decided exactly as source_filled
};

// The three parsers read the low 8 bits of the given integer.
std::expected<PackageV2ExecutionPolicy, domain::Error> parse_package_v2_execution_policy(std::int64_t code);
std::expected<ResidualRiskPolicy, domain::Error> parse_residual_risk_policy(std::int64_t code);
std::expected<QuantitySource, domain::Error> parse_quantity_source(std::int64_t code);

// Why a leg did not fill (0 when it did).
enum class PackageV2RejectCode : std::uint8_t {
  filled = 0,
  invalid = 1,         // a leg field out of range, malformed legs, or an unusable fill price
  unresolved_qty = 2,  // the requested quantity cannot be resolved
  stale = 3,           // the price source is older than the package allows
  min_qty = 4,
  min_notional = 5,
  nothing_to_fill = 6,  // the fill fraction, or the quantity after fraction and step, is nil
  margin = 7,           // margin and fee do not fit the equity, or the account is liquidated
  atomic_partial = 8,   // atomic bar: a fraction is not 1, or a fill differs from its request
  atomic_sibling = 9,   // atomic bar: another leg failed
  hedge_blocked = 10,   // actual-fill hedge: the first leg did not fill, or this quantity is unresolved
};

// The states a package passes through; a report carries them as their codes.
enum class PackageV2State : std::uint8_t {
  received = 0,
  validated = 1,
  rejecting = 2,
  reserved = 3,
  executing = 4,
  residual_found = 5,
  all_filled = 6,
  residual_assessed = 7,
  unwinding = 8,
  unwound = 9,
  committed = 10,
  residual_open = 11,
  rejected = 12,
  closed = 13,
};

enum class ResidualReason : std::uint8_t {
  unfilled_part = 0,  // the part of a filled leg's request that did not fill
  not_executed = 1,   // a leg that did not execute
  unwound = 3,        // an unwind order that executed
};

enum class PackageV2OrderKind : std::uint8_t { leg = 0, unwind = 1 };

struct PackageLegV2 {
  std::int64_t order_id = 0;    // non-negative
  double signed_qty = 0.0;      // own quantity, used by QuantitySource::own
  std::int64_t source_leg = 0;  // an earlier leg of the same package, used by the other sources
  double quantity_ratio = 0.0;  // multiplier of the source leg's quantity
  double fill_fraction = 0.0;   // share of the requested quantity that fills, 0 to 1
  double qty_step = 0.0;        // quantity grid; 0 means none
  double min_qty = 0.0;         // smallest admissible absolute requested quantity
  double min_notional = 0.0;    // smallest admissible requested notional
  std::int64_t source_age_ns = 0;
  std::uint32_t symbol_id = 0;
  std::uint32_t venue_sequence = 0;  // non-decreasing over the legs
  std::uint16_t venue_code = 0;      // carried, never tested
  QuantitySource quantity_source = QuantitySource::own;
};

struct PackageV2 {
  std::vector<PackageLegV2> legs;
  std::int64_t package_id = 0;
  std::uint64_t command_bar = 0;      // window bar the package is submitted on
  std::int64_t max_staleness_ns = 0;  // negative disables the staleness test
  PackageV2ExecutionPolicy execution_policy = PackageV2ExecutionPolicy::atomic_bar;
  ResidualRiskPolicy residual_policy = ResidualRiskPolicy::keep;
};

struct PackageV2LegRow {
  std::int64_t order_id = 0;
  double requested_qty = 0.0;
  double filled_qty = 0.0;
  double compensation_qty = 0.0;  // what the unwind orders of this leg filled
  std::uint32_t symbol_id = 0;
  PackageV2RejectCode rejection_code = PackageV2RejectCode::filled;
  bool accepted = false;
};

struct PackageV2ResidualRow {
  std::uint64_t leg_index = 0;
  double qty = 0.0;
  double notional = 0.0;  // close x qty x contract size, signed
  std::uint32_t symbol_id = 0;
  ResidualReason reason = ResidualReason::unfilled_part;
};

struct PackageV2OrderRow {
  std::int64_t order_id = 0;  // the leg's id, or the compensation id of an unwind
  double qty = 0.0;           // signed
  std::uint64_t leg_index = 0;
  std::uint32_t symbol_id = 0;
  PackageV2OrderKind kind = PackageV2OrderKind::leg;
};

// The decision on one package, built on its command bar.
struct PackageV2Report {
  std::int64_t package_id = 0;
  PackageV2ExecutionPolicy policy = PackageV2ExecutionPolicy::atomic_bar;
  std::uint8_t final_state = 0;
  std::vector<std::uint8_t> transitions;  // state codes in the order passed
  std::vector<PackageV2LegRow> legs;      // one per leg, in leg order
  std::vector<PackageV2ResidualRow> residuals;
  std::vector<PackageV2OrderRow> orders;
  double reservation_created = 0.0;
  double reservation_consumed = 0.0;
  double reservation_released = 0.0;  // always 0
  double package_fee = 0.0;
  double residual_gross_notional = 0.0;              // |notional| over residual rows that are not unwinds
  double outstanding_residual_gross_notional = 0.0;  // what stays open after the package
};

// What the market route hands to execute_package_v2: the package (never null), and per symbol the
// account's positions, the closes and the instrument columns, all of one length.
struct PackageV2Inputs {
  const PackageV2* package = nullptr;
  std::span<const double> positions;
  std::span<const double> closes;
  std::span<const double> contract_sizes;
  std::span<const double> leverages;
  std::span<const double> fee_rates;
  double slippage_rate = 0.0;
  double equity = 0.0;
};

// Whether a leg's requested quantity resolves, and to what.
struct ResolvedQuantity {
  bool resolved = false;
  double qty = 0.0;
};

// Resolves the requested quantity of legs[index] from its own quantity or from an earlier leg's
// requested or filled quantity (requested and filled hold one entry per leg decided so far), then
// puts it on the leg's grid; an invalid grid resolves to 0.
ResolvedQuantity resolve_v2_leg_quantity(std::span<const PackageLegV2> legs, std::size_t index,
                                         std::span<const double> requested, std::span<const double> filled);

struct PackageV2LegFill {
  double filled_qty = 0.0;
  double reserved = 0.0;  // margin increase plus fee
  double fee = 0.0;
};

// Executes one leg asking `requested_qty` on the working positions and equity, which change only
// when it fills. With full_fill the leg's fill fraction is taken as 1 (unwinds).
std::expected<PackageV2LegFill, PackageV2RejectCode> execute_v2_leg(const PackageLegV2& leg,
                                                                    std::span<double> positions, double& equity,
                                                                    const PackageV2Inputs& inputs, double requested_qty,
                                                                    bool full_fill);

// The report of a package rejected as a whole: leg `failing_leg` carries `code` and every other leg
// code 9; with no failing leg, every leg carries `code`.
PackageV2Report reject_package_v2(const PackageV2& package, std::optional<std::size_t> failing_leg,
                                  PackageV2RejectCode code);

// Decides one package under its execution and residual policies. Rejections are reports; the errors
// are kPackageV2InputsInvalid and, when an unwind order fills, the two compensation id messages.
std::expected<PackageV2Report, domain::Error> execute_package_v2(const PackageV2Inputs& inputs);

// Appends one market PLACE per order row of the report, grouped under the package id, with the row's
// position as its effective_bar. Every row is checked before any command is appended, so an error
// leaves `commands` as it was.
std::expected<void, domain::Error> compile_package_v2_commands(const PackageV2& package, const PackageV2Report& report,
                                                               std::vector<domain::TypedCommand>& commands);

}  // namespace corvane::package
