// _calculate_positiondetail of TraderApi: marks one instrument's rows of the
// position-detail frame _PositionDetailData at a given price with polars
// column expressions (PositionProfitByDate against the open price for a
// detail opened today, else the last settlement price; PositionProfitByTrade
// against the open price; 0.0 for a row without volume), puts those rows
// after the others in a new frame, sets the account's PositionProfit and
// float_profit to the frame's totals, and prints its timing line.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::positions {

// Installs _calculate_positiondetail on TraderApi.
void install_detail_profit_frame(pybind11::handle cls);

}  // namespace fxlink::trader::positions
