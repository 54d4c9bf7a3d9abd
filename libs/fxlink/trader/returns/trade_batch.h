// One processing batch: the pending fills of one order applied together,
// then the order's fill summary, the position records of every instrument
// involved refreshed and pushed, the account recomputed when its snapshot is
// older than the batch, the fills pushed, the position and account queries
// queued and the "trade" snapshot triggered.
#pragma once

#include "trader/returns/fill_batch.h"

namespace fxlink::trader::returns {

// `b` holds the order copy, its legs, the pending fills, volumes, leg prices
// and arrival time. Raises pybind11::error_already_set.
void run_batch(Batch& b);

}  // namespace fxlink::trader::returns
