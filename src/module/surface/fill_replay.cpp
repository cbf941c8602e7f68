/*
 * Exposes one Python function that replays an explicit fill and funding tape through the engine's
 * linear account and returns a flat dictionary. The binding layer extracts the arguments into
 * FillReplayArguments. drive_fill_replay_v2 then checks layout, lengths and values in a fixed
 * order, copies each borrowed array into an engine::FillReplayInput and runs the replay with the
 * GIL released. The variant it gets back decides how much is written out: the summary alone, the
 * summary plus per-bar paths, or both of those plus the canonical trace split into parallel
 * columns. Any failure raises a Python exception and returns nullptr, and the first failed check
 * wins.
 */
#include "surface/fill_replay.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binding/binding.hpp"
#include "engine/fill_replay.hpp"

namespace corvane::surface {

namespace {

using binding::ArrayRef;
using binding::BoundaryErrorKind;
using binding::DictBuilder;
using engine::account::AccountCode;

// Each message is raised as ValueError by drive_fill_replay_v2, which returns at the first check
// that fails.
constexpr const char* kShapeMismatch =
    "FillReplay V2 requires marks shaped (n_bars, n_symbols) and one contract/leverage per symbol";
constexpr const char* kFillLengths = "FillReplay V2 fill arrays must have equal length";
constexpr const char* kFillBarNegative = "FillReplay V2 fill bar_index must be >= 0";
constexpr const char* kFillSequenceNegative = "FillReplay V2 fill sequence must be >= 0";
constexpr const char* kFillSymbolInvalid = "FillReplay V2 fill symbol must be >= 0";
constexpr const char* kFundingLengths = "FillReplay V2 funding arrays must have equal length";
constexpr const char* kFundingBarNegative = "FillReplay V2 funding bar_index must be >= 0";
constexpr const char* kFundingSequenceNegative = "FillReplay V2 funding sequence must be >= 0";
constexpr const char* kFundingSymbolInvalid = "FillReplay V2 funding symbol must be >= 0";

constexpr const char* kEngineName = "fill_replay_v2_cpp";
constexpr const char* kTraceSchema = "canonical-trace-v2";
constexpr const char* kProfileOutsideNames = "fill replay output profile outside its name table";

// Engine rows store the symbol as uint32, so 4294967295 is the largest index accepted. A negative
// symbol and one above this bound both get the same symbol message.
constexpr std::int64_t kLargestSymbol = std::numeric_limits<std::uint32_t>::max();

// The arguments as extracted, arrays borrowed read-only until the call returns.
struct FillReplayArguments {
  ArrayRef<std::int64_t> timestamps_ns;
  // The only two-dimensional argument, read as (n_bars, n_symbols); every other array is
  // one-dimensional.
  ArrayRef<double> marks;
  ArrayRef<double> contract_sizes;
  ArrayRef<double> leverages;
  // Plain scalars, copied into the struct during extraction; only the ArrayRef members borrow
  // Python memory.
  double initial_capital;
  double maintenance_ratio;
  ArrayRef<std::int64_t> fill_bar;
  ArrayRef<std::int64_t> fill_sequence;
  // Unsigned here, but build_fill_rows stores it in the row's signed fill_id through static_cast;
  // funding_event_id is handled the same way.
  ArrayRef<std::uint64_t> fill_event_id;
  ArrayRef<std::int64_t> fill_symbol;
  ArrayRef<double> fill_signed_qty;
  ArrayRef<double> fill_price;
  ArrayRef<double> fill_fee;
  ArrayRef<std::int64_t> funding_bar;
  ArrayRef<std::int64_t> funding_sequence;
  ArrayRef<std::uint64_t> funding_event_id;
  ArrayRef<std::int64_t> funding_symbol;
  ArrayRef<double> funding_rate;
  // A raw code, parsed by engine::parse_funding_phase only after every array has passed.
  // output_profile is parsed the same way by parse_fill_replay_output_profile.
  std::uint8_t funding_phase;
  double liquidation_fee_rate;
  std::uint8_t output_profile;
  bool invariant_checks;
};

// Raises ValueError with the message and returns nullptr, so a call site can return the call's
// value directly.
PyObject* value_error(const char* message) { return binding::raise(BoundaryErrorKind::ValueError, message); }

// Turns an account configuration refusal code into its text and raises that as ValueError.
PyObject* account_code_value_error(AccountCode code) {
  return value_error(engine::account::account_code_text(code));
}

// Builds the fill rows; nullptr when every row passed, else the message of the first bad row.
const char* build_fill_rows(const FillReplayArguments& a, std::vector<engine::FillReplayFillRow>& rows) {
  // The row count comes from fill_bar alone. The caller must already have checked that every other
  // fill column has this length, because at() reads each of them at the same index.
  const std::size_t n = a.fill_bar.size();
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // ArrayRef::at takes a Py_ssize_t, so the loop index is converted once per row.
    const auto at = static_cast<Py_ssize_t>(i);
    const std::int64_t bar = a.fill_bar.at(at);
    const std::int64_t sequence = a.fill_sequence.at(at);
    const std::int64_t symbol = a.fill_symbol.at(at);
    // Checks run bar, then sequence, then symbol, so a row with bar -1 and symbol -1 reports
    // kFillBarNegative.
    if (bar < 0) return kFillBarNegative;
    if (sequence < 0) return kFillSequenceNegative;
    if (symbol < 0 || symbol > kLargestSymbol) return kFillSymbolInvalid;
    // On an early return, the rows appended so far stay in the vector. The caller raises straight
    // away, and those rows are dropped along with the input.
    rows.push_back(engine::FillReplayFillRow{
        .bar_index = bar,
        .sequence = sequence,
        .fill_id = static_cast<std::int64_t>(a.fill_event_id.at(at)),
        .qty = a.fill_signed_qty.at(at),
        .price = a.fill_price.at(at),
        .fee = a.fill_fee.at(at),
        .symbol = static_cast<std::uint32_t>(symbol),
    });
  }
  return nullptr;
}

// Same contract as build_fill_rows, applied to the funding columns: the first bad row's message,
// or nullptr when every row passes.
const char* build_funding_rows(const FillReplayArguments& a, std::vector<engine::FillReplayFundingRow>& rows) {
  const std::size_t n = a.funding_bar.size();
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = static_cast<Py_ssize_t>(i);
    const std::int64_t bar = a.funding_bar.at(at);
    const std::int64_t sequence = a.funding_sequence.at(at);
    const std::int64_t symbol = a.funding_symbol.at(at);
    if (bar < 0) return kFundingBarNegative;
    if (sequence < 0) return kFundingSequenceNegative;
    if (symbol < 0 || symbol > kLargestSymbol) return kFundingSymbolInvalid;
    rows.push_back(engine::FillReplayFundingRow{
        .bar_index = bar,
        .sequence = sequence,
        .funding_id = static_cast<std::int64_t>(a.funding_event_id.at(at)),
        .rate = a.funding_rate.at(at),
        .symbol = static_cast<std::uint32_t>(symbol),
    });
  }
  return nullptr;
}

