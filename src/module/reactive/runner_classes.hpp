#pragma once

// ReactiveNumericRunnerCore, the reusable runner behind Python strategy callbacks, and the
// ReactiveCancellationTokenV1 objects it hands out. The runner object holds the core runner state
// (reactive/numeric_runner.hpp in core) and its two buffer objects; its run entries hand the state to
// the core run drivers through a PythonRunHost (run_host.hpp).

#include <cstdint>
#include <optional>
#include <string_view>

#include "binding/binding.hpp"
#include "reactive/numeric_runner.hpp"
#include "reactive/run_host.hpp"
#include "reactive/run_output.hpp"

namespace corvane::reactive {

// Payload of a ReactiveNumericRunnerCore object.
struct RunnerObject {
  NumericRunner state;
  binding::PyRef context;   // the runner's ReactiveContextBufferV1
  binding::PyRef commands;  // the runner's ReactiveCommandBufferV2
};

// Payload of a ReactiveCancellationTokenV1 object: one more holder of its runner's cancel flag.
struct CancellationToken {
  CancelFlag flag;
};

// What a run entry passes to its driver: the window and the interpreter-lock policy as given.
struct RunArguments {
  std::uint64_t start_bar = 0;
  std::optional<std::uint64_t> end_bar;
  std::string_view gil_policy = "held_for_session";
};

// Reads the arguments of a run entry: (strategy, gil_policy) when `windowed` is false, else (strategy,
// start_bar, end_bar, gil_policy). False with the conversion error set.
bool get_run_arguments(binding::Call& call, bool windowed, RunArguments& out);

// Runs `driver(state, host, arguments)` (a core driver returning the finished payload) and wraps its
// payload into a ReactiveNumericRunOutputV1, or raises its error.
template <class Driver>
PyObject* run_numeric_mode(RunnerObject& self, PyObject* strategy, const RunArguments& arguments, Driver&& driver) {
  binding::PyRef held = binding::PyRef::share(strategy);
  PythonRunHost host(held.get(), self.context.get(), self.commands.get());
  auto payload = driver(self.state, host, arguments);
  if (!payload) return raise_run_error(payload.error());
  return new_run_output_object(std::move(*payload));
}

extern const binding::ClassDef kReactiveCancellationTokenV1;
extern const binding::ClassDef kReactiveNumericRunnerCore;

}  // namespace corvane::reactive
