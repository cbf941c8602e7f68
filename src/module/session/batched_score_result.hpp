#pragma once

// BatchedScoreResultCore: the frozen totals of one ReactiveSessionCore.run_tape_score call.

#include <array>
#include <cstdint>

#include "engine/legacy_session.hpp"
#include "module/binding/classes.hpp"
#include "module/binding/record.hpp"

namespace corvane::py::session {

#define CORVANE_TOTAL(member) binding::field<&engine::LegacyRunTotals::member>(#member)

// The totals of a ReactiveSessionCore run: the score result's getters and the chunk and audit
// dictionaries (those without the final equity and position) read this one table.
inline constexpr std::array kLegacyTotalFields{
    CORVANE_TOTAL(final_equity),           CORVANE_TOTAL(final_position), CORVANE_TOTAL(total_fee),
    CORVANE_TOTAL(total_turnover),         CORVANE_TOTAL(fill_count),     CORVANE_TOTAL(event_count),
    CORVANE_TOTAL(rejected_count),         CORVANE_TOTAL(canceled_count), CORVANE_TOTAL(max_initial_margin),
    CORVANE_TOTAL(max_maintenance_margin),
};

#undef CORVANE_TOTAL

struct BatchedScoreRecord {
  engine::LegacyRunTotals totals;
  std::uint64_t bars = 0;
};

extern const binding::ClassDef kBatchedScoreResultCore;

// A new BatchedScoreResultCore holding `record`; nullptr with the error set when allocation fails.
PyObject* new_batched_score_result(const BatchedScoreRecord& record);

}  // namespace corvane::py::session
