#pragma once

// The Python side of a numeric run: the host that the core's run drivers (reactive/run_driver.hpp in
// core) call for the strategy's callback binding, its lookups and calls, the interpreter-lock policy
// and the borrows of the runner's context and command buffer objects. Every run mode of the runner
// (every bar, sparse, block) drives its run through one of these.

#include <array>
#include <cstdint>
#include <expected>

#include "module/binding/binding.hpp"
#include "reactive/command_buffer.hpp"
#include "reactive/context_buffer.hpp"
#include "reactive/run_driver.hpp"
#include "reactive/wake_plan.hpp"

namespace corvane::py::reactive {

inline constexpr const char* kBindingAttribute = "corvane_reactive_callback_binding_v1";
inline constexpr const char* kBindingType =
    "corvane_reactive_callback_binding_v1 must be bool, 'run_stable', or 'dynamic'";
inline constexpr const char* kBindingText = "corvane_reactive_callback_binding_v1 must be 'run_stable' or 'dynamic'";

namespace detail {

// Runs f(payload) under the object's borrow; a borrow held elsewhere is an internal failure.
template <class T, binding::Borrow B, class F>
decltype(auto) with_borrowed(PyObject* object, F&& f) {
  auto* held = reinterpret_cast<binding::Object<T>*>(object);
  binding::detail::BorrowGuard<B> guard;
  if (!guard.acquire(&held->header)) {
    PyErr_Clear();
    throw domain::InternalFailure(B == binding::Borrow::Exclusive ? binding::kAlreadyBorrowed
                                                                  : binding::kAlreadyMutablyBorrowed);
  }
  return f(held->payload);
}

}  // namespace detail

// Whether `strategy` pins its callbacks for a run: its "corvane_reactive_callback_binding_v1" attribute
// read and checked; an absent attribute means not pinned.
std::expected<bool, domain::Error> read_callback_binding(PyObject* strategy);

class PythonRunHost {
 public:
  // `strategy`, `context` and `commands` are borrowed references that outlive the run.
  PythonRunHost(PyObject* strategy, PyObject* context, PyObject* commands)
      : strategy_(strategy), context_(context), commands_(commands) {}
  PythonRunHost(const PythonRunHost&) = delete;
  PythonRunHost& operator=(const PythonRunHost&) = delete;

  std::expected<corvane::reactive::CallbackPlan, domain::Error> bind_callbacks();
  std::expected<bool, domain::Error> lookup(corvane::reactive::CallbackKind kind,
                                            corvane::reactive::NumericRunPayload& payload);
  corvane::reactive::CallOutcome call(corvane::reactive::CallbackKind kind);

  // The sparse and block callbacks (wake_runs.cpp): the call keeps what the callback returned, and the
  // plan reading then reads it through its native projection.
  corvane::reactive::CallOutcome call_on_wake();
  corvane::reactive::CallOutcome call_next_block(std::uint64_t start_bar, std::uint64_t max_stop_bar);
  std::expected<void, domain::Error> read_wake_plan(corvane::reactive::WakeWire& wire);
  std::expected<void, domain::Error> read_block_plan(std::uint64_t start_bar, std::uint64_t max_stop_bar,
                                                     corvane::reactive::BlockPlan& plan);

  template <class W>
  void engine(bool release, W&& work) {
    if (release) {
      binding::without_gil(std::forward<W>(work));
    } else {
      work();
    }
  }
  template <class F>
  decltype(auto) context(F&& f) {
    return detail::with_borrowed<corvane::reactive::ContextProjection, binding::Borrow::Exclusive>(context_,
                                                                                                   std::forward<F>(f));
  }
  template <class F>
  decltype(auto) commands(F&& f) {
    return detail::with_borrowed<corvane::reactive::CommandColumns, binding::Borrow::Exclusive>(commands_,
                                                                                                std::forward<F>(f));
  }

 private:
  PyObject* strategy_;
  PyObject* context_;
  PyObject* commands_;
  bool pinned_ = false;
  std::array<binding::PyRef, 5> pinned_callbacks_{};
  binding::PyRef current_;   // the callable of the last successful lookup
  binding::PyRef returned_;  // what the last on_wake or next_block call returned
};

}  // namespace corvane::py::reactive
