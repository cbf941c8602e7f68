#include "batch/fold.hpp"

namespace corvane::batch {

bool fold_is_causal(const WfoFold& fold, std::uint64_t bars) {
  return fold.warmup_start <= fold.train_start && fold.train_start < fold.train_end &&
         fold.train_end <= fold.test_start && fold.test_start < fold.test_end && fold.test_end <= bars;
}

}  // namespace corvane::batch
