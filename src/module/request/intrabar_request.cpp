/*
 * Exposes one immutable single-symbol intrabar bracket request to Python as
 * NativeIntrabarRequestCore. from_prepared parses forty arguments into grouped structs, checks and
 * copies the caller's arrays, and validates intent, account, fill policy, session and output
 * profile in that order before building the request without the GIL. execute runs the whole
 * bracket once without the GIL, turns both fingerprints into hex, and fills one dictionary from
 * fixed field tables in a set key order. The getters and execute only read the shared request, so
 * an object may be run many times.
 */
#include "module/request/intrabar_request.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/fingerprint.hpp"
#include "engine/market_tape.hpp"
#include "execution/intrabar/result.hpp"
#include "execution/intrabar/run.hpp"
#include "execution/output_profile.hpp"
#include "execution/projections.hpp"
#include "module/binding/record.hpp"
#include "module/market/prepared_market.hpp"
#include "module/output/fragments.hpp"
#include "module/output/records.hpp"

namespace corvane::py::request {

namespace {

using binding::Borrow;
using execution::intrabar::IntrabarFillRow;
using execution::intrabar::IntrabarRequest;
using execution::intrabar::IntrabarRunResult;

// Raised by session_config_of when one or two of the three session tapes are given; giving all
// three or none is accepted.
inline constexpr const char* kSessionTapesTogether =
    "session_id, entry_allowed_at_open, and force_flat_at_open must be supplied together";
// Identity strings copied unchanged into every execute result under the native_execution_* keys,
// through the kWorkload, kRuntime and kAuthority aliases below.
inline constexpr const char* kWorkloadName = "intrabar_bracket_v1";
inline constexpr const char* kRuntimeClass = "whole_run_native";
inline constexpr const char* kAccountAuthority = "linear_account_v1";

// The seven intent arrays, borrowed read-only for the call.
struct IntentArrays {
  // from_prepared passes all seven arrays to one check_layout call and returns nullptr if it
  // fails, so none is copied until every one passes.
  binding::ArrayRef<std::int8_t> entry_side;
  binding::ArrayRef<double> entry_size;
  binding::ArrayRef<double> stop_value;
  binding::ArrayRef<double> take_profit_value;
  binding::ArrayRef<double> trailing_value;
  // The two exit arrays reach the intent as 0/1 bytes through flags_of, not as bool arrays.
  binding::ArrayRef<bool> exit_long;
  binding::ArrayRef<bool> exit_short;
};

// The account floats in signature order (initial_capital .. slippage_rate, then fixed_notional ..
// tick_size); the sizing mode sits between the two groups.
// The account arguments land straight in the core record; the factory checks it.
using AccountArguments = execution::intrabar::IntrabarAccountConfig;

// The codes stay raw bytes here; new_intrabar_fill_policy checks the first four and
// parse_intrabar_output_profile checks output_profile, each refusal raised in from_prepared.
struct PolicyArguments {
  std::uint8_t bar_timestamp_semantics;
  std::uint8_t same_bar_policy;
  std::uint8_t take_profit_gap_policy;
  bool close_on_last_bar;
  std::uint8_t output_profile;
  std::uint64_t audit_detail_limit;
};

// The optional session tapes (None or omitted: absent) and the session rules.
struct SessionArguments {
  // Each tape defaults to None, which leaves it empty; session_config_of counts the engaged ones
  // to decide between no sessions, a refusal and a built config.
  std::optional<binding::ArrayRef<std::int64_t>> session_id;
  std::optional<binding::ArrayRef<bool>> entry_allowed_at_open;
  std::optional<binding::ArrayRef<bool>> force_flat_at_open;
  std::uint8_t entry_position_policy;
  std::uint8_t counter_basis;
  std::uint8_t protective_reentry_policy;
  // Defaults to kUnlimitedEntries (-1); both caps go to new_intrabar_session_config only when all
  // three tapes are present.
  std::int64_t max_long_entries_per_session;
  std::int64_t max_short_entries_per_session;
  bool cancel_pending_on_session_change;
  bool suppress_entry_on_force_flat_bar;
};

// The forty arguments of from_prepared.
struct FromPreparedArgs {
  // from_prepared takes the tape's shared pointer from this argument, so the prepared market is
  // referenced, not copied.
  market::PreparedArgument prepared;
  IntentArrays intent;
  // Passed to new_intrabar_intent with the seven intent arrays, which checks it.
  std::uint8_t level_mode;
  AccountArguments account;
  PolicyArguments policy;
  SessionArguments session;
};

// No per-session entry cap.
constexpr std::int64_t kUnlimitedEntries = -1;
// Default output_profile code, parsed by parse_intrabar_output_profile like any caller-given
// value.
constexpr std::uint8_t kCompactProfileCode = 1;
// Default for each of entry_position_policy, counter_basis and protective_reentry_policy.
constexpr std::uint8_t kDefaultSessionRule = 1;

// Builds the argument table: each entry names a Python argument and the nested member it fills.
// The first 28 entries (prepared, seven intent arrays, level_mode, fifteen account values, four
// policy values) carry no default; the last 12 do, so defaulted arguments all come after required
// ones.
binding::Param<FromPreparedArgs> from_prepared_params() {
  using binding::arg;
  using binding::array_arg;
  using binding::none;
  using A = FromPreparedArgs;
  using I = IntentArrays;
  using C = AccountArguments;
  using P = PolicyArguments;
  using S = SessionArguments;
  // group ties every entry to one FromPreparedArgs, so a parsed call yields the whole struct that
  // from_prepared then reads.
  return binding::group<A>({
      market::prepared_arg<&A::prepared>(),
      array_arg<&A::intent, &I::entry_side>("entry_side", 1),
      array_arg<&A::intent, &I::entry_size>("entry_size", 1),
      array_arg<&A::intent, &I::stop_value>("stop_value", 1),
      array_arg<&A::intent, &I::take_profit_value>("take_profit_value", 1),
      array_arg<&A::intent, &I::trailing_value>("trailing_value", 1),
      array_arg<&A::intent, &I::exit_long>("exit_long", 1),
      array_arg<&A::intent, &I::exit_short>("exit_short", 1),
      arg<&A::level_mode>("level_mode"),
      arg<&A::account, &C::initial_capital>("initial_capital"),
      arg<&A::account, &C::leverage>("leverage"),
      arg<&A::account, &C::maintenance_ratio>("maintenance_ratio"),
      arg<&A::account, &C::margin_buffer>("margin_buffer"),
      arg<&A::account, &C::contract_size>("contract_size"),
      arg<&A::account, &C::fee_rate>("fee_rate"),
      arg<&A::account, &C::slippage_rate>("slippage_rate"),
      arg<&A::account, &C::sizing_mode>("sizing_mode"),
      arg<&A::account, &C::fixed_notional>("fixed_notional"),
      arg<&A::account, &C::equity_fraction>("equity_fraction"),
      arg<&A::account, &C::risk_fraction>("risk_fraction"),
      arg<&A::account, &C::qty_step>("qty_step"),
      arg<&A::account, &C::min_qty>("min_qty"),
      arg<&A::account, &C::min_notional>("min_notional"),
      arg<&A::account, &C::tick_size>("tick_size"),
      arg<&A::policy, &P::bar_timestamp_semantics>("bar_timestamp_semantics"),
      arg<&A::policy, &P::same_bar_policy>("same_bar_policy"),
      arg<&A::policy, &P::take_profit_gap_policy>("take_profit_gap_policy"),
      arg<&A::policy, &P::close_on_last_bar>("close_on_last_bar"),
      arg<&A::policy, &P::output_profile>("output_profile", kCompactProfileCode),
      arg<&A::policy, &P::audit_detail_limit>("audit_detail_limit", execution::kDefaultAuditDetailLimit),
      array_arg<&A::session, &S::session_id>("session_id", 1, none),
      array_arg<&A::session, &S::entry_allowed_at_open>("entry_allowed_at_open", 1, none),
      array_arg<&A::session, &S::force_flat_at_open>("force_flat_at_open", 1, none),
      arg<&A::session, &S::entry_position_policy>("entry_position_policy", kDefaultSessionRule),
      arg<&A::session, &S::counter_basis>("counter_basis", kDefaultSessionRule),
      arg<&A::session, &S::protective_reentry_policy>("protective_reentry_policy", kDefaultSessionRule),
      arg<&A::session, &S::max_long_entries_per_session>("max_long_entries_per_session",
                                                         binding::elided(kUnlimitedEntries)),
      arg<&A::session, &S::max_short_entries_per_session>("max_short_entries_per_session",
                                                          binding::elided(kUnlimitedEntries)),
      arg<&A::session, &S::cancel_pending_on_session_change>("cancel_pending_on_session_change", true),
      arg<&A::session, &S::suppress_entry_on_force_flat_bar>("suppress_entry_on_force_flat_bar", true),
  });
}

// Booleans become flag bytes 0 or 1.
std::vector<std::uint8_t> flags_of(const binding::ArrayRef<bool>& array) {
  // Example: [true, false, true] gives {1, 0, 1}; an empty array gives an empty vector.
  const std::span<const bool> values = array.span();
  std::vector<std::uint8_t> flags(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) flags[i] = values[i] ? 1 : 0;
  return flags;
}

// The session configuration: none without tapes, the refusal for a partial set, else the built one
// (the tapes' layouts checked as they are copied). nullopt with the Python error set when refused.
std::optional<std::optional<execution::intrabar::IntrabarSessionConfig>> session_config_of(SessionArguments& in) {
  // The outer optional reports failure (nullopt, error already raised); the inner one reports
  // whether sessions are on. Example: only session_id given makes given 1, which raises
  // kSessionTapesTogether.
  const int given = static_cast<int>(in.session_id.has_value()) +
                    static_cast<int>(in.entry_allowed_at_open.has_value()) +
                    static_cast<int>(in.force_flat_at_open.has_value());
  // No tapes: the outer optional is engaged and the inner one empty, so from_prepared goes on and
  // builds a request without sessions.
  if (given == 0) return std::optional<execution::intrabar::IntrabarSessionConfig>();
  if (given != 3) {
    binding::raise(domain::value_error(kSessionTapesTogether));
    return std::nullopt;
  }
  // The three tapes are checked together only once all are known present; a failure returns
  // nullopt, which from_prepared passes on as nullptr.
  if (!binding::check_layout(in.session_id, in.entry_allowed_at_open, in.force_flat_at_open)) return std::nullopt;
  // session_id is copied as int64 values and the two flag tapes turned into bytes; the rule codes
  // and entry caps are checked by this factory.
  auto built = execution::intrabar::new_intrabar_session_config(
      binding::copy_values(*in.session_id), flags_of(*in.entry_allowed_at_open), flags_of(*in.force_flat_at_open),
      in.entry_position_policy, in.counter_basis, in.protective_reentry_policy, in.max_long_entries_per_session,
      in.max_short_entries_per_session, in.cancel_pending_on_session_change, in.suppress_entry_on_force_flat_bar);
  // The factory's error is raised as the Python exception and nullopt tells from_prepared to stop.
  if (!built) {
    binding::raise(built.error());
    return std::nullopt;
  }
  return std::optional(std::move(*built));
}

// Each stage stops at its first refusal, in this order: intent layout, intent contents, account,
// fill policy, session, output profile, then the assembled request; later stages are never
// reached.
PyObject* from_prepared(PyTypeObject*, FromPreparedArgs& args) {
  IntentArrays& intent_arrays = args.intent;
  const std::uint8_t level_mode = args.level_mode;
  const AccountArguments& account_arguments = args.account;
  const PolicyArguments& policy = args.policy;
  // The market is shared, never copied.
  std::shared_ptr<const engine::FullMarketTape> market = args.prepared->tape;
  // A layout failure returns nullptr before any copy, so no later check runs.
  if (!binding::check_layout(intent_arrays.entry_side, intent_arrays.entry_size, intent_arrays.stop_value,
                             intent_arrays.take_profit_value, intent_arrays.trailing_value, intent_arrays.exit_long,
                             intent_arrays.exit_short)) {
    return nullptr;
  }

  // The caller's arrays are copied under the lock; checking them and fingerprinting the request run
  // without it, refusals keeping their order.
  std::vector<std::int8_t> entry_side = binding::copy_values(intent_arrays.entry_side);
  std::vector<double> entry_size = binding::copy_values(intent_arrays.entry_size);
  std::vector<double> stop_value = binding::copy_values(intent_arrays.stop_value);
  std::vector<double> take_profit_value = binding::copy_values(intent_arrays.take_profit_value);
  std::vector<double> trailing_value = binding::copy_values(intent_arrays.trailing_value);
  std::vector<std::uint8_t> exit_long = flags_of(intent_arrays.exit_long);
  std::vector<std::uint8_t> exit_short = flags_of(intent_arrays.exit_short);
  // The copies are moved into the intent factory, so the caller's arrays are no longer read once
  // the GIL is released here.
  auto intent = binding::without_gil([&] {
    return execution::intrabar::new_intrabar_intent(std::move(entry_side), std::move(entry_size), std::move(stop_value),
                                                    std::move(take_profit_value), std::move(trailing_value),
                                                    std::move(exit_long), std::move(exit_short), level_mode);
  });
  if (!intent) return binding::raise(intent.error());
  // Built with the GIL held straight from the parsed account struct; no array data is involved.
  auto account = execution::intrabar::new_intrabar_account_config(account_arguments);
  if (!account) return binding::raise(account.error());
  auto fill_policy = execution::intrabar::new_intrabar_fill_policy(
      policy.bar_timestamp_semantics, policy.same_bar_policy, policy.take_profit_gap_policy, policy.close_on_last_bar);
  if (!fill_policy) return binding::raise(fill_policy.error());
  // nullopt means session_config_of already raised, so nullptr is returned without raising a
  // second error.
  auto session = session_config_of(args.session);
  if (!session) return nullptr;
  auto profile = execution::intrabar::parse_intrabar_output_profile(policy.output_profile);
  if (!profile) return binding::raise(profile.error());
  // Runs without the GIL; the market pointer and intent are moved in, while account, fill policy
  // and profile are copied from their results.
  auto request = binding::without_gil([&] {
    return execution::intrabar::new_intrabar_request(std::move(market), std::move(*intent), *account, *fill_policy,
                                                     std::move(*session), *profile, policy.audit_detail_limit);
  });
  if (!request) return binding::raise(request.error());
  // Stored as shared_ptr<const>, so the new object and any run in progress hold the same request.
  return new_native_intrabar_request_core_object(std::make_shared<const IntrabarRequest>(std::move(*request)));
}

// ---- execute -----------------------------------------------------------------------------------------

// What an internal failure notes when a result array cannot be made.
constexpr const char* kIntrabarResultArray = "intrabar result array";

// A finished run with what its dictionary shows besides: the market's bars and the two fingerprints.
struct IntrabarOutput {
  // Moved in from the run's outcome, not copied.
  IntrabarRunResult run;
  // Read from the request's market before the run and reported under "bars".
  std::uint64_t bars;
  // Hex strings from fingerprint_hex; each appears under two keys in kRunFields.
  std::string request_fingerprint;
  std::string terminal_fingerprint;
};

// Aliases that give binding::constant the string constants as template arguments.
constexpr const char* kWorkload = kWorkloadName;
constexpr const char* kRuntime = kRuntimeClass;
constexpr const char* kAuthority = kAccountAuthority;
// Fixed counts reported by every execute: python_callbacks 0, native_execution_passes and
// boundary_calls 1.
constexpr std::uint64_t kNone = 0;
constexpr std::uint64_t kOne = 1;

// Converts the run's own profile to its name; shared by the output_profile and
// native_execution_output_profile keys.
PyObject* profile_name(const IntrabarOutput& o) {
  return binding::to_python(execution::output_profile_name(o.run.output_profile));
}

// CORVANE_RUN reads a member path starting at IntrabarOutput::run; CORVANE_METRIC goes further
// through run.metrics into MetricSummary.
#define CORVANE_RUN(key, ...) binding::field<&IntrabarOutput::run, __VA_ARGS__>(key)
#define CORVANE_METRIC(key, member) \
  binding::field<&IntrabarOutput::run, &IntrabarRunResult::metrics, &engine::MetricSummary::member>(key)

// The first 28 keys: totals, identity and run facts.
constexpr std::array kRunFields{
    binding::computed<IntrabarOutput>("output_profile", profile_name),
    CORVANE_RUN("final_equity", &IntrabarRunResult::final_equity),
    CORVANE_RUN("final_position", &IntrabarRunResult::final_position),
    CORVANE_RUN("total_fee", &IntrabarRunResult::total_fee),
    CORVANE_RUN("total_turnover", &IntrabarRunResult::total_turnover),
    CORVANE_RUN("total_funding", &IntrabarRunResult::total_funding),
    CORVANE_RUN("fill_count", &IntrabarRunResult::fill_count),
    CORVANE_METRIC("event_count", event_count),
    CORVANE_RUN("ambiguity_count", &IntrabarRunResult::ambiguity_count),
    CORVANE_RUN("rejected_count", &IntrabarRunResult::rejected_count),
    CORVANE_METRIC("canceled_count", canceled_count),
    CORVANE_RUN("liquidated", &IntrabarRunResult::liquidated),
    CORVANE_RUN("liquidation_bar", &IntrabarRunResult::liquidation_bar),
    CORVANE_RUN("execution_model_id", &IntrabarRunResult::execution_model_id),
    binding::field<&IntrabarOutput::request_fingerprint>("request_fingerprint"),
    binding::field<&IntrabarOutput::terminal_fingerprint>("terminal_fingerprint"),
    binding::field<&IntrabarOutput::request_fingerprint>("native_execution_request_fingerprint"),
    binding::field<&IntrabarOutput::terminal_fingerprint>("native_execution_terminal_fingerprint"),
    binding::constant<IntrabarOutput, kWorkload>("native_execution_workload"),
    binding::constant<IntrabarOutput, kRuntime>("native_execution_runtime_class"),
    binding::constant<IntrabarOutput, kAuthority>("native_execution_account_authority"),
    CORVANE_RUN("native_execution_model_id", &IntrabarRunResult::execution_model_id),
    CORVANE_METRIC("native_execution_metric_contract_version", contract_version),
    binding::computed<IntrabarOutput>("native_execution_output_profile", profile_name),
    binding::field<&IntrabarOutput::bars>("bars"),
    binding::constant<IntrabarOutput, kOne>("native_execution_passes"),
    binding::constant<IntrabarOutput, kNone>("python_callbacks"),
    binding::constant<IntrabarOutput, kOne>("boundary_calls"),
};

// audit_detail_truncated is derived, not stored: dropped rows 3 gives True, 0 gives False.
constexpr std::array kAuditDetailFields{
    CORVANE_RUN("audit_detail_retained_rows", &IntrabarRunResult::audit_detail_retained_rows),
    CORVANE_RUN("audit_detail_dropped_rows", &IntrabarRunResult::audit_detail_dropped_rows),
    binding::computed<IntrabarOutput>(
        "audit_detail_truncated",
        [](const IntrabarOutput& o) { return binding::to_python(o.run.audit_detail_dropped_rows != 0); }),
};

#undef CORVANE_METRIC
#undef CORVANE_RUN

// The ten per-bar paths, handed over whole.
constexpr std::tuple kPathColumns{
    binding::column<&execution::intrabar::IntrabarPaths::equity>("equity"),
    binding::column<&execution::intrabar::IntrabarPaths::position>("position"),
    binding::column<&execution::intrabar::IntrabarPaths::average_entry>("average_entry"),
    binding::column<&execution::intrabar::IntrabarPaths::active_stop>("active_stop"),
    binding::column<&execution::intrabar::IntrabarPaths::active_take_profit>("active_take_profit"),
    binding::column<&execution::intrabar::IntrabarPaths::fees>("fees"),
    binding::column<&execution::intrabar::IntrabarPaths::funding>("funding"),
    binding::column<&execution::intrabar::IntrabarPaths::event_flags>("event_flags"),
    binding::column<&execution::intrabar::IntrabarPaths::initial_margin>("initial_margin"),
    binding::column<&execution::intrabar::IntrabarPaths::maintenance_margin>("maintenance_margin"),
};

// A fill column projected from the retained rows, handed over whole.
template <auto Project>
PyObject* projected(const IntrabarRunResult& r) {
  // Applies the column projection to the retained fills and hands the array over whole;
  // kIntrabarResultArray labels an internal failure when the array cannot be made.
  return binding::hand_over_or_fail(Project(r.fills), kIntrabarResultArray);
}

// The nine fill columns projected from the retained rows.
constexpr std::array kFillFields{
    binding::computed<IntrabarRunResult>("fill_bar", projected<execution::intrabar_column_fill_bar>),
    binding::computed<IntrabarRunResult>("fill_sequence", projected<execution::intrabar_column_fill_sequence>),
    binding::computed<IntrabarRunResult>("fill_side", projected<execution::intrabar_column_fill_side>),
    binding::computed<IntrabarRunResult>("fill_qty", projected<execution::intrabar_column_fill_qty>),
    binding::computed<IntrabarRunResult>("fill_price", projected<execution::intrabar_column_fill_price>),
    binding::computed<IntrabarRunResult>("fill_fee", projected<execution::intrabar_column_fill_fee>),
    binding::computed<IntrabarRunResult>("fill_reason", projected<execution::intrabar_column_fill_reason>),
    binding::computed<IntrabarRunResult>("fill_ambiguity",
                                         [](const IntrabarRunResult& r) {
                                           // The ambiguity column is a bool column, so it goes
                                           // through the bool hand-over instead of projected.
                                           return binding::hand_over_bools_or_fail(
                                               execution::intrabar_column_fill_ambiguity(r.fills),
                                               kIntrabarResultArray);
                                         }),
    binding::computed<IntrabarRunResult>("fill_same_bar_policy",
                                         projected<execution::intrabar_column_fill_same_bar_policy>),
};

// The two ambiguity columns after the fills.
constexpr std::tuple kAmbiguityColumns{
    binding::column<&IntrabarRunResult::ambiguity_bar>("ambiguity_bar"),
    binding::column<&IntrabarRunResult::ambiguity_policy>("ambiguity_policy"),
};

// #member turns each summary member name into its dictionary key, so key and field name always
// match.
#define CORVANE_SESSION(member) binding::field<&execution::intrabar::IntrabarSessionSummary::member>(#member)

constexpr std::array kSessionFields{
    CORVANE_SESSION(session_reset_count),        CORVANE_SESSION(session_forced_exit_count),
    CORVANE_SESSION(entry_window_blocked_count), CORVANE_SESSION(long_quota_blocked_count),
    CORVANE_SESSION(short_quota_blocked_count),  CORVANE_SESSION(flat_only_blocked_count),
    CORVANE_SESSION(stale_session_signal_count), CORVANE_SESSION(reentry_suppressed_count),
};

#undef CORVANE_SESSION

// Same label text as kIntrabarResultArray, used for the path and ambiguity column hand-overs.
constexpr const char* kIntrabarArray = "intrabar result array";

// Keys are added in a fixed order: run fields, metrics, audit detail, per-bar paths when present,
// fill columns, ambiguity columns, the session flag, then session counters when present.
PyObject* intrabar_execute(const IntrabarRequestObject& self) {
  // A local holder keeps the request alive for the whole run while the GIL is released.
  std::shared_ptr<const IntrabarRequest> request = self.request;
  const std::uint64_t bars = request->market->n_bars;
  // The complete run executes without the GIL; a failure becomes the raised Python error below.
  auto outcome = binding::without_gil([&] { return execution::intrabar::run_intrabar_bracket(*request); });
  // The extra holder is dropped once the run ends; the object still owns its own reference.
  request.reset();
  if (!outcome) return binding::raise(outcome.error());
  IntrabarRunResult& result = *outcome;

  // Both fingerprints are converted before the result is moved into output, which then carries
  // them as strings.
  const std::string request_fingerprint = domain::fingerprint_hex(result.request_fingerprint);
  const std::string terminal_fingerprint = domain::fingerprint_hex(result.terminal_fingerprint);
  IntrabarOutput output{std::move(result), bars, request_fingerprint, terminal_fingerprint};
  IntrabarRunResult& run = output.run;

  // Each set_fields call takes its own source: output for the run and audit tables, the run result
  // for fill columns, the session summary for counters.
  binding::DictBuilder dict;
  binding::set_fields(dict, kRunFields, output);
  output::metric_dict(dict, output::build_metric_record(run.metric_contract, run.metrics));
  binding::set_fields(dict, kAuditDetailFields, output);
  // Paths are optional in the run result; when absent, none of the ten path keys appear.
  if (run.paths.has_value()) binding::hand_over_into(dict, kPathColumns, *run.paths, kIntrabarArray);
  binding::set_fields(dict, kFillFields, run);
  binding::hand_over_into(dict, kAmbiguityColumns, run, kIntrabarArray);
  // session_execution_enabled is always present; the eight session counters are added only when a
  // summary exists.
  dict.set("session_execution_enabled", run.session.has_value());
  if (run.session.has_value()) binding::set_fields(dict, kSessionFields, *run.session);
  return dict.finish();
}

// ---- getters -----------------------------------------------------------------------------------------

PyObject* intrabar_bars(const IntrabarRequestObject& self) { return binding::to_python(self.request->market->n_bars); }

// Recomputed from the request on every read; the request itself is immutable.
PyObject* intrabar_fingerprint(const IntrabarRequestObject& self) {
  return binding::to_python(execution::intrabar::intrabar_request_fingerprint_hex(*self.request));
}

PyObject* intrabar_output_profile(const IntrabarRequestObject& self) {
  return binding::to_python(execution::output_profile_name(self.request->output_profile));
}

PyObject* intrabar_session_enabled(const IntrabarRequestObject& self) {
  return binding::to_python(self.request->session.has_value());
}

// Reports the byte size engine::market_tape_bytes gives for the shared market tape.
PyObject* intrabar_source_market_bytes(const IntrabarRequestObject& self) {
  return binding::to_python(engine::market_tape_bytes(*self.request->market));
}

}  // namespace

// The new object becomes one more holder of the shared request.
PyObject* new_native_intrabar_request_core_object(std::shared_ptr<const IntrabarRequest> request) {
  return binding::new_object(kNativeIntrabarRequestCore, IntrabarRequestObject{std::move(request)});
}

// from_prepared is a class method that builds objects; execute and every property take a shared
// borrow, so they read the request without changing it.
const binding::ClassDef kNativeIntrabarRequestCore = binding::define_class<IntrabarRequestObject>(
    {.name = "NativeIntrabarRequestCore",
     .module = binding::ModulePart::Builtins,
     .doc = "Typed one-run entry for the bounded single-symbol intrabar bracket contract. The prepared\n"
            "market stays native-owned behind a shared reference; Python hands over the compact intent and\n"
            "session arrays once, and the native side then owns the whole bracket, account, funding,\n"
            "liquidation and audit state machine of the run."},
    {binding::class_method<from_prepared>("from_prepared", {from_prepared_params()}),
     binding::method<intrabar_execute, Borrow::Shared>("execute"),
     binding::property<intrabar_bars, Borrow::Shared>("bars"),
     binding::property<intrabar_fingerprint, Borrow::Shared>("fingerprint"),
     binding::property<intrabar_output_profile, Borrow::Shared>("output_profile"),
     binding::property<intrabar_session_enabled, Borrow::Shared>("session_enabled"),
     binding::property<intrabar_source_market_bytes, Borrow::Shared>("source_market_bytes")});

}  // namespace corvane::py::request
