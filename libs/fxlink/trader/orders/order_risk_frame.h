// The frame form of the order statistics (get_order_risk2): seven of the
// statistics computed from the book frames _OrderData and _TradeData, by the
// frame's own rules (an instrument's orders are the rows with its id; no
// option grouping; the instrument table is not read).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::orders {

// Installs get_order_risk2 on TraderApi.
void install_order_risk_frame(pybind11::handle cls);

}  // namespace fxlink::trader::orders
