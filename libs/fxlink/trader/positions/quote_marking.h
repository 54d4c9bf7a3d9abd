// The marking step of the quote processor: for a quote of an instrument that
// has a PositionRecord in _Position (and a record in the instrument table),
// the record's four profits at the quote (a combination at the spread quote
// of its legs), for a plain instrument the position profits of its non-option
// details, then the account from every open detail, and the pushes "pos" and
// "account". Call with data_lock held; errors raise
// pybind11::error_already_set with the records as far as they were written.
#pragma once

#include <pybind11/pybind11.h>

#include "trader/positions/detail_index.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::positions {

// `quote` is the completed QuoteRecord, `volume_multiple` the instrument's
// (a combination's first leg's). `index` is the processor's index of the
// details, checked against the book here before it is used.
void mark_to_quote(TraderSession& st, DetailIndex& index, PyObject* quote, PyObject* volume_multiple);

}  // namespace fxlink::trader::positions
