/*
 * Defines the three Python classes that hold typed run results (score, compact and audit), each
 * wrapping its own payload struct. Read-only properties are generated from shared field and column
 * tables, and templates bind each table to the payload member it reads, so the classes reuse the
 * same definitions. Compact adds the account paths and an optional direct-target per-bar pair to
 * the score members. Audit adds the paths, the fill/event columns and workload-audit properties
 * instead. Each class's as_dict builds a mapping from the stored payload. typed_output_object
 * feeds runner results through typed_output_of, the same builder the direct-target route uses.
 */
#include "module/output/typed_outputs.hpp"

#include <utility>

#include "module/output/fragments.hpp"
#include "module/output/workload_audit_keys.hpp"

namespace corvane::py::output {

namespace {

using binding::Borrow;
using binding::Member;

// ---- properties: one per table entry, generated from the field and column tables ------------------

template <class Payload>
PyObject* metrics_property(const Payload& self) {
  // Calls metric_record_dict on every access, since the record stores metrics rather than a
  // ready-made dictionary.
  return metric_record_dict(self.record.metrics);
}

// The header's properties come in their own order; each reads the header's field table.
template <class Payload>
Member header_members() {
  // Properties are exposed in kHeaderPropertyOrder, not in the order of the header's field table.
  return binding::field_properties_in<Payload, kHeaderFields, kHeaderPropertyOrder, Borrow::Shared, &Payload::header>();
}

template <class Payload>
Member score_members() {
  // The member pointer picks which sub-struct of the payload the table reads, which lets every
  // payload class reuse one table.
  return binding::field_properties<Payload, kScoreFields, Borrow::Shared, &Payload::record>();
}

template <class Payload>
Member path_members() {
  return binding::column_properties<Payload, kPathColumns, Borrow::Shared, &Payload::paths>();
}

template <class Payload>
Member metrics_member() {
  return binding::property<metrics_property<Payload>, Borrow::Shared>("metrics");
}

// ---- the workload audit properties of the audit output ---------------------------------------------

PyObject* audit_kind(const AuditOutputPayload& self) {
  // The kind is derived from which alternative the stored detail holds.
  return binding::to_python(workload_audit_kind_name(workload_audit_detail_kind(self.workload_audit)));
}
PyObject* audit_truncated(const AuditOutputPayload& self) {
  // True exactly when any rows were dropped, the same rule the header uses for detail_truncated.
  return binding::to_python(workload_audit_detail_rows(self.workload_audit).dropped_rows != 0);
}
PyObject* audit_retained(const AuditOutputPayload& self) {
  return binding::to_python(workload_audit_detail_rows(self.workload_audit).retained_rows);
}
PyObject* audit_dropped(const AuditOutputPayload& self) {
  return binding::to_python(workload_audit_detail_rows(self.workload_audit).dropped_rows);
}

// ---- the direct-target pair of the compact output --------------------------------------------------

// None on the outputs of other routes.
template <std::size_t I>
PyObject* direct_target_property(const CompactOutputPayload& self) {
  if (!self.direct_target) Py_RETURN_NONE;
  return kDirectTargetBarFields[I].value(*self.direct_target);
}

template <std::size_t I>
Member direct_target_member() {
  // The property name comes from the table entry, so the property names and the as_dict keys stay
  // the same.
  return binding::property<direct_target_property<I>, Borrow::Shared>(kDirectTargetBarFields[I].property);
}

// ---- as_dict ---------------------------------------------------------------------------------------

// Header, totals and metrics; the metric fragment's contract version replaces the header's value in
// the header's position.
void write_score_keys(binding::DictBuilder& dict, const NativeOutputHeader& header, const ScoreOutputRecord& record) {
  execution_header_dict(dict, header);
  scalar_result_dict(dict, record);
}

PyObject* score_as_dict(const ScoreOutputPayload& self) {
  binding::DictBuilder dict;
  // All three as_dict methods start with these same keys, so their mappings share this prefix.
  write_score_keys(dict, self.header, self.record);
  return dict.finish();
}

PyObject* compact_as_dict(const CompactOutputPayload& self) {
  binding::DictBuilder dict;
  write_score_keys(dict, self.header, self.record);
  path_arrays_dict(dict, self.paths);
  // The per-bar keys appear only for compact outputs of direct-target runs.
  if (self.direct_target) binding::set_fields(dict, kDirectTargetBarFields, *self.direct_target);
  return dict.finish();
}

PyObject* audit_as_dict(const AuditOutputPayload& self) {
  binding::DictBuilder dict;
  write_score_keys(dict, self.header, self.record);
  path_arrays_dict(dict, self.paths);
  fill_event_dict(dict, self.columns);
  // Writes the audit kind, the row counters and the detail alternative's own keys, after the
  // fill/event columns.
  workload_audit_dict(dict, self.workload_audit);
  return dict.finish();
}

}  // namespace

// ---- class declarations ----------------------------------------------------------------------------

const binding::ClassDef kNativeScoreOutputV1 = binding::define_class<ScoreOutputPayload>(
    {.name = "NativeScoreOutputV1",
     .module = binding::ModulePart::Module,
     .doc = "Typed score result for ABI-0.5 requests. It contains scalar accounting and\n"
            "final positions only. Use `as_dict()` only when a legacy/cold-path consumer\n"
            "explicitly requires a mapping."},
    {header_members<ScoreOutputPayload>(), score_members<ScoreOutputPayload>(), metrics_member<ScoreOutputPayload>(),
     binding::method<score_as_dict, Borrow::Shared>(
         "as_dict",
         "Explicit cold-path compatibility conversion. It creates one mapping\n"
         "after execution; the score run itself never allocated a `PyDict`.")});

const binding::ClassDef kNativeCompactOutputV1 = binding::define_class<CompactOutputPayload>(
    {.name = "NativeCompactOutputV1", .module = binding::ModulePart::Module, .doc = nullptr},
    {header_members<CompactOutputPayload>(), score_members<CompactOutputPayload>(),
     metrics_member<CompactOutputPayload>(), path_members<CompactOutputPayload>(), direct_target_member<0>(),
     direct_target_member<1>(),
     binding::method<compact_as_dict, Borrow::Shared>(
         "as_dict", "Explicit cold-path compatibility conversion after a compact run.")});

const binding::ClassDef kNativeAuditOutputV1 = binding::define_class<AuditOutputPayload>(
    {.name = "NativeAuditOutputV1",
     .module = binding::ModulePart::Module,
     .doc = "Typed audit result with compact accounting paths and typed fill/event\n"
            "columns. It is the only native route that retains detail by default."},
    {header_members<AuditOutputPayload>(), binding::property<audit_kind, Borrow::Shared>("workload_audit_kind"),
     binding::property<audit_truncated, Borrow::Shared>("workload_audit_detail_truncated"),
     binding::property<audit_retained, Borrow::Shared>("workload_audit_retained_rows"),
     binding::property<audit_dropped, Borrow::Shared>("workload_audit_dropped_rows"),
     score_members<AuditOutputPayload>(), metrics_member<AuditOutputPayload>(), path_members<AuditOutputPayload>(),
     binding::column_properties<AuditOutputPayload, kDetailColumns, Borrow::Shared, &AuditOutputPayload::columns>(),
     binding::method<audit_as_dict, Borrow::Shared>(
         "as_dict", "Explicit cold-path compatibility conversion after an audit run.")});

PyObject* new_native_score_output_v1_object(ScoreOutputPayload payload) {
  // The payload is moved into the new object; the three factory functions differ only in the class
  // they use.
  return binding::new_object(kNativeScoreOutputV1, std::move(payload));
}

PyObject* new_native_compact_output_v1_object(CompactOutputPayload payload) {
  return binding::new_object(kNativeCompactOutputV1, std::move(payload));
}

PyObject* new_native_audit_output_v1_object(AuditOutputPayload payload) {
  return binding::new_object(kNativeAuditOutputV1, std::move(payload));
}

PyObject* typed_output_object(execution::ExecutionRunResult result) {
  NativeOutputHeader header = build_output_header(result, run_output_bytes(result));
  // Runner results never supply a per-bar pair, so compact outputs built here expose None for both
  // direct-target properties. The audit callback moves workload_audit out of result.
  return typed_output_of(
      std::move(header), std::move(result.output), [] { return std::optional<DirectTargetBarArrays>{}; },
      [&] { return build_workload_audit_detail(std::move(result.workload_audit)); });
}

}  // namespace corvane::py::output
