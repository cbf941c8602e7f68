// Import entry of _corvane_native: multi-phase initialisation whose one execution step adds
// "__version__", the module functions and then the classes, appending each name to __all__.
//
// Registration order is fixed. Entries not yet built appear as commented names at their place; to
// register one, replace its comment with `&face::kName,  // folder/file.cpp` and include the face's header.

#include <initializer_list>

#include "module/batch/prepared_eval_matrix_class.hpp"
#include "module/batch/prepared_eval_runtime_class.hpp"
#include "module/batch/target_wfo_batch_class.hpp"
#include "module/batch/target_wfo_runtime_class.hpp"
#include "module/batch/wfo_matrix_class.hpp"
#include "module/batch/wfo_runtime_class.hpp"
#include "module/batch/wfo_signal_batch_class.hpp"
#include "module/binding/binding.hpp"
#include "module/market/prepared_market.hpp"
#include "module/market/strategy_program.hpp"
#include "module/market/template_class.hpp"
#include "module/output/typed_outputs.hpp"
#include "module/reactive/buffer_classes.hpp"
#include "module/reactive/candidate_classes.hpp"
#include "module/reactive/run_output.hpp"
#include "module/reactive/runner_classes.hpp"
#include "module/request/execution_request.hpp"
#include "module/request/execution_runner.hpp"
#include "module/request/intrabar_request.hpp"
#include "module/request/package_scenario_batch.hpp"
#include "module/request/shared_portfolio_request.hpp"
#include "module/request/target_request.hpp"
#include "module/session/batched_score_result.hpp"
#include "module/session/full_reactive_session.hpp"
#include "module/session/full_step_result.hpp"
#include "module/session/reactive_session.hpp"
#include "module/surface/descriptors.hpp"
#include "module/surface/fill_replay_function.hpp"
#include "module/surface/package_preflight.hpp"
#include "module/surface/portfolio_preflight.hpp"
#include "module/surface/quantize_functions.hpp"
#include "version.hpp"

