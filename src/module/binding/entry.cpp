#include "module/binding/entry.hpp"

#include <mutex>
#include <vector>

namespace corvane::py::binding {

namespace detail {

thread_local int t_entry_depth = 0;
std::atomic<bool> g_held_pending{false};
std::atomic<bool> g_detached_pending{false};

namespace {

// The references waiting for a safe point. They live for the whole process and are never destroyed: a
// daemon thread ended while the process exits (its pass without the lock done after the main thread
// has reached exit()) still queues what its frames held on the way out.
struct DeferredQueues {
  // Dropped by the thread holding the interpreter lock, which guards this list.
  std::vector<PyObject*> held;
  // Dropped without the lock: by a native pass, a worker, or a thread the interpreter is ending.
  std::mutex mutex;
  std::vector<PyObject*> detached;
};

DeferredQueues& deferred() {
  static DeferredQueues& queues = *new DeferredQueues;
  return queues;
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
  DeferredQueues& queues = deferred();
  std::vector<PyObject*> taken;
  // The releases may run Python code that queues more (or drains, from a deallocator): take a queue as
  // it stands each time until both are empty.
  while (true) {
    taken.clear();
    if (!queues.held.empty()) {
      taken.swap(queues.held);
    } else if (detached_too && g_detached_pending.load(std::memory_order_acquire)) {
      std::lock_guard lock(queues.mutex);
      taken.swap(queues.detached);
      g_detached_pending.store(false, std::memory_order_release);
    } else {
      g_held_pending.store(false, std::memory_order_relaxed);
      // Keep the larger storage, so that steady queueing with the lock held allocates nothing.
      if (taken.capacity() > queues.held.capacity()) queues.held.swap(taken);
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
  detail::DeferredQueues& queues = detail::deferred();
  if (detail::t_entry_depth >= 0 && detail::thread_attached() && PyGILState_Check()) {
    if (detail::releases_without_python_code(object)) {
      Py_DECREF(object);
    } else {
      queues.held.push_back(object);
      detail::g_held_pending.store(true, std::memory_order_relaxed);
    }
    return;
  }
  std::lock_guard lock(queues.mutex);
  queues.detached.push_back(object);
  detail::g_detached_pending.store(true, std::memory_order_release);
}

}  // namespace corvane::py::binding
