#pragma once

// The one-symbol reactive session driven by narrow 8-code rows: its construction, the chunked run with
// wake rows and the whole-tape run. Plain C++ with no Python involvement, so the runs may go on without
// the interpreter lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "domain/error.hpp"
#include "engine/legacy_batch.hpp"
#include "engine/market_tape.hpp"
#include "engine/session.hpp"

namespace corvane::engine {

inline constexpr const char* kStopBarOutside = "stop_bar is outside the prepared market tape";
inline constexpr const char* kChunkMustAdvance = "run_until must advance to a bar after the previous chunk";

// "corvane R1 does not support funding".
const char* reactive_funding_refusal();
// "corvane R2 does not support liquidation semantics; set maintenance_ratio=0.0 or use FullReactiveSessionCore".
const char* reactive_liquidation_refusal();

// A one-symbol session over the whole tape, without funding and with a maintenance ratio of zero, so that
// it never liquidates. Takes over the tape reference.
std::expected<FullSession, domain::DomainError> build_reactive_session(std::shared_ptr<const FullMarketTape> tape,
                                                                       bool use_funding, double contract_size,
                                                                       double leverage, double fee_rate,
                                                                       double initial_capital, double maintenance_ratio,
                                                                       double slippage_rate);

// Totals of the bars of one call.
struct LegacyRunTotals {
  double final_equity = 0.0;
  double final_position = 0.0;
  double total_fee = 0.0;
  double total_turnover = 0.0;
  std::int64_t fill_count = 0;
  std::int64_t event_count = 0;
  std::int64_t rejected_count = 0;
  std::int64_t canceled_count = 0;
  double max_initial_margin = 0.0;      // never below 0.0; a NaN bar leaves it unchanged
  double max_maintenance_margin = 0.0;  // likewise
};

// Narrow fill and event rows of a run with the bar of each; ids and sides are whole numbers.
struct LegacyRunRows {
  std::vector<std::int64_t> fill_bar;
  std::vector<std::int64_t> fill_order_id;
  std::vector<std::int64_t> fill_side;
  std::vector<double> fill_qty;
  std::vector<double> fill_price;
  std::vector<double> fill_fee;
  std::vector<std::int64_t> event_bar;
  std::vector<std::int64_t> event_kind;
  std::vector<std::int64_t> event_status;
  std::vector<std::int64_t> event_order_id;
  std::vector<std::int64_t> event_target_id;
};

// Why a chunk tells its caller to wake up at a bar.
enum class LegacyWakeKind : std::int64_t { fill = 0, order_event = 1, stop_bar = 2 };

struct LegacyWakeFlags {
  bool on_fill = false;
  bool on_order_event = false;
};

// The bars a chunk steps: from the session's next bar to stop_bar, both included.
struct LegacyChunkBounds {
  std::uint64_t start_bar = 0;
  std::uint64_t stop_bar = 0;
};

// The chunk ending at stop_bar for the session as it stands.
std::expected<LegacyChunkBounds, domain::DomainError> legacy_chunk_bounds(const FullSession& session,
                                                                          std::uint64_t stop_bar);

struct LegacyChunkRun {
  std::uint64_t start_bar = 0;
  std::uint64_t stop_bar = 0;
  LegacyRunTotals totals;
  bool liquidation_seen = false;  // the session cannot liquidate
  std::vector<std::int64_t> wake_bar;
  std::vector<std::int64_t> wake_kind;
  LegacyRunRows rows;
};

// Steps every bar of `commands` (converted for exactly the bars of `bounds`), collecting wake rows after
// fills and order events as the flags ask and one at the stop bar. A failing bar ends the run with its
// error; the bars before it stay stepped.
std::expected<LegacyChunkRun, domain::DomainError> run_until_without_gil(FullSession& session,
                                                                         const LegacyBarCommands& commands,
                                                                         LegacyChunkBounds bounds,
                                                                         LegacyWakeFlags flags);

// Per-bar account values of a tape run.
struct LegacyPaths {
  std::vector<double> equity;
  std::vector<double> position;
  std::vector<double> fee;
  std::vector<double> turnover;
  std::vector<double> initial_margin;
  std::vector<double> maintenance_margin;
};

struct LegacyTapeRun {
  LegacyPaths paths;   // empty unless rows are retained
  LegacyRunRows rows;  // empty unless rows are retained
  LegacyRunTotals totals;
};

// Steps every bar of the session's market from bar 0 with `commands` (converted for all its bars); the
// session must be fresh. With retain_rows the per-bar paths and the fill and event rows are kept.
std::expected<LegacyTapeRun, domain::DomainError> run_session_tape(FullSession& session,
                                                                   const LegacyBarCommands& commands, bool retain_rows);

}  // namespace corvane::engine
