/*
 * Implements the sparse and block run entries and the PythonRunHost callbacks that the core
 * drivers use to call the strategy and read back its plans. Each entry passes run_numeric_mode a
 * lambda that forwards the runner state, the host and the window and lock policy to
 * run_sparse_mode or run_block_mode. During a run the driver calls call_on_wake or
 * call_next_block, which keep the strategy's return value in returned_. It then calls
 * read_wake_plan or read_block_plan, which take that value out and parse it, so each read must
 * follow its own call.
 */
#include "module/reactive/wake_runs.hpp"

#include "module/reactive/plan_objects.hpp"
#include "reactive/wake_drivers.hpp"

namespace corvane::py::reactive {

using corvane::reactive::BlockPlan;
using corvane::reactive::CallOutcome;
using corvane::reactive::NumericRunner;
using corvane::reactive::run_block_mode;
using corvane::reactive::run_sparse_mode;
using corvane::reactive::WakeWire;

namespace {

// A null result means the call raised and left a Python exception set; any other object counts as
// ReturnedOther, whatever it is.
CallOutcome outcome_of(const binding::PyRef& returned) {
  return returned.get() == nullptr ? CallOutcome::Failed : CallOutcome::ReturnedOther;
}

// The window and non-window entries share one driver and differ only in the parameters declared
// for them.
auto sparse_driver() {
  return [](NumericRunner& state, PythonRunHost& host, const RunArguments& arguments) {
    return run_sparse_mode(state, host, arguments.start_bar, arguments.end_bar, arguments.gil_policy);
  };
}

auto block_driver() {
  return [](NumericRunner& state, PythonRunHost& host, const RunArguments& arguments) {
    return run_block_mode(state, host, arguments.start_bar, arguments.end_bar, arguments.gil_policy);
  };
}

}  // namespace

// Both callbacks are safe points of the run, as PythonRunHost::call is: the plan the previous callback
// returned is released there at the latest.
CallOutcome PythonRunHost::call_on_wake() {
  binding::release_deferred();
  PyObject* args[] = {context_, commands_};
  // The call's new reference is owned by returned_ until the matching read takes it out.
  returned_ = binding::PyRef::steal(PyObject_Vectorcall(current_.get(), args, 2, nullptr));
  return outcome_of(returned_);
}

CallOutcome PythonRunHost::call_next_block(std::uint64_t start_bar, std::uint64_t max_stop_bar) {
  binding::release_deferred();
  binding::PyRef start = binding::PyRef::steal(PyLong_FromUnsignedLongLong(start_bar));
  binding::PyRef stop = binding::PyRef::steal(PyLong_FromUnsignedLongLong(max_stop_bar));
  // If either integer cannot be made, the strategy is not called and the conversion's exception
  // stays set.
  if (start.get() == nullptr || stop.get() == nullptr) return CallOutcome::Failed;
  // The strategy receives (context, start_bar, max_stop_bar, commands) in this order.
  PyObject* args[] = {context_, start.get(), stop.get(), commands_};
  returned_ = binding::PyRef::steal(PyObject_Vectorcall(current_.get(), args, 4, nullptr));
  return outcome_of(returned_);
}

std::expected<void, domain::Error> PythonRunHost::read_wake_plan(WakeWire& wire) {
  // Moving returned_ into a local means the plan object is dropped when this function returns,
  // whether or not it parses.
  const binding::PyRef returned = std::move(returned_);
  if (!read_wake_plan_object(returned.get(), wire)) return std::unexpected(domain::reported_error());
  return {};
}

std::expected<void, domain::Error> PythonRunHost::read_block_plan(std::uint64_t start_bar, std::uint64_t max_stop_bar,
                                                                  BlockPlan& plan) {
  const binding::PyRef returned = std::move(returned_);
  if (!read_block_plan_object(returned.get(), start_bar, max_stop_bar, plan)) {
    return std::unexpected(domain::reported_error());
  }
  return {};
}

// Each entry only picks its driver; run_numeric_mode holds the strategy and wraps the payload.
PyObject* run_sparse(RunnerObject& self, RunArguments& args) { return run_numeric_mode(self, args, sparse_driver()); }
PyObject* run_sparse_window(RunnerObject& self, RunArguments& args) {
  return run_numeric_mode(self, args, sparse_driver());
}
PyObject* run_block(RunnerObject& self, RunArguments& args) { return run_numeric_mode(self, args, block_driver()); }
PyObject* run_block_window(RunnerObject& self, RunArguments& args) {
  return run_numeric_mode(self, args, block_driver());
}

}  // namespace corvane::py::reactive
