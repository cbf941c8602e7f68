/*
 * Defines NativePackageScenarioBatchCore, a Python class holding an immutable batch of package V2
 * scenarios over one template. from_template_v2 checks the layout of one set of package V2 columns
 * plus scenario package offsets and cuts the columns into consecutive package ranges. It ingests
 * each range into PackageV2 records and hands the list to the execution layer's batch builder.
 * execute runs the whole batch natively with the GIL released, then returns a dict of flat
 * per-scenario columns built from gathered head columns, row projections and batch counters. Each
 * execute call copies the shared pointer to the batch for its run.
 */
#include "module/request/package_scenario_batch.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/fingerprint.hpp"
#include "execution/projections.hpp"
#include "module/binding/record.hpp"
#include "module/market/template_class.hpp"
#include "module/request/package_v2_input.hpp"
#include "package/v2.hpp"

namespace corvane::py::request {

namespace {

using binding::ArrayRef;
using binding::Borrow;
using execution::PackageScenarioBatch;
using execution::PackageScenarioBatchResult;
using execution::PackageScenarioRow;

// Raised when shape_holds fails.
inline constexpr const char* kScenarioArraysShape = "native package V2 scenario batch arrays have an invalid shape";
// Raised when a scenario's package range is empty, backward or runs past the package count.
inline constexpr const char* kScenarioPackageRange =
    "native package V2 scenario offsets must select non-empty package ranges";
// Raised when the legs selected by a scenario's packages form an empty or out-of-range span.
inline constexpr const char* kScenarioLegRange = "native package V2 scenario offsets select an invalid leg range";

// Byte length of one fingerprint; it sizes the flat fingerprint columns and is exported as
// fingerprint_width so callers can cut them per scenario.
constexpr std::uint64_t kFingerprintWidth = 32;

// ---- from_template_v2 ---------------------------------------------------------------------------------

// The package columns hold one entry per package and the offsets run from 0 to the leg count; the
// scenario offsets run from 0 to the package count.
bool shape_holds(std::span<const std::uint64_t> scenario_offsets, const PackageV2Columns& c) {
  const std::size_t n = c.package_ids.size();
  const std::size_t legs = c.order_ids.size();
  // The size test runs first, so front() and back() are never called on an empty span; at least
  // two offsets means at least one scenario.
  const bool scenarios = scenario_offsets.size() >= 2 && scenario_offsets.front() == 0 && scenario_offsets.back() == n;
  // Testing the size n + 1 first keeps front() off an empty span. Example: 3 packages with 6 legs
  // need leg offsets such as [0, 2, 5, 6], and scenario offsets such as [0, 2, 3].
  const bool offsets = c.package_leg_offsets.size() == n + 1 && c.package_leg_offsets.front() == 0 &&
                       c.package_leg_offsets.back() == legs;
  const bool packages = c.command_bars.size() == n && c.execution_policies.size() == n &&
                        c.residual_policies.size() == n && c.max_staleness_ns.size() == n;
  const bool leg_columns =
      c.symbol_ids.size() == legs && c.signed_qty.size() == legs && c.quantity_sources.size() == legs &&
      c.source_legs.size() == legs && c.quantity_ratios.size() == legs && c.fill_fractions.size() == legs &&
      c.qty_step.size() == legs && c.min_qty.size() == legs && c.min_notional.size() == legs &&
      c.source_age_ns.size() == legs && c.venue_codes.size() == legs && c.venue_sequence.size() == legs;
  return scenarios && offsets && packages && leg_columns;
}

// The columns of packages [a, b) with their legs [la, lb) and the rebased offsets.
PackageV2Columns scenario_columns(const PackageV2Columns& c, std::size_t a, std::size_t b, std::size_t la,
                                  std::size_t lb, std::span<const std::uint64_t> offsets) {
  // The caller has already ensured b > a and lb > la, so neither subtraction wraps.
  const std::size_t packages = b - a;
  const std::size_t legs = lb - la;
  // The rebased offsets take the place of package_leg_offsets, so the slice reads as a complete
  // tape whose offsets start at 0.
  return PackageV2Columns{
      c.command_bars.subspan(a, packages),
      c.package_ids.subspan(a, packages),
      offsets,
      c.execution_policies.subspan(a, packages),
      c.residual_policies.subspan(a, packages),
      c.max_staleness_ns.subspan(a, packages),
      c.order_ids.subspan(la, legs),
      c.symbol_ids.subspan(la, legs),
      c.signed_qty.subspan(la, legs),
      c.quantity_sources.subspan(la, legs),
      c.source_legs.subspan(la, legs),
      c.quantity_ratios.subspan(la, legs),
      c.fill_fractions.subspan(la, legs),
      c.qty_step.subspan(la, legs),
      c.min_qty.subspan(la, legs),
      c.min_notional.subspan(la, legs),
      c.source_age_ns.subspan(la, legs),
      c.venue_codes.subspan(la, legs),
      c.venue_sequence.subspan(la, legs),
  };
}

// Cuts the columns into scenarios, in order, and ingests each one; the first failure is returned.
std::expected<std::vector<std::vector<package::PackageV2>>, domain::Error> ingest_scenarios(
    std::span<const std::uint64_t> scenario_offsets, const PackageV2Columns& c) {
  if (!shape_holds(scenario_offsets, c)) return std::unexpected(domain::value_error(kScenarioArraysShape));
  const std::uint64_t n = c.package_ids.size();
  const std::uint64_t legs = c.order_ids.size();
  std::vector<std::vector<package::PackageV2>> scenarios;
  // One vector per consecutive pair of scenario offsets.
  scenarios.reserve(scenario_offsets.size() - 1);
  for (std::size_t s = 0; s + 1 < scenario_offsets.size(); ++s) {
    const std::uint64_t a = scenario_offsets[s];
    const std::uint64_t b = scenario_offsets[s + 1];
    // Rejects empty or backward ranges; b past n can only happen at an inner offset, as in [0, 5,
    // 3] with 3 packages, since the last offset equals n.
    if (b <= a || b > n) return std::unexpected(domain::value_error(kScenarioPackageRange));
    // a and b are at most n and package_leg_offsets has n + 1 entries, so both lookups are in
    // range.
    const std::uint64_t la = c.package_leg_offsets[a];
    const std::uint64_t lb = c.package_leg_offsets[b];
    if (lb <= la || lb > legs) return std::unexpected(domain::value_error(kScenarioLegRange));
    // With leg offsets [0, 2, 5, 6] and a scenario of packages [1, 3), la is 2 and lb is 6; the
    // slice [2, 5, 6] rebases to [0, 3, 4], and the scenario owns legs 2 to 5.
    auto offsets = relative_leg_offsets(c.package_leg_offsets.subspan(a, b - a + 1), la);
    if (!offsets) return std::unexpected(std::move(offsets.error()));
    // Each scenario is ingested on its own, so package ids and order ids are checked for
    // uniqueness within one scenario only; the same order id may appear in two scenarios.
    auto packages = ingest_package_v2_arrays(scenario_columns(c, a, b, la, lb, *offsets));
    if (!packages) return std::unexpected(std::move(packages.error()));
    scenarios.push_back(std::move(*packages));
  }
  return scenarios;
}

struct FromTemplateArgs {
  std::shared_ptr<const execution::ExecutionTemplate> execution_template;
  ArrayRef<std::uint64_t> scenario_package_offsets;
  PackageV2Arrays arrays;
};

PyObject* from_template_v2(PyTypeObject*, FromTemplateArgs& args) {
  // The scenario offsets are layout-checked first; if that fails, the short-circuit skips the
  // nineteen package columns.
  if (!binding::check_layout(args.scenario_package_offsets) || !check_package_v2_layout(args.arrays)) return nullptr;
  auto scenarios = ingest_scenarios(args.scenario_package_offsets.span(), columns_of(args.arrays));
  if (!scenarios) return binding::raise(scenarios.error());
  // The execution layer may still refuse the scenarios against the template; its error is raised.
  auto batch = execution::new_package_scenario_batch(std::move(args.execution_template), std::move(*scenarios));
  if (!batch) return binding::raise(batch.error());
  return new_native_package_scenario_batch_core_object(std::move(*batch));
}

// ---- execute ------------------------------------------------------------------------------------------

// What an internal failure notes when a result array cannot be made.
constexpr const char* kScenarioResultArray = "package scenario result array";

// The columns the row projections do not serve: identity, money totals and the two fingerprints laid
// end to end, 32 bytes per scenario.
struct ScenarioHeadColumns {
  std::vector<std::uint64_t> scenario_id;
  std::vector<double> final_equity;
  std::vector<double> total_fee;
  std::vector<double> total_funding;
  std::vector<double> total_turnover;
  std::vector<std::uint8_t> terminal_fingerprint_bytes;
  std::vector<std::uint8_t> request_fingerprint_bytes;
};

ScenarioHeadColumns head_columns(std::span<const PackageScenarioRow> rows) {
  ScenarioHeadColumns c;
  c.scenario_id.reserve(rows.size());
  c.final_equity.reserve(rows.size());
  c.total_fee.reserve(rows.size());
  c.total_funding.reserve(rows.size());
  c.total_turnover.reserve(rows.size());
  // Each fingerprint column needs kFingerprintWidth bytes per row.
  c.terminal_fingerprint_bytes.reserve(rows.size() * kFingerprintWidth);
  c.request_fingerprint_bytes.reserve(rows.size() * kFingerprintWidth);
  for (const PackageScenarioRow& row : rows) {
    c.scenario_id.push_back(row.scenario_id);
    c.final_equity.push_back(row.final_equity);
    c.total_fee.push_back(row.total_fee);
    c.total_funding.push_back(row.total_funding);
    c.total_turnover.push_back(row.total_turnover);
    // Bytes are appended row by row, so the row at index k occupies bytes 32k to 32k + 31 of each
    // fingerprint column; the third row starts at byte 64.
    const auto& terminal = row.terminal_fingerprint.bytes;
    const auto& request = row.request_fingerprint.bytes;
    c.terminal_fingerprint_bytes.insert(c.terminal_fingerprint_bytes.end(), terminal.begin(), terminal.end());
    c.request_fingerprint_bytes.insert(c.request_fingerprint_bytes.end(), request.begin(), request.end());
  }
  return c;
}

// A finished batch with the columns gathered from its rows.
struct ScenarioOutput {
  ScenarioHeadColumns head;
  execution::PackageScenarioBatchResult result;
};

// A gathered column, handed over whole.
template <auto Column>
PyObject* head_column(const ScenarioOutput& output) {
  // The const_cast relies on scenario_execute building a non-const ScenarioOutput; the column is
  // moved out, so output no longer holds its values afterwards.
  auto& values = const_cast<ScenarioOutput&>(output).head.*Column;
  return binding::hand_over_or_fail(std::move(values), kScenarioResultArray);
}

// A column projected from the rows.
template <auto Project>
PyObject* projected(const ScenarioOutput& output) {
  // Projections are computed from the rows on each call and do not consume them.
  return binding::hand_over_or_fail(Project(output.result.rows), kScenarioResultArray);
}

// Stringifies the member name as the Python key and hands that head column over whole.
#define CORVANE_HEAD(member) binding::computed<ScenarioOutput>(#member, head_column<&ScenarioHeadColumns::member>)
// Pastes the member name onto execution::package_scenario_column_ to pick the projection, keyed by
// the same name.
#define CORVANE_PROJECTED(member) \
  binding::computed<ScenarioOutput>(#member, projected<execution::package_scenario_column_##member>)
// Reads a counter straight from the batch result under its own name.
#define CORVANE_COUNTER(member) \
  binding::field<&ScenarioOutput::result, &execution::PackageScenarioBatchResult::member>(#member)

constexpr std::array kScenarioFields{
    CORVANE_HEAD(scenario_id),
    CORVANE_HEAD(final_equity),
    CORVANE_HEAD(total_fee),
    CORVANE_HEAD(total_funding),
    CORVANE_HEAD(total_turnover),
    CORVANE_PROJECTED(fill_count),
    CORVANE_PROJECTED(rejected_count),
    binding::computed<ScenarioOutput>("liquidated",
                                      [](const ScenarioOutput& output) {
                                        // liquidated is projected from the rows like the others
                                        // but handed over as booleans, so it does not go through
                                        // CORVANE_PROJECTED.
                                        return binding::hand_over_bools_or_fail(
                                            execution::package_scenario_column_liquidated(output.result.rows),
                                            kScenarioResultArray);
                                      }),
    CORVANE_PROJECTED(package_count),
    CORVANE_PROJECTED(accepted_package_count),
    CORVANE_PROJECTED(residual_package_count),
    CORVANE_PROJECTED(residual_gross_notional_total),
    CORVANE_PROJECTED(outstanding_residual_gross_notional_total),
    CORVANE_HEAD(terminal_fingerprint_bytes),
    CORVANE_HEAD(request_fingerprint_bytes),
    binding::constant<ScenarioOutput, kFingerprintWidth>("fingerprint_width"),
    CORVANE_COUNTER(worker_count),
    CORVANE_COUNTER(native_entry_calls),
    CORVANE_COUNTER(market_copy_bytes),
};

#undef CORVANE_COUNTER
#undef CORVANE_PROJECTED
#undef CORVANE_HEAD

PyObject* scenario_execute(const PackageScenarioBatchObject& self) {
  // The local copy of the shared pointer keeps the batch alive for the GIL-free run, apart from
  // the Python object's own reference.
  std::shared_ptr<const PackageScenarioBatch> batch = self.batch;
  // Other Python threads may run during the native pass; the lambda touches only the C++ batch.
  auto result = binding::without_gil([&] { return execution::run_package_scenario_batch(*batch); });
  // This call's reference is dropped as soon as the run ends, before the output is built.
  batch.reset();
  if (!result) return binding::raise(result.error());

  // Head columns are gathered before result is moved into output, because head_columns reads its
  // rows.
  ScenarioHeadColumns head = head_columns(result->rows);
  ScenarioOutput output{std::move(head), std::move(*result)};  // not const: its columns are taken
  return binding::fields_dict(kScenarioFields, output);
}

// Counts the batch's requests without running anything.
PyObject* scenario_count(const PackageScenarioBatchObject& self) {
  return binding::to_python(static_cast<std::uint64_t>(self.batch->requests.size()));
}

}  // namespace

// The batch is moved into a const shared object, so it cannot change after construction.
PyObject* new_native_package_scenario_batch_core_object(PackageScenarioBatch batch) {
  return binding::new_object(
      kNativePackageScenarioBatchCore,
      PackageScenarioBatchObject{std::make_shared<const PackageScenarioBatch>(std::move(batch))});
}

// execute and scenario_count are both Borrow::Shared members over the same payload.
const binding::ClassDef kNativePackageScenarioBatchCore = binding::define_class<PackageScenarioBatchObject>(
    {.name = "NativePackageScenarioBatchCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Score-only batch of independent package V2 scenarios over one execution template. All\n"
            "scenarios run under one entry into native code, one after another on fresh account state,\n"
            "sharing the market. For leg, fill or package detail of a chosen scenario, build that scenario\n"
            "again as a NativeExecutionRequestCore in the audit profile and run it."},
    {binding::class_method<from_template_v2>(
         "from_template_v2",
         {market::template_arg<&FromTemplateArgs::execution_template>(),
          binding::array_arg<&FromTemplateArgs::scenario_package_offsets>("scenario_package_offsets", 1),
          package_v2_arrays<&FromTemplateArgs::arrays>()}),
     binding::method<scenario_execute, Borrow::Shared>(
         "execute",
         "Run every independent score-only scenario under one entry into native code and return flat\n"
         "numeric columns, one entry per scenario. Detailed package provenance remains an explicit\n"
         "audit rerun of a selected scenario."),
     binding::property<scenario_count, Borrow::Shared>("scenario_count")});

}  // namespace corvane::py::request
