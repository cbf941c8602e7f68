#include "batch/fold.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

namespace corvane::batch {

bool fold_is_causal(const WfoFold& fold, std::uint64_t bars) {
  return fold.warmup_start <= fold.train_start && fold.train_start < fold.train_end &&
         fold.train_end <= fold.test_start && fold.test_start < fold.test_end && fold.test_end <= bars;
}

std::size_t first_repeated_fold_id(std::span<const WfoFold> folds) {
  // The ids seen so far, inserted in plan order into an open-addressed table at most half full. Ids
  // are 32-bit, so a 64-bit slot of all ones is free.
  constexpr std::uint64_t kFree = std::numeric_limits<std::uint64_t>::max();
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * folds.size()));
  const int shift = 64 - std::countr_zero(capacity);
  std::vector<std::uint64_t> seen(capacity, kFree);
  for (std::size_t f = 0; f < folds.size(); ++f) {
    const std::uint64_t id = folds[f].fold_id;
    std::size_t slot = static_cast<std::size_t>((id * 0x9e3779b97f4a7c15ULL) >> shift);
    while (seen[slot] != kFree) {
      if (seen[slot] == id) return f;
      slot = (slot + 1) & (capacity - 1);
    }
    seen[slot] = id;
  }
  return folds.size();
}

}  // namespace corvane::batch
