// The inclusive limit test of a price against one instrument's quote: the
// rule of every spread price, of the price check of a quote and of the price
// order placement values a leg at.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::records {

// quote[LowerLimitPrice] <= price <= quote[UpperLimitPrice], both bounds
// included; the upper limit is read only when the lower test holds, and a
// NaN on either side fails. Raises pybind11::error_already_set (KeyError for
// a limit the quote lacks, TypeError for a value that does not compare).
bool within_limit_prices(PyObject* quote, PyObject* price);

}  // namespace fxlink::records
