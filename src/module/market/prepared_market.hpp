#pragma once

// PreparedMarketCore and FullPreparedMarketCore: where Python market arrays are copied, once, into the
// shared immutable market tape that every session, template and runner reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "engine/market_tape.hpp"
#include "module/binding/call.hpp"
#include "module/binding/classes.hpp"
#include "module/binding/errors.hpp"
#include "module/binding/parameters.hpp"

namespace corvane::py::market {

inline constexpr const char* kFullMarketShapeMismatch =
    "full OHLCV/funding arrays must share shape (n_bars, n_symbols)";

using SharedMarketTape = std::shared_ptr<const engine::FullMarketTape>;

// Payload of both classes: one shared reference to the tape; never changed after construction.
struct PreparedMarket {
  SharedMarketTape tape;
};

// The eight market arrays of one call, borrowed read-only for its duration. `Values` is the value
// arrays' dimension: 1 for one symbol, 2 for (n_bars, n_symbols).
struct MarketArrays {
  binding::ArrayRef<std::int64_t> timestamps_ns;
  binding::ArrayRef<double> opens;
  binding::ArrayRef<double> highs;
  binding::ArrayRef<double> lows;
  binding::ArrayRef<double> closes;
  binding::ArrayRef<double> volumes;
  binding::ArrayRef<double> funding;
  binding::ArrayRef<bool> funding_mask;
};

// The eight market parameters, declared in argument order into the `MarketArrays` field `Market` of an
// entry's argument struct; value arrays have `value_ndim` dimensions.
template <auto Market>
binding::Param<binding::detail::ArgsOf<Market>> market_arrays(int value_ndim) {
  return binding::group<binding::detail::ArgsOf<Market>>({
      binding::array_arg<Market, &MarketArrays::timestamps_ns>("timestamps_ns", 1),
      binding::array_arg<Market, &MarketArrays::opens>("opens", value_ndim),
      binding::array_arg<Market, &MarketArrays::highs>("highs", value_ndim),
      binding::array_arg<Market, &MarketArrays::lows>("lows", value_ndim),
      binding::array_arg<Market, &MarketArrays::closes>("closes", value_ndim),
      binding::array_arg<Market, &MarketArrays::volumes>("volumes", value_ndim),
      binding::array_arg<Market, &MarketArrays::funding>("funding", value_ndim),
      binding::array_arg<Market, &MarketArrays::funding_mask>("funding_mask", 1),
  });
}

// Copies one-symbol arrays into a new tape (n_symbols = 1), each array's layout checked as it is copied.
// nullptr with the Python error set when refused.
SharedMarketTape build_single_symbol_tape(MarketArrays& arrays);
// Copies (n_bars, n_symbols) arrays into a new tape after checking the six value arrays share a shape
// (before any layout). nullptr with the Python error set when refused.
SharedMarketTape build_full_market_tape(MarketArrays& arrays);

extern const binding::ClassDef kPreparedMarketCore;
extern const binding::ClassDef kFullPreparedMarketCore;

// The `prepared` argument of from_prepared constructors: exactly a FullPreparedMarketCore, read without
// a borrow (the tape it holds never changes).
using PreparedArgument = binding::ObjectRef<PreparedMarket, binding::Borrow::None>;
// The declared `prepared` parameter over a PreparedArgument field.
template <auto... Path>
binding::Param<binding::detail::ArgsOf<Path...>> prepared_arg() {
  return binding::object_arg<Path...>("prepared", kFullPreparedMarketCore);
}

}  // namespace corvane::py::market
