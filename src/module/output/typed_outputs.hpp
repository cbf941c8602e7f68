#pragma once

// NativeScoreOutputV1, NativeCompactOutputV1 and NativeAuditOutputV1: the typed results of whole runs.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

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

// A run's output as the typed object of its profile under `header`: the score object, the compact
// object with `compact_bars()` as its per-bar arrays, or the audit object with `audit_detail()` as its
// workload audit. Each callback runs only for its profile, after the record, paths and columns are
// made. Consumes the output.
template <class CompactBars, class AuditDetail>
PyObject* typed_output_of(NativeOutputHeader header, engine::TypedRunOutput&& output, CompactBars&& compact_bars,
                          AuditDetail&& audit_detail) {
  return std::visit(
      [&](auto&& part) -> PyObject* {
        using T = std::decay_t<decltype(part)>;
        if constexpr (std::is_same_v<T, engine::RunTotals>) {
          return new_native_score_output_v1_object(
              ScoreOutputPayload{std::move(header), build_score_output_record(std::move(part))});
        } else {
          ScoreOutputRecord record = build_score_output_record(std::move(part.totals));
          AccountPathArrays paths = account_paths_to_arrays(std::move(part.paths));
          if constexpr (std::is_same_v<T, engine::CompactRunOutput>) {
            return new_native_compact_output_v1_object(
                CompactOutputPayload{std::move(header), std::move(record), std::move(paths), compact_bars()});
          } else {
            FillEventArrays columns = result_columns_to_arrays(std::move(part.fills), std::move(part.events));
            return new_native_audit_output_v1_object(AuditOutputPayload{
                std::move(header), std::move(record), audit_detail(), std::move(paths), std::move(columns)});
          }
        }
      },
      std::move(output));
}

// The typed output of a finished run, by its profile; consumes the result. Called with the
// interpreter lock held.
PyObject* typed_output_object(execution::ExecutionRunResult result);

}  // namespace corvane::py::output
