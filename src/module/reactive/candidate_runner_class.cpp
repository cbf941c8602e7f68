/*
 * Python runner for one batch of candidate sessions that share a prepared market tape.
 * from_prepared builds the native batch and wraps each candidate's context and command buffers,
 * one batch context and one command batch as Python objects kept in the runner state. run and
 * run_window give run_candidate_batch a CandidateHost whose wake_batch serves each bar on which
 * candidates wake. wake_batch projects the woken candidates, activates their writers, calls the
 * strategy's on_wake_batch(context_batch, command_batch), reads the returned plans and applies or
 * refuses each candidate's plan before closing the batch objects; each failure after the writers
 * are opened deactivates them first.
 */
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/error.hpp"
#include "module/binding/binding.hpp"
#include "module/market/prepared_market.hpp"
#include "module/reactive/buffer_classes.hpp"
#include "module/reactive/candidate_classes.hpp"
#include "module/reactive/plan_objects.hpp"
#include "module/reactive/run_host.hpp"
#include "module/reactive/runner_arguments.hpp"
#include "reactive/candidate_runner.hpp"
#include "reactive/wake_plan.hpp"

// A wire row's second item, read as the wake wire tuple. It lives in the wire's own (the core's) namespace,
// the one place the binding's tuple reader finds it by argument-dependent lookup.
namespace corvane::reactive {
// Reports the result of parse_wake_wire_tuple unchanged to the tuple reader.
bool to_native(PyObject* object, WakeWire& out) { return py::reactive::parse_wake_wire_tuple(object, out); }
}  // namespace corvane::reactive

namespace corvane::py::reactive {

using corvane::reactive::activate_command_buffer;
using corvane::reactive::add_saturating;
using corvane::reactive::apply_candidate_plan;
using corvane::reactive::build_candidate_batch_runner;
using corvane::reactive::CallbackPlan;
using corvane::reactive::candidate_count_message;
using corvane::reactive::CandidateBatchRun;
using corvane::reactive::CandidateBatchRunner;
using corvane::reactive::CandidateContextProjection;
using corvane::reactive::CandidateFailures;
using corvane::reactive::CandidateSet;
using corvane::reactive::clear_candidate_command_batch_state;
using corvane::reactive::CommandColumns;
using corvane::reactive::ContextProjection;
using corvane::reactive::deactivate_candidate;
using corvane::reactive::elapsed_ns;
using corvane::reactive::InstrumentVectors;
using corvane::reactive::invalidate_candidate_context;
using corvane::reactive::kCandidatePlanOrRowsRefused;
using corvane::reactive::kGilPolicyHeld;
using corvane::reactive::kMaxCandidates;
using corvane::reactive::kWakeBatchCallbackName;
using corvane::reactive::NanosecondTimer;
using corvane::reactive::new_candidate_context_projection;
using corvane::reactive::NumericRunPayload;
using corvane::reactive::open_candidate_command_batch;
using corvane::reactive::project_candidate_batch;
using corvane::reactive::reset_candidate_batch;
using corvane::reactive::run_candidate_batch;
using corvane::reactive::set_candidate_cancel_flags;
using corvane::reactive::set_candidate_deadline_ms;
using corvane::reactive::set_candidate_event_contract;
using corvane::reactive::validate_wake_plan;
using corvane::reactive::WakePlan;
using corvane::reactive::WakePlanMarket;
using corvane::reactive::WakeWire;

namespace {

using binding::Borrow;
using binding::PyRef;

inline constexpr const char* kMissingOnWakeBatch =
    "numeric candidate batch strategies must implement on_wake_batch(context_batch, out_batch) -> CandidateWakePlansV1";
inline constexpr const char* kPlansReturn = "numeric candidate batch on_wake_batch must return CandidateWakePlansV1";
inline constexpr const char* kPlansPayloadNotDict = "CandidateWakePlansV1.as_native_payload() must return a dict";
inline constexpr const char* kPlansWireRows =
    "CandidateWakePlansV1.as_native_wire() must return typed candidate wake rows";

// The state of a ReactiveCandidateBatchRunnerCore object: the native batch and the Python objects it
// hands out, each candidate's two buffers in candidate order and the one context and command batch.
struct CandidateBatchRunnerState {
  // The native batch; its candidates vector sets the order that contexts and commands follow, one
  // entry per candidate.
  CandidateBatchRunner batch;
  std::vector<PyRef> contexts;
  // The same objects as the writers of command_batch, so the buffer a strategy gets from
  // writer(id) is the one open() activates.
  std::vector<PyRef> commands;
  PyRef context_batch;
  PyRef command_batch;
};

// Runs `f` on the payload of an object this runner owns, under its exclusive borrow. Python code never
// holds these borrows while the runner works, so a conflict is a broken assumption.
template <class T, class F>
decltype(auto) with_exclusive(PyObject* object, F&& f) {
  return detail::with_borrowed<T, Borrow::Exclusive>(object, std::forward<F>(f));
}

// Interns the text on first use and caches it in the given global slot, so later lookups reuse one
// string object; an interning failure is reported through fail_internal_from_python.
PyObject* interned(PyObject*& slot, const char* text) {
  if (slot == nullptr) {
    slot = PyUnicode_InternFromString(text);
    if (slot == nullptr) binding::fail_internal_from_python("interning a candidate batch name");
  }
  return slot;
}

// Interned attribute names shared by every host, each set by interned on its first use.
PyObject* g_on_wake_batch = nullptr;
PyObject* g_as_native_wire = nullptr;
PyObject* g_as_native_payload = nullptr;

// The Python side of one batch run: the strategy, its pinned callable, and the batch callback.
class CandidateHost {
 public:
  // front() needs at least one candidate, which from_prepared ensures by refusing a
  // candidate_count below 1; the market view comes from the first candidate's session.
  CandidateHost(CandidateBatchRunnerState& state, PyObject* strategy)
      : state_(state), strategy_(strategy), market_{state.batch.candidates.front().runner.session.market.get()} {}

