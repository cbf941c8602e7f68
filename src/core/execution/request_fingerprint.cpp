/*
 * Computes a request's fingerprint by feeding a hasher one fixed sequence of fields. The sequence
 * is the request tag, the request and protocol versions, the template fingerprint, the output
 * profile, a presence byte with the audit limit, the workload tag and the kind code. The held
 * alternative's payload comes last. Each payload overload feeds its fields in a fixed order, with
 * list lengths before the lists. fingerprint_command_tape serves both the command-tape and
 * strategy payloads, while the three market payloads feed their own tag instead of their empty
 * tape.
 */
#include "execution/request_fingerprint.hpp"

#include <limits>
#include <string_view>
#include <utility>

namespace corvane::execution {

namespace {

constexpr std::string_view kWorkloadTag = "workload-v1";
constexpr std::string_view kCommandTapeTag = "command-tape-v5";
constexpr std::string_view kPortfolioTargetMarketTag = "portfolio-target-market-v1";
constexpr std::string_view kAtomicPackageMarketTag = "package-atomic-market-v1";
constexpr std::string_view kPackageV2MarketTag = "package-market-v2";
// Fed in place of an absent symbol, order type, tif, activation or expiry.
constexpr std::uint64_t kAbsent = std::numeric_limits<std::uint64_t>::max();

// A code as it is fed: its byte widened, or kAbsent for the absent code.
template <class Code>
std::uint64_t widened_code(Code code) {
  // Brace initialisation makes any code type whose underlying type is wider than one byte fail to
  // compile.
  const std::uint8_t byte{std::to_underlying(code)};
  return byte == domain::kAbsentCode ? kAbsent : byte;
}

std::uint64_t widened_optional(const std::optional<std::uint32_t>& value) { return value ? *value : kAbsent; }

// buy 1 gives 1, sell -1 the all-ones pattern, an absent side 0.
std::uint64_t widened_side(domain::OrderSide side) {
  return side == domain::kNoSide ? 0 : static_cast<std::uint64_t>(static_cast<std::int64_t>(std::to_underlying(side)));
}

void fingerprint_command(domain::FingerprintHasher& hasher, const domain::TypedCommand& command) {
  // Each field is fed at a fixed width and in a fixed order, so reordering these calls changes
  // every command fingerprint.
  domain::fingerprint_update_u8(hasher, std::to_underlying(command.action));
  domain::fingerprint_update_u64(hasher, widened_optional(command.symbol_id));
  domain::fingerprint_update_u64(hasher, widened_side(command.side));
  domain::fingerprint_update_u64(hasher, widened_code(command.order_type));
  domain::fingerprint_update_u64(hasher, widened_code(command.tif));
  domain::fingerprint_update_bool(hasher, command.reduce_only);
  domain::fingerprint_update_i64(hasher, command.order_handle);
  domain::fingerprint_update_i64(hasher, command.target_handle);
  domain::fingerprint_update_i64(hasher, command.parent_handle);
  domain::fingerprint_update_i64(hasher, command.group_handle);
  domain::fingerprint_update_i64(hasher, command.oco_handle);
  domain::fingerprint_update_u64(hasher, widened_code(command.activation));
  domain::fingerprint_update_u32(hasher, command.effective_bar);
  domain::fingerprint_update_f64(hasher, command.qty);
  domain::fingerprint_update_f64(hasher, command.price);
  domain::fingerprint_update_f64(hasher, command.trigger_price);
  domain::fingerprint_update_u64(hasher, widened_optional(command.expiry));
}

void fingerprint_payload(domain::FingerprintHasher& hasher, const CommandTapeWorkload& workload) {
  fingerprint_command_tape(hasher, workload.tape);
}

// The program enters through its version, kind, symbol and its own fingerprint, not its body.
void fingerprint_payload(domain::FingerprintHasher& hasher, const StrategyIrWorkload& workload) {
  const strategy_ir::StrategyProgram& program = workload.program;
  domain::fingerprint_update_u16(hasher, program.version);
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(program.kind));
  domain::fingerprint_update_u32(hasher, program.symbol_id);
  domain::fingerprint_update_bytes(hasher, program.fingerprint);
  domain::fingerprint_update_u64(hasher, workload.signal.size());
  domain::fingerprint_update_f64_values(hasher, workload.signal);
  // The presence byte keeps absent parameters apart from an empty list: absent feeds 0, and empty
  // feeds 1 then a length of 0.
  if (workload.parameters.has_value()) {
    domain::fingerprint_update_u8(hasher, 1);
    domain::fingerprint_update_u64(hasher, workload.parameters->size());
    domain::fingerprint_update_f64_values(hasher, *workload.parameters);
  } else {
    domain::fingerprint_update_u8(hasher, 0);
  }
  // The compiled tape is fed as well, after the inputs that produced it.
  fingerprint_command_tape(hasher, workload.tape);
}

// The empty embedded tape is not fed: the tag identifies the kind, and the targets, masks and
// minimums fix everything the run reads.
void fingerprint_payload(domain::FingerprintHasher& hasher, const PortfolioTargetMarketWorkload& workload) {
  const portfolio::PortfolioTargetTape& targets = workload.targets;
  domain::fingerprint_update_bytes(hasher, kPortfolioTargetMarketTag);
  domain::fingerprint_update_i64(hasher, workload.external_id_start);
  domain::fingerprint_update_u64(hasher, targets.bars);
  domain::fingerprint_update_u64(hasher, targets.symbols);
  // Each bar's row feeds its targets, then its tradable bytes, then its stale bytes. For example,
  // with 3 symbols, row 2 starts at element 6. The mask bytes are absorbed raw with no length,
  // because the bar and symbol counts fed above fix every row's width.
  const std::size_t width = static_cast<std::size_t>(targets.symbols);
  for (std::size_t row = 0; row < static_cast<std::size_t>(targets.bars); ++row) {
    const std::size_t begin = row * width;
    domain::fingerprint_update_f64_values(hasher, std::span<const double>(targets.values).subspan(begin, width));
    domain::fingerprint_absorb_raw(hasher, std::span<const std::uint8_t>(workload.tradable).subspan(begin, width));
    domain::fingerprint_absorb_raw(hasher, std::span<const std::uint8_t>(workload.stale).subspan(begin, width));
  }
  // Both minimum lists are fed after all bar rows.
  domain::fingerprint_update_f64_values(hasher, workload.min_qty);
  domain::fingerprint_update_f64_values(hasher, workload.min_notional);
}

// A leg's price, initial margin, fee rate and contract size are set from the market at run time and
// are not fed; neither are the order-id list (the legs carry the ids) nor the empty tape.
void fingerprint_payload(domain::FingerprintHasher& hasher, const package::AtomicPackagePlan& plan) {
  // The tag keeps this payload apart from the other market kinds even though the kind code is fed
  // too.
  domain::fingerprint_update_bytes(hasher, kAtomicPackageMarketTag);
  domain::fingerprint_update_u64(hasher, plan.package_id);
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(plan.policy));
  domain::fingerprint_update_u64(hasher, plan.command_bar);
  domain::fingerprint_update_i64(hasher, plan.max_staleness_ns);
  // The leg count comes before the legs, so the boundary between legs and what follows is fixed.
  domain::fingerprint_update_u64(hasher, plan.legs.size());
  for (const package::PackageLeg& leg : plan.legs) {
    domain::fingerprint_update_i64(hasher, leg.order_id);
    domain::fingerprint_update_u32(hasher, leg.symbol_id);
    domain::fingerprint_update_f64(hasher, leg.signed_qty);
    domain::fingerprint_update_i64(hasher, leg.source_age_ns);
    domain::fingerprint_update_u16(hasher, leg.venue_code);
    domain::fingerprint_update_u32(hasher, leg.venue_sequence);
    domain::fingerprint_update_f64(hasher, leg.min_qty);
    domain::fingerprint_update_f64(hasher, leg.min_notional);
  }
}

