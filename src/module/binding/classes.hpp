#pragma once

// Python classes declared as tables of members over a native payload struct.

#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/binding/borrow_flag.hpp"
#include "module/binding/call.hpp"
#include "module/binding/entry.hpp"
#include "module/binding/functions.hpp"
#include "module/binding/parameters.hpp"
#include "module/binding/signature.hpp"

namespace corvane::py::binding {

// How a member uses its object: frozen classes take none, readers a shared borrow, writers the exclusive one.
enum class Borrow : std::uint8_t { None = 0, Shared = 1, Exclusive = 2 };

// The module part of a class's qualified type name ("builtins.X" or "_corvane_native.X").
enum class ModulePart : std::uint8_t { Builtins = 0, Module = 1 };

struct ClassDef;

// Every object of a declared class starts with this header.
struct ObjectHeader {
  PyObject_HEAD BorrowFlag borrow;
  unsigned long owner_thread;  // creator's thread for a thread-bound class, else 0
  const ClassDef* def;
};

template <class T>
struct Object {
  ObjectHeader header;
  T payload;
};

enum class MemberKind : std::uint8_t { Method = 0, ClassMethod = 1, Property = 2, Constructor = 3 };

struct Member {
  MemberKind kind;
  PyMethodDef method;                // methods and class methods
  PyGetSetDef property;              // properties
  newfunc constructor;               // the constructor
  Signature** signature;             // where the entry finds its parameter list (methods, class methods, constructor)
  DeclaredList* declared = nullptr;  // a declared constructor's list, rendered with the class name
};

struct ClassSpec {
  const char* name;
  ModulePart module;
  // For a class with a constructor: "Name(a, b=1)\n--\n\n" then any prose. Else the plain docstring.
  const char* doc;
  bool frozen = false;
  bool thread_bound = false;
};

struct ClassDef {
  ClassSpec spec;
  std::string qualified_name;  // "builtins.Name" / "_corvane_native.Name"
  std::string native_path;     // "_corvane_native::Name", named in thread-binding failures
  Py_ssize_t basic_size;
  destructor release;
  newfunc constructor;
  std::vector<PyMethodDef> methods;     // null-terminated
  std::vector<PyGetSetDef> properties;  // null-terminated
  mutable PyTypeObject* type = nullptr;
  std::string rendered_doc;  // with a declared constructor: its text signature, then spec.doc
};

// The type object of `def`, created on first use and kept for the process; nullptr with the Python
// error set when it cannot be created.
PyTypeObject* type_object(const ClassDef& def);
// As type_object, but a creation failure is reported as unraisable and ends the call as an internal
// failure naming the class.
PyTypeObject* require_type_object(const ClassDef& def);

namespace detail {

unsigned long current_thread();
[[noreturn]] void fail_sent_to_other_thread(const ClassDef& def);
void finish_class(ClassDef& def, std::initializer_list<Member> members);

inline void check_thread(ObjectHeader* header) {
  if (header->owner_thread != 0 && header->owner_thread != current_thread()) fail_sent_to_other_thread(*header->def);
}

template <Borrow B>
class BorrowGuard {
 public:
  BorrowGuard() = default;
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard() { release(); }

  // Checks the thread binding, then takes the borrow; false with RuntimeError set on a conflict.
  bool acquire(ObjectHeader* header) {
    check_thread(header);
    if constexpr (B == Borrow::Shared) {
      if (!try_borrow_shared(header->borrow)) {
        PyErr_SetString(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
        return false;
      }
    } else if constexpr (B == Borrow::Exclusive) {
      if (!try_borrow_exclusive(header->borrow)) {
        PyErr_SetString(PyExc_RuntimeError, kAlreadyBorrowed);
        return false;
      }
    }
    flag_ = &header->borrow;
    return true;
  }
  void release() {
    if (flag_ == nullptr) return;
    if constexpr (B == Borrow::Shared) release_shared(*flag_);
    if constexpr (B == Borrow::Exclusive) release_exclusive(*flag_);
    flag_ = nullptr;
  }

 private:
  BorrowFlag* flag_ = nullptr;
};

template <class F>
struct MemberTraits;
template <class S>
struct MemberTraits<PyObject* (*)(S&)> {
  using Payload = std::remove_const_t<S>;
  static constexpr bool takes_call = false;
};
template <class S, class A>
struct MemberTraits<PyObject* (*)(S&, A&)> {
  using Payload = std::remove_const_t<S>;
  static constexpr bool takes_call = true;
  static constexpr bool declared = !std::is_same_v<std::remove_const_t<A>, Call>;
};

template <auto F, Borrow B>
PyObject* invoke_method(PyObject* self, Call* call) {
  using Traits = MemberTraits<decltype(F)>;
  auto* object = reinterpret_cast<Object<typename Traits::Payload>*>(self);
  BorrowGuard<B> guard;
  if (!guard.acquire(&object->header)) return nullptr;
  if constexpr (Traits::takes_call) {
    return F(object->payload, *call);
  } else {
    return F(object->payload);
  }
}

template <auto F, Borrow B>
PyObject* no_argument_method(PyObject* self, PyObject*) {
  return entry([&] { return invoke_method<F, B>(self, nullptr); });
}

template <auto F, Borrow B>
PyObject* keyword_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    Call call(*SignatureSlot<F>::value);
    if (!call.parse(args, nargs, kwnames)) return nullptr;
    return invoke_method<F, B>(self, &call);
  });
}

