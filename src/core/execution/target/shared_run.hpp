#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "engine/typed_run.hpp"
#include "execution/target/direct_request.hpp"
#include "execution/target/shared_account.hpp"

namespace corvane::execution {

// How one bar's intents are admitted against the shared account's free margin.
enum class AdmissionPolicy : std::uint8_t {
  sequential_legacy = 0,
  reduce_first_then_increase = 1,
  pro_rata_to_available_margin = 2,
  all_or_none_rebalance = 3,
};

const char* admission_policy_name(AdmissionPolicy policy);

inline constexpr const char* kUnsupportedAdmissionPolicy = "unsupported shared portfolio admission policy";
inline constexpr const char* kSharedPortfolioOrderIdExceedsI64 = "shared portfolio target order id exceeds i64";
inline constexpr const char* kCompactSharedPortfolioNeedsPaths = "compact shared portfolio output requires paths";
inline constexpr const char* kAuditSharedPortfolioNeedsPaths = "audit shared portfolio output requires paths";
inline constexpr const char* kAuditSharedPortfolioNeedsFills = "audit shared portfolio output requires fills";
inline constexpr const char* kAuditSharedPortfolioNeedsEvents = "audit shared portfolio output requires events";
inline constexpr const char* kAuditSharedPortfolioNeedsRetention = "audit shared portfolio output requires retention";

// A target request whose symbols all trade on one shared account. Immutable; shared as
// std::shared_ptr<const SharedPortfolioTargetRequest>.
struct SharedPortfolioTargetRequest {
  std::shared_ptr<const TargetRequest> target;
  domain::Fingerprint256 fingerprint;  // covers the inner request's fingerprint and the admission policy
  AdmissionPolicy admission_policy;
};

// One symbol that needs a decision at this bar.
struct SharedTargetIntent {
  std::uint64_t symbol;
  double requested;         // the raw target when invalid, else the resolved units
  double target;            // the position when invalid, else the quantised units
  TargetDecisionCode code;  // accepted (eligible), invalid_target, not_tradable or stale
};

// One booked trade of the bar. Phase 0: the sequential policy and the reduction pass; 1: later passes.
struct SharedTargetFill {
  std::uint64_t symbol;
  double delta;
  double price;
  double fee;
  double notional;
  std::uint64_t phase;
};

struct SharedPortfolioTargetRunResult {
  TargetDecisionLog decision_log;
  SharedPortfolioSymbolReport symbol_report;
  engine::TypedRunOutput output;
  domain::Fingerprint256 request_fingerprint;  // the shared request's, not the inner one
  domain::Fingerprint256 template_fingerprint;
  domain::Hash128 contract_bundle_hash;
  domain::Fingerprint256 terminal_fingerprint;
  std::optional<std::vector<std::int64_t>> rejected_by_bar;
  std::optional<std::vector<std::int64_t>> reject_code_by_bar;
  std::uint64_t command_count;  // intents, saturating
  std::uint64_t bars;
  std::uint64_t symbols;
  InvalidTargetPolicy invalid_target_policy;
  AdmissionPolicy admission_policy;
  DirectTargetKind target_kind;
  TargetTiming timing;
};

std::expected<AdmissionPolicy, domain::Error> parse_admission_policy(std::uint8_t code);

// Builds the inner request with new_direct_target_request (its errors unchanged), then stamps the
// shared fingerprint.
std::expected<SharedPortfolioTargetRequest, domain::Error> new_shared_portfolio_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, std::vector<double> targets,
    DirectTargetKind target_kind, std::uint8_t timing, InvalidTargetPolicy invalid_target_policy,
    std::vector<std::uint8_t> tradable, std::vector<std::uint8_t> stale, std::vector<double> qty_step,
    std::vector<double> min_qty, std::vector<double> min_notional, std::vector<double> equity_fraction,
    AdmissionPolicy admission_policy, OutputProfile output_profile);

// A new request whose inner audit request carries the given detail limit; both fingerprints are
// recomputed.
std::expected<SharedPortfolioTargetRequest, domain::Error> shared_portfolio_with_audit_detail_limit(
    const SharedPortfolioTargetRequest& request, std::uint64_t limit);

domain::Fingerprint256 compute_shared_portfolio_fingerprint(const domain::Fingerprint256& inner_fingerprint,
                                                            AdmissionPolicy admission_policy);

// Covers the whole request through its fingerprint, plus the template and the admission policy.
domain::Hash128 shared_portfolio_contract_bundle_hash(const SharedPortfolioTargetRequest& request);

// Resolves every symbol's target each bar and admits the bar's intents together on one shared account.
std::expected<SharedPortfolioTargetRunResult, domain::Error> run_shared_portfolio_target(
    const SharedPortfolioTargetRequest& request);

}  // namespace corvane::execution