// Every field of every package and leg, in input order; the per-bar index follows from the command
// bars and the empty tape from the window, so neither is fed.
void fingerprint_payload(domain::FingerprintHasher& hasher, const PackageV2MarketWorkload& workload) {
  domain::fingerprint_update_bytes(hasher, kPackageV2MarketTag);
  // The package count, and each package's leg count, come before the lists they describe.
  domain::fingerprint_update_u64(hasher, workload.packages.size());
  for (const package::PackageV2& package : workload.packages) {
    domain::fingerprint_update_i64(hasher, package.package_id);
    domain::fingerprint_update_u64(hasher, package.command_bar);
    domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(package.execution_policy));
    domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(package.residual_policy));
    domain::fingerprint_update_i64(hasher, package.max_staleness_ns);
    domain::fingerprint_update_u64(hasher, package.legs.size());
    for (const package::PackageLegV2& leg : package.legs) {
      domain::fingerprint_update_i64(hasher, leg.order_id);
      domain::fingerprint_update_u32(hasher, leg.symbol_id);
      domain::fingerprint_update_f64(hasher, leg.signed_qty);
      // The quantity source goes in as its byte value, next to the source leg and ratio that it
      // uses.
      domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(leg.quantity_source));
      domain::fingerprint_update_i64(hasher, leg.source_leg);
      domain::fingerprint_update_f64(hasher, leg.quantity_ratio);
      domain::fingerprint_update_f64(hasher, leg.fill_fraction);
      domain::fingerprint_update_f64(hasher, leg.qty_step);
      domain::fingerprint_update_f64(hasher, leg.min_qty);
      domain::fingerprint_update_f64(hasher, leg.min_notional);
      domain::fingerprint_update_i64(hasher, leg.source_age_ns);
      domain::fingerprint_update_u16(hasher, leg.venue_code);
      domain::fingerprint_update_u32(hasher, leg.venue_sequence);
    }
  }
}

}  // namespace

