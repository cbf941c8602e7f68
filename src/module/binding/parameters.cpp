/*
 * Produces the text of declared signatures: defaults in Python's repr spelling, and docstrings
 * whose first line is the text signature followed by "\n--\n\n" and the prose. The lists built
 * here live for the process, because the method table rows point into their strings.
 */
#include "module/binding/parameters.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace corvane::py::binding {

std::string python_float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as `value`, in exponent form: "-1.25e-05".
  char buffer[64];
  // The shortest round-trip digits. Example: 0.00125 gives "1.25e-03", so the mantissa is "1.25",
  // the exponent is -3 and the digits are "125". That exponent lies in the fixed range, so the
  // result is "0." + "00" + "125", i.e. "0.00125".
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Python's switch points: 1e-05 becomes "1e-05" (the magnitude is padded to two digits), while
  // 1e16 becomes "1e+16".
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += '0';
    return out + std::to_string(magnitude);
  }
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  // Example: 1000000.0 has digits "1" and exponent 6, so whole is 7, giving "1" + "000000" + ".0".
  // For 12.5, the digits "125" are split after two: "12.5".
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string python_str_text(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // Only the quote and the backslash are escaped; every other byte, newlines and non-ASCII
    // included, is copied as it is.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

void DeclaredList::render(std::string name, const char* receiver, const char* prose) {
  signature->name = std::move(name);
  signature->full_name = signature->name + "()";
  doc = signature->text(receiver) + "\n--\n\n" + (prose != nullptr ? prose : "");
}

DeclaredList* declare_no_parameters(const char* name, const char* receiver, const char* prose) {
  auto* list = new DeclaredList();  // lives for the process, like the entry that uses it
  list->signature = Signature::declared("", {}, {}, 0);
  list->render(name, receiver, prose);
  return list;
}

}  // namespace corvane::py::binding