// --- result dictionary ---------------------------------------------------------------------------------

std::string hex_words(std::uint64_t first, std::uint64_t second) {
  // Room for 32 hex digits plus snprintf's terminating NUL.
  char text[33];
  // Prints each word as 16 zero-padded lowercase hex digits, first word first. For example, (1,
  // 255) gives fifteen zeros and a 1, followed by fourteen zeros and "ff".
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(second));
  // The explicit length of 32 leaves the NUL out of the returned string.
  return std::string(text, 32);
}

// Returns the name for each enum value. A value outside the three cases throws InternalFailure
// instead of returning null.
const char* profile_name(engine::OutputProfile profile) {
  switch (profile) {
    case engine::OutputProfile::score:
      return "score";
    case engine::OutputProfile::compact:
      return "compact";
    case engine::OutputProfile::audit:
      return "audit";
  }
  throw domain::InternalFailure(kProfileOutsideNames);
}

// Sets the summary keys in this order. liquidation_state is widened to uint32 for Python. Both
// fingerprint strings are built before the set chain, so the string_views passed to set point at
// live strings.
void fill_replay_summary_dict(DictBuilder& dict, const engine::FillReplaySummary& summary) {
  const std::string account = hex_words(summary.account_fingerprint.lane_a, summary.account_fingerprint.lane_b);
  const std::string trace = hex_words(summary.trace_fingerprint.lane_a, summary.trace_fingerprint.lane_b);
  dict.set("final_cash", summary.final_cash)
      .set("final_equity", summary.final_equity)
      .set("total_realized_pnl", summary.total_realized_pnl)
      .set("total_fees", summary.total_fees)
      .set("total_funding", summary.total_funding)
      .set("initial_margin", summary.initial_margin)
      .set("maintenance_margin", summary.maintenance_margin)
      .set("available_equity", summary.available_equity)
      .set("liquidated", summary.liquidated)
      .set("liquidation_state", static_cast<std::uint32_t>(summary.liquidation_state))
      .set("accepted_fill_count", summary.accepted_fill_count)
      .set("rejected_fill_count", summary.rejected_fill_count)
      .set("accepted_funding_count", summary.accepted_funding_count)
      .set("rejected_funding_count", summary.rejected_funding_count)
      .set("account_fingerprint", std::string_view(account))
      .set("trace_fingerprint", std::string_view(trace));
}

