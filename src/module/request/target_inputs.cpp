#include "request/target_inputs.hpp"

#include <string>

namespace corvane::request {

namespace {

using binding::BoundaryError;
using binding::BoundaryErrorKind;

// "{prefix} {name} {suffix}" as a ValueError.
BoundaryError named_refusal(const char* prefix, const char* name, const char* suffix) {
  return BoundaryError{BoundaryErrorKind::ValueError, std::string(prefix) + " " + name + " " + suffix};
}

constexpr const char* kLengthSuffix = "length must match template symbols";
constexpr const char* kMaskSuffix = "mask must match target shape";
constexpr const char* kDirectPrefix = "native direct target";
constexpr const char* kSharedPrefix = "native shared portfolio";

std::expected<std::vector<double>, BoundaryError> symbol_vector(const char* prefix, const char* name,
                                                               std::uint64_t symbols,
                                                               const OptionalArray<double>& argument, double fill) {
  if (!argument.present) return std::vector<double>(symbols, fill);
  if (argument.array.size() != symbols) return std::unexpected(named_refusal(prefix, name, kLengthSuffix));
  // The binding layer has refused arrays that are not contiguous and aligned.
  std::vector<double> values;
  argument.array.copy_to(values);
  return values;
}

// A Fortran-ordered mask is contiguous too; its cells are read in (bar, symbol) order, so the bytes
// come out bar-major whatever the memory order.
std::expected<std::vector<std::uint8_t>, BoundaryError> mask(const char* prefix, const char* name, std::uint64_t rows,
                                                             std::uint64_t columns, std::uint64_t cells,
                                                             const OptionalArray<bool>& argument, std::uint8_t fill) {
  if (!argument.present) return std::vector<std::uint8_t>(cells, fill);
  const binding::ArrayRef<bool>& array = argument.array;
  if (static_cast<std::uint64_t>(array.dim(0)) != rows || static_cast<std::uint64_t>(array.dim(1)) != columns) {
    return std::unexpected(named_refusal(prefix, name, kMaskSuffix));
  }
  return mask_bytes(array);
}

}  // namespace

std::vector<std::uint8_t> mask_bytes(const binding::ArrayRef<bool>& array) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(array.size());
  if (array.row_major()) {
    for (const bool cell : array.span()) bytes.push_back(cell ? 1 : 0);
    return bytes;
  }
  for (Py_ssize_t row = 0; row < array.dim(0); ++row) {
    for (Py_ssize_t column = 0; column < array.dim(1); ++column) bytes.push_back(array.at(row, column) ? 1 : 0);
  }
  return bytes;
}

std::expected<std::vector<double>, BoundaryError> direct_target_symbol_vector(const char* name,
                                                                              std::uint64_t symbols,
                                                                              const OptionalArray<double>& argument,
                                                                              double fill) {
  return symbol_vector(kDirectPrefix, name, symbols, argument, fill);
}

std::expected<std::vector<double>, BoundaryError> shared_portfolio_symbol_vector(
    const char* name, std::uint64_t symbols, const OptionalArray<double>& argument, double fill) {
  return symbol_vector(kSharedPrefix, name, symbols, argument, fill);
}

std::expected<std::vector<std::uint8_t>, BoundaryError> direct_target_mask(const char* name, std::uint64_t rows,
                                                                           std::uint64_t columns, std::uint64_t cells,
                                                                           const OptionalArray<bool>& argument,
                                                                           std::uint8_t fill) {
  return mask(kDirectPrefix, name, rows, columns, cells, argument, fill);
}

std::expected<std::vector<std::uint8_t>, BoundaryError> shared_portfolio_mask(const char* name, std::uint64_t rows,
                                                                              std::uint64_t columns,
                                                                              std::uint64_t cells,
                                                                              const OptionalArray<bool>& argument,
                                                                              std::uint8_t fill) {
  return mask(kSharedPrefix, name, rows, columns, cells, argument, fill);
}

}  // namespace corvane::request
