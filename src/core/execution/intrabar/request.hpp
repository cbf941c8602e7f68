#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "engine/execution_model.hpp"
#include "engine/market_tape.hpp"
#include "execution/output_profile.hpp"

namespace corvane::execution::intrabar {

// How a per-bar stop, take-profit or trailing value becomes a price level.
inline constexpr std::uint8_t kLevelAbsolutePrice = 1;
inline constexpr std::uint8_t kLevelPriceDistance = 2;
inline constexpr std::uint8_t kLevelReferenceFraction = 3;

// How an entry size becomes a quantity.
inline constexpr std::uint8_t kSizingUnits = 1;
inline constexpr std::uint8_t kSizingFixedNotional = 2;
inline constexpr std::uint8_t kSizingEquityFraction = 3;
inline constexpr std::uint8_t kSizingRiskFraction = 4;

// When a bar's funding is charged.
inline constexpr std::uint8_t kFundingAtClose = 1;
inline constexpr std::uint8_t kFundingAtOpen = 2;

// The same-bar policy this route refuses: it asks for a diagnostic rejection of ambiguous bars.
inline constexpr std::uint8_t kSameBarRejectAmbiguous = 6;

// Where a take-profit fills when the bar opens beyond it.
inline constexpr std::uint8_t kTakeProfitAtLevel = 1;
inline constexpr std::uint8_t kTakeProfitAtGapOpen = 2;

// Session rules that change the run (the other codes act alike).
inline constexpr std::uint8_t kEntryFromFlatOnly = 2;
inline constexpr std::uint8_t kSuppressReentryAfterProtectiveExit = 2;
inline constexpr std::int64_t kNoEntryQuota = -1;

inline constexpr const char* kIntrabarIntentInvalid = "intrabar intent has an invalid shape or value";
inline constexpr const char* kIntrabarAccountInvalid = "intrabar account/execution config is invalid";
inline constexpr const char* kIntrabarTimestampSemanticsInvalid =
    "intrabar bar_timestamp_semantics must be close or open";
inline constexpr const char* kIntrabarRejectAmbiguousUnsupported =
    "native intrabar route does not support same_bar_policy=reject_ambiguous; use the Python reference "
    "implementation for diagnostic rejection of ambiguous bars";
inline constexpr const char* kIntrabarPolicyUnsupported = "intrabar same-bar or take-profit gap policy is unsupported";
inline constexpr const char* kIntrabarSessionInvalid = "intrabar session config is invalid";
inline constexpr const char* kIntrabarOutputProfileUnsupported = "unsupported intrabar output profile";
inline constexpr const char* kIntrabarMarketMismatch =
    "native intrabar route requires exactly one prepared symbol and intent bars matching the prepared market";
inline constexpr const char* kIntrabarSessionBarsMismatch = "intrabar session tape must match prepared market bars";
inline constexpr const char* kIntrabarExecutionModelInvalidPrefix = "intrabar execution model is invalid: ";

// The strategy, one entry per bar; the signals of bar t act at bar t + 1. Flags are bytes 0 or 1.
struct IntrabarIntent {
  std::vector<std::int8_t> entry_side;  // 1 long, -1 short, 0 none
  std::vector<double> entry_size;
  std::vector<double> stop_value;  // NaN: no level
  std::vector<double> take_profit_value;
  std::vector<double> trailing_value;
  std::vector<std::uint8_t> exit_long;  // close an open long at the next open
  std::vector<std::uint8_t> exit_short;
  std::uint8_t level_mode;
};

struct IntrabarAccountConfig {
  double initial_capital;
  double leverage;
  double maintenance_ratio;
  double margin_buffer;
  double contract_size;
  double fee_rate;
  double slippage_rate;
  double fixed_notional;
  double equity_fraction;
  double risk_fraction;
  double qty_step;
  double min_qty;
  double min_notional;
  double tick_size;
  std::uint8_t sizing_mode;
};

struct IntrabarFillPolicy {
  bool close_on_last_bar;
  std::uint8_t bar_timestamp_semantics;
  std::uint8_t same_bar_policy;  // 1..5
  std::uint8_t take_profit_gap_policy;
};

// Trading sessions over the bars. `counter_basis` is carried and fingerprinted only.
struct IntrabarSessionConfig {
  std::vector<std::int64_t> session_id;
  std::vector<std::uint8_t> entry_allowed_at_open;
  std::vector<std::uint8_t> force_flat_at_open;
  std::int64_t max_long_entries_per_session;  // -1: no limit
  std::int64_t max_short_entries_per_session;
  std::uint8_t entry_position_policy;
  std::uint8_t counter_basis;
  std::uint8_t protective_reentry_policy;
  bool cancel_pending_on_session_change;
  bool suppress_entry_on_force_flat_bar;
};

// The immutable input of one bracket run, shared by every run of it.
struct IntrabarRequest {
  engine::ExecutionCostModel cost_model;  // always the slippage-only kind
  std::optional<IntrabarSessionConfig> session;
  std::shared_ptr<const engine::FullMarketTape> market;  // exactly one symbol
  IntrabarIntent intent;
  IntrabarAccountConfig account;
  std::uint64_t audit_detail_limit;
  domain::Fingerprint256 fingerprint;
  IntrabarFillPolicy fill_policy;
  OutputProfile output_profile;
};

// Each builder returns its component or the message of the first rule it breaks.
std::expected<IntrabarIntent, domain::Error> new_intrabar_intent(
    std::vector<std::int8_t> entry_side, std::vector<double> entry_size, std::vector<double> stop_value,
    std::vector<double> take_profit_value, std::vector<double> trailing_value, std::vector<std::uint8_t> exit_long,
    std::vector<std::uint8_t> exit_short, std::uint8_t level_mode);

// The account is one named record (built with designated initialisers), so no two of its many
// same-typed fields can be passed in each other's place.
std::expected<IntrabarAccountConfig, domain::Error> new_intrabar_account_config(const IntrabarAccountConfig& account);

std::expected<IntrabarFillPolicy, domain::Error> new_intrabar_fill_policy(std::uint8_t bar_timestamp_semantics,
                                                                          std::uint8_t same_bar_policy,
                                                                          std::uint8_t take_profit_gap_policy,
                                                                          bool close_on_last_bar);

std::expected<IntrabarSessionConfig, domain::Error> new_intrabar_session_config(
    std::vector<std::int64_t> session_id, std::vector<std::uint8_t> entry_allowed_at_open,
    std::vector<std::uint8_t> force_flat_at_open, std::uint8_t entry_position_policy, std::uint8_t counter_basis,
    std::uint8_t protective_reentry_policy, std::int64_t max_long_entries_per_session,
    std::int64_t max_short_entries_per_session, bool cancel_pending_on_session_change,
    bool suppress_entry_on_force_flat_bar);

std::expected<OutputProfile, domain::Error> parse_intrabar_output_profile(std::uint8_t code);

// Checks the components against the market (shape, sessions, cost model, in that order) and
// fingerprints the whole.
std::expected<IntrabarRequest, domain::Error> new_intrabar_request(std::shared_ptr<const engine::FullMarketTape> market,
                                                                   IntrabarIntent intent, IntrabarAccountConfig account,
                                                                   IntrabarFillPolicy fill_policy,
                                                                   std::optional<IntrabarSessionConfig> session,
                                                                   OutputProfile output_profile,
                                                                   std::uint64_t audit_detail_limit);

// The request digest over every input except the volumes. Cannot fail.
domain::Fingerprint256 compute_intrabar_request_digest(const engine::FullMarketTape& market,
                                                       const IntrabarIntent& intent,
                                                       const IntrabarAccountConfig& account,
                                                       const IntrabarFillPolicy& fill_policy,
                                                       const std::optional<IntrabarSessionConfig>& session,
                                                       OutputProfile output_profile, std::uint64_t audit_detail_limit);

std::string intrabar_request_fingerprint_hex(const IntrabarRequest& request);

}  // namespace corvane::execution::intrabar