// Writes the summary keys first, then the path keys. Each path vector is moved into hand_over, so
// paths must not be read for these vectors after this call.
void fill_replay_paths_dict(DictBuilder& dict, engine::FillReplayPaths& paths) {
  fill_replay_summary_dict(dict, paths.summary);
  // The liquidation states are copied element by element into an int32 vector, so Python receives
  // an int32 array whatever the engine's element type is.
  std::vector<std::int32_t> liquidation_states(paths.liquidation_state_path.begin(),
                                               paths.liquidation_state_path.end());
  // n_bars and n_symbols are set as plain numbers beside the arrays, which gives their dimensions.
  dict.set("n_bars", paths.n_bars)
      .set("n_symbols", paths.n_symbols)
      .set("equity", binding::hand_over(std::move(paths.equity)))
      .set("cash", binding::hand_over(std::move(paths.cash)))
      .set("fees_paid", binding::hand_over(std::move(paths.fees_paid)))
      .set("funding_paid", binding::hand_over(std::move(paths.funding_paid)))
      .set("initial_margin_path", binding::hand_over(std::move(paths.initial_margin_path)))
      .set("maintenance_margin_path", binding::hand_over(std::move(paths.maintenance_margin_path)))
      .set("available_equity_path", binding::hand_over(std::move(paths.available_equity_path)))
      .set("liquidation_state_path", binding::hand_over(std::move(liquidation_states)))
      .set("positions", binding::hand_over(std::move(paths.positions)))
      .set("average_entries", binding::hand_over(std::move(paths.average_entries)));
}

// The trace as parallel columns, built in one pass with every column reserved to its final length.
struct TraceColumns {
  // One vector per output key. After trace_columns returns, every vector has exactly one entry per
  // trace row, in row order.
  std::vector<std::uint64_t> sequence;
  std::vector<std::int64_t> bar_index;
  std::vector<std::int64_t> event_timestamp_ns;
  std::vector<std::int64_t> effective_timestamp_ns;
  std::vector<std::uint16_t> event_kind;
  // Signed 64-bit so a missing symbol can be -1 while every uint32 symbol still fits.
  std::vector<std::int64_t> symbol;
  std::vector<std::int32_t> reason_code;
  std::vector<std::int32_t> order_status_code;
  std::vector<double> qty;
  std::vector<double> price;
  std::vector<double> fee;
  std::vector<double> cash_before;
  std::vector<double> cash_after;
  std::vector<double> position_before;
  std::vector<double> position_after;
  std::vector<double> realized_pnl_before;
  std::vector<double> realized_pnl_after;
  std::vector<double> initial_margin_before;
  std::vector<double> initial_margin_after;
  std::vector<double> maintenance_margin_before;
  std::vector<double> maintenance_margin_after;
  // A missing hash is stored as 0 here; the matching _present column below is the only way to tell
  // it apart from a real hash of 0.
  std::vector<std::uint64_t> state_hash_before;
  std::vector<std::uint64_t> state_hash_after;
  std::vector<std::uint8_t> state_hash_before_present;
  std::vector<std::uint8_t> state_hash_after_present;
};

