#pragma once

// NativeWfoMetricMatrixV2: the read-only Python view of a finished walk-forward metric matrix, shared by
// both walk-forward runtimes, and the dictionary values their diagnostics reuse.

#include <cstdint>
#include <optional>
#include <vector>

#include "batch/wfo_metric_matrix.hpp"
#include "binding/binding.hpp"

namespace corvane::batch {

extern const binding::ClassDef kNativeWfoMetricMatrixV2;

// Moves a finished matrix into a new Python object; on failure the matrix is dropped and nullptr
// returned with the Python error set.
PyObject* new_native_wfo_metric_matrix_v2_object(WfoMetricMatrix matrix);

// A list of ints, one per worker ("worker_tasks" of the matrix and of the runtimes' diagnostics).
PyObject* worker_tasks_value(const std::vector<std::uint64_t>& counts);

// None for an absent budget, else the budget as an int ("max_workers" and the other optional budgets).
template <class T>
PyObject* optional_budget_value(const std::optional<T>& budget) {
  if (!budget.has_value()) Py_RETURN_NONE;
  return binding::to_python(static_cast<std::uint64_t>(*budget));
}

}  // namespace corvane::batch
