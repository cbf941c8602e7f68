/*
 * Turns plan and batch contents into 256-bit digests. A hasher starts from shared seeds plus a
 * domain tag. Each value is cut into little-endian byte runs and fed through four 64-bit lanes
 * that mix into one another. Finishing cross-mixes a copy of the lanes and writes them out as 32
 * bytes. The order of absorb calls and where calls split a value both change the digest, so every
 * caller must absorb fields in one fixed order. Text digests are read back only after a length
 * check and a hex check.
 */
#include "batch/batch_fingerprint.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace corvane::batch {

namespace {

// Writes the low `width` bytes of value lowest byte first using shifts, so the result does not
// depend on host byte order, then absorbs them as one call; e.g. 0x0102 at width 4 becomes 02 01
// 00 00.
void absorb_le(BatchFingerprintHasher& hasher, std::uint64_t value, std::size_t width) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  batch_absorb(hasher, std::span<const std::uint8_t>(bytes.data(), width));
}

}  // namespace

BatchFingerprintHasher new_batch_fingerprint_hasher(std::string_view domain_tag) {
  // The tag goes in as a single call with no length prefix, straight after the seeds.
  BatchFingerprintHasher hasher{domain::kFingerprintSeeds};
  batch_absorb(hasher, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(domain_tag.data()),
                                                     domain_tag.size()));
  return hasher;
}

void batch_absorb(BatchFingerprintHasher& hasher, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The index restarts at 0 on every call, so the first byte of each call always lands in lane
    // 0. Each step multiplies its lane and then XORs in the rotated next lane, which couples the
    // lanes and makes byte order matter.
    const std::size_t k = i % 4;
    hasher.lanes[k] = (hasher.lanes[k] ^ bytes[i]) * kBatchByteMultiplier;
    hasher.lanes[k] ^= std::rotl(hasher.lanes[(k + 1) % 4], kBatchMixRotation);
  }
}

void batch_absorb_u8(BatchFingerprintHasher& hasher, std::uint8_t value) { absorb_le(hasher, value, 1); }
void batch_absorb_u32(BatchFingerprintHasher& hasher, std::uint32_t value) { absorb_le(hasher, value, 4); }
void batch_absorb_u64(BatchFingerprintHasher& hasher, std::uint64_t value) { absorb_le(hasher, value, 8); }

void batch_absorb_optional_u64(BatchFingerprintHasher& hasher, std::optional<std::uint64_t> value) {
  batch_absorb_u64(hasher, value.value_or(std::numeric_limits<std::uint64_t>::max()));
}

void batch_absorb_optional_u8(BatchFingerprintHasher& hasher, std::optional<std::uint8_t> value) {
  if (!value.has_value()) {
    batch_absorb_u8(hasher, 0);
    return;
  }
  batch_absorb_u8(hasher, 1);
  batch_absorb_u8(hasher, *value);
}

void batch_absorb_f64(BatchFingerprintHasher& hasher, double value) {
  batch_absorb_u64(hasher, value == 0.0 ? 0 : std::bit_cast<std::uint64_t>(value));
}

void batch_absorb_f64_sequence(BatchFingerprintHasher& hasher, std::span<const double> values) {
  // Prefixing the count keeps element boundaries in the digest: two one-element sequences do not
  // hash like one two-element sequence.
  batch_absorb_u64(hasher, values.size());
  for (const double value : values) batch_absorb_f64(hasher, value);
}

void batch_absorb_byte_sequence(BatchFingerprintHasher& hasher, std::span<const std::uint8_t> bytes) {
  batch_absorb_u64(hasher, bytes.size());
  // Because each byte is its own call, every byte of the sequence is mixed into lane 0 rather than
  // dealt across the lanes.
  for (const std::uint8_t byte : bytes) batch_absorb_u8(hasher, byte);
}

void batch_absorb_digest(BatchFingerprintHasher& hasher, const Fingerprint256& digest) {
  batch_absorb(hasher, digest.bytes);
}

Fingerprint256 batch_fingerprint_finish(const BatchFingerprintHasher& hasher) {
  // The lanes are copied, so finishing leaves the hasher untouched and it can keep absorbing
  // afterwards.
  std::array<std::uint64_t, 4> lanes = hasher.lanes;
  for (std::size_t k = 0; k < 4; ++k) {
    lanes[k] = (lanes[k] ^ std::rotl(lanes[(k + 1) % 4], kBatchFinishRotation)) * kBatchFinishMultiplier;
  }
  Fingerprint256 digest;
  for (std::size_t k = 0; k < 4; ++k) {
    // Lane k fills bytes 8k to 8k+7, lowest byte first.
    for (std::size_t i = 0; i < 8; ++i) digest.bytes[8 * k + i] = static_cast<std::uint8_t>(lanes[k] >> (8 * i));
  }
  return digest;
}

std::expected<Fingerprint256, domain::Error> parse_fingerprint_hex(std::string_view text) {
  // The length is checked first, so wrong-length text always gets the length message and the
  // shared parser only ever sees 64 characters.
  if (text.size() != 64) return std::unexpected(domain::value_error(kFingerprintHexLength));
  // The execution family reads the same text form; it refuses exactly the texts with a non-hex digit.
  auto parsed = domain::parse_fingerprint_hex(text);
  // Any parser failure at the right length is reported as not hexadecimal.
  if (!parsed.has_value()) return std::unexpected(domain::value_error(kFingerprintHexNotHex));
  return *parsed;
}

}  // namespace corvane::batch