  // When read_callback_binding reports no pinning, the plan asks for no pinned callback and
  // resolve looks on_wake_batch up at every wake. When pinned, the method is looked up once here;
  // a missing attribute is not yet an error, since callable_ stays null and resolve raises the
  // missing-method TypeError at the first wake, while any other lookup error is returned at once.
  std::expected<CallbackPlan, domain::Error> bind_callbacks() {
    auto pinned = read_callback_binding(strategy_);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    pinned_ = *pinned;
    if (!pinned_) return CallbackPlan{false, 0};
    PyObject* found = PyObject_GetAttr(strategy_, interned(g_on_wake_batch, "on_wake_batch"));
    if (found == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(domain::reported_error());
      PyErr_Clear();
    }
    callable_ = PyRef::steal(found);
    return CallbackPlan{true, 1};
  }

  // Runs work with the GIL released through without_gil when release is set, otherwise directly on
  // the calling thread.
  template <class W>
  void engine(bool release, W&& work) {
    if (release) {
      binding::without_gil(std::forward<W>(work));
    } else {
      std::forward<W>(work)();
    }
  }

  std::expected<void, domain::Error> wake_batch(std::uint64_t bar, CandidateSet woken, CandidateBatchRun& run);

 private:
  std::expected<PyRef, domain::Error> resolve(CandidateSet woken, CandidateBatchRun& run);
  void open(std::uint64_t bar, CandidateSet woken, CandidateBatchRun& run);
  void abort(CandidateSet woken);
  void resume_failure(CandidateSet woken);
  void close();
  std::expected<void, domain::Error> apply_wire(PyObject* wire, std::uint64_t bar, CandidateSet woken,
                                                const CandidateFailures& failures, CandidateBatchRun& run);
  std::expected<void, domain::Error> apply_payload(PyObject* plans, std::uint64_t bar, CandidateSet woken,
                                                   const CandidateFailures& failures, CandidateBatchRun& run);
  void settle(std::uint64_t id, std::uint64_t bar, const WakeWire* wire, CandidateBatchRun& run);
  void switch_off(std::uint64_t id, std::int64_t code);

  template <class F>
  decltype(auto) with_buffers(std::uint64_t id, F&& f) {
    return with_exclusive<ContextProjection>(state_.contexts[id].get(), [&](ContextProjection& context) {
      return with_exclusive<CommandColumns>(state_.commands[id].get(),
                                            [&](CommandColumns& commands) { return f(context, commands); });
    });
  }

