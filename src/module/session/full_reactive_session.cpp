/*
 * Defines FullReactiveSessionCore, a Python class that keeps one engine FullSession and its typed
 * running totals alive between calls. Both constructors end in new_session_object, which checks
 * the account arrays and creates the session, either over a newly built market tape or over a
 * prepared market's tape. step and step_typed share execute_step, which checks the command arrays
 * and advances one bar; step returns a plain dictionary, and step_typed also folds the bar into
 * running totals and returns a typed record filtered by the output mask. The run_tape_* methods
 * run a whole tape without the GIL and shape a dictionary by output profile. Methods that change
 * the session are bound with an Exclusive borrow and readers with a Shared one; the run_ir_*
 * members come from the strategy-IR file.
 */
#include "module/session/full_reactive_session.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "engine/session_controls.hpp"
#include "engine/step.hpp"
#include "engine/typed_run.hpp"
#include "module/binding/call.hpp"
#include "module/binding/entry.hpp"
#include "module/binding/errors.hpp"
#include "module/binding/record.hpp"
#include "module/binding/to_python.hpp"
#include "module/market/prepared_market.hpp"
#include "module/market/tape_arguments.hpp"
#include "module/market/template_class.hpp"
#include "module/output/fragments.hpp"
#include "module/session/full_session_ir.hpp"
#include "module/session/full_step_result.hpp"
#include "module/session/full_tape_run.hpp"