// A method over an argument struct: the arguments are parsed, the object borrowed, then the arguments
// converted (so a borrow conflict is reported before a conversion error, as for hand-read arguments).
template <auto F, Borrow B>
PyObject* declared_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    using Payload = typename MemberTraits<decltype(F)>::Payload;
    const auto& list = *ParameterSlot<F>::value;
    Call call(*list.signature);
    if (!call.parse(args, nargs, kwnames)) return nullptr;
    auto* object = reinterpret_cast<Object<Payload>*>(self);
    BorrowGuard<B> guard;
    if (!guard.acquire(&object->header)) return nullptr;
    DeclaredArgsOf<F> values{};
    if (!list.convert(call, values)) return nullptr;
    return F(object->payload, values);
  });
}

template <auto F>
PyObject* declared_class_method(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    DeclaredArgsOf<F> values{};
    if (!parse_declared<F>(args, nargs, kwnames, values)) return nullptr;
    return F(reinterpret_cast<PyTypeObject*>(cls), values);
  });
}

template <auto F>
PyObject* declared_constructor(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    DeclaredArgsOf<F> values{};
    if (!parse_declared<F>(args, kwargs, values)) return nullptr;
    return F(cls, values);
  });
}

template <auto F>
PyObject* class_method(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    Call call(*SignatureSlot<F>::value);
    if (!call.parse(args, nargs, kwnames)) return nullptr;
    return F(reinterpret_cast<PyTypeObject*>(cls), call);
  });
}

template <auto F>
PyObject* constructor(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    Call call(*SignatureSlot<F>::value);
    if (!call.parse(args, kwargs)) return nullptr;
    return F(cls, call);
  });
}

template <auto F, Borrow B>
PyObject* property_getter(PyObject* self, void*) {
  return entry([&] { return invoke_method<F, B>(self, nullptr); });
}

// Starts the release of an object as an entry of its own (the deferred-release queue is drained). A
// thread-bound object released on another thread is reported as unraisable and released all the same.
// False only when the payload must not be released here (the interpreter lock is not held as expected).
bool begin_release(ObjectHeader* header) noexcept;

