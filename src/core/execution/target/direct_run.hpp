#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "engine/typed_run.hpp"
#include "execution/target/direct_request.hpp"

namespace corvane::execution {

inline constexpr const char* kDirectTargetOrderIdExceedsI64 = "native direct target order id exceeds i64";
inline constexpr const char* kCompactDirectTargetNeedsPaths = "compact direct target output requires paths";
inline constexpr const char* kAuditDirectTargetNeedsPaths = "audit direct target output requires paths";
inline constexpr const char* kAuditDirectTargetNeedsFills = "audit direct target output requires fills";
inline constexpr const char* kAuditDirectTargetNeedsEvents = "audit direct target output requires events";
inline constexpr const char* kAuditDirectTargetNeedsRetention = "audit direct target output requires retention";

// One direct target run: the decisions, the typed output and the stamps of what ran.
struct DirectTargetRunResult {
  TargetDecisionLog decision_log;
  engine::TypedRunOutput output;
  domain::Fingerprint256 request_fingerprint;
  domain::Fingerprint256 template_fingerprint;
  domain::Hash128 contract_bundle_hash;
  domain::Fingerprint256 terminal_fingerprint;
  // Present under compact and audit: rejections per window bar and the code of each bar's last one.
  std::optional<std::vector<std::int64_t>> rejected_by_bar;
  std::optional<std::vector<std::int64_t>> reject_code_by_bar;
  std::uint64_t command_count;
  std::uint64_t report_trade_count;
  std::uint64_t bars;
  std::uint64_t symbols;
  InvalidTargetPolicy invalid_target_policy;
  DirectTargetKind target_kind;
  TargetTiming timing;
};

// Holds the request's targets bar by bar on an account of its own, booking each change at the close.
// Reads only the shared, immutable request; runs of one request may proceed on several threads.
std::expected<DirectTargetRunResult, domain::Error> run_direct_target(const TargetRequest& request);

// The symbol count, plus under at least two bars every (bar from 1, symbol) whose target differs
// from the bar before (NaN always differs); saturating.
std::uint64_t count_target_transitions(const TargetRequest& request, std::uint64_t bars, std::uint64_t symbols);

}  // namespace corvane::execution
