#pragma once

// ReactiveNumericRunnerCore, the reusable runner behind Python strategy callbacks, and the
// ReactiveCancellationTokenV1 objects it hands out. The runner object holds the core runner state
// (reactive/numeric_runner.hpp in core) and its two buffer objects; its run entries hand the state to
// the core run drivers through a PythonRunHost (run_host.hpp).

#include <cstdint>
#include <optional>
#include <string_view>

#include "module/binding/binding.hpp"
#include "module/reactive/run_host.hpp"
#include "module/reactive/run_output.hpp"
#include "reactive/numeric_runner.hpp"

namespace corvane::py::reactive {

// Payload of a ReactiveNumericRunnerCore object.
struct RunnerObject {
  corvane::reactive::NumericRunner state;
  binding::PyRef context;   // the runner's ReactiveContextBufferV1
  binding::PyRef commands;  // the runner's ReactiveCommandBufferV2
};

// Payload of a ReactiveCancellationTokenV1 object: one more holder of its runner's cancel flag.
struct CancellationToken {
  corvane::reactive::CancelFlag flag;
};

inline constexpr const char* kDefaultGilPolicy = "held_for_session";

// What a run entry passes to its driver: the strategy (borrowed for the call), the window and the
// interpreter-lock policy as given.
struct RunArguments {
  PyObject* strategy;
  std::uint64_t start_bar;
  std::optional<std::uint64_t> end_bar;
  std::string_view gil_policy;
};

// The declared parameters of the run entries: (strategy, gil_policy="held_for_session") and, for the
// window entries, (strategy, start_bar=0, end_bar=None, gil_policy="held_for_session").
binding::Param<RunArguments> run_params();
binding::Param<RunArguments> window_run_params();

// Runs `driver(state, host, arguments)` (a core driver returning the finished payload) and wraps its
// payload into a ReactiveNumericRunOutputV1, or raises its error. The strategy is held for the run.
template <class Driver>
PyObject* run_numeric_mode(RunnerObject& self, const RunArguments& arguments, Driver&& driver) {
  binding::PyRef held = binding::PyRef::share(arguments.strategy);
  PythonRunHost host(held.get(), self.context.get(), self.commands.get());
  auto payload = driver(self.state, host, arguments);
  if (!payload) return binding::raise(payload.error());
  return new_run_output_object(std::move(*payload));
}

extern const binding::ClassDef kReactiveCancellationTokenV1;
extern const binding::ClassDef kReactiveNumericRunnerCore;

}  // namespace corvane::py::reactive