  CandidateBatchRunnerState& state_;
  PyObject* strategy_;
  WakePlanMarket market_;
  PyRef callable_;
  bool pinned_ = false;
  // Reused by every callback, so that reading plans keeps its storage.
  std::vector<std::tuple<std::int64_t, WakeWire>> rows_;
  WakeWire wire_;
  // Filled by validate_wake_plan and moved into apply_candidate_plan for each accepted candidate.
  WakePlan plan_;
};

// A pinned callable is handed out as a new reference, or refused when bind_callbacks found none.
// Otherwise on_wake_batch is looked up afresh and only a successful lookup is charged: its
// duration is added to each woken candidate's callback_lookup_ns, clamped at the maximum, and
// their dynamic lookup count rises by one.
std::expected<PyRef, domain::Error> CandidateHost::resolve(CandidateSet woken, CandidateBatchRun& run) {
  if (pinned_) {
    if (callable_.get() == nullptr) return std::unexpected(domain::type_error(kMissingOnWakeBatch));
    return PyRef::share(callable_.get());
  }
  const platform::MonotonicInstant started = platform::monotonic_now();
  PyObject* found = PyObject_GetAttr(strategy_, interned(g_on_wake_batch, "on_wake_batch"));
  if (found == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(domain::reported_error());
    PyErr_Clear();
    return std::unexpected(domain::type_error(kMissingOnWakeBatch));
  }
  const NanosecondTimer lookup_ns = elapsed_ns(started);
  woken.for_each([&](std::uint64_t id) {
    NumericRunPayload& payload = run.runs[id].payload;
    const NanosecondTimer max = ~NanosecondTimer{0};
    // Saturating add: with the total at max minus 5 ns and a lookup of 10 ns, 10 > 5, so the total
    // stays at max instead of wrapping.
    payload.callback_lookup_ns =
        lookup_ns > max - payload.callback_lookup_ns ? max : payload.callback_lookup_ns + lookup_ns;
    add_saturating(payload.callback_dynamic_lookup_count, 1);
  });
  return PyRef::steal(found);
}

// Prepares everything Python reads or writes in the callback: the batch context gets the woken
// candidates' projection for this bar, the command batch is opened for them, and each woken
// candidate's command buffer is activated while the command batch borrow is still held. The bar
// and callback name are recorded last for last_callback_bar and last_callback_name.
void CandidateHost::open(std::uint64_t bar, CandidateSet woken, CandidateBatchRun& run) {
  with_exclusive<CandidateContextProjection>(state_.context_batch.get(), [&](CandidateContextProjection& context) {
    project_candidate_batch(state_.batch, run, context, bar, woken);
  });
  with_exclusive<CandidateCommandBatchState>(state_.command_batch.get(), [&](CandidateCommandBatchState& out) {
    open_candidate_command_batch(out.batch, woken);
    woken.for_each([&](std::uint64_t id) {
      with_exclusive<CommandColumns>(state_.commands[id].get(),
                                     [](CommandColumns& commands) { activate_command_buffer(commands); });
    });
  });
  state_.batch.last_callback_name = kWakeBatchCallbackName;
  state_.batch.last_callback_bar = static_cast<std::int64_t>(bar);
}

// Ends the callback's view by clearing the command batch state and invalidating the batch context;
// wake_batch calls it on success and abort calls it on each failure.
void CandidateHost::close() {
  with_exclusive<CandidateCommandBatchState>(state_.command_batch.get(), [](CandidateCommandBatchState& out) {
    clear_candidate_command_batch_state(out.batch);
  });
  with_exclusive<CandidateContextProjection>(
      state_.context_batch.get(), [](CandidateContextProjection& context) { invalidate_candidate_context(context); });
}

// Deactivates the command buffer and invalidates the context of each woken candidate, including
// those whose plans were already applied, then closes the batch objects.
void CandidateHost::abort(CandidateSet woken) {
  woken.for_each([&](std::uint64_t id) {
    with_buffers(id, [](ContextProjection& context, CommandColumns& commands) {
      deactivate_command_buffer(commands);
      invalidate_context(context);
    });
  });
  close();
}

// An internal failure raised in Python while the plans are read ends the batch callback as one raised
// by the callback does: every woken writer and the batch objects are deactivated before it resumes.
void CandidateHost::resume_failure(CandidateSet woken) {
  // Acts only when the pending exception is the binding's internal failure type; any other
  // exception stays set and the caller clears it.
  PyObject* type = binding::internal_failure_type();
  if (type == nullptr || !PyErr_ExceptionMatches(type)) return;
  abort(woken);
  binding::resume_internal_failure_from_python();
}

void CandidateHost::switch_off(std::uint64_t id, std::int64_t code) {
  // Switches the candidate off in the core with the given code, under both of its buffer borrows.
  with_buffers(id, [&](ContextProjection& context, CommandColumns& commands) {
    deactivate_candidate(state_.batch.candidates[id], code, context, commands);
  });
}

// Checks a woken candidate's plan (none: switched off with code 2) and, when it holds, schedules its rows.
void CandidateHost::settle(std::uint64_t id, std::uint64_t bar, const WakeWire* wire, CandidateBatchRun& run) {
  // A missing row and a plan that validate_wake_plan refuses end the same way, with
  // kCandidatePlanOrRowsRefused.
  if (wire == nullptr || !validate_wake_plan(market_, *wire, bar, plan_)) {
    switch_off(id, kCandidatePlanOrRowsRefused);
    return;
  }
  with_buffers(id, [&](ContextProjection& context, CommandColumns& commands) {
    apply_candidate_plan(state_.batch.candidates[id], run.runs[id], bar, std::move(plan_), context, commands);
  });
  // Resets the moved-from plan_ so the next candidate is validated into an empty plan.
  plan_ = WakePlan{};
}

std::expected<void, domain::Error> CandidateHost::apply_wire(PyObject* wire, std::uint64_t bar, CandidateSet woken,
                                                             const CandidateFailures& failures,
                                                             CandidateBatchRun& run) {
  // Reads every row into rows_ first; when they cannot be read, the batch is aborted and a
  // TypeError returned, after resume_failure has handled an internal failure.
  if (!binding::to_native(wire, rows_)) {
    resume_failure(woken);
    PyErr_Clear();
    abort(woken);
    return std::unexpected(domain::type_error(kPlansWireRows));
  }
  woken.for_each([&](std::uint64_t id) {
    // A failure the strategy recorded through fail_candidate takes precedence over any row for
    // that candidate.
    if (auto code = failures.code_of(id)) {
      switch_off(id, *code);
      return;
    }
    const WakeWire* found = nullptr;
    // The first row whose id matches wins; later duplicates and rows for candidates that did not
    // wake are ignored.
    for (const auto& [candidate, row_wire] : rows_) {
      if (candidate == static_cast<std::int64_t>(id)) {
        found = &row_wire;
        break;
      }
    }
    settle(id, bar, found, run);
  });
  return {};
}

// The payload is a dict keyed by integer candidate id. A missing or non-dict entry, or one
// parse_wake_payload cannot read, switches only that candidate off, while a failing dictionary
// lookup stops the loop, aborts every woken candidate and returns the reported error.
std::expected<void, domain::Error> CandidateHost::apply_payload(PyObject* plans, std::uint64_t bar, CandidateSet woken,
                                                                const CandidateFailures& failures,
                                                                CandidateBatchRun& run) {
  std::expected<void, domain::Error> result;
  woken.for_each([&](std::uint64_t id) {
    // Once a lookup has failed, the remaining candidates are skipped; abort below still
    // deactivates them.
    if (!result) return;
    if (auto code = failures.code_of(id)) {
      switch_off(id, *code);
      return;
    }
    // If the key cannot be created, entry stays null with an exception set, which the check below
    // turns into an error.
    PyRef key = PyRef::steal(PyLong_FromUnsignedLongLong(id));
    // PyDict_GetItemWithError returns a borrowed reference; Py_XNewRef makes it owned so held
    // keeps the entry alive while it is parsed.
    PyObject* entry = key.get() == nullptr ? nullptr : Py_XNewRef(PyDict_GetItemWithError(plans, key.get()));
    if (entry == nullptr && PyErr_Occurred()) {
      result = std::unexpected(domain::reported_error());
      return;
    }
    PyRef held = PyRef::steal(entry);
    if (entry == nullptr || !PyDict_Check(entry)) {
      switch_off(id, kCandidatePlanOrRowsRefused);
      return;
    }
    // parse_wake_payload writes into the reused wire_, which settle then validates.
    if (!parse_wake_payload(entry, wire_)) {
      resume_failure(woken);
      PyErr_Clear();
      switch_off(id, kCandidatePlanOrRowsRefused);
      return;
    }
    settle(id, bar, &wire_, run);
  });
  if (!result) {
    // The candidates after the failing lookup still hold open writers.
    abort(woken);
    binding::resume_internal_failure_from_python();
  }
  return result;
}

// Each call runs in a fixed order: release deferred objects, resolve the callable, open the batch
// objects, call Python, then read and apply the plans and close. A failed resolve happens before
// anything is opened, so it returns without abort.
std::expected<void, domain::Error> CandidateHost::wake_batch(std::uint64_t bar, CandidateSet woken,
                                                             CandidateBatchRun& run) {
  // A safe point of the run: the plans the previous callback returned are released here at the latest.
  binding::release_deferred();
  auto callable = resolve(woken, run);
  if (!callable) return std::unexpected(std::move(callable.error()));
  open(bar, woken, run);

  const platform::MonotonicInstant called_at = platform::monotonic_now();
  PyObject* returned =
      PyObject_CallFunctionObjArgs(callable->get(), state_.context_batch.get(), state_.command_batch.get(), nullptr);
  // The call's start time is passed to record_wake_batch_call whether or not the callback raised.
  record_wake_batch_call(run, bar, woken, called_at);
  // An exception from the strategy aborts the batch and is left set as the reported error, after
  // an internal failure has been resumed.
  if (returned == nullptr) {
    abort(woken);
    binding::resume_internal_failure_from_python();
    return std::unexpected(domain::reported_error());
  }
  // Owns the returned plans until wake_batch returns, so returned stays valid for the method calls
  // below.
  PyRef plans_object = PyRef::steal(returned);

  // as_native_wire is preferred. Only an AttributeError from it falls back to as_native_payload;
  // any other error, a failing payload call, or a payload that is not a dict aborts the batch with
  // a TypeError.
  PyObject* wire = PyObject_CallMethodNoArgs(returned, interned(g_as_native_wire, "as_native_wire"));
  PyRef wire_held = PyRef::steal(wire);
  PyRef payload_held;
  if (wire == nullptr) {
    resume_failure(woken);
    const bool no_wire = PyErr_ExceptionMatches(PyExc_AttributeError);
    PyErr_Clear();
    if (!no_wire) {
      abort(woken);
      return std::unexpected(domain::type_error(kPlansReturn));
    }
    payload_held =
        PyRef::steal(PyObject_CallMethodNoArgs(returned, interned(g_as_native_payload, "as_native_payload")));
    if (payload_held.get() == nullptr) {
      resume_failure(woken);
      PyErr_Clear();
      abort(woken);
      return std::unexpected(domain::type_error(kPlansReturn));
    }
    if (!PyDict_Check(payload_held.get())) {
      abort(woken);
      return std::unexpected(domain::type_error(kPlansPayloadNotDict));
    }
  }

  // The recorded failures are copied out under a shared borrow that ends before any candidate is
  // settled.
  const CandidateFailures failures = detail::with_borrowed<CandidateCommandBatchState, Borrow::Shared>(
      state_.command_batch.get(), [](const CandidateCommandBatchState& out) { return out.batch.failures; });
  auto applied = wire != nullptr ? apply_wire(wire, bar, woken, failures, run)
                                 : apply_payload(payload_held.get(), bar, woken, failures, run);
  // A failed apply has already aborted, and abort closes the batch objects, so close is skipped.
  if (!applied) return applied;
  close();
  return {};
}

// ---- construction --------------------------------------------------------------------------------

// The arguments of from_prepared.
struct FromPreparedArgs {
  market::PreparedArgument prepared;
  std::uint64_t candidate_count;
  RunnerArguments runner;
};

// candidate_count must lie in 1..kMaxCandidates. The native batch is built first, then each
// candidate's buffers are wrapped in candidate order; if any object cannot be created, nullptr is
// returned and the PyRefs made so far release their objects.
PyObject* from_prepared(PyTypeObject*, FromPreparedArgs& args) {
  if (args.candidate_count < 1 || args.candidate_count > kMaxCandidates) {
    return binding::raise(domain::value_error(candidate_count_message()));
  }
  InstrumentVectors vectors;
  // A false result returns nullptr without raising anything further here.
  if (!copy_runner_instruments(args.runner, vectors)) return nullptr;
  auto built = build_candidate_batch_runner(args.prepared->tape, args.candidate_count, vectors, args.runner.settings);
  if (!built) return binding::raise(built.error());

  CandidateBatchRunnerState state;
  state.batch = std::move(built->batch);
  const std::size_t n = state.batch.candidates.size();
  state.contexts.reserve(n);
  state.commands.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    state.contexts.push_back(
        PyRef::steal(binding::new_object(kReactiveContextBufferV1, std::move(built->contexts[k]))));
    if (state.contexts.back().get() == nullptr) return nullptr;
    state.commands.push_back(
        PyRef::steal(binding::new_object(kReactiveCommandBufferV2, std::move(built->commands[k]))));
    if (state.commands.back().get() == nullptr) return nullptr;
  }
  // The batch context is created for the tape's n_symbols.
  state.context_batch = PyRef::steal(binding::new_object(
      kReactiveCandidateBatchContextV1, new_candidate_context_projection(args.prepared->tape->n_symbols)));
  if (state.context_batch.get() == nullptr) return nullptr;
  CandidateCommandBatchState writers;
  writers.writers.reserve(n);
  // The command batch's writers share the command buffer objects rather than new ones: writers[k]
  // is commands[k].
  for (const PyRef& commands : state.commands) writers.writers.push_back(PyRef::share(commands.get()));
  state.command_batch = PyRef::steal(binding::new_object(kReactiveCandidateCommandBatchV1, std::move(writers)));
  if (state.command_batch.get() == nullptr) return nullptr;
  return binding::new_object(kReactiveCandidateBatchRunnerCore, std::move(state));
}

// ---- runs and configuration ----------------------------------------------------------------------

PyObject* run_batch(CandidateBatchRunnerState& self, PyObject* strategy, std::uint64_t start_bar,
                    std::optional<std::uint64_t> end_bar, std::string_view gil_policy) {
  // A fresh host per run, so a pinned callable and the reused rows and plan do not carry over to
  // the next run; a core error is raised, otherwise the output is wrapped as a
  // ReactiveCandidateBatchRunOutputV1.
  CandidateHost host(self, strategy);
  auto output = run_candidate_batch(self.batch, host, start_bar, end_bar, gil_policy);
  if (!output) return binding::raise(output.error());
  return binding::new_object(kReactiveCandidateBatchRunOutputV1, std::move(*output));
}

struct RunArgs {
  PyObject* strategy;
  std::string_view gil_policy;
};
struct RunWindowArgs {
  PyObject* strategy;
  std::uint64_t start_bar;
  std::optional<std::uint64_t> end_bar;
  std::string_view gil_policy;
};

PyObject* run(CandidateBatchRunnerState& self, RunArgs& args) {
  // Runs from bar 0 with no end bar, as run_window does with its defaults.
  return run_batch(self, args.strategy, 0, std::nullopt, args.gil_policy);
}

PyObject* run_window(CandidateBatchRunnerState& self, RunWindowArgs& args) {
  return run_batch(self, args.strategy, args.start_bar, args.end_bar, args.gil_policy);
}

PyObject* reset(CandidateBatchRunnerState& self) {
  // The core resets the batch and reaches each candidate's buffers by index through the two
  // borrowing callbacks; only on success are the batch context invalidated and the command batch
  // cleared, as close does.
  auto reset = reset_candidate_batch(
      self.batch, [&](std::size_t k, auto&& f) { return with_exclusive<ContextProjection>(self.contexts[k].get(), f); },
      [&](std::size_t k, auto&& f) { return with_exclusive<CommandColumns>(self.commands[k].get(), f); });
  if (!reset) return binding::raise(reset.error());
  with_exclusive<CandidateContextProjection>(self.context_batch.get(),
                                             [](CandidateContextProjection& c) { invalidate_candidate_context(c); });
  with_exclusive<CandidateCommandBatchState>(
      self.command_batch.get(), [](CandidateCommandBatchState& c) { clear_candidate_command_batch_state(c.batch); });
  Py_RETURN_NONE;
}

PyObject* request_cancel(const CandidateBatchRunnerState& self) {
  // Works on a const batch under a shared borrow; clear_cancellation below calls the same function
  // with false.
  set_candidate_cancel_flags(self.batch, true);
  Py_RETURN_NONE;
}

PyObject* clear_cancellation(const CandidateBatchRunnerState& self) {
  set_candidate_cancel_flags(self.batch, false);
  Py_RETURN_NONE;
}

struct DeadlineArgs {
  std::optional<std::uint64_t> deadline_ms;
};
struct ContractArgs {
  std::int64_t contract_code;
};

PyObject* set_deadline_ms(CandidateBatchRunnerState& self, DeadlineArgs& args) {
  // An omitted deadline_ms arrives as nullopt and is passed on as such.
  auto set = set_candidate_deadline_ms(self.batch, args.deadline_ms);
  if (!set) return binding::raise(set.error());
  Py_RETURN_NONE;
}

PyObject* set_event_contract(CandidateBatchRunnerState& self, ContractArgs& args) {
  auto set = set_candidate_event_contract(self.batch, args.contract_code);
  if (!set) return binding::raise(set.error());
  Py_RETURN_NONE;
}

PyObject* candidate_count(const CandidateBatchRunnerState& self) {
  // Counts all candidates of the batch, unlike the batch context's candidate_count, which counts
  // only the woken rows.
  return binding::to_python(static_cast<std::uint64_t>(self.batch.candidates.size()));
}
PyObject* last_callback_bar(const CandidateBatchRunnerState& self) {
  return binding::to_python(self.batch.last_callback_bar);
}
PyObject* last_callback_name(const CandidateBatchRunnerState& self) {
  return binding::to_python(std::string_view(self.batch.last_callback_name));
}

}  // namespace

