// How the quote processor completes a QuoteRecord before it keeps it: the
// exchange fields and class of its instrument's record, price_decs from the
// price tick's text, the average traded price, the session's trading day,
// the local action day and, when empty, the local update time; for a
// combination instrument the legs' last-price difference once both legs
// have a quote. Call with data_lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "trader/session/session_state.h"

namespace fxlink::trader::positions {

// Completes `quote` (the processor's own copy) in place and returns the
// VolumeMultiple to mark it with (a combination's first leg's). Nothing when
// the quote cannot be completed: the table lacks its instrument (for a
// combination, the combination or its first leg) or a combination id does
// not split into two legs; `quote` is then unchanged.
std::optional<pybind11::object> complete_quote(TraderSession& st, PyObject* quote, PyObject* instrument_id);

// The last price of a combination instrument from its legs' quotes: leg 1's
// LastPrice minus leg 2's when each lies within its own limit prices, else
// NaN.
pybind11::object combination_last_price(PyObject* leg1_quote, PyObject* leg2_quote);

}  // namespace fxlink::trader::positions
