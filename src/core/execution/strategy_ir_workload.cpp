/*
 * Builds strategy-IR workloads for a template. build_strategy_ir_workload checks that the
 * program's symbol lies inside the template market and projects that symbol's closes. It then
 * passes them to check_and_compile_strategy_ir, which can also accept a projection computed
 * elsewhere. Compilation turns the program, signal, closes and optional parameter row into a
 * command tape over the window.
 */
#include "execution/strategy_ir_workload.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "strategy_ir/compiler.hpp"

namespace corvane::execution {

std::expected<StrategyIrWorkload, domain::Error> build_strategy_ir_workload(
    const ExecutionTemplate& execution_template, strategy_ir::StrategyProgram program, std::vector<double> signal,
    std::optional<std::vector<double>> parameters) {
  // Symbols are numbered from zero, so with 4 symbols ids 0 through 3 pass and 4 is rejected.
  if (program.symbol_id >= execution_template.window.market->n_symbols) {
    return std::unexpected(domain::value_error(strategy_ir::kWorkloadSymbolMessage));
  }
  auto projection = project_symbol_closes(execution_template, program.symbol_id);
  if (!projection) {
    return std::unexpected(std::move(projection.error()));
  }
  return check_and_compile_strategy_ir(execution_template, std::move(program), std::move(signal), std::move(parameters),
                                       *projection);
}

std::expected<StrategyIrWorkload, domain::Error> check_and_compile_strategy_ir(
    const ExecutionTemplate& execution_template, strategy_ir::StrategyProgram program, std::vector<double> signal,
    std::optional<std::vector<double>> parameters, const SymbolCloseProjection& projection) {
  // A projection computed for another template or another symbol is refused before any compilation
  // starts.
  if (projection.template_fingerprint != execution_template.fingerprint || projection.symbol != program.symbol_id) {
    return std::unexpected(domain::value_error(strategy_ir::kWorkloadProjectionMarketMessage));
  }
  // The span views the caller's parameter vector without copying it. The vector is not moved, so
  // the view stays valid through compilation.
  std::optional<std::span<const double>> row;
  if (parameters.has_value()) {
    row = std::span<const double>(*parameters);
  }
  auto tape = strategy_ir::check_strategy_ir_window_and_compile(program, window_bar_count(execution_template.window),
                                                                signal, *projection.closes, row);
  if (!tape) {
    return std::unexpected(std::move(tape.error()));
  }
  std::optional<std::array<double, strategy_ir::kStrategyParameterWidth>> kept;
  if (parameters.has_value()) {
    // The check above admitted exactly the row's width.
    kept.emplace();
    std::copy(parameters->begin(), parameters->end(), kept->begin());
  }
  // The program, signal and tape are moved in last, after compilation has finished reading them.
  return StrategyIrWorkload{std::move(*tape), kept, std::move(signal), std::move(program)};
}

}  // namespace corvane::execution
