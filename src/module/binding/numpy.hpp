#pragma once

// The one place that includes the NumPy C API. Every file shares one interface table, filled lazily by
// `ensure_numpy()` (array.cpp owns it). Built against NumPy 2 headers. The feature level is pinned, not
// left to the headers' default (which newer NumPy releases raise), so that the module stays loadable
// under NumPy 1.x (1.25 and later); only interface entries that both series share are used.
#include "module/binding/python.hpp"

#ifndef NPY_TARGET_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#endif

#define PY_ARRAY_UNIQUE_SYMBOL corvane_numpy_api
#ifndef CORVANE_NUMPY_OWNS_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
