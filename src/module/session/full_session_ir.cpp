#include "session/full_session_ir.hpp"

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
#include "binding/record.hpp"
#include "batch/ir_scenarios.hpp"
#include "domain/error.hpp"
#include "engine/typed_run.hpp"
#include "execution/fingerprint.hpp"
#include "market/strategy_program.hpp"
#include "output/fragments.hpp"
#include "strategy_ir/compiler.hpp"
#include "strategy_ir/program.hpp"

namespace corvane::session {

namespace {

using binding::ArrayRef;
using binding::BoundaryErrorKind;
using binding::Call;
using binding::DictBuilder;

constexpr int kOneDimension = 1;
constexpr int kTwoDimensions = 2;

inline constexpr const char* kIrSymbolOutside = "native strategy IR symbol_id is outside prepared market";
inline constexpr const char* kSignalMatrixShape =
    "native IR signal matrix must have shape (scenarios, prepared_market_bars)";
inline constexpr const char* kParameterMatrixShape = "native IR parameter matrix must have shape (scenarios, 4)";
inline constexpr const char* kFoldSignalMatrixShape =
    "native IR fold signal matrix must have shape (scenarios, prepared_market_bars)";
inline constexpr const char* kFoldParameterMatrixShape =
    "native IR fold parameter matrix must have shape (scenarios, 4)";

// ---- shared pieces -------------------------------------------------------------------------------

// What every strategy-IR dictionary says about the program it ran.
struct IrRunHeader {
  std::string fingerprint;
  std::string_view kind;
  std::uint64_t command_count;
};

IrRunHeader program_header(const strategy_ir::StrategyProgram& program, std::uint64_t command_count) {
  return IrRunHeader{execution::fingerprint_hex(program.fingerprint), strategy_ir::strategy_kind_name(program.kind),
                     command_count};
}

constexpr std::uint64_t kNone = 0;
constexpr std::uint64_t kOne = 1;
constexpr bool kNo = false;
constexpr bool kYes = true;

constexpr std::array kIrRunHeaderFields{
    binding::constant<IrRunHeader, strategy_ir::kStrategyIrVersion>("strategy_ir_version"),
    binding::field<&IrRunHeader::fingerprint>("strategy_ir_fingerprint"),
    binding::field<&IrRunHeader::kind>("strategy_ir_kind"),
    binding::field<&IrRunHeader::command_count>("strategy_ir_command_count"),
    binding::constant<IrRunHeader, kNone>("python_callbacks"),
    binding::constant<IrRunHeader, kOne>("boundary_calls"),
};

void ir_run_header_dict(DictBuilder& dict, const IrRunHeader& header) {
  binding::set_fields(dict, kIrRunHeaderFields, header);
}

// The array argument's values in row-major order of its shape.
std::vector<double> copied(const ArrayRef<double>& array) {
  std::vector<double> values;
  array.copy_to(values);
  return values;
}

// ---- one run through the session -----------------------------------------------------------------

// The closes of the program's symbol, one per bar of the session's market.
std::expected<std::vector<double>, const char*> check_ir_symbol(const engine::FullMarketTape& market,
                                                                std::uint32_t symbol_id) {
  if (symbol_id >= market.n_symbols) return std::unexpected(kIrSymbolOutside);
  std::vector<double> closes;
  closes.reserve(static_cast<std::size_t>(market.n_bars));
  for (std::uint64_t bar = 0; bar < market.n_bars; ++bar) {
    closes.push_back(market.closes[static_cast<std::size_t>(bar * market.n_symbols + symbol_id)]);
  }
  return closes;
}

struct IrRunOutput {
  engine::FlatRunOutput flat;
  std::uint64_t command_count;
};

// Compiles the program over the copies and runs the tape through the session; the native pass of the
// three run_ir_* methods, touching no Python object.
std::expected<IrRunOutput, domain::DomainError> run_session_ir(engine::FullSession& session,
                                                               const strategy_ir::StrategyProgram& program,
                                                               std::span<const double> signal,
                                                               std::span<const double> closes,
                                                               std::optional<std::span<const double>> row,
                                                               engine::OutputProfile profile) {
  auto tape = strategy_ir::compile_strategy_program(program, signal, closes, row);
  if (!tape) return std::unexpected(std::move(tape.error()));
  const std::uint64_t command_count = tape->commands.size();
  std::expected<engine::FlatRunOutput, domain::DomainError> run;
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
  if (!run) return std::unexpected(std::move(run.error()));
  return IrRunOutput{std::move(*run), command_count};
}

// The 14 score keys, "bars" and the header.
void ir_score_result_dict(DictBuilder& dict, const engine::FlatRunOutput& flat, std::uint64_t bars,
                          const IrRunHeader& header) {
  binding::set_fields(dict, output::kFlatTotalFields, flat);
  dict.set("bars", bars);
  ir_run_header_dict(dict, header);
}

// The score dictionary followed by the seven path keys.
void ir_paths_result_dict(DictBuilder& dict, const engine::FlatRunOutput& flat, std::uint64_t bars,
                          const IrRunHeader& header) {
  ir_score_result_dict(dict, flat, bars, header);
  binding::lists_into(dict, engine::kFlatPathColumns, flat);
}

template <engine::OutputProfile Profile>
PyObject* run_ir(FullReactiveSession& self, Call& call) {
  market::ProgramRef program;
  ArrayRef<double> signal;
  std::optional<ArrayRef<double>> parameters;
  if (!market::extract_program_argument(call, 0, program) || !call.get(1, signal, kOneDimension)) return nullptr;
  if (!call.absent(2) && !call.get(2, parameters.emplace(), kOneDimension)) return nullptr;

  const std::vector<double> signal_copy = copied(signal);
  std::optional<std::vector<double>> row;
  if (parameters.has_value()) row = copied(*parameters);
  parameters.reset();

  const strategy_ir::StrategyProgram program_copy = *program;
  const auto closes = check_ir_symbol(*self.session.market, program_copy.symbol_id);
  if (!closes) return binding::raise(BoundaryErrorKind::ValueError, closes.error());

  std::optional<std::span<const double>> row_view;
  if (row.has_value()) row_view = std::span<const double>(*row);
  auto run = binding::without_gil(
      [&] { return run_session_ir(self.session, program_copy, signal_copy, *closes, row_view, Profile); });
  if (!run) return binding::raise(run.error());

  const std::uint64_t bars = self.session.market->n_bars;
  const IrRunHeader header = program_header(program_copy, run->command_count);
  DictBuilder dict;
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

struct BatchOptionArguments {
  std::uint64_t workers = 1;
  std::uint64_t chunk_size = 256;
  bool fail_fast = false;
};

bool get_batch_options(Call& call, std::size_t first, BatchOptionArguments& out) {
  return call.get(first, out.workers) && call.get(first + 1, out.chunk_size) && call.get(first + 2, out.fail_fast);
}

// The scenario matrices copied out of their arrays, and what the batch dictionary reports about the
// program and the market.
struct BatchInputs {
  std::vector<double> signals;
  std::optional<std::vector<double>> parameters;
  std::uint64_t scenarios;
  std::uint64_t bars;
  std::shared_ptr<const strategy_ir::StrategyProgram> program;
  IrRunHeader header;
};

// Checks the parameter matrix against the scenarios, copies both matrices and the program, and
// releases the parameter array.
bool copy_batch_inputs(const ArrayRef<double>& signals, std::optional<ArrayRef<double>>& parameters,
                       const strategy_ir::StrategyProgram& program, const char* parameter_shape, BatchInputs& out) {
  out.scenarios = static_cast<std::uint64_t>(signals.dim(0));
  out.bars = static_cast<std::uint64_t>(signals.dim(1));
  out.signals = copied(signals);
  if (parameters.has_value()) {
    if (parameters->dim(0) != signals.dim(0) ||
        parameters->dim(1) != static_cast<Py_ssize_t>(strategy_ir::kStrategyParameterWidth)) {
      binding::raise(BoundaryErrorKind::ValueError, parameter_shape);
      return false;
    }
    out.parameters = copied(*parameters);
    parameters.reset();
  }
  out.program = std::make_shared<const strategy_ir::StrategyProgram>(program);
  out.header = program_header(program, 0);
  return true;
}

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
    specs.push_back(batch::ScenarioSpec{signals.subspan(i * inputs.bars, inputs.bars), row,
                                        static_cast<std::uint32_t>(i)});
  }
  return specs;
}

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
  std::uint64_t scenario_count;
  std::uint64_t market_bytes;
};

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
  binding::gather_into(dict, kScenarioColumns, std::span(rows));
  dict.set("error", binding::make_list(rows, [](const batch::ScenarioResultRow& row) {
    return binding::value_of(row.error);
  }));
  binding::set_fields(dict, kBatchScalarFields, BatchScalars{scenario_count, market_bytes});
  ir_run_header_dict(dict, header);
}

