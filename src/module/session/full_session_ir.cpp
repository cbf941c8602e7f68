/*
 * Implements the strategy-IR methods of FullReactiveSessionCore. Single runs copy the signal, the
 * optional parameter row and the program, take the program symbol's closes from the session
 * market, then compile and run the tape through the session without the GIL and build a score,
 * compact or audit dictionary that ends in a common header. Batch runs copy the signal and
 * parameter matrices and the program, build a scenario batch context from the session without the
 * GIL, and run one scenario per signal row, optionally limited to one walk-forward fold. Batch
 * dictionaries hold per-scenario columns, batch scalars, the header, any fold keys and worker
 * counts.
 */
#include "module/session/full_session_ir.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "batch/fold.hpp"
#include "batch/ir_scenarios.hpp"
#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "engine/typed_run.hpp"
#include "module/binding/record.hpp"
#include "module/market/strategy_program.hpp"
#include "module/output/fragments.hpp"
#include "strategy_ir/compiler.hpp"
#include "strategy_ir/program.hpp"

namespace corvane::py::session {

namespace {

using binding::ArrayRef;
using binding::DictBuilder;

// Dimension counts that the array arguments are declared with.
constexpr int kOneDimension = 1;
constexpr int kTwoDimensions = 2;

// Raised by check_ir_symbol when the program's symbol index is not below the market's symbol
// count.
inline constexpr const char* kIrSymbolOutside = "native strategy IR symbol_id is outside prepared market";
// Raised by run_ir_batch_score when the signal matrix's column count differs from the market's bar
// count.
inline constexpr const char* kSignalMatrixShape =
    "native IR signal matrix must have shape (scenarios, prepared_market_bars)";
// Raised by copy_batch_inputs for the plain batch when the parameter matrix is not (signal rows,
// kStrategyParameterWidth).
inline constexpr const char* kParameterMatrixShape = "native IR parameter matrix must have shape (scenarios, 4)";
// The fold batch's signal message, raised by run_fold_batch_score under the same bar-count rule.
inline constexpr const char* kFoldSignalMatrixShape =
    "native IR fold signal matrix must have shape (scenarios, prepared_market_bars)";
// The fold batch's parameter message, passed to copy_batch_inputs by run_fold_batch_score.
inline constexpr const char* kFoldParameterMatrixShape =
    "native IR fold parameter matrix must have shape (scenarios, 4)";

// ---- shared pieces -------------------------------------------------------------------------------

// What every strategy-IR dictionary says about the program it ran.
struct IrRunHeader {
  // Hex text of the program's fingerprint.
  std::string fingerprint;
  std::string_view kind;
  // Size of the compiled command list for single runs; batch headers carry 0 because
  // copy_batch_inputs passes 0.
  std::uint64_t command_count;
};

// Builds the header from the program's fingerprint and kind plus the given command count.
IrRunHeader program_header(const strategy_ir::StrategyProgram& program, std::uint64_t command_count) {
  return IrRunHeader{domain::fingerprint_hex(program.fingerprint), strategy_ir::strategy_kind_name(program.kind),
                     command_count};
}

// Named constants that binding::constant takes as template arguments for fixed dictionary values.
constexpr std::uint64_t kNone = 0;
constexpr std::uint64_t kOne = 1;
constexpr bool kNo = false;
constexpr bool kYes = true;

// Six keys: the IR version constant, the program's fingerprint, kind and command count, then the
// constants 0 for python_callbacks and 1 for boundary_calls.
constexpr std::array kIrRunHeaderFields{
    binding::constant<IrRunHeader, strategy_ir::kStrategyIrVersion>("strategy_ir_version"),
    binding::field<&IrRunHeader::fingerprint>("strategy_ir_fingerprint"),
    binding::field<&IrRunHeader::kind>("strategy_ir_kind"),
    binding::field<&IrRunHeader::command_count>("strategy_ir_command_count"),
    binding::constant<IrRunHeader, kNone>("python_callbacks"),
    binding::constant<IrRunHeader, kOne>("boundary_calls"),
};

// Called last by every IR dictionary builder, so the header keys follow the run's own keys.
void ir_run_header_dict(DictBuilder& dict, const IrRunHeader& header) {
  binding::set_fields(dict, kIrRunHeaderFields, header);
}

// ---- one run through the session -----------------------------------------------------------------

// The closes of the program's symbol, one per bar of the session's market.
std::expected<std::vector<double>, domain::Error> check_ir_symbol(const engine::FullMarketTape& market,
                                                                  std::uint32_t symbol_id) {
  // Checked before indexing: with bar-major closes, a symbol_id at or past n_symbols would read
  // another symbol's close or run past the array.
  if (symbol_id >= market.n_symbols) return std::unexpected(domain::value_error(kIrSymbolOutside));
  std::vector<double> closes;
  // Exactly one close per bar, so the reserve covers the whole loop.
  closes.reserve(static_cast<std::size_t>(market.n_bars));
  for (std::uint64_t bar = 0; bar < market.n_bars; ++bar) {
    // Bar-major layout: with 3 symbols, symbol 1 at bar 2 sits at index 2 × 3 + 1 = 7.
    closes.push_back(market.closes[static_cast<std::size_t>(bar * market.n_symbols + symbol_id)]);
  }
  return closes;
}

// The run's flat output, plus the compiled command count for the header.
struct IrRunOutput {
  engine::FlatRunOutput flat;
  std::uint64_t command_count;
};

// Compiles the program over the copies and runs the tape through the session; the native pass of the
// three run_ir_* methods, touching no Python object.
std::expected<IrRunOutput, domain::DomainError> run_session_ir(
    engine::FullSession& session, const strategy_ir::StrategyProgram& program, std::span<const double> signal,
    std::span<const double> closes, std::optional<std::span<const double>> row, engine::OutputProfile profile) {
  // A compile error returns before the session is touched, so a bad program leaves the account as
  // it was.
  auto tape = strategy_ir::compile_strategy_program(program, signal, closes, row);
  if (!tape) return std::unexpected(std::move(tape.error()));
  // Recorded before the run, for the header's command count.
  const std::uint64_t command_count = tape->commands.size();
  std::expected<engine::FlatRunOutput, domain::DomainError> run;
  // The profile only picks the engine runner; all three run the same compiled tape through the
  // same session.
  switch (profile) {
    case engine::OutputProfile::score:
      run = engine::run_tape_score_flat(session, *tape);
      break;
    case engine::OutputProfile::compact:
      run = engine::run_tape_compact_flat(session, *tape);
      break;
    case engine::OutputProfile::audit:
      run = engine::run_tape_audit_flat(session, *tape);
      break;
  }
  // An engine error is passed on as is; the command count is dropped with the failed run.
  if (!run) return std::unexpected(std::move(run.error()));
  return IrRunOutput{std::move(*run), command_count};
}

// The 14 score keys, "bars" and the header.
void ir_score_result_dict(DictBuilder& dict, const engine::FlatRunOutput& flat, std::uint64_t bars,
                          const IrRunHeader& header) {
  // All total fields of kFlatTotalFields, then bars, then the header.
  binding::set_fields(dict, output::kFlatTotalFields, flat);
  dict.set("bars", bars);
  ir_run_header_dict(dict, header);
}

// The score dictionary followed by the seven path keys.
void ir_paths_result_dict(DictBuilder& dict, const engine::FlatRunOutput& flat, std::uint64_t bars,
                          const IrRunHeader& header) {
  ir_score_result_dict(dict, flat, bars, header);
  // The path lists follow the header, so compact and audit dictionaries hold every score key as
  // well.
  binding::lists_into(dict, engine::kFlatPathColumns, flat);
}

// The arguments of run_ir_score, run_ir_compact and run_ir_audit.
struct IrRunArgs {
  // The program argument; it is dereferenced and copied by value before the GIL is released.
  market::ProgramRef program;
  // The 1-D signal the program is compiled against.
  ArrayRef<double> signal;
  // Optional 1-D parameter row; empty when the caller passes None.
  std::optional<ArrayRef<double>> parameters;
};

// Shared by the three single-run methods; parameters defaults to None.
binding::Param<IrRunArgs> ir_run_params() {
  return binding::group<IrRunArgs>({
      market::program_arg<&IrRunArgs::program>(),
      binding::array_arg<&IrRunArgs::signal>("signal", kOneDimension),
      binding::array_arg<&IrRunArgs::parameters>("parameters", kOneDimension, binding::none),
  });
}

template <engine::OutputProfile Profile>
PyObject* run_ir(FullReactiveSession& self, IrRunArgs& args) {
  const market::ProgramRef& program = args.program;
  ArrayRef<double>& signal = args.signal;
  std::optional<ArrayRef<double>>& parameters = args.parameters;
  // Layouts are checked before copying; the values go into owned vectors, so the GIL-free run
  // reads no Python buffer.
  if (!binding::check_layout(signal, parameters)) return nullptr;

  const std::vector<double> signal_copy = binding::copy_values(signal);
  std::optional<std::vector<double>> row;
  if (parameters.has_value()) row = binding::copy_values(*parameters);
  // The parameter array reference is dropped once its values are copied.
  parameters.reset();

  // The program is copied by value, so the native run does not go through the Python program
  // object.
  const strategy_ir::StrategyProgram program_copy = *program;
  // Closes are gathered while the GIL is held; a symbol outside the market raises before anything
  // is compiled.
  const auto closes = check_ir_symbol(*self.session.market, program_copy.symbol_id);
  if (!closes) return binding::raise(closes.error());

  // The view is set only when a row was given; it points into `row`, which lives until the
  // function returns.
  std::optional<std::span<const double>> row_view;
  if (row.has_value()) row_view = std::span<const double>(*row);
  // The lambda changes the session's account, which is why these methods take an Exclusive borrow.
  auto run = binding::without_gil(
      [&] { return run_session_ir(self.session, program_copy, signal_copy, *closes, row_view, Profile); });
  if (!run) return binding::raise(run.error());

  // The bars key is the session market's bar count, not a count taken from the run.
  const std::uint64_t bars = self.session.market->n_bars;
  const IrRunHeader header = program_header(program_copy, run->command_count);
  DictBuilder dict;
  // compact and audit both take the score keys plus the paths; audit also adds the detail columns,
  // which no other IR route sets.
  switch (Profile) {
    case engine::OutputProfile::score:
      ir_score_result_dict(dict, run->flat, bars, header);
      break;
    case engine::OutputProfile::compact:
      ir_paths_result_dict(dict, run->flat, bars, header);
      break;
    case engine::OutputProfile::audit:
      ir_paths_result_dict(dict, run->flat, bars, header);
      binding::lists_into(dict, engine::kFlatDetailColumns, run->flat);
      break;
  }
  return dict.finish();
}

// ---- batches -------------------------------------------------------------------------------------

// The three trailing batch options, declared by batch_options().
struct BatchOptionArguments {
  // Requested worker count; the default is 1.
  std::uint64_t workers;
  // Chunk size handed to the batch options; the default is 256.
  std::uint64_t chunk_size;
  // Turned into the third batch option by scenario_options.
  bool fail_fast;
};

// The scenario matrices copied out of their arrays, and what the batch dictionary reports about the
// program and the market.
struct BatchInputs {
  // Row-major: scenario i's signal is values i × bars up to (i + 1) × bars.
  std::vector<double> signals;
  std::optional<std::vector<double>> parameters;
  // The signal matrix's row count; each row is one scenario.
  std::uint64_t scenarios;
  // The signal matrix's column count; the callers check it against the market's bars.
  std::uint64_t bars;
  // Shared, so the batch context can hold the program after this function has returned.
  std::shared_ptr<const strategy_ir::StrategyProgram> program;
  IrRunHeader header;
};

// Checks the signal matrix's layout, then the parameter matrix's shape and layout, copies both matrices
// and the program, and releases the parameter array.
bool copy_batch_inputs(ArrayRef<double>& signals, std::optional<ArrayRef<double>>& parameters,
                       const strategy_ir::StrategyProgram& program, const char* parameter_shape, BatchInputs& out) {
  // Only the signal matrix's layout is checked here; its column count is checked by the callers
  // beforehand.
  if (!binding::check_layout(signals)) return false;
  out.scenarios = static_cast<std::uint64_t>(signals.dim(0));
  out.bars = static_cast<std::uint64_t>(signals.dim(1));
  out.signals = binding::copy_values(signals);
  // For example, 8 signal rows need an (8, kStrategyParameterWidth) parameter matrix; the shape is
  // checked before the layout.
  if (parameters.has_value()) {
    if (parameters->dim(0) != signals.dim(0) ||
        parameters->dim(1) != static_cast<Py_ssize_t>(strategy_ir::kStrategyParameterWidth)) {
      binding::raise(domain::value_error(parameter_shape));
      return false;
    }
    if (!binding::check_layout(parameters)) return false;
    out.parameters = binding::copy_values(*parameters);
    // The parameter array reference is dropped once its values are copied.
    parameters.reset();
  }
  // The program is copied into shared ownership.
  out.program = std::make_shared<const strategy_ir::StrategyProgram>(program);
  // Batches report 0 as the command count, because no single compiled tape exists for the batch.
  out.header = program_header(program, 0);
  return true;
}

struct IrBatchArgs {
  market::ProgramRef program;
  ArrayRef<double> signals;
  std::optional<ArrayRef<double>> parameters;
  BatchOptionArguments options;
};

struct IrFoldBatchArgs {
  market::ProgramRef program;
  ArrayRef<double> signals;
  batch::WfoFold fold;
  std::optional<ArrayRef<double>> parameters;
  BatchOptionArguments options;
};

// Scenario i: row i of the signal matrix, row i of the parameter matrix or none, and index i.
std::vector<batch::ScenarioSpec> scenario_specs(const BatchInputs& inputs) {
  std::vector<batch::ScenarioSpec> specs;
  specs.reserve(static_cast<std::size_t>(inputs.scenarios));
  const std::span<const double> signals(inputs.signals);
  for (std::uint64_t i = 0; i < inputs.scenarios; ++i) {
    std::optional<std::span<const double>> row;
    if (inputs.parameters.has_value()) {
      row = std::span<const double>(*inputs.parameters)
                .subspan(i * strategy_ir::kStrategyParameterWidth, strategy_ir::kStrategyParameterWidth);
    }
    specs.push_back(
        batch::ScenarioSpec{signals.subspan(i * inputs.bars, inputs.bars), row, static_cast<std::uint32_t>(i)});
  }
  return specs;
}

// fail_fast True maps the third option to 0 and False to 1.
batch::ScenarioBatchOptions scenario_options(const BatchOptionArguments& arguments) {
  return batch::ScenarioBatchOptions{arguments.workers, arguments.chunk_size,
                                     static_cast<std::uint8_t>(arguments.fail_fast ? 0 : 1)};
}

// The per-scenario columns, gathered from the rows and handed to NumPy without copying.
constexpr std::tuple kScenarioColumns{
    binding::row_column<&batch::ScenarioResultRow::scenario_id, std::uint32_t>("scenario_id"),
    binding::row_column<&batch::ScenarioResultRow::status, std::uint16_t>("status"),
    binding::row_column<&batch::ScenarioResultRow::final_equity, double>("final_equity"),
    binding::row_column<&batch::ScenarioResultRow::total_fee, double>("total_fee"),
    binding::row_column<&batch::ScenarioResultRow::total_funding, double>("total_funding"),
    binding::row_column<&batch::ScenarioResultRow::turnover, double>("turnover"),
    binding::row_column<&batch::ScenarioResultRow::fill_count, std::uint64_t>("fill_count"),
    binding::row_column<&batch::ScenarioResultRow::rejected_count, std::uint64_t>("rejected_count"),
    binding::row_column<&batch::ScenarioResultRow::liquidated, std::uint8_t, binding::ColumnKind::boolean>(
        "liquidated"),
};

// The batch's scalars after the columns.
struct BatchScalars {
  // The number of signal rows, taken from BatchInputs.
  std::uint64_t scenario_count;
  // What scenario_batch_market_bytes reports for the batch context.
  std::uint64_t market_bytes;
};

// Between the two counts sit constants: zero market copies per scenario, and audit_materialized
// False.
constexpr std::array kBatchScalarFields{
    binding::field<&BatchScalars::scenario_count>("scenario_count"),
    binding::constant<BatchScalars, kNone>("shared_market_copies_per_scenario"),
    binding::field<&BatchScalars::market_bytes>("shared_market_bytes"),
    binding::constant<BatchScalars, kNo>("audit_materialized"),
};

// The per-scenario columns, the error texts (None for a scenario without error), the four batch scalars
// and the header.
void ir_batch_result_dict(DictBuilder& dict, const std::vector<batch::ScenarioResultRow>& rows,
                          std::uint64_t scenario_count, const IrRunHeader& header, std::uint64_t market_bytes) {
  // Columns come first, then an "error" list aligned with the rows, then the batch scalars and the
  // header.
  binding::gather_into(dict, kScenarioColumns, std::span(rows));
  dict.set("error",
           binding::make_list(rows, [](const batch::ScenarioResultRow& row) { return binding::value_of(row.error); }));
  binding::set_fields(dict, kBatchScalarFields, BatchScalars{scenario_count, market_bytes});
  ir_run_header_dict(dict, header);
}

// The worker counts a batch reports: the requested count, the count its scenarios could use, the chunk.
struct WorkerCounts {
  // The workers argument as given.
  std::uint64_t requested_workers;
  // The count the scenarios can use, computed in worker_keys.
  std::uint64_t actual_workers;
  // The chunk_size argument as given.
  std::uint64_t chunk_size;
};

constexpr std::array kWorkerFields{
    binding::field<&WorkerCounts::requested_workers>("requested_workers"),
    binding::field<&WorkerCounts::actual_workers>("actual_workers"),
    binding::field<&WorkerCounts::chunk_size>("chunk_size"),
};

void worker_keys(DictBuilder& dict, const BatchOptionArguments& arguments, std::uint64_t scenarios) {
  // actual_workers is max(1, min(workers, scenarios)): 8 workers for 3 scenarios give 3, 0
  // scenarios give 1, and workers = 0 gives 1.
  const WorkerCounts counts{arguments.workers, std::max<std::uint64_t>(1, std::min(arguments.workers, scenarios)),
                            arguments.chunk_size};
  binding::set_fields(dict, kWorkerFields, counts);
}

// Each fold result member is reported as a 64-bit unsigned value.
#define CORVANE_FOLD(member) binding::field_as<std::uint64_t, &batch::FoldBatchResult::member>(#member)

// The fold's bounds and market views after the batch keys.
constexpr std::array kFoldFields{
    CORVANE_FOLD(fold_id),
    CORVANE_FOLD(warmup_start),
    CORVANE_FOLD(train_start),
    CORVANE_FOLD(train_end),
    CORVANE_FOLD(test_start),
    CORVANE_FOLD(test_end),
    CORVANE_FOLD(execution_bars),
    binding::constant<batch::FoldBatchResult, kNone>("market_windows_created"),
    CORVANE_FOLD(fold_market_window_bytes),
    CORVANE_FOLD(fold_market_view_bytes),
    CORVANE_FOLD(source_market_bytes),
    binding::constant<batch::FoldBatchResult, kYes>("market_view_shared"),
};

#undef CORVANE_FOLD

// The body of run_ir_fold_batch_score after its arguments are converted.
PyObject* run_fold_batch_score(const FullReactiveSession& self, const strategy_ir::StrategyProgram& program,
                               ArrayRef<double>& signals, const batch::WfoFold& fold,
                               std::optional<ArrayRef<double>>& parameters, const BatchOptionArguments& arguments) {
  // Signals must span the whole market, not only the test window, so the column count is compared
  // with the market's bars.
  const std::uint64_t market_bars = self.session.market->n_bars;
  if (static_cast<std::uint64_t>(signals.dim(1)) != market_bars) {
    return binding::raise(domain::value_error(kFoldSignalMatrixShape));
  }
  // The fold's bounds are checked against the market's bar count before anything is copied.
  if (!batch::fold_is_causal(fold, market_bars)) {
    return binding::raise(domain::value_error(batch::kFoldNotCausal));
  }
  // Filled by copy_batch_inputs; it must outlive the GIL-free run, whose specs point into it.
  BatchInputs inputs;
  if (!copy_batch_inputs(signals, parameters, program, kFoldParameterMatrixShape, inputs)) return nullptr;
  // Fingerprinting the session's template reads the whole market: run it without the lock.
  auto context = binding::without_gil([&] { return batch::new_scenario_batch_context(self.session, inputs.program); });
  // A failure to build the context raises before any scenario runs.
  if (!context) return binding::raise(context.error());
  // Read once here and reported as shared_market_bytes.
  const std::uint64_t market_bytes = batch::scenario_batch_market_bytes(*context);

  // The specs are spans into inputs, built and used inside the GIL-free block while inputs is
  // still alive.
  auto result = binding::without_gil([&] {
    const std::vector<batch::ScenarioSpec> specs = scenario_specs(inputs);
    return batch::run_fold_scenario_batch(*context, specs, fold, scenario_options(arguments));
  });
  if (!result) return binding::raise(result.error());

  // Key order: batch keys, then fold keys, then worker counts.
  DictBuilder dict;
  ir_batch_result_dict(dict, result->rows, inputs.scenarios, inputs.header, market_bytes);
  binding::set_fields(dict, kFoldFields, *result);
  worker_keys(dict, arguments, inputs.scenarios);
  return dict.finish();
}

// Plain functions, one per profile, so that each can be bound as its own method.
PyObject* run_ir_score(FullReactiveSession& self, IrRunArgs& args) {
  return run_ir<engine::OutputProfile::score>(self, args);
}

PyObject* run_ir_compact(FullReactiveSession& self, IrRunArgs& args) {
  return run_ir<engine::OutputProfile::compact>(self, args);
}

PyObject* run_ir_audit(FullReactiveSession& self, IrRunArgs& args) {
  return run_ir<engine::OutputProfile::audit>(self, args);
}

// The session is only read, to build the batch context; scenarios do not run on this session's
// account, so a Shared borrow is enough.
PyObject* run_ir_batch_score(const FullReactiveSession& self, IrBatchArgs& args) {
  const market::ProgramRef& program = args.program;
  ArrayRef<double>& signals = args.signals;
  std::optional<ArrayRef<double>>& parameters = args.parameters;
  const BatchOptionArguments& arguments = args.options;

  // The column count must equal the market's bars; the row count, the scenario count, is not
  // limited here.
  if (static_cast<std::uint64_t>(signals.dim(1)) != self.session.market->n_bars) {
    return binding::raise(domain::value_error(kSignalMatrixShape));
  }
  BatchInputs inputs;
  // On failure the Python error is already set by copy_batch_inputs.
  if (!copy_batch_inputs(signals, parameters, *program, kParameterMatrixShape, inputs)) return nullptr;
  // Fingerprinting the session's template reads the whole market: run it without the lock.
  auto context = binding::without_gil([&] { return batch::new_scenario_batch_context(self.session, inputs.program); });
  // A failure to build the context raises before any scenario runs.
  if (!context) return binding::raise(context.error());
  const std::uint64_t market_bytes = batch::scenario_batch_market_bytes(*context);

  // The specs point into inputs, which lives until the function returns, past the GIL-free run.
  auto rows = binding::without_gil([&] {
    const std::vector<batch::ScenarioSpec> specs = scenario_specs(inputs);
    return batch::run_scenario_batch(*context, specs, scenario_options(arguments));
  });
  if (!rows) return binding::raise(rows.error());

  DictBuilder dict;
  ir_batch_result_dict(dict, *rows, inputs.scenarios, inputs.header, market_bytes);
  worker_keys(dict, arguments, inputs.scenarios);
  return dict.finish();
}

// The six fold arguments have already filled args.fold; the program reference is dereferenced
// here.
PyObject* run_ir_fold_batch_score(const FullReactiveSession& self, IrFoldBatchArgs& args) {
  return run_fold_batch_score(self, *args.program, args.signals, args.fold, args.parameters, args.options);
}

using binding::arg;
using binding::array_arg;

// workers=1, chunk_size=256, fail_fast=False into the BatchOptionArguments field `Options`.
template <auto Options>
binding::Param<binding::detail::ArgsOf<Options>> batch_options() {
  // Templated on the member pointer, so one declaration serves both batch argument structs.
  return binding::group<binding::detail::ArgsOf<Options>>({
      arg<Options, &BatchOptionArguments::workers>("workers", 1),
      arg<Options, &BatchOptionArguments::chunk_size>("chunk_size", 256),
      arg<Options, &BatchOptionArguments::fail_fast>("fail_fast", false),
  });
}

}  // namespace

// Exclusive borrow, since the run changes this session's account.
binding::Member run_ir_score_member() {
  return binding::method<run_ir_score, binding::Borrow::Exclusive>(
      "run_ir_score", {ir_run_params()},
      "Bounded, declarative strategy run in one detached native call: the program is compiled against the "
      "immutable signal (and the optional parameter row) and run through this session without any Python "
      "callback. Returns the scores.");
}
// Exclusive borrow, for the same reason as run_ir_score.
binding::Member run_ir_compact_member() {
  return binding::method<run_ir_compact, binding::Borrow::Exclusive>(
      "run_ir_compact", {ir_run_params()},
      "Shares the exact command compiler and accounting path of run_ir_score and retains only the dense "
      "per-bar paths besides the scores.");
}
// Exclusive borrow; the only IR builder that adds the detail columns.
binding::Member run_ir_audit_member() {
  return binding::method<run_ir_audit, binding::Borrow::Exclusive>(
      "run_ir_audit", {ir_run_params()},
      "The only strategy-IR route that materialises the typed fill and event columns (at most 250000 rows) "
      "needed for detailed trace comparison.");
}
// Shared borrow, since run_ir_batch_score takes the session as const.
binding::Member run_ir_batch_score_member() {
  return binding::method<run_ir_batch_score, binding::Borrow::Shared>(
      "run_ir_batch_score",
      {market::program_arg<&IrBatchArgs::program>(), array_arg<&IrBatchArgs::signals>("signals", kTwoDimensions),
       array_arg<&IrBatchArgs::parameters>("parameters", kTwoDimensions, binding::none),
       batch_options<&IrBatchArgs::options>()},
      "Scalar-only optimiser path: every row of signals is one scenario, scored on a fresh account on scoped "
      "worker threads. Candidates chosen after a stable ranking are re-run through run_ir_audit instead of "
      "keeping fill and event rows for every trial.");
}
// Shared borrow; the fold fields are bound as six separate scalar arguments between signals and
// parameters.
binding::Member run_ir_fold_batch_score_member() {
  return binding::method<run_ir_fold_batch_score, binding::Borrow::Shared>(
      "run_ir_fold_batch_score",
      {market::program_arg<&IrFoldBatchArgs::program>(),
       array_arg<&IrFoldBatchArgs::signals>("signals", kTwoDimensions),
       arg<&IrFoldBatchArgs::fold, &batch::WfoFold::fold_id>("fold_id"),
       arg<&IrFoldBatchArgs::fold, &batch::WfoFold::warmup_start>("warmup_start"),
       arg<&IrFoldBatchArgs::fold, &batch::WfoFold::train_start>("train_start"),
       arg<&IrFoldBatchArgs::fold, &batch::WfoFold::train_end>("train_end"),
       arg<&IrFoldBatchArgs::fold, &batch::WfoFold::test_start>("test_start"),
       arg<&IrFoldBatchArgs::fold, &batch::WfoFold::test_end>("test_end"),
       array_arg<&IrFoldBatchArgs::parameters>("parameters", kTwoDimensions, binding::none),
       batch_options<&IrFoldBatchArgs::options>()},
      "Batch execution primitive for one causal walk-forward fold, not a parameter-selection policy: the "
      "signals stay aligned to the whole market and only bars test_start up to test_end are executed, every "
      "scenario on a fresh account.");
}

}  // namespace corvane::py::session
