/*
 * Checks that domain_error_text turns each DomainError alternative below into a fixed sentence,
 * and that format_domain_error appends to the caller's string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/error.hpp"

namespace {

using namespace corvane::domain;

struct TextCase {
  const char* name;
  DomainError error;
  std::string text;
};

TEST(DomainError, FormatsEachVariant) {
  const std::vector<TextCase> cases = {
      {"invalid_code_negative", InvalidCode{-1, "action"}, "invalid action code -1"},
      {"message", Message{"command offsets must start at zero"}, "command offsets must start at zero"},
      {"offset", InvalidCommandOffset{2, -5}, "invalid command offset -5 at bar 2"},
      {"command", InvalidCommand{3, "symbol is outside prepared market"},
       "invalid command 3: symbol is outside prepared market"},
      {"resource", ResourceLimit{1024, "live orders"}, "live orders resource limit 1024 exceeded"},
      {"stale", StaleOrderHandle{}, "stale order handle"},
  };
  for (const auto& c : cases) {
    // Every case shares one assertion, so the trace names the failing case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain_error_text(c.error), c.text);
  }
}

TEST(DomainError, FormatAppendsToSink) {
  // The sink starts non-empty, so the test fails if the formatter clears or overwrites it.
  std::string sink = "prefix: ";
  format_domain_error(StaleOrderHandle{}, sink);
  EXPECT_EQ(sink, "prefix: stale order handle");
}

}  // namespace
