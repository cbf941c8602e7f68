#pragma once

// Parameter lists of keyword entries (declared, see parameters.hpp), their rendered text signature, and
// the parser that matches positional and keyword arguments against them with the interpreter-style
// messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "module/binding/python.hpp"

namespace corvane::py::binding {

inline constexpr std::size_t kMaxParameters = 64;

struct Signature {
  std::string name;                     // the entry's own name ("quantize_price_v1", "from_prepared")
  std::string full_name;                // the name used in messages ("quantize_price_v1()", "Cls.method()")
  std::vector<std::string> parameters;  // in order, without $self / $cls
  std::vector<std::uint8_t> required;   // 1 where the parameter has no default
  std::size_t positional = 0;           // parameters before a bare "*" (positional-or-keyword)
  std::size_t required_positional = 0;  // leading required positional parameters
  std::vector<PyObject*> py_names;      // interned parameter names, filled on first use
  std::vector<std::string> defaults;    // the Python text of each default ("" where required)

  // A declared list: `keyword_only_from` is the index of the first keyword-only parameter (size when none).
  // The returned signature lives for the process.
  static Signature* declared(std::string name, std::vector<std::string> parameters, std::vector<std::string> defaults,
                             std::size_t keyword_only_from);

  // The text signature "name($self, a, b=1, *, c=None)"; `receiver` is "$self", "$cls" or "" (functions
  // and constructors).
  std::string text(const char* receiver) const;

  void intern_names();
  std::size_t size() const { return parameters.size(); }
};

// Fills `slots` (borrowed references, nullptr where omitted) from a vectorcall argument vector.
// Returns false with TypeError set on a parsing error.
bool parse_arguments(Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots);
// The same for a positional tuple and a keyword dictionary (constructors).
bool parse_arguments(Signature& signature, PyObject* args, PyObject* kwargs, PyObject** slots);

}  // namespace corvane::py::binding
