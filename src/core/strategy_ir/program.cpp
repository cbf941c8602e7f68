/*
 * Builds validated strategy programs, writes them in a fixed little-endian byte layout, and
 * fingerprints that layout. serialize is a template over any sink with put(byte). ByteSink appends
 * to a vector for serialize_strategy_program, and HashSink feeds the fingerprint hasher in
 * new_strategy_program, so the stored fingerprint covers exactly the bytes that
 * serialize_strategy_program returns. Each kind maps to a fixed instruction sequence. The file
 * also provides name lookups for kinds and opcodes and a text disassembly.
 */
#include "strategy_ir/program.hpp"

#include <bit>
#include <cmath>
#include <cstdio>

namespace corvane::strategy_ir {

namespace {

using domain::DomainError;

// Receives the serialisation as bytes in order; the fingerprint absorbs them straight from the
// program's fields, so no buffer is built to stamp a program.
struct ByteSink {
  // The vector belongs to the caller, and the sink only appends to it.
  std::vector<std::uint8_t>& bytes;
  void put(std::uint8_t b) { bytes.push_back(b); }
};

struct HashSink {
  domain::FingerprintHasher& hasher;
  void put(std::uint8_t b) { domain::fingerprint_absorb_byte(hasher, b); }
};

template <typename Sink>
void put_le(Sink& sink, std::uint64_t value, int width) {
  // The low byte comes first. For example, 0x0102 at width 2 writes 0x02 and then 0x01.
  for (int i = 0; i < width; ++i) sink.put(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <typename Sink>
void put_f64(Sink& sink, double value) {
  // The raw IEEE bits are written, so 0.0 and -0.0 produce different bytes.
  put_le(sink, std::bit_cast<std::uint64_t>(value), 8);
}

template <typename Sink>
void serialize(const StrategyProgram& program, Sink& sink) {
  for (const char c : domain::kStrategyProgramTag) sink.put(static_cast<std::uint8_t>(c));
  // The fingerprint and has_bracket are not written; has_bracket follows from the kind.
  put_le(sink, program.version, 2);
  put_le(sink, static_cast<std::uint8_t>(program.kind), 1);
  put_le(sink, program.symbol_id, 4);
  put_f64(sink, program.quantity);
  put_f64(sink, program.threshold);
  put_f64(sink, program.take_profit_pct);
  put_f64(sink, program.stop_loss_pct);
  put_le(sink, program.dca_period, 4);
  put_le(sink, program.max_levels, 4);
  put_le(sink, program.max_instructions_per_bar, 2);
  put_le(sink, program.max_commands_per_bar, 2);
  put_le(sink, program.state_slots, 2);
  for (const StrategyInstruction& instruction : program.instructions) {
    // Each instruction takes 11 bytes: 1 for the opcode, 2 each for dst, a and b, and 4 for imm.
    put_le(sink, static_cast<std::uint8_t>(instruction.opcode), 1);
    put_le(sink, instruction.dst, 2);
    put_le(sink, instruction.a, 2);
    put_le(sink, instruction.b, 2);
    put_le(sink, instruction.imm, 4);
  }
}

// signal_target and fixed_bracket share the threshold target.
StrategyOpcode target_opcode(StrategyKind kind) {
  switch (kind) {
    case StrategyKind::grid_level:
      return StrategyOpcode::grid_target;
    case StrategyKind::dca_periodic:
      return StrategyOpcode::dca_state;
    case StrategyKind::signal_target:
    case StrategyKind::fixed_bracket:
      break;
  }
  return StrategyOpcode::threshold_target;
}

std::vector<StrategyInstruction> instructions_of(StrategyKind kind) {
  std::vector<StrategyInstruction> out = {
      {StrategyOpcode::load_signal, 0, 0, 0, 0},
      {target_opcode(kind), 1, 0, 0, 0},
      {StrategyOpcode::emit_market_delta, 0, 1, 0, 0},
  };
  // The result is three instructions, or four for fixed_bracket.
  if (kind == StrategyKind::fixed_bracket) out.push_back({StrategyOpcode::emit_bracket, 0, 1, 0, 0});
  return out;
}

}  // namespace

// at() throws std::out_of_range for a kind value past the name table.
std::string_view strategy_kind_name(StrategyKind kind) { return kStrategyKindNames.at(static_cast<std::size_t>(kind)); }

std::expected<StrategyKind, DomainError> parse_strategy_kind(std::int64_t code) {
  if (code < 0 || code >= static_cast<std::int64_t>(kStrategyKindNames.size())) {
    return std::unexpected(domain::InvalidCode{code, "strategy_kind"});
  }
  return static_cast<StrategyKind>(code);
}

std::string_view strategy_opcode_mnemonic(StrategyOpcode opcode) {
  return kStrategyOpcodeMnemonics.at(static_cast<std::size_t>(opcode));
}

std::expected<StrategyProgram, DomainError> new_strategy_program(const StrategyProgramInput& input) {
  if (input.version != kStrategyIrVersion) return std::unexpected(domain::Message{kUnsupportedVersionMessage});
  // Any limit violation reports 16 as the limit, whichever bound failed.
  if (input.max_instructions_per_bar < 1 || input.max_instructions_per_bar > 16 || input.max_commands_per_bar < 1 ||
      input.max_commands_per_bar > 8 || input.state_slots > 8) {
    return std::unexpected(domain::ResourceLimit{16, kProgramLimitsName});
  }
  // The percentages only need to be finite here; their sign matters only for brackets.
  if (!std::isfinite(input.quantity) || !std::isfinite(input.threshold) || !std::isfinite(input.take_profit_pct) ||
      !std::isfinite(input.stop_loss_pct) || !(input.quantity > 0.0) || !(input.threshold >= 0.0)) {
    return std::unexpected(domain::Message{kParameterMessage});
  }
  if (input.kind == StrategyKind::dca_periodic && (input.dca_period == 0 || input.max_levels == 0)) {
    return std::unexpected(domain::Message{kDcaMessage});
  }
  const bool has_bracket = input.kind == StrategyKind::fixed_bracket;
  if (has_bracket && !(input.take_profit_pct > 0.0 && input.stop_loss_pct > 0.0)) {
    return std::unexpected(domain::Message{kBracketMessage});
  }
  std::vector<StrategyInstruction> instructions = instructions_of(input.kind);
  // A bracket program needs max_instructions_per_bar of at least 4, and other kinds need at least
  // 3.
  if (instructions.size() > input.max_instructions_per_bar) {
    return std::unexpected(domain::ResourceLimit{input.max_instructions_per_bar, kInstructionsPerBarName});
  }
  StrategyProgram program{
      .fingerprint = {},
      .instructions = std::move(instructions),
      .quantity = input.quantity,
      .threshold = input.threshold,
      .take_profit_pct = input.take_profit_pct,
      .stop_loss_pct = input.stop_loss_pct,
      .dca_period = input.dca_period,
      .max_levels = input.max_levels,
      .symbol_id = input.symbol_id,
      .version = input.version,
      .max_instructions_per_bar = input.max_instructions_per_bar,
      .max_commands_per_bar = input.max_commands_per_bar,
      .state_slots = input.state_slots,
      .has_bracket = has_bracket,
      .kind = input.kind,
  };
  // The fingerprint field is still empty when hashed, but serialize does not write it.
  domain::FingerprintHasher hasher = domain::new_fingerprint_hasher();
  HashSink sink{hasher};
  serialize(program, sink);
  program.fingerprint = domain::fingerprint_finish(hasher);
  return program;
}

std::vector<std::uint8_t> serialize_strategy_program(const StrategyProgram& program) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(75 + 11 * program.instructions.size());
  ByteSink sink{bytes};
  serialize(program, sink);
  return bytes;
}

std::vector<std::string> disassemble_program(const StrategyProgram& program) {
  std::vector<std::string> lines;
  lines.reserve(program.instructions.size());
  for (std::size_t i = 0; i < program.instructions.size(); ++i) {
    const StrategyInstruction& instruction = program.instructions[i];
    char index[24];
    // The index is zero-padded to three digits and grows wider past 999.
    std::snprintf(index, sizeof index, "%03zu", i);
    std::string line = index;
    line += ' ';
    line += strategy_opcode_mnemonic(instruction.opcode);
    line += " dst=" + std::to_string(instruction.dst);
    line += " a=" + std::to_string(instruction.a);
    line += " b=" + std::to_string(instruction.b);
    line += " imm=" + std::to_string(instruction.imm);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace corvane::strategy_ir
