/*
 * Tests that execution requests are built and checked against a flat synthetic market for each
 * workload route. Fixture helpers build a shared template with constant prices, along with order
 * commands, command tapes and package inputs. Each test runs a table of cases through a route
 * builder or through validate_workload_against_market. It compares the exact error text, so the
 * cases fix both which inputs are refused and the order of the checks, because only the first
 * failing check's message comes back. Further tests fix how the audit detail limit follows the
 * output profile and how it feeds the request fingerprint.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "engine/market_tape.hpp"
#include "execution/output_profile.hpp"
#include "execution/request.hpp"
#include "execution/strategy_ir_workload.hpp"
#include "execution/template.hpp"
#include "package/atomic.hpp"
#include "package/v2.hpp"
#include "portfolio/market.hpp"
#include "strategy_ir/compiler.hpp"
#include "strategy_ir/program.hpp"

namespace {

using namespace corvane::execution;
using corvane::domain::CommandAction;
using corvane::domain::CommandTapeV5;
using corvane::domain::OrderSide;
using corvane::domain::OrderType;
using corvane::domain::TimeInForce;
using corvane::domain::TypedCommand;

// Non-finite inputs for the validators; several cases expect NaN and infinity to be refused in the
// same way.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a template over `bars` bars and `symbols` symbols in which every price is 100, and throws
// on any failure so a broken fixture stops the test at once. Bar b gets timestamp (b + 1) * 60e9,
// so bar 0 is 60,000,000,000 and bar 2 is 180,000,000,000. Tests pass an event contract code of 3
// for the templates their cases name next-open; the default 2 is the one every route accepts.
std::shared_ptr<const ExecutionTemplate> flat_template(std::uint64_t bars, std::uint64_t symbols,
                                                       std::uint64_t event_contract_code = 2) {
  // One value per bar and symbol, e.g. 8 entries for 4 bars and 2 symbols; the same vector is
  // passed as all four price series.
  std::vector<double> prices(bars * symbols, 100.0);
  std::vector<std::int64_t> timestamps(bars);
  // The 64-bit literal keeps the product from overflowing int when bar counts grow.
  for (std::uint64_t b = 0; b < bars; ++b) timestamps[b] = static_cast<std::int64_t>(b + 1) * 60'000'000'000LL;
  auto tape = corvane::engine::new_full_market_tape(
      std::move(timestamps), prices, prices, prices, prices, std::vector<double>(bars * symbols, 1e6),
      std::vector<double>(bars * symbols, 0.0), std::vector<std::uint8_t>(bars, 0), symbols);
  // Market tape errors are domain errors, so their text comes from domain_error_text, unlike the
  // template error below, which carries its own text field.
  if (!tape) throw std::runtime_error(corvane::domain::domain_error_text(tape.error()));
  // Three per-symbol vectors of length `symbols`; a length mismatch with the market is what the
  // prepared-route test uses to force kTemplateMarketViewMismatch.
  auto table = new_instrument_table(std::vector<double>(symbols, 1.0), std::vector<double>(symbols, 10.0),
                                    std::vector<double>(symbols, 0.0));
  auto code = parse_event_contract_code(event_contract_code);
  // Both failures share one message because these fixed settings are expected never to fail.
  if (!table || !code) throw std::runtime_error("template fixture settings");
  // The window runs from bar 0 to `bars`, so it covers the whole market; the prepared strategy IR
  // test relies on this when it compares fingerprints.
  auto built = compute_template_fingerprint(std::make_shared<const corvane::engine::FullMarketTape>(std::move(*tape)),
                                            0, bars, std::move(*table), AccountModel{10000.0, 0.01, 0.0, false}, *code);
  if (!built) throw std::runtime_error(built.error().text);
  // A shared pointer to const lets requests hold the same template, which tests confirm by
  // comparing raw pointers.
  return std::make_shared<const ExecutionTemplate>(std::move(*built));
}

// A place order that buys on symbol 0, good till cancelled, with handle 7. With the default
// quantity 1, price 0 and trigger 0 it is a market order that the tape checks accept.
TypedCommand order(OrderType type, double qty = 1.0, double price = 0.0, double trigger = 0.0) {
  TypedCommand command;
  command.action = CommandAction::place;
  command.symbol_id = 0;
  command.side = OrderSide::buy;
  command.order_type = type;
  command.tif = TimeInForce::gtc;
  command.qty = qty;
  command.price = price;
  command.trigger_price = trigger;
  command.order_handle = 7;
  return command;
}

// Targets handle 7 and sets no symbol, order type or quantity; the tape checks still accept it,
// since those fields are required only for place and replace.
TypedCommand cancel() {
  TypedCommand command;
  command.action = CommandAction::cancel;
  command.target_handle = 7;
  return command;
}

// A sealed tape with the given commands per bar.
CommandTapeV5 tape_of(const std::vector<std::vector<TypedCommand>>& bars) {
  // Offsets start at 0 and gain the running command count after each bar, so {{}, {a, b}, {}}
  // gives {0, 0, 2, 2}; a tape of n bars always has n + 1 offsets.
  std::vector<std::uint32_t> offsets = {0};
  std::vector<TypedCommand> commands;
  for (const auto& bar : bars) {
    commands.insert(commands.end(), bar.begin(), bar.end());
    offsets.push_back(static_cast<std::uint32_t>(commands.size()));
  }
  auto tape = corvane::domain::new_command_tape(std::move(offsets), std::move(commands));
  if (!tape) throw std::runtime_error(corvane::domain::domain_error_text(tape.error()));
  return std::move(*tape);
}

// An n-bar tape with no commands, whose offsets are n + 1 zeros.
CommandTapeV5 empty_tape(std::size_t bars) { return tape_of(std::vector<std::vector<TypedCommand>>(bars)); }

// Wraps build_execution_request for tests that expect success, turning any refusal into a thrown
// error.
ExecutionRequest request(std::shared_ptr<const ExecutionTemplate> base, OutputProfile profile, CommandTapeV5 tape) {
  auto built = build_execution_request(std::move(base), profile, CommandTapeWorkload{std::move(tape)});
  if (!built) throw std::runtime_error(built.error().text);
  return std::move(*built);
}

// Codes 0 to 2 parse, keep their numeric value when cast back and have fixed names; 3 and 255 are
// refused with kUnsupportedOutputProfile.
TEST(OutputProfile, ParsesTheThreeCodes) {
  const std::vector<std::pair<std::uint8_t, const char*>> known = {{0, "score"}, {1, "compact"}, {2, "audit"}};
  for (const auto& [code, name] : known) {
    SCOPED_TRACE(name);
    const auto profile = parse_output_profile(code);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*profile), code);
    EXPECT_STREQ(output_profile_name(*profile), name);
  }
  for (const std::uint8_t code : {3, 255}) {
    SCOPED_TRACE(static_cast<int>(code));
    const auto profile = parse_output_profile(code);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error().text, kUnsupportedOutputProfile);
  }
}

// Fixes the numeric value of each WorkloadKind as its position here, 0 to 6, together with its
// name.
TEST(ExecutionWorkload, KindTableNamesAllSevenCodes) {
  const std::vector<std::pair<WorkloadKind, const char*>> table = {
      {WorkloadKind::command_tape_v5, "command_tape_v5"},
      {WorkloadKind::strategy_ir_v1, "strategy_ir_v1"},
      {WorkloadKind::portfolio_target_tape_v1, "portfolio_target_tape_v1"},
      {WorkloadKind::package_tape_v1, "package_tape_v1"},
      {WorkloadKind::portfolio_target_market_v1, "portfolio_target_market_v1"},
      {WorkloadKind::package_atomic_market_v1, "package_atomic_market_v1"},
      {WorkloadKind::package_market_v2, "package_market_v2"},
  };
  for (std::size_t code = 0; code < table.size(); ++code) {
    SCOPED_TRACE(table[code].second);
    EXPECT_EQ(static_cast<std::size_t>(table[code].first), code);
    EXPECT_STREQ(workload_kind_name(table[code].first), table[code].second);
  }
}

// One tape check case: the commands of each bar and the exact error text expected.
struct WorkloadCase {
  const char* name;
  std::vector<std::vector<TypedCommand>> bars;
  std::string error;  // empty: accepted
};

std::vector<WorkloadCase> workload_cases() {
  // Puts the commands in bar 1 of a 4-bar tape, matching the 4-bar window of the template used
  // below; any other bar count is refused first with kWorkloadTapeBarsMismatch.
  const auto one_bar = [](std::vector<TypedCommand> commands) {
    return std::vector<std::vector<TypedCommand>>{{}, std::move(commands), {}, {}};
  };
  auto without_symbol = order(OrderType::market);
  without_symbol.symbol_id.reset();
  auto without_side = order(OrderType::market);
  without_side.side = corvane::domain::kNoSide;
  auto without_tif = order(OrderType::market);
  without_tif.tif = corvane::domain::kNoTimeInForce;
  // The symbol is dropped as well, and the case still expects "has no order type", so the missing
  // type is reported before incomplete fields.
  auto without_type = order(OrderType::market);
  without_type.order_type = corvane::domain::kNoOrderType;
  without_type.symbol_id.reset();
  auto without_activation = order(OrderType::market);
  without_activation.activation = corvane::domain::kNoActivation;
  // Replace with the symbol restored but no type is also refused for the missing type, so replace
  // needs a type just as place does.
  auto replace_without_type = without_type;
  replace_without_type.action = CommandAction::replace;
  replace_without_type.symbol_id = 0;
  // Symbol 2 lies outside a 2-symbol market (ids 0 and 1); a cancel that names a symbol is refused
  // even though a cancel needs none.
  auto cancel_outside = cancel();
  cancel_outside.symbol_id = 2;
  auto amend_bare = cancel();
  amend_bare.action = CommandAction::amend;
  auto cancel_all_bare = cancel();
  cancel_all_bare.action = CommandAction::cancel_all;
  // Both the symbol and the quantity are bad, and the expected symbol message shows the symbol is
  // checked before the quantity.
  auto outside = order(OrderType::market);
  outside.symbol_id = 2;
  outside.qty = kNaN;

  // The shared message for tapes one bar longer or shorter than the 4-bar window.
  const std::string tape_bars = kWorkloadTapeBarsMismatch;
  // The index counts commands across the whole tape, not within a bar. With commands in bars 0, 1
  // and 3, the one in bar 3 is index 2.
  auto message = [](int index, const char* tail) { return "native execution command " + std::to_string(index) + tail; };
  // In these cases limit orders need a positive price and stop market orders a positive trigger;
  // market orders accept price and trigger 0, but a NaN or infinite price or trigger is refused
  // for any type. Quantity must be positive and finite: 5e-324 passes, while -0.0, 0 and infinity
  // fail. Stop limit needs both values positive, a missing activation is accepted, and the first
  // failing command sets the error.
  return {
      {"empty_tape_of_window_bars", {{}, {}, {}, {}}, ""},
      {"tape_one_bar_longer", {{}, {}, {}, {}, {}}, tape_bars},
      {"tape_one_bar_shorter", {{}, {}, {}}, tape_bars},
      {"third_command_limit_at_zero",
       one_bar({order(OrderType::market), order(OrderType::limit, 1.0, 99.0), order(OrderType::limit, 1.0, 0.0)}),
       message(2, " order price or trigger is invalid")},
      {"index_counts_the_whole_tape",
       {{order(OrderType::market)}, {order(OrderType::market)}, {}, {order(OrderType::stop_market, 1.0, 0.0, 0.0)}},
       message(2, " order price or trigger is invalid")},
      {"market_nan_price", one_bar({order(OrderType::market, 1.0, kNaN)}), message(0, " price is invalid")},
      {"market_infinite_trigger", one_bar({order(OrderType::market, 1.0, 0.0, kInf)}), message(0, " price is invalid")},
      {"limit_nan_trigger", one_bar({order(OrderType::limit, 1.0, 100.0, kNaN)}), message(0, " price is invalid")},
      {"market_zero_price_and_trigger", one_bar({order(OrderType::market, 1.0, 0.0, 0.0)}), ""},
      {"cancel_without_symbol_type_or_qty", one_bar({cancel()}), ""},
      {"amend_and_cancel_all_without_fields", one_bar({amend_bare, cancel_all_bare}), ""},
      {"cancel_symbol_outside", one_bar({cancel_outside}), message(0, " symbol is outside prepared market")},
      {"symbol_checked_before_quantity", one_bar({outside}), message(0, " symbol is outside prepared market")},
      {"place_without_order_type", one_bar({without_type}), message(0, " has no order type")},
      {"replace_without_order_type", one_bar({replace_without_type}), message(0, " has no order type")},
      {"place_without_symbol", one_bar({without_symbol}), message(0, " has incomplete order fields")},
      {"place_without_side", one_bar({without_side}), message(0, " has incomplete order fields")},
      {"place_without_tif", one_bar({without_tif}), message(0, " has incomplete order fields")},
      {"place_without_activation", one_bar({without_activation}), ""},
      {"smallest_subnormal_quantity", one_bar({order(OrderType::market, 5e-324)}), ""},
      {"negative_zero_quantity", one_bar({order(OrderType::market, -0.0)}), message(0, " quantity is invalid")},
      {"infinite_quantity", one_bar({order(OrderType::market, kInf)}), message(0, " quantity is invalid")},
      {"stop_limit_zero_trigger", one_bar({order(OrderType::stop_limit, 1.0, 1.0, 0.0)}),
       message(0, " order price or trigger is invalid")},
      {"stop_limit_both_positive", one_bar({order(OrderType::stop_limit, 1.0, 1.0, 1.0)}), ""},
      {"stop_market_positive_trigger", one_bar({order(OrderType::stop_market, 1.0, 0.0, 1.0)}), ""},
      {"first_failure_wins",
       one_bar({order(OrderType::market), order(OrderType::market, 0.0), order(OrderType::limit, 1.0, 0.0)}),
       message(1, " quantity is invalid")},
  };
}

// Each case goes straight to build_execution_request so that refusals can be compared.
TEST(ExecutionRequest, ChecksTheCommandTapeAgainstTheMarket) {
  const auto base = flat_template(4, 2);
  for (const WorkloadCase& c : workload_cases()) {
    SCOPED_TRACE(c.name);
    const auto built = build_execution_request(base, OutputProfile::score, CommandTapeWorkload{tape_of(c.bars)});
    if (c.error.empty()) {
      ASSERT_TRUE(built.has_value()) << built.error().text;
      EXPECT_EQ(workload_kind(built->workload), WorkloadKind::command_tape_v5);
      // A 4-bar window gives an accepted tape 4 + 1 = 5 offsets.
      EXPECT_EQ(embedded_tape(built->workload).offsets.size(), 5u);
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().text, c.error);
    }
  }
}

// The request shares the caller's template rather than owning a copy of it.
TEST(ExecutionRequest, CarriesItsTemplateByReference) {
  const auto base = flat_template(3, 1);
  const ExecutionRequest built = request(base, OutputProfile::compact, empty_tape(3));
  EXPECT_EQ(built.execution_template.get(), base.get());
  EXPECT_EQ(built.output_profile, OutputProfile::compact);
}

// Only the audit profile gets the default limit of 250000. with_audit_detail_limit refuses the
// other profiles with kAuditLimitNeedsAudit.
TEST(ExecutionRequest, OnlyAuditRequestsCarryADetailLimit) {
  const auto base = flat_template(3, 1);
  struct Case {
    OutputProfile profile;
    std::optional<std::uint64_t> limit;
  };
  const std::vector<Case> cases = {
      {OutputProfile::score, std::nullopt}, {OutputProfile::compact, std::nullopt}, {OutputProfile::audit, 250000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(output_profile_name(c.profile));
    const ExecutionRequest built = request(base, c.profile, empty_tape(3));
    EXPECT_EQ(built.audit_detail_limit, c.limit);
    const auto limited = with_audit_detail_limit(built, 10);
    if (c.profile == OutputProfile::audit) {
      ASSERT_TRUE(limited.has_value());
      EXPECT_EQ(limited->audit_detail_limit, std::optional<std::uint64_t>(10));
      // The limit feeds the request fingerprint, so changing 250000 to 10 changes it.
      EXPECT_NE(limited->fingerprint, built.fingerprint);
    } else {
      ASSERT_FALSE(limited.has_value());
      EXPECT_EQ(limited.error().text, kAuditLimitNeedsAudit);
    }
  }
}

// Setting the limit returns a new request: the template pointer and the tape are the same, and the
// original keeps 250000.
TEST(ExecutionRequest, AuditLimitReplacesOnlyLimitAndFingerprint) {
  const auto base = flat_template(3, 1);
  const ExecutionRequest audit = request(base, OutputProfile::audit, tape_of({{}, {order(OrderType::market)}, {}}));

  // A limit of 0 is accepted as a real value, not treated as "no limit".
  const auto zero = with_audit_detail_limit(audit, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->audit_detail_limit, std::optional<std::uint64_t>(0));
  EXPECT_EQ(zero->execution_template.get(), base.get());
  EXPECT_EQ(embedded_tape(zero->workload).offsets, embedded_tape(audit.workload).offsets);
  EXPECT_EQ(audit.audit_detail_limit, std::optional<std::uint64_t>(250000));

  // Returning to 250000 restores the original fingerprint, so the fingerprint follows the current
  // contents, not the order of edits.
  const auto explicit_default = with_audit_detail_limit(*zero, 250000);
  ASSERT_TRUE(explicit_default.has_value());
  EXPECT_EQ(explicit_default->fingerprint, audit.fingerprint);
}

// contains_infinite_value reports true when any of the three sequences holds +inf or -inf in any
// position; NaN alone, finite extremes, -0.0 and empty input give false.
TEST(ContainsInfiniteValue, FindsEitherInfinityAnywhereButNotNaN) {
  struct Case {
    const char* name;
    std::vector<double> first, second, third;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, false},
      {"nan_only", {kNaN}, {kNaN, kNaN}, {kNaN}, false},
      {"finite", {1.0, -1e308}, {0.0}, {-0.0}, false},
      {"negative_infinity_last", {kNaN}, {1.0}, {2.0, -kInf}, true},
      {"positive_infinity_first", {kInf}, {}, {}, true},
      {"infinity_middle", {}, {kNaN, kInf}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contains_infinite_value(c.first, c.second, c.third), c.expected);
  }
}

}  // namespace

namespace {

// A signal-target program on the given symbol with quantity 2 and threshold 0.5; invalid input
// throws so that fixtures fail loudly.
corvane::strategy_ir::StrategyProgram signal_program(std::uint32_t symbol_id = 0, std::uint16_t state_slots = 3) {
  corvane::strategy_ir::StrategyProgramInput input;
  input.kind = corvane::strategy_ir::StrategyKind::signal_target;
  input.symbol_id = symbol_id;
  input.quantity = 2.0;
  input.threshold = 0.5;
  input.state_slots = state_slots;
  auto program = corvane::strategy_ir::new_strategy_program(input);
  if (!program) throw std::runtime_error(corvane::domain::domain_error_text(program.error()));
  return *program;
}

// One signal value per bar of the 4-bar templates; 0.7 and 0.6 exceed the 0.5 threshold, 0.2 does
// not, and -0.9 is negative.
const std::vector<double> kSignal = {0.7, 0.6, 0.2, -0.9};

// The compiled tape has no command in bar 0 and one in each of bars 1 to 3, giving offsets {0, 0,
// 1, 2, 3}. The signal is kept as given and no parameter row is stored when none is passed.
TEST(StrategyIrRequest, CompilesTheProgramOverTheWindow) {
  const auto base = flat_template(4, 2);
  const auto built = new_strategy_ir_request(base, OutputProfile::compact, signal_program(), kSignal, std::nullopt);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  EXPECT_EQ(workload_kind(built->workload), WorkloadKind::strategy_ir_v1);
  EXPECT_EQ(embedded_tape(built->workload).offsets, (std::vector<std::uint32_t>{0, 0, 1, 2, 3}));
  const auto& workload = std::get<StrategyIrWorkload>(built->workload);
  EXPECT_EQ(workload.signal, kSignal);
  EXPECT_FALSE(workload.parameters.has_value());
  EXPECT_EQ(built->execution_template.get(), base.get());
}

// Refusals follow the window: symbol 2 outside 2 symbols, a 3-value signal for 4 bars, a NaN
// signal, and a parameter row that is not four finite values.
TEST(StrategyIrRequest, RefusesInputsThatDoNotFitTheWindow) {
  struct Case {
    const char* name;
    std::uint32_t symbol_id;
    std::vector<double> signal;
    std::optional<std::vector<double>> parameters;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"symbol_outside", 2, kSignal, std::nullopt, corvane::strategy_ir::kWorkloadSymbolMessage},
      {"short_signal", 0, {0.7, 0.6, 0.2}, std::nullopt, corvane::strategy_ir::kWorkloadSignalMessage},
      {"nan_signal", 0, {0.7, kNaN, 0.2, 0.1}, std::nullopt, corvane::strategy_ir::kWorkloadSignalMessage},
      {"row_of_three", 0, kSignal, std::vector<double>{1.0, 0.5, 0.0}, corvane::strategy_ir::kWorkloadRowMessage},
      {"row_with_infinity", 0, kSignal, std::vector<double>{1.0, kInf, 0.0, 0.0},
       corvane::strategy_ir::kWorkloadRowMessage},
  };
  const auto base = flat_template(4, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built =
        new_strategy_ir_request(base, OutputProfile::score, signal_program(c.symbol_id), c.signal, c.parameters);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text, c.error);
  }
}

// A one-symbol template is enough for symbol 0, and the row is stored as given.
TEST(StrategyIrRequest, KeepsAGivenParameterRow) {
  const auto built = new_strategy_ir_request(flat_template(4, 1), OutputProfile::score, signal_program(), kSignal,
                                             std::vector<double>{1.0, 0.1, 0.0, 0.0});
  ASSERT_TRUE(built.has_value()) << built.error().text;
  const auto& workload = std::get<StrategyIrWorkload>(built->workload);
  ASSERT_TRUE(workload.parameters.has_value());
  EXPECT_EQ((*workload.parameters)[1], 0.1);
}

// The workload is compiled once and then changed, to show that the market check repeats the signal
// length and symbol range rules on an already compiled workload.
TEST(StrategyIrRequest, WorkloadCheckAppliesTheKindRules) {
  const auto base = flat_template(4, 2);
  auto compiled = build_strategy_ir_workload(*base, signal_program(), kSignal, std::nullopt);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().text;

  StrategyIrWorkload short_signal = *compiled;
  short_signal.signal.pop_back();
  StrategyIrWorkload far_symbol = *compiled;
  far_symbol.program = signal_program(2);
  struct Case {
    const char* name;
    StrategyIrWorkload workload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signal_one_short", short_signal, kStrategyIrSignalBarsMismatch},
      {"symbol_outside", far_symbol, corvane::strategy_ir::kWorkloadSymbolMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variant is built from each case's workload so that the general check picks the strategy
    // IR rules by kind.
    const auto checked = validate_workload_against_market(*base, ExecutionWorkload(c.workload));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().text, c.error);
  }
  // The unchanged compiled workload passes, so the refusals above come only from the changes.
  EXPECT_TRUE(validate_workload_against_market(*base, ExecutionWorkload(*compiled)).has_value());
}

// A projection must come from the same template and the program's symbol. The foreign template has
// the same flat prices and layout and differs only in contract code 3, yet it is refused like the
// projection of symbol 1.
TEST(StrategyIrRequest, ProjectionOfAnotherTemplateIsRefused) {
  const auto base = flat_template(4, 2);
  const auto other = flat_template(4, 2, 3);
  const auto foreign = project_symbol_closes(*other, 0);
  const auto other_symbol = project_symbol_closes(*base, 1);
  ASSERT_TRUE(foreign.has_value() && other_symbol.has_value());
  for (const SymbolCloseProjection* projection : {&*foreign, &*other_symbol}) {
    const auto compiled = check_and_compile_strategy_ir(*base, signal_program(), kSignal, std::nullopt, *projection);
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().text, corvane::strategy_ir::kWorkloadProjectionMarketMessage);
  }
}

// Contract code 3 is accepted by the command tape and strategy IR routes, while the target, atomic
// package and v2 package routes refuse it.
TEST(ExecutionRequest, NextOpenContractAcceptsTapeAndStrategyIrRequests) {
  const auto next_open = flat_template(4, 1, 3);
  const auto tape = build_execution_request(next_open, OutputProfile::score,
                                            CommandTapeWorkload{tape_of({{}, {order(OrderType::market)}, {}, {}})});
  EXPECT_TRUE(tape.has_value());
  const auto ir = new_strategy_ir_request(next_open, OutputProfile::score, signal_program(), kSignal, std::nullopt);
  EXPECT_TRUE(ir.has_value());
}

// The prepared route builds its own template from the market, instruments, account and contract
// code. Its fingerprint equals the fixture's, because the fixture also spans bars 0 to 4.
TEST(StrategyIrRequest, PreparedRouteBuildsATemplateOverTheWholeMarket) {
  const auto base = flat_template(4, 2, 3);
  const auto built = build_prepared_strategy_ir_request(base->window.market, base->instruments, base->account,
                                                        base->event_contract_code, signal_program(),
                                                        OutputProfile::audit, kSignal, std::nullopt);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  EXPECT_EQ(built->execution_template->fingerprint, base->fingerprint);
  // Audit requests from this route also start at the default detail limit.
  EXPECT_EQ(built->audit_detail_limit, std::optional<std::uint64_t>(kDefaultAuditDetailLimit));

  const auto direct = new_strategy_ir_request(base, OutputProfile::audit, signal_program(), kSignal, std::nullopt);
  ASSERT_TRUE(direct.has_value());
  // Both routes yield the same request fingerprint for the same program, signal and profile.
  EXPECT_EQ(built->fingerprint, direct->fingerprint);

  // A one-symbol table against the 2-symbol market must be refused before any template is built.
  auto narrow = new_instrument_table({1.0}, {1.0}, {0.0});
  ASSERT_TRUE(narrow.has_value());
  const auto mismatched =
      build_prepared_strategy_ir_request(base->window.market, *narrow, base->account, base->event_contract_code,
                                         signal_program(), OutputProfile::score, kSignal, std::nullopt);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().text, kTemplateMarketViewMismatch);
}

}  // namespace

namespace {

using corvane::package::AtomicPackageOrders;
using corvane::package::AtomicPackagePlan;
using corvane::package::PackageLeg;

// The inputs of a portfolio target market request over a window of `bars` bars and `symbols`
// symbols: every target 1 unit, every symbol tradable and fresh, no minimums.
struct TargetInputs {
  // One target per bar and symbol; the route checks that the count equals bars times symbols
  // before it reads the values.
  std::vector<double> targets;
  // Per-cell flags, same length as targets; any length difference is refused with
  // kPortfolioMarketConstraintsInvalid.
  std::vector<std::uint8_t> tradable;
  std::vector<std::uint8_t> stale;
  // Per-symbol minimums that must be finite and not negative; -0.0 counts as zero and passes,
  // while -1e-300 fails.
  std::vector<double> min_qty;
  std::vector<double> min_notional;
  // The route accepts any value here, down to the int64 minimum.
  std::int64_t external_id_start = 1000;
};

TargetInputs target_inputs(std::size_t bars, std::size_t symbols) {
  return TargetInputs{std::vector<double>(bars * symbols, 1.0), std::vector<std::uint8_t>(bars * symbols, 1),
                      std::vector<std::uint8_t>(bars * symbols, 0), std::vector<double>(symbols, 0.0),
                      std::vector<double>(symbols, 0.0)};
}

// Returns a changed copy so that case tables can derive variants from one good input without
// touching it.
template <typename T, typename F>
T with(T value, F change) {
  change(value);
  return value;
}

// Passes each TargetInputs field to the route in its parameter order.
std::expected<ExecutionRequest, corvane::domain::Error> target_request(std::shared_ptr<const ExecutionTemplate> base,
                                                                       const TargetInputs& in,
                                                                       OutputProfile profile = OutputProfile::score) {
  return new_portfolio_target_market_request(std::move(base), profile, in.targets, in.tradable, in.stale, in.min_qty,
                                             in.min_notional, in.external_id_start);
}

// The checks run in order: route contract, then target dimensions, then target finiteness, then
// the constraint arrays. Each case breaks a later check together with an earlier one, and the
// earlier message must win.
TEST(PortfolioTargetMarketRequest, ChecksItsInputsInOrder) {
  const auto base = flat_template(3, 2);
  const auto next_open = flat_template(3, 2, 3);
  const TargetInputs good = target_inputs(3, 2);
  struct Case {
    const char* name;
    std::shared_ptr<const ExecutionTemplate> base;
    TargetInputs inputs;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"next_open_contract_first", next_open, with(good, [](TargetInputs& in) { in.targets.clear(); }),
       kPortfolioMarketRouteContract},
      {"targets_one_short", base, with(good, [](TargetInputs& in) { in.targets.pop_back(); }),
       corvane::portfolio::kTargetTapeDimensionsInvalid},
      {"dimensions_before_constraints", base,
       with(good,
            [](TargetInputs& in) {
              // Seven targets against 3 x 2 = 6, with min_qty also emptied; the dimension error
              // comes first.
              in.targets.push_back(1.0);
              in.min_qty.clear();
            }),
       corvane::portfolio::kTargetTapeDimensionsInvalid},
      {"nan_target", base, with(good, [](TargetInputs& in) { in.targets[4] = kNaN; }),
       corvane::portfolio::kTargetTapeValuesNotFinite},
      {"values_before_constraints", base,
       with(good,
            [](TargetInputs& in) {
              // An infinite target with the stale flags removed; the finiteness error comes first.
              in.targets[0] = kInf;
              in.stale.clear();
            }),
       corvane::portfolio::kTargetTapeValuesNotFinite},
      {"tradable_one_long", base, with(good, [](TargetInputs& in) { in.tradable.push_back(1); }),
       kPortfolioMarketConstraintsInvalid},
      {"stale_one_short", base, with(good, [](TargetInputs& in) { in.stale.pop_back(); }),
       kPortfolioMarketConstraintsInvalid},
      {"min_qty_one_short", base, with(good, [](TargetInputs& in) { in.min_qty.pop_back(); }),
       kPortfolioMarketConstraintsInvalid},
      {"min_notional_one_long", base, with(good, [](TargetInputs& in) { in.min_notional.push_back(0.0); }),
       kPortfolioMarketConstraintsInvalid},
      {"negative_min_qty", base, with(good, [](TargetInputs& in) { in.min_qty[1] = -1e-300; }),
       kPortfolioMarketConstraintsInvalid},
      {"nan_min_notional", base, with(good, [](TargetInputs& in) { in.min_notional[0] = kNaN; }),
       kPortfolioMarketConstraintsInvalid},
      {"infinite_min_qty", base, with(good, [](TargetInputs& in) { in.min_qty[0] = kInf; }),
       kPortfolioMarketConstraintsInvalid},
      {"negative_zero_minimums", base,
       with(good,
            [](TargetInputs& in) {
              // Negative zero compares equal to zero, so the non-negative check accepts it.
              in.min_qty[0] = -0.0;
              in.min_notional[1] = -0.0;
            }),
       ""},
      {"any_external_id_start", base,
       with(good, [](TargetInputs& in) { in.external_id_start = std::numeric_limits<std::int64_t>::min(); }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = target_request(c.base, c.inputs);
    if (!c.error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().text;
    EXPECT_EQ(workload_kind(built->workload), WorkloadKind::portfolio_target_market_v1);
    // An accepted target request embeds an empty tape of 3 bars, giving offsets {0, 0, 0, 0}.
    EXPECT_EQ(embedded_tape(built->workload).offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
    EXPECT_TRUE(embedded_tape(built->workload).commands.empty());
    const auto& workload = std::get<PortfolioTargetMarketWorkload>(built->workload);
    EXPECT_EQ(workload.targets.bars, 3u);
    EXPECT_EQ(workload.targets.symbols, 2u);
    EXPECT_EQ(workload.targets.values, c.inputs.targets);
    EXPECT_EQ(workload.min_qty, c.inputs.min_qty);
    EXPECT_EQ(workload.external_id_start, c.inputs.external_id_start);
  }
}

// A leg with an order id, symbol and signed quantity, other fields left at their defaults.
PackageLeg package_leg(std::int64_t order_id, std::uint32_t symbol, double qty) {
  PackageLeg leg;
  leg.order_id = order_id;
  leg.symbol_id = symbol;
  leg.signed_qty = qty;
  return leg;
}

// Every atomic request here uses two legs: order 5 with +1 on symbol 0 and order 6 with -1 on
// symbol 1.
std::expected<ExecutionRequest, corvane::domain::Error> package_request(std::shared_ptr<const ExecutionTemplate> base,
                                                                        AtomicPackageOrders orders,
                                                                        std::uint64_t command_bar,
                                                                        OutputProfile profile = OutputProfile::score) {
  return new_atomic_package_request(std::move(base), profile, std::move(orders),
                                    {package_leg(5, 0, 1.0), package_leg(6, 1, -1.0)}, command_bar, 0);
}

TEST(AtomicPackageRequest, ChecksContractThenPlan) {
  const auto base = flat_template(3, 2);
  // The sequential variant differs from `orders` only in its last value, 0, and is refused;
  // other_legs names order 7, which no leg carries.
  const AtomicPackageOrders orders{{5, 6}, 9, 2};
  const AtomicPackageOrders single_order{{5}, 9, 0};
  const AtomicPackageOrders sequential{{5, 6}, 9, 0};
  const AtomicPackageOrders other_legs{{5, 7}, 9, 2};
  struct Case {
    const char* name;
    std::shared_ptr<const ExecutionTemplate> base;
    AtomicPackageOrders orders;
    std::uint64_t command_bar;
    std::string error;  // empty: accepted
  };
  // Over 3 bars the command bar must be 1 or 2, so 0 and 3 are refused; the last bar is accepted
  // here, unlike on the v2 route.
  const std::vector<Case> cases = {
      {"next_open_contract_first", flat_template(3, 2, 3), single_order, 0, kAtomicPackageRouteContract},
      {"command_bar_zero", base, orders, 0, corvane::package::kAtomicPlanInvalid},
      {"command_bar_one", base, orders, 1, ""},
      {"command_bar_last", base, orders, 2, ""},
      {"command_bar_past_the_window", base, orders, 3, corvane::package::kAtomicPlanInvalid},
      {"sequential_policy", base, sequential, 1, corvane::package::kAtomicPlanInvalid},
      {"order_ids_of_other_legs", base, other_legs, 1, corvane::package::kAtomicPlanInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the audit profile so that accepted requests can be checked for the default
    // detail limit.
    const auto built = package_request(c.base, c.orders, c.command_bar, OutputProfile::audit);
    if (!c.error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().text;
    EXPECT_EQ(workload_kind(built->workload), WorkloadKind::package_atomic_market_v1);
    EXPECT_EQ(built->audit_detail_limit, std::optional<std::uint64_t>(kDefaultAuditDetailLimit));
    EXPECT_EQ(embedded_tape(built->workload).offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(std::get<AtomicPackagePlan>(built->workload).command_bar, c.command_bar);
  }
}

using corvane::package::PackageLegV2;
using corvane::package::PackageV2;

// One package with one leg, order 5, quantity 1 and fill fraction 1, at the given id and command
// bar.
PackageV2 v2_package(std::int64_t package_id, std::uint64_t command_bar) {
  PackageLegV2 leg;
  leg.order_id = 5;
  leg.signed_qty = 1.0;
  leg.fill_fraction = 1.0;
  PackageV2 package;
  package.legs = {leg};
  package.package_id = package_id;
  package.command_bar = command_bar;
  return package;
}

// Passes the packages to the v2 route with the chosen profile.
std::expected<ExecutionRequest, corvane::domain::Error> v2_request(std::shared_ptr<const ExecutionTemplate> base,
                                                                   std::vector<PackageV2> packages,
                                                                   OutputProfile profile = OutputProfile::score) {
  return new_package_v2_request(std::move(base), profile, std::move(packages));
}

// Over a window of 3 bars only bar 1 leaves a following bar; the workload's own checks follow the
// route's contract check and their messages pass through.
TEST(PackageV2Request, ChecksContractThenWorkload) {
  const auto base = flat_template(3, 2);
  struct Case {
    const char* name;
    std::shared_ptr<const ExecutionTemplate> base;
    std::vector<PackageV2> packages;
    std::string error;  // empty: accepted
  };
  // An empty package list has its own error, while a package without legs fails the clock check
  // instead.
  const std::vector<Case> cases = {
      {"next_open_contract_first", flat_template(3, 2, 3), {}, kPackageV2RouteContract},
      {"no_package", base, {}, corvane::execution::kPackageV2WorkloadEmpty},
      {"command_bar_zero", base, {v2_package(1, 0)}, corvane::execution::kPackageV2CommandBarOutside},
      {"command_bar_one", base, {v2_package(1, 1)}, ""},
      {"command_bar_last", base, {v2_package(1, 2)}, corvane::execution::kPackageV2CommandBarOutside},
      {"package_without_legs",
       base,
       {with(v2_package(1, 1), [](PackageV2& p) { p.legs.clear(); })},
       kPackageV2OutsideClock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = v2_request(c.base, c.packages, OutputProfile::audit);
    if (!c.error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().text;
    EXPECT_EQ(workload_kind(built->workload), WorkloadKind::package_market_v2);
    EXPECT_EQ(built->audit_detail_limit, std::optional<std::uint64_t>(kDefaultAuditDetailLimit));
    EXPECT_EQ(embedded_tape(built->workload).offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
    EXPECT_TRUE(embedded_tape(built->workload).commands.empty());
    const auto& workload = std::get<PackageV2MarketWorkload>(built->workload);
    // The single package sits at bar 1 and is index 0; bars with no package hold -1.
    EXPECT_EQ(workload.package_by_bar, (std::vector<std::int64_t>{-1, 0, -1}));
    EXPECT_EQ(workload.packages.size(), 1u);
  }
}

// The market check repeats each market workload's rules against any template. A bar count mismatch
// is reported as kWorkloadTapeBarsMismatch before any layout or clock rule.
TEST(MarketWorkloads, WorkloadCheckAppliesTheKindRules) {
  const auto base = flat_template(3, 2);
  const auto target = target_request(base, target_inputs(3, 2));
  const auto package = package_request(base, {{5, 6}, 9, 2}, 2);
  const auto v2 = v2_request(base, {v2_package(1, 1)});
  ASSERT_TRUE(target.has_value() && package.has_value() && v2.has_value());
  const auto& targets = std::get<PortfolioTargetMarketWorkload>(target->workload);
  const auto& plan = std::get<AtomicPackagePlan>(package->workload);
  const auto& packages = std::get<PackageV2MarketWorkload>(v2->workload);
  using V2 = PackageV2MarketWorkload;
  struct Case {
    const char* name;
    std::shared_ptr<const ExecutionTemplate> base;
    ExecutionWorkload workload;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"targets_as_built", base, targets, ""},
      {"targets_on_a_longer_window", flat_template(4, 2), targets, kWorkloadTapeBarsMismatch},
      {"targets_of_another_layout", base,
       with(targets,
            [](PortfolioTargetMarketWorkload& w) {
              // 3 x 2 still gives 6 values, so this refusal comes from the stated layout differing
              // from the template, not from the value count.
              w.targets.symbols = 3;
              w.targets.bars = 2;
            }),
       kPortfolioMarketLayoutMismatch},
      {"tradable_short", base, with(targets, [](PortfolioTargetMarketWorkload& w) { w.tradable.pop_back(); }),
       kPortfolioMarketLayoutMismatch},
      {"stale_long", base, with(targets, [](PortfolioTargetMarketWorkload& w) { w.stale.push_back(0); }),
       kPortfolioMarketLayoutMismatch},
      {"targets_of_another_symbol_count", flat_template(3, 3), targets, kPortfolioMarketLayoutMismatch},
      {"package_as_built", base, plan, ""},
      {"package_on_a_shorter_window", flat_template(2, 2), plan, kWorkloadTapeBarsMismatch},
      {"package_past_the_clock", base, with(plan, [](AtomicPackagePlan& p) { p.command_bar = 3; }),
       kAtomicPackageOutsideClock},
      {"package_at_bar_zero", base, with(plan, [](AtomicPackagePlan& p) { p.command_bar = 0; }),
       kAtomicPackageOutsideClock},
      {"package_not_atomic", base,
       with(plan, [](AtomicPackagePlan& p) { p.policy = corvane::package::PackagePolicy::sequential; }),
       kAtomicPackageOutsideClock},
      {"v2_as_built", base, packages, ""},
      {"v2_on_a_longer_window", flat_template(4, 2), packages, kWorkloadTapeBarsMismatch},
      {"v2_without_packages", base, with(packages, [](V2& w) { w.packages.clear(); }), kPackageV2OutsideClock},
      {"v2_at_bar_zero", base, with(packages, [](V2& w) { w.packages[0].command_bar = 0; }), kPackageV2OutsideClock},
      {"v2_on_the_last_bar", base, with(packages, [](V2& w) { w.packages[0].command_bar = 2; }),
       kPackageV2OutsideClock},
      {"v2_largest_bar", base,
       with(packages, [](V2& w) { w.packages[0].command_bar = std::numeric_limits<std::uint64_t>::max(); }),
       kPackageV2OutsideClock},
      {"v2_package_without_legs", base, with(packages, [](V2& w) { w.packages[0].legs.clear(); }),
       kPackageV2OutsideClock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = validate_workload_against_market(*c.base, c.workload);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text, c.error);
    }
  }
}

// All three market routes follow the same profile rule: audit starts at kDefaultAuditDetailLimit
// and accepts a limit of 0, while score and compact carry no limit and refuse one with
// kAuditLimitNeedsAudit.
TEST(MarketWorkloads, AuditLimitFollowsTheProfile) {
  const auto base = flat_template(3, 2);
  for (const OutputProfile profile : {OutputProfile::score, OutputProfile::compact, OutputProfile::audit}) {
    SCOPED_TRACE(output_profile_name(profile));
    const auto target = target_request(base, target_inputs(3, 2), profile);
    const auto package = package_request(base, {{5, 6}, 9, 2}, 1, profile);
    const auto v2 = v2_request(base, {v2_package(1, 1)}, profile);
    ASSERT_TRUE(target.has_value() && package.has_value() && v2.has_value());
    // Pointers let one loop cover requests that hold different workload kinds.
    for (const ExecutionRequest* built : {&*target, &*package, &*v2}) {
      const auto limited = with_audit_detail_limit(*built, 0);
      if (profile == OutputProfile::audit) {
        EXPECT_EQ(built->audit_detail_limit, std::optional<std::uint64_t>(kDefaultAuditDetailLimit));
        ASSERT_TRUE(limited.has_value());
        EXPECT_EQ(limited->audit_detail_limit, std::optional<std::uint64_t>(0));
      } else {
        EXPECT_FALSE(built->audit_detail_limit.has_value());
        ASSERT_FALSE(limited.has_value());
        EXPECT_EQ(limited.error().text, kAuditLimitNeedsAudit);
      }
    }
  }
}

}  // namespace
