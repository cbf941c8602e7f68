#pragma once

#include <cstdint>
#include <string>

#include "domain/error.hpp"
#include "module/binding/python.hpp"

namespace corvane::py::binding {

// The built-in exception kinds that native errors become at the boundary.
enum class BoundaryErrorKind : std::uint8_t {
  TypeError = 0,
  ValueError = 1,
  RuntimeError = 2,
  AttributeError = 3,
  NotImplementedError = 4,
};

// An error value on its way to Python: raised as the built-in of its kind with the message as only argument.
struct BoundaryError {
  BoundaryErrorKind kind;
  std::string message;
};

// Each raise_* sets the Python exception and returns nullptr, so a face can `return raise(...)`.
PyObject* raise(const BoundaryError& error);
PyObject* raise(BoundaryErrorKind kind, const char* message);
// A core error becomes ValueError with its display text.
PyObject* raise(const domain::DomainError& error);
// The two kinds a face raises most, with a refusal text.
PyObject* raise_value_error(const std::string& message);
PyObject* raise_runtime_error(const std::string& message);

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
