/*
 * Runs execution requests on an ExecutionRunner's session and stamps each result with a header of
 * fingerprints, row counts and counters. run_typed_request first checks that the request's
 * template matches the runner's. It then derives output requirements from the request and drives
 * the workload through run_market_workload. Finally it sums detail rows from the output and the
 * workload audit and hashes the terminal state and the contract bundle. execute_request wraps this
 * with a fresh runner at generation 0 for a single call. reset_execution_runner restores a kept
 * runner's session, reapplies the template's event contract code, and only then advances
 * generation and reset_count.
 */
#include "execution/runner.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "domain/numeric.hpp"
#include "engine/execution_model.hpp"
#include "engine/metrics.hpp"
#include "execution/workload_driver.hpp"

namespace corvane::execution {

namespace {

// Ceiling for generation and reset_count; reaching it makes a reset fail instead of wrapping the
// counter to zero.
constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kMetricContractTag = "metric-contract-v2";

// Only the audit alternative of the output carries retention counts; every other output reports 0
// and 0, so its row totals come from the workload audit alone.
DetailRowCounts output_detail_rows(const engine::TypedRunOutput& output) {
  if (const auto* audit = std::get_if<engine::AuditRunOutput>(&output)) {
    return {audit->retention.retained_rows, audit->retention.dropped_rows};
  }
  return {0, 0};
}

// What a run keeps follows the request: an audit limit means audit output with that budget.
engine::OutputRequirements output_requirements(const ExecutionRequest& request) {
  engine::OutputRequirements requirements;
  // An explicit audit limit overrides output_profile, so even a request whose profile is score
  // gets audit output with dense paths, detail columns and that row budget.
  if (request.audit_detail_limit.has_value()) {
    requirements.profile = OutputProfile::audit;
    requirements.dense_paths = true;
    requirements.detail_columns = true;
    requirements.detail_row_limit = request.audit_detail_limit;
    return requirements;
  }
  requirements.profile = request.output_profile;
  // Score is the only profile that drops dense paths, and audit is the only one that keeps detail
  // columns.
  requirements.dense_paths = request.output_profile != OutputProfile::score;
  requirements.detail_columns = request.output_profile == OutputProfile::audit;
  if (request.output_profile == OutputProfile::audit) {
    // An audit profile without an explicit limit falls back to kDefaultAuditDetailLimit; other
    // profiles leave detail_row_limit unset.
    requirements.detail_row_limit = kDefaultAuditDetailLimit;
  }
  return requirements;
}

// The tag goes first and the four fields follow in a fixed order; reordering them changes every
// contract bundle hash and terminal fingerprint that includes this section.
void fingerprint_metric_contract(domain::FingerprintHasher& hasher, const engine::MetricContractV2& contract) {
  domain::fingerprint_update_bytes(hasher, kMetricContractTag);
  domain::fingerprint_update_bool(hasher, contract.daily_returns);
  domain::fingerprint_update_f64(hasher, contract.annualization_factor);
  domain::fingerprint_update_f64(hasher, contract.risk_free_rate);
  domain::fingerprint_update_u32(hasher, contract.variance_ddof);
}

void fingerprint_cost_model(domain::FingerprintHasher& hasher, const engine::ExecutionCostModel& model) {
  // Each alternative writes its model id and then a distinct discriminant byte (0 or 1) before its
  // parameters, so the two models cannot produce the same byte stream.
  struct Feed {
    domain::FingerprintHasher& hasher;
    void operator()(const engine::SlippageOnlyModel& slippage) const {
      domain::fingerprint_update_bytes(hasher, std::string_view(engine::SlippageOnlyModel::kModelId));
      domain::fingerprint_update_u8(hasher, 0);
      domain::fingerprint_update_f64(hasher, slippage.slippage_rate);
    }
    void operator()(const engine::ParticipationModel& participation) const {
      domain::fingerprint_update_bytes(hasher, std::string_view(engine::ParticipationModel::kModelId));
      domain::fingerprint_update_u8(hasher, 1);
      domain::fingerprint_update_f64(hasher, participation.base_slippage_rate);
      domain::fingerprint_update_f64(hasher, participation.spread_bps);
      domain::fingerprint_update_f64(hasher, participation.price_offset);
      domain::fingerprint_update_f64(hasher, participation.impact_rate);
      // participation_rate enters only behind a 1 flag; a disabled model writes 0 and skips the
      // rate, so its stored rate has no effect on the hash.
      if (participation.participation_enabled) {
        domain::fingerprint_update_u8(hasher, 1);
        domain::fingerprint_update_f64(hasher, participation.participation_rate);
      } else {
        domain::fingerprint_update_u8(hasher, 0);
      }
    }
  };
  std::visit(Feed{hasher}, model);
}

}  // namespace

// Maps each alternative of the audit variant to a fixed string; the visitor must cover every
// alternative or std::visit will not compile.
const char* workload_audit_kind_name(const RunWorkloadAudit& audit) {
  struct Name {
    const char* operator()(const NoWorkloadAudit&) const { return "none"; }
    const char* operator()(const PortfolioTargetDecisionLog&) const { return "portfolio_target_market_v1"; }
    const char* operator()(const AtomicPackageAudit&) const { return "package_atomic_market_v1"; }
    const char* operator()(const std::shared_ptr<const PackageV2RunReport>&) const { return "package_market_v2"; }
  };
  return std::visit(Name{}, audit);
}

// Reads the kept and refused counts from whichever audit alternative is held; the package V2
// report is read through its shared pointer.
DetailRowCounts workload_audit_rows(const RunWorkloadAudit& audit) {
  struct Rows {
    DetailRowCounts operator()(const NoWorkloadAudit&) const { return {0, 0}; }
    DetailRowCounts operator()(const PortfolioTargetDecisionLog& log) const {
      return {log.retained_rows, log.dropped_rows};
    }
    DetailRowCounts operator()(const AtomicPackageAudit& audit) const {
      return {audit.retained_rows, audit.dropped_rows};
    }
    DetailRowCounts operator()(const std::shared_ptr<const PackageV2RunReport>& report) const {
      return {report->retained_rows, report->dropped_rows};
    }
  };
  return std::visit(Rows{}, audit);
}

// The hash covers the tag and version 2, the template fingerprint, the workload kind as one byte,
// the event contract code widened to 64 bits and the three account settings. It then adds the cost
// model and metric contract taken from the session rather than from the template.
domain::Hash128 compute_contract_bundle_hash(const ExecutionRequest& request, const engine::FullSession& session) {
  const ExecutionTemplate& execution_template = *request.execution_template;
  domain::FingerprintHasher hasher = domain::new_fingerprint_hasher();
  domain::fingerprint_update_bytes(hasher, domain::kContractBundleTag);
  domain::fingerprint_update_u16(hasher, 2);
  domain::fingerprint_update_bytes(hasher, execution_template.fingerprint);
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(workload_kind(request.workload)));
  domain::fingerprint_update_u64(hasher, static_cast<std::uint64_t>(execution_template.event_contract_code));
  domain::fingerprint_update_f64(hasher, execution_template.account.initial_capital);
  domain::fingerprint_update_f64(hasher, execution_template.account.maintenance_ratio);
  domain::fingerprint_update_bool(hasher, execution_template.account.use_funding);
  fingerprint_cost_model(hasher, session.cost_model);
  fingerprint_metric_contract(hasher, session.metric_contract);
  return domain::fingerprint_finish_128(hasher);
}

