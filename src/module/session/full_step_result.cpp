/*
 * Exposes FullStepRecord to Python as the frozen class FullStepResultCore, whose attributes are
 * read-only getters built from member-pointer paths into the record. new_full_step_result is the
 * only constructor shown: it moves a finished record into a new instance. The class defines no
 * setters or methods, so an instance keeps the record it was created with. Each getter is made by
 * field<>, which hands the name and the pointer path to member_property.
 */
#include "module/session/full_step_result.hpp"

#include <utility>

#include "module/binding/record.hpp"

namespace corvane::py::session {

namespace {

using R = FullStepRecord;
using Ranges = engine::TypedStepRanges;

// A getter of the frozen record: the member, a missing projection as None, rows as lists of rows.
template <auto... Path>
binding::Member field(const char* name) {
  // Path is a chain of member pointers applied in order, so <&R::ranges, &Ranges::fill_begin>
  // reads record.ranges.fill_begin; every getter uses Borrow::None.
  return binding::member_property<binding::Borrow::None, Path...>(name);
}

}  // namespace

// Attribute names are the record's own field names. The exception is the eight TypedStepRanges
// bounds, which appear as top-level attributes such as fill_begin and event_end rather than under
// a nested ranges object. Adding a field to FullStepRecord makes it visible from Python only once
// a getter is listed here.
const binding::ClassDef kFullStepResultCore =
    binding::define_class<FullStepRecord>({"FullStepResultCore", binding::ModulePart::Builtins, "", /*frozen=*/true},
                                          {
                                              field<&R::equity>("equity"),
                                              field<&R::fee>("fee"),
                                              field<&R::turnover>("turnover"),
                                              field<&R::funding>("funding"),
                                              field<&R::initial_margin>("initial_margin"),
                                              field<&R::maintenance_margin>("maintenance_margin"),
                                              field<&R::total_fee>("total_fee"),
                                              field<&R::total_turnover>("total_turnover"),
                                              field<&R::total_funding>("total_funding"),
                                              field<&R::total_rejected>("total_rejected"),
                                              field<&R::total_canceled>("total_canceled"),
                                              field<&R::fill_count>("fill_count"),
                                              field<&R::event_count>("event_count"),
                                              field<&R::rejected_count>("rejected_count"),
                                              field<&R::canceled_count>("canceled_count"),
                                              field<&R::liquidated>("liquidated"),
                                              field<&R::liquidation_bar>("liquidation_bar"),
                                              field<&R::liquidation_reason>("liquidation_reason"),
                                              field<&R::positions>("positions"),
                                              field<&R::fills>("fills"),
                                              field<&R::events>("events"),
                                              field<&R::active_orders>("active_orders"),
                                              field<&R::ranges, &Ranges::fill_begin>("fill_begin"),
                                              field<&R::ranges, &Ranges::fill_end>("fill_end"),
                                              field<&R::ranges, &Ranges::event_begin>("event_begin"),
                                              field<&R::ranges, &Ranges::event_end>("event_end"),
                                              field<&R::ranges, &Ranges::order_delta_begin>("order_delta_begin"),
                                              field<&R::ranges, &Ranges::order_delta_end>("order_delta_end"),
                                              field<&R::ranges, &Ranges::position_delta_begin>("position_delta_begin"),
                                              field<&R::ranges, &Ranges::position_delta_end>("position_delta_end"),
                                          });

// The record is passed with std::move, so the caller's record is left moved-from and should not be
// read afterwards.
PyObject* new_full_step_result(FullStepRecord&& record) {
  return binding::new_object(kFullStepResultCore, std::move(record));
}

}  // namespace corvane::py::session
