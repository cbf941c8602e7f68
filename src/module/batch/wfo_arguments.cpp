/*
 * Converts Python arrays and strings into the native walk-forward inputs. Each step that fails
 * raises its Python error and returns an empty optional before the next step runs. Folds are
 * checked for shape, then layout, then copied, and only then parsed. An audit selection copies its
 * ids before it parses the fingerprint, so a bad id layout is reported ahead of a bad fingerprint.
 */
#include "module/batch/wfo_arguments.hpp"

#include <string>

namespace corvane::py::batch {

using corvane::batch::parse_fingerprint_hex;
using corvane::batch::read_wfo_folds;
using corvane::batch::wfo_folds_shape_holds;
using corvane::batch::WfoFold;

std::optional<std::vector<WfoFold>> read_folds_argument(binding::ArrayRef<std::uint32_t>& folds,
                                                        std::string_view shape_message) {
  const auto rows = static_cast<std::uint64_t>(folds.dim(0));
  const auto columns = static_cast<std::uint64_t>(folds.dim(1));
  if (!wfo_folds_shape_holds(rows, columns)) {
    binding::raise(domain::value_error(std::string(shape_message)));
    return std::nullopt;
  }
  if (!binding::check_layout(folds)) return std::nullopt;
  // The values are copied out of the array first, so read_wfo_folds parses a plain vector and not
  // the array itself.
  std::vector<std::uint32_t> values;
  folds.copy_to(values);
  // The shape message is handed down as well, so read_wfo_folds receives the same text the shape
  // check used.
  auto read = read_wfo_folds(values, rows, columns, shape_message);
  if (!read) {
    binding::raise(read.error());
    return std::nullopt;
  }
  return std::move(*read);
}

std::optional<std::vector<std::uint64_t>> copy_candidate_ids(binding::ArrayRef<std::uint64_t>& candidate_ids) {
  if (!binding::check_layout(candidate_ids)) return std::nullopt;
  std::vector<std::uint64_t> ids;
  candidate_ids.copy_to(ids);
  return ids;
}

std::optional<AuditSelection> read_audit_selection(binding::ArrayRef<std::uint64_t>& selected,
                                                   std::string_view fingerprint) {
  auto ids = copy_candidate_ids(selected);
  if (!ids) return std::nullopt;
  auto parsed = parse_fingerprint_hex(fingerprint);
  if (!parsed) {
    binding::raise(parsed.error());
    return std::nullopt;
  }
  // The ids vector is moved into the selection, and the parsed fingerprint is copied in by value.
  return AuditSelection{std::move(*ids), *parsed};
}

}  // namespace corvane::py::batch
