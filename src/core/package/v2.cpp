/*
 * Runs one v2 order package leg by leg against copies of the account's positions and equity,
 * reporting each leg's outcome, the orders to send, the residual exposure and the states passed,
 * then compiles those orders into market commands. execute_package_v2 screens the inputs and
 * whole-package conditions, then builds a Decision and runs it once. The atomic policy stops at
 * the first failing leg and returns a rejection report instead; the sequential policies record
 * each failure as a residual and may unwind filled legs. Legs go in order because a leg may size
 * itself from an earlier leg, and each execute_v2_leg call moves the working positions and equity
 * later legs are tested against.
 */
#include "package/v2.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "domain/market_order.hpp"
#include "domain/numeric.hpp"

namespace corvane::package {

namespace {

using domain::finite_non_negative;
using domain::finite_positive;

// Unwind orders are numbered package_id x kCompensationStride + leg index, with the top bit set so
// that they never meet a caller's own (non-negative) order ids.
constexpr std::int64_t kCompensationStride = 1000000;
// ORing bit 63 into a non-negative id yields a negative int64: package 42, leg 3 becomes 42000003
// with the top bit set.
constexpr std::uint64_t kCompensationBit = std::uint64_t{1} << 63;

constexpr std::uint8_t state(PackageV2State s) { return static_cast<std::uint8_t>(s); }

// NaN fails both comparisons and reads as 0.
double sign(double value) { return value > 0.0 ? 1.0 : (value < 0.0 ? -1.0 : 0.0); }

// sign(v) x floor(|v| / step + tolerance) x step; the caller has excluded a zero step.
double on_grid(double value, double step) {
  // value -2.37, step 0.5: 4.74 floors to 4, giving -2.0. Rounding is toward zero, and the
  // tolerance lets a quotient just short of a whole number count as that number.
  return sign(value) * (std::floor(std::abs(value) / step + domain::kTolerance) * step);
}

// The leg's own quantity on its grid, as a leg that does not execute reports it: 0 when it is not
// finite or the grid is invalid.
double own_quantity_on_grid(const PackageLegV2& leg) {
  // A negative or non-finite step reports 0; a zero step means no grid, so the quantity stands as
  // given.
  if (!std::isfinite(leg.signed_qty) || !finite_non_negative(leg.qty_step)) return 0.0;
  if (leg.qty_step == 0.0) return leg.signed_qty;
  return on_grid(leg.signed_qty, leg.qty_step);
}

// Every symbol column must match positions in length, and every symbol needs a finite position, a
// positive close, contract size and leverage, and a non-negative fee rate, since execute_v2_leg
// indexes these columns by symbol and divides by leverage. Equity must be strictly positive.
bool inputs_hold(const PackageV2Inputs& in) {
  const std::size_t n = in.positions.size();
  if (in.package == nullptr || n == 0 || in.package->legs.empty()) return false;
  if (in.closes.size() != n || in.contract_sizes.size() != n || in.leverages.size() != n || in.fee_rates.size() != n) {
    return false;
  }
  if (!finite_positive(in.equity) || !finite_non_negative(in.slippage_rate)) return false;
  for (std::size_t s = 0; s < n; ++s) {
    if (!std::isfinite(in.positions[s]) || !finite_positive(in.closes[s]) || !finite_positive(in.contract_sizes[s]) ||
        !finite_positive(in.leverages[s]) || !finite_non_negative(in.fee_rates[s])) {
      return false;
    }
  }
  return true;
}

// Non-negative order ids stay apart from the negative compensation ids; symbols must index the
// columns; venue sequences may repeat but never fall.
bool legs_well_formed(std::span<const PackageLegV2> legs, std::size_t symbols) {
  for (std::size_t i = 0; i < legs.size(); ++i) {
    if (legs[i].order_id < 0 || legs[i].symbol_id >= symbols) return false;
    if (i > 0 && legs[i].venue_sequence < legs[i - 1].venue_sequence) return false;
  }
  return true;
}

// fill_fraction must lie in [0, 1] and step and minimums be finite and non-negative, while
// signed_qty and quantity_ratio need only be finite.
bool leg_values_valid(const PackageLegV2& leg) {
  return std::isfinite(leg.signed_qty) && std::isfinite(leg.quantity_ratio) && std::isfinite(leg.fill_fraction) &&
         leg.fill_fraction >= 0.0 && leg.fill_fraction <= 1.0 && finite_non_negative(leg.qty_step) &&
         finite_non_negative(leg.min_qty) && finite_non_negative(leg.min_notional);
}

// The checked multiply and add turn a package id above about 9.2e12 (INT64_MAX / 1000000) into the
// overflow error instead of wrapping.
std::expected<std::int64_t, domain::Error> compensation_id(std::int64_t package_id, std::size_t leg_index) {
  if (package_id < 0) return std::unexpected(domain::value_error(kPackageV2CompensationIdRange));
  std::int64_t scaled = 0;
  std::int64_t id = 0;
  if (__builtin_mul_overflow(package_id, kCompensationStride, &scaled) ||
      __builtin_add_overflow(scaled, static_cast<std::int64_t>(leg_index), &id)) {
    return std::unexpected(domain::value_error(kPackageV2CompensationIdOverflow));
  }
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(id) | kCompensationBit);
}

// The working state of one package decision.
struct Working {
  // Positions and equity are copies that each executed leg moves; requested, filled and
  // compensation hold, per leg, the resolved request, the fill and the sum of its unwind fills.
  std::vector<double> positions;
  double equity = 0.0;
  std::vector<double> requested;
  std::vector<double> filled;
  std::vector<double> compensation;
};

// Holds references to the inputs and the package, so it must not outlive them; finish moves the
// report out, so each Decision yields one report.
class Decision {
 public:
  explicit Decision(const PackageV2Inputs& in) : in_(in), package_(*in.package) {
    const std::size_t n = package_.legs.size();
    work_.positions.assign(in.positions.begin(), in.positions.end());
    work_.equity = in.equity;
    work_.requested.assign(n, 0.0);
    work_.filled.assign(n, 0.0);
    work_.compensation.assign(n, 0.0);
    report_.package_id = package_.package_id;
    report_.policy = package_.execution_policy;
    report_.legs.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      report_.legs[i].order_id = package_.legs[i].order_id;
      report_.legs[i].symbol_id = package_.legs[i].symbol_id;
    }
    // Every Decision path starts received, validated; reject_package_v2 reports skip validated.
    report_.transitions = {state(PackageV2State::received), state(PackageV2State::validated)};
  }

