#pragma once

// NativePackageScenarioBatchCore: many alternative package V2 schedules over one template, built from
// one set of package V2 columns cut into scenarios and run in one native pass into score columns.

#include <memory>

#include "execution/scenario_batch.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::request {

// The object's payload: the immutable batch, shared so that every execute() holds it for its native
// pass while other threads read the same object.
struct PackageScenarioBatchObject {
  std::shared_ptr<const execution::PackageScenarioBatch> batch;
};

extern const binding::ClassDef kNativePackageScenarioBatchCore;

// Wraps a batch (consumed) into a new Python object.
PyObject* new_native_package_scenario_batch_core_object(execution::PackageScenarioBatch batch);

}  // namespace corvane::py::request
