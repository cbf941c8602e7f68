#include "request/target_request.hpp"

#include <limits>
#include <string>
#include <utility>

#include "execution/fingerprint.hpp"
#include "execution/output_profile.hpp"
#include "execution/target/direct_run.hpp"
#include "market/template.hpp"
#include "output/target_outputs.hpp"

namespace corvane::request {

namespace {

using binding::Borrow;
using binding::BoundaryError;
using binding::BoundaryErrorKind;
using binding::Call;
using execution::TargetRequest;

struct ConstraintArgument {
  const char* name;
  double fill;  // the value of every symbol when the argument is None
};

constexpr std::array<ConstraintArgument, 4> kConstraintArguments = {
    {{"qty_step", 0.0}, {"min_qty", 0.0}, {"min_notional", 0.0}, {"equity_fraction", 1.0}}};

constexpr std::uint8_t kTradableFill = 1;
constexpr std::uint8_t kStaleFill = 0;

PyObject* raise_value_error(const std::string& message) {
  return binding::raise(BoundaryErrorKind::ValueError, message.c_str());
}

PyObject* request_object_or_raise(std::expected<TargetRequest, std::string> built) {
  if (!built) return raise_value_error(built.error());
  return new_native_target_execution_request_core_object(std::make_shared<const TargetRequest>(std::move(*built)));
}

// Checks, in order: the target matrix against the template, the two masks, the four constraint
// vectors, then the three codes; the request builder checks the values.
PyObject* from_template(PyTypeObject*, Call& call) {
  TargetArguments arguments;
  if (!get_target_arguments(call, false, arguments)) return nullptr;
  auto shape = check_target_shape(arguments, kDirectTargetShapeMismatch);
  if (!shape) return binding::raise(shape.error());
  auto tradable =
      direct_target_mask("tradable", shape->bars, shape->symbols, shape->cells, arguments.tradable, kTradableFill);
  if (!tradable) return binding::raise(tradable.error());
  auto stale = direct_target_mask("stale", shape->bars, shape->symbols, shape->cells, arguments.stale, kStaleFill);
  if (!stale) return binding::raise(stale.error());
  auto constraints = read_constraints(arguments, shape->symbols, direct_target_symbol_vector);
  if (!constraints) return binding::raise(constraints.error());
  auto kind = execution::parse_direct_target_kind(arguments.target_kind);
  if (!kind) return raise_value_error(kind.error());
  auto policy = execution::parse_invalid_target_policy(arguments.invalid_target_policy);
  if (!policy) return raise_value_error(policy.error());
  auto profile = execution::parse_output_profile(arguments.output_profile);
  if (!profile) return raise_value_error(profile.error());
  std::vector<double> targets;
  arguments.targets.copy_to(targets);
  auto& [qty_step, min_qty, min_notional, equity_fraction] = *constraints;
  return request_object_or_raise(execution::new_direct_target_request(
      std::move(arguments.execution_template), std::move(targets), *kind, arguments.timing, *policy,
      std::move(*tradable), std::move(*stale), std::move(qty_step), std::move(min_qty), std::move(min_notional),
      std::move(equity_fraction), *profile));
}

PyObject* with_audit_detail_limit(const TargetRequestObject& self, Call& call) {
  std::uint64_t limit = 0;
  if (!call.get(0, limit)) return nullptr;
  return request_object_or_raise(execution::with_audit_detail_limit(*self.request, limit));
}

// One pass with the interpreter lock released; only the counted reference is held meanwhile.
template <PyObject* (*Build)(execution::DirectTargetRunResult)>
PyObject* run_and_build(const TargetRequestObject& self) {
  std::shared_ptr<const TargetRequest> request = self.request;
  auto result = binding::without_gil([&] {
    auto run = execution::run_direct_target(*request);
    request.reset();
    return run;
  });
  if (!result) return raise_value_error(result.error());
  return Build(std::move(*result));
}

template <PyObject* (*Getter)(const TargetRequest&)>
PyObject* direct_getter(const TargetRequestObject& self) {
  return Getter(*self.request);
}

PyObject* request_fingerprint(const TargetRequestObject& self) {
  return binding::to_python(execution::fingerprint_hex(self.request->fingerprint));
}
PyObject* request_timing(const TargetRequestObject& self) {
  return binding::to_python(static_cast<std::uint8_t>(self.request->timing));
}
PyObject* request_invalid_target_policy(const TargetRequestObject& self) {
  return binding::to_python(execution::invalid_target_policy_name(self.request->invalid_target_policy));
}

}  // namespace

bool get_target_arguments(Call& call, bool with_admission_policy, TargetArguments& out) {
  const std::size_t shift = with_admission_policy ? 1 : 0;
  if (!market::extract_template_argument(call, 0, out.execution_template) || !call.get(1, out.targets, 2) ||
      !call.get(2, out.target_kind) || (with_admission_policy && !call.get(3, out.admission_policy)) ||
      !call.get(3 + shift, out.timing) || !call.get(4 + shift, out.invalid_target_policy) ||
      !get_optional_array(call, 5 + shift, 2, out.tradable) || !get_optional_array(call, 6 + shift, 2, out.stale)) {
    return false;
  }
  for (std::size_t i = 0; i < out.constraints.size(); ++i) {
    if (!get_optional_array(call, 7 + shift + i, 1, out.constraints[i])) return false;
  }
  return call.get(11 + shift, out.output_profile);
}

std::expected<TargetShape, BoundaryError> check_target_shape(const TargetArguments& arguments, const char* mismatch) {
  const execution::ExecutionTemplate& value = *arguments.execution_template;
  const std::uint64_t bars = execution::window_bar_count(value.window);
  const std::uint64_t symbols = value.window.market->n_symbols;
  if (static_cast<std::uint64_t>(arguments.targets.dim(0)) != bars ||
      static_cast<std::uint64_t>(arguments.targets.dim(1)) != symbols) {
    return std::unexpected(BoundaryError{BoundaryErrorKind::ValueError, mismatch});
  }
  if (symbols != 0 && bars > std::numeric_limits<std::uint64_t>::max() / symbols) {
    return std::unexpected(BoundaryError{BoundaryErrorKind::ValueError, kTargetDimensionsOverflow});
  }
  return TargetShape{bars, symbols, bars * symbols};
}

std::expected<std::array<std::vector<double>, 4>, BoundaryError> read_constraints(const TargetArguments& arguments,
                                                                                  std::uint64_t symbols,
                                                                                  SymbolVectorReader reader) {
  std::array<std::vector<double>, 4> vectors;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    auto vector = reader(kConstraintArguments[i].name, symbols, arguments.constraints[i], kConstraintArguments[i].fill);
    if (!vector) return std::unexpected(std::move(vector.error()));
    vectors[i] = std::move(*vector);
  }
  return vectors;
}

