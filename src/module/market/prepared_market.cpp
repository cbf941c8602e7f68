/*
 * Defines two Python classes whose constructors copy the eight market arrays into a shared
 * immutable FullMarketTape. Each constructor's parsed MarketArgs goes through `construct`, which
 * chooses the single-symbol path (n_symbols 1) or the full path by value dimension. It then wraps
 * the resulting shared_ptr in a PreparedMarket. Only the full class exposes read-only properties
 * over the tape. Refusals return nullptr with the Python error set.
 */
#include "module/market/prepared_market.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "module/binding/to_python.hpp"

namespace corvane::py::market {

namespace {

using binding::Borrow;

constexpr int kOneDimension = 1;
constexpr int kTwoDimensions = 2;

// Copies the mask one byte per element. An empty mask skips memcpy, so an empty array's data
// pointer is never passed to it.
std::vector<std::uint8_t> copy_mask(const binding::ArrayRef<bool>& mask) {
  std::vector<std::uint8_t> bytes(mask.size());
  if (!bytes.empty()) std::memcpy(bytes.data(), mask.span().data(), bytes.size());
  return bytes;
}

// Checks the layout of the eight arrays in copy order, then copies them into a new tape.
SharedMarketTape new_shared_tape(MarketArrays& arrays, std::uint64_t n_symbols) {
  if (!binding::check_layout(arrays.timestamps_ns, arrays.opens, arrays.highs, arrays.lows, arrays.closes,
                             arrays.volumes, arrays.funding, arrays.funding_mask)) {
    return nullptr;
  }
  auto tape =
      engine::new_full_market_tape(binding::copy_values(arrays.timestamps_ns), binding::copy_values(arrays.opens),
                                   binding::copy_values(arrays.highs), binding::copy_values(arrays.lows),
                                   binding::copy_values(arrays.closes), binding::copy_values(arrays.volumes),
                                   binding::copy_values(arrays.funding), copy_mask(arrays.funding_mask), n_symbols);
  // An engine refusal becomes the matching Python exception before nullptr is returned.
  if (!tape) {
    binding::raise(tape.error());
    return nullptr;
  }
  // The tape is moved into a shared_ptr to const, so every holder reads the same unchanging copy.
  return std::make_shared<const engine::FullMarketTape>(std::move(*tape));
}

// Compares both dimensions, so two arrays agree only on the full (n_bars, n_symbols) shape.
bool same_shape(const binding::ArrayRef<double>& a, const binding::ArrayRef<double>& b) {
  return a.dim(0) == b.dim(0) && a.dim(1) == b.dim(1);
}

struct MarketArgs {
  MarketArrays market;
};

PyObject* construct(MarketArgs& args, int value_ndim, const binding::ClassDef& def) {
  // Dimension 1 gives the single-symbol path; any other value gives the full-market shape check.
  SharedMarketTape tape =
      value_ndim == kOneDimension ? build_single_symbol_tape(args.market) : build_full_market_tape(args.market);
  if (tape == nullptr) return nullptr;
  return binding::new_object(def, PreparedMarket{std::move(tape)});
}

PyObject* new_prepared_market(PyTypeObject*, MarketArgs& args) {
  return construct(args, kOneDimension, kPreparedMarketCore);
}

PyObject* new_full_prepared_market(PyTypeObject*, MarketArgs& args) {
  return construct(args, kTwoDimensions, kFullPreparedMarketCore);
}

PyObject* bars(const PreparedMarket& market) { return binding::to_python(market.tape->n_bars); }
PyObject* symbols(const PreparedMarket& market) { return binding::to_python(market.tape->n_symbols); }
PyObject* prepared_bytes(const PreparedMarket& market) {
  return binding::to_python(engine::market_tape_bytes(*market.tape));
}
PyObject* reference_count(const PreparedMarket& market) {
  // Counts every holder of the shared tape, this object's own reference included.
  return binding::to_python(static_cast<std::uint64_t>(market.tape.use_count()));
}

}  // namespace

SharedMarketTape build_single_symbol_tape(MarketArrays& arrays) { return new_shared_tape(arrays, 1); }

SharedMarketTape build_full_market_tape(MarketArrays& arrays) {
  const auto& closes = arrays.closes;
  // All six value arrays must match the closes shape before any layout check or copy.
  if (!same_shape(arrays.opens, closes) || !same_shape(arrays.highs, closes) || !same_shape(arrays.lows, closes) ||
      !same_shape(arrays.volumes, closes) || !same_shape(arrays.funding, closes)) {
    binding::raise(domain::value_error(kFullMarketShapeMismatch));
    return nullptr;
  }
  // The symbol count is the second dimension of closes: shape (100, 4) gives n_symbols 4.
  return new_shared_tape(arrays, static_cast<std::uint64_t>(closes.dim(1)));
}

// Only a constructor is declared here; the tape's properties are exposed by the full class alone.
const binding::ClassDef kPreparedMarketCore = binding::define_class<PreparedMarket>(
    {"PreparedMarketCore", binding::ModulePart::Builtins, ""},
    {binding::constructor<new_prepared_market>({market_arrays<&MarketArgs::market>(kOneDimension)})});

const binding::ClassDef kFullPreparedMarketCore = binding::define_class<PreparedMarket>(
    {"FullPreparedMarketCore", binding::ModulePart::Builtins, ""},
    {
        binding::constructor<new_full_prepared_market>({market_arrays<&MarketArgs::market>(kTwoDimensions)}),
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

}  // namespace corvane::py::market