namespace corvane::py::session {

namespace {

using binding::ArrayRef;
using binding::Borrow;
using binding::DictBuilder;

// Messages raised by execute_step, one for each of its three shape checks, in the order those
// checks run.
inline constexpr const char* kCodesShape = "full command_codes must have shape (n, 16)";
inline constexpr const char* kValuesShape = "full command_values must have shape (n, 3)";
inline constexpr const char* kExpiryLength = "command_expiry must have length n";

// Dimension counts that the array arguments are declared with.
constexpr int kOneDimension = 1;
constexpr int kTwoDimensions = 2;

// ---- construction --------------------------------------------------------------------------------

// The argument struct of both constructors: the market (or the prepared one), then the account.
struct ConstructArgs {
  // Read only by construct, which builds a new market tape from these arrays.
  market::MarketArrays market;
  // Read only by from_prepared, which takes the prepared market's tape instead of building one.
  market::PreparedArgument prepared;
  // Used by both routes; new_session_object checks its layout before any of its arrays are read.
  market::AccountArguments account;
};

// The per-symbol arrays' layouts are checked as they are copied, after the market tape is built.
PyObject* new_session_object(market::SharedMarketTape tape, market::AccountArguments& account) {
  // The account layout is checked before the session is built, so a bad array fails with the
  // Python error set and nothing is created.
  if (!market::check_account_layout(account)) return nullptr;
  // Both counts are read here because the tape is moved into the session below, and a moved-from
  // handle can no longer be dereferenced.
  const std::uint64_t n_bars = tape->n_bars;
  const std::size_t n_symbols = tape->n_symbols;
  // The account's scalars and per-symbol arrays are all forwarded; any refusal by new_full_session
  // is returned as an error value and handled on the next line.
  auto session = engine::new_full_session(std::move(tape), 0, n_bars, binding::copy_values(account.contract_sizes),
                                          binding::copy_values(account.leverages), account.initial_capital,
                                          account.maintenance_ratio, account.slippage_rate,
                                          binding::copy_values(account.fee_rates), account.use_funding);
  // binding::raise sets the Python exception from the domain error, and its result is passed back
  // as the method's failure value.
  if (!session) return binding::raise(session.error());
  // The typed-step state is sized to the tape's symbol count; the two gather buffers start empty
  // and are filled on the first step.
  return binding::new_object(kFullReactiveSessionCore,
                             FullReactiveSession{std::move(*session), engine::new_typed_step_state(n_symbols), {}, {}});
}

// Python constructor: a nullptr from build_full_market_tape means the Python error is already set,
// so it is passed straight through.
PyObject* construct(PyTypeObject*, ConstructArgs& args) {
  auto tape = market::build_full_market_tape(args.market);
  if (tape == nullptr) return nullptr;
  return new_session_object(std::move(tape), args.account);
}

// No market arrays are converted here: the prepared market's tape handle is passed on, and only
// the account arrays are checked.
PyObject* from_prepared(PyTypeObject*, ConstructArgs& args) {
  return new_session_object(args.prepared->tape, args.account);
}

// ---- configuration -------------------------------------------------------------------------------

struct ContractCodeArgs {
  std::int64_t contract_code;
};

// The engine may refuse the code; a refusal becomes a Python exception, and success returns None.
PyObject* set_event_contract(FullReactiveSession& self, ContractCodeArgs& args) {
  auto set = engine::set_session_event_contract(self.session, args.contract_code);
  if (!set) return binding::raise(set.error());
  Py_RETURN_NONE;
}

// Read-only property over the code that set_event_contract last stored in the session.
PyObject* event_contract_code(const FullReactiveSession& self) {
  return binding::to_python(self.session.event_contract_code);
}

struct OutputMaskArgs {
  std::uint8_t output_mask;
};

// The stored mask is read by execute_step on every bar, and step_typed uses it to decide which
// vectors it keeps.
PyObject* set_output_mask(FullReactiveSession& self, OutputMaskArgs& args) {
  auto set = engine::set_session_output_mask(self.session, args.output_mask);
  if (!set) return binding::raise(set.error());
  Py_RETURN_NONE;
}

// Both the engine session and the typed running totals are reset; resetting only the session would
// let step_typed's totals carry over into the next run.
PyObject* reset(FullReactiveSession& self) {
  engine::reset_full_session(self.session);
  engine::reset_typed_step_state(self.typed);
  Py_RETURN_NONE;
}

struct CapacityArgs {
  std::uint64_t max_capacity;
};

// max_capacity arrives as a 64-bit unsigned value and is narrowed to size_t for the engine call.
PyObject* release_step_buffer_capacity(FullReactiveSession& self, CapacityArgs& args) {
  engine::shrink_step_buffers(self.session, static_cast<std::size_t>(args.max_capacity));
  Py_RETURN_NONE;
}

// ---- stepping ------------------------------------------------------------------------------------

struct StepArgs {
  // The bar to execute, passed unchanged to step_bar_with_columns.
  std::uint64_t bar_index;
  // An (n, kLegacyCodeColumns) matrix; its row count n sets the command count for the whole step.
  ArrayRef<std::int64_t> codes;
  // Must have the same n rows as codes and kLegacyValueColumns columns.
  ArrayRef<double> values;
  // One entry per command row, so its length must equal n.
  ArrayRef<std::int64_t> expiry;
};

// Checks the shapes, then the layouts, of the converted step arguments and executes the bar; false with
// the error set.
bool execute_step(FullReactiveSession& self, StepArgs& args, engine::StepOutcome& outcome, std::uint8_t& mask) {
  const std::uint64_t bar_index = args.bar_index;
  const ArrayRef<std::int64_t>& codes = args.codes;
  const ArrayRef<double>& values = args.values;
  const ArrayRef<std::int64_t>& expiry = args.expiry;
  // n comes from the code matrix, and the values and expiry checks below compare against it; n = 0
  // passes when the other arrays are empty too.
  const Py_ssize_t n = codes.dim(0);
  // The column count is checked first, so a code matrix of the wrong width fails before the values
  // are looked at.
  if (codes.dim(1) != static_cast<Py_ssize_t>(domain::kLegacyCodeColumns)) {
    binding::raise(domain::value_error(kCodesShape));
    return false;
  }
  // Rows and width are checked together; for example codes of shape (5, ·) with values of shape
  // (4, ·) fail here even when the width is right.
  if (values.dim(0) != n || values.dim(1) != static_cast<Py_ssize_t>(domain::kLegacyValueColumns)) {
    binding::raise(domain::value_error(kValuesShape));
    return false;
  }
  // expiry is one-dimensional, so its total size is its length.
  if (static_cast<Py_ssize_t>(expiry.size()) != n) {
    binding::raise(domain::value_error(kExpiryLength));
    return false;
  }
  // Layouts are checked only after every shape passes, so a caller sees a shape error before any
  // layout error.
  if (!binding::check_layout(args.codes, args.values, args.expiry)) return false;
  // The mask is copied out before stepping and returned through `mask`, so step_typed filters with
  // the same mask that the engine stepped with.
  mask = self.session.output_mask;
  // The spans and n are passed together; n tells the engine how many command rows the row-major
  // code, value and expiry spans hold.
  auto stepped = engine::step_bar_with_columns(self.session, bar_index, codes.row_major_span(self.gathered_codes),
                                               values.row_major_span(self.gathered_values), expiry.span(),
                                               static_cast<std::uint64_t>(n), mask);
  if (!stepped) {
    binding::raise(stepped.error());
    return false;
  }
  // outcome is written only on success; callers must not read it when false is returned.
  outcome = std::move(*stepped);
  return true;
}

// Converts an unsigned engine count to the signed type used by the typed bar and record.
std::int64_t as_signed(std::uint64_t count) { return static_cast<std::int64_t>(count); }

// The step dictionary: the bar's account, its rows as lists of rows, then its counts.
constexpr std::array kStepFields{
    binding::field<&engine::StepOutcome::equity>("equity"),
    binding::field<&engine::StepOutcome::positions>("positions"),
    binding::field<&engine::StepOutcome::fee>("fee"),
    binding::field<&engine::StepOutcome::turnover>("turnover"),
    binding::field<&engine::StepOutcome::funding>("funding"),
    binding::field<&engine::StepOutcome::initial_margin>("initial_margin"),
    binding::field<&engine::StepOutcome::maintenance_margin>("maintenance_margin"),
    binding::field<&engine::StepOutcome::liquidated>("liquidated"),
    binding::field<&engine::StepOutcome::liquidation_bar>("liquidation_bar"),
    binding::field_as<std::int64_t, &engine::StepOutcome::liquidation_reason>("liquidation_reason"),
    binding::field<&engine::StepOutcome::fills>("fills"),
    binding::field<&engine::StepOutcome::events>("events"),
    binding::field<&engine::StepOutcome::active_orders>("active_orders"),
    binding::field_as<std::int64_t, &engine::StepOutcome::rejected_count>("rejected_count"),
    binding::field_as<std::int64_t, &engine::StepOutcome::canceled_count>("canceled_count"),
    binding::field_as<std::int64_t, &engine::StepOutcome::fill_count>("fill_count"),
    binding::field_as<std::int64_t, &engine::StepOutcome::event_count>("event_count"),
};

// No mask filtering is applied here: all seventeen fields of kStepFields are set in the
// dictionary, whatever the mask says.
PyObject* step(FullReactiveSession& self, StepArgs& args) {
  engine::StepOutcome o;
  std::uint8_t mask = 0;
  if (!execute_step(self, args, o, mask)) return nullptr;
  return binding::fields_dict(kStepFields, o);
}

// Moves the value out when the mask has the bit, else yields nullopt; for example mask 0b0101
// keeps the value for bit 0b0100 and drops it for bit 0b0010. The source is left moved-from, so
// each field must go through once only.
template <class T>
std::optional<T> kept_if(std::uint8_t mask, std::uint8_t bit, T& value) {
  if ((mask & bit) == 0) return std::nullopt;
  return std::move(value);
}

// After the shared step, the bar's scalars are folded into self.typed, and the record mixes this
// bar's values with the updated running totals.
PyObject* step_typed(FullReactiveSession& self, StepArgs& args) {
  engine::StepOutcome o;
  std::uint8_t mask = 0;
  if (!execute_step(self, args, o, mask)) return nullptr;
  // Per-bar scalars handed to the typed state; its counts are signed, matching the record fields
  // they are also copied into.
  const engine::TypedStepBar bar{o.fee,
                                 o.turnover,
                                 o.funding,
                                 as_signed(o.rejected_count),
                                 as_signed(o.canceled_count),
                                 as_signed(o.fill_count),
                                 as_signed(o.event_count)};
  // This must follow a successful step, because the state reads the session's positions after the
  // bar has been applied.
  const engine::TypedStepRanges ranges = engine::advance_typed_step_state(self.typed, self.session.positions, bar);
  // Read after advance_typed_step_state, so the totals already include this bar.
  const engine::TypedStepState& totals = self.typed;
  // The vector fields are moved out of o, which is not used again; each is None in Python when its
  // mask bit is clear, while every scalar is always set.
  return new_full_step_result(FullStepRecord{
      .equity = o.equity,
      .fee = o.fee,
      .turnover = o.turnover,
      .funding = o.funding,
      .initial_margin = o.initial_margin,
      .maintenance_margin = o.maintenance_margin,
      .total_fee = totals.total_fee,
      .total_turnover = totals.total_turnover,
      .total_funding = totals.total_funding,
      .total_rejected = totals.total_rejected,
      .total_canceled = totals.total_canceled,
      .fill_count = bar.fill_count,
      .event_count = bar.event_count,
      .rejected_count = bar.rejected_count,
      .canceled_count = bar.canceled_count,
      .liquidated = o.liquidated,
      .liquidation_bar = o.liquidation_bar,
      .liquidation_reason = as_signed(o.liquidation_reason),
      .positions = kept_if(mask, engine::kOutputPositions, o.positions),
      .fills = kept_if(mask, engine::kOutputFills, o.fills),
      .events = kept_if(mask, engine::kOutputEvents, o.events),
      .active_orders = kept_if(mask, engine::kOutputOrders, o.active_orders),
      .ranges = ranges,
  });
}

// ---- counters and diagnostics --------------------------------------------------------------------

PyObject* terminal_active_orders(const FullReactiveSession& self) {
  // Collects the arena's still-active order rows without stepping; each row becomes a Python list.
  return binding::make_row_lists(engine::collect_active_order_rows(self.session.arena));
}

// A 4-tuple taken from one counters snapshot: arena slots, arena capacity, compactions and
// terminal orders removed.
PyObject* order_arena_counters(const FullReactiveSession& self) {
  const engine::FullSessionCounters c = engine::full_session_counters(self.session);
  return binding::tuple_of(c.order_arena_slots, c.order_arena_capacity, c.order_compactions, c.terminal_orders_removed);
}

// A 3-tuple of the fill, event and active-order buffer capacities, in that order.
PyObject* step_buffer_capacities(const FullReactiveSession& self) {
  const engine::FullSessionCounters c = engine::full_session_counters(self.session);
  return binding::tuple_of(c.step_fill_buffer_capacity, c.step_event_buffer_capacity,
                           c.step_active_order_buffer_capacity);
}

// Takes a whole counters snapshot to return one value from it.
PyObject* margin_recompute_count(const FullReactiveSession& self) {
  return binding::to_python(engine::full_session_counters(self.session).margin_recompute_count);
}

// A 3-tuple of the expiry, matching and relationship scan counts, in that order.
PyObject* engine_scan_counters(const FullReactiveSession& self) {
  const engine::FullSessionCounters c = engine::full_session_counters(self.session);
  return binding::tuple_of(c.expiry_scan_count, c.matching_scan_count, c.relationship_scan_count);
}

// Both macros are undefined right after kSessionDiagnosticFields, so they are only visible to that
// table.
#define CORVANE_COUNTER(member) binding::field<&engine::FullSessionCounters::member>(#member)
// Reads a member nested in the counters' versions struct rather than a direct counter.
#define CORVANE_VERSION(member) \
  binding::field<&engine::FullSessionCounters::versions, &engine::SessionVersions::member>(#member)

// Two constant keys lead, followed by counters and the eight version numbers; a new diagnostic key
// needs an entry here to appear in the dictionary.
constexpr std::array kSessionDiagnosticFields{
    binding::constant<engine::FullSessionCounters, output::kResetManifest>("reset_manifest"),
    binding::constant<engine::FullSessionCounters, output::kRetainedOutputPolicy>("retained_output_policy"),
    CORVANE_COUNTER(session_reset_count),
    CORVANE_COUNTER(derived_account_cache_hits),
    CORVANE_COUNTER(derived_account_recomputes),
    CORVANE_VERSION(mark_version),
    CORVANE_VERSION(position_version),
    CORVANE_VERSION(wallet_version),
    CORVANE_VERSION(reservation_version),
    CORVANE_VERSION(fee_version),
    CORVANE_VERSION(funding_version),
    CORVANE_VERSION(risk_version),
    CORVANE_VERSION(instrument_version),
    CORVANE_COUNTER(matching_candidate_capacity),
    CORVANE_COUNTER(lifecycle_candidate_capacity),
    CORVANE_COUNTER(active_external_alias_count),
    CORVANE_COUNTER(order_arena_retired_slots),
};

#undef CORVANE_VERSION
#undef CORVANE_COUNTER

// Takes a fresh counters snapshot on every call; nothing is kept between calls.
PyObject* session_diagnostics(const FullReactiveSession& self) {
  return binding::fields_dict(kSessionDiagnosticFields, engine::full_session_counters(self.session));
}

// ---- tape runs -----------------------------------------------------------------------------------

// The final equity and positions lead the score and compact dictionaries; the audit one has the other
// twelve totals only. "bars" ends every profile.
constexpr std::span<const binding::Field<engine::FlatRunOutput>> kFinalFields =
    std::span(output::kFlatTotalFields).first(2);
// Set in all three profiles after any path and detail lists, so every profile reports the same
// scalar totals.
constexpr std::span<const binding::Field<engine::FlatRunOutput>> kLaterTotalFields =
    std::span(output::kFlatTotalFields).subspan(2);

// Example: for audit the dictionary gets the path lists, the detail lists, the later totals and
// bars, but not the two final fields; score gets only the scalars.
PyObject* tape_run_dict(engine::OutputProfile profile, const engine::FlatRunOutput& out, std::uint64_t bars) {
  DictBuilder dict;
  switch (profile) {
    case engine::OutputProfile::score:
      binding::set_fields(dict, kFinalFields, out);
      break;
    case engine::OutputProfile::compact:
      binding::lists_into(dict, engine::kFlatPathColumns, out);
      binding::set_fields(dict, kFinalFields, out);
      break;
    case engine::OutputProfile::audit:
      binding::lists_into(dict, engine::kFlatPathColumns, out);
      binding::lists_into(dict, engine::kFlatDetailColumns, out);
      break;
  }
  binding::set_fields(dict, kLaterTotalFields, out);
  // The caller passes the session market's bar count; it is not counted from the run.
  dict.set("bars", bars);
  return dict.finish();
}

template <engine::OutputProfile Profile>
PyObject* run_tape(FullReactiveSession& self, market::TapeArguments& tape) {
  // The tape layout is checked first, so nothing is gathered for a rejected tape.
  if (!market::check_tape_layout(tape)) return nullptr;
  // Local gather buffers rather than the session members; they are handed to full_tape_arrays and
  // stay alive until this function returns, past the run.
  std::vector<std::int64_t> gathered_codes;
  std::vector<double> gathered_values;
  const market::FullTapeArrays arrays = market::full_tape_arrays(tape, gathered_codes, gathered_values);
  // The GIL is released for the whole native run, which works on the session and the
  // already-converted arrays.
  auto run = binding::without_gil([&] { return run_full_tape_request(self.session, arrays, Profile); });
  if (!run) return binding::raise(run.error());
  // The dictionary is built after the lambda returns, with the GIL held again.
  return tape_run_dict(Profile, *run, self.session.market->n_bars);
}

// ---- class ---------------------------------------------------------------------------------------

using binding::arg;
using binding::array_arg;

// Shared by step and step_typed, so both accept the same four arguments: a scalar bar index, two
// 2-D command matrices and a 1-D expiry array.
binding::Param<StepArgs> step_params() {
  return binding::group<StepArgs>({
      arg<&StepArgs::bar_index>("bar_index"),
      array_arg<&StepArgs::codes>("command_codes", kTwoDimensions),
      array_arg<&StepArgs::values>("command_values", kTwoDimensions),
      array_arg<&StepArgs::expiry>("command_expiry", kOneDimension),
  });
}

}  // namespace

// Exclusive borrows go to every method that changes the session, including all tape runs; Shared
// borrows go to the getters and counters.
const binding::ClassDef kFullReactiveSessionCore = binding::define_class<FullReactiveSession>(
    {"FullReactiveSessionCore", binding::ModulePart::Builtins, ""},
    {
        binding::constructor<construct>({market::market_arrays<&ConstructArgs::market>(kTwoDimensions),
                                         market::account_arguments<&ConstructArgs::account>()}),
        binding::class_method<from_prepared>("from_prepared", {market::prepared_arg<&ConstructArgs::prepared>(),
                                                               market::account_arguments<&ConstructArgs::account>()}),
        binding::method<set_event_contract, Borrow::Exclusive>(
            "set_event_contract", {arg<&ContractCodeArgs::contract_code>("contract_code")}),
        binding::property<event_contract_code, Borrow::Shared>("event_contract_code",
                                                               "The session's bar-event contract code."),
        binding::method<step, Borrow::Exclusive>("step", {step_params()}),
        binding::method<step_typed, Borrow::Exclusive>(
            "step_typed", {step_params()},
            "Typed per-bar result for reactive callers of API 0.4: scalar accounting is always present and the "
            "projected vectors are None unless the output mask requests them; the dictionary-returning step "
            "stays as it is."),
        binding::method<set_output_mask, Borrow::Exclusive>(
            "set_output_mask", {arg<&OutputMaskArgs::output_mask>("output_mask")},
            "Sets the reactive projection requirements without changing the constructor; unknown bits are "
            "rejected rather than widened."),
        binding::method<terminal_active_orders, Borrow::Shared>(
            "terminal_active_orders", "Returns the orders still working without advancing the market clock."),
        binding::method<reset, Borrow::Exclusive>("reset"),
        binding::method<order_arena_counters, Borrow::Shared>("order_arena_counters"),
        binding::method<release_step_buffer_capacity, Borrow::Exclusive>(
            "release_step_buffer_capacity", {arg<&CapacityArgs::max_capacity>("max_capacity")}),
        binding::method<step_buffer_capacities, Borrow::Shared>("step_buffer_capacities"),
        binding::method<margin_recompute_count, Borrow::Shared>("margin_recompute_count"),
        binding::method<engine_scan_counters, Borrow::Shared>("engine_scan_counters"),
        binding::method<session_diagnostics, Borrow::Shared>(
            "session_diagnostics",
            "Cold-path reset and derived-account observability for reusable sessions; it materialises no "
            "result and executes no accounting."),
        binding::method<run_tape<engine::OutputProfile::score>, Borrow::Exclusive>("run_tape_score",
                                                                                   {market::tape_arguments()}),
        binding::method<run_tape<engine::OutputProfile::compact>, Borrow::Exclusive>(
            "run_tape_compact", {market::tape_arguments()},
            "Keeps the dense account paths for metrics and research and leaves out fill and event rows; the "
            "tape and the scalar counters are identical to the score and audit profiles."),
        binding::method<run_tape<engine::OutputProfile::audit>, Borrow::Exclusive>("run_tape_audit",
                                                                                   {market::tape_arguments()}),
        run_ir_score_member(),
        run_ir_compact_member(),
        run_ir_audit_member(),
        run_ir_batch_score_member(),
        run_ir_fold_batch_score_member(),
    });

}  // namespace corvane::py::session