template <class T>
void release_object(PyObject* self) noexcept {
  auto* object = reinterpret_cast<Object<T>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (begin_release(&object->header)) {
    EntryDepth depth;
    object->payload.~T();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

template <class F>
PyCFunction as_cfunction(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace detail

// A method. `F` is `PyObject* F(const T&)` / `PyObject* F(T&)` (no arguments) or takes `(T&, Call&)`;
// `doc` opens with "name($self, a, b=1)\n--\n\n".
template <auto F, Borrow B>
Member method(const char* doc) {
  Signature* signature = Signature::from_docstring(doc);
  detail::SignatureSlot<F>::value = signature;
  Member member{MemberKind::Method, {}, {}, nullptr, &detail::SignatureSlot<F>::value};
  if constexpr (detail::MemberTraits<decltype(F)>::takes_call) {
    member.method = {signature->name.c_str(), detail::as_cfunction(detail::keyword_method<F, B>),
                     METH_FASTCALL | METH_KEYWORDS, doc};
  } else {
    member.method = {signature->name.c_str(), detail::no_argument_method<F, B>, METH_NOARGS, doc};
  }
  return member;
}

// A class method such as from_prepared: `PyObject* F(PyTypeObject* cls, Call&)`; `doc` opens with
// "name($cls, a, b=1)\n--\n\n".
template <auto F>
Member class_method(const char* doc) {
  Signature* signature = Signature::from_docstring(doc);
  detail::SignatureSlot<F>::value = signature;
  return {MemberKind::ClassMethod,
          {signature->name.c_str(), detail::as_cfunction(detail::class_method<F>),
           METH_CLASS | METH_FASTCALL | METH_KEYWORDS, doc},
          {},
          nullptr,
          &detail::SignatureSlot<F>::value};
}

// A method over an argument struct: `PyObject* F(T& self, Args&)` (or `const T&`), its parameters
// declared in `params` (see parameters.hpp); the docstring is "name($self, ...)\n--\n\n" then `prose`.
template <auto F, Borrow B>
Member method(const char* name, std::initializer_list<Param<detail::DeclaredArgsOf<F>>> params,
              const char* prose = "") {
  static_assert(detail::MemberTraits<decltype(F)>::declared);
  return {MemberKind::Method,
          detail::declare_entry<F>(name, "$self", params, prose, detail::as_cfunction(detail::declared_method<F, B>),
                                   METH_FASTCALL | METH_KEYWORDS),
          {},
          nullptr,
          &detail::SignatureSlot<F>::value};
}

// A class method over an argument struct: `PyObject* F(PyTypeObject* cls, Args&)`.
template <auto F>
Member class_method(const char* name, std::initializer_list<Param<detail::DeclaredArgsOf<F>>> params,
                    const char* prose = "") {
  return {MemberKind::ClassMethod,
          detail::declare_entry<F>(name, "$cls", params, prose, detail::as_cfunction(detail::declared_class_method<F>),
                                   METH_CLASS | METH_FASTCALL | METH_KEYWORDS),
          {},
          nullptr,
          &detail::SignatureSlot<F>::value};
}

// The Python constructor over an argument struct: `PyObject* F(PyTypeObject* cls, Args&)`; the class
// docstring becomes "Name(...)\n--\n\n" followed by the class's own doc (prose only).
template <auto F>
Member constructor(std::initializer_list<Param<detail::DeclaredArgsOf<F>>> params) {
  detail::declare_entry<F>(nullptr, "", params, nullptr, nullptr, 0);
  return {MemberKind::Constructor,        {}, {}, detail::declared_constructor<F>, &detail::SignatureSlot<F>::value,
          detail::ParameterSlot<F>::value};
}

// A read-only property: `PyObject* F(const T&)`.
template <auto F, Borrow B>
Member property(const char* name, const char* doc = nullptr) {
  return {MemberKind::Property, {}, {name, detail::property_getter<F, B>, nullptr, doc, nullptr}, nullptr, nullptr};
}

// The Python constructor: `PyObject* F(PyTypeObject* cls, Call&)`, its text signature taken from the
// class docstring.
template <auto F>
Member constructor() {
  return {MemberKind::Constructor, {}, {}, detail::constructor<F>, &detail::SignatureSlot<F>::value};
}

// Declares a class over the payload `T` with its members in table order.
template <class T>
ClassDef define_class(ClassSpec spec, std::initializer_list<Member> members) {
  ClassDef def{spec, {},      {}, static_cast<Py_ssize_t>(sizeof(Object<T>)), detail::release_object<T>, nullptr, {},
               {},   nullptr, {}};
  detail::finish_class(def, members);
  return def;
}

// A new object of the class `def` holding `payload` (moved in), with a free borrow flag. Returns
// nullptr with MemoryError set when allocation fails; the payload is then released.
template <class T>
PyObject* new_object(const ClassDef& def, T&& payload) {
  PyTypeObject* type = require_type_object(def);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<Object<std::remove_cvref_t<T>>*>(self);
  new (&object->payload) std::remove_cvref_t<T>(std::forward<T>(payload));
  object->header.borrow.store(0, std::memory_order_relaxed);
  object->header.owner_thread = def.spec.thread_bound ? detail::current_thread() : 0;
  object->header.def = &def;
  return self;
}

// A borrow of an object of a declared class passed as an argument; released when the guard goes away.
template <class T, Borrow B>
class ObjectRef {
 public:
  ObjectRef() = default;
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;

  // Checks that `value` is exactly an instance of `def` and borrows it; false with the error set.
  bool borrow(PyObject* value, const ClassDef& def) {
    PyTypeObject* type = require_type_object(def);
    if (Py_TYPE(value) != type) {
      if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", def.spec.name);
      } else {
        raise_not_instance(value, def.spec.name);
      }
      return false;
    }
    object_ = reinterpret_cast<Object<T>*>(value);
    return guard_.acquire(&object_->header);
  }
  std::conditional_t<B == Borrow::Exclusive, T&, const T&> operator*() const { return object_->payload; }
  auto* operator->() const { return &**this; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(object_); }

 private:
  Object<T>* object_ = nullptr;
  detail::BorrowGuard<B> guard_;
};

}  // namespace corvane::py::binding
