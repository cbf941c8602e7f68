/*
 * Exposes three positional calls that round a price to a tick, a quantity to a step within limits,
 * or both for one order. Each reads its arguments by index through a Call and hands them to the
 * domain quantizer. It then returns a tuple of the rounded values, whole tick or unit counts and,
 * for quantities, an outcome code. The price and quantity calls turn a domain error into a
 * ValueError, while the order call has no error path and reports only through its code.
 */
#include "surface/quantize.hpp"

#include "binding/binding.hpp"
#include "domain/quantize.hpp"

namespace corvane::surface {

namespace {

using binding::Call;

// Reads arguments 0 to 3 and returns the pair (price, ticks).
PyObject* quantize_price(Call& call) {
  double price = 0.0;
  double tick_size = 0.0;
  std::int64_t side = 0;
  std::int64_t order_type = 0;
  if (!call.get(0, price) || !call.get(1, tick_size) || !call.get(2, side) || !call.get(3, order_type)) {
    return nullptr;
  }
  const auto quantized = domain::quantize_price(price, tick_size, side, order_type);
  if (!quantized) return binding::raise(binding::BoundaryErrorKind::ValueError, quantized.error());
  return binding::tuple_of(quantized->price, quantized->ticks);
}

// Reads four consecutive arguments from index first into min_qty, max_qty, min_notional and
// contract_size, so quantize_quantity uses indices 3 to 6 and quantize_order_value uses 6 to 9.
bool get_limits(Call& call, std::size_t first, domain::QuantityLimits& limits) {
  return call.get(first, limits.min_qty) && call.get(first + 1, limits.max_qty) &&
         call.get(first + 2, limits.min_notional) && call.get(first + 3, limits.contract_size);
}

PyObject* quantize_quantity(Call& call) {
  double qty = 0.0;
  double price = 0.0;
  double qty_step = 0.0;
  domain::QuantityLimits limits;
  // The reads short-circuit, so the first failed read returns null and no later argument is read.
  if (!call.get(0, qty) || !call.get(1, price) || !call.get(2, qty_step) || !get_limits(call, 3, limits)) {
    return nullptr;
  }
  const auto quantized = domain::quantize_quantity(qty, price, qty_step, limits);
  if (!quantized) return binding::raise(binding::BoundaryErrorKind::ValueError, quantized.error());
  // The code is widened to a 64-bit integer so the tuple carries it as a plain integer.
  return binding::tuple_of(quantized->qty, quantized->units, static_cast<std::int64_t>(quantized->code));
}

PyObject* quantize_order_value(Call& call) {
  double price = 0.0;
  double qty = 0.0;
  double tick_size = 0.0;
  double qty_step = 0.0;
  std::int64_t side = 0;
  std::int64_t order_type = 0;
  domain::QuantityLimits limits;
  if (!call.get(0, price) || !call.get(1, qty) || !call.get(2, tick_size) || !call.get(3, qty_step) ||
      !call.get(4, side) || !call.get(5, order_type) || !get_limits(call, 6, limits)) {
    return nullptr;
  }
  // quantize_order_value returns a plain QuantizedOrder rather than an expected, so any rejection
  // reaches the caller only as order.code.
  const domain::QuantizedOrder order =
      domain::quantize_order_value(price, qty, tick_size, qty_step, side, order_type, limits);
  return binding::tuple_of(order.price, order.qty, order.ticks, order.units, static_cast<std::int64_t>(order.code));
}

}  // namespace

// The first line of each string, ending with "--" and a blank line, follows CPython's text
// signature convention for built-in docstrings.
const binding::FunctionDef kQuantizePriceV1 =
    binding::function<quantize_price>("quantize_price_v1(price, tick_size, side, order_type)\n--\n\n");
const binding::FunctionDef kQuantizeQuantityV1 = binding::function<quantize_quantity>(
    "quantize_quantity_v1(qty, price, qty_step, min_qty=0.0, max_qty=0.0, min_notional=0.0, "
    "contract_size=1.0)\n--\n\n");
const binding::FunctionDef kQuantizeOrderValueV1 = binding::function<quantize_order_value>(
    "quantize_order_value_v1(price, qty, tick_size, qty_step, side, order_type, min_qty=0.0, max_qty=0.0, "
    "min_notional=0.0, contract_size=1.0)\n--\n\n");

}  // namespace corvane::surface
