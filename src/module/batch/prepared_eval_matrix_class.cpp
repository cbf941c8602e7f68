/*
 * Exposes one finished PreparedEvaluationMatrix to Python as a column-oriented object. Each column
 * is built on demand by a small builder that gathers one PreparedMatrixRow member across the rows.
 * Numeric fields and the status become arrays, the bool liquidated field is gathered as bytes and
 * handed over as booleans, and the two fingerprints and the error list become Python lists.
 * as_dict walks the full key table, while score_columns builds a fixed ten-column tuple from a
 * second table. The matrix lives by value in the object's payload, and every member reads it
 * through a const reference.
 */
#include "module/batch/prepared_eval_matrix_class.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "module/binding/record.hpp"

namespace corvane::py::batch {

using corvane::batch::prepared_matrix_column;
using corvane::batch::prepared_matrix_status_column;
using corvane::batch::PreparedEvaluationMatrix;
using corvane::batch::PreparedMatrixRow;

namespace {

using binding::Borrow;

using ColumnBuilder = PyObject* (*)(const PreparedEvaluationMatrix&);

// A NumPy column of one numeric field, handed over without a second copy.
template <auto Field>
PyObject* numeric_column(const PreparedEvaluationMatrix& matrix) {
  // Field is a pointer to a PreparedMatrixRow member fixed at compile time, so each table entry
  // below names its own instantiation.
  return binding::hand_over(prepared_matrix_column(matrix, Field));
}

// The status column has its own gatherer rather than going through numeric_column.
PyObject* status_column(const PreparedEvaluationMatrix& matrix) {
  return binding::hand_over(prepared_matrix_status_column(matrix));
}

// The bool member is gathered into std::uint8_t elements and then handed over as a boolean column,
// rather than through numeric_column.
PyObject* liquidated_column(const PreparedEvaluationMatrix& matrix) {
  return binding::hand_over_bools(prepared_matrix_column<bool, std::uint8_t>(matrix, &PreparedMatrixRow::liquidated));
}

template <auto Field>
PyObject* text_column(const PreparedEvaluationMatrix& matrix) {
  // Text members come back as a Python list rather than an array.
  return binding::make_list(prepared_matrix_column(matrix, Field));
}

// Sized by matrix.errors rather than by the rows, since it reads no row member.
PyObject* error_list(const PreparedEvaluationMatrix& matrix) { return binding::make_list(matrix.errors); }

// The keys of as_dict, in order, each with the routine that builds its value.
constexpr std::array<binding::Field<PreparedEvaluationMatrix>, 30> kMatrixFields = {{
    binding::computed<PreparedEvaluationMatrix>("candidate_id", numeric_column<&PreparedMatrixRow::candidate_id>),
    binding::computed<PreparedEvaluationMatrix>("fold_id", numeric_column<&PreparedMatrixRow::fold_id>),
    binding::computed<PreparedEvaluationMatrix>("scenario_id", numeric_column<&PreparedMatrixRow::scenario_id>),
    binding::computed<PreparedEvaluationMatrix>("status", status_column),
    binding::computed<PreparedEvaluationMatrix>("final_equity", numeric_column<&PreparedMatrixRow::final_equity>),
    binding::computed<PreparedEvaluationMatrix>("total_fee", numeric_column<&PreparedMatrixRow::total_fee>),
    binding::computed<PreparedEvaluationMatrix>("total_funding", numeric_column<&PreparedMatrixRow::total_funding>),
    binding::computed<PreparedEvaluationMatrix>("turnover", numeric_column<&PreparedMatrixRow::turnover>),
    binding::computed<PreparedEvaluationMatrix>("total_return", numeric_column<&PreparedMatrixRow::total_return>),
    binding::computed<PreparedEvaluationMatrix>("sharpe", numeric_column<&PreparedMatrixRow::sharpe>),
    binding::computed<PreparedEvaluationMatrix>("sortino", numeric_column<&PreparedMatrixRow::sortino>),
    binding::computed<PreparedEvaluationMatrix>("max_drawdown", numeric_column<&PreparedMatrixRow::max_drawdown>),
    binding::computed<PreparedEvaluationMatrix>("cagr", numeric_column<&PreparedMatrixRow::cagr>),
    binding::computed<PreparedEvaluationMatrix>("calmar", numeric_column<&PreparedMatrixRow::calmar>),
    binding::computed<PreparedEvaluationMatrix>("omega", numeric_column<&PreparedMatrixRow::omega>),
    binding::computed<PreparedEvaluationMatrix>("profit_factor", numeric_column<&PreparedMatrixRow::profit_factor>),
    binding::computed<PreparedEvaluationMatrix>("average_gross_exposure",
                                                numeric_column<&PreparedMatrixRow::average_gross_exposure>),
    binding::computed<PreparedEvaluationMatrix>("native_metric_contract_version",
                                                numeric_column<&PreparedMatrixRow::metric_contract_version>),
    binding::computed<PreparedEvaluationMatrix>("native_metric_annualization_factor",
                                                numeric_column<&PreparedMatrixRow::annualization_factor>),
    binding::computed<PreparedEvaluationMatrix>("fill_count", numeric_column<&PreparedMatrixRow::fill_count>),
    binding::computed<PreparedEvaluationMatrix>("report_trade_count",
                                                numeric_column<&PreparedMatrixRow::report_trade_count>),
    binding::computed<PreparedEvaluationMatrix>("event_count", numeric_column<&PreparedMatrixRow::event_count>),
    binding::computed<PreparedEvaluationMatrix>("rejected_count", numeric_column<&PreparedMatrixRow::rejected_count>),
    binding::computed<PreparedEvaluationMatrix>("canceled_count", numeric_column<&PreparedMatrixRow::canceled_count>),
    binding::computed<PreparedEvaluationMatrix>("sample_count", numeric_column<&PreparedMatrixRow::sample_count>),
    binding::computed<PreparedEvaluationMatrix>("liquidated", liquidated_column),
    binding::computed<PreparedEvaluationMatrix>("request_fingerprint",
                                                text_column<&PreparedMatrixRow::request_fingerprint>),
    binding::computed<PreparedEvaluationMatrix>("terminal_fingerprint",
                                                text_column<&PreparedMatrixRow::terminal_fingerprint>),
    binding::computed<PreparedEvaluationMatrix>("error_slot", numeric_column<&PreparedMatrixRow::error_slot>),
    binding::computed<PreparedEvaluationMatrix>("errors", error_list),
}};

// The scalar columns candidate scoring reads, in tuple order.
constexpr std::array<ColumnBuilder, 10> kScoreColumns = {
    numeric_column<&PreparedMatrixRow::candidate_id>,       numeric_column<&PreparedMatrixRow::fold_id>,
    numeric_column<&PreparedMatrixRow::scenario_id>,        status_column,
    numeric_column<&PreparedMatrixRow::total_return>,       numeric_column<&PreparedMatrixRow::sharpe>,
    numeric_column<&PreparedMatrixRow::max_drawdown>,       numeric_column<&PreparedMatrixRow::profit_factor>,
    numeric_column<&PreparedMatrixRow::report_trade_count>, numeric_column<&PreparedMatrixRow::error_slot>,
};

// The row count is the size of the native row vector, widened to std::uint64_t before conversion;
// no column is gathered.
PyObject* matrix_rows(const PreparedMatrixObject& self) {
  return binding::to_python(static_cast<std::uint64_t>(self.matrix.rows.size()));
}

// Builds the same list as the errors key of as_dict, freshly on each call.
PyObject* matrix_errors(const PreparedMatrixObject& self) { return error_list(self.matrix); }

// Builds a dict with all 30 keys of kMatrixFields in table order and gathers every column again on
// each call. Two keys differ from their member names: native_metric_contract_version reads
// metric_contract_version, and native_metric_annualization_factor reads annualization_factor.
PyObject* matrix_as_dict(const PreparedMatrixObject& self) { return binding::fields_dict(kMatrixFields, self.matrix); }

// Returns a tuple of the kScoreColumns results in table order, leaving out the fingerprint and
// error lists and most metrics. Example: element 3 is the status column and element 9 the
// error_slot column.
PyObject* matrix_score_columns(const PreparedMatrixObject& self) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(kScoreColumns.size()));
  // PyTuple_New has already set the Python error when it returns null.
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < kScoreColumns.size(); ++i) {
    PyObject* column = kScoreColumns[i](self.matrix);
    // Dropping the partly filled tuple also drops the columns already stored in it; slots not yet
    // set are still null, which tuple deallocation tolerates.
    if (column == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
    // PyTuple_SET_ITEM steals the reference to column, so no separate release is needed. It does
    // no bounds check, and the loop limit from kScoreColumns.size() keeps the index in range.
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), column);
  }
  return tuple;
}

}  // namespace

// The matrix is taken by value and moved into the new object's payload.
PyObject* new_prepared_matrix_object(PreparedEvaluationMatrix matrix) {
  return binding::new_object(kNativePreparedEvaluationMatrixCore, PreparedMatrixObject{std::move(matrix)});
}

// Registers a rows property and the errors, as_dict and score_columns methods. All four take the
// payload by const reference, so none of them can change the matrix.
const binding::ClassDef kNativePreparedEvaluationMatrixCore = binding::define_class<PreparedMatrixObject>(
    {.name = "NativePreparedEvaluationMatrixCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Typed scalar SoA output from a complete prepared evaluation batch."},
    {binding::property<matrix_rows, Borrow::Shared>("rows"), binding::method<matrix_errors, Borrow::Shared>("errors"),
     binding::method<matrix_as_dict, Borrow::Shared>("as_dict"),
     binding::method<matrix_score_columns, Borrow::Shared>(
         "score_columns",
         "Return only the scalar columns needed by hot WFO candidate scoring.\n\n"
         "This avoids the legacy as_dict compatibility path, its string provenance columns and\n"
         "per-row Python adaptation; the complete matrix remains available through as_dict for\n"
         "audit and compatibility callers.")});

}  // namespace corvane::py::batch
