#pragma once

// The command-tape request input: the 16-column tape decoded against a template into a request.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "binding/parameters.hpp"
#include "binding/binding.hpp"
#include "execution/request.hpp"
#include "execution/template.hpp"

namespace corvane::request {

// The four tape arrays as the caller passed them, borrowed read-only.
struct LegacyTapeArrays {
  binding::ArrayRef<std::int64_t> command_ptr;
  binding::ArrayRef<std::int64_t> command_codes;
  binding::ArrayRef<double> command_values;
  binding::ArrayRef<std::int64_t> command_expiry;
};

// The four declared tape parameters (command_ptr, command_codes, command_values, command_expiry) into
// the LegacyTapeArrays field reached by `Tape`.
template <auto... Tape>
binding::Param<binding::detail::ArgsOf<Tape...>> tape_arrays() {
  return binding::group<binding::detail::ArgsOf<Tape...>>({
      binding::array_arg<Tape..., &LegacyTapeArrays::command_ptr>("command_ptr", 1),
      binding::array_arg<Tape..., &LegacyTapeArrays::command_codes>("command_codes", 2),
      binding::array_arg<Tape..., &LegacyTapeArrays::command_values>("command_values", 2),
      binding::array_arg<Tape..., &LegacyTapeArrays::command_expiry>("command_expiry", 1),
  });
}

// The layout step of the four arrays, in argument order.
bool check_tape_layout(LegacyTapeArrays& tape);

// Decodes the tape against the template's bars and symbols (the tape is checked before the profile),
// then requires a profile code below 3 and builds the command_tape_v5 request.
std::expected<execution::ExecutionRequest, std::string> build_request_from_command_tape(
    std::shared_ptr<const execution::ExecutionTemplate> execution_template, const LegacyTapeArrays& tape,
    std::uint8_t output_profile);

}  // namespace corvane::request
