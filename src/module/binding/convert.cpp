/*
 * Converts one Python argument object into a native value for the parameter conversion step. Each
 * converter returns false with the Python error set on failure, and writes `out` only on success.
 * Narrow unsigned integers pass through the signed 64-bit converter plus a range check. Booleans
 * accept only the two singletons and NumPy bool scalars. Strings are viewed in place as UTF-8.
 */
#include "module/binding/convert.hpp"

#include <limits>

#include "module/binding/array.hpp"

namespace corvane::py::binding {

namespace {

template <class Narrow>
bool to_narrow_unsigned(PyObject* object, Narrow& out) {
  std::int64_t wide = 0;
  if (!to_native(object, wide)) return false;
  // For uint8_t, 300 converts to wide 300, exceeds 255 and raises OverflowError; -1 fails the sign
  // test; values beyond int64 already failed inside to_native.
  if (wide < 0 || static_cast<std::uint64_t>(wide) > std::numeric_limits<Narrow>::max()) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRangeIntegral);
    return false;
  }
  out = static_cast<Narrow>(wide);
  return true;
}

}  // namespace

bool to_native(PyObject* object, double& out) {
  if (PyFloat_CheckExact(object)) {
    out = PyFloat_AS_DOUBLE(object);
    return true;
  }
  // -1.0 is a legal result, so only a pending error marks failure; non-float objects may convert
  // through their own __float__.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_native(PyObject* object, std::int64_t& out) {
  const long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_native(PyObject* object, std::uint8_t& out) { return to_narrow_unsigned(object, out); }
bool to_native(PyObject* object, std::uint16_t& out) { return to_narrow_unsigned(object, out); }
bool to_native(PyObject* object, std::uint32_t& out) { return to_narrow_unsigned(object, out); }

bool to_native(PyObject* object, std::uint64_t& out) {
  // PyNumber_Index rejects floats; a negative integer then fails in PyLong_AsUnsignedLongLong with
  // OverflowError.
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_native(PyObject* object, bool& out) {
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  // Other truthy objects, such as ints, are rejected rather than coerced.
  if (is_numpy_bool_scalar(object)) {
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) {
      const std::string name = type_qualname(object);
      PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion", name.c_str());
      return false;
    }
    const int truth = number->nb_bool(object);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_not_instance(object, "bool");
  return false;
}

bool to_native(PyObject* object, std::string_view& out) {
  if (!PyUnicode_Check(object)) {
    raise_not_instance(object, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return false;
  // The view points into the str object's cached UTF-8 buffer, so it stays valid only while that
  // object lives.
  out = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

void raise_tuple_length(Py_ssize_t expected, Py_ssize_t size) {
  PyErr_Format(PyExc_ValueError, "tuple has %zd items, expected %zd", size, expected);
}

int is_sequence(PyObject* object) {
  if (PyList_Check(object) || PyTuple_Check(object)) return 1;
  // Imported on first need and cached for the process; lists and tuples never trigger the import,
  // and an import failure returns -1 with the error set.
  static PyObject* sequence_abc = nullptr;
  if (sequence_abc == nullptr) {
    PyObject* abc = PyImport_ImportModule("collections.abc");
    if (abc == nullptr) return -1;
    sequence_abc = PyObject_GetAttrString(abc, "Sequence");
    Py_DECREF(abc);
    if (sequence_abc == nullptr) return -1;
  }
  return PyObject_IsInstance(object, sequence_abc);
}

}  // namespace corvane::py::binding
