#pragma once

// The optional per-symbol constraint vectors and per-cell masks of the target request constructors:
// each argument is a read-only borrow of a NumPy array, or absent (None or omitted), and becomes an
// owned native vector whose length the request's template fixes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "binding/binding.hpp"

namespace corvane::request {

// An argument whose default is None: `present` is false when it was None or omitted.
template <class T>
struct OptionalArray {
  binding::ArrayRef<T> array;
  bool present = false;
};

// Reads parameter `index` with `ndim` dimensions into `out`; None or omitted leaves it absent.
template <class T>
bool get_optional_array(binding::Call& call, std::size_t index, int ndim, OptionalArray<T>& out) {
  out.present = !call.absent(index);
  return !out.present || call.get(index, out.array, ndim);
}

// The constraint vector `name` of the direct route: `symbols` copies of `fill` when absent, else the
// array's elements, which must number `symbols`.
std::expected<std::vector<double>, binding::BoundaryError> direct_target_symbol_vector(
    const char* name, std::uint64_t symbols, const OptionalArray<double>& argument, double fill);

// The same for the shared-portfolio route; only the message differs.
std::expected<std::vector<double>, binding::BoundaryError> shared_portfolio_symbol_vector(
    const char* name, std::uint64_t symbols, const OptionalArray<double>& argument, double fill);

// The cells of a two-dimensional bool array as bytes (1 true, 0 false) in (row, column) order, whatever
// its memory order: a Fortran-ordered mask reads as the C-ordered one does. The layout has been checked.
std::vector<std::uint8_t> mask_bytes(const binding::ArrayRef<bool>& array);

// The mask `name` of the direct route as bytes (1 true, 0 false), cell (bar, symbol) at
// bar * columns + symbol: `cells` bytes of `fill` when absent, else the array, whose shape must be
// (rows, columns).
std::expected<std::vector<std::uint8_t>, binding::BoundaryError> direct_target_mask(
    const char* name, std::uint64_t rows, std::uint64_t columns, std::uint64_t cells,
    const OptionalArray<bool>& argument, std::uint8_t fill);

// The same for the shared-portfolio route; only the message differs.
std::expected<std::vector<std::uint8_t>, binding::BoundaryError> shared_portfolio_mask(
    const char* name, std::uint64_t rows, std::uint64_t columns, std::uint64_t cells,
    const OptionalArray<bool>& argument, std::uint8_t fill);

}  // namespace corvane::request
