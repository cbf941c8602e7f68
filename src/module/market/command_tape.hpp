#pragma once

// Ingestion of the 16-column command tape that Python passes to tape runs and command-tape requests.
// Plain C++ over element slices (no Python header), so every caller accepts and refuses a tape with
// the same words and may run it without the interpreter lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "domain/commands.hpp"
#include "domain/error.hpp"

namespace corvane::py::market {

inline constexpr const char* kInvalidFullTapeShapes = "invalid full tape shapes";

// The caller's four arrays: one-dimensional slices, and the two-dimensional ones as their values in
// row-major order of their shape together with that shape.
struct FullTapeArrays {
  std::span<const std::int64_t> command_ptr;
  std::span<const std::int64_t> command_codes;
  int codes_ndim = 2;
  std::size_t codes_rows = 0;
  std::size_t codes_columns = 0;
  std::span<const double> command_values;
  int values_ndim = 2;
  std::size_t values_rows = 0;
  std::size_t values_columns = 0;
  std::span<const std::int64_t> command_expiry;
};

// Checks the shapes against each other, then decodes the tape for a window of n_bars bars over a
// market of n_symbols symbols. The caller's slices are read exactly once, by a copy taken before any
// check: another thread writing into the arrays meanwhile cannot make a checked offset or value
// differ from the one decoded.
std::expected<domain::CommandTapeV5, domain::DomainError> decode_full_command_tape(std::uint64_t n_bars,
                                                                                   std::uint64_t n_symbols,
                                                                                   const FullTapeArrays& arrays);

}  // namespace corvane::py::market
