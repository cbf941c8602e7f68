#pragma once

// The entry wrapper every call from Python goes through, the deferred-release queue and the scoped
// release of the interpreter lock.

#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "domain/error.hpp"
#include "module/binding/errors.hpp"
#include "module/binding/python.hpp"

namespace corvane::py::binding {

namespace detail {

// > 0 inside module entries on this thread; < 0 while this thread runs without the interpreter lock.
extern thread_local int t_entry_depth;
extern std::atomic<bool> g_deferred_pending;
void drain_deferred_releases();
// Called for a native entry reached while this thread has released the interpreter lock.
[[noreturn]] void fail_entry_without_lock();

struct EntryDepth {
  EntryDepth() {
    if (t_entry_depth < 0) fail_entry_without_lock();
    ++t_entry_depth;
  }
  ~EntryDepth() { --t_entry_depth; }
  EntryDepth(const EntryDepth&) = delete;
  EntryDepth& operator=(const EntryDepth&) = delete;
};

}  // namespace detail

// Runs `body` (returning a new reference, or nullptr with the Python error set) as one module entry:
// tracks the entry on this thread, drains deferred releases, and turns an internal failure (or any C++
// exception) into the internal-failure exception.
template <class Body>
PyObject* entry(Body&& body) noexcept {
  try {
    detail::EntryDepth depth;
    if (detail::g_deferred_pending.load(std::memory_order_acquire)) detail::drain_deferred_releases();
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    set_internal_failure(failure.what());
  } catch (...) {
    set_internal_failure(nullptr);
  }
  return nullptr;
}

// Gives up a Python reference from any thread: released at once when this thread holds the interpreter
// lock, else queued and released by the next entry.
void release_reference(PyObject* object) noexcept;

// An owned Python reference that native code may drop on any thread (through release_reference).
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (or nullptr).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed one; needs the interpreter lock.
  static PyRef share(PyObject* object) { return PyRef(Py_XNewRef(object)); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      release_reference(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { release_reference(object_); }

  PyObject* get() const { return object_; }
  // Gives the reference away (a new reference for the caller).
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Runs `work` with the interpreter lock released and re-takes it afterwards, also when `work` throws.
// `work` must not touch any Python object.
template <class Work>
decltype(auto) without_gil(Work&& work) {
  struct Released {
    int saved_depth = detail::t_entry_depth;
    PyThreadState* state;
    Released() : state(nullptr) {
      detail::t_entry_depth = -1;
      state = PyEval_SaveThread();
    }
    ~Released() {
      PyEval_RestoreThread(state);
      detail::t_entry_depth = saved_depth;
    }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
  } released;
  return std::forward<Work>(work)();
}

}  // namespace corvane::py::binding
