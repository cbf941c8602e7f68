/*
 * Converts output profiles to their names and one-byte codes back to profiles; any code up to
 * audit's value casts straight to the enum.
 */
#include "execution/output_profile.hpp"

#include "domain/error.hpp"

namespace corvane::execution {

const char* output_profile_name(OutputProfile profile) {
  switch (profile) {
    case OutputProfile::score:
      return "score";
    case OutputProfile::compact:
      return "compact";
    case OutputProfile::audit:
      return "audit";
  }
  // Reached only when the profile holds a value that no case names.
  throw domain::InternalFailure("output profile outside its table");
}

std::expected<OutputProfile, domain::Error> parse_output_profile(std::uint8_t code) {
  if (code > static_cast<std::uint8_t>(OutputProfile::audit)) {
    return std::unexpected(domain::value_error(kUnsupportedOutputProfile));
  }
  return static_cast<OutputProfile>(code);
}

}  // namespace corvane::execution
