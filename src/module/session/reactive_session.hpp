#pragma once

// ReactiveSessionCore: one simulated one-symbol account kept alive across Python calls, driven by narrow
// 8-code command rows bar by bar, in chunks with wake rows or over whole tapes.

#include "binding/classes.hpp"
#include "engine/session.hpp"

namespace corvane::session {

struct ReactiveSession {
  engine::FullSession session;
};

extern const binding::ClassDef kReactiveSessionCore;

}  // namespace corvane::session
