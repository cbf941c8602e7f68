#pragma once

#include "module/binding/functions.hpp"

// Replay of an externally produced fill and funding tape through the linear account.
namespace corvane::py::surface {

extern const binding::FunctionDef kRunFillReplayV2Native;

}  // namespace corvane::py::surface
