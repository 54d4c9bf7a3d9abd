// check_price(quote, price=None) of TraderApi: with a price, whether a limit
// price could be accepted for the quote's instrument (a number, not NaN, on
// the tick, within the limit prices and the banding prices where there are
// any); without one, whether the quote's best bid and ask form a sound book
// (inside the limits with the bid below the ask, or locked at a limit).
//
// The quote is read as one update: a dict quote is copied under data_lock,
// the lock its writer (the quote processor) holds, and the test runs on the
// copy. No log is written.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::orders {

// The price form (`price` not None) or the book form. Raises
// pybind11::error_already_set: KeyError for an instrument the table lacks
// (price form, before the price is looked at) or a key the form reads and
// the quote lacks; the tick test's errors.
bool check_price(TraderSession& st, PyObject* quote, PyObject* price);

// The book form on a quote the caller has already read as one update (a
// copy): BidPrice1 at UpperLimitPrice, or AskPrice1 at LowerLimitPrice, or
// lower < upper and lower <= bid < ask <= upper. Both sessions test leg
// quotes with it. Raises pybind11::error_already_set (KeyError for a key the
// quote lacks).
bool sound_book(const pybind11::object& quote);

// Rows of check_price (TraderApi).
extern const methods::Table price_check_methods;

}  // namespace fxlink::trader::orders
