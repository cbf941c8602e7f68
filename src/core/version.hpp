#pragma once

namespace corvane {

// Version strings of the native core, reported by the module's descriptor functions.
// The package version is CMake's project version (see CMakeLists.txt); the API and core ABI versions
// move on their own, so they are kept here.
inline constexpr const char* kModuleVersion = CORVANE_MODULE_VERSION;
inline constexpr const char* kApiVersion = "0.4";
inline constexpr const char* kCoreAbiVersion = "0.5";
// Version of the Python core package this build was made for.
inline constexpr const char* kCorePackageVersion = "1.1.1";

const char* core_abi_version();

}  // namespace corvane
