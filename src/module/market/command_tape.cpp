/*
 * Checks the four command-tape arrays against each other's shapes, copies them, and decodes the
 * copies with domain::decode_legacy_command_tape. The row count n comes from the codes array. The
 * expiry has one entry per row, and codes and values are flat row-major with the legacy column
 * counts.
 */
#include "module/market/command_tape.hpp"

#include <vector>

namespace corvane::py::market {

namespace {

// With codes_rows 5, expiry must hold 5 entries, codes kLegacyCodeColumns × 5, and values
// kLegacyValueColumns × 5. Both ndims must be 2.
bool shapes_agree(const FullTapeArrays& arrays) {
  const std::size_t n = arrays.codes_rows;
  return arrays.codes_ndim == 2 && arrays.codes_columns == domain::kLegacyCodeColumns && arrays.values_ndim == 2 &&
         arrays.values_rows == n && arrays.values_columns == domain::kLegacyValueColumns &&
         arrays.command_expiry.size() == n && arrays.command_codes.size() == domain::kLegacyCodeColumns * n &&
         arrays.command_values.size() == domain::kLegacyValueColumns * n;
}

template <class T>
std::vector<T> snapshot(std::span<const T> values) {
  return std::vector<T>(values.begin(), values.end());
}

}  // namespace

std::expected<domain::CommandTapeV5, domain::DomainError> decode_full_command_tape(std::uint64_t n_bars,
                                                                                   std::uint64_t n_symbols,
                                                                                   const FullTapeArrays& arrays) {
  // A mismatch returns the fixed message before anything is copied.
  if (!shapes_agree(arrays)) return std::unexpected(domain::Message{kInvalidFullTapeShapes});
  // Every check and the decode below read these private copies, never the caller's arrays again.
  const std::vector<std::int64_t> command_ptr = snapshot(arrays.command_ptr);
  const std::vector<std::int64_t> command_codes = snapshot(arrays.command_codes);
  const std::vector<double> command_values = snapshot(arrays.command_values);
  const std::vector<std::int64_t> command_expiry = snapshot(arrays.command_expiry);
  // The tape is built over the local copies together with the window's bar count.
  const domain::LegacyCommandTape tape{command_ptr, command_codes, command_values, command_expiry, n_bars};
  return domain::decode_legacy_command_tape(tape, n_symbols);
}

}  // namespace corvane::py::market
