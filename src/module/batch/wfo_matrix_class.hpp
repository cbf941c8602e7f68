#pragma once

// NativeWfoMetricMatrixV2: the read-only Python view of a finished walk-forward metric matrix, shared by
// both walk-forward runtimes.

#include "batch/wfo_metric_matrix.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::batch {

extern const binding::ClassDef kNativeWfoMetricMatrixV2;

// Moves a finished matrix into a new Python object; on failure the matrix is dropped and nullptr
// returned with the Python error set.
PyObject* new_native_wfo_metric_matrix_v2_object(corvane::batch::WfoMetricMatrix matrix);

}  // namespace corvane::py::batch
