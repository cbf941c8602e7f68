#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "domain/error.hpp"
#include "engine/account/linear_v1.hpp"
#include "engine/typed_run.hpp"

namespace corvane::engine {

// When a bar's funding events are booked relative to its fills.
enum class FundingPhase : std::uint8_t {
  before_fills = 0,
  after_fills = 1,
};

enum class TraceEventKind : std::uint16_t {
  mark = 1,
  funding_applied = 2,
  rejected = 5,
  fill_applied = 11,
  liquidation_begin = 16,
  liquidation_fill = 17,
  liquidation_end = 18,
  bar_close = 25,
};

struct FillReplayFillRow {
  std::int64_t bar_index;
  std::int64_t sequence;
  std::int64_t fill_id;
  double qty;
  double price;
  double fee;
  std::uint32_t symbol;
};

struct FillReplayFundingRow {
  std::int64_t bar_index;
  std::int64_t sequence;
  std::int64_t funding_id;
  double rate;
  std::uint32_t symbol;
};

struct FillReplayConfig {
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  double initial_capital;
  double maintenance_ratio;
  double liquidation_fee_rate;
  FundingPhase funding_phase;
  bool invariant_checks;
};

// One accounting event of a replay with the account state around it.
struct CanonicalTraceRow {
  std::uint64_t sequence;
  std::uint32_t bar_index;
  std::int64_t event_timestamp_ns;
  std::int64_t effective_timestamp_ns;
  TraceEventKind event_kind;
  std::optional<std::uint32_t> symbol;
  std::int32_t reason_code;
  std::int32_t order_status_code;
  double qty;
  double price;
  double fee;
  double cash_before;
  double cash_after;
  double position_before;
  double position_after;
  double realized_pnl_before;
  double realized_pnl_after;
  double initial_margin_before;
  double initial_margin_after;
  double maintenance_margin_before;
  double maintenance_margin_after;
  std::optional<std::uint64_t> state_hash_before;
  std::optional<std::uint64_t> state_hash_after;
  std::optional<std::int64_t> aux_id_1;
  std::optional<std::int64_t> aux_id_2;
  std::uint32_t aux_code;
};

// Grids the trace fingerprint rounds its floats to, so noise below them does not change the digest.
struct TraceTicks {
  double quantity;
  double price;
  double money;
};

struct CanonicalTraceFingerprint {
  std::uint64_t lane_a;
  std::uint64_t lane_b;
  friend bool operator==(const CanonicalTraceFingerprint&, const CanonicalTraceFingerprint&) = default;
};

// Two 64-bit lanes of a trace digest in progress.
struct TraceLanes {
  std::uint64_t a;
  std::uint64_t b;
};

struct FillReplaySummary {
  double final_cash;
  double final_equity;
  double total_realized_pnl;
  double total_fees;
  double total_funding;
  double initial_margin;
  double maintenance_margin;
  double available_equity;
  bool liquidated;
  account::LiquidationState liquidation_state;
  std::uint64_t accepted_fill_count;
  std::uint64_t rejected_fill_count;
  std::uint64_t accepted_funding_count;
  std::uint64_t rejected_funding_count;
  account::AccountFingerprint account_fingerprint;
  CanonicalTraceFingerprint trace_fingerprint;
};

// End-of-bar account values. Per-symbol matrices are bar-major: bar b, symbol s at b x n_symbols + s.
struct FillReplayPaths {
  FillReplaySummary summary;
  std::uint64_t n_bars;
  std::uint64_t n_symbols;
  std::vector<double> equity;
  std::vector<double> cash;
  std::vector<double> fees_paid;
  std::vector<double> funding_paid;
  std::vector<double> initial_margin_path;
  std::vector<double> maintenance_margin_path;
  std::vector<double> available_equity_path;
  std::vector<std::uint32_t> liquidation_state_path;
  std::vector<double> positions;
  std::vector<double> average_entries;
};

struct FillReplayAudit {
  FillReplayPaths paths;
  std::vector<CanonicalTraceRow> trace;
};

// One form per output profile: score keeps the summary, compact adds the per-bar paths, audit the trace.
using FillReplayResult = std::variant<FillReplaySummary, FillReplayPaths, FillReplayAudit>;

// Everything one replay consumes. `marks` is bar-major, timestamps_ns.size() x n_symbols.
struct FillReplayInput {
  std::vector<std::int64_t> timestamps_ns;
  std::vector<double> marks;
  std::uint64_t n_symbols;
  std::vector<FillReplayFillRow> fills;
  std::vector<FillReplayFundingRow> funding;
  FillReplayConfig config;
  OutputProfile output_profile;
};

inline constexpr TraceTicks kFillReplayTraceTicks{1e-12, 1e-10, 1e-10};

std::expected<FundingPhase, domain::DomainError> parse_funding_phase(std::uint8_t code);

std::expected<OutputProfile, domain::DomainError> parse_fill_replay_output_profile(std::uint8_t code);

// The linear account's configuration check, then the liquidation fee rate (finite and >= 0).
std::expected<FillReplayConfig, account::AccountCode> new_fill_replay_account_config(
    std::vector<double> contract_sizes, std::vector<double> leverages, FundingPhase funding_phase,
    double initial_capital, double maintenance_ratio, double liquidation_fee_rate);

// Replays the fills and funding events bar by bar through a fresh linear account. Touches no shared state:
// safe to run without the interpreter lock.
std::expected<FillReplayResult, domain::DomainError> run_fill_replay(FillReplayInput input);

// Feeds one already rounded float into both lanes.
void hash_trace_float(TraceLanes& lanes, double value);

CanonicalTraceFingerprint canonical_trace_fingerprint(std::span<const CanonicalTraceRow> rows, TraceTicks ticks);

}  // namespace corvane::engine
