/*
 * Builds and fills the result record of one intrabar bracket run. `new_intrabar_run_result` fixes
 * the detail budget and reserves the paths before the first bar. During the run,
 * `push_intrabar_path_row` appends one entry to every path per bar, while fill rows and ambiguity
 * records draw on one shared audit budget through `admit_detail_row`. `finish_intrabar_run_result`
 * then closes the record with the metrics, the request's model id and digest, the final values and
 * a terminal digest. Unsigned counters saturate at their maximum instead of wrapping.
 */
#include "execution/intrabar/result.hpp"

#include <limits>
#include <span>
#include <utility>

#include "engine/execution_model.hpp"
#include "execution/intrabar/digest.hpp"

namespace corvane::execution::intrabar {

namespace {

// The ceiling at which the unsigned counters stop growing.
constexpr std::uint64_t kCountMax = std::numeric_limits<std::uint64_t>::max();

// Only the score profile goes without paths; compact and audit both keep them.
bool keeps_paths(OutputProfile profile) { return profile != OutputProfile::score; }

// Stops at the maximum instead of wrapping to 0, so a dropped-row count can never read smaller
// than the true count.
void increment_saturating(std::uint64_t& counter) {
  if (counter != kCountMax) ++counter;
}

// The metric summary counts in signed 64 bits.
std::int64_t signed_count(std::uint64_t count) {
  // Clamps to the largest int64 value. For example, 2^63 + 5 reads as 2^63 - 1, where a plain cast
  // would turn it negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(count < kMax ? count : kMax);
}

// True when the audit budget keeps the next row; counts it either way.
bool admit_detail_row(IntrabarRunResult& result, OutputProfile profile) {
  // Fill rows and ambiguity records use the same retained count. With a budget of 3, two fills and
  // then two ambiguities keep three rows and drop the last ambiguity.
  if (profile != OutputProfile::audit) return false;
  // The retained count only grows while it is below the budget, so it never passes the budget.
  // Only the dropped count needs saturation.
  if (result.audit_detail_retained_rows < result.audit_detail_budget) {
    ++result.audit_detail_retained_rows;
    return true;
  }
  increment_saturating(result.audit_detail_dropped_rows);
  return false;
}

}  // namespace

IntrabarRunResult new_intrabar_run_result(OutputProfile profile, std::uint64_t audit_detail_limit, std::size_t bars) {
  IntrabarRunResult result{};
  // Outside the audit profile the budget is 0, and `admit_detail_row` also refuses early, so no
  // detail row is ever kept there.
  result.audit_detail_budget = profile == OutputProfile::audit ? audit_detail_limit : 0;
  if (keeps_paths(profile)) {
    // One entry per bar is pushed: the bar-0 row plus one row for each later bar. Reserving `bars`
    // slots lets every push go in without growing the vectors.
    IntrabarPaths& paths = result.paths.emplace();
    for (std::vector<double>* path :
         {&paths.equity, &paths.position, &paths.average_entry, &paths.active_stop, &paths.active_take_profit,
          &paths.fees, &paths.funding, &paths.initial_margin, &paths.maintenance_margin}) {
      path->reserve(bars);
    }
    paths.event_flags.reserve(bars);
  }
  // A liquidation bar of -1 means no liquidation until `finish_intrabar_run_result` writes the
  // real value.
  result.metric_contract = engine::MetricContractV2{};
  result.liquidation_bar = -1;
  result.output_profile = profile;
  return result;
}

void push_intrabar_path_row(IntrabarRunResult& result, OutputProfile profile, std::uint32_t event_flags, double equity,
                            double position, double average_entry, double active_stop, double active_take_profit,
                            double fees, double funding, double initial_margin, double maintenance_margin) {
  // Both conditions are checked, so a call whose profile disagrees with how the result was built
  // leaves the paths untouched.
  if (!keeps_paths(profile) || !result.paths.has_value()) return;
  IntrabarPaths& paths = *result.paths;
  // All ten vectors grow together by one entry, so index i refers to the same bar in every path.
  paths.equity.push_back(equity);
  paths.position.push_back(position);
  paths.average_entry.push_back(average_entry);
  paths.active_stop.push_back(active_stop);
  paths.active_take_profit.push_back(active_take_profit);
  paths.fees.push_back(fees);
  paths.funding.push_back(funding);
  paths.event_flags.push_back(event_flags);
  paths.initial_margin.push_back(initial_margin);
  paths.maintenance_margin.push_back(maintenance_margin);
}

void keep_intrabar_fill_row(IntrabarRunResult& result, OutputProfile profile, const IntrabarFillRow& row) {
  if (admit_detail_row(result, profile)) result.fills.push_back(row);
}

void keep_intrabar_ambiguity(IntrabarRunResult& result, OutputProfile profile, std::int64_t bar,
                             std::uint8_t same_bar_policy) {
  if (!admit_detail_row(result, profile)) return;
  result.ambiguity_bar.push_back(bar);
  result.ambiguity_policy.push_back(same_bar_policy);
}

domain::Fingerprint256 compute_intrabar_terminal_digest(const IntrabarFinalValues& values) {
  // The digest starts from its own terminal seeds. Its write order is fixed: five doubles, three
  // counts, one liquidated byte, then the liquidation bar. Changing that order changes every
  // terminal fingerprint.
  IntrabarDigest digest{kIntrabarTerminalSeeds};
  for (const double value :
       {values.final_equity, values.final_position, values.total_fee, values.total_turnover, values.total_funding}) {
    intrabar_digest_write_f64(digest, value);
  }
  for (const std::uint64_t count : {values.fill_count, values.ambiguity_count, values.rejected_count}) {
    intrabar_digest_write_u64(digest, count);
  }
  // The flag is written as exactly one byte, 0 or 1, so the digest does not depend on how a bool
  // is stored.
  const std::uint8_t liquidated = values.liquidated ? 1 : 0;
  intrabar_digest_write(digest, std::span<const std::uint8_t>(&liquidated, 1));
  intrabar_digest_write_i64(digest, values.liquidation_bar);
  return intrabar_digest_finish(digest);
}

void finish_intrabar_run_result(IntrabarRunResult& result, engine::MetricReducer reducer,
                                const IntrabarRequest& request, const IntrabarFinalValues& values,
                                std::optional<IntrabarSessionSummary> session) {
  engine::RunTotals totals{};
  totals.final_equity = values.final_equity;
  totals.total_turnover = values.total_turnover;
  totals.total_fee = values.total_fee;
  totals.total_funding = values.total_funding;
  // Events are fills plus rejections, saturating instead of wrapping. For example, fill_count =
  // max - 1 and rejected_count = 5 give max.
  const std::uint64_t events =
      values.rejected_count > kCountMax - values.fill_count ? kCountMax : values.fill_count + values.rejected_count;
  totals.fill_count = signed_count(values.fill_count);
  totals.event_count = signed_count(events);
  totals.rejected_count = signed_count(values.rejected_count);
  // This route books no canceled orders, so the count is always 0.
  totals.canceled_count = 0;
  totals.liquidated = values.liquidated;
  // The reducer is moved into `finish_metrics` and cannot be used afterwards.
  result.metrics = engine::finish_metrics(std::move(reducer), totals);

  result.execution_model_id = engine::cost_model_id(request.cost_model);
  result.request_fingerprint = request.fingerprint;
  result.session = std::move(session);
  result.final_equity = values.final_equity;
  result.final_position = values.final_position;
  result.total_fee = values.total_fee;
  result.total_turnover = values.total_turnover;
  result.total_funding = values.total_funding;
  result.fill_count = values.fill_count;
  result.ambiguity_count = values.ambiguity_count;
  result.rejected_count = values.rejected_count;
  result.liquidation_bar = values.liquidation_bar;
  result.liquidated = values.liquidated;
  // The terminal digest is computed from `values`, the same numbers just copied into the result
  // fields.
  result.terminal_fingerprint = compute_intrabar_terminal_digest(values);
}

}  // namespace corvane::execution::intrabar
