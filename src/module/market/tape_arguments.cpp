/*
 * Reads the four command-tape arrays for the full tape decoder, giving it spans together with the
 * shape of the two two-dimensional arrays.
 */
#include "module/market/tape_arguments.hpp"

namespace corvane::py::market {

bool check_tape_layout(TapeArguments& tape) {
  return binding::check_layout(tape.command_ptr, tape.command_codes, tape.command_values, tape.command_expiry);
}

// Both dim(0) and dim(1) are read, which assumes check_tape_layout has already confirmed the
// declared dimensions. The scratch vectors must outlive the returned spans, because row_major_span
// may gather into them.
FullTapeArrays full_tape_arrays(const TapeArguments& tape, std::vector<std::int64_t>& codes_scratch,
                                std::vector<double>& values_scratch) {
  const binding::ArrayRef<std::int64_t>& codes = tape.command_codes;
  const binding::ArrayRef<double>& values = tape.command_values;
  return FullTapeArrays{
      .command_ptr = tape.command_ptr.span(),
      .command_codes = codes.row_major_span(codes_scratch),
      .codes_ndim = codes.ndim(),
      .codes_rows = static_cast<std::size_t>(codes.dim(0)),
      .codes_columns = static_cast<std::size_t>(codes.dim(1)),
      .command_values = values.row_major_span(values_scratch),
      .values_ndim = values.ndim(),
      .values_rows = static_cast<std::size_t>(values.dim(0)),
      .values_columns = static_cast<std::size_t>(values.dim(1)),
      .command_expiry = tape.command_expiry.span(),
  };
}

}  // namespace corvane::py::market