namespace corvane::py {

namespace {

// Module functions, in registration order. Each commented name marks the place of a function not yet built.
const std::initializer_list<const binding::FunctionDef*> kFunctions = {
    &surface::kVersion,                            // surface/descriptors.cpp
    &surface::kApiVersion,                         // surface/descriptors.cpp
    &surface::kCoreAbiVersion,                     // surface/descriptors.cpp
    &surface::kCapabilities,                       // surface/descriptors.cpp
    &surface::kSemanticDescriptor,                 // surface/descriptors.cpp
    &surface::kProductDescriptor,                  // surface/descriptors.cpp
    &surface::kRunFillReplayV2Native,              // surface/fill_replay_function.cpp
    &surface::kNativePortfolioTargetPreflight,     // surface/portfolio_preflight.cpp
    &surface::kNativePackageTransactionPreflight,  // surface/package_preflight.cpp
    &surface::kQuantizePriceV1,                    // surface/quantize_functions.cpp
    &surface::kQuantizeQuantityV1,                 // surface/quantize_functions.cpp
    &surface::kQuantizeOrderValueV1,               // surface/quantize_functions.cpp
    &surface::kContractRegistryFingerprint,        // surface/descriptors.cpp
    &surface::kEventContractIds,                   // surface/descriptors.cpp
};

// Classes, in registration order. Each commented name marks the place of a class not yet built.
const std::initializer_list<const binding::ClassDef*> kClasses = {
    &market::kPreparedMarketCore,                       // market/prepared_market.cpp
    &session::kBatchedScoreResultCore,                  // session/batched_score_result.cpp
    &session::kReactiveSessionCore,                     // session/reactive_session.cpp
    &session::kFullStepResultCore,                      // session/full_step_result.cpp
    &market::kFullPreparedMarketCore,                   // market/prepared_market.cpp
    &output::kNativeScoreOutputV1,                      // output/typed_outputs.cpp
    &output::kNativeCompactOutputV1,                    // output/typed_outputs.cpp
    &output::kNativeAuditOutputV1,                      // output/typed_outputs.cpp
    &request::kNativeIntrabarRequestCore,               // request/intrabar_request.cpp
    &batch::kNativePreparedEvaluationBindingCore,       // batch/prepared_eval_runtime_class.cpp
    &batch::kNativePreparedEvaluationRuntimeCore,       // batch/prepared_eval_runtime_class.cpp
    &batch::kNativePreparedEvaluationMatrixCore,        // batch/prepared_eval_matrix_class.cpp
    &market::kNativeExecutionTemplateCore,              // market/template_class.cpp
    &request::kNativeExecutionRequestCore,              // request/execution_request.cpp
    &request::kNativePackageScenarioBatchCore,          // request/package_scenario_batch.cpp
    &request::kNativeTargetExecutionRequestCore,        // request/target_request.cpp
    &request::kNativeSharedPortfolioTargetRequestCore,  // request/shared_portfolio_request.cpp
    &request::kNativeExecutionRunnerCore,               // request/execution_runner.cpp
    &batch::kNativeWfoMetricMatrixV2,                   // batch/wfo_matrix_class.cpp
    &batch::kNativeWfoPreparedSignalBatchV2,            // batch/wfo_signal_batch_class.cpp
    &batch::kNativeWfoRuntimeV2,                        // batch/wfo_runtime_class.cpp
    &batch::kNativeWfoPreparedTargetBatchV1,            // batch/target_wfo_batch_class.cpp
    &batch::kNativeTargetWfoRuntimeV2,                  // batch/target_wfo_runtime_class.cpp
    &market::kNativeStrategyProgramCore,                // market/strategy_program.cpp
    &session::kFullReactiveSessionCore,                 // session/full_reactive_session.cpp
    &reactive::kReactiveContextBufferV1,                // reactive/context_buffer_class.cpp
    &reactive::kReactiveCommandBufferV2,                // reactive/command_buffer_class.cpp
    &reactive::kReactiveCancellationTokenV1,            // reactive/numeric_runner_class.cpp
    &reactive::kReactiveNumericRunOutputV1,             // reactive/run_output.cpp
    &reactive::kReactiveNumericRunnerCore,              // reactive/numeric_runner_class.cpp
    &reactive::kReactiveCandidateBatchContextV1,        // reactive/candidate_context.cpp
    &reactive::kReactiveCandidateCommandBatchV1,        // reactive/candidate_command_batch.cpp
    &reactive::kReactiveCandidateBatchRunOutputV1,      // reactive/candidate_output.cpp
    &reactive::kReactiveCandidateBatchRunnerCore,       // reactive/candidate_runner_class.cpp
};

// Appends `name` to __all__ (creating the list when missing) and sets the attribute. Steals `value`.
int add_name(PyObject* module, PyObject* name, PyObject* value) {
  // A null value comes from a failed creation whose error is already set, so returning -1 passes
  // that error on.
  if (value == nullptr) return -1;
  // A new reference, released once the name has been appended.
  PyObject* all = PyObject_GetAttr(module, binding::interned().all);
  if (all == nullptr) {
    // Only a missing attribute leads to creating __all__; any other lookup error stops
    // registration.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return -1;
    }
    PyErr_Clear();
    all = PyList_New(0);
    // The new list is stored on the module before anything is appended, so later calls find and
    // extend the same list.
    if (all == nullptr || PyObject_SetAttr(module, binding::interned().all, all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  } else if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ is not a list");
    Py_DECREF(all);
    Py_DECREF(value);
    return -1;
  }
  // The attribute is set only if the append succeeds, and the append's error is returned
  // otherwise.
  const int appended = PyList_Append(all, name);
  Py_DECREF(all);
  const int set = appended < 0 ? -1 : PyObject_SetAttr(module, name, value);
  // `value` is released on every path, which lets callers hand over a fresh reference.
  Py_DECREF(value);
  return set;
}

// The attribute name comes from the function's own __name__, so the registered name matches what
// the function reports.
int add_function(PyObject* module, const binding::FunctionDef& def) {
  PyObject* function = binding::new_function(def, module);
  if (function == nullptr) return -1;
  PyObject* name = PyObject_GetAttr(function, binding::interned().name);
  // A null name already carries the lookup error; a name that is not a str gets a TypeError set
  // here.
  if (name == nullptr || !PyUnicode_Check(name)) {
    if (name != nullptr) PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
    Py_XDECREF(name);
    Py_DECREF(function);
    return -1;
  }
  // add_name consumes the function reference but not the name, so the name is released here.
  const int added = add_name(module, name, function);
  Py_DECREF(name);
  return added;
}

int add_class(PyObject* module, const binding::ClassDef& def) {
  // A failed type build is re-raised as a RuntimeError naming the class, with the original
  // exception attached as its __cause__.
  PyTypeObject* type = binding::type_object(def);
  if (type == nullptr) {
    // Taking the raised exception clears the error indicator, so PyErr_Format can set the new
    // error. PyException_SetCause then takes over the `cause` reference.
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", def.spec.name);
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, cause);
    PyErr_SetRaisedException(error);
    return -1;
  }
  // The registered name comes from the type spec.
  PyObject* name = PyUnicode_FromString(def.spec.name);
  if (name == nullptr) return -1;
  // add_name steals a reference, so a new one is made and the module ends up holding the type.
  const int added = add_name(module, name, Py_NewRef(reinterpret_cast<PyObject*>(type)));
  Py_DECREF(name);
  return added;
}

// Runs as the module's execution slot. It adds __version__, then each function, then each class in
// list order, and stops at the first failure. Names added before a failure stay on the module. A
// null result becomes -1 and None becomes 0, as the slot expects.
int exec_module(PyObject* module) {
  PyObject* result = binding::entry([module]() -> PyObject* {
    // The execution slot receives whatever object the create step produced, and only module
    // objects are accepted.
    if (!PyModule_Check(module)) return binding::raise_not_instance(module, "PyModule");
    // An interned name, since it is used as an attribute key.
    PyObject* version_name = PyUnicode_InternFromString("__version__");
    if (version_name == nullptr) return nullptr;
    const int added = add_name(module, version_name, PyUnicode_FromString(kModuleVersion));
    Py_DECREF(version_name);
    if (added < 0) return nullptr;
    for (const binding::FunctionDef* function : kFunctions) {
      if (add_function(module, *function) < 0) return nullptr;
    }
    for (const binding::ClassDef* cls : kClasses) {
      if (add_class(module, *cls) < 0) return nullptr;
    }
    // None only marks success and is released by the caller below.
    return Py_NewRef(Py_None);
  });
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

// There is no create slot, so the default module object is created before exec_module runs on it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The per-module state size is 0 and there is no method table, because every function is added by
// exec_module instead.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_corvane_native", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace corvane::py

// The init function's name must match the module name "_corvane_native". PyModuleDef_Init returns
// the definition for multi-phase initialisation, and the import system then creates the module and
// runs exec_module.
PyMODINIT_FUNC PyInit__corvane_native() { return PyModuleDef_Init(&corvane::py::module_def); }
