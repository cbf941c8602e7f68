/*
 * Turns a caller's walk-forward request into a validated, fingerprinted plan shared by all
 * workers. plan_wfo_runtime parses the intent kind and schedule names, trimming Unicode white
 * space and lower-casing, then binds the program to the template. build_wfo_plan checks the
 * budgets, intent kind, fold count, market budgets and each fold, in that order. It builds one
 * test-window context per fold and hashes everything that fixes the results. The absorb helpers
 * fix the byte order of that hash, so reordering them changes every plan fingerprint.
 */
#include "batch/wfo_plan.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "domain/text.hpp"

namespace corvane::batch {

namespace {

struct IntentName {
  std::string_view name;
  WfoIntentKind kind;
};

// Indexed by the enum's underlying code, so the order must match WfoIntentKind 0 through 7;
// parsing and naming both rely on it.
constexpr std::array<std::string_view, 8> kIntentKindNames = {
    "strategy_ir_signal_target_v1", "target_units_v2",  "target_notional_v2",   "target_weight_v2",
    "equity_fraction_v2",           "static_orders_v2", "portfolio_targets_v2", "strategy_ir_v2"};

// Shorter spellings, accepted only by parsing; two of them name the signal-target kind.
constexpr std::array<IntentName, 9> kIntentAliases = {{
    {"strategy_ir_signal", WfoIntentKind::strategy_ir_signal_target_v1},
    {"signal_target", WfoIntentKind::strategy_ir_signal_target_v1},
    {"target_units", WfoIntentKind::target_units_v2},
    {"target_notional", WfoIntentKind::target_notional_v2},
    {"target_weight", WfoIntentKind::target_weight_v2},
    {"equity_fraction", WfoIntentKind::equity_fraction_v2},
    {"static_orders", WfoIntentKind::static_orders_v2},
    {"portfolio_targets", WfoIntentKind::portfolio_targets_v2},
    {"strategy_ir", WfoIntentKind::strategy_ir_v2},
}};

// Indexed by WfoOptimizerSchedule's code, 0 through 2.
constexpr std::array<std::string_view, 3> kScheduleNames = {"certified_sequential_v1", "throughput_batch_v1",
                                                            "fixed_matrix_v1"};

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence bytes[0..length); malformed input decodes to a non-space.
char32_t decode_utf8(std::string_view bytes) {
  // Only one- to three-byte forms are decoded, which covers every code point is_white_space
  // accepts; four-byte and empty input give U+FFFD, never a space. Example: E3 80 80 gives (3 <<
  // 12) | 0 | 0 = 0x3000.
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };
  switch (bytes.size()) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return 0xFFFD;
  }
}

// Continuation bytes, four-byte leads and invalid leads all report 4; the caller clamps the length
// to what remains of the text.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

