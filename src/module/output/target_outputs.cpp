/*
 * Turns the run results of the two target routes, direct-target and shared-portfolio, into Python
 * objects: byte counts and headers, a typed output object for direct-target runs, and the cold
 * dictionaries of both routes. Both routes share the same templated helpers for byte counting,
 * header building and the first key groups. They differ only in their labels, their config tables
 * and the shared route's per-symbol report. Every entry point that takes a result by value
 * consumes it, because columns are moved out of it. The byte count and the header must therefore
 * be computed first, while the output is still whole. The dictionary builders write key groups in
 * a fixed order and return early for the score and compact profiles, so a lower profile's
 * dictionary is a prefix of a higher one's.
 */
#include "module/output/target_outputs.hpp"

#include <array>
#include <tuple>
#include <utility>
#include <variant>

#include "domain/fingerprint.hpp"
#include "domain/numeric.hpp"
#include "execution/output_profile.hpp"
#include "module/output/fragments.hpp"
#include "module/output/legacy_dict.hpp"
#include "module/output/typed_outputs.hpp"

namespace corvane::py::output {

namespace {

using execution::DirectTargetRunResult;
using execution::SharedPortfolioTargetRunResult;

// Only the lengths of the five decision-log columns are charged; the two scalar counts in the log
// add nothing.
std::uint64_t decision_log_bytes(const execution::TargetDecisionLog& log) {
  std::uint64_t total = 0;
  for (const std::size_t length : {log.decision_bar.size(), log.decision_symbol.size(), log.requested_units.size(),
                                   log.accepted_units.size(), log.rejection_code.size()}) {
    // The total saturates rather than wraps, so a huge log pins the total at the cap instead of
    // turning into a small number.
    total = domain::saturating_add(total, column_output_bytes(length));
  }
  return total;
}

// An absent column costs 0, so a run that did not keep the per-bar pair is not charged for it.
std::uint64_t optional_column_bytes(const std::optional<std::vector<std::int64_t>>& column) {
  return column ? column_output_bytes(column->size()) : 0;
}

// The bytes both routes count: the profile's columns, the decision log and the per-bar pair.
template <class Result>
std::uint64_t target_run_bytes(const Result& result) {
  // Every step saturates, so an overflow in any term leaves the final total at the cap.
  std::uint64_t total =
      domain::saturating_add(sum_output_bytes(result.output), decision_log_bytes(result.decision_log));
  total = domain::saturating_add(total, optional_column_bytes(result.rejected_by_bar));
  return domain::saturating_add(total, optional_column_bytes(result.reject_code_by_bar));
}

// Relies on the variant's alternatives being declared in the same order as the OutputProfile
// enumerators; variant index 0 maps to the enumerator whose value is 0, and so on.
engine::OutputProfile profile_of(const engine::TypedRunOutput& output) {
  return static_cast<engine::OutputProfile>(output.index());
}

// The header both routes share; only the route's labels differ.
template <class Result>
NativeOutputHeader target_header(const Result& result, std::uint64_t output_bytes, const char* runtime_class,
                                 const char* account_authority) {
  // Read from the still-typed output; callers build the header before anything moves
  // result.output.
  const engine::RunTotals& totals = engine::run_totals_of(result.output);
  std::uint64_t retained_rows = 0;
  std::uint64_t dropped_rows = 0;
  // Only the audit alternative carries retention counts. Score and compact outputs report 0
  // retained and 0 dropped, so their detail_truncated is false.
  if (const auto* audit = std::get_if<engine::AuditRunOutput>(&result.output)) {
    retained_rows = audit->retention.retained_rows;
    dropped_rows = audit->retention.dropped_rows;
  }
  // Apart from the two route labels, every field is either fixed for these routes or taken from
  // the result.
  return NativeOutputHeader{
      .native_result_version = 2,
      .output_version = kTypedOutputVersion,
      .request_version = 1,
      .protocol_version = 1,
      .fingerprint = domain::fingerprint_hex(result.request_fingerprint),
      .template_fingerprint = domain::fingerprint_hex(result.template_fingerprint),
      .workload_kind = execution::direct_target_kind_name(result.target_kind),
      .output_profile = execution::output_profile_name(profile_of(result.output)),
      .command_count = result.command_count,
      .bars = result.bars,
      .execution_generation = 0,
      .runner_run_count = 1,
      .output_bytes = output_bytes,
      .contract_bundle_hash = domain::hash128_hex(result.contract_bundle_hash),
      .terminal_fingerprint = domain::fingerprint_hex(result.terminal_fingerprint),
      .execution_model_id = kCloseTargetExecutionModel,
      .runtime_class = runtime_class,
      .account_authority = account_authority,
      .metric_contract_version = totals.metrics.contract_version,
      .detail_truncated = dropped_rows != 0,
      .retained_rows = retained_rows,
      .dropped_rows = dropped_rows,
  };
}

// The run's per-bar pair as arrays, when it kept them (it keeps both or neither).
std::optional<DirectTargetBarArrays> bar_arrays(DirectTargetRunResult& result) {
  // Returns nothing unless both columns are present. The vectors are moved out and the optionals
  // stay engaged but empty, so a second call would produce empty arrays.
  if (!result.rejected_by_bar || !result.reject_code_by_bar) return std::nullopt;
  return DirectTargetBarArrays{int_array(std::move(*result.rejected_by_bar)),
                               int_array(std::move(*result.reject_code_by_bar))};
}

// Groups A to C of both dictionaries: the totals (lists), the header and the metrics. Reads the
// metrics before the output is flattened; returns the flattened output.
template <class Result>
engine::FlatRunOutput write_run_keys(binding::DictBuilder& dict, Result& result, const NativeOutputHeader& header) {
  // A reference into result.output, which is only valid until the flatten two lines below.
  const engine::RunTotals& totals = engine::run_totals_of(result.output);
  // The metric record is built here, before the move, because afterwards `totals` would point into
  // a moved-from variant.
  const NativeMetricRecord metrics = build_metric_record(totals.metric_contract, totals.metrics);
  // Consumes the typed output; nothing may read result.output after this line.
  engine::FlatRunOutput flat = engine::flatten_typed_output(std::move(result.output));
  // Key order in the finished dictionary follows these calls: totals first, then the header, then
  // the metrics.
  binding::set_fields(dict, kFlatTotalFields, flat);
  execution_header_dict(dict, header);
  metric_dict(dict, metrics);
  // Callers use the flattened output for the path arrays and the fill/event columns of the later
  // groups.
  return flat;
}

// When the column is absent, no key is written at all; the key is never set to None.
void write_optional_list(binding::DictBuilder& dict, const char* key,
                         const std::optional<std::vector<std::int64_t>>& column) {
  if (column) dict.set(key, binding::make_list(*column));
}

// The decision log in group F, per route: the two counts, then the five columns as lists.
#define CORVANE_DECISION_FIELDS(prefix)                                                                         \
  {                                                                                                             \
      binding::field<&execution::TargetDecisionLog::decision_count>(prefix "decision_count"),                   \
      binding::field<&execution::TargetDecisionLog::rejected_decision_count>(prefix "rejected_decision_count"), \
      binding::field<&execution::TargetDecisionLog::decision_bar>(prefix "decision_bar"),                       \
      binding::field<&execution::TargetDecisionLog::decision_symbol>(prefix "decision_symbol"),                 \
      binding::field<&execution::TargetDecisionLog::requested_units>(prefix "requested_units"),                 \
      binding::field<&execution::TargetDecisionLog::accepted_units>(prefix "accepted_units"),                   \
      binding::field<&execution::TargetDecisionLog::rejection_code>(prefix "rejection_code"),                   \
  }

// Both tables come from one macro, so the two routes' decision keys differ only in their prefix.
// For example, "direct_target_" "decision_bar" joins at compile time into
// "direct_target_decision_bar". The 7 entries are the two counts plus the five columns.
constexpr std::array<binding::Field<execution::TargetDecisionLog>, 7> kDirectDecisionFields =
    CORVANE_DECISION_FIELDS("direct_target_");
constexpr std::array<binding::Field<execution::TargetDecisionLog>, 7> kSharedDecisionFields =
    CORVANE_DECISION_FIELDS("portfolio_target_");

#undef CORVANE_DECISION_FIELDS

// The value carried by every flag entry in the two config tables; these flags are never false in
// either dictionary.
constexpr bool kYes = true;

// Works for either result type because both have target_kind, so both config tables share it.
template <class Result>
PyObject* target_kind_name(const Result& result) {
  return binding::to_python(execution::direct_target_kind_name(result.target_kind));
}
// Shared by both config tables in the same way, through the invalid_target_policy member.
template <class Result>
PyObject* invalid_target_policy_name(const Result& result) {
  return binding::to_python(execution::invalid_target_policy_name(result.invalid_target_policy));
}

// Group D of the direct-target dictionary: the route's flags and configuration.
constexpr std::array kDirectConfigFields{
    binding::constant<DirectTargetRunResult, kYes>("native_direct_target"),
    binding::constant<DirectTargetRunResult, kYes>("native_target_no_order_arena"),
    binding::computed<DirectTargetRunResult>("direct_target_kind", target_kind_name),
    binding::field_as<std::uint8_t, &DirectTargetRunResult::timing>("direct_target_timing"),
    binding::computed<DirectTargetRunResult>("direct_target_invalid_target_policy", invalid_target_policy_name),
    binding::field<&DirectTargetRunResult::command_count>("direct_target_command_count"),
    binding::field<&DirectTargetRunResult::report_trade_count>("direct_target_report_trade_count"),
};

// Group D of the shared-portfolio dictionary.
constexpr std::array kSharedConfigFields{
    binding::constant<SharedPortfolioTargetRunResult, kYes>("native_shared_portfolio_target"),
    binding::constant<SharedPortfolioTargetRunResult, kYes>("native_portfolio_shared_account"),
    binding::constant<SharedPortfolioTargetRunResult, kYes>("native_target_no_order_arena"),
    binding::computed<SharedPortfolioTargetRunResult>("portfolio_target_kind", target_kind_name),
    binding::field_as<std::uint8_t, &SharedPortfolioTargetRunResult::timing>("portfolio_target_timing"),
    binding::computed<SharedPortfolioTargetRunResult>("portfolio_invalid_target_policy", invalid_target_policy_name),
    binding::computed<SharedPortfolioTargetRunResult>("portfolio_admission_policy",
                                                      [](const SharedPortfolioTargetRunResult& result) {
                                                        // Only the shared route has an admission policy, so
                                                        // this entry has no counterpart in the direct table.
                                                        return binding::to_python(
                                                            execution::admission_policy_name(result.admission_policy));
                                                      }),
    binding::field<&SharedPortfolioTargetRunResult::command_count>("portfolio_target_command_count"),
};

// The per-symbol report of the shared portfolio, handed over whole.
#define CORVANE_SYMBOL(member) \
  binding::column<&execution::SharedPortfolioSymbolReport::member>("portfolio_symbol_" #member)
// Each key is "portfolio_symbol_" plus the member's name, for example
// "portfolio_symbol_realized_pnl". The same table drives both the byte count and the hand-over
// into the dictionary.
constexpr std::tuple kSymbolReportColumns{
    CORVANE_SYMBOL(realized_pnl),       CORVANE_SYMBOL(unrealized_pnl),
    CORVANE_SYMBOL(mark_to_market_pnl), CORVANE_SYMBOL(fee),
    CORVANE_SYMBOL(slippage),           CORVANE_SYMBOL(funding),
    CORVANE_SYMBOL(liquidation_loss),   CORVANE_SYMBOL(turnover),
    CORVANE_SYMBOL(final_exposure),     CORVANE_SYMBOL(final_initial_margin),
};
#undef CORVANE_SYMBOL

// The typed direct-target audit's keys; the per-bar pair follows when the run kept it.
#define CORVANE_AUDIT(key, member) binding::field<&DirectTargetAuditDetail::member>(key)
// Uses the same direct_target_ key names as the cold dictionary's config and decision groups, so
// both shapes agree on names.
constexpr std::array kDirectAuditFields{
    CORVANE_AUDIT("direct_target_kind", target_kind),
    CORVANE_AUDIT("direct_target_timing", timing),
    CORVANE_AUDIT("direct_target_invalid_target_policy", invalid_target_policy),
    CORVANE_AUDIT("direct_target_decision_count", decision_count),
    CORVANE_AUDIT("direct_target_rejected_decision_count", rejected_decision_count),
    CORVANE_AUDIT("direct_target_decision_bar", decision_bar),
    CORVANE_AUDIT("direct_target_decision_symbol", decision_symbol),
    CORVANE_AUDIT("direct_target_requested_units", requested_units),
    CORVANE_AUDIT("direct_target_accepted_units", accepted_units),
    CORVANE_AUDIT("direct_target_rejection_code", rejection_code),
};
#undef CORVANE_AUDIT

}  // namespace

// Exactly the shared helper's count; the direct route has nothing extra to charge.
std::uint64_t direct_target_output_bytes(const DirectTargetRunResult& result) { return target_run_bytes(result); }

std::uint64_t shared_portfolio_output_bytes(const SharedPortfolioTargetRunResult& result) {
  // Adds the ten per-symbol columns on top of the common count.
  return domain::saturating_add(target_run_bytes(result),
                                binding::column_bytes(kSymbolReportColumns, result.symbol_report));
}

NativeOutputHeader build_direct_target_header(const DirectTargetRunResult& result, std::uint64_t output_bytes) {
  // The two build functions differ only in their runtime-class and account-authority labels.
  return target_header(result, output_bytes, kDirectTargetRuntimeClass, kDirectTargetAccountAuthority);
}

NativeOutputHeader build_shared_portfolio_header(const SharedPortfolioTargetRunResult& result,
                                                 std::uint64_t output_bytes) {
  return target_header(result, output_bytes, kSharedPortfolioRuntimeClass, kSharedPortfolioAccountAuthority);
}

PyObject* direct_target_typed_output(DirectTargetRunResult result) {
  // Built while the result is still whole, because the callbacks below move its columns out.
  NativeOutputHeader header = build_direct_target_header(result, direct_target_output_bytes(result));
  // A compact direct-target output must carry both per-bar columns; a missing one is reported as
  // an internal failure before the object is built.
  if (std::holds_alternative<engine::CompactRunOutput>(result.output)) {
    if (!result.rejected_by_bar) binding::fail_internal(kCompactDirectTargetNeedsRejectedByBar);
    if (!result.reject_code_by_bar) binding::fail_internal(kCompactDirectTargetNeedsRejectCodeByBar);
  }
  // Both callbacks capture result by reference and move from it, so they depend on result staying
  // alive until typed_output_of returns. The audit detail is built only if that callback is
  // called.
  return typed_output_of(
      std::move(header), std::move(result.output), [&] { return bar_arrays(result); },
      [&] {
        // The log's columns are moved into arrays below, leaving the log's vectors in a moved-from
        // state.
        execution::TargetDecisionLog& log = result.decision_log;
        // The retained and dropped rows come from the decision log, not from the output's
        // retention. The bars and the rejection codes become code arrays, and the unit columns
        // become float arrays.
        return DirectTargetAuditDetail{
            .timing = static_cast<std::uint8_t>(result.timing),
            .decision_count = log.decision_count,
            .rejected_decision_count = log.rejected_decision_count,
            .retained_rows = log.retained,
            .dropped_rows = log.dropped,
            .per_bar = bar_arrays(result),
            .target_kind = execution::direct_target_kind_name(result.target_kind),
            .invalid_target_policy = execution::invalid_target_policy_name(result.invalid_target_policy),
            .decision_bar = code_array(std::move(log.decision_bar)),
            .decision_symbol = code_array(std::move(log.decision_symbol)),
            .requested_units = float_array(std::move(log.requested_units)),
            .accepted_units = float_array(std::move(log.accepted_units)),
            .rejection_code = code_array(std::move(log.rejection_code)),
        };
      });
}

void direct_target_audit_dict(binding::DictBuilder& dict, const DirectTargetAuditDetail& d) {
  // The per-bar pair follows the audit keys and is written only when present, under the same key
  // names that the compact output's properties use.
  binding::set_fields(dict, kDirectAuditFields, d);
  if (d.per_bar) binding::set_fields(dict, kDirectTargetBarFields, *d.per_bar);
}

PyObject* direct_target_result_dict(DirectTargetRunResult result) {
  // Header and byte count come first, since write_run_keys moves the output out of result.
  const NativeOutputHeader header = build_direct_target_header(result, direct_target_output_bytes(result));
  // Must be taken here: profile_of reads the variant's index, and the flatten in write_run_keys
  // consumes the output.
  const engine::OutputProfile profile = profile_of(result.output);
  binding::DictBuilder dict;
  const engine::FlatRunOutput flat = write_run_keys(dict, result, header);
  binding::set_fields(dict, kDirectConfigFields, result);
  // A score dictionary ends after the totals, header, metrics and config groups.
  if (profile == engine::OutputProfile::score) return dict.finish();
  // The compact profile adds the account paths and the per-bar lists.
  path_arrays_dict(dict, legacy_paths(flat));
  write_optional_list(dict, "direct_target_rejected_by_bar", result.rejected_by_bar);
  write_optional_list(dict, "direct_target_reject_code_by_bar", result.reject_code_by_bar);
  if (profile == engine::OutputProfile::compact) return dict.finish();
  // Only the audit profile reaches this point; it adds the fill/event columns, the retained and
  // dropped counters, the audit kind and the decision log.
  fill_event_dict(dict, legacy_columns(flat));
  workload_audit_counters_dict(dict, {result.decision_log.retained, result.decision_log.dropped});
  dict.set("native_workload_audit_kind", workload_audit_kind_name(WorkloadAuditKind::direct_target_v1));
  binding::set_fields(dict, kDirectDecisionFields, result.decision_log);
  return dict.finish();
}

// Same key groups and early returns as the direct dictionary. The differences are the per-symbol
// report, handed over after the paths, the shared route's config table, and a fixed audit-kind
// label.
PyObject* shared_portfolio_result_to_dict(SharedPortfolioTargetRunResult result) {
  const NativeOutputHeader header = build_shared_portfolio_header(result, shared_portfolio_output_bytes(result));
  const engine::OutputProfile profile = profile_of(result.output);
  binding::DictBuilder dict;
  const engine::FlatRunOutput flat = write_run_keys(dict, result, header);
  binding::set_fields(dict, kSharedConfigFields, result);
  if (profile == engine::OutputProfile::score) return dict.finish();
  path_arrays_dict(dict, legacy_paths(flat));
  // The per-symbol columns go in as arrays, not lists, and only for compact and audit profiles.
  binding::hand_over_into(dict, kSymbolReportColumns, result.symbol_report, "typed output array");
  write_optional_list(dict, "portfolio_target_rejected_by_bar", result.rejected_by_bar);
  write_optional_list(dict, "portfolio_target_reject_code_by_bar", result.reject_code_by_bar);
  if (profile == engine::OutputProfile::compact) return dict.finish();
  fill_event_dict(dict, legacy_columns(flat));
  workload_audit_counters_dict(dict, {result.decision_log.retained, result.decision_log.dropped});
  dict.set("native_workload_audit_kind", kSharedPortfolioAuditKind);
  binding::set_fields(dict, kSharedDecisionFields, result.decision_log);
  return dict.finish();
}

}  // namespace corvane::py::output
