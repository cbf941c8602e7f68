#pragma once

// The walk-forward fold record shared by every batch route, with its causality rule.

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::batch {

// Six bar indices of a template window, 0 being its first bar. Only [test_start, test_end) is
// executed; the warm-up and training bounds are checked and reported.
struct WfoFold {
  std::uint32_t fold_id;
  std::uint32_t warmup_start;
  std::uint32_t train_start;
  std::uint32_t train_end;
  std::uint32_t test_start;
  std::uint32_t test_end;
};

inline constexpr const char* kFoldNotCausal = "fold plan is not causal or exceeds the prepared market tape";

// warmup_start <= train_start < train_end <= test_start < test_end <= bars; fold_id is not checked.
bool fold_is_causal(const WfoFold& fold, std::uint64_t bars);

// The position of the first fold whose fold_id equals an earlier fold's, or folds.size() when every
// id is unique. One hash-set insertion per fold, so that a plan of a million folds is checked in a few
// hundredths of a second.
std::size_t first_repeated_fold_id(std::span<const WfoFold> folds);

}  // namespace corvane::batch
