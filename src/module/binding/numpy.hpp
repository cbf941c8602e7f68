#pragma once

// The one place that includes the NumPy C API. Every file shares one interface table, filled lazily by
// `ensure_numpy()` (array.cpp owns it). Built against NumPy 2 headers; the default feature level keeps
// the module loadable under NumPy 1.x (1.25 and later) as well.
#include "binding/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL corvane_numpy_api
#ifndef CORVANE_NUMPY_OWNS_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
