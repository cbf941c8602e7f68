#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"

namespace corvane::strategy_ir {

enum class StrategyKind : std::uint8_t {
  signal_target = 0,
  grid_level = 1,
  dca_periodic = 2,
  fixed_bracket = 3,
};

inline constexpr std::array<std::string_view, 4> kStrategyKindNames = {"signal_target", "grid_level", "dca_periodic",
                                                                       "fixed_bracket"};

std::string_view strategy_kind_name(StrategyKind kind);

// Reads a kind code as the caller gives it; codes outside 0..3 are an invalid "strategy_kind" code.
std::expected<StrategyKind, domain::DomainError> parse_strategy_kind(std::int64_t code);

enum class StrategyOpcode : std::uint8_t {
  load_signal = 0,
  threshold_target = 1,
  grid_target = 2,
  dca_state = 3,
  emit_market_delta = 4,
  emit_bracket = 5,
};

inline constexpr std::array<std::string_view, 6> kStrategyOpcodeMnemonics = {
    "LOAD_SIGNAL", "THRESHOLD_TARGET", "GRID_TARGET", "DCA_STATE", "EMIT_MARKET_DELTA", "EMIT_BRACKET"};

std::string_view strategy_opcode_mnemonic(StrategyOpcode opcode);

struct StrategyInstruction {
  StrategyOpcode opcode;
  std::uint16_t dst;
  std::uint16_t a;
  std::uint16_t b;
  std::uint32_t imm;
};

// A validated program: immutable once built, copied into runs and read from any thread.
struct StrategyProgram {
  domain::Fingerprint256 fingerprint;
  std::vector<StrategyInstruction> instructions;
  double quantity;
  double threshold;
  double take_profit_pct;
  double stop_loss_pct;
  std::uint32_t dca_period;
  std::uint32_t max_levels;
  std::uint32_t symbol_id;
  std::uint16_t version;
  std::uint16_t max_instructions_per_bar;
  std::uint16_t max_commands_per_bar;
  std::uint16_t state_slots;
  bool has_bracket;
  StrategyKind kind;
};

inline constexpr std::uint16_t kStrategyIrVersion = 1;
// A parameter row replaces quantity, threshold, take_profit_pct and stop_loss_pct, in that order.
inline constexpr std::size_t kStrategyParameterWidth = 4;

// What `new_strategy_program` is built from. The defaults are those of the Python constructor.
struct StrategyProgramInput {
  std::uint16_t version = kStrategyIrVersion;
  StrategyKind kind = StrategyKind::signal_target;
  std::uint32_t symbol_id = 0;
  double quantity = 1.0;
  double threshold = 0.0;
  double take_profit_pct = 0.0;
  double stop_loss_pct = 0.0;
  std::uint32_t dca_period = 1;
  std::uint32_t max_levels = 1;
  std::uint16_t max_instructions_per_bar = 16;
  std::uint16_t max_commands_per_bar = 8;
  std::uint16_t state_slots = 3;
};

// Message texts shared by construction and compilation.
inline constexpr const char* kUnsupportedVersionMessage = "unsupported strategy IR version";
inline constexpr const char* kParameterMessage =
    "strategy parameters must be finite with quantity > 0 and threshold >= 0";
inline constexpr const char* kDcaMessage = "periodic DCA requires dca_period and max_levels > 0";
inline constexpr const char* kBracketMessage = "fixed bracket requires positive take-profit and stop-loss percentages";
inline constexpr const char* kProgramLimitsName = "strategy IR program limits";
inline constexpr const char* kInstructionsPerBarName = "strategy IR instructions per bar";

// Validates the input, builds the kind's instruction sequence and stamps the fingerprint.
std::expected<StrategyProgram, domain::DomainError> new_strategy_program(const StrategyProgramInput& input);

// The canonical bytes that the fingerprint covers: 108 bytes, 119 with a bracket.
std::vector<std::uint8_t> serialize_strategy_program(const StrategyProgram& program);

// One line per instruction: "000 LOAD_SIGNAL dst=0 a=0 b=0 imm=0".
std::vector<std::string> disassemble_program(const StrategyProgram& program);

}  // namespace corvane::strategy_ir