  std::expected<PackageV2Report, domain::Error> run() {
    if (package_.execution_policy == PackageV2ExecutionPolicy::atomic_bar) return run_atomic();
    return run_sequential();
  }

 private:
  std::expected<PackageV2Report, domain::Error> run_atomic() {
    const std::span<const PackageLegV2> legs = package_.legs;
    // Any failure, including a fill more than the tolerance away from the resolved quantity,
    // returns a fresh rejection report naming that leg with every other leg atomic_sibling, so the
    // accepts and reservations already made here are dropped.
    for (std::size_t i = 0; i < legs.size(); ++i) {
      const ResolvedQuantity resolved = resolve_v2_leg_quantity(legs, i, work_.requested, work_.filled);
      if (!resolved.resolved) return reject_package_v2(package_, i, PackageV2RejectCode::unresolved_qty);
      work_.requested[i] = resolved.qty;
      const auto fill = execute_v2_leg(legs[i], work_.positions, work_.equity, in_, resolved.qty, false);
      if (!fill) return reject_package_v2(package_, i, fill.error());
      if (std::abs(fill->filled_qty - resolved.qty) > domain::kTolerance) {
        return reject_package_v2(package_, i, PackageV2RejectCode::atomic_partial);
      }
      accept(i, *fill);
    }
    // Orders are emitted only once every leg filled, in leg order; close_without_residual then
    // adds committed without a second all_filled.
    push(PackageV2State::reserved, PackageV2State::executing, PackageV2State::all_filled);
    for (std::size_t i = 0; i < legs.size(); ++i) {
      report_.orders.push_back({legs[i].order_id, work_.filled[i], i, legs[i].symbol_id, PackageV2OrderKind::leg});
    }
    close_without_residual();
    return finish();
  }

