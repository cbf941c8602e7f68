/*
 * Exercises the strategy IR from input validation through byte serialisation, fingerprinting,
 * disassembly and compilation into command tapes. Each test makes a StrategyProgramInput with
 * program_input and turns it into a StrategyProgram with new_strategy_program. It then inspects
 * the program, or passes it to compile_strategy_program or check_strategy_ir_window_and_compile
 * along with per-bar signals, closes and an optional four-value parameter row. Errors are compared
 * as exact text and in a fixed precedence, so several table cases break two fields at once to pin
 * which check runs first. Compiled tapes are compared column by column through Row and
 * expect_rows, with doubles compared exactly.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "strategy_ir/compiler.hpp"
#include "strategy_ir/program.hpp"

namespace {

using namespace corvane::strategy_ir;
using corvane::domain::domain_error_text;
using corvane::domain::DomainError;
using corvane::domain::fingerprint_hex;

// Non-finite values used to probe each finiteness check in the tables below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

StrategyProgramInput program_input(StrategyKind kind) {
  StrategyProgramInput input;
  input.kind = kind;
  if (kind == StrategyKind::fixed_bracket) {
    input.take_profit_pct = 0.02;
    input.stop_loss_pct = 0.01;
  }
  return input;
}

// Builds a program the test expects to be valid, recording the domain error text as a non-fatal
// failure when it is not.
StrategyProgram build(const StrategyProgramInput& input) {
  auto program = new_strategy_program(input);
  if (!program) ADD_FAILURE() << domain_error_text(program.error());
  return *program;
}

// Reads width bytes from offset as an unsigned little-endian integer; bytes 0x04, 0x03, 0x02, 0x01
// with width 4 give 0x01020304. at() throws if the range runs past the buffer.
std::uint64_t read_le(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes.at(offset + i)) << (8 * i);
  return value;
}

// Pins the header layout: a 22-byte magic, a u16 version, a u8 kind and a u32 symbol. Four f64
// follow (quantity, threshold, take-profit, stop-loss), then u32 dca_period, u32 max_levels and
// three u16 limits, ending at byte 75.
TEST(StrategyProgram, SerialisesFieldsAtTheirOffsets) {
  StrategyProgramInput input = program_input(StrategyKind::fixed_bracket);
  input.symbol_id = 0x01020304;
  input.quantity = 2.5;
  input.threshold = 0.1;
  input.dca_period = 7;
  input.max_levels = 9;
  input.max_instructions_per_bar = 12;
  input.max_commands_per_bar = 6;
  input.state_slots = 5;
  const std::vector<std::uint8_t> bytes = serialize_strategy_program(build(input));
  // 75 header bytes plus four 11-byte instructions for the bracket kind: 75 + 44 = 119.
  ASSERT_EQ(bytes.size(), 119u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 22), "corvane-strategy-ir-v1");
  EXPECT_EQ(read_le(bytes, 22, 2), 1u);
  // fixed_bracket is written as kind code 3.
  EXPECT_EQ(read_le(bytes, 24, 1), 3u);
  EXPECT_EQ(read_le(bytes, 25, 4), 0x01020304u);
  // Doubles are stored as their IEEE bit patterns, so these comparisons are on exact bits, not on
  // values within a tolerance.
  EXPECT_EQ(read_le(bytes, 29, 8), std::bit_cast<std::uint64_t>(2.5));
  EXPECT_EQ(read_le(bytes, 37, 8), std::bit_cast<std::uint64_t>(0.1));
  EXPECT_EQ(read_le(bytes, 45, 8), std::bit_cast<std::uint64_t>(0.02));
  EXPECT_EQ(read_le(bytes, 53, 8), std::bit_cast<std::uint64_t>(0.01));
  EXPECT_EQ(read_le(bytes, 61, 4), 7u);
  EXPECT_EQ(read_le(bytes, 65, 4), 9u);
  EXPECT_EQ(read_le(bytes, 69, 2), 12u);
  EXPECT_EQ(read_le(bytes, 71, 2), 6u);
  EXPECT_EQ(read_le(bytes, 73, 2), 5u);
  // Instructions: opcode, dst, a, b, imm, eleven bytes each.
  const std::vector<std::vector<std::uint64_t>> instructions = {
      {0, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {4, 0, 1, 0, 0}, {5, 0, 1, 0, 0}};
  // The expected opcode, dst and a columns match the fixed_bracket disassembly. LOAD_SIGNAL comes
  // first, then THRESHOLD_TARGET into slot 1, then EMIT_MARKET_DELTA and EMIT_BRACKET, which both
  // read slot 1.
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    SCOPED_TRACE(i);
    // Instruction i starts at 75 + 11 × i, so the fourth starts at 108. Each holds a u8 opcode,
    // three u16 operands and a u32 immediate.
    const std::size_t at = 75 + 11 * i;
    EXPECT_EQ(read_le(bytes, at, 1), instructions[i][0]);
    EXPECT_EQ(read_le(bytes, at + 1, 2), instructions[i][1]);
    EXPECT_EQ(read_le(bytes, at + 3, 2), instructions[i][2]);
    EXPECT_EQ(read_le(bytes, at + 5, 2), instructions[i][3]);
    EXPECT_EQ(read_le(bytes, at + 7, 4), instructions[i][4]);
  }
}

struct FingerprintCase {
  const char* name;
  StrategyProgramInput input;
  std::size_t serialised_size;
  std::string fingerprint;
};

// The expected digests are pinned hex strings, so any change to the byte layout or field order
// breaks this test, even one that keeps the size. The sizes 108 and 119 are 75 header bytes plus
// three or four 11-byte instructions.
TEST(StrategyProgram, FingerprintIsTheDigestOfTheRawSerialisation) {
  StrategyProgramInput bracket = program_input(StrategyKind::fixed_bracket);
  bracket.symbol_id = 2;
  bracket.quantity = 2.5;
  bracket.threshold = 0.1;
  const std::vector<FingerprintCase> cases = {
      {"default_signal_target", program_input(StrategyKind::signal_target), 108,
       "cd1677a15dec1bd558a5c6e538ae71133d30a015e1507dd279a0f2d0c37e4337"},
      {"fixed_bracket", bracket, 119, "4a51a895f408196d2b1f3920fd8d3076ee95e9a19445b10910e7ce3dffb04168"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StrategyProgram program = build(c.input);
    EXPECT_EQ(serialize_strategy_program(program).size(), c.serialised_size);
    EXPECT_EQ(fingerprint_hex(program.fingerprint), c.fingerprint);
  }
}

// Changing only state_slots must change the fingerprint, so the slot count, serialised at offset
// 73, lies inside the hashed bytes.
TEST(StrategyProgram, FingerprintCoversStateSlots) {
  StrategyProgramInput input = program_input(StrategyKind::signal_target);
  const StrategyProgram three = build(input);
  input.state_slots = 4;
  EXPECT_NE(build(input).fingerprint, three.fingerprint);
}

struct DisassemblyCase {
  StrategyKind kind;
  std::vector<std::string> lines;
};

// Each kind follows the same shape: load the signal, compute a target into slot 1 with a
// kind-specific opcode, then emit the market delta from slot 1. Only fixed_bracket appends
// EMIT_BRACKET, and has_bracket is expected true for that kind alone.
TEST(StrategyProgram, DisassemblesTheKindsInstructionSequence) {
  const std::vector<DisassemblyCase> cases = {
      {StrategyKind::signal_target,
       {"000 LOAD_SIGNAL dst=0 a=0 b=0 imm=0", "001 THRESHOLD_TARGET dst=1 a=0 b=0 imm=0",
        "002 EMIT_MARKET_DELTA dst=0 a=1 b=0 imm=0"}},
      {StrategyKind::grid_level,
       {"000 LOAD_SIGNAL dst=0 a=0 b=0 imm=0", "001 GRID_TARGET dst=1 a=0 b=0 imm=0",
        "002 EMIT_MARKET_DELTA dst=0 a=1 b=0 imm=0"}},
      {StrategyKind::dca_periodic,
       {"000 LOAD_SIGNAL dst=0 a=0 b=0 imm=0", "001 DCA_STATE dst=1 a=0 b=0 imm=0",
        "002 EMIT_MARKET_DELTA dst=0 a=1 b=0 imm=0"}},
      {StrategyKind::fixed_bracket,
       {"000 LOAD_SIGNAL dst=0 a=0 b=0 imm=0", "001 THRESHOLD_TARGET dst=1 a=0 b=0 imm=0",
        "002 EMIT_MARKET_DELTA dst=0 a=1 b=0 imm=0", "003 EMIT_BRACKET dst=0 a=1 b=0 imm=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strategy_kind_name(c.kind)));
    const StrategyProgram program = build(program_input(c.kind));
    EXPECT_EQ(disassemble_program(program), c.lines);
    EXPECT_EQ(program.has_bracket, c.kind == StrategyKind::fixed_bracket);
  }
}

struct ValidationCase {
  const char* name;
  StrategyProgramInput input;
  std::string error;  // empty: the program is built
};

// Applies change to the default input for kind. The captureless lambdas in the tables convert to
// this function pointer, so a case can tweak any field without a named helper.
StrategyProgramInput with(StrategyKind kind, void (*change)(StrategyProgramInput&)) {
  StrategyProgramInput input = program_input(kind);
  change(input);
  return input;
}

// Validation order as pinned here: version, resource limits, parameter finiteness and signs, DCA
// fields, bracket percentages, and finally the instruction budget against the kind's program
// length.
TEST(StrategyProgram, ValidationReportsTheFirstFailureInOrder) {
  using K = StrategyKind;
  const std::string version = "unsupported strategy IR version";
  // Every limit case in this table expects this same text, whichever limit is broken.
  const std::string limits = "strategy IR program limits resource limit 16 exceeded";
  const std::string parameters = "strategy parameters must be finite with quantity > 0 and threshold >= 0";
  const std::string dca = "periodic DCA requires dca_period and max_levels > 0";
  const std::string bracket = "fixed bracket requires positive take-profit and stop-loss percentages";
  const std::vector<ValidationCase> cases = {
      {"version_zero", with(K::signal_target, [](auto& i) { i.version = 0; }), version},
      {"version_before_limits",
       with(K::signal_target,
            [](auto& i) {
              // Version 2 is rejected as unsupported just like 0, and it is reported even though
              // state_slots 9 also breaks a limit.
              i.version = 2;
              i.state_slots = 9;
            }),
       version},
      {"instructions_limit_zero", with(K::signal_target, [](auto& i) { i.max_instructions_per_bar = 0; }), limits},
      {"instructions_limit_17", with(K::signal_target, [](auto& i) { i.max_instructions_per_bar = 17; }), limits},
      {"commands_limit_zero", with(K::signal_target, [](auto& i) { i.max_commands_per_bar = 0; }), limits},
      {"commands_limit_9", with(K::signal_target, [](auto& i) { i.max_commands_per_bar = 9; }), limits},
      {"state_slots_9", with(K::signal_target, [](auto& i) { i.state_slots = 9; }), limits},
      {"limits_before_parameters",
       with(K::signal_target,
            [](auto& i) {
              // state_slots 9 is one past the widest accepted value of 8, and this limit error is
              // reported ahead of the zero quantity.
              i.state_slots = 9;
              i.quantity = 0;
            }),
       limits},
      {"quantity_zero", with(K::signal_target, [](auto& i) { i.quantity = 0.0; }), parameters},
      {"quantity_nan", with(K::signal_target, [](auto& i) { i.quantity = kNaN; }), parameters},
      {"threshold_negative", with(K::signal_target, [](auto& i) { i.threshold = -0.5; }), parameters},
      {"take_profit_infinite", with(K::signal_target, [](auto& i) { i.take_profit_pct = kInf; }), parameters},
      {"stop_loss_nan", with(K::grid_level, [](auto& i) { i.stop_loss_pct = kNaN; }), parameters},
      {"parameters_before_dca",
       with(K::dca_periodic,
            [](auto& i) {
              // The negative quantity fails the parameter check before the zero dca_period is
              // examined.
              i.quantity = -1;
              i.dca_period = 0;
            }),
       parameters},
      {"dca_period_zero", with(K::dca_periodic, [](auto& i) { i.dca_period = 0; }), dca},
      {"dca_max_levels_zero", with(K::dca_periodic, [](auto& i) { i.max_levels = 0; }), dca},
      {"dca_fields_ignored_by_other_kinds", with(K::signal_target, [](auto& i) { i.dca_period = 0; }), ""},
      {"bracket_take_profit_zero", with(K::fixed_bracket, [](auto& i) { i.take_profit_pct = 0.0; }), bracket},
      {"bracket_stop_loss_negative", with(K::fixed_bracket, [](auto& i) { i.stop_loss_pct = -0.01; }), bracket},
      {"bracket_before_instruction_limit",
       with(K::fixed_bracket,
            [](auto& i) {
              // The percentage check runs before the instruction budget, so the zero take-profit
              // hides the too-small limit of 3 (a bracket program has four instructions).
              i.take_profit_pct = 0;
              i.max_instructions_per_bar = 3;
            }),
       bracket},
      {"bracket_needs_four_instructions", with(K::fixed_bracket, [](auto& i) { i.max_instructions_per_bar = 3; }),
       "strategy IR instructions per bar resource limit 3 exceeded"},
      {"two_instructions_too_few", with(K::dca_periodic, [](auto& i) { i.max_instructions_per_bar = 2; }),
       "strategy IR instructions per bar resource limit 2 exceeded"},
      {"one_instruction_too_few", with(K::signal_target, [](auto& i) { i.max_instructions_per_bar = 1; }),
       "strategy IR instructions per bar resource limit 1 exceeded"},
      {"three_instructions_suffice", with(K::grid_level, [](auto& i) { i.max_instructions_per_bar = 3; }), ""},
      {"bracket_fits_four", with(K::fixed_bracket, [](auto& i) { i.max_instructions_per_bar = 4; }), ""},
      {"widest_limits",
       with(K::signal_target,
            [](auto& i) {
              // The edges that still validate: 8 commands per bar and no state slots at all.
              i.max_commands_per_bar = 8;
              i.state_slots = 0;
            }),
       ""},
  };
  // An empty expected error means the input must build; otherwise the exact domain error text is
  // compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = new_strategy_program(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(program.has_value()) << domain_error_text(program.error());
    } else {
      ASSERT_FALSE(program.has_value());
      EXPECT_EQ(domain_error_text(program.error()), c.error);
    }
  }
}

// Codes 0 to 3 parse, and each kind's name is the kStrategyKindNames entry at that index. Codes 4,
// -1 and 255 fail, with the code echoed in the message.
TEST(StrategyProgram, KindCodesOutsideTheTableAreInvalid) {
  for (std::int64_t code = 0; code < 4; ++code) {
    SCOPED_TRACE(code);
    const auto kind = parse_strategy_kind(code);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(strategy_kind_name(*kind), kStrategyKindNames[static_cast<std::size_t>(code)]);
  }
  for (const std::int64_t code : {std::int64_t{4}, std::int64_t{-1}, std::int64_t{255}}) {
    SCOPED_TRACE(code);
    const auto kind = parse_strategy_kind(code);
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(domain_error_text(kind.error()), "invalid strategy_kind code " + std::to_string(code));
  }
}

// ---- Compilation ----

using corvane::domain::CommandAction;
using corvane::domain::CommandTapeV5;
using corvane::domain::kNoActivation;
using corvane::domain::kNoOrderType;
using corvane::domain::kNoSide;
using corvane::domain::OrderActivation;
using corvane::domain::OrderSide;
using corvane::domain::OrderType;
using corvane::domain::TimeInForce;
using corvane::domain::TypedCommand;

// The command columns that distinguish the rows the compiler emits.
struct Row {
  CommandAction action;  // PLACE or CANCEL
  OrderSide side;
  OrderType order_type;
  double qty;
  double price;
  double trigger_price;
  // -1 marks an unused handle column.
  std::int64_t order_handle;
  std::int64_t target_handle;
  std::int64_t parent_handle;  // also the oco key of a bracket leg
  bool reduce_only;
  OrderActivation activation;
};

constexpr CommandAction kPlace = CommandAction::place;
constexpr OrderActivation kFirstFill = OrderActivation::on_parent_first_fill;

// An immediate market entry with no parent, which is how every plain target change appears on the
// tape.
Row buy(double qty, std::int64_t handle) {
  return {kPlace, OrderSide::buy, OrderType::market, qty, 0, 0, handle, -1, -1, false, OrderActivation::immediate};
}
Row sell(double qty, std::int64_t handle) {
  return {kPlace, OrderSide::sell, OrderType::market, qty, 0, 0, handle, -1, -1, false, OrderActivation::immediate};
}
// The reduce-only limit leg of a bracket, on the side opposite the entry (side -1 after a long
// entry). It takes handle entry + 1, activates on the entry's first fill, and uses the entry
// handle both as parent and as oco key.
Row take_profit(std::int8_t side, double qty, double price, std::int64_t entry) {
  return {kPlace, OrderSide{side}, OrderType::limit, qty, price, 0, entry + 1, -1, entry, true, kFirstFill};
}
// The reduce-only stop-market leg, with handle entry + 2. Its level goes in trigger_price and
// price stays 0.
Row stop(std::int8_t side, double qty, double trigger, std::int64_t entry) {
  return {kPlace, OrderSide{side}, OrderType::stop_market, qty, 0, trigger, entry + 2, -1, entry, true, kFirstFill};
}
// Cancels carry no side, type or activation, and name their order through target_handle.
Row cancel(std::int64_t target) {
  return {CommandAction::cancel, kNoSide, kNoOrderType, 0, 0, 0, -1, target, -1, false, kNoActivation};
}

// Offsets must match exactly. The columns Row leaves out are the same for every compiled command:
// no expiry, GTC, group -1, effective_bar 0, and oco_handle equal to parent_handle.
void expect_rows(const CommandTapeV5& tape, std::uint32_t symbol_id, const std::vector<std::uint32_t>& offsets,
                 const std::vector<Row>& rows) {
  EXPECT_EQ(tape.offsets, offsets);
  ASSERT_EQ(tape.commands.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("command " + std::to_string(i));
    const TypedCommand& got = tape.commands[i];
    const Row& want = rows[i];
    const bool place = want.action == kPlace;
    EXPECT_EQ(got.action, want.action);
    // Only placements carry the symbol; cancels leave it empty.
    EXPECT_EQ(got.symbol_id, place ? std::optional<std::uint32_t>(symbol_id) : std::nullopt);
    EXPECT_EQ(got.expiry, std::nullopt);
    EXPECT_EQ(got.side, want.side);
    EXPECT_EQ(got.order_type, want.order_type);
    EXPECT_EQ(got.tif, TimeInForce::gtc);  // cancels included
    EXPECT_EQ(got.reduce_only, want.reduce_only);
    EXPECT_EQ(got.activation, want.activation);
    EXPECT_EQ(got.order_handle, want.order_handle);
    EXPECT_EQ(got.target_handle, want.target_handle);
    EXPECT_EQ(got.parent_handle, want.parent_handle);
    EXPECT_EQ(got.group_handle, -1);
    EXPECT_EQ(got.oco_handle, want.parent_handle);
    // Exact: tapes are fingerprinted bit for bit.
    EXPECT_EQ(got.qty, want.qty);
    EXPECT_EQ(got.price, want.price);
    EXPECT_EQ(got.trigger_price, want.trigger_price);
    EXPECT_EQ(got.effective_bar, 0u);
  }
}

// Constant closes; kinds other than fixed_bracket only need them to match the signal's length.
std::vector<double> flat_closes(std::size_t n) { return std::vector<double>(n, 100.0); }

struct CompileCase {
  const char* name;
  StrategyProgramInput input;
  std::vector<double> signal;
  std::vector<double> closes;
  std::optional<std::vector<double>> row;
  std::vector<std::uint32_t> offsets;
  std::vector<Row> rows;
};

// Converts the optional row into the optional span the compiler takes. The span views the case's
// own vector, which stays alive through the call inside the test loop.
std::optional<std::span<const double>> row_span(const std::optional<std::vector<double>>& row) {
  if (!row) return std::nullopt;
  return std::span<const double>(*row);
}

// offsets holds one entry per bar plus one, and bar i owns commands offsets[i] up to offsets[i+1].
// Bar 0's range is empty in every case.
TEST(StrategyCompiler, CompilesTargetChangesIntoCommands) {
  using K = StrategyKind;
  // Fixes symbol_id at 3, which expect_rows checks on every placement.
  const auto input = [](K kind, double q, double thr, void (*change)(StrategyProgramInput&)) {
    StrategyProgramInput i = program_input(kind);
    i.symbol_id = 3;
    i.quantity = q;
    i.threshold = thr;
    change(i);
    return i;
  };
  const auto none = [](StrategyProgramInput&) {};
  // Trace of signal_target_example: with quantity 2 and threshold 0.5, signals 0.7, 0.6, 0.2, -0.9
  // give targets +2, +2, 0, -2. Bar 1 buys 2, bar 2 sells 2 to go flat, and bar 3 sells 2 more to
  // reach -2, on handles 0, 1, 2. A signal whose magnitude equals the threshold maps to flat, as
  // 0.5 and -0.5 show.
  const std::vector<CompileCase> cases = {
      // Bar 0 only sets the first target (runs never execute its commands); bar 1 trades toward it.
      {"signal_target_example",
       input(K::signal_target, 2, 0.5, none),
       {0.7, 0.6, 0.2, -0.9},
       flat_closes(4),
       std::nullopt,
       {0, 0, 1, 2, 3},
       {buy(2, 0), sell(2, 1), sell(2, 2)}},
      {"constant_signal_opens_at_bar_one",
       input(K::signal_target, 1, 0, none),
       {1, 1, 1},
       flat_closes(3),
       std::nullopt,
       {0, 0, 1, 1},
       {buy(1, 0)}},
      {"signal_equal_to_threshold_is_flat",
       input(K::signal_target, 1, 0.5, none),
       {0.5, -0.5, 0.0},
       flat_closes(3),
       std::nullopt,
       {0, 0, 0, 0},
       {}},
      {"dca_example_steps_on_absolute_bars",
       input(K::dca_periodic, 1, 0,
             [](StrategyProgramInput& i) {
               // Levels count bars whose index is a multiple of dca_period, starting at bar 0:
               // level 1 on bars 0 and 1, 2 on bars 2 and 3, 3 on bar 4. Positions run 1, 2, 2, 3.
               // Then the -1 signal gives target -1 (sell 4), and the 0 signal gives flat (buy 1).
               i.dca_period = 2;
               i.max_levels = 3;
             }),
       {1, 1, 1, 1, 1, -1, 0},
       flat_closes(7),
       std::nullopt,
       {0, 0, 1, 2, 2, 3, 4, 5},
       {buy(1, 0), buy(1, 1), buy(1, 2), sell(4, 3), buy(1, 4)}},
      {"dca_levels_stop_at_max",
       input(K::dca_periodic, 1, 0,
             [](StrategyProgramInput& i) {
               // With period 1, bars 0 and 1 both step, so the level is already 2 at bar 1: bar 1
               // buys 2, and later bars stay capped at max_levels.
               i.dca_period = 1;
               i.max_levels = 2;
             }),
       {1, 1, 1, 1},
       flat_closes(4),
       std::nullopt,
       {0, 0, 1, 1, 1},
       {buy(2, 0)}},
      {"grid_accepts_near_integers",
       input(K::grid_level, 0.5, 0, none),
       {0, 2.0000000000001, -1},
       flat_closes(3),
       std::nullopt,
       {0, 0, 1, 2},
       {buy(1, 0), sell(1.5, 1)}},
      {"other_kinds_ignore_closes",
       input(K::signal_target, 1, 0, none),
       {1, 1},
       {-5.0, -5.0},
       std::nullopt,
       {0, 0, 1},
       {buy(1, 0)}},
      {"parameter_row_replaces_quantity_and_threshold",
       input(K::signal_target, 1, 0, none),
       {0.7, 0.9},
       flat_closes(2),
       std::vector<double>{3, 0.8, 0, 0},
       {0, 0, 1},
       {buy(3, 0)}},
      {"fixed_bracket_example",
       input(K::fixed_bracket, 1, 0, [](StrategyProgramInput& i) { i.max_commands_per_bar = 5; }),
       {1, 1, -1},
       {100, 101, 102},
       std::nullopt,
       {0, 0, 3, 8},
       {buy(1, 0), take_profit(-1, 1, 103.02, 0), stop(-1, 1, 99.99, 0), cancel(1), cancel(2), sell(2, 3),
        take_profit(1, 1, 99.96, 3), stop(1, 1, 103.02, 3)}},
      {"fixed_bracket_to_flat_cancels_and_closes",
       input(K::fixed_bracket, 1, 0, none),
       {1, 1, 0},
       {100, 101, 102},
       std::nullopt,
       {0, 0, 3, 6},
       {buy(1, 0), take_profit(-1, 1, 103.02, 0), stop(-1, 1, 99.99, 0), cancel(1), cancel(2), sell(1, 3)}},
      // (1 + 0.07) x 123.45 rounds differently from 123.45 + 0.07 x 123.45; likewise the stop.
      {"fixed_bracket_scales_the_close_by_one_plus_distance",
       input(K::fixed_bracket, 1, 0,
             [](StrategyProgramInput& i) {
               // Bar 1 closes at 123.45, giving a take-profit of 123.45 × (1 + 0.07) =
               // 132.09150000000002 and a stop of 123.45 scaled by one minus the distance =
               // 114.8085. Both are compared bit for bit.
               i.take_profit_pct = 0.07;
               i.stop_loss_pct = 0.07;
             }),
       {1, 1},
       {100, 123.45},
       std::nullopt,
       {0, 0, 3},
       {buy(1, 0), take_profit(-1, 1, 132.09150000000002, 0), stop(-1, 1, 114.8085, 0)}},
      {"fixed_bracket_row_sets_distances",
       input(K::fixed_bracket, 1, 0, none),
       {-1, -1},
       {100, 200},
       std::vector<double>{2, 0, 0.1, 0.05},
       {0, 0, 3},
       {sell(2, 0), take_profit(1, 2, 180, 0), stop(1, 2, 210, 0)}},
  };
  // Trace of fixed_bracket_example: at bar 1 (close 101) the program buys 1 as handle 0, with a
  // sell take-profit at 101 × 1.02 = 103.02 and a sell stop at 101 × 0.99 = 99.99. At bar 2 (close
  // 102) it flips to -1: it cancels handles 1 and 2, sells 2 as handle 3, and places buy legs at
  // 102 × 0.98 = 99.96 and 102 × 1.01 = 103.02. That is five commands, hence max_commands_per_bar
  // 5; going flat needs only three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StrategyProgram program = build(c.input);
    // grid_level multiplies the integer signal by quantity, accepting 2.0000000000001 as 2: target
    // 1, then -0.5, hence buy 1 and sell 1.5. A row {quantity, threshold, take-profit, stop-loss}
    // overrides the program, so under threshold 0.8 the 0.7 signal stays flat and 0.9 buys 3. A
    // bracket row {2, 0, 0.1, 0.05} on a 200 close, going short, gives a take-profit at 180 and a
    // stop at 210.
    const auto tape = compile_strategy_program(program, c.signal, c.closes, row_span(c.row));
    ASSERT_TRUE(tape.has_value()) << domain_error_text(tape.error());
    expect_rows(*tape, 3, c.offsets, c.rows);
  }
}

struct CompileErrorCase {
  const char* name;
  StrategyProgramInput input;
  std::vector<double> signal;
  std::vector<double> closes;
  std::optional<std::vector<double>> row;
  std::string error;
};

// Compilation checks run in this order: equal nonzero lengths, finite signals, and positive finite
// closes for fixed_bracket only. Then come a row width of exactly four, finite row values, and the
// validation parameter and bracket rules applied to the row. Grid integrality and the per-bar
// command budget come last.
TEST(StrategyCompiler, ReportsTheFirstFailureInOrder) {
  using K = StrategyKind;
  const std::string length = "strategy IR signals and close tape must have the same nonzero length";
  const std::string market = "strategy IR market inputs are invalid";
  const std::string width = "strategy parameter row has an unsupported width";
  const std::string finite_row = "strategy parameter row must be finite";
  const std::string parameters = "strategy parameters must be finite with quantity > 0 and threshold >= 0";
  const std::string bracket = "fixed bracket requires positive take-profit and stop-loss percentages";
  const StrategyProgramInput target = program_input(K::signal_target);
  const StrategyProgramInput fixed = program_input(K::fixed_bracket);
  // Allows 4 commands per bar, one short of the five a bracket flip emits.
  StrategyProgramInput fixed_four = fixed;
  fixed_four.max_commands_per_bar = 4;
  const std::vector<CompileErrorCase> cases = {
      {"empty_signal", target, {}, {}, std::nullopt, length},
      {"length_mismatch", target, {1, 1}, {100}, std::nullopt, length},
      {"length_before_values", target, {kNaN, 1}, {100}, std::nullopt, length},
      {"nan_signal", target, {1, kNaN}, {100, 100}, std::nullopt, market},
      {"infinite_signal", target, {-kInf}, {100}, std::nullopt, market},
      {"signal_before_closes", fixed, {kNaN}, {0}, std::nullopt, market},
      {"bracket_zero_close", fixed, {1, 1}, {100, 0}, std::nullopt, market},
      {"bracket_negative_close", fixed, {1}, {-100}, std::nullopt, market},
      {"bracket_nan_close", fixed, {1}, {kNaN}, std::nullopt, market},
      {"closes_before_row", fixed, {1}, {kInf}, std::vector<double>{1, 0, 0}, market},
      {"row_width_three", target, {1}, {100}, std::vector<double>{1, 0, 0}, width},
      {"row_width_five", target, {1}, {100}, std::vector<double>{1, 0, 0, 0, 0}, width},
      {"row_not_finite", target, {1}, {100}, std::vector<double>{1, 0, kNaN, 0}, finite_row},
      {"row_quantity_zero", target, {1}, {100}, std::vector<double>{0, 0, 0, 0}, parameters},
      {"row_threshold_negative", target, {1}, {100}, std::vector<double>{1, -1, 0, 0}, parameters},
      {"bracket_row_take_profit_zero", fixed, {1}, {100}, std::vector<double>{1, 0, 0, 0.01}, bracket},
      {"bracket_row_stop_loss_zero", fixed, {1}, {100}, std::vector<double>{1, 0, 0.02, 0}, bracket},
      {"grid_half_level",
       program_input(K::grid_level),
       {1, 1.5},
       {100, 100},
       std::nullopt,
       "grid_level signal values must be structural integers"},
      {"bracket_flip_needs_five_commands",
       fixed_four,
       {1, 1, -1},
       {100, 100, 100},
       std::nullopt,
       "strategy IR commands per bar resource limit 4 exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StrategyProgram program = build(c.input);
    const auto tape = compile_strategy_program(program, c.signal, c.closes, row_span(c.row));
    ASSERT_FALSE(tape.has_value());
    EXPECT_EQ(domain_error_text(tape.error()), c.error);
  }
}

// An entry plus its two bracket legs is three commands, so a limit of 3 suffices while no flip
// occurs.
TEST(StrategyCompiler, BracketEntryFitsThreeCommandsPerBar) {
  StrategyProgramInput input = program_input(StrategyKind::fixed_bracket);
  input.max_commands_per_bar = 3;
  const std::vector<double> signal = {1, 1};
  const std::vector<double> closes = {100, 100};
  const auto tape = compile_strategy_program(build(input), signal, closes, std::nullopt);
  ASSERT_TRUE(tape.has_value());
  EXPECT_EQ(tape->commands.size(), 3u);
}

// A built program's fields can be changed after validation, so the compiler rechecks dca_period
// itself, with or without a parameter row.
TEST(StrategyCompiler, HandBuiltDcaProgramWithZeroPeriodIsRefused) {
  StrategyProgram program = build(program_input(StrategyKind::dca_periodic));
  program.dca_period = 0;
  const std::vector<double> signal = {1, 1};
  const std::vector<double> closes = {100, 100};
  for (const bool with_row : {false, true}) {
    SCOPED_TRACE(with_row);
    const std::vector<double> row = {1, 0, 0, 0};
    const auto tape = compile_strategy_program(program, signal, closes,
                                               with_row ? std::optional<std::span<const double>>(row) : std::nullopt);
    ASSERT_FALSE(tape.has_value());
    EXPECT_EQ(domain_error_text(tape.error()), "periodic DCA requires dca_period and max_levels > 0");
  }
}

struct WindowCase {
  const char* name;
  StrategyProgramInput input;
  std::uint64_t window_bars;
  std::vector<double> signal;
  std::vector<double> closes;
  std::optional<std::vector<double>> row;
  std::string error;  // empty: compiled
};

// The window check first requires the signal to match window_bars and be finite, then requires the
// closes to match and be finite for every kind. Next it checks the row's width and finiteness, and
// only then compiles. Row values and compiler failures come back as the compiler's own text.
TEST(StrategyCompiler, WindowChecksPrecedeCompilation) {
  const std::string signal = "native strategy IR signal must match prepared market bars";
  const std::string closes = "native strategy IR close projection must match prepared market bars";
  const std::string shape = "native strategy IR parameters have an unsupported shape";
  const StrategyProgramInput target = program_input(StrategyKind::signal_target);
  StrategyProgramInput fixed_four = program_input(StrategyKind::fixed_bracket);
  fixed_four.max_commands_per_bar = 4;
  const std::vector<WindowCase> cases = {
      {"signal_shorter_than_window", target, 3, {1, 1}, {100, 100}, std::nullopt, signal},
      {"empty_window",
       target,
       0,
       {},
       {},
       std::nullopt,
       "strategy IR signals and close tape must have the same nonzero length"},
      {"nan_signal", target, 2, {1, kNaN}, {100, 100}, std::nullopt, signal},
      {"signal_before_closes", target, 2, {kInf, 1}, {100}, std::nullopt, signal},
      {"closes_shorter_than_signal", target, 2, {1, 1}, {100}, std::nullopt, closes},
      {"closes_not_finite_for_any_kind", target, 2, {1, 1}, {100, kNaN}, std::nullopt, closes},
      {"row_width_three", target, 1, {1}, {100}, std::vector<double>{1, 0, 0}, shape},
      {"row_not_finite", target, 1, {1}, {100}, std::vector<double>{1, 0, 0, kInf}, shape},
      {"row_values_checked_by_compiler",
       target,
       1,
       {1},
       {100},
       std::vector<double>{0, 0, 0, 0},
       "strategy parameters must be finite with quantity > 0 and threshold >= 0"},
      {"compile_error_as_text",
       fixed_four,
       3,
       {1, 1, -1},
       {100, 100, 100},
       std::nullopt,
       "strategy IR commands per bar resource limit 4 exceeded"},
      {"compiles", target, 2, {1, -1}, {100, 0}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StrategyProgram program = build(c.input);
    // This function's error is read through its text field rather than through domain_error_text.
    const auto tape = check_strategy_ir_window_and_compile(program, c.window_bars, c.signal, c.closes, row_span(c.row));
    if (c.error.empty()) {
      ASSERT_TRUE(tape.has_value()) << tape.error().text;
      // On success there is one offset per signal bar plus one. The zero close in the compiles
      // case passes, because only brackets require positive closes.
      EXPECT_EQ(tape->offsets.size(), c.signal.size() + 1);
    } else {
      ASSERT_FALSE(tape.has_value());
      EXPECT_EQ(tape.error().text, c.error);
    }
  }
}

}  // namespace
