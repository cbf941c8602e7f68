#pragma once

#include "module/binding/functions.hpp"

// Rounding of prices and quantities to an instrument's tick and step, with limit classification.
namespace corvane::py::surface {

extern const binding::FunctionDef kQuantizePriceV1;
extern const binding::FunctionDef kQuantizeQuantityV1;
extern const binding::FunctionDef kQuantizeOrderValueV1;

}  // namespace corvane::py::surface
