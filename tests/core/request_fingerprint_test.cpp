/*
 * Checks both the byte layout of compute_request_fingerprint and which inputs change its result,
 * for command tapes, strategy-IR programs, portfolio target markets, atomic packages and v2
 * packages. The layout tests rebuild the expected digest by hand: they feed a FingerprintHasher
 * the request header, the workload tag and each field in order, then compare the result with the
 * computed fingerprint. The reference tests compare against fixed hex digests. The sensitivity
 * tests start from one base request, change one input per case and expect a different fingerprint.
 * Inputs the layout leaves out must keep the fingerprint equal.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/commands.hpp"
#include "domain/fingerprint.hpp"
#include "execution/output_profile.hpp"
#include "execution/request.hpp"
#include "execution/request_fingerprint.hpp"
#include "execution/strategy_ir_workload.hpp"
#include "package/atomic.hpp"
#include "package/v2.hpp"
#include "portfolio/market.hpp"
#include "strategy_ir/program.hpp"

namespace {

using namespace corvane::domain;
using namespace corvane::execution;
using corvane::domain::CommandAction;
using corvane::domain::CommandTapeV5;
using corvane::domain::OrderType;
using corvane::domain::TypedCommand;

// All-ones 64-bit value. The expected feeds use it as the marker for an absent symbol, order type,
// tif, handle, activation or expiry, and also as the encoding of a sell side.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Two NaN doubles whose bit patterns differ. NaN never compares equal to anything, so only their
// bits can give them different fingerprints.
constexpr double kNaNPayloadA = std::bit_cast<double>(0x7ff8000000000001ULL);
constexpr double kNaNPayloadB = std::bit_cast<double>(0x7ff8000000000002ULL);

// Builds a Fingerprint256 with every byte equal to fill. Fill 7 is the base template for every
// request here, and fill 8 is the changed template in the sensitivity test.
Fingerprint256 template_fingerprint(std::uint8_t fill) {
  Fingerprint256 fingerprint;
  fingerprint.bytes.fill(fill);
  return fingerprint;
}

// Flattens per-bar command lists into one command vector plus cumulative offsets. For example,
// bars {{}, {a, b}} give offsets {0, 0, 2} and commands {a, b}. Bar i spans offsets[i] to
// offsets[i+1], and an empty bar repeats the previous offset.
CommandTapeV5 tape_of(const std::vector<std::vector<TypedCommand>>& bars) {
  std::vector<std::uint32_t> offsets = {0};
  std::vector<TypedCommand> commands;
  for (const auto& bar : bars) {
    commands.insert(commands.end(), bar.begin(), bar.end());
    // One offset is pushed after each bar, so offsets always has one more entry than bars.
    offsets.push_back(static_cast<std::uint32_t>(commands.size()));
  }
  auto tape = corvane::domain::new_command_tape(std::move(offsets), std::move(commands));
  // If the offset/command pair is rejected, a failure is recorded here instead of the test
  // stopping at this point.
  EXPECT_TRUE(tape.has_value());
  return std::move(*tape);
}

// A fully specified limit buy that the sensitivity tests change one field at a time. Per the
// buy_feeds_one case, it feeds action 0, side 1, order type 1, tif 0 and activation 0. Its target,
// parent, group and oco handles and its expiry stay at the kMax marker.
TypedCommand limit_buy() {
  TypedCommand command;
  command.action = CommandAction::place;
  command.symbol_id = 1;
  command.side = OrderSide::buy;
  command.order_type = OrderType::limit;
  command.tif = TimeInForce::gtc;
  command.activation = OrderActivation::immediate;
  command.qty = 1.0;
  command.price = 100.0;
  command.trigger_price = 0.0;
  command.order_handle = 3;
  return command;
}

// A cancel that names only target handle 3. Every other field keeps its default, which
// AbsentFieldsFeedTheirSentinels depends on.
TypedCommand bare_cancel() {
  TypedCommand command;
  command.action = CommandAction::cancel;
  command.target_handle = 3;
  return command;
}

// Fingerprints a command-tape request. The defaults (template 7, score, no limit) match
// header(template_fingerprint(7), 0, nullopt), so the hand-built digests line up with it.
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
  // The base template is fed as raw bytes, so changing any byte of it changes the request
  // fingerprint.
  fingerprint_update_bytes(hasher, base);
  // The profile goes in as its underlying byte. Score feeds 0 in these tests.
  fingerprint_absorb_byte(hasher, profile);
  // The limit is a tagged option: tag 0 alone when absent, or tag 1 followed by the u64 when
  // present. So limit 0 and no limit feed different bytes.
  if (limit) {
    fingerprint_absorb_byte(hasher, 1);
    fingerprint_update_u64(hasher, *limit);
  } else {
    fingerprint_absorb_byte(hasher, 0);
  }
  fingerprint_update_bytes(hasher, std::string_view("workload-v1"));
  // Workload kind byte. Command-tape requests use 0, and header_of_kind shows the other payloads
  // using 4, 5 and 6.
  fingerprint_absorb_byte(hasher, 0);
  return hasher;
}

// Feeds a u32 as four raw bytes, lowest first, without going through fingerprint_update_u64. For
// example, 0x01020304 goes in as 04 03 02 01.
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

// Feeds one command in CommandFeed's field order. Action and reduce_only go in as single bytes,
// effective_bar as four raw bytes, and every other field through fingerprint_update_u64.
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
  // Header with profile 0 and no limit, matching the defaults of tape_request.
  FingerprintHasher hasher = header(template_fingerprint(7), 0, std::nullopt);
  // Tape section: the tag, then 1 and 1, then raw u32 values 0 and 1. These match the bar count,
  // command count and offsets {0, 1} that tape_of builds for one bar holding one command.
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
  // Every profile is tried, and audit also carries a limit. This shows the profile byte and the
  // tagged limit come before the tape section, whatever their values.
  const std::vector<Case> cases = {{"score", OutputProfile::score, std::nullopt},
                                   {"compact", OutputProfile::compact, std::nullopt},
                                   {"audit", OutputProfile::audit, 250000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FingerprintHasher hasher = header(template_fingerprint(7), static_cast<std::uint8_t>(c.profile), c.limit);
    fingerprint_update_bytes(hasher, std::string_view("command-tape-v5"));
    // One bar and zero commands. The two raw zeros that follow are tape_of's offsets {0, 0}.
    fingerprint_update_u64(hasher, 1);
    fingerprint_update_u64(hasher, 0);
    raw_u32(hasher, 0);
    raw_u32(hasher, 0);
    // tape_request({{}}) is a single bar that holds no commands.
    EXPECT_EQ(tape_request({{}}, c.profile, c.limit), fingerprint_finish(hasher));
  }
}

// A two-bar audit tape, digested by an independent implementation of the request serialisation.
TEST(RequestFingerprint, MatchesTheReferenceDigest) {
  // Base template parsed from a fixed hex string. Together with the expected hex below, it fixes
  // the whole serialisation, so any intended layout change must come with a new expected digest
  // from the reference.
  const auto base = parse_fingerprint_hex("c348698bf589abe472ef28b7f6d53effbbc405cd8ab381323350e1fda7862213");
  ASSERT_TRUE(base.has_value());
  // The sell sets nearly every optional field, including a -0.0 trigger price, on_parent_full_fill
  // activation, a group handle and an expiry, so each of their encodings reaches the digest.
  TypedCommand sell;
  sell.action = CommandAction::place;
  sell.symbol_id = 0;
  sell.side = OrderSide::sell;
  sell.order_type = OrderType::limit;
  sell.tif = TimeInForce::gtd;
  sell.reduce_only = true;
  sell.order_handle = 5;
  sell.group_handle = 4;
  sell.activation = OrderActivation::on_parent_full_fill;
  sell.effective_bar = 1;
  sell.qty = 0.5;
  sell.price = 2.0;
  sell.trigger_price = -0.0;
  sell.expiry = 2;
  TypedCommand withdraw = bare_cancel();
  withdraw.target_handle = 5;
  // The first bar is empty and the second holds the sell and then the cancel, which gives offsets
  // {0, 0, 2} under the audit profile with limit 250000.
  const Fingerprint256 fingerprint = tape_request({{}, {sell, withdraw}}, OutputProfile::audit, 250000, *base);
  EXPECT_EQ(fingerprint_hex(fingerprint), "ebfed5d56375b867d23f8f244c439fe7e3560bc1fc01802cff5d9d8014bb15f8");
}

TEST(RequestFingerprint, AbsentFieldsFeedTheirSentinels) {
  // No symbol, side, order type, tif, activation or expiry: MAX for each, 0 for the side.
  const CommandFeed expected{1, kMax, 0, kMax, kMax, 0, kMax, 3, kMax, kMax, kMax, kMax, 0, 0, 0, 0, kMax};
  // bare_cancel feeds action 1 and its target handle 3. It feeds zeros for reduce_only and the
  // effective bar, and 0 for its three unset doubles, whose bit patterns are all zero.
  EXPECT_EQ(tape_request({{bare_cancel()}}), expected_one_command(expected));
}

TEST(RequestFingerprint, FieldsFeedTheirEncodings) {
  struct Case {
    const char* name;
    TypedCommand command;
    CommandFeed expected;
  };
  // Derived from limit_buy, so the two cases differ only in the fields changed below.
  TypedCommand sell = limit_buy();
  sell.side = OrderSide::sell;
  sell.reduce_only = true;
  sell.expiry = 9;
  sell.effective_bar = 0x01020304;
  sell.oco_handle = 11;
  sell.price = -0.0;
  // Doubles are fed as their raw bit patterns, so -0.0 and 0.0 feed different values.
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  // A buy feeds side 1 and a sell feeds kMax. For the sell, reduce_only true becomes byte 1, oco
  // handle 11 and expiry 9 replace the kMax marker, and the effective bar goes in as raw bytes.
  const std::vector<Case> cases = {
      {"buy_feeds_one",
       limit_buy(),
       {0, 1, 1, 1, 0, 0, 3, kMax, kMax, kMax, kMax, 0, 0, bits(1.0), bits(100.0), bits(0.0), kMax}},
      {"sell_feeds_all_ones",
       sell,
       {0, 1, kMax, 1, 0, 1, 3, kMax, kMax, kMax, 11, 0, 0x01020304, bits(1.0), bits(-0.0), bits(0.0), 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tape_request({{c.command}}), expected_one_command(c.expected));
  }
}

// Returns limit_buy with one change applied. The captureless lambdas in the cases convert to this
// function pointer.
TypedCommand changed(void (*change)(TypedCommand&)) {
  TypedCommand command = limit_buy();
  change(command);
  return command;
}

TEST(RequestFingerprint, EveryInputThatCanAlterARunChangesIt) {
  // Base request: three bars with the limit buy on the middle one. Each case changes exactly one
  // input from it.
  const Fingerprint256 base = tape_request({{}, {limit_buy()}, {}});
  struct Case {
    const char* name;
    Fingerprint256 fingerprint;
  };
  // The cases cover the header (template, profile, limit) and the tape shape (which bar, how many
  // bars). They also cover single-field command edits, including 0.0 versus -0.0 and a one-ulp
  // quantity step, which only bit-level hashing can tell apart. Parent handle 0 differs from the
  // kMax that limit_buy feeds for it.
  const std::vector<Case> cases = {
      {"template", tape_request({{}, {limit_buy()}, {}}, OutputProfile::score, std::nullopt, template_fingerprint(8))},
      {"profile_compact", tape_request({{}, {limit_buy()}, {}}, OutputProfile::compact)},
      {"profile_audit", tape_request({{}, {limit_buy()}, {}}, OutputProfile::audit, 250000)},
      {"command_on_another_bar", tape_request({{}, {}, {limit_buy()}})},
      {"one_more_bar", tape_request({{}, {limit_buy()}, {}, {}})},
      {"price_signed_zero", tape_request({{}, {changed([](TypedCommand& c) { c.trigger_price = -0.0; })}, {}})},
      {"qty_one_ulp", tape_request({{}, {changed([](TypedCommand& c) { c.qty = std::nextafter(1.0, 2.0); })}, {}})},
      {"side_sell", tape_request({{}, {changed([](TypedCommand& c) { c.side = OrderSide::sell; })}, {}})},
      {"symbol_zero", tape_request({{}, {changed([](TypedCommand& c) { c.symbol_id = 0; })}, {}})},
      {"expiry_present", tape_request({{}, {changed([](TypedCommand& c) { c.expiry = 5; })}, {}})},
      {"activation_absent", tape_request({{}, {changed([](TypedCommand& c) { c.activation = kNoActivation; })}, {}})},
      {"tif_ioc", tape_request({{}, {changed([](TypedCommand& c) { c.tif = TimeInForce::ioc; })}, {}})},
      {"reduce_only", tape_request({{}, {changed([](TypedCommand& c) { c.reduce_only = true; })}, {}})},
      {"parent_handle", tape_request({{}, {changed([](TypedCommand& c) { c.parent_handle = 0; })}, {}})},
      {"effective_bar", tape_request({{}, {changed([](TypedCommand& c) { c.effective_bar = 1; })}, {}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.fingerprint, base);
  }
  // Rebuilding the unchanged request must give base again, so the inequalities above come from the
  // edits and not from nondeterminism.
  EXPECT_EQ(tape_request({{}, {limit_buy()}, {}}), base);

  TypedCommand first = changed([](TypedCommand& c) { c.price = kNaNPayloadA; });
  TypedCommand second = changed([](TypedCommand& c) { c.price = kNaNPayloadB; });
  // Prices that differ only in NaN payload must give different digests.
  EXPECT_NE(tape_request({{first}}), tape_request({{second}}));
  // Swapping two commands within the same bar changes the digest, so the order of commands inside
  // a bar is hashed.
  EXPECT_NE(tape_request({{first, second}}), tape_request({{second, first}}));
}

TEST(RequestFingerprint, AuditLimitEntersAsATaggedOption) {
  const std::vector<std::vector<TypedCommand>> bars = {{}, {limit_buy()}};
  const Fingerprint256 default_limit = tape_request(bars, OutputProfile::audit, 250000);
  // Limits 0 and kMax are the two ends of the range, and neither may collide with 250000.
  EXPECT_NE(tape_request(bars, OutputProfile::audit, 0), default_limit);
  EXPECT_NE(tape_request(bars, OutputProfile::audit, kMax), default_limit);
  EXPECT_NE(tape_request(bars, OutputProfile::audit, std::nullopt), default_limit);
  // 0 and absent must differ: a present 0 feeds tag 1 followed by the u64 0, while absent feeds
  // tag 0 alone.
  EXPECT_NE(tape_request(bars, OutputProfile::audit, 0), tape_request(bars, OutputProfile::audit, std::nullopt));
}

}  // namespace

namespace {

// Builds a program from default input with the given slot count. If the input is rejected, a
// failure is recorded.
corvane::strategy_ir::StrategyProgram program_with_slots(std::uint16_t state_slots) {
  corvane::strategy_ir::StrategyProgramInput input;
  input.state_slots = state_slots;
  auto program = corvane::strategy_ir::new_strategy_program(input);
  EXPECT_TRUE(program.has_value());
  return *program;
}

Fingerprint256 ir_request(std::uint16_t state_slots, std::vector<double> signal,
                          std::optional<std::array<double, 4>> parameters) {
  // Every IR request shares the empty three-bar tape, template 7, the score profile and no limit,
  // so only the slots, signal and parameter row vary.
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
  // Changing slots from 3 to 4, the middle signal value from 0.0 to -0.0, or adding a parameter
  // row each changes the digest. The last case shows that a plain command-tape workload with the
  // same tape also differs, so the IR payload is part of the hash.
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
  // The unchanged IR request reproduces base, so the fingerprint is deterministic for this
  // workload kind.
  EXPECT_EQ(ir_request(3, {1.0, 0.0, -1.0}, std::nullopt), base);
}

// A strategy-IR payload digested by an independent implementation: program version, kind and
// symbol, the program fingerprint, the signal with its count, the tagged row, then the tape.
TEST(RequestFingerprint, StrategyIrPayloadMatchesTheReferenceDigest) {
  // A fixed_bracket program with a non-default symbol, quantity, threshold and bracket
  // percentages. The expected hex values below are tied to exactly these inputs.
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
  // The two cases differ only in the optional parameter row, so the row's tag and values account
  // for the whole difference between the digests.
  const std::vector<Case> cases = {
      {"without_row", std::nullopt, "aa7fec162fb8fb6b73db9758c5e4218daa2d26b58dbaf0d91a036b7d6264523b"},
      {"with_row", std::array<double, 4>{1.0, 0.5, 0.03, 0.02},
       "050438b7b265d04788a18a039d81f738f51f1225b90623f08db1adc083ff0c90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrategyIrWorkload workload{tape_of({{}, {}, {}}), c.parameters, {1.0, -0.0, -1.0}, *program};
    // Compact profile here, unlike the score profile used by ir_request.
    const Fingerprint256 fingerprint = compute_request_fingerprint(
        template_fingerprint(7), OutputProfile::compact, std::nullopt, ExecutionWorkload(std::move(workload)));
    EXPECT_EQ(fingerprint_hex(fingerprint), c.hex);
  }
}

}  // namespace

namespace {

using corvane::package::AtomicPackagePlan;
using corvane::package::PackageLeg;
using corvane::package::PackagePolicy;
using corvane::portfolio::PortfolioTargetTape;

// Two bars of three symbols with every field distinct.
PortfolioTargetMarketWorkload target_workload() {
  // Targets are row-major, indexed bar * 3 + symbol, for 2 bars by 3 symbols, and include both
  // zeros. Then come the tradable mask, the stale mask, the per-symbol min_qty and min_notional
  // columns, a two-bar tape and external id start -7.
  return PortfolioTargetMarketWorkload{PortfolioTargetTape{{1.0, -2.0, 0.0, 3.5, -0.0, 4.0}, 2, 3},
                                       {1, 0, 1, 1, 1, 0},
                                       {0, 0, 1, 0, 1, 0},
                                       {0.0, 0.5, 1.0},
                                       {10.0, 0.0, 25.0},
                                       tape_of({{}, {}}),
                                       -7};
}

// Leg with a distinct value in every field. Only the order id, symbol and signed quantity vary
// between legs.
PackageLeg distinct_leg(std::int64_t order_id, std::uint32_t symbol, double qty) {
  PackageLeg leg;
  leg.order_id = order_id;
  leg.signed_qty = qty;
  leg.price = 100.0;
  leg.initial_margin = 10.0;
  leg.fee_rate = 0.001;
  leg.source_age_ns = -3;
  leg.min_qty = 0.25;
  leg.min_notional = 5.0;
  leg.contract_size = 2.0;
  leg.symbol_id = symbol;
  leg.venue_sequence = 4;
  leg.venue_code = 513;
  return leg;
}

AtomicPackagePlan package_plan() {
  // In order: a three-bar tape, two legs, command bar 2, max staleness 1'000'000, the order id
  // list, the package id and the policy, as the layout and change tests read them back.
  return AtomicPackagePlan{tape_of({{}, {}, {}}),
                           {distinct_leg(11, 2, 1.5), distinct_leg(12, 0, -0.5)},
                           2,
                           1'000'000,
                           {11, 12},
                           0x0102030405060708ULL,
                           PackagePolicy::atomic_bar_simulation};
}

// Takes the workload by value. The profile and limit default as in tape_request, so header_of_kind
// rebuilds the same header.
Fingerprint256 digest(ExecutionWorkload workload, OutputProfile profile = OutputProfile::score,
                      std::optional<std::uint64_t> limit = std::nullopt) {
  return compute_request_fingerprint(template_fingerprint(7), profile, limit, workload);
}

// The request header up to the kind byte.
FingerprintHasher header_of_kind(std::uint8_t kind) {
  FingerprintHasher hasher = new_fingerprint_hasher();
  fingerprint_update_bytes(hasher, std::string_view("native-execution-request-v1"));
  // The same fixed bytes that header() feeds after the request tag.
  for (const std::uint8_t b : {1, 0, 1, 0}) fingerprint_absorb_byte(hasher, b);
  fingerprint_update_bytes(hasher, template_fingerprint(7));
  // Profile byte 0 and absent-limit tag 0, matching the defaults of digest.
  fingerprint_absorb_byte(hasher, 0);
  fingerprint_absorb_byte(hasher, 0);
  fingerprint_update_bytes(hasher, std::string_view("workload-v1"));
  fingerprint_absorb_byte(hasher, kind);
  return hasher;
}

// Feeds a double's raw bits, so -0.0 or a one-ulp change alters the digest.
void feed_f64(FingerprintHasher& hasher, double value) {
  fingerprint_update_u64(hasher, std::bit_cast<std::uint64_t>(value));
}

// The portfolio payload fed as the layout lists it: tag, id start, dimensions, then per bar the
// targets, the tradable flags and the stale flags, then the two minimum columns; no tape.
TEST(RequestFingerprint, PortfolioTargetPayloadFeedsItsLayout) {
  const PortfolioTargetMarketWorkload w = target_workload();
  FingerprintHasher hasher = header_of_kind(4);
  fingerprint_update_bytes(hasher, std::string_view("portfolio-target-market-v1"));
  // -7 goes in as its two's complement u64.
  fingerprint_update_u64(hasher, static_cast<std::uint64_t>(std::int64_t{-7}));
  // Bar count and then symbol count. They are fed even though reshaping keeps the value vector the
  // same length.
  fingerprint_update_u64(hasher, 2);
  fingerprint_update_u64(hasher, 3);
  // For each bar, the three target doubles come before that bar's three tradable bytes and three
  // stale bytes. Each mask is not fed whole.
  for (std::size_t bar = 0; bar < 2; ++bar) {
    for (std::size_t s = 0; s < 3; ++s) feed_f64(hasher, w.targets.values[bar * 3 + s]);
    for (std::size_t s = 0; s < 3; ++s) fingerprint_absorb_byte(hasher, w.tradable[bar * 3 + s]);
    for (std::size_t s = 0; s < 3; ++s) fingerprint_absorb_byte(hasher, w.stale[bar * 3 + s]);
  }
  for (const double v : w.min_qty) feed_f64(hasher, v);
  for (const double v : w.min_notional) feed_f64(hasher, v);
  EXPECT_EQ(digest(w), fingerprint_finish(hasher));
}

// The atomic package payload: tag, package id, policy byte, command bar, staleness, then the legs'
// identity and screening fields; prices, margins, fee rates, contract sizes, the id list and the
// tape are not fed.
TEST(RequestFingerprint, AtomicPackagePayloadFeedsItsLayout) {
  const AtomicPackagePlan plan = package_plan();
  FingerprintHasher hasher = header_of_kind(5);
  fingerprint_update_bytes(hasher, std::string_view("package-atomic-market-v1"));
  // The package id follows the tag. The policy enum then goes in as a single byte, 2 for
  // atomic_bar_simulation.
  fingerprint_update_u64(hasher, 0x0102030405060708ULL);
  fingerprint_absorb_byte(hasher, 2);
  // Command bar 2 and staleness 1'000'000, then a 2 equal to the number of legs.
  fingerprint_update_u64(hasher, 2);
  fingerprint_update_u64(hasher, 1'000'000);
  fingerprint_update_u64(hasher, 2);
  for (const PackageLeg& leg : plan.legs) {
    fingerprint_update_u64(hasher, static_cast<std::uint64_t>(leg.order_id));
    raw_u32(hasher, leg.symbol_id);
    feed_f64(hasher, leg.signed_qty);
    fingerprint_update_u64(hasher, static_cast<std::uint64_t>(leg.source_age_ns));
    // venue_code is fed as two bytes, low byte first: 513 gives 1 and then 2.
    fingerprint_absorb_byte(hasher, static_cast<std::uint8_t>(leg.venue_code & 0xff));
    fingerprint_absorb_byte(hasher, static_cast<std::uint8_t>(leg.venue_code >> 8));
    raw_u32(hasher, leg.venue_sequence);
    feed_f64(hasher, leg.min_qty);
    feed_f64(hasher, leg.min_notional);
  }
  EXPECT_EQ(digest(plan), fingerprint_finish(hasher));
}

TEST(RequestFingerprint, PortfolioTargetPayloadChangesWithEveryField) {
  const Fingerprint256 base = digest(target_workload());
  // Rebuilds the standard workload, applies one edit and digests the result, so each case differs
  // from base only by that edit.
  auto changed = [](auto change) {
    PortfolioTargetMarketWorkload w = target_workload();
    change(w);
    return digest(std::move(w));
  };
  using W = PortfolioTargetMarketWorkload;
  struct Case {
    const char* name;
    Fingerprint256 fingerprint;
  };
  const std::vector<Case> cases = {
      {"profile_compact", digest(target_workload(), OutputProfile::compact)},
      {"profile_audit", digest(target_workload(), OutputProfile::audit, 250000)},
      {"external_id_start", changed([](W& w) { w.external_id_start = -6; })},
      {"target_signed_zero", changed([](W& w) { w.targets.values[2] = -0.0; })},
      {"target_one_ulp", changed([](W& w) { w.targets.values[3] = std::nextafter(3.5, 4.0); })},
      {"same_values_as_three_bars_of_two", changed([](W& w) {
         w.targets.bars = 3;
         w.targets.symbols = 2;
       })},
      {"tradable_flag", changed([](W& w) { w.tradable[1] = 1; })},
      {"stale_flag", changed([](W& w) { w.stale[5] = 1; })},
      {"flag_moved_between_masks", changed([](W& w) {
         w.tradable[0] = 0;
         w.stale[0] = 1;
       })},
      {"min_qty", changed([](W& w) { w.min_qty[0] = -0.0; })},
      {"min_notional", changed([](W& w) { w.min_notional[2] = 26.0; })},
      {"minimum_columns_swapped", changed([](W& w) { std::swap(w.min_qty, w.min_notional); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.fingerprint, base);
  }
  // Replacing the two-bar tape with a three-bar one leaves the digest equal, because the portfolio
  // payload feeds no tape.
  EXPECT_EQ(changed([](W& w) { w.tape = tape_of({{}, {}, {}}); }), base);
}

TEST(RequestFingerprint, AtomicPackagePayloadChangesWithWhatCanAlterARun) {
  const Fingerprint256 base = digest(package_plan());
  auto changed = [](auto change) {
    AtomicPackagePlan plan = package_plan();
    change(plan);
    return digest(std::move(plan));
  };
  using P = AtomicPackagePlan;
  struct Case {
    const char* name;
    Fingerprint256 fingerprint;
  };
  // Each field the layout test feeds, plus the order of the legs.
  const std::vector<Case> changing = {
      {"package_id", changed([](P& p) { p.package_id += 1; })},
      {"command_bar", changed([](P& p) { p.command_bar = 1; })},
      {"max_staleness_ns", changed([](P& p) { p.max_staleness_ns = -1; })},
      {"order_id", changed([](P& p) { p.legs[0].order_id = 13; })},
      {"symbol_id", changed([](P& p) { p.legs[1].symbol_id = 1; })},
      {"signed_qty", changed([](P& p) { p.legs[0].signed_qty = -1.5; })},
      {"source_age_ns", changed([](P& p) { p.legs[1].source_age_ns = 0; })},
      {"venue_code", changed([](P& p) { p.legs[0].venue_code = 514; })},
      {"venue_sequence", changed([](P& p) { p.legs[1].venue_sequence = 5; })},
      {"min_qty", changed([](P& p) { p.legs[0].min_qty = 0.5; })},
      {"min_notional", changed([](P& p) { p.legs[1].min_notional = 6.0; })},
      {"leg_order", changed([](P& p) { std::swap(p.legs[0], p.legs[1]); })},
  };
  for (const Case& c : changing) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.fingerprint, base);
  }
  // These fields are left out of the layout, so editing a price, margin, fee rate, contract size
  // or the order id list must leave the digest equal.
  const std::vector<Case> unchanged = {
      {"price", changed([](P& p) { p.legs[0].price = 101.0; })},
      {"initial_margin", changed([](P& p) { p.legs[1].initial_margin = 0.0; })},
      {"fee_rate", changed([](P& p) { p.legs[0].fee_rate = 0.5; })},
      {"contract_size", changed([](P& p) { p.legs[1].contract_size = 3.0; })},
      {"order_id_list", changed([](P& p) { p.order_ids.clear(); })},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fingerprint, base);
  }
  // The kind bytes 5 and 4 and the different tags keep the two workload types apart.
  EXPECT_NE(digest(package_plan()), digest(target_workload()));
}

using corvane::package::PackageLegV2;
using corvane::package::PackageV2;
using corvane::package::PackageV2ExecutionPolicy;
using corvane::package::QuantitySource;
using corvane::package::ResidualRiskPolicy;

// Two packages with every field distinct; the per-bar index and the tape follow the window.
PackageV2MarketWorkload v2_workload() {
  // Three legs with distinct values, including a -0.0 signed quantity on the hedge. The layout
  // test below gives the order in which their fields are fed.
  PackageLegV2 first{11, 2.5, 0, 1.0, 0.5, 0.25, 0.1, 5.0, 7, 1, 3, 513, QuantitySource::own};
  PackageLegV2 hedge{12, -0.0, 0, -2.0, 1.0, 0.0, 0.0, 0.0, -4, 0, 3, 514, QuantitySource::source_filled};
  PackageLegV2 single{13, -1.0, -1, 0.0, 0.75, 0.5, 0.25, 1.0, 0, 2, 9, 7, QuantitySource::own};
  // Two packages. The second carries negative values such as id -22, which go in as two's
  // complement. They are followed by a per-bar package index for four bars and a matching four-bar
  // tape.
  return PackageV2MarketWorkload{
      {PackageV2{{first, hedge}, 21, 2, 1'000, PackageV2ExecutionPolicy::actual_fill_hedge, ResidualRiskPolicy::unwind},
       PackageV2{{single}, -22, 1, -1, PackageV2ExecutionPolicy::best_effort, ResidualRiskPolicy::keep}},
      {-1, 1, 0, -1},
      tape_of({{}, {}, {}, {}})};
}

// Tag, package count, then per package its header and per leg its thirteen fields; no index, no tape.
TEST(RequestFingerprint, PackageV2PayloadFeedsItsLayout) {
  const PackageV2MarketWorkload w = v2_workload();
  FingerprintHasher hasher = header_of_kind(6);
  fingerprint_update_bytes(hasher, std::string_view("package-market-v2"));
  // Package count, then for each package its id, command bar, both policy bytes, staleness and leg
  // count, before its legs.
  fingerprint_update_u64(hasher, 2);
  for (const PackageV2& p : w.packages) {
    fingerprint_update_u64(hasher, static_cast<std::uint64_t>(p.package_id));
    fingerprint_update_u64(hasher, p.command_bar);
    fingerprint_absorb_byte(hasher, static_cast<std::uint8_t>(p.execution_policy));
    fingerprint_absorb_byte(hasher, static_cast<std::uint8_t>(p.residual_policy));
    fingerprint_update_u64(hasher, static_cast<std::uint64_t>(p.max_staleness_ns));
    // This per-package leg count is why moving a leg into the next package changes the digest even
    // though the total stays three.
    fingerprint_update_u64(hasher, p.legs.size());
    for (const PackageLegV2& leg : p.legs) {
      fingerprint_update_u64(hasher, static_cast<std::uint64_t>(leg.order_id));
      raw_u32(hasher, leg.symbol_id);
      feed_f64(hasher, leg.signed_qty);
      fingerprint_absorb_byte(hasher, static_cast<std::uint8_t>(leg.quantity_source));
      fingerprint_update_u64(hasher, static_cast<std::uint64_t>(leg.source_leg));
      feed_f64(hasher, leg.quantity_ratio);
      feed_f64(hasher, leg.fill_fraction);
      feed_f64(hasher, leg.qty_step);
      feed_f64(hasher, leg.min_qty);
      feed_f64(hasher, leg.min_notional);
      fingerprint_update_u64(hasher, static_cast<std::uint64_t>(leg.source_age_ns));
      // Venue code goes in low byte then high byte, as in the atomic payload.
      fingerprint_absorb_byte(hasher, static_cast<std::uint8_t>(leg.venue_code & 0xff));
      fingerprint_absorb_byte(hasher, static_cast<std::uint8_t>(leg.venue_code >> 8));
      raw_u32(hasher, leg.venue_sequence);
    }
  }
  EXPECT_EQ(digest(w), fingerprint_finish(hasher));
}

TEST(RequestFingerprint, PackageV2PayloadChangesWithEveryField) {
  const Fingerprint256 base = digest(v2_workload());
  auto changed = [](auto change) {
    PackageV2MarketWorkload w = v2_workload();
    change(w);
    return digest(std::move(w));
  };
  using W = PackageV2MarketWorkload;
  struct Case {
    const char* name;
    Fingerprint256 fingerprint;
  };
  // Each case edits one fed field or the arrangement of packages and legs. Signed quantity -0.0
  // becoming 0.0 and a one-ulp ratio step both rely on bit-level hashing.
  const std::vector<Case> changing = {
      {"profile_audit", digest(v2_workload(), OutputProfile::audit, 250000)},
      {"package_order", changed([](W& w) { std::swap(w.packages[0], w.packages[1]); })},
      {"package_id", changed([](W& w) { w.packages[1].package_id = 22; })},
      {"command_bar", changed([](W& w) { w.packages[0].command_bar = 3; })},
      {"execution_policy",
       changed([](W& w) { w.packages[0].execution_policy = PackageV2ExecutionPolicy::sequential; })},
      {"residual_policy", changed([](W& w) { w.packages[1].residual_policy = ResidualRiskPolicy::unwind; })},
      {"max_staleness_ns", changed([](W& w) { w.packages[1].max_staleness_ns = 0; })},
      {"leg_moved_to_the_next_package", changed([](W& w) {
         w.packages[1].legs.insert(w.packages[1].legs.begin(), w.packages[0].legs.back());
         w.packages[0].legs.pop_back();
       })},
      {"order_id", changed([](W& w) { w.packages[0].legs[0].order_id = 14; })},
      {"symbol_id", changed([](W& w) { w.packages[1].legs[0].symbol_id = 0; })},
      {"signed_qty_signed_zero", changed([](W& w) { w.packages[0].legs[1].signed_qty = 0.0; })},
      {"quantity_source",
       changed([](W& w) { w.packages[0].legs[1].quantity_source = QuantitySource::source_filled_alt; })},
      {"source_leg", changed([](W& w) { w.packages[1].legs[0].source_leg = 0; })},
      {"quantity_ratio", changed([](W& w) { w.packages[0].legs[1].quantity_ratio = std::nextafter(-2.0, 0.0); })},
      {"fill_fraction", changed([](W& w) { w.packages[0].legs[0].fill_fraction = 0.6; })},
      {"qty_step", changed([](W& w) { w.packages[1].legs[0].qty_step = 0.0; })},
      {"min_qty", changed([](W& w) { w.packages[0].legs[0].min_qty = 0.2; })},
      {"min_notional", changed([](W& w) { w.packages[1].legs[0].min_notional = 2.0; })},
      {"source_age_ns", changed([](W& w) { w.packages[0].legs[1].source_age_ns = 4; })},
      {"venue_code", changed([](W& w) { w.packages[0].legs[0].venue_code = 512; })},
      {"venue_sequence", changed([](W& w) { w.packages[1].legs[0].venue_sequence = 10; })},
  };
  for (const Case& c : changing) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.fingerprint, base);
  }
  // package_by_bar and the tape are not fed, so replacing either one leaves the digest equal.
  EXPECT_EQ(changed([](W& w) { w.package_by_bar = {-1, -1, -1, -1}; }), base);
  EXPECT_EQ(changed([](W& w) { w.tape = tape_of({{}, {}}); }), base);
  // The v2 and atomic package payloads differ in kind byte and tag, so they never share a digest
  // here.
  EXPECT_NE(base, digest(package_plan()));
}

}  // namespace
