#include "module/session/batched_score_result.hpp"

#include <utility>

namespace corvane::py::session {

namespace {

using R = BatchedScoreRecord;

template <std::size_t... I>
binding::ClassDef define_score_result(std::index_sequence<I...>) {
  return binding::define_class<BatchedScoreRecord>(
      {"BatchedScoreResultCore", binding::ModulePart::Builtins, "", /*frozen=*/true},
      {
          binding::field_property<R, kLegacyTotalFields, I, binding::Borrow::None, &R::totals>()...,
          binding::member_property<binding::Borrow::None, &R::bars>("bars"),
      });
}

}  // namespace

const binding::ClassDef kBatchedScoreResultCore =
    define_score_result(std::make_index_sequence<kLegacyTotalFields.size()>{});

PyObject* new_batched_score_result(const BatchedScoreRecord& record) {
  return binding::new_object(kBatchedScoreResultCore, BatchedScoreRecord(record));
}

}  // namespace corvane::py::session
