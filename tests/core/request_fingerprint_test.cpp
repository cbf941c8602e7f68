#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "domain/commands.hpp"
#include "execution/fingerprint.hpp"
#include "execution/output_profile.hpp"
#include "execution/request.hpp"
#include "execution/request_fingerprint.hpp"
#include "execution/strategy_ir_workload.hpp"
#include "strategy_ir/program.hpp"

namespace {

using namespace corvane::execution;
using corvane::domain::CommandAction;
using corvane::domain::CommandTapeV5;
using corvane::domain::OrderType;
using corvane::domain::TypedCommand;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr double kNaNPayloadA = std::bit_cast<double>(0x7ff8000000000001ULL);
constexpr double kNaNPayloadB = std::bit_cast<double>(0x7ff8000000000002ULL);

Fingerprint256 template_fingerprint(std::uint8_t fill) {
  Fingerprint256 fingerprint;
  fingerprint.bytes.fill(fill);
  return fingerprint;
}

CommandTapeV5 tape_of(const std::vector<std::vector<TypedCommand>>& bars) {
  std::vector<std::uint32_t> offsets = {0};
  std::vector<TypedCommand> commands;
  for (const auto& bar : bars) {
    commands.insert(commands.end(), bar.begin(), bar.end());
    offsets.push_back(static_cast<std::uint32_t>(commands.size()));
  }
  auto tape = corvane::domain::new_command_tape(std::move(offsets), std::move(commands));
  EXPECT_TRUE(tape.has_value());
  return std::move(*tape);
}

TypedCommand limit_buy() {
  TypedCommand command;
  command.action = static_cast<std::uint8_t>(CommandAction::place);
  command.symbol_id = 1;
  command.side = 1;
  command.order_type = static_cast<std::uint8_t>(OrderType::limit);
  command.tif = 0;
  command.activation = 0;
  command.qty = 1.0;
  command.price = 100.0;
  command.trigger_price = 0.0;
  command.order_handle = 3;
  return command;
}

TypedCommand bare_cancel() {
  TypedCommand command;
  command.action = static_cast<std::uint8_t>(CommandAction::cancel);
  command.target_handle = 3;
  return command;
}

Fingerprint256 tape_request(const std::vector<std::vector<TypedCommand>>& bars,
                            OutputProfile profile = OutputProfile::score,
                            std::optional<std::uint64_t> limit = std::nullopt,
                            const Fingerprint256& base = template_fingerprint(7)) {
  return compute_request_fingerprint(base, profile, limit, CommandTapeWorkload{tape_of(bars)});
}

// The request header for a command-tape workload, fed byte by byte as the layout lists it.
FingerprintHasher header(const Fingerprint256& base, std::uint8_t profile, std::optional<std::uint64_t> limit) {
  FingerprintHasher hasher = new_fingerprint_hasher();
  fingerprint_update_bytes(hasher, std::string_view("native-execution-request-v1"));
  fingerprint_absorb_byte(hasher, 1);
  fingerprint_absorb_byte(hasher, 0);
  fingerprint_absorb_byte(hasher, 1);
  fingerprint_absorb_byte(hasher, 0);
  fingerprint_update_bytes(hasher, base);
  fingerprint_absorb_byte(hasher, profile);
  if (limit) {
    fingerprint_absorb_byte(hasher, 1);
    fingerprint_update_u64(hasher, *limit);
  } else {
    fingerprint_absorb_byte(hasher, 0);
  }
  fingerprint_update_bytes(hasher, std::string_view("workload-v1"));
  fingerprint_absorb_byte(hasher, 0);
  return hasher;
}

void raw_u32(FingerprintHasher& hasher, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) fingerprint_absorb_byte(hasher, static_cast<std::uint8_t>(value >> (8 * i)));
}

// One command's seventeen fields, each given as the 64-bit value (or byte/u32) it must be fed as.
struct CommandFeed {
  std::uint8_t action;
  std::uint64_t symbol, side, order_type, tif;
  std::uint8_t reduce_only;
  std::uint64_t order_handle, target_handle, parent_handle, group_handle, oco_handle, activation;
  std::uint32_t effective_bar;
  std::uint64_t qty, price, trigger, expiry;
};

