#include "session/batched_score_result.hpp"

#include "binding/result.hpp"

namespace corvane::session {

namespace {

template <auto Field>
PyObject* scalar(const BatchedScoreRecord& record) {
  return binding::to_python(record.*Field);
}

template <auto Field>
binding::Member field(const char* name) {
  return binding::property<scalar<Field>, binding::Borrow::None>(name);
}

using R = BatchedScoreRecord;

}  // namespace

const binding::ClassDef kBatchedScoreResultCore = binding::define_class<BatchedScoreRecord>(
      {"BatchedScoreResultCore", binding::ModulePart::Builtins, "", /*frozen=*/true},
      {
          field<&R::final_equity>("final_equity"),
          field<&R::final_position>("final_position"),
          field<&R::total_fee>("total_fee"),
          field<&R::total_turnover>("total_turnover"),
          field<&R::fill_count>("fill_count"),
          field<&R::event_count>("event_count"),
          field<&R::rejected_count>("rejected_count"),
          field<&R::canceled_count>("canceled_count"),
          field<&R::max_initial_margin>("max_initial_margin"),
          field<&R::max_maintenance_margin>("max_maintenance_margin"),
          field<&R::bars>("bars"),
      });

PyObject* new_batched_score_result(const BatchedScoreRecord& record) {
  return binding::new_object(kBatchedScoreResultCore, BatchedScoreRecord(record));
}

}  // namespace corvane::session
