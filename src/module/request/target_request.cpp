/*
 * Exposes the direct per-bar target request to Python and provides the argument handling that the
 * shared-portfolio binding reuses. target_parameters declares the constructor arguments, and
 * check_target_shape and check_target_layout validate the target matrix. read_constraints loops
 * over a table of member pointers to read the four per-symbol vectors. from_template chains these
 * with the mask readers and code parsers, then calls execution::new_direct_target_request and
 * keeps the result behind a shared_ptr to const. Both execute methods copy that pointer, run
 * execution::run_direct_target with the lock released, and differ only in the output builder. The
 * free TargetRequest getters are shared with the shared-portfolio class.
 */
#include "module/request/target_request.hpp"

#include <limits>
#include <string>
#include <utility>

#include "domain/fingerprint.hpp"
#include "execution/output_profile.hpp"
#include "execution/target/direct_run.hpp"
#include "module/market/template_class.hpp"
#include "module/output/target_outputs.hpp"

namespace corvane::py::request {

namespace {

using binding::Borrow;
using domain::Error;
using execution::TargetRequest;

// A member pointer into TargetArguments, so read_constraints can read all four optional arrays in
// one loop.
struct ConstraintArgument {
  const char* name;
  OptionalArray<double> TargetArguments::* argument;
  double fill;  // the value of every symbol when the argument is None
};

// The array index is the position in read_constraints' result. qty_step, min_qty and min_notional
// default to 0.0 per symbol and equity_fraction to 1.0; both from_template functions destructure
// in this order.
constexpr std::array<ConstraintArgument, 4> kConstraintArguments = {{
    {"qty_step", &TargetArguments::qty_step, 0.0},
    {"min_qty", &TargetArguments::min_qty, 0.0},
    {"min_notional", &TargetArguments::min_notional, 0.0},
    {"equity_fraction", &TargetArguments::equity_fraction, 1.0},
}};

// The timing code of the one timing a target request supports (resolved and traded at the bar's close).
constexpr std::uint8_t kSameCloseTiming =
    static_cast<std::uint8_t>(execution::TargetTiming::close_target_v2_same_close);

struct DetailLimitArgs {
  std::uint64_t detail_row_limit;
};

// Defaults for absent masks: every cell tradable, no cell stale.
constexpr std::uint8_t kTradableFill = 1;
constexpr std::uint8_t kStaleFill = 0;

// Same shape as the shared route's helper, but wraps a plain TargetRequest in the direct class.
PyObject* request_object_or_raise(std::expected<TargetRequest, domain::Error> built) {
  if (!built) return binding::raise(built.error());
  return new_native_target_execution_request_core_object(std::make_shared<const TargetRequest>(std::move(*built)));
}

// Checks, in order: the target matrix against the template (then its layout), the two masks, the four
// constraint vectors (each array's shape or length before its layout), then the three codes; the
// request builder checks the values.
PyObject* from_template(PyTypeObject*, TargetArguments& arguments) {
  // For 100 bars and 3 symbols, targets must be (100, 3). Masks then need (100, 3), and each
  // constraint vector needs 3 elements.
  auto shape = check_target_shape(arguments, kDirectTargetShapeMismatch);
  if (!shape) return binding::raise(shape.error());
  if (!check_target_layout(arguments)) return nullptr;
  auto tradable =
      direct_target_mask("tradable", shape->bars, shape->symbols, shape->cells, arguments.tradable, kTradableFill);
  if (!tradable) return nullptr;
  auto stale = direct_target_mask("stale", shape->bars, shape->symbols, shape->cells, arguments.stale, kStaleFill);
  if (!stale) return nullptr;
  auto constraints = read_constraints(arguments, shape->symbols, direct_target_symbol_vector);
  if (!constraints) return nullptr;
  // The codes are parsed after every array check here, so when both an array and a code are bad,
  // the array error is the one raised.
  auto kind = execution::parse_direct_target_kind(arguments.target_kind);
  if (!kind) return binding::raise(kind.error());
  auto policy = execution::parse_invalid_target_policy(arguments.invalid_target_policy);
  if (!policy) return binding::raise(policy.error());
  auto profile = execution::parse_output_profile(arguments.output_profile);
  if (!profile) return binding::raise(profile.error());
  std::vector<double> targets;
  arguments.targets.copy_to(targets);
  auto& [qty_step, min_qty, min_notional, equity_fraction] = *constraints;
  // No admission policy is passed: target_parameters(false) leaves that argument out for this
  // route.
  return request_object_or_raise(execution::new_direct_target_request(
      std::move(arguments.execution_template), std::move(targets), *kind, arguments.timing, *policy,
      std::move(*tradable), std::move(*stale), std::move(qty_step), std::move(min_qty), std::move(min_notional),
      std::move(equity_fraction), *profile));
}

// The limit goes into a new request, whose fingerprint the class doc says includes it.
PyObject* with_audit_detail_limit(const TargetRequestObject& self, DetailLimitArgs& args) {
  return request_object_or_raise(execution::with_audit_detail_limit(*self.request, args.detail_row_limit));
}

// One pass with the interpreter lock released; only the counted reference is held meanwhile.
template <PyObject* (*Build)(execution::DirectTargetRunResult)>
PyObject* run_and_build(const TargetRequestObject& self) {
  std::shared_ptr<const TargetRequest> request = self.request;
  auto result = binding::without_gil([&] {
    auto run = execution::run_direct_target(*request);
    // Releasing the copy before the lock returns means a last-owner destruction also happens
    // without the lock.
    request.reset();
    return run;
  });
  if (!result) return binding::raise(result.error());
  // Conversion runs with the lock held, since it creates Python objects.
  return Build(std::move(*result));
}

template <PyObject* (*Getter)(const TargetRequest&)>
PyObject* direct_getter(const TargetRequestObject& self) {
  return Getter(*self.request);
}

PyObject* request_fingerprint(const TargetRequestObject& self) {
  return binding::to_python(domain::fingerprint_hex(self.request->fingerprint));
}
PyObject* request_timing(const TargetRequestObject& self) {
  // Timing is exposed as its raw integer code, not as a name.
  return binding::to_python(static_cast<std::uint8_t>(self.request->timing));
}
PyObject* request_invalid_target_policy(const TargetRequestObject& self) {
  return binding::to_python(execution::invalid_target_policy_name(self.request->invalid_target_policy));
}

}  // namespace

// One argument list serves both routes. When with_admission_policy is false, admission is an empty
// group, so no admission_policy argument is declared. timing defaults to kSameCloseTiming through
// binding::elided. The masks and constraint vectors default to None, which the readers in
// target_inputs turn into fills.
binding::Param<TargetArguments> target_parameters(bool with_admission_policy) {
  using binding::arg;
  using binding::array_arg;
  using binding::none;
  using A = TargetArguments;
  binding::Param<A> admission = binding::group<A>({});
  if (with_admission_policy) admission = arg<&A::admission_policy>("admission_policy", 0);
  return binding::group<A>({
      market::template_arg<&A::execution_template>(),
      array_arg<&A::targets>("targets", 2),
      arg<&A::target_kind>("target_kind", 0),
      admission,
      arg<&A::timing>("timing", binding::elided(kSameCloseTiming)),
      arg<&A::invalid_target_policy>("invalid_target_policy", 0),
      array_arg<&A::tradable>("tradable", 2, none),
      array_arg<&A::stale>("stale", 2, none),
      array_arg<&A::qty_step>("qty_step", 1, none),
      array_arg<&A::min_qty>("min_qty", 1, none),
      array_arg<&A::min_notional>("min_notional", 1, none),
      array_arg<&A::equity_fraction>("equity_fraction", 1, none),
      arg<&A::output_profile>("output_profile", 0),
  });
}

// Covers only the targets array. Masks and vectors are checked by their readers after their
// shapes.
bool check_target_layout(TargetArguments& arguments) { return binding::check_layout(arguments.targets); }

// Takes the route's mismatch message so each binding reports its own prefix.
std::expected<TargetShape, domain::Error> check_target_shape(const TargetArguments& arguments, const char* mismatch) {
  const execution::ExecutionTemplate& value = *arguments.execution_template;
  const std::uint64_t bars = execution::window_bar_count(value.window);
  const std::uint64_t symbols = value.window.market->n_symbols;
  // Dimensions are compared before the overflow test, so the product below is bars * symbols of
  // the actual array.
  if (static_cast<std::uint64_t>(arguments.targets.dim(0)) != bars ||
      static_cast<std::uint64_t>(arguments.targets.dim(1)) != symbols) {
    return std::unexpected(domain::value_error(mismatch));
  }
  // Refuses when bars * symbols would not fit in 64 bits. With zero symbols the division is
  // skipped and the cell count is 0.
  if (symbols != 0 && bars > std::numeric_limits<std::uint64_t>::max() / symbols) {
    return std::unexpected(domain::value_error(kTargetDimensionsOverflow));
  }
  // For 100 bars and 3 symbols this gives {100, 3, 300}.
  return TargetShape{bars, symbols, bars * symbols};
}

// The reader supplies the route-specific messages. Reading stops at the first refusal, whose
// Python error is left set.
std::optional<std::array<std::vector<double>, 4>> read_constraints(TargetArguments& arguments, std::uint64_t symbols,
                                                                   SymbolVectorReader reader) {
  std::array<std::vector<double>, 4> vectors;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const ConstraintArgument& constraint = kConstraintArguments[i];
    // arguments.*constraint.argument picks the TargetArguments member named by the table row, e.g.
    // &TargetArguments::min_qty.
    auto vector = reader(constraint.name, symbols, arguments.*constraint.argument, constraint.fill);
    if (!vector) return std::nullopt;
    vectors[i] = std::move(*vector);
  }
  return vectors;
}

