#pragma once

// The native pass shared by the tape runs of FullReactiveSessionCore: decode the caller's tape, run it
// through the session under one output profile, flatten the output. Touches no Python object, so it
// runs without the interpreter lock.

#include <expected>

#include "domain/error.hpp"
#include "engine/session.hpp"
#include "engine/typed_run.hpp"
#include "module/market/command_tape.hpp"

namespace corvane::py::session {

std::expected<engine::FlatRunOutput, domain::DomainError> run_full_tape_request(engine::FullSession& session,
                                                                                const market::FullTapeArrays& arrays,
                                                                                engine::OutputProfile profile);

}  // namespace corvane::py::session
