#pragma once

// The batch fingerprint family: 256-bit unkeyed content digests of walk-forward plans and prepared
// candidate batches. Distinct from the execution family so a plan digest can never collide with a
// request digest by construction; both share the 32-byte value and its text form.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"

namespace corvane::batch {

using domain::Fingerprint256;
using domain::fingerprint_hex;

// Four 64-bit lanes; bytes of one absorb call are dealt to lanes 0, 1, 2, 3, 0, ... so the way a
// value is cut into calls is part of its digest.
struct BatchFingerprintHasher {
  std::array<std::uint64_t, 4> lanes;
};

// The lanes start from the execution family's seeds; the byte multiplier, the dealing of bytes to
// lanes and the finishing mix are what keep the two families apart.
inline constexpr std::uint64_t kBatchByteMultiplier = 0x1000000001b3ULL;
inline constexpr std::uint64_t kBatchFinishMultiplier = 0x9e3779b97f4a7c15ULL;
inline constexpr int kBatchMixRotation = 13;
inline constexpr int kBatchFinishRotation = 17;

inline constexpr const char* kFingerprintHexLength =
    "native WFO fingerprint must contain exactly 64 hexadecimal characters";
inline constexpr const char* kFingerprintHexNotHex = "native WFO fingerprint is not hexadecimal";

// Seeds the lanes and absorbs the tag's bytes in one call.
BatchFingerprintHasher new_batch_fingerprint_hasher(std::string_view domain_tag);

// One absorb call; an empty call changes nothing.
void batch_absorb(BatchFingerprintHasher& hasher, std::span<const std::uint8_t> bytes);

// The value encodings, each one call unless stated.
void batch_absorb_u8(BatchFingerprintHasher& hasher, std::uint8_t value);
void batch_absorb_u32(BatchFingerprintHasher& hasher, std::uint32_t value);
void batch_absorb_u64(BatchFingerprintHasher& hasher, std::uint64_t value);
// Absent is fed as the largest uint64, with no presence byte.
void batch_absorb_optional_u64(BatchFingerprintHasher& hasher, std::optional<std::uint64_t> value);
// Absent: uint8 0; present: uint8 1, then the code (two calls).
void batch_absorb_optional_u8(BatchFingerprintHasher& hasher, std::optional<std::uint8_t> value);
// The bit pattern as uint64, both zeros as 0.
void batch_absorb_f64(BatchFingerprintHasher& hasher, double value);
// Element count, then each element as f64.
void batch_absorb_f64_sequence(BatchFingerprintHasher& hasher, std::span<const double> values);
// Element count, then each byte as its own one-byte call.
void batch_absorb_byte_sequence(BatchFingerprintHasher& hasher, std::span<const std::uint8_t> bytes);
// The 32 bytes in one call.
void batch_absorb_digest(BatchFingerprintHasher& hasher, const Fingerprint256& digest);

// Cross-mixes the lanes; lane 3's step reads lane 0 after lane 0 is finished.
Fingerprint256 batch_fingerprint_finish(const BatchFingerprintHasher& hasher);

// The 64-character text read back (either case) or the length / not-hexadecimal message.
std::expected<Fingerprint256, domain::Error> parse_fingerprint_hex(std::string_view text);

}  // namespace corvane::batch
