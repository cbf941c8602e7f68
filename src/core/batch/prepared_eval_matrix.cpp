/*
 * Turns a batch's job answers into the final matrix. The rows are sorted by candidate, fold and
 * scenario, and the failed rows' messages go into a capped error list that those rows reference by
 * index. Status codes are also offered by name and as a uint16 column.
 */
#include "batch/prepared_eval_matrix.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace corvane::batch {

const char* prepared_row_status_name(PreparedRowStatus status) {
  switch (status) {
    case PreparedRowStatus::ok:
      return "ok";
    case PreparedRowStatus::cancelled:
      return "cancelled";
    case PreparedRowStatus::failed:
      return "failed";
  }
  // Reached only for a value outside the three enumerators, such as one cast from a raw integer.
  return "unknown";
}

AssembledPreparedMatrix assemble_prepared_matrix(std::vector<PreparedEvaluationRow> rows,
                                                 std::uint64_t max_error_rows) {
  // The stable sort keeps answers with the same key in their input order.
  std::stable_sort(rows.begin(), rows.end(), [](const PreparedEvaluationRow& a, const PreparedEvaluationRow& b) {
    return std::tie(a.row.candidate_id, a.row.fold_id, a.row.scenario_id) <
           std::tie(b.row.candidate_id, b.row.fold_id, b.row.scenario_id);
  });
  AssembledPreparedMatrix assembled{PreparedEvaluationMatrix{{}, {}}, 0};
  assembled.matrix.rows.reserve(rows.size());
  for (PreparedEvaluationRow& answer : rows) {
    if (answer.row.status == PreparedRowStatus::failed) {
      ++assembled.failed_rows;
      std::vector<std::string>& errors = assembled.matrix.errors;
      // Only the first max_error_rows failed rows in sorted order get a message, and the list
      // stays shorter than kPreparedNoErrorSlot, so a slot never equals that marker. Later failed
      // rows are still counted but keep the error_slot they arrived with.
      if (errors.size() < max_error_rows && errors.size() < kPreparedNoErrorSlot) {
        answer.row.error_slot = static_cast<std::uint32_t>(errors.size());
        errors.push_back(answer.error.has_value() ? std::move(*answer.error)
                                                  : std::string(kPreparedFailedWithoutDetail));
      }
    }
    assembled.matrix.rows.push_back(std::move(answer.row));
  }
  return assembled;
}

std::vector<std::uint16_t> prepared_matrix_status_column(const PreparedEvaluationMatrix& matrix) {
  return prepared_matrix_column<PreparedRowStatus, std::uint16_t>(matrix, &PreparedMatrixRow::status);
}

}  // namespace corvane::batch
