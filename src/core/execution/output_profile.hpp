#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace corvane::execution {

// What a whole run keeps: totals only, also dense per-bar paths, or also bounded detail rows.
enum class OutputProfile : std::uint8_t { score = 0, compact = 1, audit = 2 };

inline constexpr const char* kUnsupportedOutputProfile = "unsupported native execution output profile";

const char* output_profile_name(OutputProfile profile);

std::expected<OutputProfile, std::string> parse_output_profile(std::uint8_t code);

}  // namespace corvane::execution
