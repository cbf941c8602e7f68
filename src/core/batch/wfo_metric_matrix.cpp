#include "batch/wfo_metric_matrix.hpp"

#include <algorithm>
#include <bit>
#include <tuple>

namespace corvane::batch {

namespace {

// The quiet NaN every unfilled float column carries.
const double kRowNaN = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000ULL});

std::string_view status_name(WfoRowStatus status) {
  switch (status) {
    case WfoRowStatus::completed: return "completed";
    case WfoRowStatus::failed_before_run: return "failed_before_run";
    case WfoRowStatus::liquidated: return "liquidated";
    case WfoRowStatus::cancelled: return "cancelled";
    case WfoRowStatus::not_run: return "not_run";
    case WfoRowStatus::run_failed: return "run_failed";
  }
  return "unknown";
}

}  // namespace

std::string_view wfo_row_status_name(WfoRowStatus status) { return status_name(status); }

WfoMetricRow new_default_metric_row(std::uint64_t candidate_id, std::uint32_t fold_id, std::uint32_t scenario_id,
                                    WfoRowStatus status) {
  return WfoMetricRow{candidate_id, fold_id, scenario_id, status,  kRowNaN, kRowNaN, kRowNaN,
                      kRowNaN,      kRowNaN, kRowNaN,     kRowNaN, kRowNaN, kRowNaN, 0,
                      0,            false,   {},          {},      kNoErrorSlot};
}

void sort_metric_rows(std::vector<WfoMetricRow>& rows) {
  std::ranges::sort(rows, [](const WfoMetricRow& a, const WfoMetricRow& b) {
    return std::tie(a.candidate_id, a.fold_id, a.scenario_id) < std::tie(b.candidate_id, b.fold_id, b.scenario_id);
  });
}

}  // namespace corvane::batch
