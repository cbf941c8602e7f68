#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace corvane::domain {

// The error value of the engine's domain checks, with fixed display texts (to_error below makes an Error of
// it). Its texts are static literals: the value owns nothing and copies freely.
struct InvalidCode {
  std::int64_t value;
  const char* field;
};
struct Message {
  const char* text;
};
struct InvalidCommandOffset {
  std::uint64_t bar;
  std::int64_t offset;
};
struct InvalidCommand {
  std::uint64_t index;
  const char* message;
};
struct ResourceLimit {
  std::uint64_t limit;
  const char* name;
};
struct StaleOrderHandle {};

using DomainError =
    std::variant<InvalidCode, Message, InvalidCommandOffset, InvalidCommand, ResourceLimit, StaleOrderHandle>;

// Appends the message text of `error` to `sink`.
void format_domain_error(const DomainError& error, std::string& sink);

// The message text of `error` as a fresh string.
std::string domain_error_text(const DomainError& error);

// What kind of failure an Error reports. The binding layer alone turns a kind into a Python exception
// (value -> ValueError, runtime -> RuntimeError, ...); the core only says what went wrong.
enum class ErrorKind : std::uint8_t {
  type = 0,             // a value of the wrong kind (a callback's return value, a missing callback)
  value = 1,            // an argument or input the operation refuses
  runtime = 2,          // a state that refuses the call (closed, active, poisoned, exhausted, a worker gone)
  attribute = 3,        // a field the caller did not declare
  not_implemented = 4,  // a choice that exists but is not supported
  memory = 5,           // storage that could not be obtained
  overflow = 6,         // a number beyond the range its destination holds
  internal = 7,         // a broken internal assumption, reported as a value
  // The caller's host has already recorded this failure (a callback it ran failed): carry it unchanged,
  // with no text of its own, to whoever reports it.
  reported = 8,
};

// The one error value of every fallible operation whose failure reaches a caller: a kind and its text.
struct Error {
  ErrorKind kind;
  std::string text;
};

inline Error type_error(std::string text) { return Error{ErrorKind::type, std::move(text)}; }
inline Error value_error(std::string text) { return Error{ErrorKind::value, std::move(text)}; }
inline Error runtime_error(std::string text) { return Error{ErrorKind::runtime, std::move(text)}; }
inline Error attribute_error(std::string text) { return Error{ErrorKind::attribute, std::move(text)}; }
inline Error not_implemented_error(std::string text) { return Error{ErrorKind::not_implemented, std::move(text)}; }
inline Error memory_error(std::string text) { return Error{ErrorKind::memory, std::move(text)}; }
inline Error overflow_error(std::string text) { return Error{ErrorKind::overflow, std::move(text)}; }
inline Error internal_error(std::string text) { return Error{ErrorKind::internal, std::move(text)}; }
inline Error reported_error() { return Error{ErrorKind::reported, {}}; }

// A domain error as an Error: a refused input (kind value) with its display text.
Error to_error(const DomainError& error);

// A broken internal assumption. Never used for bad input: those are returned as values.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvane::domain