void feed(FingerprintHasher& hasher, const CommandFeed& c) {
  fingerprint_absorb_byte(hasher, c.action);
  for (const std::uint64_t v : {c.symbol, c.side, c.order_type, c.tif}) fingerprint_update_u64(hasher, v);
  fingerprint_absorb_byte(hasher, c.reduce_only);
  for (const std::uint64_t v :
       {c.order_handle, c.target_handle, c.parent_handle, c.group_handle, c.oco_handle, c.activation}) {
    fingerprint_update_u64(hasher, v);
  }
  raw_u32(hasher, c.effective_bar);
  for (const std::uint64_t v : {c.qty, c.price, c.trigger, c.expiry}) fingerprint_update_u64(hasher, v);
}

// A one-bar tape holding one command: header, tape section, then the command as listed.
Fingerprint256 expected_one_command(const CommandFeed& command) {
  FingerprintHasher hasher = header(template_fingerprint(7), 0, std::nullopt);
  fingerprint_update_bytes(hasher, std::string_view("command-tape-v5"));
  fingerprint_update_u64(hasher, 1);
  fingerprint_update_u64(hasher, 1);
  raw_u32(hasher, 0);
  raw_u32(hasher, 1);
  feed(hasher, command);
  return fingerprint_finish(hasher);
}

