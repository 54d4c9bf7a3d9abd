// The data-frame form of the trade commission (get_trade_commission2) and of
// its close-today matching (_calculate_trade_commission2), over the trade
// frame _TradeData, offered to clients: the same pricing as the dict form,
// the matching done with column expressions and two running sums over the
// time-ordered side, the result not rounded.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::rates {

// Installs get_trade_commission2 and _calculate_trade_commission2 on TraderApi.
void install_trade_commission_frames(pybind11::handle cls);

}  // namespace fxlink::trader::rates
