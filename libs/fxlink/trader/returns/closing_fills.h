// Closing fills of one instrument: the records on the other side of the book
// that the exchange's rule lets the fill close are taken first in, first out
// in up to three passes (pass 1 over every detail on its first counter, pass
// 2 over the plain details on Volume, then the combination records), and the
// combinations hit are broken up. One data_lock hold for the whole fill.
#pragma once

#include <vector>

#include "trader/returns/fill_batch.h"

namespace fxlink::trader::returns {

// The records a closing fill may take of one instrument, first in, first out:
// every position detail with a counter left, the plain ones among them, and
// the combination records with TotalAmt left; each on the other side of
// `direction` (on its side when `same_side`) and admitted by the exchange's
// rule. The very records of the books. Call with data_lock held.
struct CloseCandidates {
    std::vector<pybind11::object> details;        // filtered
    std::vector<pybind11::object> plain_details;  // filtered_single
    std::vector<pybind11::object> combinations;   // filtered_combin
};
CloseCandidates close_candidates(const FillBooks& books, const FillContext& c, PyObject* instrument_id,
                                 PyObject* direction, bool same_side);

// A fill whose OffsetFlag is not "0" and that closes one instrument.
void close_one_instrument(Batch& b, const FillContext& c);

}  // namespace fxlink::trader::returns
