/*
 * Builds the parameter lists of declared entries, renders their text signature, and matches a
 * call's positional and keyword arguments into a slot array. Parse errors raise TypeError with
 * interpreter-style wording. Both parse_arguments overloads follow the same sequence:
 * fill_positional clears every slot and copies the positionals, place_keyword puts each keyword
 * into the slot of its name, and check_required reports required slots left empty. The interned
 * py_names are made on a signature's first parse, so that call mutates it. Declared signatures are
 * heap-allocated and never freed.
 */
#include "module/binding/signature.hpp"

#include "module/binding/errors.hpp"

namespace corvane::py::binding {

namespace {

// The format's first %s receives full_name. The result is always false, so callers can write
// `return type_error(...)`.
bool type_error(const char* format, const std::string& full_name, auto... values) {
  PyErr_Format(PyExc_TypeError, format, full_name.c_str(), values...);
  return false;
}

bool report_too_many(const Signature& signature, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // With no defaulted positional, the count is exact: positional 2, given 3 gives "f() takes 2
  // positional arguments but 3 were given".
  if (signature.required_positional == signature.positional) {
    return type_error("%s takes %zu positional arguments but %zd %s given", signature.full_name, signature.positional,
                      given, verb);
  }
  // Otherwise a range is reported, e.g. "from 1 to 3".
  return type_error("%s takes from %zu to %zu positional arguments but %zd %s given", signature.full_name,
                    signature.required_positional, signature.positional, given, verb);
}

// Joins the quoted names: two give "'a' and 'b'", three give "'a', 'b', and 'c'".
bool report_missing(const Signature& signature, const std::vector<std::size_t>& missing, const char* kind) {
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) {
        names += " and ";
      } else {
        names += i + 1 == missing.size() ? ", and " : ", ";
      }
    }
    names += '\'';
    names += signature.parameters[missing[i]];
    names += '\'';
  }
  return type_error("%s missing %zu required %s %s: %s", signature.full_name, missing.size(), kind,
                    missing.size() == 1 ? "argument" : "arguments", names.c_str());
}

// The first pass matches by pointer, which hits when the caller's key is the same interned str.
// The second pass compares text. Any error the comparisons leave is cleared, so the caller raises
// its own TypeError. Returns -1 when no name matches.
std::ptrdiff_t find_parameter(const Signature& signature, PyObject* key) {
  const std::size_t count = signature.py_names.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (signature.py_names[i] == key) return static_cast<std::ptrdiff_t>(i);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (PyUnicode_Compare(signature.py_names[i], key) == 0) return static_cast<std::ptrdiff_t>(i);
  }
  PyErr_Clear();
  return -1;
}

