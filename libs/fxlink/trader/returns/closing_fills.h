// Closing fills of one instrument: the records on the other side of the book
// that the exchange's rule lets the fill close are taken first in, first out
// in up to three passes (pass 1 over every detail on its first counter, pass
// 2 over the plain details on Volume, then the combination records), and the
// combinations hit are broken up. One data_lock hold for the whole fill.
#pragma once

#include "trader/returns/fill_batch.h"

namespace fxlink::trader::returns {

// A fill whose OffsetFlag is not "0" and that closes one instrument.
void close_one_instrument(Batch& b, const FillContext& c);

}  // namespace fxlink::trader::returns