// Reserves every column to the row count first, so the single pass below never reallocates.
TraceColumns trace_columns(const std::vector<engine::CanonicalTraceRow>& rows) {
  TraceColumns c;
  const std::size_t n = rows.size();
  c.sequence.reserve(n);
  c.bar_index.reserve(n);
  c.event_timestamp_ns.reserve(n);
  c.effective_timestamp_ns.reserve(n);
  c.event_kind.reserve(n);
  c.symbol.reserve(n);
  c.reason_code.reserve(n);
  c.order_status_code.reserve(n);
  // The thirteen double columns share one element type, so they are reserved through a pointer
  // loop.
  for (std::vector<double>* column :
       {&c.qty, &c.price, &c.fee, &c.cash_before, &c.cash_after, &c.position_before, &c.position_after,
        &c.realized_pnl_before, &c.realized_pnl_after, &c.initial_margin_before, &c.initial_margin_after,
        &c.maintenance_margin_before, &c.maintenance_margin_after}) {
    column->reserve(n);
  }
  c.state_hash_before.reserve(n);
  c.state_hash_after.reserve(n);
  c.state_hash_before_present.reserve(n);
  c.state_hash_after_present.reserve(n);
  // One pass appends each row to every column, which keeps all columns aligned index by index.
  for (const engine::CanonicalTraceRow& row : rows) {
    c.sequence.push_back(row.sequence);
    c.bar_index.push_back(row.bar_index);
    c.event_timestamp_ns.push_back(row.event_timestamp_ns);
    c.effective_timestamp_ns.push_back(row.effective_timestamp_ns);
    c.event_kind.push_back(static_cast<std::uint16_t>(row.event_kind));
    // A present symbol 3 becomes 3, and an absent symbol becomes -1.
    c.symbol.push_back(row.symbol ? std::int64_t{*row.symbol} : -1);
    c.reason_code.push_back(row.reason_code);
    c.order_status_code.push_back(row.order_status_code);
    c.qty.push_back(row.qty);
    c.price.push_back(row.price);
    c.fee.push_back(row.fee);
    c.cash_before.push_back(row.cash_before);
    c.cash_after.push_back(row.cash_after);
    c.position_before.push_back(row.position_before);
    c.position_after.push_back(row.position_after);
    c.realized_pnl_before.push_back(row.realized_pnl_before);
    c.realized_pnl_after.push_back(row.realized_pnl_after);
    c.initial_margin_before.push_back(row.initial_margin_before);
    c.initial_margin_after.push_back(row.initial_margin_after);
    c.maintenance_margin_before.push_back(row.maintenance_margin_before);
    c.maintenance_margin_after.push_back(row.maintenance_margin_after);
    // value_or(0) on the hash, paired with a 1/0 presence flag below, so no information is lost.
    c.state_hash_before.push_back(row.state_hash_before.value_or(0));
    c.state_hash_after.push_back(row.state_hash_after.value_or(0));
    c.state_hash_before_present.push_back(row.state_hash_before.has_value() ? 1 : 0);
    c.state_hash_after_present.push_back(row.state_hash_after.has_value() ? 1 : 0);
  }
  return c;
}

// Takes the rows by rvalue reference. The count is read before the columns are built and the rows
// are cleared.
void fill_replay_trace_dict(DictBuilder& dict, std::vector<engine::CanonicalTraceRow>&& rows) {
  const std::uint64_t count = rows.size();
  TraceColumns c = trace_columns(rows);
  rows = {};  // the columns hold everything the caller sees; the rows go before the arrays are built
  using binding::hand_over;
  // trace_rows is a plain count placed ahead of the columns, so a caller can read the column
  // length even when the trace is empty. The two presence columns go through hand_over_bools
  // rather than hand_over.
  dict.set("trace_rows", count)
      .set("trace_sequence", hand_over(std::move(c.sequence)))
      .set("trace_bar_index", hand_over(std::move(c.bar_index)))
      .set("trace_event_timestamp_ns", hand_over(std::move(c.event_timestamp_ns)))
      .set("trace_effective_timestamp_ns", hand_over(std::move(c.effective_timestamp_ns)))
      .set("trace_event_kind", hand_over(std::move(c.event_kind)))
      .set("trace_symbol", hand_over(std::move(c.symbol)))
      .set("trace_reason_code", hand_over(std::move(c.reason_code)))
      .set("trace_order_status_code", hand_over(std::move(c.order_status_code)))
      .set("trace_qty", hand_over(std::move(c.qty)))
      .set("trace_price", hand_over(std::move(c.price)))
      .set("trace_fee", hand_over(std::move(c.fee)))
      .set("trace_cash_before", hand_over(std::move(c.cash_before)))
      .set("trace_cash_after", hand_over(std::move(c.cash_after)))
      .set("trace_position_before", hand_over(std::move(c.position_before)))
      .set("trace_position_after", hand_over(std::move(c.position_after)))
      .set("trace_realized_pnl_before", hand_over(std::move(c.realized_pnl_before)))
      .set("trace_realized_pnl_after", hand_over(std::move(c.realized_pnl_after)))
      .set("trace_initial_margin_before", hand_over(std::move(c.initial_margin_before)))
      .set("trace_initial_margin_after", hand_over(std::move(c.initial_margin_after)))
      .set("trace_maintenance_margin_before", hand_over(std::move(c.maintenance_margin_before)))
      .set("trace_maintenance_margin_after", hand_over(std::move(c.maintenance_margin_after)))
      .set("trace_state_hash_before", hand_over(std::move(c.state_hash_before)))
      .set("trace_state_hash_after", hand_over(std::move(c.state_hash_after)))
      .set("trace_state_hash_before_present", binding::hand_over_bools(std::move(c.state_hash_before_present)))
      .set("trace_state_hash_after_present", binding::hand_over_bools(std::move(c.state_hash_after_present)));
}