// run and run_window default gil_policy to kGilPolicyHeld; the methods that change the batch take
// the exclusive borrow, while the cancel methods and the properties take the shared one.
const binding::ClassDef kReactiveCandidateBatchRunnerCore = binding::define_class<CandidateBatchRunnerState>(
    {"ReactiveCandidateBatchRunnerCore", binding::ModulePart::Builtins,
     "One shared immutable market tape drives independent natively owned candidate sessions; Python receives\n"
     "one batch callback per coalesced wake bar."},
    {
        binding::class_method<from_prepared>("from_prepared",
                                             {
                                                 market::prepared_arg<&FromPreparedArgs::prepared>(),
                                                 binding::arg<&FromPreparedArgs::candidate_count>("candidate_count"),
                                                 runner_params<&FromPreparedArgs::runner>(),
                                             }),
        binding::method<run, Borrow::Exclusive>("run",
                                                {binding::arg<&RunArgs::strategy>("strategy"),
                                                 binding::arg<&RunArgs::gil_policy>("gil_policy", kGilPolicyHeld)}),
        binding::method<run_window, Borrow::Exclusive>(
            "run_window", {binding::arg<&RunWindowArgs::strategy>("strategy"),
                           binding::arg<&RunWindowArgs::start_bar>("start_bar", std::uint64_t{0}),
                           binding::arg<&RunWindowArgs::end_bar>("end_bar", binding::none),
                           binding::arg<&RunWindowArgs::gil_policy>("gil_policy", kGilPolicyHeld)}),
        binding::method<reset, Borrow::Exclusive>("reset"),
        binding::method<request_cancel, Borrow::Shared>(
            "request_cancel",
            "Cooperative cancellation is shared only as a stop request. Candidate\n"
            "accounts remain isolated and no partial candidate score is emitted."),
        binding::method<clear_cancellation, Borrow::Shared>("clear_cancellation"),
        binding::method<set_deadline_ms, Borrow::Exclusive>(
            "set_deadline_ms", {binding::arg<&DeadlineArgs::deadline_ms>("deadline_ms", binding::none)}),
        binding::method<set_event_contract, Borrow::Exclusive>(
            "set_event_contract", {binding::arg<&ContractArgs::contract_code>("contract_code")}),
        binding::property<candidate_count, Borrow::Shared>("candidate_count"),
        binding::property<last_callback_bar, Borrow::Shared>("last_callback_bar"),
        binding::property<last_callback_name, Borrow::Shared>("last_callback_name"),
    });

}  // namespace corvane::py::reactive
