// Closing fills of one instrument: the records on the other side of the book
// that the exchange's rule lets the fill close are taken first in, first out
// in up to three passes (pass 1 over every detail on its first counter, pass
// 2 over the plain details on Volume, then the combination records), and the
// combinations hit are broken up. One data_lock hold for the whole fill.
#pragma once

#include <vector>

#include "trader/returns/detail_closes.h"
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

// The detail passes of a close of `volume` contracts at `price`: pass 1 over
// every candidate detail where the exchange has one (on DCE and GFEX on
// TimeFirstVolume, margins kept, bookings recorded in `booked`; elsewhere on
// Volume, margins released), then on DCE, GFEX and CZCE pass 2 over the plain
// details on Volume (profits booked on CZCE only). The contracts pass 2 left
// for the combination pass; 0 where the exchange has no pass 2.
long long close_detail_passes(const FillBooks& books, const FillContext& c, const CloseCandidates& cand,
                              long long volume, const pybind11::object& price, BookedContracts& booked);

// A fill whose OffsetFlag is not "0" and that closes one instrument.
void close_one_instrument(Batch& b, const FillContext& c);

}  // namespace fxlink::trader::returns
