#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::domain {

// A 32-byte content digest: the four lanes of a finished hasher, each as its eight little-endian
// bytes, lane 0 first.
struct Fingerprint256 {
  std::array<std::uint8_t, 32> bytes{};

  friend bool operator==(const Fingerprint256&, const Fingerprint256&) = default;
};

// Four independent FNV-1a 64-bit lanes. Lane 0 is exactly the standard 64-bit FNV-1a; the other
// lanes differ by their seeds and by the offset each adds to every byte. Lanes never mix and
// there is no finishing step, so the digest is the lane state after the last byte.
struct FingerprintHasher {
  std::array<std::uint64_t, 4> lanes;
};

inline constexpr std::array<std::uint64_t, 4> kFingerprintSeeds = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL,
                                                                   0x9e3779b97f4a7c15ULL, 0x517cc1b727220a95ULL};
// The 64-bit FNV-1a prime; every FNV-style digest family in the tree multiplies by this one.
inline constexpr std::uint64_t kFingerprintPrime = 0x100000001b3ULL;

// Leading domain tags of the execution-family digests, fed with their length.
inline constexpr std::string_view kTemplateFingerprintTag = "native-execution-template-v1";
inline constexpr std::string_view kRequestFingerprintTag = "native-execution-request-v1";
inline constexpr std::string_view kTerminalFingerprintTag = "native-terminal-accounting-v2";
inline constexpr std::string_view kContractBundleTag = "native-contract-bundle-v2";
inline constexpr std::string_view kDirectTargetRequestTag = "native-direct-target-request-v1";
inline constexpr std::string_view kDirectTargetContractBundleTag = "native-direct-target-contract-bundle-v1";
inline constexpr std::string_view kSharedPortfolioRequestTag = "native-shared-portfolio-target-request-v1";
inline constexpr std::string_view kSharedPortfolioContractBundleTag =
    "native-shared-portfolio-target-contract-bundle-v1";
// The strategy program digest begins with this tag as raw bytes, without a length.
inline constexpr std::string_view kStrategyProgramTag = "corvane-strategy-ir-v1";

// A 128-bit contract bundle hash: lane 0 in the low 64 bits, lane 1 in the high 64 bits.
using Hash128 = unsigned __int128;

constexpr FingerprintHasher new_fingerprint_hasher() { return FingerprintHasher{kFingerprintSeeds}; }

// Feeds one byte into all four lanes. The offset b + 2k is formed in 64 bits, so byte 255 gives
// 261 in lane 3 rather than wrapping.
constexpr void fingerprint_absorb_byte(FingerprintHasher& hasher, std::uint8_t b) {
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint64_t operand = static_cast<std::uint64_t>(b) + 2 * k;
    hasher.lanes[k] = (hasher.lanes[k] ^ operand) * kFingerprintPrime;
  }
}

namespace detail {
// Each lane's byte step is a serial xor-multiply chain, so a lane can never go faster than one
// multiply latency per byte; the four lanes are kept in registers and stepped side by side so
// their chains overlap, and the bytes come from one 8-byte load.
struct FingerprintLanes {
  std::uint64_t l0, l1, l2, l3;

  constexpr void absorb(std::uint64_t b) {
    l0 = (l0 ^ b) * kFingerprintPrime;
    l1 = (l1 ^ (b + 2)) * kFingerprintPrime;
    l2 = (l2 ^ (b + 4)) * kFingerprintPrime;
    l3 = (l3 ^ (b + 6)) * kFingerprintPrime;
  }
  // The low `width` bytes of `value`, least significant first.
  constexpr void absorb_le(std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) absorb((value >> (8 * i)) & 0xff);
  }
};

constexpr FingerprintLanes load_lanes(const FingerprintHasher& hasher) {
  return {hasher.lanes[0], hasher.lanes[1], hasher.lanes[2], hasher.lanes[3]};
}
constexpr void store_lanes(FingerprintHasher& hasher, const FingerprintLanes& lanes) {
  hasher.lanes = {lanes.l0, lanes.l1, lanes.l2, lanes.l3};
}

// Feeds the low `width` bytes of `value`, least significant first.
constexpr void absorb_le(FingerprintHasher& hasher, std::uint64_t value, std::size_t width) {
  FingerprintLanes lanes = load_lanes(hasher);
  lanes.absorb_le(value, width);
  store_lanes(hasher, lanes);
}
}  // namespace detail

constexpr void fingerprint_update_u8(FingerprintHasher& hasher, std::uint8_t value) {
  fingerprint_absorb_byte(hasher, value);
}
constexpr void fingerprint_update_bool(FingerprintHasher& hasher, bool value) {
  fingerprint_absorb_byte(hasher, value ? 1 : 0);
}
constexpr void fingerprint_update_u16(FingerprintHasher& hasher, std::uint16_t value) {
  detail::absorb_le(hasher, value, 2);
}
constexpr void fingerprint_update_u32(FingerprintHasher& hasher, std::uint32_t value) {
  detail::absorb_le(hasher, value, 4);
}
constexpr void fingerprint_update_u64(FingerprintHasher& hasher, std::uint64_t value) {
  detail::absorb_le(hasher, value, 8);
}
// Signed values are fed as their two's-complement bit pattern.
constexpr void fingerprint_update_i64(FingerprintHasher& hasher, std::int64_t value) {
  fingerprint_update_u64(hasher, static_cast<std::uint64_t>(value));
}
// The IEEE-754 bit pattern unchanged: -0.0 and +0.0 differ, NaN payloads are kept.
constexpr void fingerprint_update_f64(FingerprintHasher& hasher, double value) {
  fingerprint_update_u64(hasher, std::bit_cast<std::uint64_t>(value));
}

// Whole columns, each value as fingerprint_update_f64 / _i64 would feed it, without a length.
void fingerprint_update_f64_values(FingerprintHasher& hasher, std::span<const double> values);
void fingerprint_update_i64_values(FingerprintHasher& hasher, std::span<const std::int64_t> values);
// Each byte as fingerprint_update_bool(byte != 0), without a length.
void fingerprint_update_bool_bytes(FingerprintHasher& hasher, std::span<const std::uint8_t> flags);

// Bytes without a length prefix (byte steps only).
void fingerprint_absorb_raw(FingerprintHasher& hasher, std::span<const std::uint8_t> data);
void fingerprint_absorb_raw(FingerprintHasher& hasher, std::string_view text);

// The length as an unsigned 64-bit value, then every byte in order.
void fingerprint_update_bytes(FingerprintHasher& hasher, std::span<const std::uint8_t> data);
// A text tag: its ASCII bytes with their length.
void fingerprint_update_bytes(FingerprintHasher& hasher, std::string_view text);
// A nested digest: length 32 followed by its 32 bytes.
void fingerprint_update_bytes(FingerprintHasher& hasher, const Fingerprint256& nested);

Fingerprint256 fingerprint_finish(const FingerprintHasher& hasher);

// Lane 0 + lane 1 x 2^64 of the current state; lanes 2 and 3 are not part of it.
Hash128 fingerprint_finish_128(const FingerprintHasher& hasher);

// 64 lower-case hex characters, bytes 0 to 31 in order, high nibble first.
std::string fingerprint_hex(const Fingerprint256& fingerprint);

// The 64-character form read back; either letter case is accepted. Empty for any other text.
std::optional<Fingerprint256> parse_fingerprint_hex(std::string_view text);

// 32 lower-case hex digits of the 128-bit value, most significant first, zero-padded
// (lane 1's digits, then lane 0's). Not the byte order of `fingerprint_hex`.
std::string hash128_hex(Hash128 value);

}  // namespace corvane::domain
