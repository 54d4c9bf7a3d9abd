// The frame form of the order statistics (get_order_risk2): seven of the
// statistics computed from the book frames _OrderData and _TradeData, by the
// frame's own rules (an instrument's orders are the rows with its id; no
// option grouping; the instrument table is not read).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::orders {

// Rows of get_order_risk2 (TraderApi).
extern const methods::Table order_risk_frame_methods;

}  // namespace fxlink::trader::orders
