#pragma once

// The result of one prepared-evaluation batch: one metric row per evaluated binding, sorted by
// candidate, fold and scenario, and the bounded list of error messages the failed rows point into.
// Columns are gathered from the rows only when asked for.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corvane::batch {

enum class PreparedRowStatus : std::uint16_t {
  ok = 0,
  cancelled = 1,  // the runtime was canceled before the job ran
  failed = 2,
};

const char* prepared_row_status_name(PreparedRowStatus status);

// error_slot of a row whose message is not in the matrix.
inline constexpr std::uint32_t kPreparedNoErrorSlot = 0xFFFFFFFFu;

inline constexpr const char* kPreparedFailedWithoutDetail =
    "InternalInvariantFailure: native prepared request failed without detail";

// Metrics default to NaN and counts to 0: the row of a job that did not run.
struct PreparedMatrixRow {
  std::uint64_t candidate_id;
  std::uint32_t fold_id;
  std::uint32_t scenario_id;
  PreparedRowStatus status;
  double final_equity = std::numeric_limits<double>::quiet_NaN();
  double total_fee = std::numeric_limits<double>::quiet_NaN();
  double total_funding = std::numeric_limits<double>::quiet_NaN();
  double turnover = std::numeric_limits<double>::quiet_NaN();
  double total_return = std::numeric_limits<double>::quiet_NaN();
  double sharpe = std::numeric_limits<double>::quiet_NaN();
  double sortino = std::numeric_limits<double>::quiet_NaN();
  double max_drawdown = std::numeric_limits<double>::quiet_NaN();
  double cagr = std::numeric_limits<double>::quiet_NaN();
  double calmar = std::numeric_limits<double>::quiet_NaN();
  double omega = std::numeric_limits<double>::quiet_NaN();
  double profit_factor = std::numeric_limits<double>::quiet_NaN();
  double average_gross_exposure = std::numeric_limits<double>::quiet_NaN();
  std::uint16_t metric_contract_version = 0;
  double annualization_factor = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t fill_count = 0;
  std::uint64_t report_trade_count = 0;
  std::uint64_t event_count = 0;
  std::uint64_t rejected_count = 0;
  std::uint64_t canceled_count = 0;
  std::uint64_t sample_count = 0;
  bool liquidated = false;
  std::string request_fingerprint;     // 64 lower-case hex characters
  std::string terminal_fingerprint{};  // empty when nothing ran to the end
  std::uint32_t error_slot;
};

// A worker's answer to one job; only failed rows carry a message.
struct PreparedEvaluationRow {
  PreparedMatrixRow row;
  std::optional<std::string> error;
};

struct PreparedEvaluationMatrix {
  std::vector<PreparedMatrixRow> rows;  // sorted by (candidate_id, fold_id, scenario_id)
  std::vector<std::string> errors;      // in the order of the rows that own them
};

// A matrix and the number of failed rows that entered it.
struct AssembledPreparedMatrix {
  PreparedEvaluationMatrix matrix;
  std::uint64_t failed_rows;
};

// Sorts the rows stably by candidate, fold and scenario, then keeps the messages of the first
// `max_error_rows` failed rows in that order, pointing each such row at its message.
AssembledPreparedMatrix assemble_prepared_matrix(std::vector<PreparedEvaluationRow> rows, std::uint64_t max_error_rows);

// One field of every row, in row order, as elements of type `Out` (codes and flags become the
// integers NumPy columns hold).
template <class T, class Out = T>
std::vector<Out> prepared_matrix_column(const PreparedEvaluationMatrix& matrix, T PreparedMatrixRow::* field) {
  std::vector<Out> column;
  column.reserve(matrix.rows.size());
  for (const PreparedMatrixRow& row : matrix.rows) column.push_back(static_cast<Out>(row.*field));
  return column;
}

std::vector<std::uint16_t> prepared_matrix_status_column(const PreparedEvaluationMatrix& matrix);

}  // namespace corvane::batch
