/*
 * Implements the four-lane intrabar digest. Every typed write reduces to one byte-string write
 * that runs xor-then-multiply over each lane separately, then rotates each lane by its own fixed
 * amount. Finishing hands the lanes to the shared fingerprint routine.
 */
#include "execution/intrabar/digest.hpp"

#include <bit>
#include <cstddef>

namespace corvane::execution::intrabar {

namespace {

// Lane k turns left by 35 + 7k bits once a write is done.
constexpr std::array<int, 4> kLaneRotation = {35, 42, 49, 56};

void finish_write(IntrabarDigest& digest) {
  for (std::size_t k = 0; k < 4; ++k) digest.lanes[k] = std::rotl(digest.lanes[k], kLaneRotation[k]);
}

}  // namespace

// Lanes never mix, so each folds the whole string independently from its own starting value.
void intrabar_digest_write(IntrabarDigest& digest, std::span<const std::uint8_t> bytes) {
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint64_t lane = digest.lanes[k];
    for (const std::uint8_t b : bytes) lane = (lane ^ b) * kIntrabarDigestPrime;
    digest.lanes[k] = lane;
  }
  finish_write(digest);
}

void intrabar_digest_write_u64(IntrabarDigest& digest, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes;
  // Byte i holds bits 8i to 8i+7, so the value 1 is written as 01 followed by seven zero bytes on
  // any host.
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  intrabar_digest_write(digest, bytes);
}

void intrabar_digest_write_i64(IntrabarDigest& digest, std::int64_t value) {
  // The two's-complement bits are hashed, so -1 writes eight 0xff bytes.
  intrabar_digest_write_u64(digest, static_cast<std::uint64_t>(value));
}

void intrabar_digest_write_f64(IntrabarDigest& digest, double value) {
  intrabar_digest_write_u64(digest, std::bit_cast<std::uint64_t>(value));
}

void intrabar_digest_write_each(IntrabarDigest& digest, std::span<const double> values) {
  // Each element is its own write, so the lanes rotate after every value.
  for (const double value : values) intrabar_digest_write_f64(digest, value);
}

void intrabar_digest_write_each(IntrabarDigest& digest, std::span<const std::int64_t> values) {
  for (const std::int64_t value : values) intrabar_digest_write_i64(digest, value);
}

domain::Fingerprint256 intrabar_digest_finish(const IntrabarDigest& digest) {
  // Same byte layout as every other 32-byte digest of the execution layer.
  return domain::fingerprint_finish(domain::FingerprintHasher{digest.lanes});
}

}  // namespace corvane::execution::intrabar
