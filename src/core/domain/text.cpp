/*
 * Implements the ASCII lower-casing and the quoted echo of text. Both work byte by byte, so
 * non-ASCII UTF-8 passes through unchanged; the one exception is the two-byte C1 controls, which
 * quoted_literal rewrites as escapes.
 */
#include "domain/text.hpp"

#include <cstdio>

namespace corvane::domain {

namespace {

// Appends `\u{hex}` for a control character.
void append_unicode_escape(std::string& out, unsigned code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
  out += buffer;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& ch : lowered) {
    // Only the bytes 'A' to 'Z' change; a byte of a multibyte UTF-8 sequence is never in that
    // range.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return lowered;
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      append_unicode_escape(out, byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 control characters U+0080 to U+009F, two bytes in UTF-8.
      append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));
      // The second byte equals the code point for U+0080 to U+009F (C2 85 is U+0085). Skipping it
      // keeps it from also being copied raw.
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane::domain
