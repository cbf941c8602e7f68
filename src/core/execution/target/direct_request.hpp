#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "execution/output_profile.hpp"
#include "execution/template.hpp"

namespace corvane::execution {

// How a target number becomes signed contract units.
enum class DirectTargetKind : std::uint8_t {
  target_units_v1 = 0,
  target_notional_v1 = 1,
  target_weight_v1 = 2,
  equity_fraction_v1 = 3,
  pct_equity_transition_v1 = 4,
};

// What a run does with a target that is not finite or whose units are not finite.
enum class InvalidTargetPolicy : std::uint8_t {
  reject_run = 0,
  hold_prior = 1,
  flatten = 2,
  skip_bar = 3,
};

// A target of bar b is resolved and traded at bar b's close; no other timing exists.
enum class TargetTiming : std::uint8_t {
  close_target_v2_same_close = 0,
};

// The outcome of one target decision, shared by the direct and the shared-portfolio runs. Codes 1 to
// 5 are rejections; 6 is an accepted booking after a cut.
enum class TargetDecisionCode : std::uint64_t {
  accepted = 0,
  margin = 1,
  invalid_target = 2,
  not_tradable = 3,
  stale = 4,
  all_or_none_rollback = 5,
  pro_rata_cut = 6,
};

const char* direct_target_kind_name(DirectTargetKind kind);
const char* invalid_target_policy_name(InvalidTargetPolicy policy);
const char* target_timing_name(TargetTiming timing);

inline constexpr const char* kUnsupportedDirectTargetKind = "unsupported native direct target kind";
inline constexpr const char* kUnsupportedInvalidTargetPolicy = "unsupported invalid target policy";
inline constexpr const char* kDirectTargetTimingUncertified =
    "native direct target currently certifies only close_target_v2_same_close";
inline constexpr const char* kDirectTargetArraysMismatch =
    "native direct target arrays do not match the prepared template";
inline constexpr const char* kDirectTargetConstraintsInvalid =
    "native direct target constraints must be finite and non-negative";
inline constexpr const char* kDirectTargetNonFiniteUnderRejectRun =
    "native direct target contains a non-finite value under reject_run policy";
inline constexpr const char* kTargetAuditLimitNeedsAudit =
    "audit detail limit is valid only for audit direct-target output";
inline constexpr const char* kDirectTargetReceivedNonFinite =
    "native direct target received non-finite value under reject_run policy";
inline constexpr const char* kDirectTargetInvalidDenominator =
    "native direct target has an invalid close/equity denominator";
inline constexpr const char* kDirectTargetResolutionNonFinite =
    "native direct target resolution became non-finite under reject_run policy";

// A per-bar, per-symbol target over an execution template's window. Immutable once built and shared
// as std::shared_ptr<const TargetRequest>. The bar-major matrices hold element b * symbols + s; the
// flag matrices hold bytes, non-zero meaning true.
struct TargetRequest {
  // Present exactly when the output profile is audit.
  std::optional<std::uint64_t> audit_detail_limit;
  std::shared_ptr<const ExecutionTemplate> execution_template;
  std::vector<double> targets;
  std::vector<std::uint8_t> tradable;
  std::vector<std::uint8_t> stale;
  std::vector<double> qty_step;
  std::vector<double> min_qty;
  std::vector<double> min_notional;
  std::vector<double> equity_fraction;
  domain::Fingerprint256 fingerprint;
  OutputProfile output_profile;
  InvalidTargetPolicy invalid_target_policy;
  DirectTargetKind target_kind;
  TargetTiming timing;
};

// A target converted to units and put on the symbol's grid.
struct ResolvedTarget {
  double units;            // before quantisation
  double quantised_units;  // what the run trades toward
};

// A target that the policy keeps out of trading (hold_prior, skip_bar).
struct InvalidTarget {
  TargetDecisionCode code;
};

using TargetResolution = std::variant<ResolvedTarget, InvalidTarget>;

// The decisions of a target run: counters always, rows only under audit and up to `limit`.
struct TargetDecisionLog {
  std::vector<std::uint64_t> decision_bar;
  std::vector<std::uint64_t> decision_symbol;
  std::vector<double> requested_units;
  std::vector<double> accepted_units;
  std::vector<std::uint64_t> rejection_code;
  std::uint64_t decision_count = 0;           // saturating
  std::uint64_t rejected_decision_count = 0;  // saturating
  std::uint64_t limit = 0;
  std::uint64_t retained = 0;
  std::uint64_t dropped = 0;  // saturating
};

std::expected<DirectTargetKind, domain::Error> parse_direct_target_kind(std::uint8_t code);
std::expected<InvalidTargetPolicy, domain::Error> parse_invalid_target_policy(std::uint8_t code);

// Validates the arrays against the template window and market and stamps the fingerprint. Audit
// requests get the default detail limit. The timing arrives as its raw code.
std::expected<TargetRequest, domain::Error> new_direct_target_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, std::vector<double> targets,
    DirectTargetKind target_kind, std::uint8_t timing, InvalidTargetPolicy invalid_target_policy,
    std::vector<std::uint8_t> tradable, std::vector<std::uint8_t> stale, std::vector<double> qty_step,
    std::vector<double> min_qty, std::vector<double> min_notional, std::vector<double> equity_fraction,
    OutputProfile output_profile);

// The audit request with a new detail limit (0 included) and its fingerprint recomputed.
std::expected<TargetRequest, domain::Error> with_audit_detail_limit(TargetRequest request, std::uint64_t limit);

domain::Fingerprint256 compute_direct_target_fingerprint(const TargetRequest& request);

// The contracts a direct run executes under: template, kind, timing and policy; the targets, masks,
// constraints and profile do not enter.
domain::Hash128 direct_target_contract_bundle_hash(const TargetRequest& request);

// Turns one target into quantised signed units at the given close and equity basis. The error is the
// message that ends the run.
std::expected<TargetResolution, domain::Error> resolve_direct_target(
    DirectTargetKind target_kind, InvalidTargetPolicy invalid_target_policy, double target, double close,
    double contract_size, double equity, double equity_fraction, double qty_step, double min_qty, double min_notional);

// Puts signed units on the symbol's step grid (floor toward zero, with a 1e-12 lift) and gives 0
// below the minimum quantity or notional.
double quantize_target_delta(double value, double close, double contract_size, double qty_step, double min_qty,
                             double min_notional);

// Appends one decision row while the log's limit allows, else counts it as dropped. The decision
// counters are the caller's.
void push_target_decision(TargetDecisionLog& log, std::uint64_t bar, std::uint64_t symbol, TargetDecisionCode code,
                          double requested, double accepted);

}  // namespace corvane::execution
