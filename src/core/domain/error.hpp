#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane::domain {

// The core error value. Its texts are static literals: the value owns nothing and copies freely.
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

// A broken internal assumption. Never used for bad input: those are returned as values.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvane::domain
