#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "execution/fingerprint.hpp"
#include "strategy_ir/program.hpp"

namespace {

using namespace corvane::strategy_ir;
using corvane::domain::domain_error_text;
using corvane::domain::DomainError;
using corvane::execution::fingerprint_hex;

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

StrategyProgram build(const StrategyProgramInput& input) {
  auto program = new_strategy_program(input);
  if (!program) ADD_FAILURE() << domain_error_text(program.error());
  return *program;
}

std::uint64_t read_le(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes.at(offset + i)) << (8 * i);
  return value;
}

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
  ASSERT_EQ(bytes.size(), 119u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 22), "corvane-strategy-ir-v1");
  EXPECT_EQ(read_le(bytes, 22, 2), 1u);
  EXPECT_EQ(read_le(bytes, 24, 1), 3u);
  EXPECT_EQ(read_le(bytes, 25, 4), 0x01020304u);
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
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    SCOPED_TRACE(i);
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

StrategyProgramInput with(StrategyKind kind, void (*change)(StrategyProgramInput&)) {
  StrategyProgramInput input = program_input(kind);
  change(input);
  return input;
}

TEST(StrategyProgram, ValidationReportsTheFirstFailureInOrder) {
  using K = StrategyKind;
  const std::string version = "unsupported strategy IR version";
  const std::string limits = "strategy IR program limits resource limit 16 exceeded";
  const std::string parameters = "strategy parameters must be finite with quantity > 0 and threshold >= 0";
  const std::string dca = "periodic DCA requires dca_period and max_levels > 0";
  const std::string bracket = "fixed bracket requires positive take-profit and stop-loss percentages";
  const std::vector<ValidationCase> cases = {
      {"version_zero", with(K::signal_target, [](auto& i) { i.version = 0; }), version},
      {"version_before_limits", with(K::signal_target, [](auto& i) { i.version = 2; i.state_slots = 9; }), version},
      {"instructions_limit_zero", with(K::signal_target, [](auto& i) { i.max_instructions_per_bar = 0; }), limits},
      {"instructions_limit_17", with(K::signal_target, [](auto& i) { i.max_instructions_per_bar = 17; }), limits},
      {"commands_limit_zero", with(K::signal_target, [](auto& i) { i.max_commands_per_bar = 0; }), limits},
      {"commands_limit_9", with(K::signal_target, [](auto& i) { i.max_commands_per_bar = 9; }), limits},
      {"state_slots_9", with(K::signal_target, [](auto& i) { i.state_slots = 9; }), limits},
      {"limits_before_parameters", with(K::signal_target, [](auto& i) { i.state_slots = 9; i.quantity = 0; }),
       limits},
      {"quantity_zero", with(K::signal_target, [](auto& i) { i.quantity = 0.0; }), parameters},
      {"quantity_nan", with(K::signal_target, [](auto& i) { i.quantity = kNaN; }), parameters},
      {"threshold_negative", with(K::signal_target, [](auto& i) { i.threshold = -0.5; }), parameters},
      {"take_profit_infinite", with(K::signal_target, [](auto& i) { i.take_profit_pct = kInf; }), parameters},
      {"stop_loss_nan", with(K::grid_level, [](auto& i) { i.stop_loss_pct = kNaN; }), parameters},
      {"parameters_before_dca", with(K::dca_periodic, [](auto& i) { i.quantity = -1; i.dca_period = 0; }),
       parameters},
      {"dca_period_zero", with(K::dca_periodic, [](auto& i) { i.dca_period = 0; }), dca},
      {"dca_max_levels_zero", with(K::dca_periodic, [](auto& i) { i.max_levels = 0; }), dca},
      {"dca_fields_ignored_by_other_kinds", with(K::signal_target, [](auto& i) { i.dca_period = 0; }), ""},
      {"bracket_take_profit_zero", with(K::fixed_bracket, [](auto& i) { i.take_profit_pct = 0.0; }), bracket},
      {"bracket_stop_loss_negative", with(K::fixed_bracket, [](auto& i) { i.stop_loss_pct = -0.01; }), bracket},
      {"bracket_before_instruction_limit",
       with(K::fixed_bracket, [](auto& i) { i.take_profit_pct = 0; i.max_instructions_per_bar = 3; }), bracket},
      {"bracket_needs_four_instructions", with(K::fixed_bracket, [](auto& i) { i.max_instructions_per_bar = 3; }),
       "strategy IR instructions per bar resource limit 3 exceeded"},
      {"two_instructions_too_few", with(K::dca_periodic, [](auto& i) { i.max_instructions_per_bar = 2; }),
       "strategy IR instructions per bar resource limit 2 exceeded"},
      {"one_instruction_too_few", with(K::signal_target, [](auto& i) { i.max_instructions_per_bar = 1; }),
       "strategy IR instructions per bar resource limit 1 exceeded"},
      {"three_instructions_suffice", with(K::grid_level, [](auto& i) { i.max_instructions_per_bar = 3; }), ""},
      {"bracket_fits_four", with(K::fixed_bracket, [](auto& i) { i.max_instructions_per_bar = 4; }), ""},
      {"widest_limits", with(K::signal_target, [](auto& i) { i.max_commands_per_bar = 8; i.state_slots = 0; }), ""},
  };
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

}  // namespace