// The worker counts a batch reports: the requested count, the count its scenarios could use, the chunk.
struct WorkerCounts {
  std::uint64_t requested_workers;
  std::uint64_t actual_workers;
  std::uint64_t chunk_size;
};

constexpr std::array kWorkerFields{
    binding::field<&WorkerCounts::requested_workers>("requested_workers"),
    binding::field<&WorkerCounts::actual_workers>("actual_workers"),
    binding::field<&WorkerCounts::chunk_size>("chunk_size"),
};

void worker_keys(DictBuilder& dict, const BatchOptionArguments& arguments, std::uint64_t scenarios) {
  const WorkerCounts counts{arguments.workers, std::max<std::uint64_t>(1, std::min(arguments.workers, scenarios)),
                            arguments.chunk_size};
  binding::set_fields(dict, kWorkerFields, counts);
}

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
                               const ArrayRef<double>& signals, const batch::WfoFold& fold,
                               std::optional<ArrayRef<double>>& parameters, const BatchOptionArguments& arguments) {
  const std::uint64_t market_bars = self.session.market->n_bars;
  if (static_cast<std::uint64_t>(signals.dim(1)) != market_bars) {
    return binding::raise(BoundaryErrorKind::ValueError, kFoldSignalMatrixShape);
  }
  if (!batch::fold_is_causal(fold, market_bars)) {
    return binding::raise(BoundaryErrorKind::ValueError, batch::kFoldNotCausal);
  }
  BatchInputs inputs;
  if (!copy_batch_inputs(signals, parameters, program, kFoldParameterMatrixShape, inputs)) return nullptr;
  auto context = batch::new_scenario_batch_context(self.session, inputs.program);
  if (!context) return binding::raise(BoundaryErrorKind::ValueError, context.error().c_str());
  const std::uint64_t market_bytes = batch::scenario_batch_market_bytes(*context);

  auto result = binding::without_gil([&] {
    const std::vector<batch::ScenarioSpec> specs = scenario_specs(inputs);
    return batch::run_fold_scenario_batch(*context, specs, fold, scenario_options(arguments));
  });
  if (!result) return binding::raise(BoundaryErrorKind::ValueError, result.error().c_str());

  DictBuilder dict;
  ir_batch_result_dict(dict, result->rows, inputs.scenarios, inputs.header, market_bytes);
  binding::set_fields(dict, kFoldFields, *result);
  worker_keys(dict, arguments, inputs.scenarios);
  return dict.finish();
}

}  // namespace

