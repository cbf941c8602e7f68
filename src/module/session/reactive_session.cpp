/*
 * Defines ReactiveSessionCore, a Python class over a single-symbol reactive session. A session is
 * built from market arrays or a prepared market plus seven contract settings, and can be stepped
 * one bar at a time with caller command arrays, reset, run over the whole tape, or run in chunks
 * up to a stop bar. Each run method first checks the shapes and memory layout of the caller's
 * arrays. It then converts the commands into engine-owned form while holding the interpreter lock,
 * runs the engine pass without the lock, and turns the result into a dict or a score object.
 * Engine errors are raised as Python exceptions.
 */
#include "module/session/reactive_session.hpp"

#include <array>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/commands.hpp"
#include "engine/legacy_batch.hpp"
#include "engine/legacy_session.hpp"
#include "module/binding/call.hpp"
#include "module/binding/entry.hpp"
#include "module/binding/errors.hpp"
#include "module/binding/record.hpp"
#include "module/binding/to_python.hpp"
#include "module/market/prepared_market.hpp"
#include "module/market/tape_arguments.hpp"
#include "module/session/batched_score_result.hpp"

namespace corvane::py::session {

namespace {

using binding::ArrayRef;
using binding::Borrow;
using binding::DictBuilder;

// Dimension counts for declared array arguments: market arrays and expiry are one-dimensional,
// while command codes and values are two-dimensional tables with one row per command.
constexpr int kOneDimension = 1;
constexpr int kTwoDimensions = 2;

// ---- construction --------------------------------------------------------------------------------

struct ContractSettings {
  // Filled by contract_settings in the order listed there. build_reactive_session takes
  // use_funding first, so new_session_object passes each field by name rather than in declaration
  // order.
  double contract_size;
  double leverage;
  double fee_rate;
  double initial_capital;
  double maintenance_ratio;
  double slippage_rate;
  bool use_funding;
};

// The seven settings parameters, in argument order, into the ContractSettings field `Settings`.
template <auto Settings>
binding::Param<binding::detail::ArgsOf<Settings>> contract_settings() {
  using binding::arg;
  // ArgsOf<Settings> is the argument struct that owns the field Settings points at, so one
  // template serves both ConstructArgs and FromPreparedArgs.
  return binding::group<binding::detail::ArgsOf<Settings>>({
      arg<Settings, &ContractSettings::contract_size>("contract_size"),
      arg<Settings, &ContractSettings::leverage>("leverage"),
      arg<Settings, &ContractSettings::fee_rate>("fee_rate"),
      arg<Settings, &ContractSettings::initial_capital>("initial_capital"),
      arg<Settings, &ContractSettings::maintenance_ratio>("maintenance_ratio"),
      arg<Settings, &ContractSettings::slippage_rate>("slippage_rate"),
      arg<Settings, &ContractSettings::use_funding>("use_funding"),
  });
}

// A build error is raised as a Python exception and returns nullptr. On success the built session
// is moved into a new ReactiveSession instance.
PyObject* new_session_object(market::SharedMarketTape tape, const ContractSettings& s) {
  auto session = engine::build_reactive_session(std::move(tape), s.use_funding, s.contract_size, s.leverage, s.fee_rate,
                                                s.initial_capital, s.maintenance_ratio, s.slippage_rate);
  if (!session) return binding::raise(session.error());
  return binding::new_object(kReactiveSessionCore, ReactiveSession{std::move(*session)});
}

struct ConstructArgs {
  market::MarketArrays market;
  ContractSettings settings;
};

// A null tape ends the call with nullptr and nothing is raised here, so the error comes from the
// tape builder.
PyObject* construct(PyTypeObject*, ConstructArgs& args) {
  auto tape = market::build_single_symbol_tape(args.market);
  if (tape == nullptr) return nullptr;
  return new_session_object(std::move(tape), args.settings);
}

struct FromPreparedArgs {
  binding::ObjectRef<market::PreparedMarket, Borrow::Shared> prepared;
  ContractSettings settings;
};

// Always builds a ReactiveSessionCore, whatever class the method is called on.
PyObject* from_prepared(PyTypeObject*, FromPreparedArgs& args) {
  // The tape is copied into a local before the move, which leaves args.prepared->tape intact for
  // further sessions built from the same prepared market.
  market::SharedMarketTape tape = args.prepared->tape;
  return new_session_object(std::move(tape), args.settings);
}

// Calls reset_full_session on the held session and returns None.
PyObject* reset(ReactiveSession& self) {
  engine::reset_full_session(self.session);
  Py_RETURN_NONE;
}

// ---- command arrays ------------------------------------------------------------------------------

std::array<std::size_t, 2> shape_of(const ArrayRef<std::int64_t>& codes) {
  // Returns (rows, columns) as size_t so a whole shape can be compared against an expected array
  // such as {n, kLegacyValueColumns}.
  return {static_cast<std::size_t>(codes.dim(0)), static_cast<std::size_t>(codes.dim(1))};
}

std::array<std::size_t, 2> shape_of(const ArrayRef<double>& values) {
  return {static_cast<std::size_t>(values.dim(0)), static_cast<std::size_t>(values.dim(1))};
}

// The four tape arguments, borrowed for the call, and the scratch that gathers a column-major array.
struct LegacyTape {
  // view() may return spans that point into gathered_codes or gathered_values, so a view is valid
  // only while this LegacyTape lives.
  market::TapeArguments arrays;
  std::vector<std::int64_t> gathered_codes;
  std::vector<double> gathered_values;

