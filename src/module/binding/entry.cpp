#include "module/binding/entry.hpp"

#include <mutex>
#include <vector>

namespace corvane::py::binding {

namespace detail {

thread_local int t_entry_depth = 0;
thread_local bool t_held_pending = false;
std::atomic<bool> g_detached_pending{false};

namespace {

// The references this thread dropped while holding the interpreter lock, waiting for its next safe
// point. A thread that ends with the lock given up (the interpreter ends such threads while it
// finalises) queues on the detached list instead, so its own list is never needed after it.
thread_local std::vector<PyObject*> t_held;

// The references dropped without the lock: by a native pass, a worker, or a thread the interpreter is
// ending. They live for the whole process and are never destroyed: such a thread may still queue on
// its way out after the main thread has reached exit().
struct DetachedQueue {
  std::mutex mutex;
  std::vector<PyObject*> references;
};

DetachedQueue& detached() {
  static DetachedQueue& queue = *new DetachedQueue;
  return queue;
}

// Whether this thread is attached to the interpreter: false while it runs without the lock, also in an
// unwind that ends the thread after the interpreter refused it the lock back.
bool thread_attached() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// Whether dropping the reference frees nothing that could run Python code: another reference remains
// (the interpreter lock is held, so no other thread changes the count), or the object is an exact int,
// float or str, which has no finalizer and no weak references.
bool releases_without_python_code(PyObject* object) {
  return Py_REFCNT(object) > 1 || PyLong_CheckExact(object) || PyFloat_CheckExact(object) ||
         PyUnicode_CheckExact(object);
}

}  // namespace

void drain_deferred_releases(bool detached_too) {
  std::vector<PyObject*> taken;
  // The releases may run Python code that queues more (or drains, from a deallocator): take a list as
  // it stands each time until both are empty.
  while (true) {
    taken.clear();
    if (!t_held.empty()) {
      taken.swap(t_held);
    } else if (detached_too && g_detached_pending.load(std::memory_order_acquire)) {
      DetachedQueue& queue = detached();
      std::lock_guard lock(queue.mutex);
      taken.swap(queue.references);
      g_detached_pending.store(false, std::memory_order_release);
    } else {
      t_held_pending = false;
      // Keep the larger storage, so that steady queueing with the lock held allocates nothing.
      if (taken.capacity() > t_held.capacity()) t_held.swap(taken);
      return;
    }
    for (PyObject* object : taken) Py_DECREF(object);
  }
}

void fail_entry_without_lock() {
  throw domain::InternalFailure("native entry reached on a thread that released the interpreter lock");
}

}  // namespace detail

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  const bool lock_held = detail::t_entry_depth >= 0 && detail::thread_attached() && PyGILState_Check();
  if (lock_held && detail::releases_without_python_code(object)) {
    Py_DECREF(object);
    return;
  }
  try {
    if (lock_held) {
      detail::t_held.push_back(object);
      detail::t_held_pending = true;
    } else {
      detail::DetachedQueue& queue = detail::detached();
      std::lock_guard lock(queue.mutex);
      queue.references.push_back(object);
      detail::g_detached_pending.store(true, std::memory_order_release);
    }
  } catch (const std::exception&) {
    // No memory to queue it: the object is kept alive for good rather than released where its
    // finalizer could not run safely.
  }
}

}  // namespace corvane::py::binding
