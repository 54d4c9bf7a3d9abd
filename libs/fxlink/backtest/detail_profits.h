// The backtest's _calculate_positiondetail: the trading session's marking of
// one instrument's rows of _PositionDetailData, with the totals written into
// the backtest's Account record. The frame the constructor makes has no
// columns, so on it the call fails with the column error, changing nothing.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

// _calculate_positiondetail.
extern const methods::Table detail_profit_methods;

}  // namespace fxlink::backtest
