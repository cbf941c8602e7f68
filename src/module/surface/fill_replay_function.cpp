/*
 * Exposes one Python function that replays an explicit fill and funding tape through the engine's
 * linear account and returns a flat dictionary. The arguments land in FillReplayArguments.
 * drive_fill_replay_v2 validates them in a fixed order, copies them into an engine input and runs
 * the replay without the GIL. The result is then written through constant field and column tables,
 * each of which fixes a key, its source and its position. Every result starts with the three head
 * keys, followed by the summary. The paths form adds sizes, account paths, liquidation states and
 * per-symbol matrices, and the audit form adds the trace, gathered row by row into columns.
 */
#include "module/surface/fill_replay_function.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/fill_replay.hpp"
#include "module/binding/binding.hpp"
#include "module/binding/record.hpp"

namespace corvane::py::surface {

namespace {

using binding::ArrayRef;
using binding::DictBuilder;

// Each message is raised through value_error by drive_fill_replay_v2, which stops at the first
// check that fails.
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

// Engine rows store the symbol as uint32, so both a negative symbol and one above this bound are
// refused with the symbol message.
constexpr std::int64_t kLargestSymbol = std::numeric_limits<std::uint32_t>::max();

// The arguments as extracted, arrays borrowed read-only until the call returns.
struct FillReplayArguments {
  ArrayRef<std::int64_t> timestamps_ns;
  // Two-dimensional (n_bars, n_symbols); every other array argument is one-dimensional.
  ArrayRef<double> marks;
  ArrayRef<double> contract_sizes;
  ArrayRef<double> leverages;
  double initial_capital;
  double maintenance_ratio;
  ArrayRef<std::int64_t> fill_bar;
  ArrayRef<std::int64_t> fill_sequence;
  // Unsigned here, but stored in the row's signed id through static_cast, as is funding_event_id.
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
  // Raw codes for the phase and the profile, parsed by the engine only after every array has
  // passed its checks.
  std::uint8_t funding_phase;
  double liquidation_fee_rate;
  std::uint8_t output_profile;
  bool invariant_checks;
};

// Wraps the message in a domain value error, raises it and returns nullptr, so callers can return
// the call's value directly.
PyObject* value_error(const char* message) { return binding::raise(domain::value_error(message)); }

// Builds the fill rows; nullptr when every row passed, else the message of the first bad row.
const char* build_fill_rows(const FillReplayArguments& a, std::vector<engine::FillReplayFillRow>& rows) {
  // The count comes from fill_bar alone. The caller must already have matched every other column's
  // length, because each column is read at the same index.
  const std::size_t n = a.fill_bar.size();
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = static_cast<Py_ssize_t>(i);
    const std::int64_t bar = a.fill_bar.at(at);
    const std::int64_t sequence = a.fill_sequence.at(at);
    const std::int64_t symbol = a.fill_symbol.at(at);
    // Checks run bar, then sequence, then symbol, so a row with bar -1 and sequence -1 reports the
    // bar message.
    if (bar < 0) return kFillBarNegative;
    if (sequence < 0) return kFillSequenceNegative;
    if (symbol < 0 || symbol > kLargestSymbol) return kFillSymbolInvalid;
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

// Same contract for the funding columns: nullptr when every row passes, otherwise the message of
// the first bad row.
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
  // Room for 32 hex digits plus the NUL. For example, (0, 16) prints 16 zeros followed by fourteen
  // zeros and "10".
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(second));
  return std::string(text, 32);
}

// Returns the name for each enum value; any value outside them throws InternalFailure.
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

// The macro stringizes the member, so each key matches its member name exactly. It is undefined
// again right after the table.
#define CORVANE_SUMMARY(member) binding::field<&engine::FillReplaySummary::member>(#member)

// Templated on the member pointer so one function serves both fingerprints. The temporary string
// from hex_words lives until to_python has finished with it.
template <auto Fingerprint>
PyObject* fingerprint_text(const engine::FillReplaySummary& summary) {
  const auto& fingerprint = summary.*Fingerprint;
  return binding::to_python(std::string_view(hex_words(fingerprint.lane_a, fingerprint.lane_b)));
}

// Entries follow dictionary key order. liquidation_state is exposed as uint32, and the two
// fingerprints are computed as 32-character hex strings rather than read as members.
constexpr std::array kSummaryFields{
    CORVANE_SUMMARY(final_cash),
    CORVANE_SUMMARY(final_equity),
    CORVANE_SUMMARY(total_realized_pnl),
    CORVANE_SUMMARY(total_fees),
    CORVANE_SUMMARY(total_funding),
    CORVANE_SUMMARY(initial_margin),
    CORVANE_SUMMARY(maintenance_margin),
    CORVANE_SUMMARY(available_equity),
    CORVANE_SUMMARY(liquidated),
    binding::field_as<std::uint32_t, &engine::FillReplaySummary::liquidation_state>("liquidation_state"),
    CORVANE_SUMMARY(accepted_fill_count),
    CORVANE_SUMMARY(rejected_fill_count),
    CORVANE_SUMMARY(accepted_funding_count),
    CORVANE_SUMMARY(rejected_funding_count),
    binding::computed<engine::FillReplaySummary>("account_fingerprint",
                                                 fingerprint_text<&engine::FillReplaySummary::account_fingerprint>),
    binding::computed<engine::FillReplaySummary>("trace_fingerprint",
                                                 fingerprint_text<&engine::FillReplaySummary::trace_fingerprint>),
};

#undef CORVANE_SUMMARY

// The path dimensions, written as plain numbers ahead of the arrays they describe.
constexpr std::array kPathSizeFields{
    binding::field<&engine::FillReplayPaths::n_bars>("n_bars"),
    binding::field<&engine::FillReplayPaths::n_symbols>("n_symbols"),
};

// The per-bar paths, handed over whole; the liquidation states, kept unsigned, are shown as int32 and
// go between the account paths and the per-symbol matrices.
constexpr std::tuple kAccountPathColumns{
    binding::column<&engine::FillReplayPaths::equity>("equity"),
    binding::column<&engine::FillReplayPaths::cash>("cash"),
    binding::column<&engine::FillReplayPaths::fees_paid>("fees_paid"),
    binding::column<&engine::FillReplayPaths::funding_paid>("funding_paid"),
    binding::column<&engine::FillReplayPaths::initial_margin_path>("initial_margin_path"),
    binding::column<&engine::FillReplayPaths::maintenance_margin_path>("maintenance_margin_path"),
    binding::column<&engine::FillReplayPaths::available_equity_path>("available_equity_path"),
};
// The per-symbol matrices. A tuple is used because each column entry can have its own type.
constexpr std::tuple kSymbolPathColumns{
    binding::column<&engine::FillReplayPaths::positions>("positions"),
    binding::column<&engine::FillReplayPaths::average_entries>("average_entries"),
};

// Computed rather than handed over, because it builds a new int32 vector from the states and
// leaves the engine's vector in place.
constexpr std::array kLiquidationStateFields{
    binding::computed<engine::FillReplayPaths>("liquidation_state_path",
                                               [](const engine::FillReplayPaths& paths) {
                                                 return binding::hand_over(
                                                     std::vector<std::int32_t>(paths.liquidation_state_path.begin(),
                                                                               paths.liquidation_state_path.end()));
                                               }),
};

// The order of the five calls is the key order: summary, sizes, account paths, liquidation states,
// per-symbol matrices. paths is non-const for the hand-over calls.
void fill_replay_paths_dict(DictBuilder& dict, engine::FillReplayPaths& paths) {
  binding::set_fields(dict, kSummaryFields, paths.summary);
  binding::set_fields(dict, kPathSizeFields, paths);
  binding::hand_over_into(dict, kAccountPathColumns, paths);
  binding::set_fields(dict, kLiquidationStateFields, paths);
  binding::hand_over_into(dict, kSymbolPathColumns, paths);
}

using engine::CanonicalTraceRow;

// The key is "trace_" joined to the member name by literal concatenation, so cash_before becomes
// "trace_cash_before".
#define CORVANE_TRACE(member, Element) binding::row_column<&CanonicalTraceRow::member, Element>("trace_" #member)

// The trace as parallel columns, gathered from the rows.
constexpr std::tuple kTraceColumns{
    CORVANE_TRACE(sequence, std::uint64_t),
    CORVANE_TRACE(bar_index, std::int64_t),
    CORVANE_TRACE(event_timestamp_ns, std::int64_t),
    CORVANE_TRACE(effective_timestamp_ns, std::int64_t),
    CORVANE_TRACE(event_kind, std::uint16_t),
    binding::row_value<CanonicalTraceRow, std::int64_t>(
        "trace_symbol", [](const CanonicalTraceRow& row) { return row.symbol ? std::int64_t{*row.symbol} : -1; }),
    CORVANE_TRACE(reason_code, std::int32_t),
    CORVANE_TRACE(order_status_code, std::int32_t),
    CORVANE_TRACE(qty, double),
    CORVANE_TRACE(price, double),
    CORVANE_TRACE(fee, double),
    CORVANE_TRACE(cash_before, double),
    CORVANE_TRACE(cash_after, double),
    CORVANE_TRACE(position_before, double),
    CORVANE_TRACE(position_after, double),
    CORVANE_TRACE(realized_pnl_before, double),
    CORVANE_TRACE(realized_pnl_after, double),
    CORVANE_TRACE(initial_margin_before, double),
    CORVANE_TRACE(initial_margin_after, double),
    CORVANE_TRACE(maintenance_margin_before, double),
    CORVANE_TRACE(maintenance_margin_after, double),
    binding::row_value<CanonicalTraceRow, std::uint64_t>(
        "trace_state_hash_before", [](const CanonicalTraceRow& row) { return row.state_hash_before.value_or(0); }),
    binding::row_value<CanonicalTraceRow, std::uint64_t>(
        "trace_state_hash_after", [](const CanonicalTraceRow& row) { return row.state_hash_after.value_or(0); }),
    binding::row_value<CanonicalTraceRow, std::uint8_t, binding::ColumnKind::boolean>(
        "trace_state_hash_before_present",
        [](const CanonicalTraceRow& row) { return std::uint8_t{row.state_hash_before.has_value()}; }),
    binding::row_value<CanonicalTraceRow, std::uint8_t, binding::ColumnKind::boolean>(
        "trace_state_hash_after_present",
        [](const CanonicalTraceRow& row) { return std::uint8_t{row.state_hash_after.has_value()}; }),
};

#undef CORVANE_TRACE

// The count is written before the columns. gather_into reads through a span over the rows, so they
// are cleared only after it returns.
void fill_replay_trace_dict(DictBuilder& dict, std::vector<CanonicalTraceRow>&& rows) {
  const std::uint64_t count = rows.size();
  dict.set("trace_rows", count);
  binding::gather_into(dict, kTraceColumns, std::span<const CanonicalTraceRow>(rows));
  // Releases the row storage once the columns have been built.
  rows = {};
}

// The three keys that lead every result: the engine, the trace schema and the output profile.
struct ReplayHead {
  // The only state the head fields need: the profile whose name the computed output_profile entry
  // looks up.
  engine::OutputProfile profile;
};

// Two constant keys plus the computed profile name; each result branch writes them first.
constexpr std::array kHeadFields{
    binding::constant<ReplayHead, kEngineName>("engine"),
    binding::constant<ReplayHead, kTraceSchema>("canonical_trace_schema"),
    binding::computed<ReplayHead>(
        "output_profile", [](const ReplayHead& head) { return binding::to_python(profile_name(head.profile)); }),
};

// The alternative held by the variant, not the profile argument, decides which profile is reported
// and which tables follow.
PyObject* fill_replay_result_dict(engine::FillReplayResult result) {
  DictBuilder dict;
  std::visit(
      [&dict](auto& form) {
        using Form = std::decay_t<decltype(form)>;
        // A summary alone is reported as score and gets only the summary fields.
        if constexpr (std::is_same_v<Form, engine::FillReplaySummary>) {
          binding::set_fields(dict, kHeadFields, ReplayHead{engine::OutputProfile::score});
          binding::set_fields(dict, kSummaryFields, form);
        } else if constexpr (std::is_same_v<Form, engine::FillReplayPaths>) {
          // Paths without a trace are reported as compact.
          binding::set_fields(dict, kHeadFields, ReplayHead{engine::OutputProfile::compact});
          fill_replay_paths_dict(dict, form);
        } else {
          // Every other alternative is treated as audit: its paths are written first, then its
          // trace is moved into columns.
          binding::set_fields(dict, kHeadFields, ReplayHead{engine::OutputProfile::audit});
          fill_replay_paths_dict(dict, form.paths);
          fill_replay_trace_dict(dict, std::move(form.trace));
        }
      },
      result);
  return dict.finish();
}

// Everything after argument extraction, in the order the checks are promised to callers.
PyObject* drive_fill_replay_v2(FillReplayArguments& a) {
  // Value-initialised, filled step by step and finally moved into the replay.
  engine::FillReplayInput input{};
  const Py_ssize_t n_bars = a.marks.dim(0);
  const Py_ssize_t n_symbols = a.marks.dim(1);
  // The timestamps are checked and copied ahead of the shape test. A layout failure returns
  // nullptr with the error already set.
  if (!binding::check_layout(a.timestamps_ns)) return nullptr;
  a.timestamps_ns.copy_to(input.timestamps_ns);
  const auto symbols = static_cast<std::size_t>(n_symbols);
  // For example, marks shaped (50, 2) needs 50 timestamps and 2 entries each of contract sizes and
  // leverages. Zero symbols are refused.
  if (a.timestamps_ns.size() != static_cast<std::size_t>(n_bars) || n_symbols == 0 ||
      a.contract_sizes.size() != symbols || a.leverages.size() != symbols) {
    return value_error(kShapeMismatch);
  }
  // Checked only after the shapes agree, so a shape error is reported first.
  if (!binding::check_layout(a.marks, a.contract_sizes, a.leverages)) return nullptr;
  a.marks.copy_to(input.marks);
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  a.contract_sizes.copy_to(contract_sizes);
  a.leverages.copy_to(leverages);

  // Fill columns go through layout, then equal lengths, then per-row values. All funding checks
  // come after this.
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

  if (!binding::check_layout(a.funding_bar, a.funding_sequence, a.funding_event_id, a.funding_symbol, a.funding_rate)) {
    return nullptr;
  }
  const std::size_t funding = a.funding_bar.size();
  if (a.funding_sequence.size() != funding || a.funding_event_id.size() != funding ||
      a.funding_symbol.size() != funding || a.funding_rate.size() != funding) {
    return value_error(kFundingLengths);
  }
  if (const char* refusal = build_funding_rows(a, input.funding)) return value_error(refusal);

  // Phase before profile. The engine's own errors are raised unchanged.
  const auto phase = engine::parse_funding_phase(a.funding_phase);
  if (!phase) return binding::raise(phase.error());
  const auto profile = engine::parse_fill_replay_output_profile(a.output_profile);
  if (!profile) return binding::raise(profile.error());
  auto config = engine::new_fill_replay_account_config(std::move(contract_sizes), std::move(leverages), *phase,
                                                       a.initial_capital, a.maintenance_ratio, a.liquidation_fee_rate);
  // A refusal code is first turned into an engine error by account_code_error, and that error is
  // raised.
  if (!config) return binding::raise(engine::account::account_code_error(config.error()));
  // Applied to the built config rather than passed to the factory.
  config->invariant_checks = a.invariant_checks;

  // n_symbols is the second dimension of marks, already matched to the per-symbol arrays.
  input.n_symbols = symbols;
  input.config = std::move(*config);
  input.output_profile = *profile;
  // The replay works on the copies above only; its input is freed before the lock is taken back.
  auto result = binding::without_gil([&input] { return engine::run_fill_replay(std::move(input)); });
  // A replay failure is raised as the engine's own error.
  if (!result) return binding::raise(result.error());
  return fill_replay_result_dict(std::move(*result));
}

using A = FillReplayArguments;
using binding::arg;
using binding::array_arg;

}  // namespace

