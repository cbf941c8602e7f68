/*
 * Python's read view of the candidate batch projection that the runner fills for each batch
 * callback. generation and symbol_count are read directly; the bar, timestamp, row count, row
 * columns and position_qty first pass check_candidate_context_live and raise its error once the
 * runner has invalidated the projection after the callback. Row columns are handed over as new
 * arrays over copies, so Python may keep them after invalidation while the projection's own
 * storage is reused for the next batch.
 */
#include <cstdint>
#include <vector>

#include "module/binding/binding.hpp"
#include "module/reactive/buffer_classes.hpp"
#include "module/reactive/candidate_classes.hpp"

namespace corvane::py::reactive {

using corvane::reactive::candidate_position_qty;
using corvane::reactive::CandidateContextProjection;
using corvane::reactive::check_candidate_context_live;

namespace {

using binding::Borrow;
using CCP = CandidateContextProjection;

// No liveness check here, so these two stay readable after the projection has been invalidated.
PyObject* generation(const CCP& self) { return binding::to_python(self.generation); }
PyObject* symbol_count(const CCP& self) { return binding::to_python(self.symbol_count); }

// One template serves bar_index and timestamp_ns: the member pointer picks the field, which is
// read only while the projection is live.
template <auto Field>
PyObject* live_scalar(const CCP& self) {
  auto live = check_candidate_context_live(self);
  if (!live) return binding::raise(live.error());
  return binding::to_python(self.*Field);
}

// The row count is the length of candidate_ids, that is the candidates woken for this callback,
// which may be fewer than the runner's own candidate_count.
PyObject* candidate_count(const CCP& self) {
  auto live = check_candidate_context_live(self);
  if (!live) return binding::raise(live.error());
  return binding::to_python(static_cast<std::uint64_t>(self.candidate_ids.size()));
}

// A new array over a copy of one row column, so that Python may keep it past the callback.
template <auto Column>
PyObject* live_column(const CCP& self) {
  auto live = check_candidate_context_live(self);
  if (!live) return binding::raise(live.error());
  // The copy is made before hand_over so the projection keeps its column for the rest of the
  // callback.
  auto copy = self.*Column;
  return binding::hand_over(std::move(copy));
}

struct PositionArgs {
  std::int64_t candidate_id;
  std::uint64_t symbol_id;
};

// Range checks on the candidate and symbol ids live in candidate_position_qty; its error is raised
// as a Python exception.
PyObject* position_qty(const CCP& self, PositionArgs& args) {
  auto position = candidate_position_qty(self, args.candidate_id, args.symbol_id);
  if (!position) return binding::raise(position.error());
  return binding::to_python(*position);
}

}  // namespace

const binding::ClassDef kReactiveCandidateBatchContextV1 = binding::define_class<CCP>(
    {"ReactiveCandidateBatchContextV1", binding::ModulePart::Builtins,
     "Ephemeral numeric projection for one coalesced batch callback. Rows are ordered by candidate id and\n"
     "hold only the candidates whose declared wake condition fired on the current shared market bar; the\n"
     "arrays are copied once per batch callback and the native side remains the owner of all session and\n"
     "account state."},
    {
        binding::property<generation, Borrow::Shared>("generation"),
        binding::property<live_scalar<&CCP::bar_index>, Borrow::Shared>("bar_index"),
        binding::property<live_scalar<&CCP::timestamp_ns>, Borrow::Shared>("timestamp_ns"),
        binding::property<candidate_count, Borrow::Shared>("candidate_count"),
        binding::property<symbol_count, Borrow::Shared>("symbol_count"),
        binding::property<live_column<&CCP::candidate_ids>, Borrow::Shared>("candidate_ids"),
        binding::property<live_column<&CCP::equity>, Borrow::Shared>("equity"),
        binding::property<live_column<&CCP::positions_flat>, Borrow::Shared>("positions_flat"),
        binding::property<live_column<&CCP::fill_counts>, Borrow::Shared>("fill_counts"),
        binding::property<live_column<&CCP::event_counts>, Borrow::Shared>("event_counts"),
        binding::property<live_column<&CCP::wake_reason_masks>, Borrow::Shared>("wake_reason_masks"),
        binding::method<position_qty, Borrow::Shared>("position_qty",
                                                      {binding::arg<&PositionArgs::candidate_id>("candidate_id"),
                                                       binding::arg<&PositionArgs::symbol_id>("symbol_id")}),
    });

}  // namespace corvane::py::reactive
