// The position and account views of TraderApi: get_position (one stored
// PositionRecord, or the whole book _Position, built and stored when missing
// or when `_ctp` is not None), get_position_ctp (get_position answering from
// the book) and get_account (_AccountDict). Results are the live objects; a
// rebuild merges into the stored record, which keeps its identity.
//
// Before a record of one instrument is built its quotes are subscribed
// ({"Subscribe": [id]}, and for a combination its legs) and its rates are
// fetched by `block`. An instrument that cannot be built raises KeyError to
// a direct caller; the rebuild of every instrument logs it and goes on with
// the rest, leaving its last record in the book.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::positions {

// The rebuild the session's own threads make (`_ctp` True, block False
// unless the caller may wait for rate queries): an instrument that cannot be
// built is logged and keeps its last record, so the thread goes on.
// `instrument` "" rebuilds every instrument held. Other errors raise
// pybind11::error_already_set.
void rebuild_positions(PyObject* self, TraderSession& st, PyObject* instrument, bool block = false);

// Rows of get_position, get_position_ctp and get_account (TraderApi).
extern const methods::Table position_view_methods;

}  // namespace fxlink::trader::positions
