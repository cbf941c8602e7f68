#pragma once

// ReactiveSessionCore: one simulated one-symbol account kept alive across Python calls, driven by narrow
// 8-code command rows bar by bar, in chunks with wake rows or over whole tapes.

#include "engine/session.hpp"
#include "module/binding/classes.hpp"

namespace corvane::py::session {

struct ReactiveSession {
  engine::FullSession session;
};

extern const binding::ClassDef kReactiveSessionCore;

}  // namespace corvane::py::session
