// Empty-level normalisation of a depth quote (_volume_zero): with no traded
// volume the day prices and the turnover become NaN, and the price of every
// book level without volume becomes NaN.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::positions {

// Changes the quote dict in place: when Volume equals 0, LastPrice,
// AveragePrice, OpenPrice, ClosePrice, HighestPrice, LowestPrice and Turnover
// become NaN (created when missing); then, level 1 to 5, bid before ask, each
// price whose volume equals 0 becomes NaN. A missing volume raises KeyError
// (changes made before it stay). Returns 0, or -1 with a Python error set.
int volume_zero(PyObject* quote);

// _volume_zero as a method of the class.
void install_empty_levels(pybind11::handle cls);

}  // namespace fxlink::trader::positions
