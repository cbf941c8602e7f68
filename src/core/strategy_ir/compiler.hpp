#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "strategy_ir/program.hpp"

namespace corvane::strategy_ir {

inline constexpr const char* kSignalLengthMessage =
    "strategy IR signals and close tape must have the same nonzero length";
inline constexpr const char* kMarketInputsMessage = "strategy IR market inputs are invalid";
inline constexpr const char* kRowWidthMessage = "strategy parameter row has an unsupported width";
inline constexpr const char* kRowFiniteMessage = "strategy parameter row must be finite";
inline constexpr const char* kGridSignalMessage = "grid_level signal values must be structural integers";
inline constexpr const char* kCommandsPerBarName = "strategy IR commands per bar";
inline constexpr const char* kCommandTapeName = "strategy IR command tape";

// Messages of the strategy-IR workload checks over a prepared market window.
inline constexpr const char* kWorkloadSymbolMessage = "native strategy IR symbol is outside prepared market";
inline constexpr const char* kWorkloadProjectionMarketMessage =
    "native strategy IR close projection belongs to another prepared market";
inline constexpr const char* kWorkloadSignalMessage = "native strategy IR signal must match prepared market bars";
inline constexpr const char* kWorkloadClosesMessage =
    "native strategy IR close projection must match prepared market bars";
inline constexpr const char* kWorkloadRowMessage = "native strategy IR parameters have an unsupported shape";

// Compiles a program over one signal value per bar into a tape with one bar per signal value.
// A given parameter row replaces quantity, threshold, take-profit and stop-loss for this compile.
// The compiler tracks the targets it emitted, not fills. Bar 0 sets the first target but emits
// nothing (runs never execute a tape's bar-0 commands); the first trade toward it is at bar 1.
std::expected<domain::CommandTapeV5, domain::DomainError> compile_strategy_program(
    const StrategyProgram& program, std::span<const double> signal, std::span<const double> closes,
    std::optional<std::span<const double>> parameter_row);

// The workload checks that follow the close projection: the signal against the window's bar
// count, the projected closes against the signal, the row's shape, then the compile; a compile
// error comes back as its display text.
std::expected<domain::CommandTapeV5, domain::Error> check_strategy_ir_window_and_compile(
    const StrategyProgram& program, std::uint64_t window_bars, std::span<const double> signal,
    std::span<const double> closes, std::optional<std::span<const double>> parameter_row);

}  // namespace corvane::strategy_ir
