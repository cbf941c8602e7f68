/*
 * Exposes one shared-portfolio target request to Python as an immutable object. from_template
 * checks the NumPy arguments against the execution template, copies them into owned vectors and
 * hands them to execution::new_shared_portfolio_request. The built request is stored behind a
 * shared_ptr to const, so with_audit_detail_limit and execute share it instead of copying its
 * arrays. Most properties are the direct route's TargetRequest getters applied to the request's
 * inner `target`; fingerprint and admission_policy read the outer request. execute runs the pass
 * with the interpreter lock released and converts the result to a dictionary once the lock is held
 * again.
 */
#include "module/request/shared_portfolio_request.hpp"

#include <string>
#include <utility>

#include "domain/fingerprint.hpp"
#include "execution/output_profile.hpp"
#include "module/output/target_outputs.hpp"
#include "module/request/target_request.hpp"

namespace corvane::py::request {

namespace {

using binding::Borrow;
using execution::SharedPortfolioTargetRequest;
using execution::TargetRequest;

// Passed to check_target_shape so a wrong targets shape names this route in its ValueError.
inline constexpr const char* kSharedTargetShapeMismatch =
    "native shared portfolio targets must match template (bars, symbols)";

// Fill used when the tradable mask is omitted: every (bar, symbol) cell is tradable.
constexpr std::uint8_t kTradableFill = 1;
// Fill used when the stale mask is omitted: no cell is stale.
constexpr std::uint8_t kStaleFill = 0;

// A builder error becomes the pending Python exception through binding::raise. A success is moved
// into a shared_ptr<const>, so every later Python object made from it shares one immutable
// request.
PyObject* request_object_or_raise(std::expected<SharedPortfolioTargetRequest, domain::Error> built) {
  if (!built) return binding::raise(built.error());
  return new_native_shared_portfolio_target_request_core_object(
      std::make_shared<const SharedPortfolioTargetRequest>(std::move(*built)));
}

// Checks, in order: the target matrix against the template (then its layout), the four codes, the two
// masks, the four constraint vectors (each array's shape or length before its layout); the request
// builder checks the values.
PyObject* from_template(PyTypeObject*, TargetArguments& arguments) {
  // For a template of 100 bars and 3 symbols, targets must have shape (100, 3), and the shape
  // carries cells = 300 for the masks.
  auto shape = check_target_shape(arguments, kSharedTargetShapeMismatch);
  if (!shape) return binding::raise(shape.error());
  // check_target_layout sets the Python error itself, so a bare nullptr is returned here with no
  // binding::raise.
  if (!check_target_layout(arguments)) return nullptr;
  // Each parser returns its failure as a domain error value, so it must go through binding::raise.
  // The mask and vector readers below set the error themselves and just return nullptr.
  auto kind = execution::parse_direct_target_kind(arguments.target_kind);
  if (!kind) return binding::raise(kind.error());
  auto policy = execution::parse_invalid_target_policy(arguments.invalid_target_policy);
  if (!policy) return binding::raise(policy.error());
  // Only this route parses an admission policy; target_parameters(true) is what adds the argument.
  auto admission = execution::parse_admission_policy(arguments.admission_policy);
  if (!admission) return binding::raise(admission.error());
  auto profile = execution::parse_output_profile(arguments.output_profile);
  if (!profile) return binding::raise(profile.error());
  // An omitted mask becomes 300 bytes of fill for the 100 x 3 example. A given mask is refused
  // unless its shape is (bars, symbols).
  auto tradable =
      shared_portfolio_mask("tradable", shape->bars, shape->symbols, shape->cells, arguments.tradable, kTradableFill);
  if (!tradable) return nullptr;
  auto stale = shared_portfolio_mask("stale", shape->bars, shape->symbols, shape->cells, arguments.stale, kStaleFill);
  if (!stale) return nullptr;
  // The four vectors come back in kConstraintArguments order, and the structured binding below
  // depends on that order.
  auto constraints = read_constraints(arguments, shape->symbols, shared_portfolio_symbol_vector);
  if (!constraints) return nullptr;
  // Targets are copied only after every check has passed, so a refused call copies no target data.
  std::vector<double> targets;
  arguments.targets.copy_to(targets);
  auto& [qty_step, min_qty, min_notional, equity_fraction] = *constraints;
  // The template and every vector are moved into the builder, which validates the values. Its
  // error, if any, surfaces through request_object_or_raise.
  return request_object_or_raise(execution::new_shared_portfolio_request(
      std::move(arguments.execution_template), std::move(targets), *kind, arguments.timing, *policy,
      std::move(*tradable), std::move(*stale), std::move(qty_step), std::move(min_qty), std::move(min_notional),
      std::move(equity_fraction), *admission, *profile));
}

struct DetailLimitArgs {
  std::uint64_t detail_row_limit;
};

// self is left unchanged. The limited request is built from it and returned as a separate Python
// object.
PyObject* with_audit_detail_limit(const SharedPortfolioRequestObject& self, DetailLimitArgs& args) {
  return request_object_or_raise(
      execution::shared_portfolio_with_audit_detail_limit(*self.request, args.detail_row_limit));
}

// One pass with the interpreter lock released; only the counted reference is held meanwhile.
PyObject* execute(const SharedPortfolioRequestObject& self) {
  std::shared_ptr<const SharedPortfolioTargetRequest> request = self.request;
  auto result = binding::without_gil([&] {
    auto run = execution::run_shared_portfolio_target(*request);
    // Dropping the copy inside the lambda means that if it is the last owner, the request is
    // destroyed before the interpreter lock is taken back.
    request.reset();
    return run;
  });
  if (!result) return binding::raise(result.error());
  // The dictionary is built only after the lock is held again, because it creates Python objects.
  return output::shared_portfolio_result_to_dict(std::move(*result));
}

// Applies a getter written for the direct route's TargetRequest to the shared request's `target`
// member. bars, symbols, target_kind and the other shared properties therefore reuse one
// implementation.
template <PyObject* (*Getter)(const TargetRequest&)>
PyObject* inner_getter(const SharedPortfolioRequestObject& self) {
  return Getter(*self.request->target);
}

// The outer request's own fingerprint. It is distinct from template_fingerprint, which
// inner_getter reads from the inner request's template.
PyObject* request_fingerprint(const SharedPortfolioRequestObject& self) {
  return binding::to_python(domain::fingerprint_hex(self.request->fingerprint));
}
PyObject* request_admission_policy(const SharedPortfolioRequestObject& self) {
  return binding::to_python(execution::admission_policy_name(self.request->admission_policy));
}

}  // namespace

// Takes shared ownership, so several Python objects can hold the same native request.
PyObject* new_native_shared_portfolio_target_request_core_object(
    std::shared_ptr<const SharedPortfolioTargetRequest> request) {
  return binding::new_object(kNativeSharedPortfolioTargetRequestCore, SharedPortfolioRequestObject{std::move(request)});
}

// Unlike the direct class, this one exposes no timing or invalid_target_policy property and no
// execute_typed method; its only run method returns a dictionary.
const binding::ClassDef kNativeSharedPortfolioTargetRequestCore = binding::define_class<SharedPortfolioRequestObject>(
    {.name = "NativeSharedPortfolioTargetRequestCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Immutable C++ shared-portfolio target request. The caller plans the\n"
            "bar-major targets; admission under the request's policy, fills, costs,\n"
            "funding, margin, liquidation and per-symbol attribution run together on\n"
            "one shared linear account in a single native pass."},
    {binding::class_method<from_template>(
         "from_template", {target_parameters(true)},
         "Build a shared-portfolio target request on an existing native template. The\n"
         "target matrix, masks and constraints are copied once into immutable native\n"
         "storage."),
     binding::property<inner_getter<target_request_version>, Borrow::Shared>("request_version"),
     binding::property<request_fingerprint, Borrow::Shared>("fingerprint"),
     binding::property<inner_getter<target_template_fingerprint>, Borrow::Shared>("template_fingerprint"),
     binding::property<inner_getter<target_kind_name>, Borrow::Shared>("target_kind"),
     binding::property<request_admission_policy, Borrow::Shared>("admission_policy"),
     binding::property<inner_getter<target_output_profile>, Borrow::Shared>("output_profile"),
     binding::property<inner_getter<target_bars>, Borrow::Shared>("bars"),
     binding::property<inner_getter<target_symbols>, Borrow::Shared>("symbols"),
     binding::property<inner_getter<target_request_bytes>, Borrow::Shared>("request_bytes"),
     binding::property<inner_getter<target_no_order_arena>, Borrow::Shared>("native_target_no_order_arena"),
     binding::method<with_audit_detail_limit, Borrow::Shared>(
         "with_audit_detail_limit", {binding::arg<&DetailLimitArgs::detail_row_limit>("detail_row_limit")},
         "Return a new immutable audit request whose decision log keeps at most\n"
         "detail_row_limit rows; both fingerprints are recomputed. Score and compact\n"
         "requests refuse it."),
     binding::method<execute, Borrow::Shared>(
         "execute",
         "Run one detached C++ pass over the shared account. The dictionary is a\n"
         "cold-path structure-of-arrays adapter that never replays target execution\n"
         "in Python.")});

}  // namespace corvane::py::request
