#pragma once

// The error value of the reactive runners and their callback buffers: the built-in exception it becomes
// at the Python boundary and its message. Only refused calls build one.

#include <cstdint>
#include <string>

namespace corvane::reactive {

// Raised means the Python exception of a strategy callback is already set and travels on unchanged.
enum class BufferErrorKind : std::uint8_t {
  ValueError = 0,
  RuntimeError = 1,
  AttributeError = 2,
  TypeError = 3,
  MemoryError = 4,
  Raised = 5,
};

struct BufferError {
  BufferErrorKind kind;
  std::string message;
};

// A run's error: the same kinds, since a run also fails with its buffers' refusals.
using RunError = BufferError;

}  // namespace corvane::reactive