TEST(RequestFingerprint, EmptyOneBarTapeFeedsHeaderAndTapeSection) {
  struct Case {
    const char* name;
    OutputProfile profile;
    std::optional<std::uint64_t> limit;
  };
  const std::vector<Case> cases = {{"score", OutputProfile::score, std::nullopt},
                                   {"compact", OutputProfile::compact, std::nullopt},
                                   {"audit", OutputProfile::audit, 250000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FingerprintHasher hasher = header(template_fingerprint(7), static_cast<std::uint8_t>(c.profile), c.limit);
    fingerprint_update_bytes(hasher, std::string_view("command-tape-v5"));
    fingerprint_update_u64(hasher, 1);
    fingerprint_update_u64(hasher, 0);
    raw_u32(hasher, 0);
    raw_u32(hasher, 0);
    EXPECT_EQ(tape_request({{}}, c.profile, c.limit), fingerprint_finish(hasher));
  }
}

// A two-bar audit tape, digested by an independent implementation of the request serialisation.
TEST(RequestFingerprint, MatchesTheReferenceDigest) {
  const auto base = parse_fingerprint_hex("c348698bf589abe472ef28b7f6d53effbbc405cd8ab381323350e1fda7862213");
  ASSERT_TRUE(base.has_value());
  TypedCommand sell;
  sell.action = static_cast<std::uint8_t>(CommandAction::place);
  sell.symbol_id = 0;
  sell.side = -1;
  sell.order_type = static_cast<std::uint8_t>(OrderType::limit);
  sell.tif = 3;
  sell.reduce_only = true;
  sell.order_handle = 5;
  sell.group_handle = 4;
  sell.activation = 2;
  sell.effective_bar = 1;
  sell.qty = 0.5;
  sell.price = 2.0;
  sell.trigger_price = -0.0;
  sell.expiry = 2;
  TypedCommand withdraw = bare_cancel();
  withdraw.target_handle = 5;
  const Fingerprint256 fingerprint = tape_request({{}, {sell, withdraw}}, OutputProfile::audit, 250000, *base);
  EXPECT_EQ(fingerprint_hex(fingerprint), "ebfed5d56375b867d23f8f244c439fe7e3560bc1fc01802cff5d9d8014bb15f8");
}

TEST(RequestFingerprint, AbsentFieldsFeedTheirSentinels) {
  // No symbol, side, order type, tif, activation or expiry: MAX for each, 0 for the side.
  const CommandFeed expected{1, kMax, 0, kMax, kMax, 0, kMax, 3, kMax, kMax, kMax, kMax, 0, 0, 0, 0, kMax};
  EXPECT_EQ(tape_request({{bare_cancel()}}), expected_one_command(expected));
}

TEST(RequestFingerprint, FieldsFeedTheirEncodings) {
  struct Case {
    const char* name;
    TypedCommand command;
    CommandFeed expected;
  };
  TypedCommand sell = limit_buy();
  sell.side = -1;
  sell.reduce_only = true;
  sell.expiry = 9;
  sell.effective_bar = 0x01020304;
  sell.oco_handle = 11;
  sell.price = -0.0;
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  const std::vector<Case> cases = {
      {"buy_feeds_one", limit_buy(),
       {0, 1, 1, 1, 0, 0, 3, kMax, kMax, kMax, kMax, 0, 0, bits(1.0), bits(100.0), bits(0.0), kMax}},
      {"sell_feeds_all_ones", sell,
       {0, 1, kMax, 1, 0, 1, 3, kMax, kMax, kMax, 11, 0, 0x01020304, bits(1.0), bits(-0.0), bits(0.0), 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tape_request({{c.command}}), expected_one_command(c.expected));
  }
}

TypedCommand changed(void (*change)(TypedCommand&)) {
  TypedCommand command = limit_buy();
  change(command);
  return command;
}

TEST(RequestFingerprint, EveryInputThatCanAlterARunChangesIt) {
  const Fingerprint256 base = tape_request({{}, {limit_buy()}, {}});
  struct Case {
    const char* name;
    Fingerprint256 fingerprint;
  };
  const std::vector<Case> cases = {
      {"template", tape_request({{}, {limit_buy()}, {}}, OutputProfile::score, std::nullopt, template_fingerprint(8))},
      {"profile_compact", tape_request({{}, {limit_buy()}, {}}, OutputProfile::compact)},
      {"profile_audit", tape_request({{}, {limit_buy()}, {}}, OutputProfile::audit, 250000)},
      {"command_on_another_bar", tape_request({{}, {}, {limit_buy()}})},
      {"one_more_bar", tape_request({{}, {limit_buy()}, {}, {}})},
      {"price_signed_zero", tape_request({{}, {changed([](TypedCommand& c) { c.trigger_price = -0.0; })}, {}})},
      {"qty_one_ulp", tape_request({{}, {changed([](TypedCommand& c) { c.qty = std::nextafter(1.0, 2.0); })}, {}})},
      {"side_sell", tape_request({{}, {changed([](TypedCommand& c) { c.side = -1; })}, {}})},
      {"symbol_zero", tape_request({{}, {changed([](TypedCommand& c) { c.symbol_id = 0; })}, {}})},
      {"expiry_present", tape_request({{}, {changed([](TypedCommand& c) { c.expiry = 5; })}, {}})},
      {"activation_absent",
       tape_request({{}, {changed([](TypedCommand& c) { c.activation = corvane::domain::kAbsentCode; })}, {}})},
      {"tif_ioc", tape_request({{}, {changed([](TypedCommand& c) { c.tif = 1; })}, {}})},
      {"reduce_only", tape_request({{}, {changed([](TypedCommand& c) { c.reduce_only = true; })}, {}})},
      {"parent_handle", tape_request({{}, {changed([](TypedCommand& c) { c.parent_handle = 0; })}, {}})},
      {"effective_bar", tape_request({{}, {changed([](TypedCommand& c) { c.effective_bar = 1; })}, {}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.fingerprint, base);
  }
  EXPECT_EQ(tape_request({{}, {limit_buy()}, {}}), base);

  TypedCommand first = changed([](TypedCommand& c) { c.price = kNaNPayloadA; });
  TypedCommand second = changed([](TypedCommand& c) { c.price = kNaNPayloadB; });
  EXPECT_NE(tape_request({{first}}), tape_request({{second}}));
  EXPECT_NE(tape_request({{first, second}}), tape_request({{second, first}}));
}

TEST(RequestFingerprint, AuditLimitEntersAsATaggedOption) {
  const std::vector<std::vector<TypedCommand>> bars = {{}, {limit_buy()}};
  const Fingerprint256 default_limit = tape_request(bars, OutputProfile::audit, 250000);
  EXPECT_NE(tape_request(bars, OutputProfile::audit, 0), default_limit);
  EXPECT_NE(tape_request(bars, OutputProfile::audit, kMax), default_limit);
  EXPECT_NE(tape_request(bars, OutputProfile::audit, std::nullopt), default_limit);
  EXPECT_NE(tape_request(bars, OutputProfile::audit, 0), tape_request(bars, OutputProfile::audit, std::nullopt));
}

}  // namespace

namespace {

corvane::strategy_ir::StrategyProgram program_with_slots(std::uint16_t state_slots) {
  corvane::strategy_ir::StrategyProgramInput input;
  input.state_slots = state_slots;
  auto program = corvane::strategy_ir::new_strategy_program(input);
  EXPECT_TRUE(program.has_value());
  return *program;
}

Fingerprint256 ir_request(std::uint16_t state_slots, std::vector<double> signal,
                          std::optional<std::array<double, 4>> parameters) {
  StrategyIrWorkload workload{tape_of({{}, {}, {}}), parameters, std::move(signal), program_with_slots(state_slots)};
  return compute_request_fingerprint(template_fingerprint(7), OutputProfile::score, std::nullopt,
                                     ExecutionWorkload(std::move(workload)));
}

TEST(RequestFingerprint, StrategyIrPayloadEntersThroughProgramSignalAndRow) {
  const Fingerprint256 base = ir_request(3, {1.0, 0.0, -1.0}, std::nullopt);
  struct Case {
    const char* name;
    Fingerprint256 fingerprint;
  };
  const std::vector<Case> cases = {
      {"state_slots", ir_request(4, {1.0, 0.0, -1.0}, std::nullopt)},
      {"signal_signed_zero", ir_request(3, {1.0, -0.0, -1.0}, std::nullopt)},
      {"parameter_row", ir_request(3, {1.0, 0.0, -1.0}, std::array<double, 4>{1.0, 0.0, 0.0, 0.0})},
      {"same_tape_as_command_workload", tape_request({{}, {}, {}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.fingerprint, base);
  }
  EXPECT_EQ(ir_request(3, {1.0, 0.0, -1.0}, std::nullopt), base);
}

// A strategy-IR payload digested by an independent implementation: program version, kind and
// symbol, the program fingerprint, the signal with its count, the tagged row, then the tape.
TEST(RequestFingerprint, StrategyIrPayloadMatchesTheReferenceDigest) {
  corvane::strategy_ir::StrategyProgramInput input;
  input.kind = corvane::strategy_ir::StrategyKind::fixed_bracket;
  input.symbol_id = 2;
  input.quantity = 2.5;
  input.threshold = 0.1;
  input.take_profit_pct = 0.02;
  input.stop_loss_pct = 0.01;
  auto program = corvane::strategy_ir::new_strategy_program(input);
  ASSERT_TRUE(program.has_value());
  struct Case {
    const char* name;
    std::optional<std::array<double, 4>> parameters;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"without_row", std::nullopt, "aa7fec162fb8fb6b73db9758c5e4218daa2d26b58dbaf0d91a036b7d6264523b"},
      {"with_row", std::array<double, 4>{1.0, 0.5, 0.03, 0.02},
       "050438b7b265d04788a18a039d81f738f51f1225b90623f08db1adc083ff0c90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrategyIrWorkload workload{tape_of({{}, {}, {}}), c.parameters, {1.0, -0.0, -1.0}, *program};
    const Fingerprint256 fingerprint = compute_request_fingerprint(template_fingerprint(7), OutputProfile::compact,
                                                                   std::nullopt, ExecutionWorkload(std::move(workload)));
    EXPECT_EQ(fingerprint_hex(fingerprint), c.hex);
  }
}

}  // namespace
