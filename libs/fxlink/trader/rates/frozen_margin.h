// Frozen margin (get_frozen_margin): what the active open orders of the
// account will cost when their volume not yet traded fills, as futures
// margin, a bought option's premium or a sold option's seller's margin. A
// two-leg combination's order freezes one leg's margin: the dearer leg's
// price at the first leg's contract size, with the highest rates its
// combination details record (the first leg's rates without any).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::rates {

// The total over the account (`instrument_id` empty) or over the orders of
// that exact id, each instrument's sum kept until its orders, rates or quotes
// change (frozen_totals.h); rate getters receive `block`. Combinations whose quote is
// not in the quote book are priced from snapshot queries. Always a float: an
// order that cannot be priced is left out with a log line; a market order
// without its price yet (None) counts at 0. `self` is the TraderApi instance.
double frozen_margin(PyObject* self, PyObject* instrument_id, bool block);

// Rows of get_frozen_margin (TraderApi).
extern const methods::Table frozen_margin_methods;

}  // namespace fxlink::trader::rates