PyObject* target_request_version(const TargetRequest&) {
  // Reports the library's request version constant, not a value stored in the request.
  return binding::to_python(static_cast<std::uint64_t>(execution::kRequestVersion));
}
PyObject* target_template_fingerprint(const TargetRequest& request) {
  return binding::to_python(domain::fingerprint_hex(request.execution_template->fingerprint));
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
// Masks count one byte per cell and doubles eight bytes each. For 100 x 3, there are 300 + 4 * 3 =
// 312 doubles, giving 2496 bytes, plus 600 mask bytes, for 3096 in all.
PyObject* target_request_bytes(const TargetRequest& request) {
  const std::uint64_t floats = request.targets.size() + request.qty_step.size() + request.min_qty.size() +
                               request.min_notional.size() + request.equity_fraction.size();
  return binding::to_python(static_cast<std::uint64_t>(request.tradable.size() + request.stale.size()) + 8 * floats);
}
// Constant true for every request.
PyObject* target_no_order_arena(const TargetRequest&) { return binding::to_python(true); }

PyObject* new_native_target_execution_request_core_object(std::shared_ptr<const TargetRequest> request) {
  return binding::new_object(kNativeTargetExecutionRequestCore, TargetRequestObject{std::move(request)});
}

// Both run methods perform the full direct pass. execute_typed builds an object chosen by the
// output profile, while execute builds the dictionary.
const binding::ClassDef kNativeTargetExecutionRequestCore = binding::define_class<TargetRequestObject>(
    {.name = "NativeTargetExecutionRequestCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Immutable C++ direct per-bar target request. A bar-major target matrix over\n"
            "every bar and symbol of one execution template, with optional tradable and\n"
            "stale masks and per-symbol constraints, is resolved to quantised units, to\n"
            "deltas and to the account in one native pass under\n"
            "close_target_v2_same_close: no command tape and no order arena."},
    {binding::class_method<from_template>(
         "from_template", {target_parameters(false)},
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
         "with_audit_detail_limit", {binding::arg<&DetailLimitArgs::detail_row_limit>("detail_row_limit")},
         "Return a new immutable audit request whose decision log keeps at most\n"
         "detail_row_limit rows. The limit is fingerprinted; score and compact\n"
         "requests refuse it."),
     binding::method<run_and_build<output::direct_target_typed_output>, Borrow::Shared>(
         "execute_typed",
         "Run the direct target pass natively and return a score, compact or audit\n"
         "object according to the request profile; columns reach NumPy uncopied."),
     binding::method<run_and_build<output::direct_target_result_dict>, Borrow::Shared>(
         "execute",
         "Explicit cold-path dictionary adaptation after the authoritative direct\n"
         "target pass. The adapter never reconstructs fills or reruns execution.")});

}  // namespace corvane::py::request
