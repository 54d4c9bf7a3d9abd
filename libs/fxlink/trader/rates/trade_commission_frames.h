// The data-frame form of the trade commission (get_trade_commission2) and of
// its close-today matching (_calculate_trade_commission2), over the trade
// frame _TradeData, offered to clients: the same pricing as the dict form,
// the matching done with column expressions and two running sums over the
// time-ordered side, the result not rounded.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::rates {

// Rows of get_trade_commission2 and _calculate_trade_commission2 (TraderApi).
extern const methods::Table trade_commission_frame_methods;

}  // namespace fxlink::trader::rates
