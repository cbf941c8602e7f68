#pragma once

// The strategy-IR members of FullReactiveSessionCore: one program run through the session's own account
// under the score, compact or audit profile, and batches of program scenarios scored on scoped worker
// threads against the session's configuration.

#include "module/binding/binding.hpp"
#include "module/session/full_reactive_session.hpp"

namespace corvane::py::session {

// The members of the class table, each with its declared parameters and docstring prose.
binding::Member run_ir_score_member();
binding::Member run_ir_compact_member();
binding::Member run_ir_audit_member();
binding::Member run_ir_batch_score_member();
binding::Member run_ir_fold_batch_score_member();

}  // namespace corvane::py::session
