#pragma once

// NativeTargetExecutionRequestCore: the Python face of one immutable direct-target request, and what
// the shared-portfolio request class reuses of it: the constructor arguments, the target matrix
// check and the getters over the (inner) target request.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "execution/target/direct_request.hpp"
#include "module/binding/binding.hpp"
#include "module/request/target_inputs.hpp"

namespace corvane::py::request {

struct TargetRequestObject {
  std::shared_ptr<const execution::TargetRequest> request;
};

extern const binding::ClassDef kNativeTargetExecutionRequestCore;

// Wraps a built request into a new Python object.
PyObject* new_native_target_execution_request_core_object(std::shared_ptr<const execution::TargetRequest> request);

inline constexpr const char* kDirectTargetShapeMismatch =
    "native direct target values must match template (bars, symbols)";
inline constexpr const char* kTargetDimensionsOverflow = "target dimensions overflow";

// The arguments of both from_template class methods, in parameter order; the shared-portfolio route
// adds admission_policy after target_kind. Codes keep their defaults when omitted.
struct TargetArguments {
  std::shared_ptr<const execution::ExecutionTemplate> execution_template;
  binding::ArrayRef<double> targets;
  std::uint8_t target_kind;
  std::uint8_t admission_policy;
  std::uint8_t timing;
  std::uint8_t invalid_target_policy;
  OptionalArray<bool> tradable;
  OptionalArray<bool> stale;
  OptionalArray<double> qty_step;
  OptionalArray<double> min_qty;
  OptionalArray<double> min_notional;
  OptionalArray<double> equity_fraction;
  std::uint8_t output_profile;
};

// The declared parameters of both from_template class methods (admission_policy only for the
// shared-portfolio route).
binding::Param<TargetArguments> target_parameters(bool with_admission_policy);

// The targets' layout, checked right after their shape.
bool check_target_layout(TargetArguments& arguments);

// The template's window bars and symbols and their product.
struct TargetShape {
  std::uint64_t bars;
  std::uint64_t symbols;
  std::uint64_t cells;
};

// The targets must have the shape (window bars, symbols); `mismatch` is the route's message.
std::expected<TargetShape, domain::Error> check_target_shape(const TargetArguments& arguments, const char* mismatch);

// The four constraint vectors, in argument order, through the route's vector operation; nullopt with
// the Python error set when one is refused.
using SymbolVectorReader = std::optional<std::vector<double>> (*)(const char*, std::uint64_t, OptionalArray<double>&,
                                                                  double);
std::optional<std::array<std::vector<double>, 4>> read_constraints(TargetArguments& arguments, std::uint64_t symbols,
                                                                   SymbolVectorReader reader);

// Getters over a target request that both request classes show.
PyObject* target_request_version(const execution::TargetRequest& request);
PyObject* target_template_fingerprint(const execution::TargetRequest& request);
PyObject* target_kind_name(const execution::TargetRequest& request);
PyObject* target_output_profile(const execution::TargetRequest& request);
PyObject* target_bars(const execution::TargetRequest& request);
PyObject* target_symbols(const execution::TargetRequest& request);
PyObject* target_request_bytes(const execution::TargetRequest& request);
PyObject* target_no_order_arena(const execution::TargetRequest& request);

}  // namespace corvane::py::request
