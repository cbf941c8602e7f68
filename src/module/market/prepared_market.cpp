#include "market/prepared_market.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "binding/result.hpp"

namespace corvane::market {

namespace {

using binding::Borrow;
using binding::BoundaryError;
using binding::BoundaryErrorKind;
using binding::Call;

constexpr int kOneDimension = 1;
constexpr int kTwoDimensions = 2;

std::vector<std::uint8_t> copy_mask(const binding::ArrayRef<bool>& mask) {
  std::vector<std::uint8_t> bytes(mask.size());
  if (!bytes.empty()) std::memcpy(bytes.data(), mask.span().data(), bytes.size());
  return bytes;
}

template <class T>
std::vector<T> copy_values(const binding::ArrayRef<T>& array) {
  std::vector<T> values;
  array.copy_to(values);
  return values;
}

std::expected<SharedMarketTape, BoundaryError> new_shared_tape(const MarketArrays& arrays, std::uint64_t n_symbols) {
  auto tape = engine::new_full_market_tape(copy_values(arrays.timestamps_ns), copy_values(arrays.opens),
                                           copy_values(arrays.highs), copy_values(arrays.lows),
                                           copy_values(arrays.closes), copy_values(arrays.volumes),
                                           copy_values(arrays.funding), copy_mask(arrays.funding_mask), n_symbols);
  if (!tape) return std::unexpected(BoundaryError{BoundaryErrorKind::ValueError, domain::domain_error_text(tape.error())});
  return std::make_shared<const engine::FullMarketTape>(std::move(*tape));
}

bool same_shape(const binding::ArrayRef<double>& a, const binding::ArrayRef<double>& b) {
  return a.dim(0) == b.dim(0) && a.dim(1) == b.dim(1);
}

PyObject* construct(PyTypeObject*, Call& call, int value_ndim, const binding::ClassDef& def) {
  MarketArrays arrays;
  if (!get_market_arrays(call, 0, value_ndim, arrays)) return nullptr;
  auto tape = value_ndim == kOneDimension ? build_single_symbol_tape(arrays) : build_full_market_tape(arrays);
  if (!tape) return binding::raise(tape.error());
  return binding::new_object(def, PreparedMarket{std::move(*tape)});
}

PyObject* new_prepared_market(PyTypeObject* cls, Call& call) {
  return construct(cls, call, kOneDimension, kPreparedMarketCore);
}

PyObject* new_full_prepared_market(PyTypeObject* cls, Call& call) {
  return construct(cls, call, kTwoDimensions, kFullPreparedMarketCore);
}

PyObject* bars(const PreparedMarket& market) { return binding::to_python(market.tape->n_bars); }
PyObject* symbols(const PreparedMarket& market) { return binding::to_python(market.tape->n_symbols); }
PyObject* prepared_bytes(const PreparedMarket& market) { return binding::to_python(engine::market_tape_bytes(*market.tape)); }
PyObject* reference_count(const PreparedMarket& market) {
  return binding::to_python(static_cast<std::uint64_t>(market.tape.use_count()));
}

}  // namespace

bool get_market_arrays(Call& call, std::size_t first, int value_ndim, MarketArrays& out) {
  return call.get(first, out.timestamps_ns, kOneDimension) && call.get(first + 1, out.opens, value_ndim) &&
         call.get(first + 2, out.highs, value_ndim) && call.get(first + 3, out.lows, value_ndim) &&
         call.get(first + 4, out.closes, value_ndim) && call.get(first + 5, out.volumes, value_ndim) &&
         call.get(first + 6, out.funding, value_ndim) && call.get(first + 7, out.funding_mask, kOneDimension);
}

std::expected<SharedMarketTape, BoundaryError> build_single_symbol_tape(const MarketArrays& arrays) {
  return new_shared_tape(arrays, 1);
}

std::expected<SharedMarketTape, BoundaryError> build_full_market_tape(const MarketArrays& arrays) {
  const auto& closes = arrays.closes;
  if (!same_shape(arrays.opens, closes) || !same_shape(arrays.highs, closes) || !same_shape(arrays.lows, closes) ||
      !same_shape(arrays.volumes, closes) || !same_shape(arrays.funding, closes)) {
    return std::unexpected(BoundaryError{BoundaryErrorKind::ValueError, kFullMarketShapeMismatch});
  }
  return new_shared_tape(arrays, static_cast<std::uint64_t>(closes.dim(1)));
}


const binding::ClassDef kPreparedMarketCore = binding::define_class<PreparedMarket>(
      {"PreparedMarketCore", binding::ModulePart::Builtins,
       "PreparedMarketCore(timestamps_ns, opens, highs, lows, closes, volumes, funding, funding_mask)\n--\n\n"},
      {binding::constructor<new_prepared_market>()});

const binding::ClassDef kFullPreparedMarketCore = binding::define_class<PreparedMarket>(
      {"FullPreparedMarketCore", binding::ModulePart::Builtins,
       "FullPreparedMarketCore(timestamps_ns, opens, highs, lows, closes, volumes, funding, funding_mask)\n--\n\n"},
      {
          binding::constructor<new_full_prepared_market>(),
          binding::property<bars, Borrow::Shared>("bars", "Number of bars of the market tape."),
          binding::property<symbols, Borrow::Shared>("symbols", "Number of symbols of the market tape."),
          binding::property<prepared_bytes, Borrow::Shared>(
              "prepared_bytes",
              "Native-owned immutable tape bytes, excluding transient NumPy ingress buffers and output buffers, "
              "which have separate ownership."),
          binding::property<reference_count, Borrow::Shared>(
              "reference_count",
              "Current number of holders of the shared tape; a lifetime diagnostic only, from which callers must "
              "not infer cache correctness."),
      });

bool extract_prepared_argument(Call& call, std::size_t index, PreparedArgument& out) {
  return binding::get_object(call, index, out, kFullPreparedMarketCore);
}

}  // namespace corvane::market
