#pragma once

#include "module/binding/functions.hpp"

// native_package_transaction_preflight: the preflight and margin reservation of one order package.
namespace corvane::py::surface {

extern const binding::FunctionDef kNativePackageTransactionPreflight;

}  // namespace corvane::py::surface
