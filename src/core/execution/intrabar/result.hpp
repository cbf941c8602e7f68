#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/fingerprint.hpp"
#include "engine/metrics.hpp"
#include "execution/intrabar/request.hpp"
#include "execution/output_profile.hpp"

namespace corvane::execution::intrabar {

// Why a fill happened.
enum class IntrabarFillReason : std::int16_t {
  entry = 1,
  exit_signal = 2,     // exit flag at the open
  reversal_exit = 3,   // opposite entry signal at the open
  reversal_entry = 4,  // entry made at the bar of a reversal exit
  stop_loss = 5,
  take_profit = 6,
  liquidation = 7,
  end_of_run = 8,   // close_on_last_bar
  forced_flat = 9,  // a session's force_flat_at_open bar
};

// Bits of a bar's event flags; several may be set in one bar.
inline constexpr std::uint32_t kEventEntryFilled = 0x1;
inline constexpr std::uint32_t kEventPositionClosed = 0x2;  // any close except the end-of-run one
inline constexpr std::uint32_t kEventStopLoss = 0x4;
inline constexpr std::uint32_t kEventTakeProfit = 0x8;
inline constexpr std::uint32_t kEventExitSignal = 0x10;
inline constexpr std::uint32_t kEventReversal = 0x20;
inline constexpr std::uint32_t kEventAmbiguous = 0x40;
inline constexpr std::uint32_t kEventFunding = 0x80;
inline constexpr std::uint32_t kEventLiquidation = 0x100;
inline constexpr std::uint32_t kEventEntryRejected = 0x200;
inline constexpr std::uint32_t kEventEntrySkipped = 0x400;  // alone, or with one of the reasons below
inline constexpr std::uint32_t kEventSessionStart = 0x800;
inline constexpr std::uint32_t kEventForcedFlat = 0x1000;
inline constexpr std::uint32_t kEventOutsideEntryWindow = 0x2000;
inline constexpr std::uint32_t kEventQuotaBlocked = 0x4000;
inline constexpr std::uint32_t kEventFlatOnlyBlocked = 0x8000;
inline constexpr std::uint32_t kEventStaleSignal = 0x10000;
inline constexpr std::uint32_t kEventReentrySuppressed = 0x20000;

// Sequence number of the end-of-run close within its bar.
inline constexpr std::int64_t kEndOfRunSequence = 99;

struct IntrabarFillRow {
  std::int64_t fill_bar;
  std::int64_t fill_sequence;  // order within the bar, from 0
  double fill_qty;             // absolute
  double fill_price;           // after slippage and tick rounding
  double fill_fee;
  IntrabarFillReason fill_reason;
  std::int8_t fill_side;  // 1 buy, -1 sell
  std::uint8_t fill_same_bar_policy;
  bool fill_ambiguity;  // the protective exit of a bar that touched both levels
};

// One entry per bar, kept under the compact and audit profiles.
struct IntrabarPaths {
  std::vector<double> equity;
  std::vector<double> position;
  std::vector<double> average_entry;
  std::vector<double> active_stop;
  std::vector<double> active_take_profit;
  std::vector<double> fees;
  std::vector<double> funding;
  std::vector<std::uint32_t> event_flags;
  std::vector<double> initial_margin;
  std::vector<double> maintenance_margin;
};

struct IntrabarSessionSummary {
  std::int64_t last_session_id;
  std::uint64_t session_long_entries;  // in the last session
  std::uint64_t session_short_entries;
  std::uint64_t session_reset_count;
  std::uint64_t session_forced_exit_count;
  std::uint64_t entry_window_blocked_count;
  std::uint64_t long_quota_blocked_count;
  std::uint64_t short_quota_blocked_count;
  std::uint64_t flat_only_blocked_count;
  std::uint64_t stale_session_signal_count;
  std::uint64_t reentry_suppressed_count;
  bool protective_exit_flag;  // a stop-loss or take-profit exit at the last processed bar
};

struct IntrabarRunResult {
  std::vector<IntrabarFillRow> fills;
  std::vector<std::int64_t> ambiguity_bar;
  std::vector<std::uint8_t> ambiguity_policy;
  std::uint64_t audit_detail_retained_rows;
  std::uint64_t audit_detail_dropped_rows;
  std::uint64_t audit_detail_budget;  // the request's limit under the audit profile, else 0
  std::optional<IntrabarPaths> paths;
  engine::MetricContractV2 metric_contract;
  engine::MetricSummary metrics;
  std::optional<IntrabarSessionSummary> session;
  const char* execution_model_id;
  double final_equity;
  double final_position;
  double total_fee;
  double total_turnover;
  double total_funding;
  std::uint64_t fill_count;  // every fill, kept as a detail row or not
  std::uint64_t ambiguity_count;
  std::uint64_t rejected_count;
  std::int64_t liquidation_bar;  // -1 without liquidation
  domain::Fingerprint256 request_fingerprint;
  domain::Fingerprint256 terminal_fingerprint;
  bool liquidated;
  OutputProfile output_profile;
};

// What the terminal digest covers.
struct IntrabarFinalValues {
  double final_equity;
  double final_position;
  double total_fee;
  double total_turnover;
  double total_funding;
  std::uint64_t fill_count;
  std::uint64_t ambiguity_count;
  std::uint64_t rejected_count;
  bool liquidated;
  std::int64_t liquidation_bar;
};

// The record before the first bar: no rows, the detail budget of the profile, paths reserved for
// `bars` entries under the compact and audit profiles, the default metric contract.
IntrabarRunResult new_intrabar_run_result(OutputProfile profile, std::uint64_t audit_detail_limit, std::size_t bars);

// Appends one entry to each path; nothing under the score profile or without paths.
void push_intrabar_path_row(IntrabarRunResult& result, OutputProfile profile, std::uint32_t event_flags, double equity,
                            double position, double average_entry, double active_stop, double active_take_profit,
                            double fees, double funding, double initial_margin, double maintenance_margin);

// Offer a detail row to the shared audit budget: kept while the retained count is below the budget,
// otherwise counted as dropped. Outside the audit profile nothing happens.
void keep_intrabar_fill_row(IntrabarRunResult& result, OutputProfile profile, const IntrabarFillRow& row);
void keep_intrabar_ambiguity(IntrabarRunResult& result, OutputProfile profile, std::int64_t bar,
                             std::uint8_t same_bar_policy);

// A digest of the final values and counters only; nothing of the request enters it.
domain::Fingerprint256 compute_intrabar_terminal_digest(const IntrabarFinalValues& values);

// Closes the run: metrics over `reducer`, model id and request digest from `request`, the session
// summary, the final values and the terminal digest.
void finish_intrabar_run_result(IntrabarRunResult& result, engine::MetricReducer reducer,
                                const IntrabarRequest& request, const IntrabarFinalValues& values,
                                std::optional<IntrabarSessionSummary> session);

}  // namespace corvane::execution::intrabar