void fingerprint_command_tape(domain::FingerprintHasher& hasher, const domain::CommandTapeV5& tape) {
  domain::fingerprint_update_bytes(hasher, kCommandTapeTag);
  // This is the bar count: a tape with 11 offsets feeds 10.
  domain::fingerprint_update_u64(hasher, tape.offsets.size() - 1);
  domain::fingerprint_update_u64(hasher, tape.commands.size());
  // Every offset is fed, not only the count, so moving a command to another bar changes the
  // fingerprint.
  for (const std::uint32_t offset : tape.offsets) {
    domain::fingerprint_update_u32(hasher, offset);
  }
  // A sealed tape's offsets cover every command exactly once, in order, so the bar-by-bar walk is
  // the walk of the command list.
  for (const domain::TypedCommand& command : tape.commands) {
    fingerprint_command(hasher, command);
  }
}

domain::Fingerprint256 compute_request_fingerprint(const domain::Fingerprint256& template_fingerprint,
                                                   OutputProfile output_profile,
                                                   std::optional<std::uint64_t> audit_detail_limit,
                                                   const ExecutionWorkload& workload) {
  // The fields are fed in the order above; changing the order or the width of any field changes
  // every fingerprint.
  domain::FingerprintHasher hasher = domain::new_fingerprint_hasher();
  domain::fingerprint_update_bytes(hasher, domain::kRequestFingerprintTag);
  domain::fingerprint_update_u16(hasher, kRequestVersion);
  domain::fingerprint_update_u16(hasher, kProtocolVersion);
  domain::fingerprint_update_bytes(hasher, template_fingerprint);
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(output_profile));
  // The presence byte keeps an absent limit apart from every present value, including 0.
  if (audit_detail_limit.has_value()) {
    domain::fingerprint_update_u8(hasher, 1);
    domain::fingerprint_update_u64(hasher, *audit_detail_limit);
  } else {
    domain::fingerprint_update_u8(hasher, 0);
  }
  domain::fingerprint_update_bytes(hasher, kWorkloadTag);
  // The kind code goes in before the payload, and the payload overload is chosen by the
  // alternative that the workload holds.
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(workload_kind(workload)));
  std::visit([&](const auto& payload) { fingerprint_payload(hasher, payload); }, workload);
  return domain::fingerprint_finish(hasher);
}

}  // namespace corvane::execution
