#include "reactive/wake_runs.hpp"

#include "reactive/plan_objects.hpp"
#include "reactive/wake_drivers.hpp"

namespace corvane::reactive {

namespace {

RunError raised() { return RunError{BufferErrorKind::Raised, {}}; }

CallOutcome outcome_of(const binding::PyRef& returned) {
  return returned.get() == nullptr ? CallOutcome::Raised : CallOutcome::ReturnedOther;
}

template <bool Windowed, class Driver>
PyObject* run_mode(RunnerObject& self, binding::Call& call, Driver driver) {
  RunArguments arguments;
  if (!get_run_arguments(call, Windowed, arguments)) return nullptr;
  return run_numeric_mode(self, call.object(0), arguments,
                          [&](NumericRunner& state, PythonRunHost& host, const RunArguments& given) {
                            return driver(state, host, given.start_bar, given.end_bar, given.gil_policy);
                          });
}

constexpr auto kSparse = [](auto&... arguments) { return run_sparse_mode(arguments...); };
constexpr auto kBlock = [](auto&... arguments) { return run_block_mode(arguments...); };

}  // namespace

CallOutcome PythonRunHost::call_on_wake() {
  PyObject* args[] = {context_, commands_};
  returned_ = binding::PyRef::steal(PyObject_Vectorcall(current_.get(), args, 2, nullptr));
  return outcome_of(returned_);
}

CallOutcome PythonRunHost::call_next_block(std::uint64_t start_bar, std::uint64_t max_stop_bar) {
  binding::PyRef start = binding::PyRef::steal(PyLong_FromUnsignedLongLong(start_bar));
  binding::PyRef stop = binding::PyRef::steal(PyLong_FromUnsignedLongLong(max_stop_bar));
  if (start.get() == nullptr || stop.get() == nullptr) return CallOutcome::Raised;
  PyObject* args[] = {context_, start.get(), stop.get(), commands_};
  returned_ = binding::PyRef::steal(PyObject_Vectorcall(current_.get(), args, 4, nullptr));
  return outcome_of(returned_);
}

std::expected<void, RunError> PythonRunHost::read_wake_plan(WakeWire& wire) {
  const binding::PyRef returned = std::move(returned_);
  if (!read_wake_plan_object(returned.get(), wire)) return std::unexpected(raised());
  return {};
}

std::expected<void, RunError> PythonRunHost::read_block_plan(std::uint64_t start_bar, std::uint64_t max_stop_bar,
                                                             BlockPlan& plan) {
  const binding::PyRef returned = std::move(returned_);
  if (!read_block_plan_object(returned.get(), start_bar, max_stop_bar, plan)) return std::unexpected(raised());
  return {};
}

PyObject* run_sparse(RunnerObject& self, binding::Call& call) { return run_mode<false>(self, call, kSparse); }
PyObject* run_sparse_window(RunnerObject& self, binding::Call& call) { return run_mode<true>(self, call, kSparse); }
PyObject* run_block(RunnerObject& self, binding::Call& call) { return run_mode<false>(self, call, kBlock); }
PyObject* run_block_window(RunnerObject& self, binding::Call& call) { return run_mode<true>(self, call, kBlock); }

}  // namespace corvane::reactive
