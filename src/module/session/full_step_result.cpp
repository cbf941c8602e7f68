#include "session/full_step_result.hpp"

#include <utility>

#include "binding/result.hpp"

namespace corvane::session {

namespace {

using binding::Borrow;

template <auto Field>
PyObject* scalar(const FullStepRecord& record) {
  return binding::to_python(record.*Field);
}

template <auto Range>
PyObject* range_bound(const FullStepRecord& record) {
  return binding::to_python(record.ranges.*Range);
}

PyObject* none() { return Py_NewRef(Py_None); }

PyObject* positions(const FullStepRecord& record) {
  return record.positions ? binding::make_list(*record.positions) : none();
}
PyObject* fills(const FullStepRecord& record) {
  return record.fills ? binding::make_row_lists(*record.fills) : none();
}
PyObject* events(const FullStepRecord& record) {
  return record.events ? binding::make_row_lists(*record.events) : none();
}
PyObject* active_orders(const FullStepRecord& record) {
  return record.active_orders ? binding::make_row_lists(*record.active_orders) : none();
}

template <auto F>
binding::Member field(const char* name) {
  return binding::property<F, Borrow::None>(name);
}

using R = FullStepRecord;
using Ranges = engine::TypedStepRanges;

}  // namespace

const binding::ClassDef kFullStepResultCore = binding::define_class<FullStepRecord>(
      {"FullStepResultCore", binding::ModulePart::Builtins, "", /*frozen=*/true},
      {
          field<scalar<&R::equity>>("equity"),
          field<scalar<&R::fee>>("fee"),
          field<scalar<&R::turnover>>("turnover"),
          field<scalar<&R::funding>>("funding"),
          field<scalar<&R::initial_margin>>("initial_margin"),
          field<scalar<&R::maintenance_margin>>("maintenance_margin"),
          field<scalar<&R::total_fee>>("total_fee"),
          field<scalar<&R::total_turnover>>("total_turnover"),
          field<scalar<&R::total_funding>>("total_funding"),
          field<scalar<&R::total_rejected>>("total_rejected"),
          field<scalar<&R::total_canceled>>("total_canceled"),
          field<scalar<&R::fill_count>>("fill_count"),
          field<scalar<&R::event_count>>("event_count"),
          field<scalar<&R::rejected_count>>("rejected_count"),
          field<scalar<&R::canceled_count>>("canceled_count"),
          field<scalar<&R::liquidated>>("liquidated"),
          field<scalar<&R::liquidation_bar>>("liquidation_bar"),
          field<scalar<&R::liquidation_reason>>("liquidation_reason"),
          field<positions>("positions"),
          field<fills>("fills"),
          field<events>("events"),
          field<active_orders>("active_orders"),
          field<range_bound<&Ranges::fill_begin>>("fill_begin"),
          field<range_bound<&Ranges::fill_end>>("fill_end"),
          field<range_bound<&Ranges::event_begin>>("event_begin"),
          field<range_bound<&Ranges::event_end>>("event_end"),
          field<range_bound<&Ranges::order_delta_begin>>("order_delta_begin"),
          field<range_bound<&Ranges::order_delta_end>>("order_delta_end"),
          field<range_bound<&Ranges::position_delta_begin>>("position_delta_begin"),
          field<range_bound<&Ranges::position_delta_end>>("position_delta_end"),
      });

PyObject* new_full_step_result(FullStepRecord&& record) {
  return binding::new_object(kFullStepResultCore, std::move(record));
}

}  // namespace corvane::session
