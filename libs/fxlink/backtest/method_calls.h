// What the native methods of TraderBackTestApi share: their rows' template
// (foundation/method_table.h) and the reading of a flag argument.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "backtest/session_state.h"
#include "foundation/method_table.h"

namespace fxlink::backtest {

using methods::Args;

// True when the flag argument is true. Raises pybind11::error_already_set.
bool flag_arg(PyObject* value);

}  // namespace fxlink::backtest
