#pragma once

// One strong reference to a Python object held inside a native record.

#include <utility>

#include "binding/binding.hpp"

namespace corvane::output {

class OwnedRef {
 public:
  OwnedRef() = default;
  // Takes over a new reference (nullptr allowed).
  explicit OwnedRef(PyObject* object) : object_(object) {}
  OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() { reset(); }

  PyObject* get() const { return object_; }
  // A new reference to the held object.
  PyObject* new_ref() const { return Py_NewRef(object_); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  void reset() {
    if (object_ != nullptr) binding::release_reference(std::exchange(object_, nullptr));
  }
  PyObject* object_ = nullptr;
};

}  // namespace corvane::output
