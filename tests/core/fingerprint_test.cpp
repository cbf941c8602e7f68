/*
 * Checks the 256-bit fingerprint hasher against fixed digests, against standard FNV-1a 64 in lane
 * 0, and against its own byte encodings. Each case feeds a fresh hasher through typed updates or
 * raw absorption and then finishes it. Most checks compare two feeds that must absorb identical
 * bytes. The hex and 128-bit helpers are checked for digit order, case and length, and parsing
 * must round-trip what printing makes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "domain/fingerprint.hpp"

namespace {

using namespace corvane::domain;

// Runs one feed against a brand-new hasher and finishes it, so separate calls never share lane
// state and their digests compare directly.
Fingerprint256 digest_of(const std::function<void(FingerprintHasher&)>& feed) {
  FingerprintHasher hasher = new_fingerprint_hasher();
  feed(hasher);
  return fingerprint_finish(hasher);
}

struct VectorCase {
  const char* name;
  std::function<void(FingerprintHasher&)> feed;
  std::string hex;
};

TEST(Fingerprint, ReproducesPublishedDigests) {
  // These strings pin the seeds, prime, mixing and finish together, so changing any of them
  // changes every case. The last two cases differ only by the 8-byte length prefix that
  // fingerprint_update_bytes adds.
  const std::vector<VectorCase> cases = {
      {"nothing_absorbed_is_the_seeds", [](FingerprintHasher&) {},
       "25232284e49cf2cbe49cf2cb25232284157c4a7fb979379e950a2227b7c17c51"},
      {"raw_abc", [](FingerprintHasher& h) { fingerprint_absorb_raw(h, std::string_view("abc")); },
       "4b57410519a21fe7a2ff0c4bf7f4f78c5ffbfcf65bb894e589146b930e45f604"},
      {"abc_with_length", [](FingerprintHasher& h) { fingerprint_update_bytes(h, std::string_view("abc")); },
       "b2c29b51d2b61ac14b12e7bc7cc3a6a12e6ed247094cb54bace53224e7a047fd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprint_hex(digest_of(c.feed)), c.hex);
  }
}

struct LaneZeroCase {
  std::string input;
  std::uint64_t fnv1a;
};

TEST(Fingerprint, LaneZeroIsStandardFnv1a64) {
  // The empty input absorbs nothing, so its expected value is lane 0's starting value; the other
  // cases follow FNV-1a byte by byte.
  const std::vector<LaneZeroCase> cases = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"abc", 0xe71fa2190541574bULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    FingerprintHasher hasher = new_fingerprint_hasher();
    fingerprint_absorb_raw(hasher, std::string_view(c.input));
    EXPECT_EQ(hasher.lanes[0], c.fnv1a);
  }
}

TEST(Fingerprint, ByteOffsetDoesNotWrapAt256) {
  FingerprintHasher hasher = new_fingerprint_hasher();
  // For byte 255, lane 1 mixes in 255 + 2 = 257 and lane 3 mixes in 255 + 6 = 261 before the
  // multiply. An 8-bit sum would wrap 261 to 5, which the last check rules out.
  fingerprint_absorb_byte(hasher, 255);
  EXPECT_EQ(hasher.lanes[1], (kFingerprintSeeds[1] ^ 257ULL) * kFingerprintPrime);
  EXPECT_EQ(hasher.lanes[3], (kFingerprintSeeds[3] ^ 261ULL) * kFingerprintPrime);
  EXPECT_NE(hasher.lanes[3], (kFingerprintSeeds[3] ^ 5ULL) * kFingerprintPrime);
}

struct EncodingCase {
  const char* name;
  std::function<void(FingerprintHasher&)> feed;
  std::vector<std::uint8_t> raw;
};

TEST(Fingerprint, ValuesAreFedLittleEndian) {
  // Each typed update must absorb exactly the listed little-endian bytes: -1 as eight 0xff bytes
  // in two's complement, 1.0 as its IEEE-754 bit pattern with the low byte first, and a string as
  // an 8-byte count followed by its characters.
  const std::vector<EncodingCase> cases = {
      {"bool", [](FingerprintHasher& h) { fingerprint_update_bool(h, true); }, {1}},
      {"u8", [](FingerprintHasher& h) { fingerprint_update_u8(h, 0xab); }, {0xab}},
      {"u16", [](FingerprintHasher& h) { fingerprint_update_u16(h, 0x0102); }, {0x02, 0x01}},
      {"u32", [](FingerprintHasher& h) { fingerprint_update_u32(h, 0x01020304); }, {0x04, 0x03, 0x02, 0x01}},
      {"u64",
       [](FingerprintHasher& h) { fingerprint_update_u64(h, 0x0102030405060708ULL); },
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"i64_minus_one",
       [](FingerprintHasher& h) { fingerprint_update_i64(h, -1); },
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"f64_one",
       [](FingerprintHasher& h) { fingerprint_update_f64(h, 1.0); },
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f}},
      {"tag_with_length",
       [](FingerprintHasher& h) { fingerprint_update_bytes(h, std::string_view("ab")); },
       {2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected digest comes from raw absorption, so an update that adds, drops or reorders any
    // byte gives a different digest.
    const Fingerprint256 expected =
        digest_of([&](FingerprintHasher& h) { fingerprint_absorb_raw(h, std::span<const std::uint8_t>(c.raw)); });
    EXPECT_EQ(digest_of(c.feed), expected);
  }
}

// The column feeds read eight bytes per load; every length, tail and value (255 bytes, signed
// zero, NaN payload) must give the digest of feeding the values one at a time.
TEST(Fingerprint, ColumnFeedsMatchValueByValueFeeds) {
  // Negative zero, a NaN with a payload and large magnitudes catch any column path that alters
  // bits rather than passing them through unchanged.
  std::vector<double> floats = {-0.0, 0.0, std::bit_cast<double>(0x7ff8dead0000beefULL), 1e300, -2.5};
  std::vector<std::int64_t> integers = {-1, 0, std::numeric_limits<std::int64_t>::min(), 0x00ff00ff00ff00ff};
  std::vector<std::uint8_t> bytes;
  // 37 bytes mixing 255, a zero at every fifth place and descending values (255 - 7i stays at 3 or
  // above). Counts 0 through 37 leave every tail length after eight-byte loads.
  for (int i = 0; i < 37; ++i) bytes.push_back(static_cast<std::uint8_t>(i % 5 == 3 ? 0 : 255 - 7 * i));
  for (std::size_t count = 0; count <= floats.size(); ++count) {
    SCOPED_TRACE(count);
    const std::span<const double> f(floats.data(), count);
    const std::span<const std::int64_t> n(integers.data(), std::min(count, integers.size()));
    EXPECT_EQ(digest_of([&](FingerprintHasher& h) {
                fingerprint_update_f64_values(h, f);
                fingerprint_update_i64_values(h, n);
              }),
              digest_of([&](FingerprintHasher& h) {
                for (const double v : f) fingerprint_update_f64(h, v);
                for (const std::int64_t v : n) fingerprint_update_i64(h, v);
              }));
  }
  for (std::size_t count = 0; count <= bytes.size(); ++count) {
    SCOPED_TRACE(count);
    const std::span<const std::uint8_t> b(bytes.data(), count);
    EXPECT_EQ(digest_of([&](FingerprintHasher& h) { fingerprint_absorb_raw(h, b); }),
              digest_of([&](FingerprintHasher& h) {
                for (const std::uint8_t v : b) fingerprint_update_u8(h, v);
              }));
    // Any nonzero byte, such as 255, must hash like true, which the bool case above fixes as the
    // single byte 1.
    EXPECT_EQ(digest_of([&](FingerprintHasher& h) { fingerprint_update_bool_bytes(h, b); }),
              digest_of([&](FingerprintHasher& h) {
                for (const std::uint8_t v : b) fingerprint_update_bool(h, v != 0);
              }));
  }
}

TEST(Fingerprint, NestedDigestIsFedWithItsLength) {
  Fingerprint256 nested;
  std::vector<std::uint8_t> raw(40, 0);
  // The expected bytes are the length 32 as a little-endian 8-byte count, with raw[1..7] left
  // zero, followed by the digest bytes 1 through 32.
  raw[0] = 32;
  for (std::size_t i = 0; i < 32; ++i) {
    nested.bytes[i] = static_cast<std::uint8_t>(i + 1);
    raw[8 + i] = nested.bytes[i];
  }
  EXPECT_EQ(digest_of([&](FingerprintHasher& h) { fingerprint_update_bytes(h, nested); }),
            digest_of([&](FingerprintHasher& h) { fingerprint_absorb_raw(h, std::span<const std::uint8_t>(raw)); }));
}

TEST(Fingerprint, FloatsKeepSignOfZeroAndNanPayload) {
  const auto of_float = [](double v) { return digest_of([v](FingerprintHasher& h) { fingerprint_update_f64(h, v); }); };
  // Floats hash by bit pattern rather than by ==. 0.0 == -0.0 yet the two must differ, and a NaN
  // never equals itself yet must give the same digest twice.
  EXPECT_NE(of_float(0.0), of_float(-0.0));
  const double nan_a = std::bit_cast<double>(0x7ff8000000000001ULL);
  const double nan_b = std::bit_cast<double>(0x7ff8000000000002ULL);
  EXPECT_NE(of_float(nan_a), of_float(nan_b));
  EXPECT_EQ(of_float(nan_a), of_float(nan_a));
}

TEST(Fingerprint, HexIsSixtyFourLowerCaseDigitsInByteOrder) {
  Fingerprint256 fingerprint;
  // Byte 0 leads the string and each byte prints as two digits with a leading zero, so 0x05 gives
  // "05" and 0xab gives "ab"; byte 31 fills the last two places.
  fingerprint.bytes[0] = 0x05;
  fingerprint.bytes[1] = 0xab;
  fingerprint.bytes[31] = 0xf0;
  const std::string hex = fingerprint_hex(fingerprint);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 4), "05ab");
  EXPECT_EQ(hex.substr(62), "f0");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Fingerprint, HexParsesBackToTheSameBytes) {
  const Fingerprint256 digest =
      digest_of([](FingerprintHasher& h) { fingerprint_update_bytes(h, kRequestFingerprintTag); });
  const std::string hex = fingerprint_hex(digest);
  EXPECT_EQ(parse_fingerprint_hex(hex), digest);
  // Upper-case digits must parse to the same bytes, so parsing accepts either case while printing
  // gives lower case.
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_fingerprint_hex(upper), digest);
}

TEST(Fingerprint, HexParseRefusesOtherTexts) {
  const auto first_char_replaced = [](char c) {
    std::string text(64, 'a');
    text[0] = c;
    return text;
  };
  // Only exactly 64 hex digits parse. A single bad first character, including a space, rejects the
  // whole text, so no trimming takes place.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"too_short", std::string(63, 'a')},
      {"too_long", std::string(65, 'a')},
      {"non_hex_digit", first_char_replaced('g')},
      {"blank", first_char_replaced(' ')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_fingerprint_hex(text).has_value());
  }
}

TEST(Fingerprint, Hash128TakesLanesZeroAndOneAndPrintsHighLaneFirst) {
  FingerprintHasher hasher = new_fingerprint_hasher();
  // Lanes 2 and 3 are nonzero but must not appear in the result. Lane 1 prints first as 16
  // zero-padded digits, then lane 0, so a zero lane 1 gives sixteen leading zeros.
  hasher.lanes = {0x0123456789abcdefULL, 0, 7, 9};
  EXPECT_EQ(hash128_hex(fingerprint_finish_128(hasher)), "00000000000000000123456789abcdef");
  hasher.lanes[1] = 0xfedcba9876543210ULL;
  EXPECT_EQ(hash128_hex(fingerprint_finish_128(hasher)), "fedcba98765432100123456789abcdef");
}

}  // namespace
