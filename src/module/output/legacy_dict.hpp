#pragma once

// The legacy result dictionary of `execute()`: the cold, copying path.

#include "binding/binding.hpp"
#include "execution/runner.hpp"

namespace corvane::output {

// The historical dictionary of a finished run: totals, header, metrics and workload audit, then the
// account paths (compact and audit) and the fill and event columns (audit) as Python lists. Consumes
// the result; called with the interpreter lock held.
PyObject* execute_result_dict(execution::ExecutionRunResult result);

}  // namespace corvane::output
