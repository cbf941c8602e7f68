#pragma once

namespace corvane {

// Version strings of the native core, reported by the module's descriptor functions.
inline constexpr const char* kModuleVersion = "0.4.2";
inline constexpr const char* kApiVersion = "0.4";
inline constexpr const char* kCoreAbiVersion = "0.5";
// Version of the Python core package this build was made for.
inline constexpr const char* kCorePackageVersion = "1.1.1";

const char* core_abi_version();

}  // namespace corvane
