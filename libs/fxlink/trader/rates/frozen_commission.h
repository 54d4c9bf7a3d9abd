// Frozen commission (get_frozen_commission): the commission the active orders
// of the order book ("1", "3", "a") will cost on their volume not yet traded,
// priced at their own limit price with the instrument's commission rates.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::rates {

// The total over the account (`instrument_id` empty) or over the orders of
// that exact id, each instrument's sum kept until its orders or rates change
// (frozen_totals.h). data_lock is held only while the orders are copied out,
// so rate getters may query (`block`). Always a float: an order that cannot
// be priced is left out with a log line. `self` is the TraderApi instance.
double frozen_commission(PyObject* self, PyObject* instrument_id, bool block);

// Rows of get_frozen_commission (TraderApi).
extern const methods::Table frozen_commission_methods;

}  // namespace fxlink::trader::rates