  // Must pass before view() is called; both run_tape and run_until_chunk check it first and return
  // nullptr on failure.
  bool check_layout() { return market::check_tape_layout(arrays); }

  engine::LegacyTapeView view() {
    const ArrayRef<std::int64_t>& codes = arrays.command_codes;
    const ArrayRef<double>& values = arrays.command_values;
    return engine::LegacyTapeView{
        .command_ptr = arrays.command_ptr.span(),
        .command_codes = codes.row_major_span(gathered_codes),
        .codes_shape = shape_of(codes),
        .codes_ndim = codes.ndim(),
        .command_values = values.row_major_span(gathered_values),
        .values_shape = shape_of(values),
        .values_ndim = values.ndim(),
        .command_expiry = arrays.command_expiry.span(),
    };
  }
};

// The narrow fill and event rows, handed over without copying.
constexpr std::tuple kRowColumns{
    binding::column<&engine::LegacyRunRows::fill_bar>("fill_bar"),
    binding::column<&engine::LegacyRunRows::fill_order_id>("fill_order_id"),
    binding::column<&engine::LegacyRunRows::fill_side>("fill_side"),
    binding::column<&engine::LegacyRunRows::fill_qty>("fill_qty"),
    binding::column<&engine::LegacyRunRows::fill_price>("fill_price"),
    binding::column<&engine::LegacyRunRows::fill_fee>("fill_fee"),
    binding::column<&engine::LegacyRunRows::event_bar>("event_bar"),
    binding::column<&engine::LegacyRunRows::event_kind>("event_kind"),
    binding::column<&engine::LegacyRunRows::event_status>("event_status"),
    binding::column<&engine::LegacyRunRows::event_order_id>("event_order_id"),
    binding::column<&engine::LegacyRunRows::event_target_id>("event_target_id"),
};

// Two Python keys differ from the member names: position is exported as "positions" and fee as
// "fees".
constexpr std::tuple kPathColumns{
    binding::column<&engine::LegacyPaths::equity>("equity"),
    binding::column<&engine::LegacyPaths::position>("positions"),
    binding::column<&engine::LegacyPaths::fee>("fees"),
    binding::column<&engine::LegacyPaths::turnover>("turnover"),
    binding::column<&engine::LegacyPaths::initial_margin>("initial_margin"),
    binding::column<&engine::LegacyPaths::maintenance_margin>("maintenance_margin"),
};

// Only chunk runs carry wake columns; they mark the bar and kind that made run_until stop early.
constexpr std::tuple kWakeColumns{
    binding::column<&engine::LegacyChunkRun::wake_bar>("wake_bar"),
    binding::column<&engine::LegacyChunkRun::wake_kind>("wake_kind"),
};

// The audit dictionary leaves out the final equity and position.
constexpr std::span<const binding::Field<engine::LegacyRunTotals>> kAuditTotalFields =
    std::span(kLegacyTotalFields).subspan(2);

// The stringized member name becomes the dict key, so step's keys are exactly the LegacyStepResult
// member names listed below.
#define CORVANE_STEP(member) binding::field<&engine::LegacyStepResult::member>(#member)

constexpr std::array kStepFields{
    CORVANE_STEP(equity),   CORVANE_STEP(position),       CORVANE_STEP(fee),
    CORVANE_STEP(turnover), CORVANE_STEP(initial_margin), CORVANE_STEP(maintenance_margin),
    CORVANE_STEP(fills),    CORVANE_STEP(events),         CORVANE_STEP(active_orders),
};

#undef CORVANE_STEP

// chunk_dict writes these first, then the totals, then liquidation_seen, then the wake and row
// columns.
constexpr std::array kChunkHeadFields{
    binding::field<&engine::LegacyChunkRun::start_bar>("start_bar"),
    binding::field<&engine::LegacyChunkRun::stop_bar>("stop_bar"),
};
constexpr std::array kChunkFlagFields{
    binding::field<&engine::LegacyChunkRun::liquidation_seen>("liquidation_seen"),
};

// ---- step ----------------------------------------------------------------------------------------

struct StepArgs {
  std::uint64_t bar_index;
  ArrayRef<std::int64_t> codes;
  ArrayRef<double> values;
  ArrayRef<std::int64_t> expiry;
};

// Shapes first, then the layout of the three arrays.
PyObject* step(ReactiveSession& self, StepArgs& args) {
  const std::uint64_t bar_index = args.bar_index;
  const ArrayRef<std::int64_t>& codes = args.codes;
  const ArrayRef<double>& values = args.values;
  const ArrayRef<std::int64_t>& expiry = args.expiry;
  // The row count of codes sets the batch size. For 3 commands, codes must be 3 by
  // kLegacyBatchCodeColumns, values 3 by kLegacyValueColumns, and expiry 3 long; any mismatch
  // raises ValueError before layout is checked.
  const auto n = static_cast<std::size_t>(codes.dim(0));
  if (shape_of(codes)[1] != engine::kLegacyBatchCodeColumns) {
    return binding::raise(domain::value_error(engine::kLegacyCodesShape));
  }
  if (shape_of(values) != std::array<std::size_t, 2>{n, domain::kLegacyValueColumns}) {
    return binding::raise(domain::value_error(engine::kLegacyValuesShape));
  }
  if (expiry.size() != n) return binding::raise(domain::value_error(engine::kLegacyExpiryLength));
  // Layout is checked after shape, so a wrong shape is always reported as the specific ValueError
  // above.
  if (!binding::check_layout(args.codes, args.values, args.expiry)) return nullptr;
  // Local scratch for row_major_span; it stays alive until step returns, which outlasts the spans
  // handed to the engine.
  std::vector<std::int64_t> gathered_codes;
  std::vector<double> gathered_values;
  auto stepped = engine::step_legacy_command_batch(self.session, bar_index, codes.row_major_span(gathered_codes),
                                                   values.row_major_span(gathered_values), expiry.span(), n,
                                                   /*retain_rows=*/true);
  if (!stepped) return binding::raise(stepped.error());
  return binding::fields_dict(kStepFields, *stepped);
}

// ---- run_until -----------------------------------------------------------------------------------

PyObject* chunk_dict(engine::LegacyChunkRun& run) {
  DictBuilder dict;
  binding::set_fields(dict, kChunkHeadFields, run);
  binding::set_fields(dict, kLegacyTotalFields, run.totals);
  binding::set_fields(dict, kChunkFlagFields, run);
  // Takes run by non-const reference because hand_over_into is given the run's wake and row
  // columns.
  binding::hand_over_into(dict, kWakeColumns, run);
  binding::hand_over_into(dict, kRowColumns, run.rows);
  return dict.finish();
}

struct RunUntilArgs {
  std::uint64_t stop_bar;
  LegacyTape tape;
  engine::LegacyWakeFlags flags;
  bool wake_on_liquidation;  // accepted for the callers' protocol; the session cannot liquidate
};

PyObject* run_until_chunk(ReactiveSession& self, RunUntilArgs& args) {
  const std::uint64_t stop_bar = args.stop_bar;
  LegacyTape& tape = args.tape;
  const engine::LegacyWakeFlags& flags = args.flags;
  // Order matters: first layout, then a checked copy against the market's bar count, then chunk
  // bounds from the session's position and stop_bar.
  if (!tape.check_layout()) return nullptr;
  auto checked = engine::check_legacy_tape_copy(self.session.market->n_bars, tape.view());
  if (!checked) return binding::raise(checked.error());
  auto bounds = engine::legacy_chunk_bounds(self.session, stop_bar);
  if (!bounds) return binding::raise(bounds.error());
  // The chunk's commands are converted here, once, so that the pass below reads no caller array.
  const engine::LegacyBarCommands commands = engine::convert_legacy_bars(*checked, bounds->start_bar, stop_bar + 1);
  auto run =
      binding::without_gil([&] { return engine::run_until_without_gil(self.session, commands, *bounds, flags); });
  if (!run) return binding::raise(run.error());
  return chunk_dict(*run);
}

// ---- tape runs -----------------------------------------------------------------------------------

PyObject* audit_dict(engine::LegacyTapeRun& run) {
  // The audit dict holds the per-bar paths, the fill and event rows, and every total except the
  // first two fields of kLegacyTotalFields.
  DictBuilder dict;
  binding::hand_over_into(dict, kPathColumns, run.paths);
  binding::hand_over_into(dict, kRowColumns, run.rows);
  binding::set_fields(dict, kAuditTotalFields, run.totals);
  return dict.finish();
}

// The bar count passed is the market's full n_bars, the same count whose bars run_tape converts.
PyObject* score_result(const engine::LegacyTapeRun& run, std::uint64_t bars) {
  return new_batched_score_result(BatchedScoreRecord{run.totals, bars});
}

// RetainRows selects the output: false gives the score object for run_tape_score, and true gives
// the audit dict for run_tape_audit.
template <bool RetainRows>
PyObject* run_tape(ReactiveSession& self, LegacyTape& tape) {
  if (!tape.check_layout()) return nullptr;
  const std::uint64_t n_bars = self.session.market->n_bars;
  auto checked = engine::check_legacy_tape_copy(n_bars, tape.view());
  if (!checked) return binding::raise(checked.error());
  // The whole tape is converted here, once, so that the pass below reads no caller array.
  const engine::LegacyBarCommands commands = engine::convert_legacy_bars(*checked, 0, n_bars);
  auto run = binding::without_gil([&] { return engine::run_session_tape(self.session, commands, RetainRows); });
  if (!run) return binding::raise(run.error());
  // if constexpr compiles only the branch for this instantiation, so the score build never calls
  // audit_dict.
  if constexpr (RetainRows) {
    return audit_dict(*run);
  } else {
    return score_result(*run, n_bars);
  }
}

// ---- class ---------------------------------------------------------------------------------------

using binding::arg;

}  // namespace

// Every method after the constructor and from_prepared takes the session with an exclusive borrow.
// The liquidation flag is exposed under the underscore name _wake_on_liquidation.
const binding::ClassDef kReactiveSessionCore = binding::define_class<ReactiveSession>(
    {"ReactiveSessionCore", binding::ModulePart::Builtins, ""},
    {
        binding::constructor<construct>({market::market_arrays<&ConstructArgs::market>(kOneDimension),
                                         contract_settings<&ConstructArgs::settings>()}),
        binding::class_method<from_prepared>(
            "from_prepared", {binding::object_arg<&FromPreparedArgs::prepared>("prepared", market::kPreparedMarketCore),
                              contract_settings<&FromPreparedArgs::settings>()}),
        binding::method<step, Borrow::Exclusive>(
            "step", {arg<&StepArgs::bar_index>("bar_index"),
                     binding::array_arg<&StepArgs::codes>("command_codes", kTwoDimensions),
                     binding::array_arg<&StepArgs::values>("command_values", kTwoDimensions),
                     binding::array_arg<&StepArgs::expiry>("command_expiry", kOneDimension)}),
        binding::method<reset, Borrow::Exclusive>("reset"),
        binding::method<run_tape<false>, Borrow::Exclusive>("run_tape_score",
                                                            {market::tape_arguments<&LegacyTape::arrays>()}),
        binding::method<run_tape<true>, Borrow::Exclusive>("run_tape_audit",
                                                           {market::tape_arguments<&LegacyTape::arrays>()}),
        binding::method<run_until_chunk, Borrow::Exclusive>(
            "run_until", {arg<&RunUntilArgs::stop_bar>("stop_bar"),
                          market::tape_arguments<&RunUntilArgs::tape, &LegacyTape::arrays>(),
                          arg<&RunUntilArgs::flags, &engine::LegacyWakeFlags::on_fill>("wake_on_fill"),
                          arg<&RunUntilArgs::flags, &engine::LegacyWakeFlags::on_order_event>("wake_on_order_event"),
                          arg<&RunUntilArgs::wake_on_liquidation>("_wake_on_liquidation")}),
    });

}  // namespace corvane::py::session
