/*
 * Result object of a finished candidate batch run, owning the native CandidateBatchOutput.
 * consume() takes the per-candidate payloads out through take_candidate_payloads, turns each into
 * a dictionary with consume_run_output, and returns one dictionary of the batch-level keys
 * followed by a candidate_outputs list in payload order. consumed reports true once the payloads
 * optional is empty.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "module/binding/binding.hpp"
#include "module/reactive/buffer_classes.hpp"
#include "module/reactive/candidate_classes.hpp"
#include "module/reactive/run_output.hpp"

namespace corvane::py::reactive {

using corvane::reactive::CandidateBatchOutput;
using corvane::reactive::NumericRunPayload;

namespace {

using binding::Borrow;

using CBO = CandidateBatchOutput;

// A batch-level array, copied so that the output keeps its own trace.
template <auto Member>
PyObject* copied(const CBO& self) {
  // Built from a copy of the member, so the returned array does not share the output's storage.
  return binding::hand_over(std::vector<std::int64_t>(self.*Member));
}

// The batch's own keys, ahead of the candidates' outputs.
constexpr std::array kBatchFields{
    binding::computed<CBO>("candidate_ids", copied<&CBO::candidate_ids>),
    binding::computed<CBO>("candidate_error_codes", copied<&CBO::candidate_error_codes>),
    binding::field<&CBO::batch_callback_count>("batch_callback_count"),
    binding::computed<CBO>("batch_callback_bar", copied<&CBO::batch_callback_bar>),
    binding::computed<CBO>("batch_callback_candidate_count", copied<&CBO::batch_callback_candidate_count>),
};

// Each payload is moved into an optional because consume_run_output takes its input as an optional
// slot. On a failure midway, outputs still owns the list and releases it with the dictionaries set
// so far; PyList_SET_ITEM takes over the reference of each dict.
PyObject* consume(CBO& self) {
  auto payloads = take_candidate_payloads(self);
  if (!payloads) return binding::raise(payloads.error());
  binding::PyRef outputs = binding::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(payloads->size())));
  if (outputs.get() == nullptr) return nullptr;
  for (std::size_t k = 0; k < payloads->size(); ++k) {
    std::optional<NumericRunPayload> slot(std::move((*payloads)[k]));
    PyObject* dict = consume_run_output(slot);
    if (dict == nullptr) return nullptr;
    PyList_SET_ITEM(outputs.get(), static_cast<Py_ssize_t>(k), dict);
  }
  binding::DictBuilder dict;
  binding::set_fields(dict, kBatchFields, self);
  dict.set("candidate_outputs", outputs.release());
  return dict.finish();
}

// The payloads optional is the only state read, so consumed changes exactly when
// take_candidate_payloads empties it.
PyObject* consumed(const CandidateBatchOutput& self) { return binding::to_python(!self.payloads.has_value()); }

}  // namespace

const binding::ClassDef kReactiveCandidateBatchRunOutputV1 = binding::define_class<CandidateBatchOutput>(
    {"ReactiveCandidateBatchRunOutputV1", binding::ModulePart::Module, ""},
    {
        binding::method<consume, Borrow::Exclusive>(
            "consume",
            "Transfers one result payload per candidate after the shared native run has "
            "completed; no Python\nexecution replay is performed."),
        binding::property<consumed, Borrow::Shared>("consumed"),
    });

}  // namespace corvane::py::reactive
