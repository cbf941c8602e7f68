#pragma once

// The candidate side of a walk-forward batch: candidate ids with their signal rows and optional
// parameters, validated, copied once into shared immutable storage and fingerprinted, so score and
// audit batches share them with the workers without another copy.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_fingerprint.hpp"
#include "domain/error.hpp"

namespace corvane::batch {

struct PreparedWfoSignalBatch {
  std::shared_ptr<const std::vector<std::uint64_t>> candidate_ids;
  // (fold slice, candidate, bar) in row-major order.
  std::shared_ptr<const std::vector<double>> signals;
  // Per (fold slice, candidate): 1 + bars whose magnitude exceeds 2^-52, saturating.
  std::shared_ptr<const std::vector<std::uint64_t>> activity_costs;
  // Four values per candidate when present.
  std::shared_ptr<const std::vector<double>> parameters;
  std::uint64_t rows;
  std::uint64_t bars;
  std::uint64_t fold_count;
  Fingerprint256 intent_fingerprint;
  std::uint64_t intent_ingest_bytes;
  bool per_fold;
};

inline constexpr std::string_view kPreparedSignalFingerprintTag = "corvane-prepared-wfo-signal-v2";
inline constexpr std::size_t kWfoParameterWidth = 4;

inline constexpr const char* kPreparedSignalDimensionsZero = "prepared WFO signal batch dimensions must be non-zero";
inline constexpr const char* kPreparedSignalSizeOverflow = "prepared WFO signal matrix size overflow";
inline constexpr const char* kPreparedSignalInvalid =
    "prepared WFO signal matrix has an invalid shape or non-finite value";
inline constexpr const char* kPreparedCandidateIdsNotUnique = "prepared WFO candidate IDs must be unique";
inline constexpr const char* kPreparedParametersInvalid =
    "prepared WFO parameter matrix must have shape (candidates, 4) and be finite";

// Takes over the copied vectors; checks dimensions, size, values, id uniqueness and parameters in
// that order.
std::expected<PreparedWfoSignalBatch, domain::Error> prepare_wfo_signal_batch(
    std::vector<std::uint64_t> candidate_ids, std::vector<double> signals, std::uint64_t bars, std::uint64_t fold_count,
    bool per_fold, std::optional<std::vector<double>> parameters);

// The intent fingerprint over the batch's dimensions, ids, signals and parameters.
Fingerprint256 prepared_signal_batch_fingerprint(const PreparedWfoSignalBatch& batch);

// The candidate side of a target walk-forward batch: one target block (bars x symbols) per candidate,
// or per (fold, candidate) when per_fold.
struct PreparedWfoTargetBatch {
  std::shared_ptr<const std::vector<std::uint64_t>> candidate_ids;
  // (fold slice, candidate, bar, symbol) in row-major order.
  std::shared_ptr<const std::vector<double>> targets;
  std::uint64_t rows;
  std::uint64_t bars;
  std::uint64_t symbols;
  std::uint64_t fold_count;
  Fingerprint256 intent_fingerprint;
  std::uint64_t intent_ingest_bytes;
  bool per_fold;
};

inline constexpr std::string_view kPreparedTargetFingerprintTag = "corvane-prepared-wfo-target-v1";

inline constexpr const char* kPreparedTargetDimensionsZero = "prepared WFO target batch dimensions must be non-zero";
inline constexpr const char* kPreparedTargetSizeOverflow = "prepared WFO target matrix size overflow";
inline constexpr const char* kPreparedTargetInvalid =
    "prepared WFO target matrix has an invalid shape or non-finite value";
inline constexpr const char* kPreparedTargetIdsNotUnique = "prepared WFO target candidate IDs must be unique";

// Takes over the copied vectors; checks dimensions, size, values and id uniqueness in that order.
std::expected<PreparedWfoTargetBatch, domain::Error> prepare_wfo_target_batch(std::vector<std::uint64_t> candidate_ids,
                                                                              std::vector<double> targets,
                                                                              std::uint64_t bars, std::uint64_t symbols,
                                                                              std::uint64_t fold_count, bool per_fold);

// The intent fingerprint over the batch's dimensions, ids and targets.
Fingerprint256 prepared_target_batch_fingerprint(const PreparedWfoTargetBatch& batch);

}  // namespace corvane::batch
