#pragma once

#include <string>

#include "domain/error.hpp"
#include "module/binding/python.hpp"

namespace corvane::py::binding {

// The one place where a native error becomes a Python exception: each kind raises its built-in (value ->
// ValueError, runtime -> RuntimeError, type, attribute, not_implemented, memory, overflow), internal raises
// the internal-failure exception below, and reported leaves the exception that the failed callback already
// set as it is. Each raise returns nullptr, so a face can `return raise(...)`.
PyObject* raise(const domain::Error& error);
// A domain error raises ValueError with its display text.
PyObject* raise(const domain::DomainError& error);

// The internal-failure exception type (a direct BaseException subclass), created on first use.
PyObject* internal_failure_type();
// Sets the internal-failure exception with `text` (a fixed text when null or empty).
void set_internal_failure(const char* text);
// Throws the core's InternalFailure: aborts the current call and reaches Python as the exception above.
[[noreturn]] void fail_internal(std::string text);
// Turns the current Python exception into an internal failure carrying its text.
[[noreturn]] void fail_internal_from_python(const char* context);

// After a call into Python failed: when the raised exception is the internal-failure exception, prints
// a notice and its traceback to standard error and resumes the internal failure with the same text, so
// that it travels on to the outermost entry. Any other exception stays raised and the call returns.
void resume_internal_failure_from_python();

// Adds the note "while processing '{parameter}'" to the exception being raised.
void add_processing_note(const char* parameter);

// The qualified name of an object's type ('int', 'ndarray', ...).
std::string type_qualname(PyObject* object);
// TypeError "'{}' object is not an instance of '{}'" for `object`; returns nullptr.
PyObject* raise_not_instance(PyObject* object, const char* expected);

// Interned strings used by the layer, created once per process.
struct InternedStrings {
  PyObject* all;
  PyObject* name;
  PyObject* add_note;
};
const InternedStrings& interned();

}  // namespace corvane::py::binding