bool place_keyword(const Signature& signature, PyObject** slots, PyObject* key, PyObject* value) {
  const std::ptrdiff_t index = find_parameter(signature, key);
  if (index < 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", signature.full_name.c_str(), key);
    return false;
  }
  // A slot already filled by a positional or an earlier keyword means a duplicate. The stored
  // value stays a borrowed reference.
  if (slots[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", signature.full_name.c_str(), key);
    return false;
  }
  slots[index] = value;
  return true;
}

bool check_required(const Signature& signature, PyObject** slots) {
  std::vector<std::size_t> missing;
  // Positional gaps are reported first. Keyword-only gaps are only looked for when none are
  // missing, so `missing` is empty again at that point.
  for (std::size_t i = 0; i < signature.positional; ++i) {
    if (signature.required[i] != 0 && slots[i] == nullptr) missing.push_back(i);
  }
  if (!missing.empty()) return report_missing(signature, missing, "positional");
  for (std::size_t i = signature.positional; i < signature.size(); ++i) {
    if (signature.required[i] != 0 && slots[i] == nullptr) missing.push_back(i);
  }
  if (!missing.empty()) return report_missing(signature, missing, "keyword");
  return true;
}

bool fill_positional(Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject** slots) {
  if (signature.py_names.empty() && !signature.parameters.empty()) signature.intern_names();
  // Slots are cleared before the count check, so every slot of size() entries is defined even on
  // failure.
  for (std::size_t i = 0; i < signature.size(); ++i) slots[i] = nullptr;
  if (static_cast<std::size_t>(nargs) > signature.positional) return report_too_many(signature, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  return true;
}

// True only when every parameter is a required positional. Because fill_positional already refused
// more than `positional`, nargs then equals size(): with size 3 and nargs 3, all slots are filled
// and check_required can be skipped.
bool only_required_positional_given(const Signature& signature, Py_ssize_t nargs) {
  return static_cast<std::size_t>(nargs) >= signature.required_positional &&
         signature.required_positional == signature.size();
}

}  // namespace

Signature* Signature::declared(std::string name, std::vector<std::string> parameters, std::vector<std::string> defaults,
                               std::size_t keyword_only_from) {
  // `defaults` is indexed by each parameter's position, so it must be at least as long as
  // `parameters`. An empty default text marks a parameter as required.
  if (parameters.size() > kMaxParameters) throw domain::InternalFailure("too many parameters in " + name);
  auto* signature = new Signature();  // lives for the process, like the entry that uses it
  signature->name = std::move(name);
  signature->full_name = signature->name + "()";
  signature->positional = keyword_only_from;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const bool required = defaults[i].empty();
    signature->required.push_back(required ? 1 : 0);
    if (i < keyword_only_from) {
      if (required && signature->required_positional == i) ++signature->required_positional;
      // Trace with defaults {"", "1", ""} and all positional: i=0 raises required_positional to 1,
      // and i=1 is defaulted. At i=2, required_positional is 1, not 2, so the check throws.
      if (required && signature->required_positional != i + 1) {
        throw domain::InternalFailure("required parameter after a defaulted one in " + signature->name);
      }
    }
  }
  signature->parameters = std::move(parameters);
  signature->defaults = std::move(defaults);
  return signature;
}

// With receiver "$self", parameters a, b, c, defaults "", "1", "None" and positional 2, the result
// is "f($self, a, b=1, *, c=None)". When positional equals the size, no "*" is written.
std::string Signature::text(const char* receiver) const {
  std::string out = name + "(";
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (receiver != nullptr && *receiver != '\0') {
    separate();
    out += receiver;
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (i == positional) {
      separate();
      out += '*';
    }
    separate();
    out += parameters[i];
    if (i < defaults.size() && !defaults[i].empty()) {
      out += '=';
      out += defaults[i];
    }
  }
  out += ')';
  return out;
}

void Signature::intern_names() {
  py_names.reserve(parameters.size());
  for (const std::string& parameter : parameters) {
    // Names keep parameter order, so a py_names index is also the slot index.
    PyObject* interned = PyUnicode_InternFromString(parameter.c_str());
    if (interned == nullptr) fail_internal_from_python("interning a parameter name");
    py_names.push_back(interned);
  }
}

bool parse_arguments(Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots) {
  if (!fill_positional(signature, args, nargs, slots)) return false;
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      // In a vectorcall, keyword values follow the positionals in args, and the i-th name in
      // kwnames pairs with args[nargs + i].
      if (!place_keyword(signature, slots, PyTuple_GET_ITEM(kwnames, i), args[nargs + i])) return false;
    }
  } else if (only_required_positional_given(signature, nargs)) {
    // Without keywords, a call filling every required positional needs no further check.
    return true;
  }
  return check_required(signature, slots);
}

bool parse_arguments(Signature& signature, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  // The address of item 0 is the start of the tuple's item array, which gives the same layout as a
  // vectorcall argument vector.
  if (!fill_positional(signature, &PyTuple_GET_ITEM(args, 0), nargs, slots)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!place_keyword(signature, slots, key, value)) return false;
    }
  }
  return check_required(signature, slots);
}

}  // namespace corvane::py::binding
