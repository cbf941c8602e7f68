#pragma once

// The parsed arguments of one keyword entry: one slot per parameter, converted by the entry's declared
// list (parameters.hpp), which is how every face reads its arguments; no argument is fetched by a
// hand-kept position.

#include <array>
#include <cstddef>

#include "module/binding/signature.hpp"

namespace corvane::py::binding {

class Call {
 public:
  explicit Call(Signature& signature) : signature_(signature) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return parse_arguments(signature_, args, nargs, kwnames, slots_.data());
  }
  bool parse(PyObject* args, PyObject* kwargs) { return parse_arguments(signature_, args, kwargs, slots_.data()); }

  // The argument object (borrowed), or nullptr when omitted.
  PyObject* object(std::size_t index) const { return slots_[index]; }

 private:
  Signature& signature_;
  std::array<PyObject*, kMaxParameters> slots_;  // filled by parse(); left uninitialised until then
};

}  // namespace corvane::py::binding
