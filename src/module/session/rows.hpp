#pragma once

// Fixed-width native rows as Python lists of lists (fill, event and active-order rows of a step).
// Built in the binding layer's style over its list converter.

#include <vector>

#include "binding/result.hpp"

namespace corvane::session {

// A new list with one inner list per row, in row order; nullptr with the error set on failure.
template <class Row>
PyObject* rows_to_list(const std::vector<Row>& rows) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) return nullptr;
  Py_ssize_t index = 0;
  for (const Row& row : rows) {
    PyObject* item = binding::make_list(row);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, index++, item);
  }
  return list;
}

}  // namespace corvane::session
