/*
 * Gives Python a prepared-evaluation runtime and the immutable bindings it hands out. The
 * constructor builds a runtime from a worker count and two row limits. bind takes a request object
 * of one of four request classes, copies its PreparedRequest, binds it under a workload name and
 * key values, and returns a binding object. execute_score borrows a sequence of those bindings,
 * turns them into jobs, runs them with the interpreter lock released and wraps the result as a
 * NativePreparedEvaluationMatrixCore. cancel, reset, close, diagnostics and the getters all reach
 * the shared PreparedEvaluationRuntime through the handle's state pointer.
 */
#include "module/batch/prepared_eval_runtime_class.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "module/batch/prepared_eval_matrix_class.hpp"
#include "module/binding/record.hpp"
#include "module/request/execution_request.hpp"
#include "module/request/intrabar_request.hpp"
#include "module/request/shared_portfolio_request.hpp"
#include "module/request/target_request.hpp"

namespace corvane::py::batch {

using corvane::batch::bind_prepared_request;
using corvane::batch::cancel_prepared_runtime;
using corvane::batch::close_prepared_runtime;
using corvane::batch::execute_prepared_score;
using corvane::batch::new_prepared_runtime;
using corvane::batch::prepared_request_use_count;
using corvane::batch::prepared_runtime_diagnostics;
using corvane::batch::PreparedBindingKeys;
using corvane::batch::PreparedEvaluationBinding;
using corvane::batch::PreparedEvaluationRuntime;
using corvane::batch::PreparedJob;
using corvane::batch::PreparedRequest;
using corvane::batch::PreparedRuntimeDiagnostics;
using corvane::batch::reset_prepared_runtime;

namespace {

using binding::Borrow;
// Dereferences both the handle and its state pointer without a check, so every caller relies on
// both being set.
PreparedEvaluationRuntime& state_of(const PreparedRuntimeObject& self) { return *self.handle->state; }

// ---- NativePreparedEvaluationBindingCore ---------------------------------------------------------

// The getters of a binding, in member order; there is none for the estimated cost.
constexpr std::array kBindingFields{
    binding::field<&PreparedEvaluationBinding::candidate_id>("candidate_id", "candidate_id"),
    binding::field<&PreparedEvaluationBinding::fold_id>("fold_id", "fold_id"),
    binding::field<&PreparedEvaluationBinding::scenario_id>("scenario_id", "scenario_id"),
    binding::computed<PreparedEvaluationBinding>(
        "workload",
        [](const PreparedEvaluationBinding& b) { return binding::to_python(prepared_workload_name(b.workload)); },
        "workload"),
    binding::field<&PreparedEvaluationBinding::runtime_id>("runtime_id", "runtime_id"),
    binding::field<&PreparedEvaluationBinding::runtime_generation>("runtime_generation", "runtime_generation"),
    binding::field<&PreparedEvaluationBinding::request_fingerprint>("request_fingerprint", "request_fingerprint"),
    binding::computed<PreparedEvaluationBinding>(
        "request_reference_count",
        [](const PreparedEvaluationBinding& b) { return binding::to_python(prepared_request_use_count(b.request)); },
        "request_reference_count"),
};

// ---- NativePreparedEvaluationRuntimeCore ---------------------------------------------------------

struct RuntimeArgs {
  // Pool worker count; defaults to 1 when omitted.
  std::uint64_t workers;
  // Defaults to 1000000 and is passed unchanged to new_prepared_runtime.
  std::uint64_t max_metric_rows;
  // Defaults to 64 and is passed unchanged to new_prepared_runtime.
  std::uint64_t max_error_rows;
};

PyObject* runtime_new(PyTypeObject*, RuntimeArgs& args) {
  auto built = new_prepared_runtime(args.workers, args.max_metric_rows, args.max_error_rows);
  // A rejected configuration is raised as the Python exception, and no object is created.
  if (!built) return binding::raise(built.error());
  // A failed allocation releases the payload, which shuts the new pool down.
  return binding::new_object(kNativePreparedEvaluationRuntimeCore, PreparedRuntimeObject{std::move(*built)});
}

// Takes the request of `object` when it is an instance of `def`; false with the error set when its
// borrow fails. Leaves `out` alone when another class already matched or this one does not.
template <class Payload>
bool take_request(PyObject* object, const binding::ClassDef& def, std::optional<PreparedRequest>& out) {
  // PyObject_TypeCheck also accepts subclasses of the request class. Once out holds a value, every
  // later class is skipped, so the first match in request_of's order wins.
  if (out.has_value() || !PyObject_TypeCheck(object, binding::require_type_object(def))) return true;
  binding::ObjectRef<Payload, Borrow::Shared> request;
  if (!request.borrow(object, def)) return false;
  // out gets its own PreparedRequest, constructed from the payload's request before the borrow
  // ends at return.
  out.emplace(request->request);
  return true;
}

// The request classes in the order they are tried.
bool request_of(PyObject* object, std::optional<PreparedRequest>& out) {
  // The && chain stops at the first borrow failure, with its error set. An object of none of the
  // four classes leaves out empty and still returns true, so bind_prepared_request then receives
  // an empty optional.
  return take_request<request::RequestObject>(object, request::kNativeExecutionRequestCore, out) &&
         take_request<request::TargetRequestObject>(object, request::kNativeTargetExecutionRequestCore, out) &&
         take_request<request::SharedPortfolioRequestObject>(object, request::kNativeSharedPortfolioTargetRequestCore,
                                                             out) &&
         take_request<request::IntrabarRequestObject>(object, request::kNativeIntrabarRequestCore, out);
}

struct BindArgs {
  // The request argument as given; its class is only worked out in request_of.
  PyObject* request;
  // Points into the Python argument and is read only during the bind call.
  std::string_view workload;
  // When omitted, the keys default to candidate 0, fold 0, scenario 0 and estimated cost 1.
  PreparedBindingKeys keys;
};

// Resolves the request, binds it to this runtime's state under the workload name and keys, and
// wraps the resulting binding. Each failure path returns nullptr with a Python error set.
PyObject* runtime_bind(const PreparedRuntimeObject& self, BindArgs& args) {
  std::optional<PreparedRequest> request;
  if (!request_of(args.request, request)) return nullptr;
  auto bound = bind_prepared_request(state_of(self), std::move(request), args.workload, args.keys);
  if (!bound) return binding::raise(bound.error());
  return binding::new_object(kNativePreparedEvaluationBindingCore, PreparedBindingObject{std::move(*bound)});
}

// The bindings of one score call: each element held and borrowed until the call ends.
class BindingList {
 public:
  // False with the binding layer's error (noting `bindings`) set.
  bool take(PyObject* value) {
    // A str is a sequence to Python, so it is refused here before the sequence check would accept
    // it.
    if (PyUnicode_Check(value)) {
      PyErr_SetString(PyExc_TypeError, binding::kStrIsNotAList);
      return noted();
    }
    // The result is below zero on error, zero for a non-sequence and above zero otherwise.
    const int sequence = binding::is_sequence(value);
    if (sequence < 0) return noted();
    if (sequence == 0) {
      binding::raise_not_instance(value, "Sequence");
      return noted();
    }
    // A tuple of its own keeps every element alive while the list itself may change.
    items_ = binding::PyRef::steal(PySequence_Tuple(value));
    if (items_.get() == nullptr) return noted();
    // Every element must be a binding object; the first one that is not stops the loop with its
    // error plus the note.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items_.get()); ++i) {
      // emplace_back adds the element before its borrow is tried. std::deque keeps earlier
      // elements in place on append, so borrows already taken never move.
      if (!borrows_.emplace_back().borrow(PyTuple_GET_ITEM(items_.get(), i), kNativePreparedEvaluationBindingCore)) {
        return noted();
      }
    }
    return true;
  }

