#pragma once

#include "module/binding/functions.hpp"

// The descriptor and capability functions: version strings, capabilities, the semantic and product
// descriptors, the registry fingerprint and the event contract identifiers.
namespace corvane::py::surface {

extern const binding::FunctionDef kVersion;
extern const binding::FunctionDef kApiVersion;
extern const binding::FunctionDef kCoreAbiVersion;
extern const binding::FunctionDef kCapabilities;
extern const binding::FunctionDef kSemanticDescriptor;
extern const binding::FunctionDef kProductDescriptor;
extern const binding::FunctionDef kContractRegistryFingerprint;
extern const binding::FunctionDef kEventContractIds;

}  // namespace corvane::py::surface
