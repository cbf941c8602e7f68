#pragma once

// Arguments both walk-forward runtimes take alike: the folds array, the candidate ids and the budgets.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "batch/fold.hpp"
#include "batch/wfo_plan.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::batch {

// The folds of a (fold_count, 6) uint32 array: the shape is checked first (ValueError `shape_message`),
// then the layout (TypeError), and the values are read by their logical index, so a Fortran-ordered
// array gives the folds of its row-major copy. Empty with the Python error set.
std::optional<std::vector<corvane::batch::WfoFold>> read_folds_argument(binding::ArrayRef<std::uint32_t>& folds,
                                                                        std::string_view shape_message);

// A copy of a one-dimensional id array in logical order, after its layout step; empty with the
// TypeError set when the layout is refused.
std::optional<std::vector<std::uint64_t>> copy_candidate_ids(binding::ArrayRef<std::uint64_t>& candidate_ids);

// The length of `array` along `axis`, as the plans count.
inline std::uint64_t dim_of(const binding::ArrayRef<double>& array, int axis) {
  return static_cast<std::uint64_t>(array.dim(axis));
}

// What an audit call names: the selected candidates and the intent fingerprint it expects.
struct AuditSelection {
  std::vector<std::uint64_t> ids;
  corvane::batch::Fingerprint256 expected_intent_fingerprint;
};

// The selected ids copied out after their layout step and the expected fingerprint parsed; empty
// with the error set.
std::optional<AuditSelection> read_audit_selection(binding::ArrayRef<std::uint64_t>& selected,
                                                   std::string_view fingerprint);

// The twelve budget parameters, in constructor order, filling the `WfoBudgets` reached through
// `Budgets` (a member pointer of the entry's argument struct): workers=1, max_metric_rows=1000000,
// max_error_rows=64, then the nine budgets whose default is None.
template <auto Budgets>
auto wfo_budget_parameters() {
  using Args = binding::detail::ArgsOf<Budgets>;
  return binding::group<Args>({
      binding::arg<Budgets, &corvane::batch::WfoBudgets::workers>("workers", 1),
      binding::arg<Budgets, &corvane::batch::WfoBudgets::max_metric_rows>("max_metric_rows", 1000000),
      binding::arg<Budgets, &corvane::batch::WfoBudgets::max_error_rows>("max_error_rows", 64),
      binding::arg<Budgets, &corvane::batch::WfoBudgets::max_bars>("max_bars", binding::none),
      binding::arg<Budgets, &corvane::batch::WfoBudgets::max_wall_time_ms>("max_wall_time_ms", binding::none),
      binding::arg<Budgets, &corvane::batch::WfoBudgets::max_commands>("max_commands", binding::none),
      binding::arg<Budgets, &corvane::batch::WfoBudgets::max_orders>("max_orders", binding::none),
      binding::arg<Budgets, &corvane::batch::WfoBudgets::max_active_orders>("max_active_orders", binding::none),
      binding::arg<Budgets, &corvane::batch::WfoBudgets::max_fills>("max_fills", binding::none),
      binding::arg<Budgets, &corvane::batch::WfoBudgets::max_audit_rows>("max_audit_rows", binding::none),
      binding::arg<Budgets, &corvane::batch::WfoBudgets::max_native_memory_bytes>("max_native_memory_bytes",
                                                                                  binding::none),
      binding::arg<Budgets, &corvane::batch::WfoBudgets::max_workers>("max_workers", binding::none),
  });
}

}  // namespace corvane::py::batch