// The entries' order and names make up the Python signature. Only marks is given 2, which fits its
// (n_bars, n_symbols) use. funding_phase, liquidation_fee_rate, output_profile and
// invariant_checks default to 1, 0.0, 2 and true.
const binding::FunctionDef kRunFillReplayV2Native = binding::function<drive_fill_replay_v2>(
    "run_fill_replay_v2_native",
    {array_arg<&A::timestamps_ns>("timestamps_ns", 1),
     array_arg<&A::marks>("marks", 2),
     array_arg<&A::contract_sizes>("contract_sizes", 1),
     array_arg<&A::leverages>("leverages", 1),
     arg<&A::initial_capital>("initial_capital"),
     arg<&A::maintenance_ratio>("maintenance_ratio"),
     array_arg<&A::fill_bar>("fill_bar", 1),
     array_arg<&A::fill_sequence>("fill_sequence", 1),
     array_arg<&A::fill_event_id>("fill_event_id", 1),
     array_arg<&A::fill_symbol>("fill_symbol", 1),
     array_arg<&A::fill_signed_qty>("fill_signed_qty", 1),
     array_arg<&A::fill_price>("fill_price", 1),
     array_arg<&A::fill_fee>("fill_fee", 1),
     array_arg<&A::funding_bar>("funding_bar", 1),
     array_arg<&A::funding_sequence>("funding_sequence", 1),
     array_arg<&A::funding_event_id>("funding_event_id", 1),
     array_arg<&A::funding_symbol>("funding_symbol", 1),
     array_arg<&A::funding_rate>("funding_rate", 1),
     arg<&A::funding_phase>("funding_phase", 1),
     arg<&A::liquidation_fee_rate>("liquidation_fee_rate", 0.0),
     arg<&A::output_profile>("output_profile", 2),
     arg<&A::invariant_checks>("invariant_checks", true)},
    "Runs a whole explicit-fill tape through the linear accounting authority. The route has no matching "
    "logic: the supplied fills, marks and scheduled funding events are the complete typed input.");

}  // namespace corvane::py::surface
