#pragma once

// The four command-tape arguments (command_ptr, command_codes, command_values, command_expiry) that tape
// runs and command-tape requests take: declared once, checked for layout once, and read the one way the
// tape decoders expect.

#include <cstdint>
#include <vector>

#include "module/binding/binding.hpp"
#include "module/market/command_tape.hpp"

namespace corvane::py::market {

// The four arrays, borrowed read-only for the call.
struct TapeArguments {
  binding::ArrayRef<std::int64_t> command_ptr;
  binding::ArrayRef<std::int64_t> command_codes;
  binding::ArrayRef<double> command_values;
  binding::ArrayRef<std::int64_t> command_expiry;
};

// The four declared parameters, in argument order, into the TapeArguments reached by `Tape` (none: the
// argument struct is the TapeArguments itself).
template <auto... Tape>
binding::Param<binding::detail::ArgsOf<Tape..., &TapeArguments::command_ptr>> tape_arguments() {
  using binding::array_arg;
  return binding::group<binding::detail::ArgsOf<Tape..., &TapeArguments::command_ptr>>({
      array_arg<Tape..., &TapeArguments::command_ptr>("command_ptr", 1),
      array_arg<Tape..., &TapeArguments::command_codes>("command_codes", 2),
      array_arg<Tape..., &TapeArguments::command_values>("command_values", 2),
      array_arg<Tape..., &TapeArguments::command_expiry>("command_expiry", 1),
  });
}

// The layout step of the four arrays, in argument order.
bool check_tape_layout(TapeArguments& tape);

// The arrays as the full tape decoder reads them; a two-dimensional array that is not row-major is
// gathered into its scratch vector, with the interpreter lock held. Only after the layout step.
FullTapeArrays full_tape_arrays(const TapeArguments& tape, std::vector<std::int64_t>& codes_scratch,
                                std::vector<double>& values_scratch);

}  // namespace corvane::py::market
