/*
 * Exposes three quantization routines as binding function definitions. Each one pairs an argument
 * struct, which the binding fills through the member pointers in its parameter list, with a thin
 * wrapper that forwards the fields to the domain routine and packs the result into a tuple. The
 * price and quantity wrappers hand a failed result's error to binding::raise. The order-value
 * wrapper has no error branch. The quantity and order-value entries share their four trailing
 * limit parameters through limit_params, which addresses fields inside a nested QuantityLimits
 * member.
 */
#include "module/surface/quantize_functions.hpp"

#include "domain/quantize.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::surface {

namespace {

using binding::arg;

// Filled through the member pointers listed in kQuantizePriceV1. side and order_type stay raw
// integers here and are read only by domain::quantize_price.
struct PriceArgs {
  double price;
  double tick_size;
  std::int64_t side;
  std::int64_t order_type;
};

// On success it returns (price, ticks). On a domain error it returns whatever binding::raise
// returns for that error.
PyObject* quantize_price(PriceArgs& args) {
  const auto quantized = domain::quantize_price(args.price, args.tick_size, args.side, args.order_type);
  if (!quantized) return binding::raise(quantized.error());
  return binding::tuple_of(quantized->price, quantized->ticks);
}

// The four trailing limit parameters both quantity entries share.
template <auto Limits>
binding::Param<binding::detail::ArgsOf<Limits>> limit_params() {
  using domain::QuantityLimits;
  // Limits points at the QuantityLimits member of an argument struct, so each arg writes a field
  // inside that member. Omitted parameters default to 0.0 for the three limits and to 1.0 for
  // contract_size.
  return binding::group<binding::detail::ArgsOf<Limits>>({
      arg<Limits, &QuantityLimits::min_qty>("min_qty", 0.0),
      arg<Limits, &QuantityLimits::max_qty>("max_qty", 0.0),
      arg<Limits, &QuantityLimits::min_notional>("min_notional", 0.0),
      arg<Limits, &QuantityLimits::contract_size>("contract_size", 1.0),
  });
}

struct QuantityArgs {
  double qty;
  double price;
  double qty_step;
  domain::QuantityLimits limits;
};

// The result code is cast to int64 so the tuple (qty, units, code) carries it as an integer.
PyObject* quantize_quantity(QuantityArgs& args) {
  const auto quantized = domain::quantize_quantity(args.qty, args.price, args.qty_step, args.limits);
  if (!quantized) return binding::raise(quantized.error());
  return binding::tuple_of(quantized->qty, quantized->units, static_cast<std::int64_t>(quantized->code));
}

struct OrderValueArgs {
  double price;
  double qty;
  double tick_size;
  double qty_step;
  std::int64_t side;
  std::int64_t order_type;
  domain::QuantityLimits limits;
};

// The domain call yields a QuantizedOrder directly rather than a checked result, so nothing is
// raised here; the tuple is (price, qty, ticks, units, code).
PyObject* quantize_order_value(OrderValueArgs& a) {
  const domain::QuantizedOrder order =
      domain::quantize_order_value(a.price, a.qty, a.tick_size, a.qty_step, a.side, a.order_type, a.limits);
  return binding::tuple_of(order.price, order.qty, order.ticks, order.units, static_cast<std::int64_t>(order.code));
}

}  // namespace

// The strings are the parameter names the binding exposes. Only the limit group supplies defaults,
// so every other parameter must be passed.
const binding::FunctionDef kQuantizePriceV1 = binding::function<quantize_price>(
    "quantize_price_v1", {arg<&PriceArgs::price>("price"), arg<&PriceArgs::tick_size>("tick_size"),
                          arg<&PriceArgs::side>("side"), arg<&PriceArgs::order_type>("order_type")});
const binding::FunctionDef kQuantizeQuantityV1 = binding::function<quantize_quantity>(
    "quantize_quantity_v1", {arg<&QuantityArgs::qty>("qty"), arg<&QuantityArgs::price>("price"),
                             arg<&QuantityArgs::qty_step>("qty_step"), limit_params<&QuantityArgs::limits>()});
const binding::FunctionDef kQuantizeOrderValueV1 = binding::function<quantize_order_value>(
    "quantize_order_value_v1",
    {arg<&OrderValueArgs::price>("price"), arg<&OrderValueArgs::qty>("qty"),
     arg<&OrderValueArgs::tick_size>("tick_size"), arg<&OrderValueArgs::qty_step>("qty_step"),
     arg<&OrderValueArgs::side>("side"), arg<&OrderValueArgs::order_type>("order_type"),
     limit_params<&OrderValueArgs::limits>()});

}  // namespace corvane::py::surface
