/*
 * Implements the native state of the three candidate batch objects handed to Python. A command
 * batch is opened before each callback, which lets the writer and failure calls through for the
 * woken ids, and cleared afterwards; its failure codes stay readable until the next open. The
 * context is begun, filled with one row per woken candidate in ascending id order, then
 * invalidated so that reads after the callback are refused. The output hands its payloads out
 * once.
 */
#include "reactive/candidate_batch.hpp"

#include <bit>
#include <limits>
#include <utility>

#include "reactive/context_buffer.hpp"

namespace corvane::reactive {

// Popcount of the mask: bits 0b1011 give 3 members.
std::uint64_t CandidateSet::size() const { return static_cast<std::uint64_t>(std::popcount(bits)); }

// Only the failed mask is reset; stale entries in codes are left behind, but code_of ignores them
// because it checks failed first.
void open_candidate_command_batch(CandidateCommandBatch& batch, CandidateSet woken) {
  batch.active = true;
  batch.woken = woken;
  batch.failures.failed = CandidateSet{};
}

// The failure codes are deliberately left as they are here.
void clear_candidate_command_batch_state(CandidateCommandBatch& batch) {
  batch.active = false;
  batch.woken = CandidateSet{};
}

std::expected<void, domain::Error> check_candidate_writer(const CandidateCommandBatch& batch,
                                                          std::int64_t candidate_id) {
  // The inactive check comes first, so every call outside a callback gets the runtime error
  // whatever the id.
  if (!batch.active) return std::unexpected(domain::runtime_error(kCommandBatchInactive));
  if (candidate_id < 0) return std::unexpected(domain::value_error(kCandidateIdNegative));
  // Ids of 64 or more fall through to kCandidateNotActive, because contains rejects them.
  if (!batch.woken.contains(candidate_id)) return std::unexpected(domain::value_error(kCandidateNotActive));
  return {};
}

std::expected<void, domain::Error> record_candidate_failure(CandidateCommandBatch& batch, std::int64_t candidate_id,
                                                            std::int64_t code) {
  auto writable = check_candidate_writer(batch, candidate_id);
  if (!writable) return writable;
  // Range 1..4 inclusive. Both checks precede insert, so a refused call leaves the batch
  // unchanged.
  if (code < kCandidateMinErrorCode || code > kCandidateMaxErrorCode) {
    return std::unexpected(domain::value_error(kCandidateErrorCodeRange));
  }
  // The writer check has already proved 0 <= id < 64, so the shift in insert and the array index
  // stay within 64.
  const auto id = static_cast<std::uint64_t>(candidate_id);
  batch.failures.failed.insert(id);
  // A repeated call overwrites the code, so the last one wins.
  batch.failures.codes[id] = code;
  return {};
}

CandidateContextProjection new_candidate_context_projection(std::uint64_t symbol_count) {
  CandidateContextProjection context;
  context.symbol_count = symbol_count;
  return context;
}

void begin_candidate_context(CandidateContextProjection& context, std::uint64_t bar, std::int64_t timestamp_ns) {
  // Saturates at the largest value instead of wrapping back to a generation an earlier projection
  // had.
  if (context.generation != std::numeric_limits<std::uint64_t>::max()) ++context.generation;
  context.valid = true;
  context.bar_index = bar;
  context.timestamp_ns = timestamp_ns;
  // clear keeps capacity, so once the rows have grown to the candidate count, later callbacks do
  // not reallocate.
  context.candidate_ids.clear();
  context.equity.clear();
  context.positions_flat.clear();
  context.fill_counts.clear();
  context.event_counts.clear();
  context.wake_reason_masks.clear();
}

void append_candidate_context_row(CandidateContextProjection& context, const CandidateContextRow& row) {
  context.candidate_ids.push_back(static_cast<std::int64_t>(row.candidate_id));
  context.equity.push_back(row.equity);
  // Copies row.positions as given; the row-major indexing in candidate_position_qty relies on each
  // row contributing exactly symbol_count values.
  context.positions_flat.insert(context.positions_flat.end(), row.positions.begin(), row.positions.end());
  context.fill_counts.push_back(row.fill_count);
  context.event_counts.push_back(row.event_count);
  context.wake_reason_masks.push_back(static_cast<std::int64_t>(row.wake_reason_mask));
}

void invalidate_candidate_context(CandidateContextProjection& context) { context.valid = false; }

std::uint64_t candidate_context_copy_bytes(const CandidateContextProjection& context) {
  // Example: 3 rows and 2 symbols give 8 x 3 x 6 = 144 bytes.
  return 8U * static_cast<std::uint64_t>(context.candidate_ids.size()) * (context.symbol_count + 4U);
}

std::expected<void, domain::Error> check_candidate_context_live(const CandidateContextProjection& context) {
  if (!context.valid) return std::unexpected(domain::runtime_error(kCandidateContextEphemeral));
  return {};
}

std::expected<double, domain::Error> candidate_position_qty(const CandidateContextProjection& context,
                                                            std::int64_t candidate_id, std::uint64_t symbol_id) {
  auto live = check_candidate_context_live(context);
  if (!live) return std::unexpected(std::move(live.error()));
  std::size_t row = 0;
  while (row < context.candidate_ids.size() && context.candidate_ids[row] != candidate_id) ++row;
  // An unknown id is reported before the symbol is checked.
  if (row == context.candidate_ids.size()) return std::unexpected(domain::value_error(kCandidateNotActive));
  if (symbol_id >= context.symbol_count) return std::unexpected(domain::value_error(kSymbolOutsideMarket));
  // Example: symbol_count 3, row 1, symbol 2 reads index 5.
  return context.positions_flat[row * context.symbol_count + static_cast<std::size_t>(symbol_id)];
}

std::expected<std::vector<NumericRunPayload>, domain::Error> take_candidate_payloads(CandidateBatchOutput& output) {
  // The reset after the move is needed: a moved-from optional still holds a (now empty) vector,
  // and only reset makes a second take fail with kCandidateOutputConsumed.
  if (!output.payloads) return std::unexpected(domain::runtime_error(kCandidateOutputConsumed));
  std::vector<NumericRunPayload> payloads = std::move(*output.payloads);
  output.payloads.reset();
  return payloads;
}

}  // namespace corvane::reactive
