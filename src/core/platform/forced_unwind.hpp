#pragma once

// The unwind by which the system ends a thread from inside (pthread_exit; the interpreter uses it to end
// a thread that asks for its lock back while it finalises). It is not an error: a handler that catches
// every exception must let it through untouched, or the thread cannot end and the process aborts.

#include <cxxabi.h>

namespace corvane::platform {

using ForcedUnwind = abi::__forced_unwind;

}  // namespace corvane::platform
