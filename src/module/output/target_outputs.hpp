#pragma once

// The outputs of the two target routes, which have no ExecutionRunResult: their headers and byte
// counts, the typed outputs of direct-target runs, and the cold dictionaries of both routes.

#include <cstdint>

#include "execution/target/direct_run.hpp"
#include "execution/target/shared_run.hpp"
#include "module/binding/binding.hpp"
#include "module/output/records.hpp"

namespace corvane::py::output {

// Header labels of the two routes; each is written nowhere else.
inline constexpr const char* kCloseTargetExecutionModel = "close_target_v2_same_close";
inline constexpr const char* kDirectTargetRuntimeClass = "cpp_direct_runtime_v1";
inline constexpr const char* kDirectTargetAccountAuthority = "cpp_linear_close_targets_v2";
inline constexpr const char* kSharedPortfolioRuntimeClass = "cpp_shared_portfolio_runtime_v1";
inline constexpr const char* kSharedPortfolioAccountAuthority = "cpp_linear_shared_portfolio_close_targets_v2";
inline constexpr const char* kSharedPortfolioAuditKind = "shared_portfolio_target_v1";

inline constexpr const char* kCompactDirectTargetNeedsRejectedByBar =
    "compact direct target output requires rejected_by_bar";
inline constexpr const char* kCompactDirectTargetNeedsRejectCodeByBar =
    "compact direct target output requires reject_code_by_bar";

// 8 bytes per element of the profile's columns, the five decision-log columns and each present
// per-bar column; saturating.
std::uint64_t direct_target_output_bytes(const execution::DirectTargetRunResult& result);
// The same plus the ten per-symbol attribution columns.
std::uint64_t shared_portfolio_output_bytes(const execution::SharedPortfolioTargetRunResult& result);

NativeOutputHeader build_direct_target_header(const execution::DirectTargetRunResult& result,
                                              std::uint64_t output_bytes);
NativeOutputHeader build_shared_portfolio_header(const execution::SharedPortfolioTargetRunResult& result,
                                                 std::uint64_t output_bytes);

// The typed output of a direct-target run by its profile; every column is handed to NumPy without
// copying. Consumes the result; called with the interpreter lock held.
PyObject* direct_target_typed_output(execution::DirectTargetRunResult result);

// The direct_target_* keys of a kind-1 workload audit (the audit output's as_dict).
void direct_target_audit_dict(binding::DictBuilder& dict, const DirectTargetAuditDetail& detail);

// The cold dictionaries of `execute()`: columns become Python lists (the shared-portfolio per-symbol
// attribution becomes float64 arrays). Consume the result; called with the interpreter lock held.
PyObject* direct_target_result_dict(execution::DirectTargetRunResult result);
PyObject* shared_portfolio_result_to_dict(execution::SharedPortfolioTargetRunResult result);

}  // namespace corvane::py::output
