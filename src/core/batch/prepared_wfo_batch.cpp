/*
 * Validates the candidate side of a walk-forward batch, moves it into shared immutable vectors and
 * stamps it with an intent fingerprint. Each prepare function checks dimensions, size, values and
 * id uniqueness before it builds anything, so a returned batch already satisfies the shape its
 * fingerprint and consumers rely on. The signal path also derives one activity cost per (fold
 * slice, candidate) row. Each fingerprint function absorbs the scalar fields first and then the
 * vectors in storage order, so reordering ids or values changes the fingerprint.
 */
#include "batch/prepared_wfo_batch.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "domain/numeric.hpp"

namespace corvane::batch {

namespace {

// Signals at or below this magnitude count as no activity.
constexpr double kActivityEpsilon = 2.220446049250313e-16;

using domain::all_finite;

// Reports false when the product wraps; the caller must not use out in that case. For example,
// 2^32 * 2^32 does not fit in 64 bits and fails.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// insert(...).second is false on a repeat and all_of stops there, so {7, 3, 7} fails at the third
// id; an empty list counts as unique.
bool ids_unique(const std::vector<std::uint64_t>& candidate_ids) {
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(candidate_ids.size());
  return std::ranges::all_of(candidate_ids, [&](std::uint64_t id) { return seen.insert(id).second; });
}

}  // namespace

// Dereferences candidate_ids and signals unconditionally, so both must be set, as the prepare
// functions guarantee. The presence byte separates a batch without parameters from one that has
// them.
Fingerprint256 prepared_signal_batch_fingerprint(const PreparedWfoSignalBatch& batch) {
  BatchFingerprintHasher hasher = new_batch_fingerprint_hasher(kPreparedSignalFingerprintTag);
  batch_absorb_u64(hasher, batch.rows);
  batch_absorb_u64(hasher, batch.bars);
  batch_absorb_u64(hasher, batch.fold_count);
  batch_absorb_u8(hasher, batch.per_fold ? 1 : 0);
  for (const std::uint64_t id : *batch.candidate_ids) batch_absorb_u64(hasher, id);
  for (const double value : *batch.signals) batch_absorb_f64(hasher, value);
  batch_absorb_u8(hasher, batch.parameters ? 1 : 0);
  if (batch.parameters) {
    for (const double value : *batch.parameters) batch_absorb_f64(hasher, value);
  }
  return batch_fingerprint_finish(hasher);
}

std::expected<PreparedWfoSignalBatch, domain::Error> prepare_wfo_signal_batch(
    std::vector<std::uint64_t> candidate_ids, std::vector<double> signals, std::uint64_t bars, std::uint64_t fold_count,
    bool per_fold, std::optional<std::vector<double>> parameters) {
  const std::uint64_t rows = candidate_ids.size();
  if (fold_count == 0 || bars == 0 || rows == 0) {
    return std::unexpected(domain::value_error(kPreparedSignalDimensionsZero));
  }
  // A per-fold batch stores one slice per fold, otherwise one slice shared by all folds: 3
  // candidates, 100 bars and 4 folds give 1200 values per-fold, or 300 otherwise.
  const std::uint64_t slices = per_fold ? fold_count : 1;
  std::uint64_t row_values = 0;
  std::uint64_t total = 0;
  // Both products are checked so a wrapped total can never happen to equal signals.size() and pass
  // the shape check.
  if (!checked_mul(rows, bars, row_values) || !checked_mul(row_values, slices, total)) {
    return std::unexpected(domain::value_error(kPreparedSignalSizeOverflow));
  }
  if (signals.size() != total || !all_finite(signals)) {
    return std::unexpected(domain::value_error(kPreparedSignalInvalid));
  }
  if (!ids_unique(candidate_ids)) return std::unexpected(domain::value_error(kPreparedCandidateIdsNotUnique));
  // The quotient alone would accept leftovers (9 values for 2 rows gives 9 / 4 = 2), so the
  // remainder check is also needed.
  if (parameters.has_value() && (parameters->size() / kWfoParameterWidth != rows ||
                                 parameters->size() % kWfoParameterWidth != 0 || !all_finite(*parameters))) {
    return std::unexpected(domain::value_error(kPreparedParametersInvalid));
  }
  std::vector<std::uint64_t> costs;
  costs.reserve(slices * rows);
  // One cost per (slice, candidate) row in the same order as signals, with row * bars as that
  // row's first value. For bars 5 and a row [0, 0.5, 0, -1, 1e-20], active is 2 and the cost is 3;
  // a silent row still costs 1.
  for (std::uint64_t row = 0; row < slices * rows; ++row) {
    std::uint64_t active = 0;
    for (std::uint64_t b = 0; b < bars; ++b) {
      if (std::fabs(signals[row * bars + b]) > kActivityEpsilon) ++active;
    }
    costs.push_back(domain::saturating_add(active, 1));
  }
  const std::uint64_t parameter_values = parameters.has_value() ? parameters->size() : 0;
  // Eight bytes for each id, each signal and each parameter value held by the batch.
  const std::uint64_t ingest_bytes = 8 * (rows + signals.size() + parameter_values);
  PreparedWfoSignalBatch batch{
      std::make_shared<const std::vector<std::uint64_t>>(std::move(candidate_ids)),
      std::make_shared<const std::vector<double>>(std::move(signals)),
      std::make_shared<const std::vector<std::uint64_t>>(std::move(costs)),
      parameters.has_value() ? std::make_shared<const std::vector<double>>(std::move(*parameters)) : nullptr,
      rows,
      bars,
      fold_count,
      Fingerprint256{},
      ingest_bytes,
      per_fold};
  // The fingerprint is left zero while the batch is built, because the fingerprint function reads
  // the batch's own stored vectors.
  batch.intent_fingerprint = prepared_signal_batch_fingerprint(batch);
  return batch;
}

Fingerprint256 prepared_target_batch_fingerprint(const PreparedWfoTargetBatch& batch) {
  BatchFingerprintHasher hasher = new_batch_fingerprint_hasher(kPreparedTargetFingerprintTag);
  batch_absorb_u64(hasher, batch.rows);
  batch_absorb_u64(hasher, batch.bars);
  batch_absorb_u64(hasher, batch.symbols);
  batch_absorb_u64(hasher, batch.fold_count);
  batch_absorb_u8(hasher, batch.per_fold ? 1 : 0);
  for (const std::uint64_t id : *batch.candidate_ids) batch_absorb_u64(hasher, id);
  for (const double value : *batch.targets) batch_absorb_f64(hasher, value);
  return batch_fingerprint_finish(hasher);
}

std::expected<PreparedWfoTargetBatch, domain::Error> prepare_wfo_target_batch(std::vector<std::uint64_t> candidate_ids,
                                                                              std::vector<double> targets,
                                                                              std::uint64_t bars, std::uint64_t symbols,
                                                                              std::uint64_t fold_count, bool per_fold) {
  const std::uint64_t rows = candidate_ids.size();
  if (fold_count == 0 || symbols == 0 || bars == 0 || rows == 0) {
    return std::unexpected(domain::value_error(kPreparedTargetDimensionsZero));
  }
  const std::uint64_t slices = per_fold ? fold_count : 1;
  std::uint64_t blocks = 0;
  std::uint64_t block_values = 0;
  std::uint64_t total = 0;
  // For example, 2 folds per-fold with 3 candidates gives 6 blocks; 10 bars times 4 symbols gives
  // 40 values per block, 240 in total.
  if (!checked_mul(slices, rows, blocks) || !checked_mul(bars, symbols, block_values) ||
      !checked_mul(blocks, block_values, total)) {
    return std::unexpected(domain::value_error(kPreparedTargetSizeOverflow));
  }
  if (targets.size() != total || !all_finite(targets)) {
    return std::unexpected(domain::value_error(kPreparedTargetInvalid));
  }
  if (!ids_unique(candidate_ids)) return std::unexpected(domain::value_error(kPreparedTargetIdsNotUnique));
  // Target batches carry no parameters, so only ids and targets are counted.
  const std::uint64_t ingest_bytes = 8 * (rows + targets.size());
  PreparedWfoTargetBatch batch{std::make_shared<const std::vector<std::uint64_t>>(std::move(candidate_ids)),
                               std::make_shared<const std::vector<double>>(std::move(targets)),
                               rows,
                               bars,
                               symbols,
                               fold_count,
                               Fingerprint256{},
                               ingest_bytes,
                               per_fold};
  batch.intent_fingerprint = prepared_target_batch_fingerprint(batch);
  return batch;
}

}  // namespace corvane::batch
