#pragma once

// Small text rules every layer shares: the ASCII lower-casing that names and labels are matched
// under, and the quoted form in which a refused text is echoed back in a message.

#include <string>
#include <string_view>

namespace corvane::domain {

// `text` with the ASCII capitals A to Z lowered; every other byte (UTF-8 included) is kept.
std::string ascii_lower(std::string_view text);

// `text` as a double-quoted literal: quotes, backslashes and control characters escaped (the C1
// controls U+0080 to U+009F too), every other byte kept.
std::string quoted_literal(std::string_view text);

}  // namespace corvane::domain
