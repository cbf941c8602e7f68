/*
 * Decodes a caller's 16-column command tape against the bar count and symbol count of a template's
 * window, checks the output profile code, and builds the request with the interpreter lock
 * released. A decode failure is converted with to_error; a profile failure is passed on as it is.
 */
#include "module/request/command_tape_request.hpp"

#include <utility>
#include <vector>

#include "execution/output_profile.hpp"
#include "module/market/command_tape.hpp"

namespace corvane::py::request {

std::expected<execution::ExecutionRequest, domain::Error> build_request_from_command_tape(
    std::shared_ptr<const execution::ExecutionTemplate> execution_template, const market::TapeArguments& tape,
    std::uint8_t output_profile) {
  // The scratch vectors are handed to full_tape_arrays and stay alive until the decode below has
  // read `arrays`.
  std::vector<std::int64_t> codes_scratch;
  std::vector<double> values_scratch;
  const market::FullTapeArrays arrays = market::full_tape_arrays(tape, codes_scratch, values_scratch);
  auto decoded = market::decode_full_command_tape(execution::window_bar_count(execution_template->window),
                                                  execution_template->window.market->n_symbols, arrays);
  if (!decoded) return std::unexpected(domain::to_error(decoded.error()));
  auto profile = execution::parse_output_profile(output_profile);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // The tape is copied out of the caller's arrays; fingerprinting it needs no Python object.
  return binding::without_gil([&] {
    return execution::build_execution_request(std::move(execution_template), *profile,
                                              execution::CommandTapeWorkload{std::move(*decoded)});
  });
}

}  // namespace corvane::py::request
