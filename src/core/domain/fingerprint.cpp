/*
 * Implements the out-of-line parts of the four-lane fingerprint: bulk feeding of byte runs and
 * value columns, length-prefixed updates, and the finished digest in 256-bit, 128-bit and hex
 * forms. Each bulk path loads the lanes into locals, steps them and stores them back, which leaves
 * the same state as feeding each byte singly.
 */
#include "domain/fingerprint.hpp"

#include <bit>
#include <cstring>

namespace corvane::domain {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Accepts either letter case. It returns -1 for any other character, and parse_fingerprint_hex
// turns that into a refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes sixteen digits, high nibble first and zero-padded, so 0xab gives 00000000000000ab.
void append_u64_hex(std::string& sink, std::uint64_t value) {
  for (int shift = 60; shift >= 0; shift -= 4) {
    sink.push_back(kHexDigits[(value >> shift) & 0xf]);
  }
}

}  // namespace

namespace {

// Little-endian words: the bytes of each 8-byte load in memory order.
static_assert(std::endian::native == std::endian::little);

// Whole 8-byte words are read with memcpy, which needs no alignment. On a little-endian host
// absorb_le then feeds those bytes in memory order. The tail is fed one byte at a time, so 13
// bytes make one word step and five single steps.
void absorb_bytes(FingerprintHasher& hasher, const unsigned char* data, std::size_t size) {
  detail::FingerprintLanes lanes = detail::load_lanes(hasher);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    lanes.absorb_le(word, 8);
  }
  for (; i < size; ++i) lanes.absorb(data[i]);
  detail::store_lanes(hasher, lanes);
}

}  // namespace

void fingerprint_update_f64_values(FingerprintHasher& hasher, std::span<const double> values) {
  absorb_bytes(hasher, reinterpret_cast<const unsigned char*>(values.data()), values.size_bytes());
}

void fingerprint_update_i64_values(FingerprintHasher& hasher, std::span<const std::int64_t> values) {
  absorb_bytes(hasher, reinterpret_cast<const unsigned char*>(values.data()), values.size_bytes());
}

void fingerprint_update_bool_bytes(FingerprintHasher& hasher, std::span<const std::uint8_t> flags) {
  detail::FingerprintLanes lanes = detail::load_lanes(hasher);
  // A flag byte of 2 or 255 is fed as 1, so any nonzero byte hashes the same as true.
  for (const std::uint8_t flag : flags) lanes.absorb(flag != 0 ? 1 : 0);
  detail::store_lanes(hasher, lanes);
}

void fingerprint_absorb_raw(FingerprintHasher& hasher, std::span<const std::uint8_t> data) {
  absorb_bytes(hasher, data.data(), data.size());
}

void fingerprint_absorb_raw(FingerprintHasher& hasher, std::string_view text) {
  absorb_bytes(hasher, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void fingerprint_update_bytes(FingerprintHasher& hasher, std::span<const std::uint8_t> data) {
  // The length goes first so that consecutive fields cannot trade bytes: "ab" then "c" hashes
  // differently from "a" then "bc".
  fingerprint_update_u64(hasher, data.size());
  fingerprint_absorb_raw(hasher, data);
}

void fingerprint_update_bytes(FingerprintHasher& hasher, std::string_view text) {
  fingerprint_update_u64(hasher, text.size());
  fingerprint_absorb_raw(hasher, text);
}

void fingerprint_update_bytes(FingerprintHasher& hasher, const Fingerprint256& nested) {
  fingerprint_update_bytes(hasher, std::span<const std::uint8_t>(nested.bytes));
}

Fingerprint256 fingerprint_finish(const FingerprintHasher& hasher) {
  Fingerprint256 out;
  // Byte i of lane k holds bits 8i to 8i + 7, so each lane's least significant byte comes first.
  // The hasher is only read here and can keep absorbing afterwards.
  for (std::size_t lane = 0; lane < 4; ++lane) {
    for (std::size_t i = 0; i < 8; ++i) {
      out.bytes[lane * 8 + i] = static_cast<std::uint8_t>(hasher.lanes[lane] >> (8 * i));
    }
  }
  return out;
}

Hash128 fingerprint_finish_128(const FingerprintHasher& hasher) {
  return (static_cast<Hash128>(hasher.lanes[1]) << 64) | hasher.lanes[0];
}

std::string fingerprint_hex(const Fingerprint256& fingerprint) {
  std::string out;
  out.reserve(64);
  for (const std::uint8_t b : fingerprint.bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xf]);
  }
  return out;
}

std::optional<Fingerprint256> parse_fingerprint_hex(std::string_view text) {
  // Only text of exactly 64 characters is read, two characters per byte with the high nibble
  // first. A single non-hex character refuses the whole text.
  if (text.size() != 64) return std::nullopt;
  Fingerprint256 out;
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

std::string hash128_hex(Hash128 value) {
  std::string out;
  out.reserve(32);
  append_u64_hex(out, static_cast<std::uint64_t>(value >> 64));
  append_u64_hex(out, static_cast<std::uint64_t>(value));
  return out;
}

}  // namespace corvane::domain
