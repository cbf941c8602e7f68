#include "module/binding/classes.hpp"

#include <cstdio>

#include "pythread.h"

namespace corvane::py::binding {

namespace detail {

unsigned long current_thread() { return PyThread_get_thread_ident(); }

void fail_sent_to_other_thread(const ClassDef& def) {
  fail_internal(def.tables->native_path + " is unsendable, but sent to another thread");
}

namespace {

// Reports an error of a release through the unraisable hook, keeping any exception already being raised.
// Not the object itself: it is being released, and the hook must not take a new reference to it.
void report_unraisable(bool internal, const char* text) {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* type = internal ? internal_failure_type() : PyExc_RuntimeError;
  if (type != nullptr) PyErr_SetString(type, text);
  PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(pending);
}

void add_member(ClassDef& def, const Member& member) {
  switch (member.kind) {
    case MemberKind::Method:
    case MemberKind::ClassMethod:
      member.declared->signature->full_name =
          std::string(def.spec.name) + "." + member.declared->signature->name + "()";
      def.tables->methods.push_back(member.method);
      break;
    case MemberKind::Property:
      def.tables->properties.push_back(member.property);
      break;
    case MemberKind::Constructor:
      member.declared->render(def.spec.name, "", def.spec.doc);
      def.tables->rendered_doc = member.declared->doc;
      member.declared->signature->full_name = std::string(def.spec.name) + ".__new__()";
      def.constructor = member.constructor;
      break;
    case MemberKind::Group:
      for (const Member& part : member.group) add_member(def, part);
      break;
  }
}

}  // namespace

bool begin_release(ObjectHeader* header) {
  if (t_entry_depth < 0) {
    // Only reachable through a broken assumption; releasing Python-facing state here is not safe.
    report_unraisable(true, "object released on a thread that released the interpreter lock");
    return false;
  }
  if (header->owner_thread != 0 && header->owner_thread != current_thread()) {
    // Still reported, but released all the same: nothing can reach an object whose last reference
    // is gone, and keeping its payload would leak it (with its market, tens of megabytes) for good.
    char text[256];
    std::snprintf(text, sizeof text, "%s is unsendable, but is being dropped on another thread",
                  header->def->tables->native_path.c_str());
    report_unraisable(false, text);
  }
  return true;
}

void finish_class(ClassDef& def, std::initializer_list<Member> members) {
  const char* module = def.spec.module == ModulePart::Builtins ? "builtins." : "_corvane_native.";
  def.tables->qualified_name = std::string(module) + def.spec.name;
  def.tables->native_path = std::string("_corvane_native::") + def.spec.name;
  for (const Member& member : members) add_member(def, member);
  def.tables->methods.push_back({nullptr, nullptr, 0, nullptr});
  def.tables->properties.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
}

}  // namespace detail

PyTypeObject* type_object(const ClassDef& def) {
  if (def.type != nullptr) return def.type;
  std::vector<PyType_Slot> slots;
  const char* doc = def.tables->rendered_doc.empty() ? def.spec.doc : def.tables->rendered_doc.c_str();
  if (doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.release)});
  if (def.tables->methods.size() > 1)
    slots.push_back({Py_tp_methods, const_cast<PyMethodDef*>(def.tables->methods.data())});
  if (def.tables->properties.size() > 1)
    slots.push_back({Py_tp_getset, const_cast<PyGetSetDef*>(def.tables->properties.data())});
  if (def.constructor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.constructor)});
  slots.push_back({0, nullptr});
  // No base-type flag: the classes cannot be subclassed. No __dict__, no weak references.
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (def.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec = {def.tables->qualified_name.c_str(), static_cast<int>(def.basic_size), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  def.type = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
  return def.type;
}

PyTypeObject* require_type_object(const ClassDef& def) {
  if (def.type != nullptr) return def.type;
  PyTypeObject* type = type_object(def);
  if (type == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    fail_internal(std::string("failed to create type object for ") + def.spec.name);
  }
  return type;
}

PyObject* new_function(const FunctionDef& def, PyObject* module) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return nullptr;
  PyObject* function = PyCMethod_New(const_cast<PyMethodDef*>(&def.method), module, name, nullptr);
  Py_DECREF(name);
  return function;
}

}  // namespace corvane::py::binding
