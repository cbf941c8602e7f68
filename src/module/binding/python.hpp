#pragma once

// The one place that includes the CPython headers, so every file sees the same configuration.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