  std::expected<PackageV2Report, domain::Error> run_sequential() {
    const std::span<const PackageLegV2> legs = package_.legs;
    // Under actual_fill_hedge, legs after the first are blocked whenever leg 0 was not accepted,
    // and an unresolved later leg reads hedge_blocked rather than unresolved_qty.
    const bool hedge = package_.execution_policy == PackageV2ExecutionPolicy::actual_fill_hedge;
    push(PackageV2State::reserved, PackageV2State::executing);
    for (std::size_t i = 0; i < legs.size(); ++i) {
      const PackageLegV2& leg = legs[i];
      const ResolvedQuantity resolved = resolve_v2_leg_quantity(legs, i, work_.requested, work_.filled);
      // With no resolved quantity, the leg's own gridded quantity becomes the not_executed
      // residual; its requested stays 0, which a leg sized from it then reads.
      if (!resolved.resolved) {
        fail(i, hedge && i > 0 ? PackageV2RejectCode::hedge_blocked : PackageV2RejectCode::unresolved_qty,
             own_quantity_on_grid(leg));
        continue;
      }
      const double q = resolved.qty;
      // The request is recorded before the hedge check, so a blocked leg still reports what it
      // would have asked for.
      work_.requested[i] = q;
      if (hedge && i > 0 && !report_.legs[0].accepted) {
        fail(i, PackageV2RejectCode::hedge_blocked, q);
        continue;
      }
      const auto fill = execute_v2_leg(leg, work_.positions, work_.equity, in_, q, false);
      if (!fill) {
        fail(i, fill.error(), q);
        continue;
      }
      accept(i, *fill);
      report_.orders.push_back({leg.order_id, fill->filled_qty, i, leg.symbol_id, PackageV2OrderKind::leg});
      // A partial fill stays accepted and logs the unfilled rest: requested 5, filled 3 gives a
      // residual of 2.
      if (std::abs(q - fill->filled_qty) > domain::kTolerance)
        add_residual(i, q - fill->filled_qty, ResidualReason::unfilled_part);
    }

    const bool any_accepted =
        std::any_of(report_.legs.begin(), report_.legs.end(), [](const PackageV2LegRow& row) { return row.accepted; });
    // With nothing accepted the package ends rejected; its not_executed rows stay and count in
    // residual_gross_notional, while outstanding stays 0.
    if (!any_accepted) {
      push(PackageV2State::rejecting, PackageV2State::rejected);
      report_.final_state = state(PackageV2State::rejected);
      report_.reservation_created = 0.0;
      report_.reservation_consumed = 0.0;
      report_.package_fee = 0.0;
      return finish();
    }
    if (report_.residuals.empty()) {
      close_without_residual();
      return finish();
    }
    push(PackageV2State::residual_found, PackageV2State::residual_assessed);
    // Outstanding counts only fills not unwound, at the closes, so unfilled parts keep nothing
    // open: leg 0 filled 2 and fully unwound, leg 1 never executed, gives 0 and ends committed.
    // Without unwind the state is residual_open whatever the sum.
    if (package_.residual_policy == ResidualRiskPolicy::unwind) {
      push(PackageV2State::unwinding, PackageV2State::unwound);
      if (auto unwound = unwind(); !unwound) return std::unexpected(unwound.error());
      outstanding_ = residual_sum();
      report_.final_state =
          state(outstanding_ > domain::kTolerance ? PackageV2State::residual_open : PackageV2State::committed);
    } else {
      outstanding_ = residual_sum();
      report_.final_state = state(PackageV2State::residual_open);
    }
    report_.transitions.push_back(report_.final_state);
    return finish();
  }

  // Sends the opposite of every filled leg, last leg first, each filling in full or not at all.
  std::expected<void, domain::Error> unwind() {
    const std::span<const PackageLegV2> legs = package_.legs;
    for (std::size_t i = legs.size(); i-- > 0;) {
      // An unwind failing any check in execute_v2_leg (margin, staleness, minimums) is passed over
      // and its leg stays open in residual_sum. The id is made only after a fill, and an id
      // overflow ends the whole decision with an error.
      if (!report_.legs[i].accepted || !(std::abs(work_.filled[i]) > domain::kTolerance)) continue;
      const auto fill = execute_v2_leg(legs[i], work_.positions, work_.equity, in_, -work_.filled[i], true);
      if (!fill) continue;
      const auto id = compensation_id(package_.package_id, i);
      if (!id) return std::unexpected(id.error());
      // The unwind fill carries the opposite sign, so filled + compensation nets toward 0; its
      // residual row is marked unwound and left out of the gross notional.
      const double u = fill->filled_qty;
      work_.compensation[i] = work_.compensation[i] + u;
      report_.legs[i].compensation_qty = work_.compensation[i];
      report_.orders.push_back({*id, u, i, legs[i].symbol_id, PackageV2OrderKind::unwind});
      add_residual(i, u, ResidualReason::unwound);
      reserve(*fill);
    }
    return {};
  }