domain::Fingerprint256 compute_terminal_fingerprint(const engine::TypedRunOutput& output) {
  const engine::RunTotals& totals = engine::run_totals_of(output);
  const engine::MetricSummary& metrics = totals.metrics;
  domain::FingerprintHasher hasher = domain::new_fingerprint_hasher();
  domain::fingerprint_update_bytes(hasher, domain::kTerminalFingerprintTag);
  domain::fingerprint_update_u16(hasher, 2);
  domain::fingerprint_update_f64(hasher, totals.final_equity);
  // The position count precedes the positions, so vectors of different lengths cannot shift into
  // one another's bytes.
  domain::fingerprint_update_u64(hasher, totals.final_positions.size());
  for (const double position : totals.final_positions) {
    domain::fingerprint_update_f64(hasher, position);
  }
  domain::fingerprint_update_f64(hasher, totals.total_fee);
  domain::fingerprint_update_f64(hasher, totals.total_turnover);
  domain::fingerprint_update_f64(hasher, totals.total_funding);
  domain::fingerprint_update_i64(hasher, totals.fill_count);
  domain::fingerprint_update_i64(hasher, totals.event_count);
  domain::fingerprint_update_i64(hasher, totals.rejected_count);
  domain::fingerprint_update_i64(hasher, totals.canceled_count);
  domain::fingerprint_update_f64(hasher, totals.max_initial_margin);
  domain::fingerprint_update_f64(hasher, totals.max_maintenance_margin);
  domain::fingerprint_update_bool(hasher, totals.liquidated);
  domain::fingerprint_update_i64(hasher, totals.liquidation_bar);
  domain::fingerprint_update_u64(hasher, totals.liquidation_reason);
  fingerprint_metric_contract(hasher, totals.metric_contract);
  domain::fingerprint_update_u16(hasher, metrics.contract_version);
  // Exactly fifteen metric doubles are hashed in this fixed order, followed by the integer
  // counters, sample count and liquidation flag.
  for (const double value :
       {metrics.final_equity, metrics.total_return, metrics.cagr, metrics.mean_return, metrics.variance, metrics.sharpe,
        metrics.sortino, metrics.max_drawdown, metrics.calmar, metrics.omega, metrics.profit_factor,
        metrics.average_gross_exposure, metrics.turnover, metrics.total_fee, metrics.total_funding}) {
    domain::fingerprint_update_f64(hasher, value);
  }
  domain::fingerprint_update_i64(hasher, metrics.fill_count);
  domain::fingerprint_update_i64(hasher, metrics.event_count);
  domain::fingerprint_update_i64(hasher, metrics.rejected_count);
  domain::fingerprint_update_i64(hasher, metrics.canceled_count);
  domain::fingerprint_update_u64(hasher, metrics.sample_count);
  domain::fingerprint_update_bool(hasher, metrics.liquidated);
  return domain::fingerprint_finish(hasher);
}