// Takes the result by value so the branches can move its vectors out. "engine" and
// "canonical_trace_schema" always come first. output_profile is then chosen by which alternative
// the variant holds, not by the profile argument.
PyObject* fill_replay_result_dict(engine::FillReplayResult result) {
  DictBuilder dict;
  dict.set("engine", kEngineName).set("canonical_trace_schema", kTraceSchema);
  std::visit(
      [&dict](auto& form) {
        using Form = std::decay_t<decltype(form)>;
        // A bare summary is reported as the score profile and gets no path or trace keys.
        if constexpr (std::is_same_v<Form, engine::FillReplaySummary>) {
          dict.set("output_profile", profile_name(engine::OutputProfile::score));
          fill_replay_summary_dict(dict, form);
        } else if constexpr (std::is_same_v<Form, engine::FillReplayPaths>) {
          // Paths without a trace are reported as the compact profile.
          dict.set("output_profile", profile_name(engine::OutputProfile::compact));
          fill_replay_paths_dict(dict, form);
        } else {
          // Every other alternative is treated as audit: it carries paths and a trace, and the
          // path keys are written before the trace columns.
          dict.set("output_profile", profile_name(engine::OutputProfile::audit));
          fill_replay_paths_dict(dict, form.paths);
          fill_replay_trace_dict(dict, std::move(form.trace));
        }
      },
      result);
  // finish() produces the dictionary that becomes the Python return value.
  return dict.finish();
}

