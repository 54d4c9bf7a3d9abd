// The price at which a plain instrument's position is valued on a quote:
// its LastPrice when UpperLimitPrice >= LastPrice >= LowerLimitPrice (bounds
// included, the lower one compared only when the upper holds; a NaN fails),
// otherwise its PreSettlementPrice.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::positions {

// KeyError when the quote lacks a price the rule reads.
pybind11::object mark_price(PyObject* quote);

}  // namespace fxlink::trader::positions
