#pragma once

// The sparse and block run entries of ReactiveNumericRunnerCore: run_sparse, run_sparse_window,
// run_block and run_block_window hand the runner to the core's sparse and block drivers
// (reactive/wake_drivers.hpp in core) through the runner's PythonRunHost.

#include "module/binding/binding.hpp"
#include "module/reactive/runner_classes.hpp"

namespace corvane::py::reactive {

PyObject* run_sparse(RunnerObject& self, RunArguments& args);
PyObject* run_sparse_window(RunnerObject& self, RunArguments& args);
PyObject* run_block(RunnerObject& self, RunArguments& args);
PyObject* run_block_window(RunnerObject& self, RunArguments& args);

}  // namespace corvane::py::reactive
