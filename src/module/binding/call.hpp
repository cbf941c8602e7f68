#pragma once

// The parsed arguments of one keyword entry: one slot per parameter. Declared entries (parameters.hpp)
// are converted from the slots by their declaration, which is how every face reads its arguments; no
// argument is fetched by a hand-kept position.

#include <array>
#include <cstddef>

#include "module/binding/array.hpp"
#include "module/binding/convert.hpp"
#include "module/binding/errors.hpp"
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
  bool given(std::size_t index) const { return slots_[index] != nullptr; }
  // For parameters whose default is None: omitted or None means absent.
  bool absent(std::size_t index) const { return slots_[index] == nullptr || slots_[index] == Py_None; }
  const char* name(std::size_t index) const { return signature_.parameters[index].c_str(); }

 private:
  Signature& signature_;
  std::array<PyObject*, kMaxParameters> slots_;  // filled by parse(); left uninitialised until then
};

}  // namespace corvane::py::binding
