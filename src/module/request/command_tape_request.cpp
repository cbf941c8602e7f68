#include "request/command_tape_request.hpp"

#include <utility>
#include <vector>

#include "execution/output_profile.hpp"
#include "market/command_tape.hpp"

namespace corvane::request {

namespace {

template <class T>
std::size_t extent(const binding::ArrayRef<T>& array, int axis) {
  return static_cast<std::size_t>(array.dim(axis));
}

}  // namespace

bool check_tape_layout(LegacyTapeArrays& tape) {
  return binding::check_layout(tape.command_ptr, tape.command_codes, tape.command_values, tape.command_expiry);
}

std::expected<execution::ExecutionRequest, std::string> build_request_from_command_tape(
    std::shared_ptr<const execution::ExecutionTemplate> execution_template, const LegacyTapeArrays& tape,
    std::uint8_t output_profile) {
  std::vector<std::int64_t> codes_scratch;
  std::vector<double> values_scratch;
  const market::FullTapeArrays arrays{
      .command_ptr = tape.command_ptr.span(),
      .command_codes = tape.command_codes.row_major_span(codes_scratch),
      .codes_ndim = tape.command_codes.ndim(),
      .codes_rows = extent(tape.command_codes, 0),
      .codes_columns = extent(tape.command_codes, 1),
      .command_values = tape.command_values.row_major_span(values_scratch),
      .values_ndim = tape.command_values.ndim(),
      .values_rows = extent(tape.command_values, 0),
      .values_columns = extent(tape.command_values, 1),
      .command_expiry = tape.command_expiry.span(),
  };
  auto decoded = market::decode_full_command_tape(execution::window_bar_count(execution_template->window),
                                                  execution_template->window.market->n_symbols, arrays);
  if (!decoded) return std::unexpected(domain::domain_error_text(decoded.error()));
  auto profile = execution::parse_output_profile(output_profile);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return execution::build_execution_request(std::move(execution_template), *profile,
                                            execution::CommandTapeWorkload{std::move(*decoded)});
}

}  // namespace corvane::request
