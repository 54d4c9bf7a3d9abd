// Position margin (get_pos_margin): the margin the open positions occupy as
// CTP last reported it, the sum of UseMargin over the CTP position book.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::rates {

// The sum, under data_lock, over every record of _PositionDict in book order
// (0 for an empty book). Raises pybind11::error_already_set for a record
// without UseMargin.
pybind11::object position_margin(TraderSession& st);

// Rows of get_pos_margin (TraderApi).
extern const methods::Table position_margin_methods;

}  // namespace fxlink::trader::rates
