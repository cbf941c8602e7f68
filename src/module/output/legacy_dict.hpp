#pragma once

// The legacy result dictionary of `execute()`: the cold, copying path.

#include "execution/runner.hpp"
#include "module/binding/binding.hpp"
#include "module/output/records.hpp"

namespace corvane::py::output {

// The historical dictionary of a finished run: totals, header, metrics and workload audit, then the
// account paths (compact and audit) and the fill and event columns (audit) as Python lists. Consumes
// the result; called with the interpreter lock held.
PyObject* execute_result_dict(execution::ExecutionRunResult result);

// The columns of a flattened run as Python lists in place of arrays, for the cold dictionaries of every
// route. A list that cannot be made is an internal failure.
AccountPathArrays legacy_paths(const engine::FlatRunOutput& flat);
FillEventArrays legacy_columns(const engine::FlatRunOutput& flat);

}  // namespace corvane::py::output
