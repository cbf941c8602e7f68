#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "domain/error.hpp"
#include "engine/typed_run.hpp"

namespace corvane::execution {

// What a whole run keeps: totals only, also dense per-bar paths, or also bounded detail rows. The
// typed tape run selects its output by the same codes.
using engine::OutputProfile;

inline constexpr const char* kUnsupportedOutputProfile = "unsupported native execution output profile";

const char* output_profile_name(OutputProfile profile);

std::expected<OutputProfile, domain::Error> parse_output_profile(std::uint8_t code);

}  // namespace corvane::execution