std::expected<ExecutionRunResult, domain::Error> run_typed_request(ExecutionRunner& runner,
                                                                   const ExecutionRequest& request) {
  const ExecutionTemplate& execution_template = *request.execution_template;
  // Templates are matched by fingerprint, not by pointer, so an equal template held by a different
  // shared_ptr is accepted.
  if (runner.execution_template->fingerprint != execution_template.fingerprint) {
    return std::unexpected(domain::value_error(kRunnerTemplateMismatch));
  }
  auto outcome = run_market_workload(runner, output_requirements(request), request.workload);
  if (!outcome) {
    return std::unexpected(std::move(outcome.error()));
  }
  const DetailRowCounts output_rows = output_detail_rows(outcome->output);
  // Detail rows come from two sources, the output's retention and the workload audit. Both are
  // summed with saturating_add, so a total beyond the 64-bit range clamps rather than wraps.
  const DetailRowCounts audit_rows = workload_audit_rows(outcome->workload_audit);
  // Aggregate initialisation follows ExecutionRunHeader's declaration order. detail_truncated is
  // set when either source dropped at least one row.
  const ExecutionRunHeader header{
      request.fingerprint,
      execution_template.fingerprint,
      compute_terminal_fingerprint(outcome->output),
      compute_contract_bundle_hash(request, runner.session),
      runner.generation,
      domain::saturating_add(output_rows.retained_rows, audit_rows.retained_rows),
      domain::saturating_add(output_rows.dropped_rows, audit_rows.dropped_rows),
      kRuntimeClass,
      kAccountAuthority,
      engine::cost_model_id(runner.session.cost_model),
      engine::run_totals_of(outcome->output).metrics.contract_version,
      workload_kind(request.workload),
      kResultVersion,
      request.output_profile,
      output_rows.dropped_rows != 0 || audit_rows.dropped_rows != 0,
  };
  // The output and workload audit are moved out of the outcome so the result owns them. bars is
  // derived from the template window, and run_count is copied from the runner as it stands.
  return ExecutionRunResult{std::move(outcome->output),
                            header,
                            std::move(outcome->workload_audit),
                            outcome->command_count,
                            window_bar_count(execution_template.window),
                            runner.run_count,
                            kRequestVersion,
                            kProtocolVersion};
}

// Fails only when new_execution_session fails; the template pointer is moved into the runner after
// the session has been built from it.
std::expected<ExecutionRunner, domain::Error> rebuild_execution_runner(
    std::shared_ptr<const ExecutionTemplate> execution_template, std::uint64_t generation) {
  auto session = new_execution_session(*execution_template);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  return ExecutionRunner{std::move(*session), std::move(execution_template), generation, 0, 0};
}

std::expected<ExecutionRunResult, domain::Error> execute_request(const ExecutionRequest& request) {
  // A throwaway runner at generation 0, so a one-shot result always reports generation 0.
  auto runner = rebuild_execution_runner(request.execution_template, 0);
  if (!runner) {
    return std::unexpected(std::move(runner.error()));
  }
  return run_typed_request(*runner, request);
}

std::expected<void, domain::Error> reset_execution_runner(ExecutionRunner& runner) {
  engine::reset_full_session(runner.session);
  // The event contract code is reapplied after every session reset. If applying it fails, the
  // error returns before either counter changes.
  if (auto applied = apply_event_contract_code(
          runner.session, static_cast<std::uint64_t>(runner.execution_template->event_contract_code));
      !applied) {
    return applied;
  }
  // Each counter is checked before it is incremented. A generation overflow leaves reset_count
  // unchanged, while a reset_count overflow comes after generation has already advanced.
  if (runner.generation == kCounterMax) {
    return std::unexpected(domain::value_error(kRunnerGenerationOverflow));
  }
  runner.generation += 1;
  if (runner.reset_count == kCounterMax) {
    return std::unexpected(domain::value_error(kRunnerResetCountOverflow));
  }
  runner.reset_count += 1;
  return {};
}

}  // namespace corvane::execution