  void accept(std::size_t i, const PackageV2LegFill& fill) {
    work_.filled[i] = fill.filled_qty;
    report_.legs[i].accepted = true;
    reserve(fill);
  }

  // Created and consumed always grow together, by the fill's reserve, unwinds included; finish
  // sets released to 0.
  void reserve(const PackageV2LegFill& fill) {
    report_.reservation_created += fill.reserved;
    report_.reservation_consumed += fill.reserved;
    report_.package_fee += fill.fee;
  }

  void fail(std::size_t i, PackageV2RejectCode code, double residual_qty) {
    report_.legs[i].rejection_code = code;
    add_residual(i, residual_qty, ResidualReason::not_executed);
  }

  // The notional keeps the quantity's sign at the symbol's close: qty -2, close 50, contract_size
  // 10 gives -1000.
  void add_residual(std::size_t i, double qty, ResidualReason reason) {
    const std::uint32_t s = package_.legs[i].symbol_id;
    report_.residuals.push_back({i, qty, in_.closes[s] * qty * in_.contract_sizes[s], s, reason});
  }

  // What stays open: each leg's fill net of its unwinds, at the closes.
  double residual_sum() const {
    double sum = 0.0;
    for (std::size_t i = 0; i < package_.legs.size(); ++i) {
      const std::uint32_t s = package_.legs[i].symbol_id;
      sum += std::abs(work_.filled[i] + work_.compensation[i]) * in_.closes[s] * in_.contract_sizes[s];
    }
    return sum;
  }

  void close_without_residual() {
    const std::uint8_t all_filled = state(PackageV2State::all_filled);
    if (std::find(report_.transitions.begin(), report_.transitions.end(), all_filled) == report_.transitions.end()) {
      report_.transitions.push_back(all_filled);
    }
    report_.transitions.push_back(state(PackageV2State::committed));
    report_.final_state = state(PackageV2State::committed);
    outstanding_ = 0.0;
  }

  // The gross sums absolute notionals of every residual row except unwinds, so unfilled parts and
  // legs that never ran count too.
  PackageV2Report finish() {
    report_.transitions.push_back(state(PackageV2State::closed));
    for (std::size_t i = 0; i < report_.legs.size(); ++i) {
      report_.legs[i].requested_qty = work_.requested[i];
      report_.legs[i].filled_qty = work_.filled[i];
    }
    report_.reservation_released = 0.0;
    double gross = 0.0;
    for (const PackageV2ResidualRow& row : report_.residuals) {
      if (row.reason != ResidualReason::unwound) gross += std::abs(row.notional);
    }
    report_.residual_gross_notional = gross;
    report_.outstanding_residual_gross_notional = outstanding_;
    return std::move(report_);
  }

  template <typename... States>
  void push(States... states) {
    (report_.transitions.push_back(state(states)), ...);
  }

  const PackageV2Inputs& in_;
  const PackageV2& package_;
  Working work_;
  PackageV2Report report_;
  double outstanding_ = 0.0;
};

}  // namespace

std::expected<PackageV2ExecutionPolicy, domain::Error> parse_package_v2_execution_policy(std::int64_t code) {
  // Only the low byte of code is tested: 258 reads as 2 and -1 as 255.
  const auto low = static_cast<std::uint8_t>(code);
  if (low > static_cast<std::uint8_t>(PackageV2ExecutionPolicy::actual_fill_hedge)) {
    return std::unexpected(domain::value_error(kPackageV2ExecutionPolicyUnsupported));
  }
  return static_cast<PackageV2ExecutionPolicy>(low);
}

std::expected<ResidualRiskPolicy, domain::Error> parse_residual_risk_policy(std::int64_t code) {
  const auto low = static_cast<std::uint8_t>(code);
  if (low > static_cast<std::uint8_t>(ResidualRiskPolicy::unwind)) {
    return std::unexpected(domain::value_error(kPackageV2ResidualPolicyUnsupported));
  }
  return static_cast<ResidualRiskPolicy>(low);
}