  // Builds one PreparedJob per borrowed binding, in the sequence's order, from each binding
  // payload; an empty sequence gives an empty vector.
  std::vector<PreparedJob> jobs() const {
    std::vector<PreparedJob> jobs;
    jobs.reserve(borrows_.size());
    for (const auto& element : borrows_) jobs.push_back(element->binding);
    return jobs;
  }

 private:
  // Adds the note "bindings" to the error already set and reports failure.
  static bool noted() {
    binding::add_processing_note("bindings");
    return false;
  }

  // Owns the tuple copy; its elements are the objects that borrows_ refers to.
  binding::PyRef items_;
  // Members are destroyed in reverse order, so every borrow ends while the tuple still keeps its
  // object alive.
  std::deque<binding::ObjectRef<PreparedBindingObject, Borrow::Shared>> borrows_;  // released first
};

struct ScoreArgs {
  // The Python value passed as bindings; any non-str sequence of binding objects is accepted.
  PyObject* bindings;
};

// The BindingList lives until return, so every binding stays borrowed across the lock-free run.
// The jobs are moved into execute_prepared_score, which is handed the shared_ptr to the state
// rather than the plain reference from state_of. The matrix is wrapped only after the lock is
// back.
PyObject* runtime_execute_score(const PreparedRuntimeObject& self, ScoreArgs& args) {
  BindingList bindings;
  if (!bindings.take(args.bindings)) return nullptr;
  std::vector<PreparedJob> jobs = bindings.jobs();
  const std::shared_ptr<PreparedEvaluationRuntime>& state = self.handle->state;
  // The lambda captures state and jobs by reference; both are locals of this function.
  auto scored = binding::without_gil([&] { return execute_prepared_score(state, std::move(jobs)); });
  if (!scored) return binding::raise(scored.error());
  return new_prepared_matrix_object(std::move(*scored));
}

// Has no failure path; the method returns None whatever the runtime's state.
PyObject* runtime_cancel(const PreparedRuntimeObject& self) {
  cancel_prepared_runtime(state_of(self));
  Py_RETURN_NONE;
}

// A reset that the runtime refuses comes back as a Python exception.
PyObject* runtime_reset(const PreparedRuntimeObject& self) {
  auto reset = reset_prepared_runtime(state_of(self));
  if (!reset) return binding::raise(reset.error());
  Py_RETURN_NONE;
}

PyObject* runtime_close(const PreparedRuntimeObject& self) {
  // The shutdown joins the workers, which never need the interpreter lock.
  auto closed = binding::without_gil([&] { return close_prepared_runtime(state_of(self)); });
  // The close error is raised only after without_gil has taken the lock back.
  if (!closed) return binding::raise(closed.error());
  Py_RETURN_NONE;
}

// Thirteen keys, each named after its PreparedRuntimeDiagnostics member, in the order the dict is
// built.
constexpr std::array kDiagnosticFields{
    binding::field<&PreparedRuntimeDiagnostics::runtime>("runtime"),
    binding::field<&PreparedRuntimeDiagnostics::runtime_id>("runtime_id"),
    binding::field<&PreparedRuntimeDiagnostics::runtime_generation>("runtime_generation"),
    binding::field<&PreparedRuntimeDiagnostics::workers>("workers"),
    binding::field<&PreparedRuntimeDiagnostics::closed>("closed"),
    binding::field<&PreparedRuntimeDiagnostics::active_batches>("active_batches"),
    binding::field<&PreparedRuntimeDiagnostics::worker_pool_creations>("worker_pool_creations"),
    binding::field<&PreparedRuntimeDiagnostics::score_batches>("score_batches"),
    binding::field<&PreparedRuntimeDiagnostics::native_entry_calls>("native_entry_calls"),
    binding::field<&PreparedRuntimeDiagnostics::failed_rows>("failed_rows"),
    binding::field<&PreparedRuntimeDiagnostics::poisoned>("poisoned"),
    binding::field<&PreparedRuntimeDiagnostics::poison_recoveries>("poison_recoveries"),
    binding::field<&PreparedRuntimeDiagnostics::canceled>("canceled"),
};

// Takes one diagnostics snapshot and converts every field of that same snapshot, so all values
// come from a single call.
PyObject* runtime_diagnostics(const PreparedRuntimeObject& self) {
  return binding::fields_dict(kDiagnosticFields, prepared_runtime_diagnostics(state_of(self)));
}

// runtime_id and workers are plain reads, while generation and closed are atomic loads; each
// getter reads afresh on every access.
PyObject* runtime_id(const PreparedRuntimeObject& self) { return binding::to_python(state_of(self).runtime_id); }
PyObject* runtime_generation(const PreparedRuntimeObject& self) {
  return binding::to_python(state_of(self).runtime_generation.load());
}
PyObject* runtime_workers(const PreparedRuntimeObject& self) { return binding::to_python(state_of(self).workers); }
PyObject* runtime_closed(const PreparedRuntimeObject& self) { return binding::to_python(state_of(self).closed.load()); }

}  // namespace

