// The backtest's frame helpers: the trading session's sort by trade date and
// time, its sort by a %Y%m%d date column (a frame without rows converted
// too) and its stacking of two frames under the wider one's columns.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

// sort_by_datetime, sort_by_date, align_and_vstack.
extern const methods::Table frame_helper_methods;

}  // namespace fxlink::backtest
