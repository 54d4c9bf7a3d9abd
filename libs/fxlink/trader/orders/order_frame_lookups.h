// The frame forms of the lookups (get_symbol_trade2, get_symbol_order2,
// get_trade_of_order2): rows of the book frames _TradeData and _OrderData as
// new dicts, under data_lock. The frames show the books as of their last
// rebuild, so they may lag; before their first rebuild they have no rows and
// every form answers [].
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::orders {

// Rows of the three frame forms (TraderApi).
extern const methods::Table order_frame_lookup_methods;

}  // namespace fxlink::trader::orders
