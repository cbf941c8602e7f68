#pragma once

// Conversion of Python arguments into native values. Each converter returns false with the Python
// exception set; the declared list (parameters.hpp) adds the "while processing '{}'" note naming the
// parameter.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/binding/errors.hpp"
#include "module/binding/python.hpp"

namespace corvane::py::binding {

inline constexpr const char* kOutOfRangeIntegral = "out of range integral type conversion attempted";
inline constexpr const char* kStrIsNotAList = "a str is not accepted where a list of values is expected";

bool to_native(PyObject* object, double& out);
bool to_native(PyObject* object, std::int64_t& out);
bool to_native(PyObject* object, std::uint8_t& out);
bool to_native(PyObject* object, std::uint16_t& out);
bool to_native(PyObject* object, std::uint32_t& out);
bool to_native(PyObject* object, std::uint64_t& out);
bool to_native(PyObject* object, bool& out);
// The UTF-8 text of a str; valid while the object lives (arguments outlive their call).
bool to_native(PyObject* object, std::string_view& out);

// True for list and tuple and for instances of collections.abc.Sequence; sets no error.
// Returns -1 with an error set when the lookup itself fails.
int is_sequence(PyObject* object);

// The composite converters are declared before any is defined, so that each finds the others for its items.
template <class T>
bool to_native(PyObject* object, std::vector<T>& out);
template <class T>
bool to_native(PyObject* object, std::optional<T>& out);
template <class... Ts>
bool to_native(PyObject* object, std::tuple<Ts...>& out);

// ValueError for a tuple of `size` items where `expected` items are needed.
void raise_tuple_length(Py_ssize_t expected, Py_ssize_t size);

// A tuple (or tuple subclass) of exactly sizeof...(Ts) items, converted in order into `out...`; the
// first failing item ends the reading. Any other object is refused with TypeError.
template <class... Ts>
bool to_native_items(PyObject* object, Ts&... out) {
  if (!PyTuple_Check(object)) {
    raise_not_instance(object, "tuple");
    return false;
  }
  constexpr auto expected = static_cast<Py_ssize_t>(sizeof...(Ts));
  if (PyTuple_GET_SIZE(object) != expected) {
    raise_tuple_length(expected, PyTuple_GET_SIZE(object));
    return false;
  }
  Py_ssize_t index = 0;
  // A tuple's items cannot change while they are converted.
  return (to_native(PyTuple_GET_ITEM(object, index++), out) && ...);
}

template <class... Ts>
bool to_native(PyObject* object, std::tuple<Ts...>& out) {
  return std::apply([object](Ts&... items) { return to_native_items(object, items...); }, out);
}

// None gives no value; anything else the value's own conversion.
template <class T>
bool to_native(PyObject* object, std::optional<T>& out) {
  if (object == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!to_native(object, value)) return false;
  out = std::move(value);
  return true;
}

// Any sequence other than str, items converted one by one into `out` (cleared first, capacity kept).
template <class T>
bool to_native(PyObject* object, std::vector<T>& out) {
  // The text of a str item lives only as long as the item, which the list need not keep.
  static_assert(!std::is_same_v<T, std::string_view>, "a list of str is not borrowed as views");
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, kStrIsNotAList);
    return false;
  }
  const int sequence = is_sequence(object);
  if (sequence < 0) return false;
  if (sequence == 0) {
    raise_not_instance(object, "Sequence");
    return false;
  }
  out.clear();
  if (PyTuple_CheckExact(object)) {
    // A tuple cannot change while its items are converted.
    const Py_ssize_t size = PyTuple_GET_SIZE(object);
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      T value{};
      if (!to_native(PyTuple_GET_ITEM(object, i), value)) return false;
      out.push_back(value);
    }
    return true;
  }
  if (PyList_CheckExact(object)) {
    // An item's conversion may run Python code that changes the list: the length is read again
    // for every item and the item is held while it is converted, as the list's own iterator does.
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(object)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
      PyObject* item = Py_NewRef(PyList_GET_ITEM(object, i));
      T value{};
      const bool ok = to_native(item, value);
      Py_DECREF(item);
      if (!ok) return false;
      out.push_back(value);
    }
    return true;
  }
  PyObject* iterator = PyObject_GetIter(object);
  if (iterator == nullptr) return false;
  while (PyObject* item = PyIter_Next(iterator)) {
    T value{};
    const bool ok = to_native(item, value);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(iterator);
      return false;
    }
    out.push_back(value);
  }
  Py_DECREF(iterator);
  return !PyErr_Occurred();
}

}  // namespace corvane::py::binding
