#pragma once

// The command-tape request input: the 16-column tape decoded against a template into a request.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "domain/error.hpp"
#include "execution/request.hpp"
#include "execution/template.hpp"
#include "module/binding/binding.hpp"
#include "module/market/tape_arguments.hpp"

namespace corvane::py::request {

// Decodes the tape against the template's bars and symbols (the tape is checked before the profile),
// then requires a profile code below 3 and builds the command_tape_v5 request.
std::expected<execution::ExecutionRequest, domain::Error> build_request_from_command_tape(
    std::shared_ptr<const execution::ExecutionTemplate> execution_template, const market::TapeArguments& tape,
    std::uint8_t output_profile);

}  // namespace corvane::py::request
