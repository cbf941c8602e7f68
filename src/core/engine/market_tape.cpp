/*
 * Checks and assembles a FullMarketTape from columns the caller hands over, and reports how many
 * bytes it holds. The number of timestamps fixes n_bars. Every price, volume and funding column
 * must hold n_bars * n_symbols values and the mask one value per bar, and that product is checked
 * for overflow before any size is compared. Columns are moved in and shrunk to fit.
 */
#include "engine/market_tape.hpp"

#include <utility>

namespace corvane::engine {

namespace {

// Trims spare capacity so every column is a buffer of exactly its length.
template <typename T>
std::vector<T> exactly_sized(std::vector<T>&& column) {
  column.shrink_to_fit();
  return std::move(column);
}

}  // namespace

std::expected<FullMarketTape, domain::DomainError> new_full_market_tape(
    std::vector<std::int64_t> timestamps_ns, std::vector<double> opens, std::vector<double> highs,
    std::vector<double> lows, std::vector<double> closes, std::vector<double> volumes, std::vector<double> funding,
    std::vector<std::uint8_t> funding_mask, std::uint64_t n_symbols) {
  const std::uint64_t n_bars = timestamps_ns.size();
  if (n_symbols == 0 || n_bars == 0) {
    return std::unexpected(domain::Message{kMarketTapeEmpty});
  }
  std::uint64_t cells = 0;
  // For example, 3 bars and 2 symbols need 6 values in each per-symbol column.
  if (__builtin_mul_overflow(n_bars, n_symbols, &cells)) {
    return std::unexpected(domain::Message{kMarketDimensionsOverflow});
  }
  const bool shapes_agree = opens.size() == cells && highs.size() == cells && lows.size() == cells &&
                            closes.size() == cells && volumes.size() == cells && funding.size() == cells &&
                            funding_mask.size() == n_bars;
  if (!shapes_agree) {
    return std::unexpected(domain::Message{kMarketInconsistentShapes});
  }
  return FullMarketTape{
      exactly_sized(std::move(timestamps_ns)),
      exactly_sized(std::move(opens)),
      exactly_sized(std::move(highs)),
      exactly_sized(std::move(lows)),
      exactly_sized(std::move(closes)),
      exactly_sized(std::move(volumes)),
      exactly_sized(std::move(funding)),
      exactly_sized(std::move(funding_mask)),
      n_bars,
      n_symbols,
  };
}

std::uint64_t market_tape_bytes(const FullMarketTape& tape) {
  const std::uint64_t words = tape.timestamps_ns.size() + tape.opens.size() + tape.highs.size() + tape.lows.size() +
                              tape.closes.size() + tape.volumes.size() + tape.funding.size();
  // The count uses element counts, not capacity. For example, 3 bars and 2 symbols give 8 * (3 + 6
  // * 6) + 3 = 315 bytes.
  return 8 * words + tape.funding_mask.size();
}

}  // namespace corvane::engine
