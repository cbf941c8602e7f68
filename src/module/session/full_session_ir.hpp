#pragma once

// The strategy-IR members of FullReactiveSessionCore: one program run through the session's own account
// under the score, compact or audit profile, and batches of program scenarios scored on scoped worker
// threads against the session's configuration.

#include "binding/binding.hpp"
#include "session/full_reactive_session.hpp"

namespace corvane::session {

inline constexpr const char* kRunIrScoreDoc =
    "run_ir_score($self, program, signal, parameters=None)\n--\n\n"
    "Bounded, declarative strategy run in one detached native call: the program is compiled against the "
    "immutable signal (and the optional parameter row) and run through this session without any Python "
    "callback. Returns the scores.";
inline constexpr const char* kRunIrCompactDoc =
    "run_ir_compact($self, program, signal, parameters=None)\n--\n\n"
    "Shares the exact command compiler and accounting path of run_ir_score and retains only the dense "
    "per-bar paths besides the scores.";
inline constexpr const char* kRunIrAuditDoc =
    "run_ir_audit($self, program, signal, parameters=None)\n--\n\n"
    "The only strategy-IR route that materialises the typed fill and event columns (at most 250000 rows) "
    "needed for detailed trace comparison.";
inline constexpr const char* kRunIrBatchScoreDoc =
    "run_ir_batch_score($self, program, signals, parameters=None, workers=1, chunk_size=256, fail_fast=False)"
    "\n--\n\n"
    "Scalar-only optimiser path: every row of signals is one scenario, scored on a fresh account on scoped "
    "worker threads. Candidates chosen after a stable ranking are re-run through run_ir_audit instead of "
    "keeping fill and event rows for every trial.";
inline constexpr const char* kRunIrFoldBatchScoreDoc =
    "run_ir_fold_batch_score($self, program, signals, fold_id, warmup_start, train_start, train_end, "
    "test_start, test_end, parameters=None, workers=1, chunk_size=256, fail_fast=False)\n--\n\n"
    "Batch execution primitive for one causal walk-forward fold, not a parameter-selection policy: the "
    "signals stay aligned to the whole market and only bars test_start up to test_end are executed, every "
    "scenario on a fresh account.";

PyObject* run_ir_score(FullReactiveSession& self, binding::Call& call);
PyObject* run_ir_compact(FullReactiveSession& self, binding::Call& call);
PyObject* run_ir_audit(FullReactiveSession& self, binding::Call& call);
PyObject* run_ir_batch_score(const FullReactiveSession& self, binding::Call& call);
PyObject* run_ir_fold_batch_score(const FullReactiveSession& self, binding::Call& call);

}  // namespace corvane::session
