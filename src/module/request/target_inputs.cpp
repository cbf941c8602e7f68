/*
 * Turns the optional NumPy arguments of the target request constructors into owned native vectors,
 * each refusal carrying a route-specific ValueError message. Two private readers do the work, one
 * for per-symbol vectors and one for (bar, symbol) masks. The public functions only bind a route
 * prefix, a message suffix and, for the walk-forward mask, the cell count. An absent argument
 * becomes a vector of the fill value. A present one is checked for length or shape, then for
 * layout, then copied.
 */
#include "module/request/target_inputs.hpp"

#include <string>

namespace corvane::py::request {

namespace {

// Raises "{prefix} {name} {suffix}" as a ValueError.
void raise_named_refusal(const char* prefix, const char* name, const char* suffix) {
  // With prefix "native shared portfolio", name "min_qty" and kLengthSuffix, the message is
  // "native shared portfolio min_qty length must match template symbols".
  const std::string message = std::string(prefix) + " " + name + " " + suffix;
  // The result of raise is discarded; the caller signals the refusal by returning nullopt with the
  // exception already pending.
  binding::raise(domain::value_error(message));
}

constexpr const char* kLengthSuffix = "length must match template symbols";
constexpr const char* kMaskSuffix = "mask must match target shape";
constexpr const char* kTemplateMaskSuffix = "mask must match template (bars, symbols)";
constexpr const char* kDirectPrefix = "native direct target";
constexpr const char* kSharedPrefix = "native shared portfolio";
constexpr const char* kTargetWfoPrefix = "native target WFO";

// Yields `symbols` elements exactly, either as copies of fill or from an array of that length.
std::optional<std::vector<double>> symbol_vector(const char* prefix, const char* name, std::uint64_t symbols,
                                                 OptionalArray<double>& argument, double fill) {
  // With symbols = 3 and fill = 1.0, the result is {1.0, 1.0, 1.0}.
  if (!argument) return std::vector<double>(symbols, fill);
  if (argument->size() != symbols) {
    raise_named_refusal(prefix, name, kLengthSuffix);
    return std::nullopt;
  }
  // Layout is checked only after the length matches, so a wrong length is always reported first.
  if (!argument->check_layout()) return std::nullopt;
  std::vector<double> values;
  argument->copy_to(values);
  return values;
}

// A Fortran-ordered mask is contiguous too; its cells are read in (bar, symbol) order, so the bytes
// come out bar-major whatever the memory order.
std::optional<std::vector<std::uint8_t>> mask(const char* prefix, const char* suffix, const char* name,
                                              std::uint64_t rows, std::uint64_t columns, std::uint64_t cells,
                                              OptionalArray<bool>& argument, std::uint8_t fill) {
  // The absent case uses the caller's cell count and does not recompute rows * columns.
  if (!argument) return std::vector<std::uint8_t>(cells, fill);
  binding::ArrayRef<bool>& array = *argument;
  // Both dimensions must match exactly. A (3, 2) array against rows 2 and columns 3 is refused
  // even though it holds the same 6 cells.
  if (static_cast<std::uint64_t>(array.dim(0)) != rows || static_cast<std::uint64_t>(array.dim(1)) != columns) {
    raise_named_refusal(prefix, name, suffix);
    return std::nullopt;
  }
  if (!array.check_layout()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(cells);
  // In C order the span's memory order is already bar-major, so it is converted byte for byte.
  if (array.row_major()) {
    for (const bool cell : array.span()) bytes.push_back(cell ? 1 : 0);
    return bytes;
  }
  // Other layouts are read through (row, column) indexing. For a 2 x 3 Fortran array stored as
  // (0,0), (1,0), (0,1)..., the output is still (0,0), (0,1), (0,2), (1,0)....
  for (Py_ssize_t row = 0; row < array.dim(0); ++row) {
    for (Py_ssize_t column = 0; column < array.dim(1); ++column) bytes.push_back(array.at(row, column) ? 1 : 0);
  }
  return bytes;
}

}  // namespace

// The direct route's messages begin "native direct target".
std::optional<std::vector<double>> direct_target_symbol_vector(const char* name, std::uint64_t symbols,
                                                               OptionalArray<double>& argument, double fill) {
  return symbol_vector(kDirectPrefix, name, symbols, argument, fill);
}

std::optional<std::vector<double>> shared_portfolio_symbol_vector(const char* name, std::uint64_t symbols,
                                                                  OptionalArray<double>& argument, double fill) {
  return symbol_vector(kSharedPrefix, name, symbols, argument, fill);
}

std::optional<std::vector<std::uint8_t>> direct_target_mask(const char* name, std::uint64_t rows, std::uint64_t columns,
                                                            std::uint64_t cells, OptionalArray<bool>& argument,
                                                            std::uint8_t fill) {
  return mask(kDirectPrefix, kMaskSuffix, name, rows, columns, cells, argument, fill);
}

// The shared route uses the same suffix as the direct route, so only the prefix differs.
std::optional<std::vector<std::uint8_t>> shared_portfolio_mask(const char* name, std::uint64_t rows,
                                                               std::uint64_t columns, std::uint64_t cells,
                                                               OptionalArray<bool>& argument, std::uint8_t fill) {
  return mask(kSharedPrefix, kMaskSuffix, name, rows, columns, cells, argument, fill);
}

std::optional<std::vector<double>> target_wfo_symbol_vector(const char* name, std::uint64_t symbols,
                                                            OptionalArray<double>& argument, double fill) {
  return symbol_vector(kTargetWfoPrefix, name, symbols, argument, fill);
}

std::optional<std::vector<std::uint8_t>> target_wfo_mask(const char* name, std::uint64_t bars, std::uint64_t symbols,
                                                         OptionalArray<bool>& argument, std::uint8_t fill) {
  // Unlike the other mask readers, this one computes the cell count itself and reports shape
  // errors against the template.
  return mask(kTargetWfoPrefix, kTemplateMaskSuffix, name, bars, symbols, bars * symbols, argument, fill);
}

}  // namespace corvane::py::request
