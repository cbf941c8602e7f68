#pragma once

// The classes of the candidate batch: one runner over up to 64 candidate accounts and the three objects
// it hands to Python.
//
// ReactiveCandidateBatchContextV1 (candidate_context.cpp): payload `reactive::CandidateContextProjection`;
// the runner creates one object, projects the woken candidates of each batch callback into it and
// invalidates it afterwards, holding its exclusive borrow meanwhile.
//
// ReactiveCandidateCommandBatchV1 (candidate_command_batch.cpp): payload `CandidateCommandBatchState`,
// the candidates' own ReactiveCommandBufferV2 objects beside the native batch state; the runner opens and
// clears it around every batch callback.
//
// ReactiveCandidateBatchRunOutputV1 (candidate_output.cpp): payload `reactive::CandidateBatchOutput`,
// made once per finished run.
//
// ReactiveCandidateBatchRunnerCore (candidate_runner_class.cpp): the runner itself.

#include <vector>

#include "module/binding/binding.hpp"
#include "reactive/candidate_batch.hpp"

namespace corvane::py::reactive {

// The state of a ReactiveCandidateCommandBatchV1 object.
struct CandidateCommandBatchState {
  // The candidates' ReactiveCommandBufferV2 objects; the position is the candidate id.
  std::vector<binding::PyRef> writers;
  corvane::reactive::CandidateCommandBatch batch;
};

extern const binding::ClassDef kReactiveCandidateBatchContextV1;
extern const binding::ClassDef kReactiveCandidateCommandBatchV1;
extern const binding::ClassDef kReactiveCandidateBatchRunOutputV1;
extern const binding::ClassDef kReactiveCandidateBatchRunnerCore;

}  // namespace corvane::py::reactive
