/*
 * Exposes a finished walk-forward metric matrix to Python as a frozen object whose attributes are
 * computed on each access from one field table. Per-row numeric fields become fresh NumPy arrays,
 * and the two per-row fingerprints become Python lists. Status and liquidation go through their
 * own column helpers. Matrix-wide scalars and the two hex fingerprints are plain attributes.
 * as_dict walks the same table, so attribute order and dictionary order cannot drift apart. The
 * Python object owns the matrix that new_native_wfo_metric_matrix_v2_object moves into it.
 */
#include "module/batch/wfo_matrix_class.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "module/binding/record.hpp"

namespace corvane::py::batch {

using corvane::batch::metric_liquidated_column;
using corvane::batch::metric_status_column;
using corvane::batch::WfoMetricMatrix;
using corvane::batch::WfoMetricRow;

namespace {

using binding::Borrow;

// One row field as a fresh NumPy array handed over without a further copy.
template <auto Member>
PyObject* row_column(const WfoMetricMatrix& matrix) {
  // Each access rebuilds the column from matrix.rows, and nothing is cached on the object, so two
  // reads of one attribute give two separate arrays.
  return binding::hand_over(metric_row_column(std::span<const WfoMetricRow>(matrix.rows), Member));
}

// The fingerprint fields come back as a Python list built from the rows, not as a NumPy array.
template <auto Member>
PyObject* fingerprint_column(const WfoMetricMatrix& matrix) {
  return binding::make_list(metric_fingerprint_column(matrix.rows, Member));
}

PyObject* status_column(const WfoMetricMatrix& matrix) { return binding::hand_over(metric_status_column(matrix.rows)); }

// Liquidation flags go through hand_over_bools instead of hand_over, which is why they get their
// own helper rather than row_column.
PyObject* liquidated_column(const WfoMetricMatrix& matrix) {
  return binding::hand_over_bools(metric_liquidated_column(matrix.rows));
}

// WFO_COLUMN uses one token for the Python name, the row member and the doc text, so a column
// cannot be exposed under a name that differs from its member.
#define WFO_COLUMN(name) binding::computed<WfoMetricMatrix>(#name, row_column<&WfoMetricRow::name>, #name)
// WFO_SCALAR does the same for matrix-level members, which are exposed as plain fields and not as
// per-row columns.
#define WFO_SCALAR(name) binding::field<&WfoMetricMatrix::name>(#name, #name)

// Both matrix-wide fingerprints are turned into hex text on every read, the same way the runtime's
// plan_fingerprint getter does it.
PyObject* plan_fingerprint_text(const WfoMetricMatrix& m) {
  return binding::to_python(fingerprint_hex(m.plan_fingerprint));
}
PyObject* intent_fingerprint_text(const WfoMetricMatrix& m) {
  return binding::to_python(fingerprint_hex(m.intent_fingerprint));
}

// Every attribute in the order of the dictionary; the getters and as_dict read this one table.
constexpr std::array kMatrixFields{
    WFO_COLUMN(candidate_id),
    WFO_COLUMN(fold_id),
    WFO_COLUMN(scenario_id),
    binding::computed<WfoMetricMatrix>("status", status_column, "status"),
    WFO_COLUMN(final_equity),
    WFO_COLUMN(fold_return),
    WFO_COLUMN(fold_sharpe),
    WFO_COLUMN(fold_sortino),
    WFO_COLUMN(max_drawdown),
    WFO_COLUMN(turnover),
    WFO_COLUMN(total_fee),
    WFO_COLUMN(total_funding),
    WFO_COLUMN(fill_rate),
    WFO_COLUMN(fill_count),
    WFO_COLUMN(rejected_count),
    binding::computed<WfoMetricMatrix>("liquidated", liquidated_column, "liquidated"),
    binding::computed<WfoMetricMatrix>("request_fingerprint", fingerprint_column<&WfoMetricRow::request_fingerprint>,
                                       "request_fingerprint"),
    binding::computed<WfoMetricMatrix>("terminal_fingerprint", fingerprint_column<&WfoMetricRow::terminal_fingerprint>,
                                       "terminal_fingerprint"),
    WFO_COLUMN(error_slot),
    WFO_SCALAR(errors),
    WFO_SCALAR(errors_dropped),
    binding::computed<WfoMetricMatrix>("plan_fingerprint", plan_fingerprint_text, "plan_fingerprint"),
    binding::computed<WfoMetricMatrix>("intent_fingerprint", intent_fingerprint_text, "intent_fingerprint"),
    WFO_SCALAR(audit),
    WFO_SCALAR(worker_count),
    WFO_SCALAR(active_worker_count),
    WFO_SCALAR(worker_tasks),
    WFO_SCALAR(market_copy_bytes),
    WFO_SCALAR(candidate_execution_copy_bytes),
    WFO_SCALAR(intent_ingest_bytes),
    WFO_SCALAR(worker_pool_creations),
    WFO_SCALAR(worker_pool_batches),
    WFO_SCALAR(poison_recoveries),
};

#undef WFO_COLUMN
#undef WFO_SCALAR

// Because as_dict reads kMatrixFields, adding or reordering an entry in that table changes the
// properties and the dictionary keys together.
PyObject* matrix_as_dict(const WfoMetricMatrix& self) { return binding::fields_dict(kMatrixFields, self); }

}  // namespace

// Takes the matrix by value and moves it into the new object, so a caller that passes with
// std::move gives up its rows without another copy.
PyObject* new_native_wfo_metric_matrix_v2_object(WfoMetricMatrix matrix) {
  return binding::new_object(kNativeWfoMetricMatrixV2, std::move(matrix));
}

// The class is declared frozen, and every attribute comes from kMatrixFields; as_dict is the only
// method.
const binding::ClassDef kNativeWfoMetricMatrixV2 = binding::define_class<WfoMetricMatrix>(
    {.name = "NativeWfoMetricMatrixV2",
     .module = binding::ModulePart::Module,
     .doc = "Typed, scalar-only result of one prepared native WFO score or selected audit rerun. The C++\n"
            "execution loop never constructs it: it is a cold-path view over natively owned metric rows,\n"
            "converted column by column (structure-of-arrays compatible) each time a column is asked for.",
     .frozen = true},
    {binding::field_properties<WfoMetricMatrix, kMatrixFields, Borrow::None>(),
     binding::method<matrix_as_dict, Borrow::None>(
         "as_dict",
         "Explicit cold-path conversion for pandas/Optuna adapters. Execution\n"
         "and metric collection always complete before this dictionary exists.")});

}  // namespace corvane::py::batch
