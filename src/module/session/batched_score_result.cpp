/*
 * Registers the frozen BatchedScoreResultCore class, whose getters read the shared legacy-totals
 * table plus the bar count, and creates instances by placing a copy of a record into a new object.
 */
#include "module/session/batched_score_result.hpp"

namespace corvane::py::session {

namespace {

using R = BatchedScoreRecord;

}  // namespace

const binding::ClassDef kBatchedScoreResultCore = binding::define_class<BatchedScoreRecord>(
    {"BatchedScoreResultCore", binding::ModulePart::Builtins, "", /*frozen=*/true},
    {
        binding::field_properties<R, kLegacyTotalFields, binding::Borrow::None, &R::totals>(),
        binding::member_property<binding::Borrow::None, &R::bars>("bars"),
    });

PyObject* new_batched_score_result(const BatchedScoreRecord& record) {
  // The explicit BatchedScoreRecord copy goes into the object, so the caller's record need not
  // outlive the call.
  return binding::new_object(kBatchedScoreResultCore, BatchedScoreRecord(record));
}

}  // namespace corvane::py::session
