/*
 * Builds and fingerprints the immutable target walk-forward plan. build_target_wfo_plan checks its
 * inputs in a fixed order and returns the first failure as an error. It then derives one windowed
 * execution template per fold over the fold's test range and moves every vector into shared const
 * storage. Hashing the assembled plan into its fingerprint is its last step. The three accessors
 * read bars, symbols and tape bytes from the parent template, the same values the builder checked.
 */
#include "batch/target_wfo_plan.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "domain/numeric.hpp"
#include "engine/market_tape.hpp"

namespace corvane::batch {

namespace {

// An empty vector passes, so the sizes rest on the shape check that runs beside this one.
bool constraints_usable(const std::vector<double>& values) {
  return std::ranges::all_of(values, [](double value) { return domain::finite_non_negative(value); });
}

// Takes the vector by move into shared const storage, so copying a plan copies pointers rather
// than data.
template <class T>
std::shared_ptr<const std::vector<T>> share(std::vector<T> values) {
  return std::make_shared<const std::vector<T>>(std::move(values));
}

}  // namespace

std::uint64_t target_wfo_plan_bars(const TargetWfoPlan& plan) {
  return execution::window_bar_count(plan.execution_template->window);
}

std::uint64_t target_wfo_plan_symbols(const TargetWfoPlan& plan) {
  return plan.execution_template->window.market->n_symbols;
}

std::uint64_t target_wfo_market_bytes(const TargetWfoPlan& plan) {
  return engine::market_tape_bytes(*plan.execution_template->window.market);
}

// Absorbs the parent fingerprint, the codes, the admission byte, the budgets, the folds, both
// masks and the four constraint vectors, in that order. Neither the fingerprint field nor the fold
// templates are absorbed, so the result does not depend on the placeholder the builder leaves in
// that field.
Fingerprint256 target_wfo_plan_fingerprint(const TargetWfoPlan& plan) {
  BatchFingerprintHasher hasher = new_batch_fingerprint_hasher(kTargetWfoPlanFingerprintTag);
  batch_absorb_digest(hasher, plan.execution_template->fingerprint);
  batch_absorb_u8(hasher, static_cast<std::uint8_t>(plan.target_kind));
  batch_absorb_u8(hasher, plan.timing);
  batch_absorb_u8(hasher, static_cast<std::uint8_t>(plan.invalid_target_policy));
  // The policy enum is narrowed to a byte only when present; absence is passed on as an empty
  // optional.
  std::optional<std::uint8_t> admission;
  if (plan.admission_policy.has_value()) admission = static_cast<std::uint8_t>(*plan.admission_policy);
  batch_absorb_optional_u8(hasher, admission);
  batch_absorb_wfo_budgets(hasher, plan.budgets);
  batch_absorb_wfo_folds(hasher, *plan.folds);
  batch_absorb_byte_sequence(hasher, *plan.tradable);
  batch_absorb_byte_sequence(hasher, *plan.stale);
  // The four constraint vectors go in this fixed order; reordering the list would change every
  // plan's fingerprint.
  for (const auto& values : {plan.qty_step, plan.min_qty, plan.min_notional, plan.equity_fraction}) {
    batch_absorb_f64_sequence(hasher, *values);
  }
  return batch_fingerprint_finish(hasher);
}

std::expected<TargetWfoPlan, domain::Error> build_target_wfo_plan(TargetWfoPlanInputs inputs) {
  if (auto valid = check_wfo_budget_values(inputs.budgets); !valid) return std::unexpected(std::move(valid.error()));
  // Only one timing code and reject_run are accepted; the plan stores these constants rather than
  // the input values.
  if (inputs.timing != static_cast<std::uint8_t>(execution::TargetTiming::close_target_v2_same_close)) {
    return std::unexpected(domain::value_error(kTargetWfoTimingUncertified));
  }
  if (inputs.invalid_target_policy != execution::InvalidTargetPolicy::reject_run) {
    return std::unexpected(domain::value_error(kTargetWfoPolicyUncertified));
  }
  if (inputs.folds.empty()) return std::unexpected(domain::value_error(kTargetWfoPlanNeedsFold));
  const execution::ExecutionTemplate& parent = *inputs.execution_template;
  const std::uint64_t bars = execution::window_bar_count(parent.window);
  const std::uint64_t symbols = parent.window.market->n_symbols;
  if (auto within = check_wfo_market_budgets(inputs.budgets, bars, engine::market_tape_bytes(*parent.window.market));
      !within) {
    return std::unexpected(std::move(within.error()));
  }
  // With no policy, symbols must be exactly 1, so a market of zero symbols is refused here as
  // well.
  if (!inputs.admission_policy.has_value() && symbols != 1) {
    return std::unexpected(domain::value_error(kTargetWfoNeedsAdmission));
  }
  std::uint64_t cells = 0;
  // The product is the required length of each mask, bar-major: 1000 bars and 4 symbols need 4000
  // bytes in both tradable and stale.
  if (__builtin_mul_overflow(bars, symbols, &cells)) {
    return std::unexpected(domain::value_error(kTargetWfoDimensionsOverflow));
  }
  const bool shapes_match = inputs.tradable.size() == cells && inputs.stale.size() == cells &&
                            inputs.qty_step.size() == symbols && inputs.min_qty.size() == symbols &&
                            inputs.min_notional.size() == symbols && inputs.equity_fraction.size() == symbols;
  if (!shapes_match || !constraints_usable(inputs.qty_step) || !constraints_usable(inputs.min_qty) ||
      !constraints_usable(inputs.min_notional) || !constraints_usable(inputs.equity_fraction)) {
    return std::unexpected(domain::value_error(kTargetWfoConstraintsMismatch));
  }
  std::vector<std::shared_ptr<const execution::ExecutionTemplate>> fold_templates;
  fold_templates.reserve(inputs.folds.size());
  // Computed once before the loop; each fold's position is compared with it. The check comes after
  // causality, so an earlier non-causal fold is reported before the repeat.
  const std::size_t repeated = first_repeated_fold_id(inputs.folds);
  for (std::size_t f = 0; f < inputs.folds.size(); ++f) {
    const WfoFold& fold = inputs.folds[f];
    if (!fold_is_causal(fold, bars)) return std::unexpected(domain::value_error(kFoldNotCausal));
    if (f == repeated) return std::unexpected(domain::value_error(kTargetWfoFoldIdsNotUnique));
    // Windows the parent over the fold's test range; a windowing error is returned unchanged.
    auto windowed = execution::window_execution_template(parent, fold.test_start, fold.test_end);
    if (!windowed) return std::unexpected(std::move(windowed.error()));
    fold_templates.push_back(std::make_shared<const execution::ExecutionTemplate>(std::move(*windowed)));
  }
  // Positional initialisation, so the order must follow TargetWfoPlan's fields; the fingerprint
  // starts as a placeholder.
  TargetWfoPlan plan{inputs.budgets,
                     std::move(inputs.execution_template),
                     share(std::move(fold_templates)),
                     share(std::move(inputs.folds)),
                     share(std::move(inputs.tradable)),
                     share(std::move(inputs.stale)),
                     share(std::move(inputs.qty_step)),
                     share(std::move(inputs.min_qty)),
                     share(std::move(inputs.min_notional)),
                     share(std::move(inputs.equity_fraction)),
                     Fingerprint256{},
                     execution::InvalidTargetPolicy::reject_run,
                     inputs.target_kind,
                     inputs.admission_policy,
                     static_cast<std::uint8_t>(execution::TargetTiming::close_target_v2_same_close)};
  // Hashed last, from the moved-in data, so it covers exactly what the plan holds.
  plan.fingerprint = target_wfo_plan_fingerprint(plan);
  return plan;
}

}  // namespace corvane::batch
