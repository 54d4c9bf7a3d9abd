// The instrument table: _ProductPropertyDict (instrument id ->
// ProductPropertyRecord) and its frame _ProductPropertyData, loaded once per
// process from the day's cache file or by ReqQryInstrument.
#pragma once

#include "trader/responses/answer_branches.h"

namespace fxlink::trader::responses {

// The start-up load, run by the settlement-confirmation answer: nothing when
// the table is loaded; else the fresh cache file fills it (and the
// "instruments" push follows), or ReqQryInstrument is queued. A cache file
// that fails to load is logged, leaves the frame empty and is replaced by
// the query. Raises pybind11::error_already_set.
void load_instrument_table(ResponseContext& ctx);

}  // namespace fxlink::trader::responses