// Everything after argument extraction, in the order the checks are promised to callers.
PyObject* drive_fill_replay_v2(FillReplayArguments& a) {
  // Value-initialised, then filled in step by step and finally moved into the replay.
  engine::FillReplayInput input{};
  // The dimensions are read before any layout check. marks is declared two-dimensional, so dim(1)
  // exists.
  const Py_ssize_t n_bars = a.marks.dim(0);
  const Py_ssize_t n_symbols = a.marks.dim(1);
  // The timestamps are checked and copied ahead of the shape check. A layout failure returns
  // nullptr with the error already raised by check_layout.
  if (!binding::check_layout(a.timestamps_ns)) return nullptr;
  a.timestamps_ns.copy_to(input.timestamps_ns);
  const auto symbols = static_cast<std::size_t>(n_symbols);
  // For example, marks shaped (100, 3) needs 100 timestamps, 3 contract sizes and 3 leverages.
  // Zero symbols are refused here; zero bars are not.
  if (a.timestamps_ns.size() != static_cast<std::size_t>(n_bars) || n_symbols == 0 ||
      a.contract_sizes.size() != symbols || a.leverages.size() != symbols) {
    return value_error(kShapeMismatch);
  }
  // Layout is checked only once the shapes agree, so a shape error is reported before a layout
  // error on these arrays.
  if (!binding::check_layout(a.marks, a.contract_sizes, a.leverages)) return nullptr;
  a.marks.copy_to(input.marks);
  // Local vectors, because these two arrays feed the account config factory rather than the input
  // directly.
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  a.contract_sizes.copy_to(contract_sizes);
  a.leverages.copy_to(leverages);

  // For the fill columns, layout is checked first, then equal lengths, then per-row values. A tape
  // of all-empty fill columns passes every step.
  if (!binding::check_layout(a.fill_bar, a.fill_sequence, a.fill_event_id, a.fill_symbol, a.fill_signed_qty,
                             a.fill_price, a.fill_fee)) {
    return nullptr;
  }
  const std::size_t fills = a.fill_bar.size();
  if (a.fill_sequence.size() != fills || a.fill_event_id.size() != fills || a.fill_symbol.size() != fills ||
      a.fill_signed_qty.size() != fills || a.fill_price.size() != fills || a.fill_fee.size() != fills) {
    return value_error(kFillLengths);
  }
  if (const char* refusal = build_fill_rows(a, input.fills)) return value_error(refusal);

  // Funding is checked after the fills are complete, so any fill error is reported before any
  // funding error.
  if (!binding::check_layout(a.funding_bar, a.funding_sequence, a.funding_event_id, a.funding_symbol,
                             a.funding_rate)) {
    return nullptr;
  }
  const std::size_t funding = a.funding_bar.size();
  if (a.funding_sequence.size() != funding || a.funding_event_id.size() != funding ||
      a.funding_symbol.size() != funding || a.funding_rate.size() != funding) {
    return value_error(kFundingLengths);
  }
  if (const char* refusal = build_funding_rows(a, input.funding)) return value_error(refusal);

  // The phase is parsed before the profile, and each parser's own error is raised as it stands.
  const auto phase = engine::parse_funding_phase(a.funding_phase);
  if (!phase) return binding::raise(phase.error());
  const auto profile = engine::parse_fill_replay_output_profile(a.output_profile);
  if (!profile) return binding::raise(profile.error());
  // The factory consumes both vectors. A refusal code is raised as ValueError through
  // account_code_text.
  auto config = engine::new_fill_replay_account_config(std::move(contract_sizes), std::move(leverages), *phase,
                                                       a.initial_capital, a.maintenance_ratio,
                                                       a.liquidation_fee_rate);
  if (!config) return account_code_value_error(config.error());
  // Set on the built config rather than passed to the factory.
  config->invariant_checks = a.invariant_checks;

  // n_symbols comes from the second dimension of marks, which the shape check has already matched
  // to the per-symbol arrays.
  input.n_symbols = symbols;
  input.config = std::move(*config);
  input.output_profile = *profile;
  // The replay works on the copies above only; its input is freed before the lock is taken back.
  auto result = binding::without_gil([&input] { return engine::run_fill_replay(std::move(input)); });
  // A replay failure is raised as the engine's own error.
  if (!result) return binding::raise(result.error());
  // The result is moved in, so its vectors can be handed to Python without another copy.
  return fill_replay_result_dict(std::move(*result));
}

using A = FillReplayArguments;
using binding::arg;
using binding::array_arg;

}  // namespace

// The table's order and names make up the Python signature. marks is the only array given 2, which
// matches its use as (n_bars, n_symbols). The four scalars given a second value use it as their
// default: funding_phase 1, liquidation_fee_rate 0.0, output_profile 2, invariant_checks true.
const binding::FunctionDef kRunFillReplayV2Native = binding::function<drive_fill_replay_v2>(
    "run_fill_replay_v2_native",
    {array_arg<&A::timestamps_ns>("timestamps_ns", 1), array_arg<&A::marks>("marks", 2),
     array_arg<&A::contract_sizes>("contract_sizes", 1), array_arg<&A::leverages>("leverages", 1),
     arg<&A::initial_capital>("initial_capital"), arg<&A::maintenance_ratio>("maintenance_ratio"),
     array_arg<&A::fill_bar>("fill_bar", 1), array_arg<&A::fill_sequence>("fill_sequence", 1),
     array_arg<&A::fill_event_id>("fill_event_id", 1), array_arg<&A::fill_symbol>("fill_symbol", 1),
     array_arg<&A::fill_signed_qty>("fill_signed_qty", 1), array_arg<&A::fill_price>("fill_price", 1),
     array_arg<&A::fill_fee>("fill_fee", 1), array_arg<&A::funding_bar>("funding_bar", 1),
     array_arg<&A::funding_sequence>("funding_sequence", 1), array_arg<&A::funding_event_id>("funding_event_id", 1),
     array_arg<&A::funding_symbol>("funding_symbol", 1), array_arg<&A::funding_rate>("funding_rate", 1),
     arg<&A::funding_phase>("funding_phase", 1), arg<&A::liquidation_fee_rate>("liquidation_fee_rate", 0.0),
     arg<&A::output_profile>("output_profile", 2), arg<&A::invariant_checks>("invariant_checks", true)},
    "Runs a whole explicit-fill tape through the linear accounting authority. The route has no matching "
    "logic: the supplied fills, marks and scheduled funding events are the complete typed input.");

}  // namespace corvane::surface
