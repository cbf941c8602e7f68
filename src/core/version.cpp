/*
 * Hands out the header's core ABI version constant through an ordinary function call.
 */
#include "version.hpp"

namespace corvane {

const char* core_abi_version() { return kCoreAbiVersion; }

}  // namespace corvane
