#pragma once

// NativeStrategyProgramCore: the Python face of a validated strategy program, held by value.

#include <cstddef>

#include "module/binding/binding.hpp"
#include "strategy_ir/program.hpp"

namespace corvane::py::market {

extern const binding::ClassDef kNativeStrategyProgramCore;

// The `program` argument, borrowed shared while the caller holds `out`.
using ProgramRef = binding::ObjectRef<strategy_ir::StrategyProgram, binding::Borrow::Shared>;

// The declared `program` parameter over a ProgramRef field.
template <auto... Path>
binding::Param<binding::detail::ArgsOf<Path...>> program_arg() {
  return binding::object_arg<Path...>("program", kNativeStrategyProgramCore);
}

}  // namespace corvane::py::market
