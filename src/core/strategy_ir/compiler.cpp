/*
 * Compiles a strategy program and one signal value per bar into a command tape.
 * effective_parameters takes the program's own parameters or a replacement row and validates them.
 * The main loop turns each signal into a target position according to the program kind. It emits a
 * market order for the difference from the last emitted target, with cancels of any open bracket
 * legs before it and new take-profit and stop legs after it. `offsets` holds the command count
 * after each bar behind a leading 0, so bar i owns commands[offsets[i], offsets[i+1]). Order
 * handles are numbered upward from 0. check_strategy_ir_window_and_compile checks the window
 * shapes first and converts compile errors.
 */
#include "strategy_ir/compiler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "domain/numeric.hpp"

namespace corvane::strategy_ir {

namespace {

using domain::CommandAction;
using domain::DomainError;
using domain::OrderActivation;
using domain::OrderSide;
using domain::OrderType;
using domain::TimeInForce;
using domain::TypedCommand;

using domain::all_finite;

// Fields are in the order of the parameter row.
struct EffectiveParameters {
  double quantity;
  double threshold;
  double take_profit_pct;
  double stop_loss_pct;
};

std::expected<EffectiveParameters, DomainError> effective_parameters(
    const StrategyProgram& program, std::optional<std::span<const double>> parameter_row) {
  // Without a row, the program's values are used as they stand, and only the averaging fields are
  // rechecked.
  if (!parameter_row) {
    // A program built by hand (not through new_strategy_program) must not reach the averaging
    // step with a zero period.
    if (program.kind == StrategyKind::dca_periodic && (program.dca_period == 0 || program.max_levels == 0)) {
      return std::unexpected(domain::Message{kDcaMessage});
    }
    return EffectiveParameters{program.quantity, program.threshold, program.take_profit_pct, program.stop_loss_pct};
  }
  const std::span<const double> row = *parameter_row;
  if (row.size() != kStrategyParameterWidth) return std::unexpected(domain::Message{kRowWidthMessage});
  if (!all_finite(row)) return std::unexpected(domain::Message{kRowFiniteMessage});
  const EffectiveParameters out{row[0], row[1], row[2], row[3]};
  // Quantity must be strictly positive and threshold non-negative.
  if (!(out.quantity > 0.0) || !(out.threshold >= 0.0)) return std::unexpected(domain::Message{kParameterMessage});
  if (program.kind == StrategyKind::dca_periodic && (program.dca_period == 0 || program.max_levels == 0)) {
    return std::unexpected(domain::Message{kDcaMessage});
  }
  // The take-profit and stop-loss percentages are checked only for fixed_bracket.
  if (program.kind == StrategyKind::fixed_bracket && !(out.take_profit_pct > 0.0 && out.stop_loss_pct > 0.0)) {
    return std::unexpected(domain::Message{kBracketMessage});
  }
  return out;
}

// Sets only the target handle, action and time in force, and leaves every other field at its
// default.
TypedCommand cancel_command(std::int64_t target_handle) {
  TypedCommand command;
  command.target_handle = target_handle;
  command.action = CommandAction::cancel;
  command.tif = TimeInForce::gtc;
  return command;
}

TypedCommand place_command(std::uint32_t symbol_id, OrderType type, double qty, OrderSide side,
                           std::int64_t order_handle) {
  TypedCommand command;
  command.symbol_id = symbol_id;
  command.order_handle = order_handle;
  command.qty = qty;
  command.side = side;
  command.activation = OrderActivation::immediate;
  command.action = CommandAction::place;
  command.order_type = type;
  command.tif = TimeInForce::gtc;
  return command;
}

// A bracket leg: reduce-only, armed by the entry's first fill, one-cancels-other keyed by the entry.
TypedCommand bracket_leg(std::uint32_t symbol_id, OrderType type, double qty, OrderSide side, std::int64_t order_handle,
                         std::int64_t entry_handle) {
  // Starts from a plain immediate place, then ties the leg to the entry as parent and OCO key.
  TypedCommand command = place_command(symbol_id, type, qty, side, order_handle);
  command.parent_handle = entry_handle;
  command.oco_handle = entry_handle;
  command.reduce_only = true;
  command.activation = OrderActivation::on_parent_first_fill;
  return command;
}

}  // namespace

std::expected<domain::CommandTapeV5, DomainError> compile_strategy_program(
    const StrategyProgram& program, std::span<const double> signal, std::span<const double> closes,
    std::optional<std::span<const double>> parameter_row) {
  // An empty signal is rejected together with length mismatches.
  if (signal.empty() || signal.size() != closes.size()) {
    return std::unexpected(domain::Message{kSignalLengthMessage});
  }
  if (!all_finite(signal)) return std::unexpected(domain::Message{kMarketInputsMessage});
  // Closes must be finite and positive only when the program has a bracket, because only bracket
  // legs are priced from them.
  if (program.has_bracket &&
      !std::all_of(closes.begin(), closes.end(), [](double c) { return std::isfinite(c) && c > 0.0; })) {
    return std::unexpected(domain::Message{kMarketInputsMessage});
  }
  const auto parameters = effective_parameters(program, parameter_row);
  if (!parameters) return std::unexpected(parameters.error());
  const double q = parameters->quantity;
  const double thr = parameters->threshold;
  const double tp = parameters->take_profit_pct;
  const double sl = parameters->stop_loss_pct;
  const bool bracket = program.kind == StrategyKind::fixed_bracket;

  // Holds the last target sent as commands, not the filled position.
  double emitted_target = 0.0;   // P
  std::int64_t next_handle = 0;  // H
  // These track whether take-profit and stop legs are live and their handles, so a later target
  // change can cancel both.
  bool bracket_open = false;
  std::int64_t take_profit_leg = domain::kNoOrderId;
  std::int64_t stop_leg = domain::kNoOrderId;
  // These hold the averaging direction (-1, 0 or 1) and the level count, carried across bars.
  int direction = 0;         // D
  std::uint32_t levels = 0;  // L

  std::vector<std::uint32_t> offsets;
  // The reserve covers one offset per bar plus the leading 0.
  offsets.reserve(signal.size() + 1);
  offsets.push_back(0);
  std::vector<TypedCommand> commands;

  for (std::size_t i = 0; i < signal.size(); ++i) {
    const double s = signal[i];
    double target = 0.0;
    switch (program.kind) {
      case StrategyKind::signal_target:
      case StrategyKind::fixed_bracket:
        // The comparisons are strict. For example, with thr 0.5 and q 2, signal 0.7 gives 2,
        // signal -0.7 gives -2, and signal 0.5 gives 0.
        target = s > thr ? q : (s < -thr ? -q : 0.0);
        break;
      case StrategyKind::grid_level: {
        const double r = std::round(s);
        // The signal must lie within kTolerance of an integer, which then scales the quantity. For
        // example, 2 with q 1.5 gives 3.
        if (std::fabs(s - r) > domain::kTolerance) return std::unexpected(domain::Message{kGridSignalMessage});
        target = r * q;
        break;
      }
      case StrategyKind::dca_periodic: {
        const int d = s > thr ? 1 : (s < -thr ? -1 : 0);
        // A neutral signal resets, a new direction restarts at level 1, and a held direction adds
        // a level on bars whose index is a multiple of dca_period, up to max_levels. For example,
        // with period 3, max 2 and q 1, a signal held from bar 1 gives target 1 at bar 1 and 2
        // from bar 3 on.
        if (d == 0) {
          levels = 0;
          direction = 0;
        } else if (d != direction) {
          levels = 1;
          direction = d;
        } else if (i % program.dca_period == 0 && levels < program.max_levels) {
          levels += 1;
        }
        target = static_cast<double>(direction) * static_cast<double>(levels) * q;
        break;
      }
    }

    // No run executes a tape's first-bar commands, so a trade emitted there would never happen and
    // every later delta would be off by it: the first bar only sets the target (and the averaging
    // state), and the account is first brought to a target at bar 1.
    if (i == 0) {
      // emitted_target stays 0, so bar 1 trades the whole target.
      offsets.push_back(0);
      continue;
    }
    const std::size_t bar_start = commands.size();
    const double delta = target - emitted_target;
    // Deltas within kTolerance emit nothing and leave emitted_target unchanged.
    if (std::fabs(delta) > domain::kTolerance) {
      // The open legs are cancelled before the new entry, because they were sized for the old
      // target.
      if (bracket && bracket_open) {
        commands.push_back(cancel_command(take_profit_leg));
        commands.push_back(cancel_command(stop_leg));
        bracket_open = false;
      }
      const std::int64_t entry = next_handle;
      TypedCommand entry_command = place_command(program.symbol_id, OrderType::market, std::fabs(delta),
                                                 delta > 0.0 ? OrderSide::buy : OrderSide::sell, entry);
      const bool same_sign = (emitted_target > 0.0 && target > 0.0) || (emitted_target < 0.0 && target < 0.0);
      // Only a same-side shrink is reduce-only. For example, 3 to 1 sells 2 reduce-only, but 3 to
      // -1 flips and is not reduce-only.
      entry_command.reduce_only = bracket && same_sign && std::fabs(emitted_target) > std::fabs(target);
      commands.push_back(entry_command);
      next_handle = entry + 1;
      // Legs are placed only for a nonzero target, so going flat leaves no bracket open.
      if (bracket && std::fabs(target) > domain::kTolerance) {
        const double close = closes[i];
        const double u = target > 0.0 ? 1.0 : -1.0;
        const OrderSide exit_side = target > 0.0 ? OrderSide::sell : OrderSide::buy;
        TypedCommand take_profit =
            bracket_leg(program.symbol_id, OrderType::limit, std::fabs(target), exit_side, entry + 1, entry);
        // For example, close 100 with tp 0.05 gives 105 when long and 95 when short.
        take_profit.price = (1.0 + u * tp) * close;
        TypedCommand stop =
            bracket_leg(program.symbol_id, OrderType::stop_market, std::fabs(target), exit_side, entry + 2, entry);
        // For example, close 100 with sl 0.02 gives a trigger of 98 when long and 102 when short.
        stop.trigger_price = (1.0 - u * sl) * close;
        commands.push_back(take_profit);
        commands.push_back(stop);
        bracket_open = true;
        // The entry and its legs take three consecutive handles: entry, entry+1 and entry+2.
        take_profit_leg = entry + 1;
        stop_leg = entry + 2;
        next_handle = entry + 3;
      }
      emitted_target = target;
    }
    // A bracket bar can emit up to five commands: two cancels, the entry and two legs.
    if (commands.size() - bar_start > program.max_commands_per_bar) {
      return std::unexpected(domain::ResourceLimit{program.max_commands_per_bar, kCommandsPerBarName});
    }
    // Offsets are 32-bit, so the tape's total length is capped at the uint32 maximum.
    if (commands.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(domain::ResourceLimit{std::numeric_limits<std::uint32_t>::max(), kCommandTapeName});
    }
    offsets.push_back(static_cast<std::uint32_t>(commands.size()));
  }
  return domain::new_command_tape(std::move(offsets), std::move(commands));
}

std::expected<domain::CommandTapeV5, domain::Error> check_strategy_ir_window_and_compile(
    const StrategyProgram& program, std::uint64_t window_bars, std::span<const double> signal,
    std::span<const double> closes, std::optional<std::span<const double>> parameter_row) {
  if (signal.size() != window_bars || !all_finite(signal)) {
    return std::unexpected(domain::value_error(kWorkloadSignalMessage));
  }
  // Unlike the compile, this checks closes for finiteness for every program kind.
  if (closes.size() != signal.size() || !all_finite(closes)) {
    return std::unexpected(domain::value_error(kWorkloadClosesMessage));
  }
  if (parameter_row && (parameter_row->size() != kStrategyParameterWidth || !all_finite(*parameter_row))) {
    return std::unexpected(domain::value_error(kWorkloadRowMessage));
  }
  auto tape = compile_strategy_program(program, signal, closes, parameter_row);
  // The domain error is converted to the general error type.
  if (!tape) return std::unexpected(domain::to_error(tape.error()));
  return std::move(*tape);
}

}  // namespace corvane::strategy_ir