// Exposes eight read-only getters over the payload's binding through kBindingFields. workload and
// request_reference_count are computed on each read, through prepared_workload_name and
// prepared_request_use_count.
const binding::ClassDef kNativePreparedEvaluationBindingCore = binding::define_class<PreparedBindingObject>(
    {.name = "NativePreparedEvaluationBindingCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Native immutable binding for one candidate/fold/scenario request."},
    {binding::field_properties<PreparedBindingObject, kBindingFields, Borrow::Shared,
                               &PreparedBindingObject::binding>()});

// Constructor defaults are one worker, 1000000 metric rows and 64 error rows. bind requires
// request and workload, and its key arguments default as BindArgs describes. execute_score takes a
// single bindings argument. The remaining members are four methods without arguments and four
// properties.
const binding::ClassDef kNativePreparedEvaluationRuntimeCore = binding::define_class<PreparedRuntimeObject>(
    {.name = "NativePreparedEvaluationRuntimeCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Natively owned runtime that owns a persistent task pool only; immutable request\n"
            "handles stay separately content-addressed by the Python cache."},
    {binding::constructor<runtime_new>({
         binding::arg<&RuntimeArgs::workers>("workers", std::uint64_t{1}),
         binding::arg<&RuntimeArgs::max_metric_rows>("max_metric_rows", std::uint64_t{1000000}),
         binding::arg<&RuntimeArgs::max_error_rows>("max_error_rows", std::uint64_t{64}),
     }),
     binding::method<runtime_bind, Borrow::Shared>(
         "bind",
         {
             binding::arg<&BindArgs::request>("request"),
             binding::arg<&BindArgs::workload>("workload"),
             binding::arg<&BindArgs::keys, &PreparedBindingKeys::candidate_id>("candidate_id", std::uint64_t{0}),
             binding::arg<&BindArgs::keys, &PreparedBindingKeys::fold_id>("fold_id", std::uint32_t{0}),
             binding::arg<&BindArgs::keys, &PreparedBindingKeys::scenario_id>("scenario_id", std::uint32_t{0}),
             binding::arg<&BindArgs::keys, &PreparedBindingKeys::estimated_cost>("estimated_cost", std::uint64_t{1}),
         }),
     binding::method<runtime_execute_score, Borrow::Shared>("execute_score",
                                                            {binding::arg<&ScoreArgs::bindings>("bindings")}),
     binding::method<runtime_cancel, Borrow::Shared>("cancel"), binding::method<runtime_reset, Borrow::Shared>("reset"),
     binding::method<runtime_close, Borrow::Shared>("close"),
     binding::method<runtime_diagnostics, Borrow::Shared>("diagnostics"),
     binding::property<runtime_id, Borrow::Shared>("runtime_id"),
     binding::property<runtime_generation, Borrow::Shared>("generation"),
     binding::property<runtime_workers, Borrow::Shared>("workers"),
     binding::property<runtime_closed, Borrow::Shared>("closed")});

}  // namespace corvane::py::batch
