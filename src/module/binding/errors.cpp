/*
 * Converts between native errors and Python exceptions in both directions. raise maps each native
 * error kind to an exception. fail_internal_from_python and resume_internal_failure_from_python go
 * the other way, taking the pending Python exception and throwing InternalFailure with its text.
 * The internal-failure type and the interned strings are function-local statics, created on first
 * use and then shared by every caller, so the interpreter must be running before any of these
 * functions is called.
 */
#include "module/binding/errors.hpp"

namespace corvane::py::binding {

namespace {

constexpr const char* kNoFailureText = "native code failed without a failure text";
constexpr const char* kResumedFailureNotice =
    "a native internal failure was raised inside a Python callback; resuming it in the native caller";
constexpr const char* kInternalFailureDoc =
    "A broken internal assumption of the native core. It derives from BaseException, not Exception, so that\n"
    "ordinary exception handlers do not swallow it.";

constexpr const char* kReportedWithoutException = "a native error was reported as raised, but no exception is set";

// internal and reported have no built-in of their own; raise handles both before it reaches this
// mapping, and any other value falls back to RuntimeError.
PyObject* exception_of(domain::ErrorKind kind) {
  switch (kind) {
    case domain::ErrorKind::type:
      return PyExc_TypeError;
    case domain::ErrorKind::value:
      return PyExc_ValueError;
    case domain::ErrorKind::runtime:
      return PyExc_RuntimeError;
    case domain::ErrorKind::attribute:
      return PyExc_AttributeError;
    case domain::ErrorKind::not_implemented:
      return PyExc_NotImplementedError;
    case domain::ErrorKind::memory:
      return PyExc_MemoryError;
    case domain::ErrorKind::overflow:
      return PyExc_OverflowError;
    case domain::ErrorKind::internal:
    case domain::ErrorKind::reported:
      break;
  }
  return PyExc_RuntimeError;
}

PyObject* intern_or_fail(const char* text) {
  PyObject* value = PyUnicode_InternFromString(text);
  // A failed intern does not return: the pending MemoryError's text goes into the thrown
  // InternalFailure.
  if (value == nullptr) fail_internal_from_python("interning a name");
  return value;
}

}  // namespace

PyObject* raise(const domain::Error& error) {
  switch (error.kind) {
    case domain::ErrorKind::reported:
      // The failed callback's exception is already set and travels on unchanged.
      if (PyErr_Occurred() == nullptr) set_internal_failure(kReportedWithoutException);
      return nullptr;
    case domain::ErrorKind::internal:
      set_internal_failure(error.text.c_str());
      return nullptr;
    default:
      PyErr_SetString(exception_of(error.kind), error.text.c_str());
      return nullptr;
  }
}

PyObject* raise(const domain::DomainError& error) { return raise(domain::to_error(error)); }

PyObject* internal_failure_type() {
  // Cached for the process. If creation fails it stays null with the error raised, and the next
  // call tries again.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("_corvane_native.NativeInternalFailure", kInternalFailureDoc, PyExc_BaseException,
                                     nullptr);
  }
  return type;
}

void set_internal_failure(const char* text) {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // the creation error stays raised
  PyErr_SetString(type, text != nullptr && text[0] != '\0' ? text : kNoFailureText);
}

void fail_internal(std::string text) { throw domain::InternalFailure(text); }

void fail_internal_from_python(const char* context) {
  std::string text = context;
  // Example: context "interning a name" with a pending MemoryError whose str is empty gives
  // "interning a name: ". Without a pending exception the text is the context alone.
  PyObject* raised = PyErr_GetRaisedException();
  if (raised != nullptr) {
    PyObject* shown = PyObject_Str(raised);
    if (shown != nullptr) {
      const char* utf8 = PyUnicode_AsUTF8(shown);
      if (utf8 != nullptr) {
        text += ": ";
        text += utf8;
      }
      Py_DECREF(shown);
    }
    // Clears any error raised by str() or the UTF-8 read, so nothing is left pending when the C++
    // exception leaves.
    PyErr_Clear();
    Py_DECREF(raised);
  }
  throw domain::InternalFailure(text);
}

void resume_internal_failure_from_python() {
  PyObject* type = internal_failure_type();
  // Any other exception, or none, stays pending untouched.
  if (type == nullptr || !PyErr_ExceptionMatches(type)) return;
  PyObject* raised = PyErr_GetRaisedException();
  std::string text;
  // When str() fails the text stays empty.
  if (PyObject* shown = PyObject_Str(raised)) {
    if (const char* utf8 = PyUnicode_AsUTF8(shown)) text = utf8;
    Py_DECREF(shown);
  }
  PyErr_Clear();
  PySys_WriteStderr("%s\n", kResumedFailureNotice);
  PyErr_DisplayException(raised);
  Py_DECREF(raised);
  throw domain::InternalFailure(text);
}

void add_processing_note(const char* parameter) {
  // The exception is taken out of the error indicator, because a method cannot be called on it
  // while it is still pending. The same object is put back at the end, with or without the note.
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", parameter);
  if (note != nullptr) {
    PyObject* result = PyObject_CallMethodOneArg(raised, interned().add_note, note);
    Py_DECREF(note);
    if (result == nullptr) {
      // A note that cannot be attached must not replace the conversion's own exception.
      PyErr_Clear();
    } else {
      Py_DECREF(result);
    }
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(raised);
}

std::string type_qualname(PyObject* object) {
  std::string name;
  PyObject* qualname = PyType_GetQualName(Py_TYPE(object));
  if (qualname != nullptr) {
    const char* utf8 = PyUnicode_AsUTF8(qualname);
    if (utf8 != nullptr) name = utf8;
    Py_DECREF(qualname);
  }
  // Covers both a failed qualname lookup and an empty name; the clear drops any error the lookup
  // left.
  if (name.empty()) {
    PyErr_Clear();
    name = Py_TYPE(object)->tp_name;
  }
  return name;
}

PyObject* raise_not_instance(PyObject* object, const char* expected) {
  const std::string name = type_qualname(object);
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(), expected);
  return nullptr;
}

const InternedStrings& interned() {
  static InternedStrings strings{};
  // `all` is assigned last, so it is non-null only once all three names exist. A throw partway
  // leaves it null, and the next call interns all three again.
  if (strings.all == nullptr) {
    strings.name = intern_or_fail("__name__");
    strings.add_note = intern_or_fail("add_note");
    strings.all = intern_or_fail("__all__");
  }
  return strings;
}

}  // namespace corvane::py::binding