std::expected<QuantitySource, domain::Error> parse_quantity_source(std::int64_t code) {
  const auto low = static_cast<std::uint8_t>(code);
  if (low > static_cast<std::uint8_t>(QuantitySource::source_filled_alt)) {
    return std::unexpected(domain::value_error(kPackageV2QuantitySourceUnsupported));
  }
  return static_cast<QuantitySource>(low);
}

// A derived leg takes base x quantity_ratio, the base being an earlier leg's requested quantity
// for source_requested and its filled quantity for other non-own sources; a source_leg that is
// negative or not before index leaves the leg unresolved. Filled 3.0, ratio -0.5, step 0.4 gives
// -1.5, then -1.2 on the grid.
ResolvedQuantity resolve_v2_leg_quantity(std::span<const PackageLegV2> legs, std::size_t index,
                                         std::span<const double> requested, std::span<const double> filled) {
  const PackageLegV2& leg = legs[index];
  double v = leg.signed_qty;
  if (leg.quantity_source != QuantitySource::own) {
    if (leg.source_leg < 0 || static_cast<std::uint64_t>(leg.source_leg) >= index) return {false, 0.0};
    const auto source = static_cast<std::size_t>(leg.source_leg);
    const double base = leg.quantity_source == QuantitySource::source_requested ? requested[source] : filled[source];
    v = base * leg.quantity_ratio;
  }
  if (!std::isfinite(v)) return {false, 0.0};
  // An invalid step still resolves, to 0, which execute_v2_leg then refuses as invalid.
  if (!finite_non_negative(leg.qty_step)) return {true, 0.0};
  if (leg.qty_step == 0.0) return {true, v};
  return {true, on_grid(v, leg.qty_step)};
}

std::expected<PackageV2LegFill, PackageV2RejectCode> execute_v2_leg(const PackageLegV2& leg,
                                                                    std::span<double> positions, double& equity,
                                                                    const PackageV2Inputs& in, double a,
                                                                    bool full_fill) {
  const std::size_t s = leg.symbol_id;
  const double close = in.closes[s];
  const double k = in.contract_sizes[s];
  const double lev = in.leverages[s];
  // The first failing check sets the code; the minimums test the requested |a| at the close,
  // before fill fraction and grid shrink it.
  if (!leg_values_valid(leg) || !(std::abs(a) > domain::kTolerance))
    return std::unexpected(PackageV2RejectCode::invalid);
  const std::int64_t max_staleness_ns = in.package->max_staleness_ns;
  if (max_staleness_ns >= 0 && leg.source_age_ns > max_staleness_ns) return std::unexpected(PackageV2RejectCode::stale);
  if (leg.min_qty > std::abs(a) + domain::kTolerance) return std::unexpected(PackageV2RejectCode::min_qty);
  if (leg.min_notional > std::abs(a) * close * k + domain::kTolerance)
    return std::unexpected(PackageV2RejectCode::min_notional);
  if (leg.fill_fraction <= domain::kTolerance) return std::unexpected(PackageV2RejectCode::nothing_to_fill);

  // Unwinds pass full_fill and ignore the leg's fill_fraction.
  const double f = full_fill ? 1.0 : leg.fill_fraction;
  double q = a * f;
  if (!std::isfinite(q)) {
    q = 0.0;
  } else if (leg.qty_step != 0.0) {
    q = on_grid(q, leg.qty_step);
  }
  if (std::abs(q) <= domain::kTolerance) return std::unexpected(PackageV2RejectCode::nothing_to_fill);

  // A slippage rate of 1 or more gives a sell a non-positive price, which makes the leg invalid.
  const double fill_price = q > 0.0 ? (1.0 + in.slippage_rate) * close : (1.0 - in.slippage_rate) * close;
  if (!finite_positive(fill_price)) return std::unexpected(PackageV2RejectCode::invalid);

  // used is the margin of every working position at its close, this symbol's included; the margin
  // increase at the fill price plus fee must fit in equity minus used. Equity 1000, flat, buy 2 at
  // close 100, k 1, leverage 10, slippage 0.01, fee rate 0.001: fill 101, new margin 20.2, fee
  // 0.202, reserve 20.402 fits.
  double used = -0.0;
  for (std::size_t j = 0; j < positions.size(); ++j) {
    used += std::abs(positions[j]) * in.closes[j] * in.contract_sizes[j] / in.leverages[j];
  }
  const double new_margin = std::abs(positions[s] + q) * fill_price * k / lev;
  const double old_margin = std::abs(positions[s]) * close * k / lev;
  const double fee = std::abs(q) * fill_price * k * in.fee_rates[s];
  const double reserve = std::max(new_margin - old_margin, 0.0) + fee;
  if (reserve > equity - used + domain::kTolerance) return std::unexpected(PackageV2RejectCode::margin);

  // Equity is marked at the close, so it loses slippage and fee: the example leaves 1000 + 1 x
  // (100 - 101) x 2 - 0.202 = 997.798. A reducing fill reserves only its fee.
  equity = equity + (k * ((close - fill_price) * q) - fee);
  positions[s] = positions[s] + q;
  return PackageV2LegFill{q, reserve, fee};
}

