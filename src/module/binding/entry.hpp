#pragma once

// The entry wrapper every call from Python goes through, the deferred-release queue and the scoped
// release of the interpreter lock.

#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "domain/error.hpp"
#include "module/binding/errors.hpp"
#include "module/binding/python.hpp"
#include "platform/forced_unwind.hpp"

namespace corvane::py::binding {

namespace detail {

// > 0 inside module entries on this thread; < 0 while this thread runs without the interpreter lock.
extern thread_local int t_entry_depth;
// Whether references wait for release: dropped by this thread with the interpreter lock held, or by
// any thread without it.
extern thread_local bool t_held_pending;
extern std::atomic<bool> g_detached_pending;
void drain_deferred_releases(bool detached_too);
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

// Releases the references that release_reference queued. Only in ordinary code, with the interpreter
// lock held, and never from a destructor or a noexcept function: a release may free an object whose
// finalizer (a `__del__`, a weakref callback) runs Python code, and while the interpreter finalises that
// code may end the thread by an unwind that must be free to pass every frame. The safe points: module
// entries on the way in, class deallocators once the object is freed, and long runs before every
// Python callback, so a run lets go of what it dropped at its next callback at the latest.
inline void release_deferred() {
  if (detail::t_held_pending || detail::g_detached_pending.load(std::memory_order_acquire)) {
    detail::drain_deferred_releases(true);
  }
}

// Runs `body` (returning a new reference, or nullptr with the Python error set) as one module entry:
// tracks the entry on this thread, releases deferred references around it, and turns an internal
// failure (or any C++ exception) into the internal-failure exception.
//
// Not noexcept, and the forced unwind passes through: while the interpreter finalises, a thread that
// asks for the interpreter lock back (in Python code the entry calls, or when a native pass re-takes
// it) is ended by the interpreter, which unwinds its stack. That unwind must reach the thread's start
// untouched; the thread no longer holds the lock, so nothing here may call the interpreter on its way.
template <class Body>
CORVANE_HANDLES_FORCED_UNWIND PyObject* entry(Body&& body) {
  PyObject* result = nullptr;
  try {
    detail::EntryDepth depth;
    release_deferred();
    result = std::forward<Body>(body)();
  } catch (const platform::ForcedUnwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    set_internal_failure(failure.what());
  } catch (...) {
    set_internal_failure(nullptr);
  }
  // What the call let go of with the lock held (a plan object, a half-built result) is released on the
  // way out, whether it succeeded or not (a finalizer keeps the exception being raised); what other
  // threads let go of without the lock waits for the next entry.
  if (detail::t_held_pending) detail::drain_deferred_releases(false);
  return result;
}

// Gives up a Python reference from any thread without ever running Python code, so destructors and
// noexcept functions may call it. With the interpreter lock held, a reference that cannot be the last
// (or one to an int, float or str, whose release runs no Python code) is dropped at once; any other is
// queued and released by release_deferred at the next safe point: on this thread when it holds the
// lock, so that an object's finalizer runs on the thread that let go of it, else on the next thread to
// reach one.
void release_reference(PyObject* object) noexcept;

// An owned Python reference that native code may drop on any thread. Its destructor and assignment go
// through release_reference, so they never run Python code.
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

namespace detail {

// The interpreter lock given up by this thread, until `reacquire`. The lock is taken back by an explicit
// call in ordinary code, never by the destructor: taking it back is where the interpreter may end the
// thread (while it finalises) by unwinding its stack, and an unwind must not start in a destructor,
// which is noexcept. Left without `reacquire` (only by such an unwind passing through), the destructor
// leaves the lock alone and the thread marked as running without it.
class ReleasedLock {
 public:
  ReleasedLock() : saved_depth_(t_entry_depth) {
    t_entry_depth = -1;
    state_ = PyEval_SaveThread();
  }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;
  ~ReleasedLock() = default;

  // Takes the lock back, then lets `failure` (if any) go on.
  void reacquire(const std::exception_ptr& failure) {
    PyEval_RestoreThread(std::exchange(state_, nullptr));
    t_entry_depth = saved_depth_;
    if (failure) std::rethrow_exception(failure);
  }

 private:
  int saved_depth_;
  PyThreadState* state_;
};

// Runs `f`; the exception it ended with, if any, is returned instead of thrown. The unwind that ends
// the thread is not caught.
template <class F>
CORVANE_HANDLES_FORCED_UNWIND std::exception_ptr run_keeping_failure(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const platform::ForcedUnwind&) {
    throw;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace detail

// Runs `work` with the interpreter lock released and re-takes it afterwards, also when `work` throws
// (the failure goes on once the lock is held again). `work` must not touch any Python object and
// returns a value or nothing.
template <class Work>
auto without_gil(Work&& work) {
  using Result = std::invoke_result_t<Work>;
  static_assert(!std::is_reference_v<Result>, "a native pass without the interpreter lock returns a value");
  detail::ReleasedLock released;
  if constexpr (std::is_void_v<Result>) {
    released.reacquire(detail::run_keeping_failure(std::forward<Work>(work)));
  } else {
    std::optional<Result> result;
    released.reacquire(detail::run_keeping_failure([&] { result.emplace(std::forward<Work>(work)()); }));
    return std::move(*result);
  }
}

}  // namespace corvane::py::binding
