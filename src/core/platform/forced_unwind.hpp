#pragma once

// The unwind by which the system ends a thread from inside (pthread_exit; the interpreter uses it to end
// a thread that asks for its lock back while it finalises). It is not an error: a handler that catches
// every exception must let it through untouched, or the thread cannot end and the process aborts. Such a
// handler catches it first and rethrows it.

#include <cxxabi.h>

#include <exception>
#include <utility>

// The forced unwind carries no exception object, so the handler that names it binds its reference to
// nothing, which UndefinedBehaviorSanitizer would report: it is off in the functions holding one (the
// finer no_sanitize("null") is not honoured on function templates).
#define CORVANE_HANDLES_FORCED_UNWIND __attribute__((no_sanitize_undefined))

namespace corvane::platform {

using ForcedUnwind = abi::__forced_unwind;

// Runs `f` and returns what it returns. When it ends by an exception other than the forced unwind,
// `on_failure` runs before the exception goes on.
template <class F, class OnFailure>
CORVANE_HANDLES_FORCED_UNWIND decltype(auto) on_failure_of(F&& f, OnFailure&& on_failure) {
  try {
    return std::forward<F>(f)();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    std::forward<OnFailure>(on_failure)();
    throw;
  }
}

}  // namespace corvane::platform
