#pragma once

// The native state behind the three objects a candidate batch hands to Python: the command batch that
// gives each woken candidate its own command writer and records the candidates the strategy fails, the
// ephemeral context of the candidates woken on one bar, and the finished batch output. Candidate ids are
// 0 to the candidate count - 1, never more than 64, so the sets of one callback are 64-bit masks and a
// batch callback allocates nothing once the context rows have grown to the candidate count.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "domain/error.hpp"
#include "reactive/run_payload.hpp"

namespace corvane::reactive {

inline constexpr std::uint64_t kMaxCandidates = 64;

// Candidate error codes: 0 none; 1, 3 and 4 only the strategy sets; 2 is also the runtime's own code
// for a missing or refused plan and for refused command rows. A liquidated candidate keeps 0.
inline constexpr std::int64_t kCandidateNoError = 0;
inline constexpr std::int64_t kCandidatePlanOrRowsRefused = 2;
inline constexpr std::int64_t kCandidateMinErrorCode = 1;
inline constexpr std::int64_t kCandidateMaxErrorCode = 4;

inline constexpr const char* kCommandBatchInactive =
    "ReactiveCandidateCommandBatchV1 is only writable during its active strategy callback";
inline constexpr const char* kCandidateIdNegative = "candidate_id must be >= 0";
inline constexpr const char* kCandidateNotActive = "candidate_id is not active in this batch callback";
inline constexpr const char* kCandidateErrorCodeRange = "candidate error code must be 1..4";
inline constexpr const char* kCandidateContextEphemeral =
    "ReactiveCandidateBatchContextV1 is ephemeral and is no longer valid; copy primitive values inside the callback";
inline constexpr const char* kCandidateOutputConsumed = "ReactiveCandidateBatchRunOutputV1 was already consumed";

// ---- candidate set --------------------------------------------------------------------------------

// A set of candidate ids (each below kMaxCandidates), iterated in ascending id order.
struct CandidateSet {
  std::uint64_t bits = 0;

  bool contains(std::int64_t id) const {
    return id >= 0 && static_cast<std::uint64_t>(id) < kMaxCandidates && ((bits >> id) & 1U) != 0;
  }
  void insert(std::uint64_t id) { bits |= std::uint64_t{1} << id; }
  bool empty() const { return bits == 0; }
  std::uint64_t size() const;

  // Calls `f(id)` for each member in ascending order.
  template <class F>
  void for_each(F&& f) const {
    for (std::uint64_t rest = bits; rest != 0; rest &= rest - 1) f(static_cast<std::uint64_t>(__builtin_ctzll(rest)));
  }
};

// ---- command batch --------------------------------------------------------------------------------

// The failure codes the strategy recorded during one callback: the last code per candidate wins.
struct CandidateFailures {
  CandidateSet failed;
  std::array<std::int64_t, kMaxCandidates> codes{};

  std::optional<std::int64_t> code_of(std::uint64_t id) const {
    if (!failed.contains(static_cast<std::int64_t>(id))) return std::nullopt;
    return codes[id];
  }
};

// The state of a ReactiveCandidateCommandBatchV1 object apart from its writers, which are Python objects.
struct CandidateCommandBatch {
  CandidateSet woken;
  CandidateFailures failures;
  bool active = false;
};

// Before the batch callback: active, woken = `woken`, the previous callback's failure codes discarded.
void open_candidate_command_batch(CandidateCommandBatch& batch, CandidateSet woken);
// After the callback was handled (or aborted): inactive, woken emptied; failure codes kept until the next open.
void clear_candidate_command_batch_state(CandidateCommandBatch& batch);

// The checks of `writer(candidate_id)`: active, id not negative, id woken on this callback.
std::expected<void, domain::Error> check_candidate_writer(const CandidateCommandBatch& batch,
                                                          std::int64_t candidate_id);
// `fail_candidate(candidate_id, code)`: the writer checks, then the code range; a refusal changes nothing.
std::expected<void, domain::Error> record_candidate_failure(CandidateCommandBatch& batch, std::int64_t candidate_id,
                                                            std::int64_t code);

// ---- batch context --------------------------------------------------------------------------------

// The state of a ReactiveCandidateBatchContextV1 object: one row per woken candidate, ascending ids.
struct CandidateContextProjection {
  std::vector<std::int64_t> candidate_ids;
  std::vector<double> equity;
  std::vector<double> positions_flat;  // symbol_count values per row, row-major
  std::vector<std::int64_t> fill_counts;
  std::vector<std::int64_t> event_counts;
  std::vector<std::int64_t> wake_reason_masks;
  std::uint64_t generation = 0;
  std::uint64_t bar_index = 0;
  std::int64_t timestamp_ns = 0;
  std::uint64_t symbol_count = 0;
  bool valid = false;
};

// One woken candidate's row as the batch callback projects it.
struct CandidateContextRow {
  std::uint64_t candidate_id;
  double equity;
  std::span<const double> positions;  // symbol_count values
  std::int64_t fill_count;
  std::int64_t event_count;
  std::uint64_t wake_reason_mask;
};

// An invalid context without rows for a market of `symbol_count` symbols.
CandidateContextProjection new_candidate_context_projection(std::uint64_t symbol_count);

// Starts the projection of one batch callback: generation + 1 (saturating), valid, bar and timestamp
// set, rows emptied (capacity kept).
void begin_candidate_context(CandidateContextProjection& context, std::uint64_t bar, std::int64_t timestamp_ns);
void append_candidate_context_row(CandidateContextProjection& context, const CandidateContextRow& row);
// After the callback was handled, on an abort and at a runner reset: data refused until the next projection.
void invalidate_candidate_context(CandidateContextProjection& context);
// The size the projection copies: 8 bytes x rows x (symbol_count + 4).
std::uint64_t candidate_context_copy_bytes(const CandidateContextProjection& context);

// The liveness check of the guarded members.
std::expected<void, domain::Error> check_candidate_context_live(const CandidateContextProjection& context);
// `position_qty(candidate_id, symbol_id)`: live, the id among the rows, the symbol inside the market.
std::expected<double, domain::Error> candidate_position_qty(const CandidateContextProjection& context,
                                                            std::int64_t candidate_id, std::uint64_t symbol_id);

// ---- batch output ---------------------------------------------------------------------------------

// The finished run of a candidate batch, held by a ReactiveCandidateBatchRunOutputV1 until consumed.
struct CandidateBatchOutput {
  std::vector<std::int64_t> candidate_ids;
  std::vector<std::int64_t> candidate_error_codes;
  std::vector<std::int64_t> batch_callback_bar;
  std::vector<std::int64_t> batch_callback_candidate_count;
  // One finished payload per candidate in id order; empty once taken.
  std::optional<std::vector<NumericRunPayload>> payloads;
  std::uint64_t batch_callback_count = 0;
};

// Takes the payloads out; the output counts as consumed from here on, whatever the caller does next.
std::expected<std::vector<NumericRunPayload>, domain::Error> take_candidate_payloads(CandidateBatchOutput& output);

}  // namespace corvane::reactive
