#pragma once

// The error value of the callback buffers: the built-in exception it becomes at the Python boundary and
// its message. Only refused calls build one.

#include <cstdint>
#include <string>

namespace corvane::reactive {

enum class BufferErrorKind : std::uint8_t { ValueError = 0, RuntimeError = 1, AttributeError = 2 };

struct BufferError {
  BufferErrorKind kind;
  std::string message;
};

}  // namespace corvane::reactive
