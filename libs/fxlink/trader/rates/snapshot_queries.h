// The session's on-demand queries of current data (get_quote,
// get_market_data, get_account_ctp): a blocking query through the query
// pipeline whose RequestRecord is the caller's own dict, answered with a new
// dict of the result or None. get_quote answers from the local quote book
// while the instrument is subscribed there.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "foundation/method_table.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::rates {

// get_quote(i): a copy of the instrument's _Quote entry, taken under
// data_lock, when it has one and is not unsubscribed; otherwise a snapshot
// query. KeyError for `i` without "InstrumentID" (and, for the query, an
// instrument the table lacks).
pybind11::object quote(PyObject* self, PyObject* i);

// What get_quote would copy, read in place: read(entry) runs under
// data_lock with the instrument's _Quote entry when the book has one and the
// instrument is not unsubscribed, and true is returned; false otherwise
// (get_quote would query). For a caller that reads a few fields of the
// quote, as the quote processor may change the entry once the lock is let go.
bool read_book_quote(TraderSession& st, PyObject* instrument_id, const std::function<void(PyObject*)>& read);

// get_market_data(i): always a snapshot query.
pybind11::object market_data(PyObject* self, PyObject* i);

// get_account_ctp(i): the funds account as CTP answers it.
pybind11::object account_ctp(PyObject* self, PyObject* i);

// Rows of the three methods (TraderApi).
extern const methods::Table snapshot_query_methods;

}  // namespace fxlink::trader::rates