std::string trimmed_lower(std::string_view text) {
  while (!text.empty()) {
    // Clamping keeps a sequence cut short at the end of the text inside bounds.
    const std::size_t length = std::min(utf8_sequence_length(static_cast<unsigned char>(text.front())), text.size());
    if (!is_white_space(decode_utf8(text.substr(0, length)))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Steps back over 10xxxxxx continuation bytes to the lead of the last sequence. Example: a
    // trailing C2 A0 starts at C2 and decodes to ((0xC2 & 0x1F) << 6) | (0xA0 & 0x3F) = 0xA0, a
    // no-break space, so it is removed.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_utf8(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  // Only the trimmed text is lower-cased, e.g. " Signal_Target\t" becomes "signal_target".
  return domain::ascii_lower(text);
}

}  // namespace

std::string_view wfo_intent_kind_name(WfoIntentKind kind) {
  // std::array::at throws std::out_of_range for a code outside the table instead of reading past
  // it.
  return kIntentKindNames.at(static_cast<std::size_t>(kind));
}

std::string_view wfo_optimizer_schedule_name(WfoOptimizerSchedule schedule) {
  return kScheduleNames.at(static_cast<std::size_t>(schedule));
}

std::string wfo_budget_exceeded_message(std::string_view label) {
  return "native WFO " + std::string(label) + " budget exceeded";
}

std::string wfo_intent_not_certified_message(WfoIntentKind kind) {
  return "native WFO intent '" + std::string(wfo_intent_kind_name(kind)) +
         "' is not certified in Phase 65; use the explicit compatibility route";
}

bool wfo_folds_shape_holds(std::uint64_t rows, std::uint64_t columns) {
  // Columns must be exactly 6, and a row count of 0 is refused, so an empty fold array never
  // passes.
  return rows != 0 && columns == kWfoFoldColumns;
}

std::expected<std::vector<WfoFold>, domain::Error> read_wfo_folds(std::span<const std::uint32_t> values,
                                                                  std::uint64_t rows, std::uint64_t columns,
                                                                  std::string_view shape_message) {
  // Three checks together: the declared shape, a value count that is a whole number of rows, and
  // that number equal to rows. Example: rows 2 with 12 values passes; 11 or 18 values fail.
  if (!wfo_folds_shape_holds(rows, columns) || values.size() % kWfoFoldColumns != 0 ||
      values.size() / kWfoFoldColumns != rows) {
    return std::unexpected(domain::value_error(std::string(shape_message)));
  }
  std::vector<WfoFold> folds;
  folds.reserve(rows);
  for (std::size_t i = 0; i < values.size(); i += kWfoFoldColumns) {
    // Six consecutive values fill one fold in WfoFold's member order; the checks above keep i + 5
    // in range.
    folds.push_back(WfoFold{values[i], values[i + 1], values[i + 2], values[i + 3], values[i + 4], values[i + 5]});
  }
  return folds;
}

std::expected<WfoIntentKind, domain::Error> parse_wfo_intent_kind(std::string_view name) {
  const std::string key = trimmed_lower(name);
  // Canonical names come first, and their position is the enum code; aliases are tried only when
  // none matches. Any of the eight kinds parses here, though build_wfo_plan accepts only the
  // signal-target one.
  for (std::size_t code = 0; code < kIntentKindNames.size(); ++code) {
    if (key == kIntentKindNames[code]) return static_cast<WfoIntentKind>(code);
  }
  for (const IntentName& alias : kIntentAliases) {
    if (key == alias.name) return alias.kind;
  }
  return std::unexpected(domain::value_error(kWfoUnknownIntentKind));
}

std::expected<WfoOptimizerSchedule, domain::Error> parse_optimizer_schedule(std::string_view name) {
  const std::string key = trimmed_lower(name);
  // No aliases: only the three canonical names match, after trimming and lower-casing.
  for (std::size_t code = 0; code < kScheduleNames.size(); ++code) {
    if (key == kScheduleNames[code]) return static_cast<WfoOptimizerSchedule>(code);
  }
  return std::unexpected(domain::value_error(kWfoUnknownSchedule));
}

std::uint64_t wfo_market_bytes(const WfoPlan& plan) { return scenario_batch_market_bytes(plan.context); }

std::uint64_t wfo_plan_bars(const WfoPlan& plan) {
  return execution::window_bar_count(plan.context.execution_template->window);
}

void batch_absorb_wfo_budgets(BatchFingerprintHasher& hasher, const WfoBudgets& budgets) {
  // Fields are absorbed in a fixed order; changing it or adding one changes every plan fingerprint
  // built from them.
  batch_absorb_u64(hasher, budgets.workers);
  batch_absorb_u64(hasher, budgets.max_metric_rows);
  batch_absorb_u64(hasher, budgets.max_error_rows);
  batch_absorb_optional_u64(hasher, budgets.max_bars);
  batch_absorb_optional_u64(hasher, budgets.max_wall_time_ms);
  batch_absorb_optional_u64(hasher, budgets.max_commands);
  batch_absorb_optional_u64(hasher, budgets.max_orders);
  batch_absorb_optional_u64(hasher, budgets.max_active_orders);
  batch_absorb_optional_u64(hasher, budgets.max_fills);
  batch_absorb_optional_u64(hasher, budgets.max_audit_rows);
  batch_absorb_optional_u64(hasher, budgets.max_native_memory_bytes);
  // max_workers is 16-bit; it is copied into a 64-bit optional so it is absorbed like the other
  // limits.
  std::optional<std::uint64_t> max_workers;
  if (budgets.max_workers.has_value()) max_workers = *budgets.max_workers;
  batch_absorb_optional_u64(hasher, max_workers);
}

void batch_absorb_wfo_folds(BatchFingerprintHasher& hasher, std::span<const WfoFold> folds) {
  // The count goes first, so the fold boundaries are fixed in the hash input, not only the
  // concatenated values.
  batch_absorb_u64(hasher, folds.size());
  for (const WfoFold& fold : folds) {
    batch_absorb_u32(hasher, fold.fold_id);
    batch_absorb_u32(hasher, fold.warmup_start);
    batch_absorb_u32(hasher, fold.train_start);
    batch_absorb_u32(hasher, fold.train_end);
    batch_absorb_u32(hasher, fold.test_start);
    batch_absorb_u32(hasher, fold.test_end);
  }
}

std::expected<void, domain::Error> check_wfo_budget_values(const WfoBudgets& budgets) {
  // The three required values must be non-zero; max_workers is compared inclusively, so workers 4
  // with max 4 passes and 5 fails.
  if (budgets.workers == 0 || budgets.max_metric_rows == 0 || budgets.max_error_rows == 0) {
    return std::unexpected(domain::value_error(kWfoBudgetValuesZero));
  }
  if (budgets.max_workers.has_value() && budgets.workers > *budgets.max_workers) {
    return std::unexpected(domain::value_error(kWfoWorkersExceedMax));
  }
  return {};
}

std::expected<void, domain::Error> check_wfo_market_budgets(const WfoBudgets& budgets, std::uint64_t bars,
                                                            std::uint64_t market_bytes) {
  // Limits apply only when set and are inclusive: 1000 bars under max_bars 1000 passes.
  if (budgets.max_bars.has_value() && bars > *budgets.max_bars) {
    return std::unexpected(domain::value_error(wfo_budget_exceeded_message("bar")));
  }
  if (budgets.max_native_memory_bytes.has_value() && market_bytes > *budgets.max_native_memory_bytes) {
    return std::unexpected(domain::value_error(wfo_budget_exceeded_message("native memory")));
  }
  return {};
}

Fingerprint256 wfo_plan_fingerprint(const execution::ExecutionTemplate& execution_template,
                                    const strategy_ir::StrategyProgram& program, std::span<const WfoFold> folds,
                                    WfoOptimizerSchedule schedule, const WfoBudgets& budgets) {
  BatchFingerprintHasher hasher = new_batch_fingerprint_hasher(kWfoPlanFingerprintTag);
  batch_absorb_digest(hasher, execution_template.fingerprint);
  batch_absorb_digest(hasher, program.fingerprint);
  // The intent byte is the fixed code 0, matching the only kind build_wfo_plan accepts.
  batch_absorb_u8(hasher, static_cast<std::uint8_t>(WfoIntentKind::strategy_ir_signal_target_v1));
  batch_absorb_u8(hasher, static_cast<std::uint8_t>(schedule));
  batch_absorb_wfo_budgets(hasher, budgets);
  batch_absorb_wfo_folds(hasher, folds);
  return batch_fingerprint_finish(hasher);
}

std::expected<WfoPlan, domain::Error> build_wfo_plan(ScenarioBatchContext context, std::vector<WfoFold> folds,
                                                     WfoIntentKind intent_kind, WfoOptimizerSchedule schedule,
                                                     const WfoBudgets& budgets) {
  // Checks run in this order, so a zero budget is reported before an uncertified intent, an empty
  // fold list or an exceeded market budget.
  if (auto valid = check_wfo_budget_values(budgets); !valid) return std::unexpected(std::move(valid.error()));
  if (intent_kind != WfoIntentKind::strategy_ir_signal_target_v1) {
    return std::unexpected(domain::value_error(wfo_intent_not_certified_message(intent_kind)));
  }
  if (folds.empty()) return std::unexpected(domain::value_error(kWfoPlanNeedsFold));
  // Bars come from the whole template window, and the same count is given to each fold's causality
  // check below.
  const std::uint64_t bars = execution::window_bar_count(context.execution_template->window);
  if (auto within = check_wfo_market_budgets(budgets, bars, scenario_batch_market_bytes(context)); !within) {
    return std::unexpected(std::move(within.error()));
  }
  std::vector<ScenarioBatchContext> fold_contexts;
  fold_contexts.reserve(folds.size());
  // The repeated-id position is found once, and the loop reports it only on reaching that index,
  // so an earlier fold's causality error wins.
  const std::size_t repeated = first_repeated_fold_id(folds);
  for (std::size_t f = 0; f < folds.size(); ++f) {
    const WfoFold& fold = folds[f];
    if (!fold_is_causal(fold, bars)) return std::unexpected(domain::value_error(kFoldNotCausal));
    if (f == repeated) return std::unexpected(domain::value_error(kWfoFoldIdsNotUnique));
    // The first fold whose context cannot be built ends the plan with that error.
    auto fold_context = new_fold_batch_context(context, fold);
    if (!fold_context) return std::unexpected(std::move(fold_context.error()));
    fold_contexts.push_back(std::move(*fold_context));
  }
  // The fingerprint reads the folds and the context's template and program before they are moved
  // into the plan below.
  const Fingerprint256 fingerprint =
      wfo_plan_fingerprint(*context.execution_template, *context.program, folds, schedule, budgets);
  return WfoPlan{std::move(context),
                 budgets,
                 std::make_shared<const std::vector<ScenarioBatchContext>>(std::move(fold_contexts)),
                 std::make_shared<const std::vector<WfoFold>>(std::move(folds)),
                 fingerprint,
                 schedule,
                 WfoIntentKind::strategy_ir_signal_target_v1};
}

std::expected<std::shared_ptr<const WfoPlan>, domain::Error> plan_wfo_runtime(WfoPlanArguments arguments) {
  // Each step stops at the first failure: a bad name is reported before binding, and binding
  // before any plan check.
  auto intent_kind = parse_wfo_intent_kind(arguments.intent_kind);
  if (!intent_kind) return std::unexpected(std::move(intent_kind.error()));
  auto schedule = parse_optimizer_schedule(arguments.optimizer_schedule);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  auto context = bind_program_to_template(arguments.execution_template, arguments.program);
  if (!context) return std::unexpected(std::move(context.error()));
  auto plan =
      build_wfo_plan(std::move(*context), std::move(arguments.folds), *intent_kind, *schedule, arguments.budgets);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The plan is frozen as a shared const object that every worker can hold.
  return std::make_shared<const WfoPlan>(std::move(*plan));
}

}  // namespace corvane::batch
