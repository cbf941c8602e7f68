#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "domain/fingerprint.hpp"

namespace corvane::execution::intrabar {

// The digest family of the intrabar route: four FNV-1a 64-bit lanes that all absorb the same bytes,
// each lane rotated by its own amount after every write. A write is the unit of hashing: there is no
// length prefix, so the write boundaries are what separate fields.
struct IntrabarDigest {
  std::array<std::uint64_t, 4> lanes;
};

inline constexpr std::uint64_t kIntrabarDigestPrime = domain::kFingerprintPrime;

// Starting lanes of the request digest and of the terminal digest.
inline constexpr std::array<std::uint64_t, 4> kIntrabarRequestSeeds = {0x3e1ed8f2f45485f4ULL, 0x20fb648ed749687fULL,
                                                                       0x4080cfbfc8e28f98ULL, 0xf4371cea47908a5aULL};
inline constexpr std::array<std::uint64_t, 4> kIntrabarTerminalSeeds = {0x896719b902ab72b4ULL, 0xdd93082e9a6ea3f3ULL,
                                                                        0x564aad2dc08645e3ULL, 0x694198a2fcb25383ULL};

// One write of a byte string; an empty string only rotates the lanes.
void intrabar_digest_write(IntrabarDigest& digest, std::span<const std::uint8_t> bytes);
// One write of the eight little-endian bytes of a value.
void intrabar_digest_write_u64(IntrabarDigest& digest, std::uint64_t value);
void intrabar_digest_write_i64(IntrabarDigest& digest, std::int64_t value);
// The IEEE-754 bit pattern: -0.0 and 0.0, or NaNs of different payloads, hash apart.
void intrabar_digest_write_f64(IntrabarDigest& digest, double value);
// Every value of a column, each as a write of its own.
void intrabar_digest_write_each(IntrabarDigest& digest, std::span<const double> values);
void intrabar_digest_write_each(IntrabarDigest& digest, std::span<const std::int64_t> values);

// The four lanes as little-endian bytes, lane 0 first.
domain::Fingerprint256 intrabar_digest_finish(const IntrabarDigest& digest);

}  // namespace corvane::execution::intrabar
