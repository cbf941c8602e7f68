#include "module/binding/entry.hpp"

#include <mutex>
#include <vector>

namespace corvane::py::binding {

namespace detail {

thread_local int t_entry_depth = 0;
std::atomic<bool> g_deferred_pending{false};

namespace {

std::mutex& deferred_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<PyObject*>& deferred_queue() {
  static std::vector<PyObject*> queue;
  return queue;
}

}  // namespace

void drain_deferred_releases() {
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(deferred_mutex());
    taken.swap(deferred_queue());
    g_deferred_pending.store(false, std::memory_order_release);
  }
  for (PyObject* object : taken) Py_DECREF(object);
}

void fail_entry_without_lock() {
  throw domain::InternalFailure("native entry reached on a thread that released the interpreter lock");
}

}  // namespace detail

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (detail::t_entry_depth >= 0 && PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  std::lock_guard lock(detail::deferred_mutex());
  detail::deferred_queue().push_back(object);
  detail::g_deferred_pending.store(true, std::memory_order_release);
}

}  // namespace corvane::py::binding