PyObject* target_request_version(const TargetRequest&) {
  return binding::to_python(static_cast<std::uint64_t>(execution::kRequestVersion));
}
PyObject* target_template_fingerprint(const TargetRequest& request) {
  return binding::to_python(execution::fingerprint_hex(request.execution_template->fingerprint));
}
PyObject* target_kind_name(const TargetRequest& request) {
  return binding::to_python(execution::direct_target_kind_name(request.target_kind));
}
PyObject* target_output_profile(const TargetRequest& request) {
  return binding::to_python(execution::output_profile_name(request.output_profile));
}
PyObject* target_bars(const TargetRequest& request) {
  return binding::to_python(execution::window_bar_count(request.execution_template->window));
}
PyObject* target_symbols(const TargetRequest& request) {
  return binding::to_python(request.execution_template->window.market->n_symbols);
}
PyObject* target_request_bytes(const TargetRequest& request) {
  const std::uint64_t floats = request.targets.size() + request.qty_step.size() + request.min_qty.size() +
                               request.min_notional.size() + request.equity_fraction.size();
  return binding::to_python(static_cast<std::uint64_t>(request.tradable.size() + request.stale.size()) + 8 * floats);
}
PyObject* target_no_order_arena(const TargetRequest&) { return binding::to_python(true); }

PyObject* new_native_target_execution_request_core_object(std::shared_ptr<const TargetRequest> request) {
  return binding::new_object(kNativeTargetExecutionRequestCore, TargetRequestObject{std::move(request)});
}

const binding::ClassDef kNativeTargetExecutionRequestCore = binding::define_class<TargetRequestObject>(
    {.name = "NativeTargetExecutionRequestCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Immutable C++ direct per-bar target request. A bar-major target matrix over\n"
            "every bar and symbol of one execution template, with optional tradable and\n"
            "stale masks and per-symbol constraints, is resolved to quantised units, to\n"
            "deltas and to the account in one native pass under\n"
            "close_target_v2_same_close: no command tape and no order arena."},
    {binding::class_method<from_template>(
         "from_template($cls, template, targets, target_kind=0, timing=..., invalid_target_policy=0, "
         "tradable=None, stale=None, qty_step=None, min_qty=None, min_notional=None, equity_fraction=None, "
         "output_profile=0)\n--\n\n"
         "Build a direct target request on an existing native template. The target\n"
         "matrix, masks and constraints are copied once into immutable native storage."),
     binding::property<direct_getter<target_request_version>, Borrow::Shared>("request_version"),
     binding::property<request_fingerprint, Borrow::Shared>("fingerprint"),
     binding::property<direct_getter<target_template_fingerprint>, Borrow::Shared>("template_fingerprint"),
     binding::property<direct_getter<target_kind_name>, Borrow::Shared>("target_kind"),
     binding::property<request_timing, Borrow::Shared>("timing"),
     binding::property<request_invalid_target_policy, Borrow::Shared>("invalid_target_policy"),
     binding::property<direct_getter<target_output_profile>, Borrow::Shared>("output_profile"),
     binding::property<direct_getter<target_bars>, Borrow::Shared>("bars"),
     binding::property<direct_getter<target_symbols>, Borrow::Shared>("symbols"),
     binding::property<direct_getter<target_request_bytes>, Borrow::Shared>("request_bytes"),
     binding::property<direct_getter<target_no_order_arena>, Borrow::Shared>("native_target_no_order_arena"),
     binding::method<with_audit_detail_limit, Borrow::Shared>(
         "with_audit_detail_limit($self, detail_row_limit)\n--\n\n"
         "Return a new immutable audit request whose decision log keeps at most\n"
         "detail_row_limit rows. The limit is fingerprinted; score and compact\n"
         "requests refuse it."),
     binding::method<run_and_build<output::direct_target_typed_output>, Borrow::Shared>(
         "execute_typed($self)\n--\n\n"
         "Run the direct target pass natively and return a score, compact or audit\n"
         "object according to the request profile; columns reach NumPy uncopied."),
     binding::method<run_and_build<output::direct_target_result_dict>, Borrow::Shared>(
         "execute($self)\n--\n\n"
         "Explicit cold-path dictionary adaptation after the authoritative direct\n"
         "target pass. The adapter never reconstructs fills or reruns execution.")});

}  // namespace corvane::request
