#pragma once

#include <cstdint>

#include "engine/step_rows.hpp"

namespace corvane::engine {

// Kind column of an event row.
enum class StepEventKind : std::uint8_t {
  accepted = 0,
  canceled = 1,
  replaced = 2,
  amended = 3,
  filled = 4,
  expired = 5,
  activated = 6,
  rejected = 7,
};

// Status column of an event row: 1 goes with a caller's CANCEL or CANCEL_ALL, an AMEND and a fill;
// 2 with everything the engine cancels or expires by itself.
enum class StepEventStatus : std::uint8_t {
  open = 0,
  done = 1,
  by_engine = 2,
  rejected = 3,
};

// Reject code column of an event row. Code 4 is not used.
enum class StepRejectCode : std::uint8_t {
  none = 0,
  no_capacity_or_margin = 1,
  invalid_order = 2,
  target_not_found = 3,
  reduce_only_cannot_reduce = 5,
  unsupported_action = 6,
};

const char* step_event_kind_name(StepEventKind kind);
const char* step_reject_code_name(StepRejectCode code);

// The per-bar counts of a step, and where its event rows go (null when the step records no rows).
struct StepTally {
  EventColumns* event_sink = nullptr;
  std::uint64_t rejected_count = 0;
  std::uint64_t canceled_count = 0;
  std::uint64_t fill_count = 0;
  std::uint64_t event_count = 0;
  std::uint64_t replaced_count = 0;
};

// Counts one event and, when rows are recorded, appends its row.
void record_event(StepTally& tally, StepEventKind kind, StepEventStatus status, std::int64_t order_id,
                  std::int64_t target_id, std::int64_t symbol, StepRejectCode reject_code);

}  // namespace corvane::engine
