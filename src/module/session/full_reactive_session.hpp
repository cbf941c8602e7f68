#pragma once

// FullReactiveSessionCore: one simulated multi-symbol account kept alive across Python calls, stepped bar
// by bar or run over whole command tapes.

#include <cstdint>
#include <vector>

#include "engine/session.hpp"
#include "engine/typed_step_state.hpp"
#include "module/binding/classes.hpp"

namespace corvane::py::session {

struct FullReactiveSession {
  engine::FullSession session;
  engine::TypedStepState typed;
  // Row-major copies of column-major command arrays of one step; capacity kept between steps.
  std::vector<std::int64_t> gathered_codes;
  std::vector<double> gathered_values;
};

extern const binding::ClassDef kFullReactiveSessionCore;

}  // namespace corvane::py::session
