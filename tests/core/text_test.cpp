/*
 * Table-driven checks of two text helpers. ascii_lower must lower only the ASCII capitals.
 * quoted_literal must wrap text in double quotes and escape quotes, backslashes and control
 * characters, including the two-byte UTF-8 C1 controls.
 */
#include "domain/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corvane::domain::ascii_lower;
using corvane::domain::quoted_literal;

// One named case: the input text and the exact string the helper must return. The name goes to
// SCOPED_TRACE so that a failing row can be told apart.
struct TextCase {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(Text, AsciiLowerLowersOnlyTheAsciiCapitals) {
  const std::vector<TextCase> cases = {
      {"empty", "", ""},
      {"capitals", "HELD_For_Session", "held_for_session"},
      {"digits and punctuation kept", "A-1_Z.@[`{", "a-1_z.@[`{"},
      // U+00C4 and U+00E9 in UTF-8: bytes above 0x7f are never lowered.
      {"utf-8 kept", "\xc3\x84X\xc3\xa9", "\xc3\x84x\xc3\xa9"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii_lower(c.text), c.expected);
  }
}

TEST(Text, QuotedLiteralEscapesQuotesBackslashesAndControls) {
  const std::vector<TextCase> cases = {
      {"plain", "buy", "\"buy\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\n\r\t", "\"\\n\\r\\t\""},
      {"nul and other controls", std::string("\0\x01\x1f\x7f", 4), "\"\\0\\u{1}\\u{1f}\\u{7f}\""},
      {"c1 control", "x\xc2\x85y", "\"x\\u{85}y\""},
      {"other two-byte character kept", "\xc2\xa0", "\"\xc2\xa0\""},
      {"lone lead byte at the end kept", "\xc2", "\"\xc2\""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted_literal(c.text), c.expected);
  }
}

}  // namespace
