// _calculate_positiondetail of TraderApi: marks one instrument's rows of the
// position-detail frame _PositionDetailData at a given price with polars
// column expressions (PositionProfitByDate against the open price for a
// detail opened today, else the last settlement price; PositionProfitByTrade
// against the open price; 0.0 for a row without volume), puts those rows
// after the others in a new frame, sets the account's PositionProfit and
// float_profit to the frame's totals, and prints its timing line.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::positions {

// The six arguments of _calculate_positiondetail.
struct DetailMarking {
    pybind11::object quote;  // only its InstrumentID is read
    pybind11::object volume_multiple;
    pybind11::object last_price;
    pybind11::object vol_gt0_expr;   // rows whose profits are computed
    pybind11::object is_today_expr;  // rows opened on the trading day
    pybind11::object buy_long;       // long rows
};

// Under `data_lock`: the new frame and both totals are formed first, then
// `frame` is replaced and the totals are written into `account` (a mapping),
// so a failure changes neither. The timing line is printed after the lock is
// released. The backtest marks its own frame and account with it. Raises
// pybind11::error_already_set.
void mark_detail_profits(pybind11::handle data_lock, pybind11::object& frame, pybind11::handle account,
                         const DetailMarking& marking);

// Rows of _calculate_positiondetail (TraderApi).
extern const methods::Table detail_profit_frame_methods;

}  // namespace fxlink::trader::positions
