#pragma once

// NativePreparedEvaluationMatrixCore: the read-only, column-oriented view of one prepared-evaluation
// batch. Columns are gathered from the native rows on every call; nothing is cached.

#include "batch/prepared_eval_matrix.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::batch {

struct PreparedMatrixObject {
  corvane::batch::PreparedEvaluationMatrix matrix;
};

extern const binding::ClassDef kNativePreparedEvaluationMatrixCore;

// Wraps a finished matrix into a new Python object.
PyObject* new_prepared_matrix_object(corvane::batch::PreparedEvaluationMatrix matrix);

}  // namespace corvane::py::batch
