#pragma once

// Module functions declared as values: the face writes the implementation and one `function<F>(...)`
// naming it and declaring its parameters.

#include <type_traits>

#include "module/binding/call.hpp"
#include "module/binding/entry.hpp"
#include "module/binding/parameters.hpp"
#include "module/binding/signature.hpp"

namespace corvane::py::binding {

namespace detail {

template <auto F>
PyObject* no_argument_function(PyObject*, PyObject*) {
  return entry([] { return F(); });
}

template <auto F>
PyObject* declared_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    DeclaredArgsOf<F> values{};
    if (!parse_declared<F>(args, nargs, kwnames, values)) return nullptr;
    return F(values);
  });
}

// Declares the parameter list of the entry F (rendered as `name` with `receiver` unless `name` is null,
// as for a constructor, which the class table renders) and the method table row that calls `entry`.
template <auto F, class Declaration>
PyMethodDef declare_entry(const char* name, const char* receiver,
                          std::initializer_list<Param<DeclaredArgsOf<F>>> params, const char* prose, PyCFunction entry,
                          int flags) {
  static_assert(sizeof(DeclaredOnce<F, Declaration>) != 0);
  auto* list = declare_parameters(params);
  if (name != nullptr) list->render(name, receiver, prose);
  ParameterSlot<F>::value = list;
  return {list->signature->name.c_str(), entry, flags, list->doc.c_str()};
}

}  // namespace detail

struct FunctionDef {
  PyMethodDef method;
  Signature* signature;
};

// Declares a module function without parameters: `PyObject* F()`; the docstring is "name()\n--\n\n"
// followed by `prose`.
template <auto F>
  requires std::is_invocable_v<decltype(F)>
FunctionDef function(const char* name, const char* prose = "") {
  const DeclaredList* list = declare_no_parameters(name, "", prose);
  return {{list->signature->name.c_str(), detail::no_argument_function<F>, METH_NOARGS, list->doc.c_str()},
          list->signature};
}

// Declares a module function over an argument struct: `PyObject* F(Args&)`, its parameters declared in
// `params` (see parameters.hpp); the docstring is the rendered text signature followed by `prose`.
template <auto F, class Declaration = decltype([] {})>
FunctionDef function(const char* name, std::initializer_list<Param<detail::DeclaredArgsOf<F>>> params,
                     const char* prose = "") {
  const PyMethodDef method = detail::declare_entry<F, Declaration>(
      name, "", params, prose,
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detail::declared_function<F>)),
      METH_FASTCALL | METH_KEYWORDS);
  return {method, detail::ParameterSlot<F>::value->signature};
}

// Creates the builtin-function object of `def` bound to `module`, with the module's name as __module__.
PyObject* new_function(const FunctionDef& def, PyObject* module);

}  // namespace corvane::py::binding
