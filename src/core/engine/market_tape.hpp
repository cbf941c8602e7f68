#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "domain/error.hpp"

namespace corvane::engine {

// The immutable market of one or many symbols. The six per-symbol arrays are bar-major: the value of
// bar b and symbol s sits at b * n_symbols + s. Built once, then shared read-only between sessions and
// threads as std::shared_ptr<const FullMarketTape>; prices, volumes and rates are checked by the
// operations that read them, not here.
struct FullMarketTape {
  std::vector<std::int64_t> timestamps_ns;
  std::vector<double> opens;
  std::vector<double> highs;
  std::vector<double> lows;
  std::vector<double> closes;
  std::vector<double> volumes;
  std::vector<double> funding;
  // One flag per bar, non-zero where funding is charged (bytes, so the column stays contiguous).
  std::vector<std::uint8_t> funding_mask;
  std::uint64_t n_bars;
  std::uint64_t n_symbols;
};

inline constexpr const char* kMarketTapeEmpty = "full market tape must contain bars and symbols";
inline constexpr const char* kMarketDimensionsOverflow = "market dimensions overflow";
inline constexpr const char* kMarketInconsistentShapes = "full market arrays have inconsistent shapes";

// Takes ownership of the eight columns; n_bars is the number of timestamps.
std::expected<FullMarketTape, domain::DomainError> new_full_market_tape(
    std::vector<std::int64_t> timestamps_ns, std::vector<double> opens, std::vector<double> highs,
    std::vector<double> lows, std::vector<double> closes, std::vector<double> volumes, std::vector<double> funding,
    std::vector<std::uint8_t> funding_mask, std::uint64_t n_symbols);

// Bytes the tape's columns hold: 8 per timestamp and float value, 1 per funding flag.
std::uint64_t market_tape_bytes(const FullMarketTape& tape);

}  // namespace corvane::engine
