#pragma once

// Conversion of native results into Python objects. Each returns a new reference or nullptr with the
// interpreter's error set; the builders discard what they built when any item fails.

#include <concepts>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "module/binding/python.hpp"

namespace corvane::py::binding {

inline PyObject* to_python(double value) { return PyFloat_FromDouble(value); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
PyObject* to_python(T value) {
  if constexpr (std::is_signed_v<T>) {
    return PyLong_FromLongLong(value);
  } else {
    return PyLong_FromUnsignedLongLong(value);
  }
}
inline PyObject* to_python(bool value) { return Py_NewRef(value ? Py_True : Py_False); }
inline PyObject* to_python(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
inline PyObject* to_python(const char* text) { return PyUnicode_FromString(text); }
// Passes an already converted object through (a new reference or nullptr).
inline PyObject* to_python(PyObject* object) { return object; }

// A tuple of the converted values, in order.
template <class... Values>
PyObject* tuple_of(Values... values) {
  PyObject* items[] = {to_python(values)...};
  PyObject* tuple = nullptr;
  bool ok = true;
  for (PyObject* item : items) ok = ok && item != nullptr;
  if (ok) tuple = PyTuple_New(sizeof...(Values));
  if (tuple == nullptr) {
    for (PyObject* item : items) Py_XDECREF(item);
    return nullptr;
  }
  for (std::size_t i = 0; i < sizeof...(Values); ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i]);
  return tuple;
}

namespace detail {

// The interned str of a dictionary key (a new reference), or nullptr with the error set. The str of a
// key is made once and kept for the process; see to_python.cpp.
PyObject* dict_key(const char* key);

}  // namespace detail

// Builds a dictionary key by key in insertion order; the first failure discards it.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()) {}
  DictBuilder(const DictBuilder&) = delete;
  DictBuilder& operator=(const DictBuilder&) = delete;
  ~DictBuilder() { Py_XDECREF(dict_); }

  // Adds `key` with the converted `value` (a PyObject* is taken over). The key is the same interned
  // str on every call, so building a result makes no key objects.
  template <class Value>
  DictBuilder& set(const char* key, Value value) {
    PyObject* item = to_python(value);
    if (dict_ != nullptr) {
      PyObject* name = item != nullptr ? detail::dict_key(key) : nullptr;
      if (name == nullptr || PyDict_SetItem(dict_, name, item) < 0) Py_CLEAR(dict_);
      Py_XDECREF(name);
    }
    Py_XDECREF(item);
    return *this;
  }
  // The dictionary, or nullptr with the error set.
  PyObject* finish() { return std::exchange(dict_, nullptr); }

 private:
  PyObject* dict_;
};

namespace detail {

// A new list of `convert(value)` for each value of a range, in order.
template <class Range, class Convert>
PyObject* list_of(const Range& values, Convert convert) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(std::size(values)));
  if (list == nullptr) return nullptr;
  Py_ssize_t index = 0;
  for (const auto& value : values) {
    PyObject* item = convert(value);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, index++, item);
  }
  return list;
}

}  // namespace detail

// A new list of the converted values of a range.
template <class Range>
PyObject* make_list(const Range& values) {
  return detail::list_of(values, [](const auto& value) { return to_python(value); });
}

// A new list of `convert(value)` (a new reference, or nullptr with the error set) for each value of a range.
template <class Range, class Convert>
PyObject* make_list(const Range& values, Convert convert) {
  return detail::list_of(values, convert);
}

// A new list of lists from a range of fixed-width rows (each row a range of values), in row order.
template <class Rows>
PyObject* make_row_lists(const Rows& rows) {
  return detail::list_of(rows, [](const auto& row) { return make_list(row); });
}

}  // namespace corvane::py::binding
