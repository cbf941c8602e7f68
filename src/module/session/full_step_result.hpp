#pragma once

// FullStepResultCore: the frozen typed result of one FullReactiveSessionCore.step_typed call.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/step_rows.hpp"
#include "engine/typed_step_state.hpp"
#include "module/binding/classes.hpp"

namespace corvane::py::session {

// One bar's result with the running totals after it; projections not requested are absent.
struct FullStepRecord {
  double equity = 0.0;
  double fee = 0.0;
  double turnover = 0.0;
  double funding = 0.0;
  double initial_margin = 0.0;
  double maintenance_margin = 0.0;
  double total_fee = 0.0;
  double total_turnover = 0.0;
  double total_funding = 0.0;
  std::int64_t total_rejected = 0;
  std::int64_t total_canceled = 0;
  std::int64_t fill_count = 0;
  std::int64_t event_count = 0;
  std::int64_t rejected_count = 0;
  std::int64_t canceled_count = 0;
  bool liquidated = false;
  std::int64_t liquidation_bar = -1;
  std::int64_t liquidation_reason = 0;
  std::optional<std::vector<double>> positions;
  std::optional<std::vector<engine::FillRow>> fills;
  std::optional<std::vector<engine::EventRow>> events;
  std::optional<std::vector<engine::OrderRow>> active_orders;
  engine::TypedStepRanges ranges;
};

extern const binding::ClassDef kFullStepResultCore;

// A new FullStepResultCore holding `record`; nullptr with the error set when allocation fails.
PyObject* new_full_step_result(FullStepRecord&& record);

}  // namespace corvane::py::session
