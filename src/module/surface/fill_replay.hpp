#pragma once

#include "binding/functions.hpp"

// Replay of an externally produced fill and funding tape through the linear account.
namespace corvane::surface {

extern const binding::FunctionDef kRunFillReplayV2Native;

}  // namespace corvane::surface
