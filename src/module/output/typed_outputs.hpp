#pragma once

// NativeScoreOutputV1, NativeCompactOutputV1 and NativeAuditOutputV1: the typed results of whole runs.

#include <optional>

#include "execution/runner.hpp"
#include "module/binding/binding.hpp"
#include "module/output/records.hpp"

namespace corvane::py::output {

struct ScoreOutputPayload {
  NativeOutputHeader header;
  ScoreOutputRecord record;
};

struct CompactOutputPayload {
  NativeOutputHeader header;
  ScoreOutputRecord record;
  AccountPathArrays paths;
  std::optional<DirectTargetBarArrays> direct_target;
};

struct AuditOutputPayload {
  NativeOutputHeader header;
  ScoreOutputRecord record;
  WorkloadAuditDetail workload_audit;
  AccountPathArrays paths;
  FillEventArrays columns;
};

extern const binding::ClassDef kNativeScoreOutputV1;
extern const binding::ClassDef kNativeCompactOutputV1;
extern const binding::ClassDef kNativeAuditOutputV1;

PyObject* new_native_score_output_v1_object(ScoreOutputPayload payload);
PyObject* new_native_compact_output_v1_object(CompactOutputPayload payload);
PyObject* new_native_audit_output_v1_object(AuditOutputPayload payload);

// The typed output of a finished run, by its profile; consumes the result. Called with the
// interpreter lock held.
PyObject* typed_output_object(execution::ExecutionRunResult result);

}  // namespace corvane::py::output
