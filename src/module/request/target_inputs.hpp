#pragma once

// The optional per-symbol constraint vectors and per-cell masks of the target request constructors:
// each argument is a read-only borrow of a NumPy array, or absent (None or omitted), and becomes an
// owned native vector whose length the request's template fixes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "module/binding/binding.hpp"

namespace corvane::py::request {

// An argument whose default is None: empty when it was None or omitted.
template <class T>
using OptionalArray = std::optional<binding::ArrayRef<T>>;

// Each reader below returns nullopt with the Python error set when it refuses. A given array's layout
// is checked after its shape or length, as it is copied.

// The constraint vector `name` of the direct route: `symbols` copies of `fill` when absent, else the
// array's elements, which must number `symbols`.
std::optional<std::vector<double>> direct_target_symbol_vector(const char* name, std::uint64_t symbols,
                                                               OptionalArray<double>& argument, double fill);

// The same for the shared-portfolio route; only the message differs.
std::optional<std::vector<double>> shared_portfolio_symbol_vector(const char* name, std::uint64_t symbols,
                                                                  OptionalArray<double>& argument, double fill);

// The mask `name` of the direct route as bytes (1 true, 0 false), cell (bar, symbol) at
// bar * columns + symbol: `cells` bytes of `fill` when absent, else the array, whose shape must be
// (rows, columns).
std::optional<std::vector<std::uint8_t>> direct_target_mask(const char* name, std::uint64_t rows, std::uint64_t columns,
                                                            std::uint64_t cells, OptionalArray<bool>& argument,
                                                            std::uint8_t fill);

// The same for the shared-portfolio route; only the message differs.
std::optional<std::vector<std::uint8_t>> shared_portfolio_mask(const char* name, std::uint64_t rows,
                                                               std::uint64_t columns, std::uint64_t cells,
                                                               OptionalArray<bool>& argument, std::uint8_t fill);

// The same readers for the target walk-forward runtime, whose masks cover the template's (bars,
// symbols) and whose messages begin "native target WFO".
std::optional<std::vector<double>> target_wfo_symbol_vector(const char* name, std::uint64_t symbols,
                                                            OptionalArray<double>& argument, double fill);
std::optional<std::vector<std::uint8_t>> target_wfo_mask(const char* name, std::uint64_t bars, std::uint64_t symbols,
                                                         OptionalArray<bool>& argument, std::uint8_t fill);

}  // namespace corvane::py::request
