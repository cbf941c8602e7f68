/*
 * Gives Python the command side of one batch callback. writer(candidate_id) returns that
 * candidate's own preallocated ReactiveCommandBufferV2 once the core check on the batch accepts
 * the id, and fail_candidate records a failure code in the same native batch state, which the
 * runner opens before each callback and clears afterwards.
 */
#include <cstdint>

#include "module/binding/binding.hpp"
#include "module/reactive/buffer_classes.hpp"
#include "module/reactive/candidate_classes.hpp"

namespace corvane::py::reactive {

using corvane::reactive::check_candidate_writer;
using corvane::reactive::record_candidate_failure;

namespace {

using binding::Borrow;

struct WriterArgs {
  std::int64_t candidate_id;
};
struct FailArgs {
  std::int64_t candidate_id;
  std::int64_t code;
};

// The writers vector is indexed only after check_candidate_writer accepts the id; a refusal
// becomes a Python exception. Py_NewRef returns a new strong reference to the stored object, so
// each call for one id yields the same buffer.
PyObject* writer(const CandidateCommandBatchState& self, WriterArgs& args) {
  auto allowed = check_candidate_writer(self.batch, args.candidate_id);
  if (!allowed) return binding::raise(allowed.error());
  return Py_NewRef(self.writers[static_cast<std::size_t>(args.candidate_id)].get());
}

// Takes the exclusive borrow because it changes the batch state. The runner copies these failures
// once the callback returns and switches each listed candidate off with its code instead of
// applying its plan.
PyObject* fail_candidate(CandidateCommandBatchState& self, FailArgs& args) {
  auto recorded = record_candidate_failure(self.batch, args.candidate_id, args.code);
  if (!recorded) return binding::raise(recorded.error());
  Py_RETURN_NONE;
}

}  // namespace

const binding::ClassDef kReactiveCandidateCommandBatchV1 = binding::define_class<CandidateCommandBatchState>(
    {"ReactiveCandidateCommandBatchV1", binding::ModulePart::Builtins,
     "Candidate-scoped command writer for one batch callback. writer(candidate_id) returns the preallocated\n"
     "primitive writer owned by that candidate: the candidate id stays in the native ownership mapping\n"
     "instead of a Python command object being allocated for every row, and results keep the candidate id\n"
     "beside each output tape, so no command can cross sessions."},
    {
        binding::method<writer, Borrow::Shared>("writer", {binding::arg<&WriterArgs::candidate_id>("candidate_id")}),
        binding::method<fail_candidate, Borrow::Exclusive>(
            "fail_candidate",
            {binding::arg<&FailArgs::candidate_id>("candidate_id"), binding::arg<&FailArgs::code>("code")}),
    });

}  // namespace corvane::py::reactive