PyObject* run_ir_score(FullReactiveSession& self, Call& call) { return run_ir<engine::OutputProfile::score>(self, call); }

PyObject* run_ir_compact(FullReactiveSession& self, Call& call) {
  return run_ir<engine::OutputProfile::compact>(self, call);
}

PyObject* run_ir_audit(FullReactiveSession& self, Call& call) { return run_ir<engine::OutputProfile::audit>(self, call); }

PyObject* run_ir_batch_score(const FullReactiveSession& self, Call& call) {
  market::ProgramRef program;
  ArrayRef<double> signals;
  std::optional<ArrayRef<double>> parameters;
  BatchOptionArguments arguments;
  if (!market::extract_program_argument(call, 0, program) || !call.get(1, signals, kTwoDimensions)) return nullptr;
  if (!call.absent(2) && !call.get(2, parameters.emplace(), kTwoDimensions)) return nullptr;
  if (!get_batch_options(call, 3, arguments)) return nullptr;

  if (static_cast<std::uint64_t>(signals.dim(1)) != self.session.market->n_bars) {
    return binding::raise(BoundaryErrorKind::ValueError, kSignalMatrixShape);
  }
  BatchInputs inputs;
  if (!copy_batch_inputs(signals, parameters, *program, kParameterMatrixShape, inputs)) return nullptr;
  auto context = batch::new_scenario_batch_context(self.session, inputs.program);
  if (!context) return binding::raise(BoundaryErrorKind::ValueError, context.error().c_str());
  const std::uint64_t market_bytes = batch::scenario_batch_market_bytes(*context);

  auto rows = binding::without_gil([&] {
    const std::vector<batch::ScenarioSpec> specs = scenario_specs(inputs);
    return batch::run_scenario_batch(*context, specs, scenario_options(arguments));
  });
  if (!rows) return binding::raise(BoundaryErrorKind::ValueError, rows.error().c_str());

  DictBuilder dict;
  ir_batch_result_dict(dict, *rows, inputs.scenarios, inputs.header, market_bytes);
  worker_keys(dict, arguments, inputs.scenarios);
  return dict.finish();
}

PyObject* run_ir_fold_batch_score(const FullReactiveSession& self, Call& call) {
  market::ProgramRef program;
  ArrayRef<double> signals;
  batch::WfoFold fold{};
  std::optional<ArrayRef<double>> parameters;
  BatchOptionArguments arguments;
  if (!market::extract_program_argument(call, 0, program) || !call.get(1, signals, kTwoDimensions) ||
      !call.get(2, fold.fold_id) || !call.get(3, fold.warmup_start) || !call.get(4, fold.train_start) ||
      !call.get(5, fold.train_end) || !call.get(6, fold.test_start) || !call.get(7, fold.test_end)) {
    return nullptr;
  }
  if (!call.absent(8) && !call.get(8, parameters.emplace(), kTwoDimensions)) return nullptr;
  if (!get_batch_options(call, 9, arguments)) return nullptr;
  return run_fold_batch_score(self, *program, signals, fold, parameters, arguments);
}

}  // namespace corvane::session
