#pragma once

// NativePreparedEvaluationMatrixCore: the read-only, column-oriented view of one prepared-evaluation
// batch. Columns are gathered from the native rows on every call; nothing is cached.

#include "batch/prepared_eval_matrix.hpp"
#include "binding/binding.hpp"

namespace corvane::batch {

struct PreparedMatrixObject {
  PreparedEvaluationMatrix matrix;
};

extern const binding::ClassDef kNativePreparedEvaluationMatrixCore;

// Wraps a finished matrix into a new Python object.
PyObject* new_prepared_matrix_object(PreparedEvaluationMatrix matrix);

}  // namespace corvane::batch
