#pragma once

// BatchedScoreResultCore: the frozen totals of one ReactiveSessionCore.run_tape_score call.

#include <cstdint>

#include "binding/classes.hpp"

namespace corvane::session {

struct BatchedScoreRecord {
  double final_equity = 0.0;
  double final_position = 0.0;
  double total_fee = 0.0;
  double total_turnover = 0.0;
  std::int64_t fill_count = 0;
  std::int64_t event_count = 0;
  std::int64_t rejected_count = 0;
  std::int64_t canceled_count = 0;
  double max_initial_margin = 0.0;
  double max_maintenance_margin = 0.0;
  std::uint64_t bars = 0;
};

extern const binding::ClassDef kBatchedScoreResultCore;

// A new BatchedScoreResultCore holding `record`; nullptr with the error set when allocation fails.
PyObject* new_batched_score_result(const BatchedScoreRecord& record);

}  // namespace corvane::session
