#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "execution/template.hpp"
#include "strategy_ir/program.hpp"

namespace corvane::execution {

// The strategy-IR payload of a request: the tape compiled from the program over the template
// window, with what it was compiled from.
struct StrategyIrWorkload {
  domain::CommandTapeV5 tape;
  std::optional<std::array<double, strategy_ir::kStrategyParameterWidth>> parameters;
  std::vector<double> signal;
  strategy_ir::StrategyProgram program;
};

// Projects the program symbol's closes over the template window, then checks and compiles.
std::expected<StrategyIrWorkload, domain::Error> build_strategy_ir_workload(
    const ExecutionTemplate& execution_template, strategy_ir::StrategyProgram program, std::vector<double> signal,
    std::optional<std::vector<double>> parameters);

// Checks that the projection belongs to this template and symbol, checks the signal, closes and
// parameter row against the window, and compiles.
std::expected<StrategyIrWorkload, domain::Error> check_and_compile_strategy_ir(
    const ExecutionTemplate& execution_template, strategy_ir::StrategyProgram program, std::vector<double> signal,
    std::optional<std::vector<double>> parameters, const SymbolCloseProjection& projection);

}  // namespace corvane::execution
