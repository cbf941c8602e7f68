#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "engine/metrics.hpp"
#include "engine/run_columns.hpp"
#include "engine/session.hpp"
#include "engine/step.hpp"
#include "engine/step_rows.hpp"

namespace corvane::engine {

// What a whole run keeps besides its totals.
enum class OutputProfile : std::uint8_t { score = 0, compact = 1, audit = 2 };

// Detail row budget of the fixed audit profile.
inline constexpr std::uint64_t kAuditDetailRowLimit = 250000;

inline constexpr const char* kRequirementsConflict = "native output requirements conflict with their profile";
inline constexpr const char* kAuditNeedsLimit = "audit output requires a bounded detail row limit";
inline constexpr const char* kNonAuditLimit = "non-audit output cannot retain detail rows";
inline constexpr const char* kTapeBarsMismatch = "typed command tape bars do not match prepared market";

// The input that selects what a run keeps. Consistent sets: score = nothing; compact = dense paths;
// audit = dense paths, detail columns and a limit (0 included).
struct OutputRequirements {
  std::optional<std::uint64_t> detail_row_limit;  // shared budget of fill and event rows (audit only)
  bool dense_paths = false;
  bool detail_columns = false;
  OutputProfile profile = OutputProfile::score;
};

// Per-bar account paths in bar order; positions are bar-major (one value per bar and symbol).
struct DensePaths {
  CORVANE_ACCOUNT_PATH_COLUMNS(CORVANE_GROUP_MEMBER)
};

// Retained fill rows: the window bar of the row, then the eight fill columns of the step.
struct AuditFillColumns {
  CORVANE_FILL_COLUMNS(CORVANE_GROUP_MEMBER)
};

// Retained event rows: the window bar of the row, then the six event columns of the step.
struct AuditEventColumns {
  CORVANE_EVENT_COLUMNS(CORVANE_GROUP_MEMBER)
};

// The tables of the three groups, in key order.
#define CORVANE_COLUMN_RECORD DensePaths
inline constexpr std::tuple kDensePathColumns{CORVANE_ACCOUNT_PATH_COLUMNS(CORVANE_GROUP_COLUMN)};
#undef CORVANE_COLUMN_RECORD
#define CORVANE_COLUMN_RECORD AuditFillColumns
inline constexpr std::tuple kAuditFillColumns{CORVANE_FILL_COLUMNS(CORVANE_GROUP_COLUMN)};
#undef CORVANE_COLUMN_RECORD
#define CORVANE_COLUMN_RECORD AuditEventColumns
inline constexpr std::tuple kAuditEventColumns{CORVANE_EVENT_COLUMNS(CORVANE_GROUP_COLUMN)};
#undef CORVANE_COLUMN_RECORD

// The shared budget of fill and event rows and what it kept and dropped.
struct DetailRetention {
  std::uint64_t detail_row_limit = 0;
  std::uint64_t retained_rows = 0;
  std::uint64_t dropped_rows = 0;  // saturating
};

struct CompactRunOutput {
  RunTotals totals;
  DensePaths paths;
};

struct AuditRunOutput {
  RunTotals totals;
  DensePaths paths;
  AuditFillColumns fills;
  AuditEventColumns events;
  DetailRetention retention;
};

// The output of a whole run by profile: Score (the totals alone), Compact or Audit.
using TypedRunOutput = std::variant<RunTotals, CompactRunOutput, AuditRunOutput>;

// "Score", "Compact" or "Audit".
const char* typed_run_output_name(const TypedRunOutput& output);

// The totals every profile begins with.
const RunTotals& run_totals_of(const TypedRunOutput& output);
RunTotals& run_totals_of(TypedRunOutput& output);

// One uniform record for every profile: the paths, the fill and event columns, then the run's totals;
// the parts a profile lacks are empty vectors.
struct FlatRunOutput {
  CORVANE_ACCOUNT_PATH_COLUMNS(CORVANE_KEY_MEMBER)
  CORVANE_FILL_COLUMNS(CORVANE_KEY_MEMBER)
  CORVANE_EVENT_COLUMNS(CORVANE_KEY_MEMBER)
  RunTotals totals;
};

// The flat record's tables: its paths, its fill and its event columns, and the last two together.
#define CORVANE_COLUMN_RECORD FlatRunOutput
inline constexpr std::tuple kFlatPathColumns{CORVANE_ACCOUNT_PATH_COLUMNS(CORVANE_KEY_COLUMN)};
inline constexpr std::tuple kFlatFillColumns{CORVANE_FILL_COLUMNS(CORVANE_KEY_COLUMN)};
inline constexpr std::tuple kFlatEventColumns{CORVANE_EVENT_COLUMNS(CORVANE_KEY_COLUMN)};
#undef CORVANE_COLUMN_RECORD
inline constexpr auto kFlatDetailColumns = std::tuple_cat(kFlatFillColumns, kFlatEventColumns);

// An empty step sink: 8 fill, 6 event and 14 order columns, all empty.
StepColumns new_step_columns();

// Checks that the requirements fit their profile.
std::expected<void, domain::DomainError> check_output_requirements(const OutputRequirements& requirements);

// Runs the bar step with the bar's typed commands, applied as their 16-column rows would be.
std::expected<StepOutcome, domain::DomainError> step_bar_typed(FullSession& session, std::uint64_t bar,
                                                               std::span<const domain::TypedCommand> commands,
                                                               std::uint8_t output_mask, bool materialize_rows,
                                                               StepColumns& sink);

// Copies one bar's fill rows, then its event rows, from the step sink while the shared budget lasts;
// rows beyond it are only counted as dropped.
void append_audit_detail_rows(AuditFillColumns& fills, AuditEventColumns& events, DetailRetention& retention,
                              const StepColumns& sink, std::uint64_t bar);

// Reserves room for `bars` rows of every dense path (`n_symbols` positions a row).
void reserve_paths(DensePaths& paths, std::size_t bars, std::size_t n_symbols);

// Appends one bar's row to every dense path. Every bar of a dense run calls it, so it is defined here to be
// inlined.
inline void append_dense_row(DensePaths& paths, const StepOutcome& outcome, std::span<const double> positions) {
  paths.equity.push_back(outcome.equity);
  paths.positions.insert(paths.positions.end(), positions.begin(), positions.end());
  paths.fees.push_back(outcome.fee);
  paths.turnover.push_back(outcome.turnover);
  paths.funding.push_back(outcome.funding);
  paths.initial_margin.push_back(outcome.initial_margin);
  paths.maintenance_margin.push_back(outcome.maintenance_margin);
}

// The sums a bar loop folds from each step's outcome, which become the scalars of the run's RunTotals; the
// reactive runs and the target routes keep theirs in one too. It is kept apart from the vectors of a run so
// that, once `add_bar_sums` is inlined, the compiler holds every field in a register rather than pairing
// adjacent fields into wide loads that stall on the step's narrow stores.
struct RunSums {
  std::int64_t fill_count = 0;
  std::int64_t event_count = 0;
  std::int64_t rejected_count = 0;
  std::int64_t canceled_count = 0;
  double total_fee = 0.0;
  double total_turnover = 0.0;
  double total_funding = 0.0;
  double max_initial_margin = 0.0;
  double max_maintenance_margin = 0.0;
  double final_equity = 0.0;
  std::int64_t liquidation_bar = -1;
  std::uint64_t liquidation_reason = 0;
  bool liquidated = false;
};

// Folds one stepped bar into the run's sums.
inline void add_bar_sums(RunSums& sums, const StepOutcome& outcome) {
  sums.fill_count += static_cast<std::int64_t>(outcome.fill_count);
  sums.event_count += static_cast<std::int64_t>(outcome.event_count);
  sums.rejected_count += static_cast<std::int64_t>(outcome.rejected_count);
  sums.canceled_count += static_cast<std::int64_t>(outcome.canceled_count);
  sums.total_fee += outcome.fee;
  sums.total_turnover += outcome.turnover;
  sums.total_funding += outcome.funding;
  // "Take when larger": a NaN margin never replaces a peak.
  if (outcome.initial_margin > sums.max_initial_margin) sums.max_initial_margin = outcome.initial_margin;
  if (outcome.maintenance_margin > sums.max_maintenance_margin) {
    sums.max_maintenance_margin = outcome.maintenance_margin;
  }
  sums.liquidation_bar = outcome.liquidation_bar;
  sums.liquidation_reason = outcome.liquidation_reason;
  sums.liquidated = outcome.liquidated;
  sums.final_equity = outcome.equity;
}

// The totals of a finished bar loop: its sums, the positions it ended with and the contract of its metrics
// (the metrics themselves are those of a fresh record until the run finishes them).
RunTotals run_totals_from_sums(const RunSums& sums, std::vector<double> final_positions,
                               const MetricContractV2& metric_contract);

// Finishes the run's metrics into `totals` and packs them with what the profile keeps.
TypedRunOutput package_run_output(const OutputRequirements& requirements, RunTotals totals, MetricReducer reducer,
                                  DensePaths paths, AuditFillColumns fills, AuditEventColumns events,
                                  DetailRetention retention);

// Runs every bar of the session's window from bar 0 with the tape's commands. The session must not have
// stepped yet; the tape's bar-0 commands are never executed.
std::expected<TypedRunOutput, domain::DomainError> run_command_tape(FullSession& session,
                                                                    const domain::CommandTapeV5& tape,
                                                                    const OutputRequirements& requirements);

// The run under each fixed profile, returning that profile's payload.
std::expected<RunTotals, domain::DomainError> run_tape_score_output(FullSession& session,
                                                                    const domain::CommandTapeV5& tape);
std::expected<CompactRunOutput, domain::DomainError> run_tape_compact_output(FullSession& session,
                                                                             const domain::CommandTapeV5& tape);
std::expected<AuditRunOutput, domain::DomainError> run_tape_audit_output(FullSession& session,
                                                                         const domain::CommandTapeV5& tape);

// The same runs, flattened.
std::expected<FlatRunOutput, domain::DomainError> run_tape_score_flat(FullSession& session,
                                                                      const domain::CommandTapeV5& tape);
std::expected<FlatRunOutput, domain::DomainError> run_tape_compact_flat(FullSession& session,
                                                                        const domain::CommandTapeV5& tape);
std::expected<FlatRunOutput, domain::DomainError> run_tape_audit_flat(FullSession& session,
                                                                      const domain::CommandTapeV5& tape);

// Moves any output into one flat record; the retention record is dropped.
FlatRunOutput flatten_typed_output(TypedRunOutput output);

}  // namespace corvane::engine
