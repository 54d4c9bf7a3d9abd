// The price-tick test (is_multiple_of_decimal): whether a price is a whole
// multiple of a tick in exact decimal arithmetic on the values as they print,
// with the answers and errors of Python's decimal module
// (Decimal(str(dividend)) % Decimal(str(divisor)) == 0, 28 digits).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::orders {

// True when the truncated remainder of dividend by divisor is zero (a minus
// zero counts). Floats and ints of ordinary size are computed natively on
// their shortest decimal text; anything else (texts, a zero or infinite
// operand, a quotient too large for native integers) goes to the decimal
// module. Raises pybind11::error_already_set: decimal.InvalidOperation where
// decimal raises it (a zero divisor, an infinite dividend, a text that is no
// number, a quotient over 28 digits).
bool is_multiple_of_decimal(PyObject* dividend, PyObject* divisor);

// Rows of is_multiple_of_decimal (TraderApi).
extern const methods::Table price_tick_methods;

}  // namespace fxlink::trader::orders
