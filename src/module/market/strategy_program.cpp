/*
 * Exposes a validated strategy program to Python as NativeStrategyProgramCore. The constructor
 * fills a ProgramArgs from keyword arguments, using the listed defaults for any that are omitted.
 * It then parses the kind byte and builds the program, raising the error into Python if either
 * step fails. The accessors and `disassemble` take the program under a shared borrow and turn one
 * field, or the disassembly lines, into a Python value.
 */
#include "module/market/strategy_program.hpp"

#include <utility>

#include "domain/fingerprint.hpp"

namespace corvane::py::market {

namespace {

using binding::Borrow;
using strategy_ir::StrategyProgram;
using Input = strategy_ir::StrategyProgramInput;

// `kind` arrives as a raw byte kept outside the input struct, because the input's own kind field
// holds the parsed value that program_new writes before building.
struct ProgramArgs {
  std::uint8_t kind;
  strategy_ir::StrategyProgramInput input;
};

// The kind is parsed before the input is validated, so an unknown byte is refused before any other
// check runs. On either failure the error is set and null is returned, so no object is created. On
// success the built program is moved into the new object.
PyObject* program_new(PyTypeObject*, ProgramArgs& args) {
  const std::uint8_t kind = args.kind;
  strategy_ir::StrategyProgramInput& input = args.input;
  const auto parsed_kind = strategy_ir::parse_strategy_kind(kind);
  if (!parsed_kind) return binding::raise(parsed_kind.error());
  input.kind = *parsed_kind;
  auto program = strategy_ir::new_strategy_program(input);
  if (!program) return binding::raise(program.error());
  return binding::new_object(kNativeStrategyProgramCore, std::move(*program));
}

PyObject* program_kind(const StrategyProgram& self) {
  return binding::to_python(strategy_ir::strategy_kind_name(self.kind));
}

PyObject* program_version(const StrategyProgram& self) {
  return binding::to_python(static_cast<std::uint64_t>(self.version));
}

PyObject* program_symbol_id(const StrategyProgram& self) {
  return binding::to_python(static_cast<std::uint64_t>(self.symbol_id));
}

// The width is a library-wide constant, so the instance is ignored and every program reports the
// same value.
PyObject* program_parameter_width(const StrategyProgram&) {
  return binding::to_python(static_cast<std::uint64_t>(strategy_ir::kStrategyParameterWidth));
}

PyObject* program_fingerprint(const StrategyProgram& self) {
  return binding::to_python(domain::fingerprint_hex(self.fingerprint));
}

// The views point into `lines`, so `lines` must stay alive until make_list has returned.
PyObject* program_disassemble(const StrategyProgram& self) {
  const std::vector<std::string> lines = strategy_ir::disassemble_program(self);
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return binding::make_list(views);
}

}  // namespace

// Every member borrows the program shared, so none of them can change it after construction.
const binding::ClassDef kNativeStrategyProgramCore = binding::define_class<StrategyProgram>(
    {.name = "NativeStrategyProgramCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Immutable, validated native strategy IR. It contains no Python callback or object reference\n"
            "and may therefore be cloned into a detached native run."},
    {binding::constructor<program_new>({
         binding::arg<&ProgramArgs::kind>("kind"),
         binding::arg<&ProgramArgs::input, &Input::symbol_id>("symbol_id", 0),
         binding::arg<&ProgramArgs::input, &Input::quantity>("quantity", 1.0),
         binding::arg<&ProgramArgs::input, &Input::threshold>("threshold", 0.0),
         binding::arg<&ProgramArgs::input, &Input::take_profit_pct>("take_profit_pct", 0.0),
         binding::arg<&ProgramArgs::input, &Input::stop_loss_pct>("stop_loss_pct", 0.0),
         binding::arg<&ProgramArgs::input, &Input::dca_period>("dca_period", 1),
         binding::arg<&ProgramArgs::input, &Input::max_levels>("max_levels", 1),
         binding::arg<&ProgramArgs::input, &Input::max_instructions_per_bar>("max_instructions_per_bar", 16),
         binding::arg<&ProgramArgs::input, &Input::max_commands_per_bar>("max_commands_per_bar", 8),
         binding::arg<&ProgramArgs::input, &Input::state_slots>("state_slots", 3),
     }),
     binding::method<program_disassemble, Borrow::Shared>("disassemble"),
     binding::property<program_kind, Borrow::Shared>("kind"),
     binding::property<program_version, Borrow::Shared>("version"),
     binding::property<program_symbol_id, Borrow::Shared>("symbol_id"),
     binding::property<program_parameter_width, Borrow::Shared>("parameter_width"),
     binding::property<program_fingerprint, Borrow::Shared>("fingerprint")});

}  // namespace corvane::py::market
