#pragma once

#include "binding/functions.hpp"

// native_package_transaction_preflight: the preflight and margin reservation of one order package.
namespace corvane::surface {

extern const binding::FunctionDef kNativePackageTransactionPreflight;

}  // namespace corvane::surface
