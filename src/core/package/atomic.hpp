#pragma once

// The atomic package workload: an immutable plan naming one order package and the bar it is
// submitted on, the all-or-none decision the market route takes on that bar against copies of the
// account's positions and equity, and the compiler that turns an admitted package into market
// orders. Nothing here changes an account: the bar step executes the orders like any others.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "package/preflight.hpp"

namespace corvane::package {

inline constexpr const char* kAtomicPlanInvalid = "native atomic package workload has invalid immutable plan";
inline constexpr const char* kMarketPackagePolicyUnsupported =
    "native market package execution supports only atomic_bar_simulation";
inline constexpr const char* kMarketPackageAccountInvalid =
    "native market package request has invalid account dimensions";
inline constexpr const char* kMarketPackageInstrumentsInvalid =
    "native market package request has invalid instrument inputs";
inline constexpr const char* kAtomicLegsUnordered =
    "native atomic package legs must use known symbols and deterministic sequence";
inline constexpr const char* kMarketPackagePriceInvalid = "native market package execution price is invalid";
inline constexpr const char* kPackageCommandsMismatch = "package command compiler result does not match legs";

// States a refused market package passes through; it ends in kNoLegAdmittedState.
inline constexpr std::uint8_t kMarketPackageRefusedTransitions[] = {0, 2, 8, 9};

// What names a package as the caller submits it: the legs' order ids in leg order, its id and its
// policy code.
struct AtomicPackageOrders {
  std::vector<std::int64_t> order_ids;
  std::uint64_t package_id = 0;
  std::uint8_t policy = 0;
};

// One package on its command bar; immutable and shared by its request. The legs' price,
// initial_margin, fee_rate and contract_size are set from the market when the bar is reached.
struct AtomicPackagePlan {
  domain::CommandTapeV5 tape;  // window bars + 1 zero offsets, no commands
  std::vector<PackageLeg> legs;
  std::uint64_t command_bar = 0;
  std::int64_t max_staleness_ns = 0;  // negative disables the staleness test
  std::vector<std::int64_t> order_ids;
  std::uint64_t package_id = 0;
  PackagePolicy policy = PackagePolicy::atomic_bar_simulation;
};

// What the route hands to execute_market_package on the command bar: the completed legs, and per
// symbol the account's positions, the closes and the instrument columns (all of one length).
struct MarketPackageInputs {
  std::span<const PackageLeg> legs;
  std::span<const double> positions;
  std::span<const double> closes;
  std::span<const double> contract_sizes;
  std::span<const double> leverages;
  std::span<const double> fee_rates;
  std::uint64_t package_id = 0;
  double slippage_rate = 0.0;
  double equity = 0.0;
  std::int64_t max_staleness_ns = 0;
  PackagePolicy policy = PackagePolicy::atomic_bar_simulation;
};

// Checks that 1 <= command_bar < window_bars, that the policy is atomic_bar_simulation and that the
// order ids are the legs' own, in order (else kAtomicPlanInvalid); then seals the empty tape, whose
// error is returned as its text.
std::expected<AtomicPackagePlan, domain::Error> new_atomic_package_plan(std::uint64_t window_bars,
                                                                        AtomicPackageOrders package,
                                                                        std::vector<PackageLeg> legs,
                                                                        std::uint64_t command_bar,
                                                                        std::int64_t max_staleness_ns);

// Decides the package all or none on copies of the positions and equity: each leg, in order, must
// fit its margin increase at its fill price and its fee into what the legs before it left. A refusal
// is a result (codes 5 or 7, final state 7), not an error.
std::expected<PackagePreflightResult, domain::Error> execute_market_package(const MarketPackageInputs& inputs);

// Appends one market PLACE per accepted leg, in leg order, grouped under the package id. A refused
// package appends nothing. Error: kPackageCommandsMismatch when the result is of another package or
// does not carry one accepted flag per leg.
std::expected<void, domain::Error> compile_atomic_package_commands(std::uint64_t package_id,
                                                                   std::span<const PackageLeg> legs,
                                                                   const PackagePreflightResult& result,
                                                                   std::vector<domain::TypedCommand>& commands);

}  // namespace corvane::package