PackageV2Report reject_package_v2(const PackageV2& package, std::optional<std::size_t> failing_leg,
                                  PackageV2RejectCode code) {
  PackageV2Report report;
  report.package_id = package.package_id;
  report.policy = package.execution_policy;
  report.final_state = state(PackageV2State::rejected);
  report.transitions = {state(PackageV2State::received), state(PackageV2State::rejecting),
                        state(PackageV2State::rejected), state(PackageV2State::closed)};
  report.legs.resize(package.legs.size());
  for (std::size_t i = 0; i < package.legs.size(); ++i) {
    PackageV2LegRow& row = report.legs[i];
    row.order_id = package.legs[i].order_id;
    row.symbol_id = package.legs[i].symbol_id;
    // Without a failing leg every leg carries the code; otherwise the failing leg does and the
    // rest read atomic_sibling. No orders or residuals are added.
    row.rejection_code = !failing_leg || *failing_leg == i ? code : PackageV2RejectCode::atomic_sibling;
  }
  return report;
}

std::expected<PackageV2Report, domain::Error> execute_package_v2(const PackageV2Inputs& in) {
  // Inputs failing inputs_hold are an error, not a report; malformed legs, and an atomic package
  // with any fill_fraction away from 1, give reports rejecting every leg.
  if (!inputs_hold(in)) return std::unexpected(domain::value_error(kPackageV2InputsInvalid));
  const PackageV2& package = *in.package;
  if (!legs_well_formed(package.legs, in.positions.size())) {
    return reject_package_v2(package, std::nullopt, PackageV2RejectCode::invalid);
  }
  if (package.execution_policy == PackageV2ExecutionPolicy::atomic_bar) {
    const bool whole = std::all_of(package.legs.begin(), package.legs.end(), [](const PackageLegV2& leg) {
      return std::abs(leg.fill_fraction - 1.0) <= domain::kTolerance;
    });
    if (!whole) return reject_package_v2(package, std::nullopt, PackageV2RejectCode::atomic_partial);
  }
  return Decision(in).run();
}

std::expected<void, domain::Error> compile_package_v2_commands(const PackageV2& package, const PackageV2Report& report,
                                                               std::vector<domain::TypedCommand>& commands) {
  // The report must come from this package and policy; the non-negative package id becomes every
  // command's group id.
  if (report.package_id != package.package_id || report.policy != package.execution_policy) {
    return std::unexpected(domain::value_error(kPackageV2CommandsMismatch));
  }
  if (package.package_id < 0) return std::unexpected(domain::value_error(kPackageV2GroupIdRange));
  // Every quantity is checked before any command is appended, so a failure leaves commands
  // unchanged.
  for (std::size_t r = 0; r < report.orders.size(); ++r) {
    const double qty = report.orders[r].qty;
    if (!std::isfinite(qty) || !(std::abs(qty) > domain::kTolerance)) {
      return std::unexpected(domain::value_error(kPackageV2CommandQuantityInvalid));
    }
    // Each command's effective_bar is its row's index in report.orders, so the row count must fit
    // in uint32.
    if (r > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(domain::value_error(kPackageV2CommandCountRange));
    }
  }
  commands.reserve(commands.size() + report.orders.size());
  for (std::size_t r = 0; r < report.orders.size(); ++r) {
    const PackageV2OrderRow& row = report.orders[r];
    commands.push_back(domain::market_order_command({.symbol_id = row.symbol_id,
                                                     .order_id = row.order_id,
                                                     .signed_qty = row.qty,
                                                     .effective_bar = static_cast<std::uint32_t>(r),
                                                     .group_id = package.package_id}));
  }
  return {};
}

}  // namespace corvane::package
