// The session's per-lot option costs (get_option_royalty, get_option_magin):
// the premium of one lot at a price and the margin the seller of one lot
// deposits, by the shared rules of records/rate_records.h with the option
// costs of the rate cache. The price may be a number or a polars expression;
// given an expression, the results are expressions.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::rates {

// get_option_magin of the session: the seller's margin of one lot of the
// option at `input_price`, with the option costs of get_option_marginrate
// (which receives the price, underlying price, hedge flag and block as given).
pybind11::object option_margin(PyObject* self, PyObject* instrument_id, PyObject* input_price,
                               PyObject* underlying_price, PyObject* hedge_flag, bool block);

// Rows of get_option_royalty and get_option_magin (TraderApi).
extern const methods::Table option_cost_methods;

}  // namespace fxlink::trader::rates
