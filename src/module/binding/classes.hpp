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

enum class MemberKind : std::uint8_t { Method = 0, ClassMethod = 1, Property = 2, Constructor = 3, Group = 4 };

struct Member {
  MemberKind kind;
  PyMethodDef method;                // methods and class methods
  PyGetSetDef property;              // properties
  newfunc constructor;               // the constructor
  DeclaredList* declared = nullptr;  // the parameter list of a method, class method or constructor
  std::vector<Member> group = {};    // members declared together (see members), in their order
};

struct ClassSpec {
  const char* name;
  ModulePart module;
  // The prose of the docstring; with a constructor it follows the rendered "Name(a, b=1)\n--\n\n".
  const char* doc;
  bool frozen = false;
  bool thread_bound = false;
};

// What a class's member table becomes: built once per class and never destroyed. The type object made
// from it refers to its method and property tables for as long as the process runs, and the class
// definitions are globals, which must not be torn down at exit while other threads may still run.
struct ClassTables {
  std::string qualified_name;           // "builtins.Name" / "_corvane_native.Name"
  std::string native_path;              // "_corvane_native::Name", named in thread-binding failures
  std::vector<PyMethodDef> methods;     // null-terminated
  std::vector<PyGetSetDef> properties;  // null-terminated
  std::string rendered_doc;             // with a constructor: its text signature, then spec.doc
};

// A class definition: trivially destructible, so nothing of it is destroyed at exit.
struct ClassDef {
  ClassSpec spec;
  ClassTables* tables;
  Py_ssize_t basic_size;
  destructor release;
  newfunc constructor;
  mutable PyTypeObject* type = nullptr;
};
static_assert(std::is_trivially_destructible_v<ClassDef>);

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
  static constexpr bool takes_arguments = false;
};
template <class S, class A>
struct MemberTraits<PyObject* (*)(S&, A&)> {
  using Payload = std::remove_const_t<S>;
  static constexpr bool takes_arguments = true;
};

// Borrows the object as B says, then calls `PyObject* F(T&)` (or `const T&`) on its payload.
template <auto F, Borrow B>
PyObject* invoke_method(PyObject* self) {
  auto* object = reinterpret_cast<Object<typename MemberTraits<decltype(F)>::Payload>*>(self);
  BorrowGuard<B> guard;
  if (!guard.acquire(&object->header)) return nullptr;
  return F(object->payload);
}

template <auto F, Borrow B>
PyObject* no_argument_method(PyObject* self, PyObject*) {
  return entry([&] { return invoke_method<F, B>(self); });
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

template <auto F, Borrow B>
PyObject* property_getter(PyObject* self, void*) {
  return entry([&] { return invoke_method<F, B>(self); });
}

// Starts the release of an object: a thread-bound object released on another thread is reported as
// unraisable and released all the same. False only when the payload must not be released here (the
// interpreter lock is not held as expected).
bool begin_release(ObjectHeader* header);

// The deallocator of every declared class. Not noexcept, and the payload's destructor releases no
// Python object itself (its references are queued): the queued references are released once the
// object is freed, in ordinary code, where the unwind that may end the thread can pass.
template <class T>
void release_object(PyObject* self) {
  auto* object = reinterpret_cast<Object<T>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  const bool released = begin_release(&object->header);
  if (released) {
    EntryDepth depth;
    object->payload.~T();
  }
  type->tp_free(self);
  Py_DECREF(type);  // never the last reference: the module keeps each of its types for the process
  if (released) release_deferred();
}

template <class F>
PyCFunction as_cfunction(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace detail

// A method without parameters: `PyObject* F(T& self)` (or `const T&`); the docstring is
// "name($self)\n--\n\n" followed by `prose`.
template <auto F, Borrow B>
  requires(!detail::MemberTraits<decltype(F)>::takes_arguments)
Member method(const char* name, const char* prose = "") {
  DeclaredList* list = declare_no_parameters(name, "$self", prose);
  return {MemberKind::Method,
          {list->signature->name.c_str(), detail::no_argument_method<F, B>, METH_NOARGS, list->doc.c_str()},
          {},
          nullptr,
          list};
}

// A method over an argument struct: `PyObject* F(T& self, Args&)` (or `const T&`), its parameters
// declared in `params` (see parameters.hpp); the docstring is "name($self, ...)\n--\n\n" then `prose`.
// `Declaration` is left to its default, a type of its own at every call, so that a second parameter
// list for F does not compile (see DeclaredOnce); so for every declaring function below.
template <auto F, Borrow B, class Declaration = decltype([] {})>
  requires detail::MemberTraits<decltype(F)>::takes_arguments
Member method(const char* name, std::initializer_list<Param<detail::DeclaredArgsOf<F>>> params,
              const char* prose = "") {
  return {MemberKind::Method,
          detail::declare_entry<F, Declaration>(name, "$self", params, prose,
                                                detail::as_cfunction(detail::declared_method<F, B>),
                                                METH_FASTCALL | METH_KEYWORDS),
          {},
          nullptr,
          detail::ParameterSlot<F>::value};
}

// A class method over an argument struct, such as from_prepared: `PyObject* F(PyTypeObject* cls, Args&)`.
template <auto F, class Declaration = decltype([] {})>
Member class_method(const char* name, std::initializer_list<Param<detail::DeclaredArgsOf<F>>> params,
                    const char* prose = "") {
  return {MemberKind::ClassMethod,
          detail::declare_entry<F, Declaration>(name, "$cls", params, prose,
                                                detail::as_cfunction(detail::declared_class_method<F>),
                                                METH_CLASS | METH_FASTCALL | METH_KEYWORDS),
          {},
          nullptr,
          detail::ParameterSlot<F>::value};
}

// The Python constructor over an argument struct: `PyObject* F(PyTypeObject* cls, Args&)`; the class
// docstring becomes "Name(...)\n--\n\n" followed by the class's own doc (prose only).
template <auto F, class Declaration = decltype([] {})>
Member constructor(std::initializer_list<Param<detail::DeclaredArgsOf<F>>> params) {
  detail::declare_entry<F, Declaration>(nullptr, "", params, nullptr, nullptr, 0);
  return {MemberKind::Constructor, {}, {}, detail::declared_constructor<F>, detail::ParameterSlot<F>::value};
}

// A read-only property: `PyObject* F(const T&)`.
template <auto F, Borrow B>
Member property(const char* name, const char* doc = nullptr) {
  return {MemberKind::Property, {}, {name, detail::property_getter<F, B>, nullptr, doc, nullptr}, nullptr, nullptr};
}

// Members declared together, e.g. the properties made from a field table; they take the group's place
// in the table.
inline Member members(std::vector<Member> group) {
  return {MemberKind::Group, {}, {}, nullptr, nullptr, std::move(group)};
}

// Declares a class over the payload `T` with its members in table order.
template <class T>
ClassDef define_class(ClassSpec spec, std::initializer_list<Member> members) {
  ClassDef def{spec, new ClassTables{}, static_cast<Py_ssize_t>(sizeof(Object<T>)), detail::release_object<T>, nullptr};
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
