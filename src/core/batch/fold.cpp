#include "batch/fold.hpp"

#include "engine/orders/id_table.hpp"

namespace corvane::batch {

bool fold_is_causal(const WfoFold& fold, std::uint64_t bars) {
  return fold.warmup_start <= fold.train_start && fold.train_start < fold.train_end &&
         fold.train_end <= fold.test_start && fold.test_start < fold.test_end && fold.test_end <= bars;
}

std::size_t first_repeated_fold_id(std::span<const WfoFold> folds) {
  // The ids seen so far, in plan order; the first insertion that finds its id already there is the repeat.
  engine::IdTable<bool> seen;
  for (std::size_t f = 0; f < folds.size(); ++f) {
    if (!seen.try_emplace(folds[f].fold_id).second) return f;
  }
  return folds.size();
}

}  // namespace corvane::batch
