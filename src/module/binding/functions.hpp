#pragma once

// Module functions declared as values: the face writes the implementation and one `function<F>(doc)`.

#include <type_traits>

#include "module/binding/call.hpp"
#include "module/binding/entry.hpp"
#include "module/binding/parameters.hpp"
#include "module/binding/signature.hpp"

namespace corvane::py::binding {

namespace detail {

template <auto F>
struct SignatureSlot {
  static inline Signature* value = nullptr;  // constant-initialised; set while the entry is declared
};

template <auto F>
PyObject* no_argument_function(PyObject*, PyObject*) {
  return entry([] { return F(); });
}

template <auto F>
PyObject* keyword_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    Call call(*SignatureSlot<F>::value);
    if (!call.parse(args, nargs, kwnames)) return nullptr;
    return F(call);
  });
}

template <auto F>
PyObject* declared_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    DeclaredArgsOf<F> values{};
    if (!parse_declared<F>(args, nargs, kwnames, values)) return nullptr;
    return F(values);
  });
}

}  // namespace detail

struct FunctionDef {
  PyMethodDef method;
  Signature* signature;
};

// Declares a module function. `F` is `PyObject* F()` (a no-argument function) or `PyObject* F(Call&)`
// (a keyword function); `doc` opens with the text signature: "name(a, b=1)\n--\n\n" then any prose.
template <auto F>
FunctionDef function(const char* doc) {
  Signature* signature = Signature::from_docstring(doc);
  detail::SignatureSlot<F>::value = signature;
  if constexpr (std::is_invocable_v<decltype(F)>) {
    return {{signature->name.c_str(), detail::no_argument_function<F>, METH_NOARGS, doc}, signature};
  } else {
    return {{signature->name.c_str(),
             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detail::keyword_function<F>)),
             METH_FASTCALL | METH_KEYWORDS, doc},
            signature};
  }
}

namespace detail {

// Declares the parameter list of the entry F (rendered as `name` with `receiver` unless `name` is null,
// as for a constructor, which the class table renders) and the method table row that calls `entry`.
template <auto F>
PyMethodDef declare_entry(const char* name, const char* receiver,
                          std::initializer_list<Param<DeclaredArgsOf<F>>> params, const char* prose, PyCFunction entry,
                          int flags) {
  auto* list = declare_parameters(params);
  if (name != nullptr) list->render(name, receiver, prose);
  ParameterSlot<F>::value = list;
  SignatureSlot<F>::value = list->signature;
  return {list->signature->name.c_str(), entry, flags, list->doc.c_str()};
}

}  // namespace detail

// Declares a module function over an argument struct: `PyObject* F(Args&)`, its parameters declared in
// `params` (see parameters.hpp); the docstring is the rendered text signature followed by `prose`.
template <auto F>
FunctionDef function(const char* name, std::initializer_list<Param<detail::DeclaredArgsOf<F>>> params,
                     const char* prose = "") {
  const PyMethodDef method = detail::declare_entry<F>(
      name, "", params, prose,
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detail::declared_function<F>)),
      METH_FASTCALL | METH_KEYWORDS);
  return {method, detail::SignatureSlot<F>::value};
}

// Creates the builtin-function object of `def` bound to `module`, with the module's name as __module__.
PyObject* new_function(const FunctionDef& def, PyObject* module);

}  // namespace corvane::py::binding
